// End to end: item versions are the server's own.  Clients read them but
// never write, delete, make or move a version file; a damaged one is
// answered by its rebuilt version; a version at its highest sequence fails
// the commit instead of wrapping.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/ItemVersion.h"
#include "server/support/file_requests.h"
#include "server/support/file_session.h"

using namespace filetest;

namespace {

const char* const kRefusal = "invalid path name: it names one of the server's own files";

class Versions : public FileServerTest {
protected:
    void SetUp() override
    {
        FileServerTest::SetUp();
        if (HasFatalFailure()) return;
        connect(client);
    }
    void TearDown() override { client.disconnect(); }

    // The sequence text of a Directory Version reply, or why there is none.
    std::string versionText(const std::string& item)
    {
        Request r('F', 'V', 1);
        r.s(item);
        Reply reply = call(client, r);
        if (!reply.ok()) return "<" + reply.describe() + ">";
        const std::string text = reply.text();
        const std::string field = "<Sequence <";
        const size_t at = text.find(field);
        if (at == std::string::npos) return "<no sequence in " + text + ">";
        return text.substr(at + field.size(), text.find('>', at) - at - field.size());
    }
    // Writes a file of the item through a client and commits it.
    void commit(const std::string& name, const std::string& content)
    {
        putFile(client, name, content, 1, 1);
        Reply closed = cache(client, 'C', 1);
        ASSERT_TRUE(closed.ok()) << closed.describe();
    }

    DbClient client;
};

// Reading may stay; every request that would write, delete, make or move a
// version file is refused like the server's other files, and the item's
// version is as before.
TEST_F(Versions, ClientsReadButNeverChangeAVersionFile)
{
    mkdir("/vi");
    mkdir("/vsrc");
    commit("/vi/a.dt", "a");
    commit("/vi/a.dt", "b");
    const std::string file = data("/vi/version9.ver");
    const std::string before = slurp(file);
    ASSERT_EQ(versionText("/vi"), "00000003");
    spit(data("/vi/plain"), "plain");

    Reply read = open(client, "/vi/version9.ver", "rb", -1, 0);
    EXPECT_TRUE(read.ok()) << read.describe();
    EXPECT_EQ(read.data(1), before);

    // Every spelling of the same path is the same file.
    for (const char* spelled : {"/vi/version9.ver", "/vi//version9.ver", "/vi/./version9.ver",
                                "/vi/version9.ver/", "\\vi\\version9.ver", "//vi/version9.ver/."})
        for (const char* mode : {"w", "wb", "a", "ab"}) {
            Reply o = open(client, spelled, mode, -1, 0);
            EXPECT_TRUE(o.failed()) << spelled << " " << mode << " " << o.describe();
            EXPECT_EQ(o.text(), kRefusal) << spelled << " " << mode;
        }
    // Another case is another name: a client's file.
    putFile(client, "/vi/Version9.ver", "a client's", -1, 0);
    EXPECT_EQ(slurp(data("/vi/Version9.ver")), "a client's");
    struct Named {
        char type;
        std::vector<std::string> paths;
        int number;  // -1: none
    } requests[] = {
        {'D', {"/vi/version9.ver"}, 0},
        {'N', {"/vi/plain", "/vi/version9.ver"}, -1},
        {'N', {"/vi/version9.ver", "/vi/moved"}, -1},
        {'K', {"/vi/plain", "/vi/version9.ver"}, -1},
        {'M', {"/vsrc/version9.ver"}, -1},
        {'G', {"/vsrc", "/vi/version9.ver"}, -1},
        {'X', {"/vi/version9.ver"}, -1},
    };
    for (const Named& r : requests) {
        SCOPED_TRACE(std::string(1, r.type) + " " + r.paths.back());
        Request q('F', r.type, static_cast<unsigned>(r.paths.size() + (r.number >= 0)));
        for (const std::string& p : r.paths) q.s(p);
        if (r.number >= 0) q.i(r.number);
        Reply reply = call(client, q);
        EXPECT_TRUE(reply.failed()) << reply.describe();
        EXPECT_EQ(reply.text(), kRefusal);
    }
    EXPECT_EQ(slurp(file), before);
    EXPECT_FALSE(exists(data("/vi/moved")));
    EXPECT_FALSE(exists(data("/vsrc/version9.ver")));
    EXPECT_EQ(versionText("/vi"), "00000003");
    // Staged copies of that name are no version file: the commit renames
    // them beside it.
    commit("/vi/version9.ver", "a client's file");
    EXPECT_EQ(slurp(data("/vi/version9.verc")), "a client's file");
    EXPECT_EQ(versionText("/vi"), "00000004");
}

// A tree copy brings an item's version file only where the item has none:
// over one, at any depth, the item's version would go back (or be taken
// for damaged and rebuilt); a directory in the version file's place is
// never carried.
TEST_F(Versions, ATreeCopyNeverWritesOverAVersionFile)
{
    for (const char* dir : {"/ti", "/tsrc", "/tpack", "/tpack/ti", "/tdir"}) mkdir(dir);
    for (const char* content : {"a", "b", "c"}) commit("/ti/a.dt", content);
    commit("/tsrc/a.dt", "x");
    commit("/tpack/ti/a.dt", "y");
    commit("/tdir/a.dt", "z");
    ::rename(data("/tdir/version9.ver").c_str(), data("/tdir/moved.ver").c_str());
    ::mkdir(data("/tdir/version9.ver").c_str(), 0700);
    const std::string kept = slurp(data("/ti/version9.ver"));
    const std::string carried = slurp(data("/tsrc/version9.ver"));
    ASSERT_EQ(versionText("/ti"), "00000004");
    struct Case {
        const char* from;
        const char* to;
        const char* item;     // the item copied onto or made
        const char* data;     // its file after the copy
        std::string version;  // the bytes of its version file after the copy
    } cases[] = {
        {"/tsrc", "/ti", "/ti", "x", kept},
        {"/tpack", "/", "/ti", "y", kept},
        {"/tsrc", "/tnew", "/tnew", "x", carried},
        {"/tdir", "/tnodir", "/tnodir", "z", "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " onto " + c.to);
        Request copy('F', 'G', 2);
        copy.s(c.from).s(c.to);
        Reply done = call(client, copy);
        ASSERT_TRUE(done.ok()) << done.describe();
        EXPECT_EQ(slurp(data(std::string(c.item) + "/a.dtc")), c.data);
        EXPECT_EQ(slurp(data(std::string(c.item) + "/version9.ver")), c.version);
    }
    EXPECT_EQ(versionText("/ti"), "00000004");
    EXPECT_EQ(versionText("/tnew"), "00000002");
}

// A version file damaged under the running server: Directory Version
// answers the version rebuilt above it (saved, logged), and the next
// commit goes on from there.
TEST_F(Versions, ADamagedVersionFileIsAnsweredByItsRebuiltVersion)
{
    mkdir("/vd");
    commit("/vd/a.dt", "a");
    ASSERT_EQ(versionText("/vd"), "00000002");
    spit(data("/vd/version9.ver"), "not a token stream");
    const std::string rebuilt = versionText("/vd");
    ASSERT_EQ(rebuilt.size(), 16u) << rebuilt;  // the server time in the high half
    EXPECT_GT(rebuilt, "0000000100000000");
    EXPECT_EQ(versionText("/vd"), rebuilt) << "saved once, read alike after";
    EXPECT_NE(server->log().find("/vd/version9.ver' was damaged: rebuilt with sequence " + rebuilt),
              std::string::npos)
        << server->log();
    commit("/vd/a.dt", "b");
    const std::string after = versionText("/vd");
    EXPECT_EQ(after.size(), 16u) << after;
    EXPECT_GT(after, rebuilt);
}

// At the highest sequence the commit fails with a text that says why and
// moves nothing; the version is not wrapped to 0.
TEST_F(Versions, ACommitOfAnItemAtItsHighestVersionFailsAndMovesNothing)
{
    mkdir("/vm");
    commit("/vm/a.dt", "old");
    {
        ItemVersion top;
        ASSERT_TRUE(top.setBase16("ffffffffffffffff"));
        const char* failed = top.save(data("/vm/version9.ver").c_str());
        ASSERT_EQ(failed, nullptr) << failed;
    }
    ASSERT_EQ(versionText("/vm"), "ffffffffffffffff");
    putFile(client, "/vm/a.dt", "new", 1, 1);
    Reply closed = cache(client, 'C', 1);
    ASSERT_TRUE(closed.failed()) << closed.describe();
    EXPECT_NE(closed.text().find("highest sequence"), std::string::npos) << closed.text();
    EXPECT_EQ(slurp(data("/vm/a.dtc")), "old");
    EXPECT_EQ(versionText("/vm"), "ffffffffffffffff");
    // The level stays for an abandon.
    ASSERT_TRUE(cache(client, 'A', 1).ok());
    EXPECT_FALSE(exists(data("/vm/a.dtn")));
}

}  // namespace
