// Flushes and file identities: every failure comes back as its errno, and
// an identity tells a rewritten file from the file as it was.
#include "general/sys_flush.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

// Each case pairs a path and how it is to be opened with the errno expected back, 0 for success.
// The same existing file passes as a file and fails with ENOTDIR as a directory.
TEST(Flush, APathIsFlushedAsWhatItIsOrItsFailureComesBack)
{
    TempDir dir;
    TempDir::writeFile(dir / "file", "text");
    struct Case {
        std::string path;
        bool directory;
        int error;
    } cases[] = {
        {dir / "file", false, 0},         {dir.path(), true, 0},
        {dir / "missing", false, ENOENT}, {dir / "missing", true, ENOENT},
        {dir / "file", true, ENOTDIR},  // not a directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.directory ? " as a directory" : ""));
        EXPECT_EQ(sys_flush_path(c.path, c.directory), c.error);
    }
    const int fd = ::open((dir / "file").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys_flush_descriptor(fd, FlushScope::Data), 0);
    EXPECT_EQ(sys_flush_descriptor(fd, FlushScope::Metadata), 0);
    ::close(fd);
    // The number no longer names an open descriptor, so the flush has to hand back EBADF.
    EXPECT_EQ(sys_flush_descriptor(fd, FlushScope::Data), EBADF);
    EXPECT_EQ(sys_parent_directory("/a/b"), "/a");
    // The root is its own answer here, and a bare name gives ".", so the result can always be
    // opened as a directory.
    EXPECT_EQ(sys_parent_directory("/a"), "/");
    EXPECT_EQ(sys_parent_directory("a"), ".");
}

TEST(Flush, AnIdentityTellsAChangedOrReplacedFileFromTheSameOne)
{
    TempDir dir;
    const std::string path = dir / "file";
    TempDir::writeFile(path, "first");
    FileIdentity before;
    ASSERT_TRUE(FileIdentity::ofPlainFile(path, before));
    FileIdentity same;
    ASSERT_TRUE(FileIdentity::ofPlainFile(path, same));
    EXPECT_TRUE(same == before);

    ::chmod(path.c_str(), 0600);  // only its change time moves
    FileIdentity chmodded;
    ASSERT_TRUE(FileIdentity::ofPlainFile(path, chmodded));
    // chmod touches neither the content nor the modification time, so sameWrite must still hold.
    EXPECT_TRUE(chmodded.sameWrite(before));

    // The replacement has the same text and length, so neither size nor content can tell it apart;
    // both comparisons must still notice the other file that rename put at the path.
    TempDir::writeFile(dir / "other", "first");
    ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
    FileIdentity replaced;
    ASSERT_TRUE(FileIdentity::ofPlainFile(path, replaced));
    EXPECT_FALSE(replaced == before);
    EXPECT_FALSE(replaced.sameWrite(before));

    ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
    FileIdentity none;
    // The link leads to a plain file, so this fails only if the link itself is examined, not its
    // target.
    EXPECT_FALSE(FileIdentity::ofPlainFile(dir / "link", none)) << "a link is not a plain file";
    EXPECT_FALSE(FileIdentity::ofPlainFile(dir.path(), none));
}

}  // namespace
