// The tool's file operations: paths normalised, fixed failure texts, and with
// the flag the call runs as the real user.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/toolruntime.h"
#include "general/support/temp_dir.h"
#include "general/sys_if.h"

namespace {

std::string text(const char* e) { return e ? e : "<null>"; }

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Run as root with the real user id set to another user: flagged calls see
// the file system as that user and the effective id comes back afterwards.
// First in the file: the first switch records the two ids for the run.
TEST(RealUserFiles, FlagSwitchesToTheRealUserAroundTheCall)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set a different real user id";
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0700));
    TempDir::writeFile(dir / "secret", "x");
    const uid_t nobody = 65534;
    ASSERT_EQ(0, ::setresuid(nobody, 0, 0));

    unsigned exists = 0;
    EXPECT_EQ(nullptr, sys_unix_file_exists((dir / "secret").c_str(), 0, exists));
    EXPECT_EQ(1u, exists);
    EXPECT_EQ("file access failed",
              text(sys_unix_file_exists((dir / "secret").c_str(), 1, exists)));
    EXPECT_EQ(0u, exists);
    EXPECT_EQ(0u, geteuid());

    FILE* f = nullptr;
    EXPECT_NE(nullptr, sys_unix_open_file((dir / "secret").c_str(), SReadBinary, &f, 1));
    EXPECT_EQ(nullptr, f);
    EXPECT_NE(nullptr, sys_unix_create_directory((dir / "sub").c_str(), "0755", 1));
    EXPECT_NE(nullptr, sys_unix_delete_file((dir / "secret").c_str(), 1));
    EXPECT_NE(nullptr, sys_unix_copy_file((dir / "secret").c_str(), "/tmp/korva-nope", 0, 1));
    EXPECT_EQ(0u, geteuid());
    EXPECT_EQ(nullptr, sys_unix_file_exists((dir / "secret").c_str(), 0, exists));
    EXPECT_EQ(1u, exists) << "the flagged delete must not have run as root";

    ASSERT_EQ(0, ::setresuid(0, 0, 0));
}

TEST(RealUserFiles, CreateDirectoryReadsTheModeText)
{
    TempDir dir;
    mode_t old = ::umask(0);
    struct Case {
        const char* name;
        const char* mode;
        mode_t expected;
    } cases[] = {{"a", "0755", 0755},
                 {"b", "755", 0755},
                 {"c", "000", 0700},
                 {"d", nullptr, 0700},
                 {"e", "9x", 0700}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Doubled slashes are normalised away.
        std::string path = dir.path() + "//" + k.name;
        EXPECT_EQ(nullptr, sys_unix_create_directory(path.c_str(), k.mode, 0));
        EXPECT_EQ(k.expected, modeOf(dir / k.name));
    }
    ::umask(old);
    EXPECT_EQ("null directory name", text(sys_unix_create_directory(nullptr, "0755", 0)));
    EXPECT_NE(nullptr, sys_unix_create_directory((dir / "a").c_str(), nullptr, 0));
}

TEST(RealUserFiles, ExistsOpenRenameDeleteAndCopy)
{
    TempDir dir;
    unsigned exists = 7;
    EXPECT_EQ(nullptr, sys_unix_file_exists((dir / "missing").c_str(), 0, exists));
    EXPECT_EQ(0u, exists);
    EXPECT_EQ(nullptr, sys_unix_file_exists(nullptr, 0, exists));

    TempDir::writeFile(dir / "src", std::string("line one\n\0binary", 16));
    EXPECT_EQ(nullptr, sys_unix_copy_file((dir / "src").c_str(), (dir / "dst").c_str(), 0, 0));
    FILE* f = nullptr;
    ASSERT_EQ(nullptr, sys_unix_open_file((dir / "dst").c_str(), SReadBinary, &f, 0));
    char buf[32] = {};
    EXPECT_EQ(16u, std::fread(buf, 1, sizeof buf, f));
    EXPECT_EQ(std::string("line one\n\0binary", 16), std::string(buf, 16));
    std::fclose(f);

    // A missing source leaves the target as it was.
    EXPECT_NE(nullptr, sys_unix_copy_file((dir / "nothing").c_str(), (dir / "dst").c_str(), 0, 0));
    EXPECT_EQ(nullptr, sys_unix_file_exists((dir / "dst").c_str(), 0, exists));
    EXPECT_EQ(1u, exists);
    ASSERT_EQ(nullptr, sys_unix_open_file((dir / "dst").c_str(), SReadBinary, &f, 0));
    EXPECT_EQ(16u, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
    // Onto itself is refused rather than emptying the file.
    EXPECT_NE(nullptr, sys_unix_copy_file((dir / "dst").c_str(), (dir / "/dst").c_str(), 0, 0));

    EXPECT_EQ(nullptr, sys_unix_rename_file((dir / "dst").c_str(), (dir / "moved").c_str(), 0));
    EXPECT_EQ(nullptr, sys_unix_delete_file((dir / "moved").c_str(), 0));
    const char* gone = sys_unix_delete_file((dir / "moved").c_str(), 0);
    ASSERT_NE(nullptr, gone);
    EXPECT_NE(std::string::npos, text(gone).find(dir / "moved")) << "the path is named";

    EXPECT_EQ("null file name", text(sys_unix_rename_file(nullptr, "x", 0)));
    EXPECT_EQ("null file name", text(sys_unix_delete_file(nullptr, 0)));
    EXPECT_EQ("null file name", text(sys_unix_copy_file("x", nullptr, 0, 0)));
    EXPECT_EQ("null file handle", text(sys_unix_open_file("x", SRead, nullptr, 0)));
}

// With the flag, reading a directory as a file is refused; without it the
// open is left to the caller.
TEST(RealUserFiles, FlaggedReadOpenWantsARegularFile)
{
    TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    FILE* f = reinterpret_cast<FILE*>(1);
    const char* e = sys_unix_open_file(dir.path().c_str(), SRead, &f, 1);
    EXPECT_NE(std::string::npos, text(e).find("illegal file type"));
    EXPECT_EQ(nullptr, f);
    EXPECT_EQ(geteuid(), getuid());
}

}  // namespace
