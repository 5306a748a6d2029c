// End to end: a commit's flushes run off the loop thread.  The flush
// threads are held by the tests (the server reads the name of a file from
// KORVAD_TEST_FLUSH_HOLD and holds every flush while that file exists):
// the Cache Close reply waits for them, nothing is renamed before the new
// copy is on disk, the other sessions are served meanwhile, and a second
// writer of the same file waits for the commit to end.  A version file torn
// or emptied by hand is rebuilt at start-up.  A client whose connection
// breaks while its commit is parked comes back and gets the commit's reply.
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "general/ipc.h"
#include "support/file_session.h"

using namespace filetest;

namespace {

class HeldFlushes : public ::testing::Test {
protected:
    void SetUp() override
    {
        hold = server.home() + "/hold-flushes";
        // A broken session is ended after 1 s (at the next housekeeping).
        ASSERT_EQ(server.start({}, {"KORVAD_TEST_FLUSH_HOLD=" + hold, "RECTIMEOUT=1"}), "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        ::mkdir((server.dataDir() + "/sub").c_str(), 0700);
    }
    void holdFlushes() { spit(hold, "held"); }
    void releaseFlushes() { ::unlink(hold.c_str()); }
    std::string data(const std::string& relative) const { return server.dataDir() + relative; }

    KorvadServer server;
    std::string hold;
};

TEST_F(HeldFlushes, TheReplyComesAfterTheFlushesAndOtherSessionsAreServedMeanwhile)
{
    for (const std::string name : {"/top.dt", "/sub/folder.dt"}) {
        SCOPED_TRACE(name);
        const std::string item = name == "/top.dt" ? "/" : "/sub";
        const unsigned long long before = versionSequence(server.dataDir(), item);
        DbClient a, b;
        ASSERT_EQ(server.connect(a, "alice"), "");
        ASSERT_EQ(server.connect(b, "bob"), "");
        // Held from before the Close: the copy's flush starts there.
        holdFlushes();
        putFile(a, name, "committed " + name, 1, 1);
        ASSERT_EQ(postCacheClose(a, 1), "");

        // Another session is served, its own direct write included.
        putFile(b, "/other.dt", "direct", -1, 0);
        EXPECT_EQ(getFile(b, "/other.dt", 0), "direct");
        Reply early = await(a, 1);
        EXPECT_FALSE(early.p) << "the commit was answered before its flushes: " << early.describe();
        EXPECT_FALSE(exists(data(name + "c"))) << "renamed before the new copy was on disk";
        EXPECT_TRUE(exists(data(name + "n")));

        releaseFlushes();
        Reply done = await(a, 30);
        ASSERT_TRUE(done.ok()) << done.describe();
        EXPECT_EQ(slurp(data(name + "c")), "committed " + name);
        EXPECT_FALSE(exists(data(name + "n")));
        EXPECT_EQ(versionSequence(server.dataDir(), item), before + 1);
    }
}

// What another session is answered about an item: its version text (the
// time stamp and the sequence), whether the file exists, and whether a
// listing of its directory names it.
struct ItemView {
    std::string version;
    int exists = -1;
    bool listed = false;
};

// The sequence field of the item's version file, as a version text has it.
std::string versionText(const std::string& dataDir, const std::string& item)
{
    versionSequence(dataDir, item);  // points db_data_dir at the data directory
    const ItemVersion version(item.c_str());
    return "<Sequence <" + version.getBase16() + "> >";
}

ItemView viewOf(DbClient& c, const std::string& item, const std::string& file)
{
    ItemView view;
    Request version('F', 'V', 1);
    version.s(item);
    Reply v = call(c, version);
    EXPECT_TRUE(v.ok()) << v.describe();
    // The fields, without the stream's header (it carries the time of the reply).
    const std::string text = v.text();
    view.version = text.substr(std::min(text.size(), text.find("<ServerTimeStamp")));
    Request exists('F', 'E', 2);
    exists.s(file).i(0);
    Reply e = call(c, exists);
    EXPECT_TRUE(e.ok()) << e.describe();
    view.exists = e.integer(0);
    Request list('F', 'H', 1);
    list.s(item);
    Reply l = call(c, list);
    EXPECT_TRUE(l.ok()) << l.describe();
    const std::string leaf = file.substr(file.rfind('/') + 1);
    for (unsigned i = 0; l.p && i < l.p->argCount; ++i)
        if (korvatest::stringArg(l.p, i) == leaf) view.listed = true;
    return view;
}

TEST_F(HeldFlushes, OthersAreAnsweredTheOldVersionWithTheOldFilesUntilTheRenamesHaveEnded)
{
    // The second file of each item: its version is saved in place.
    for (const std::string name : {"/sub/fresh.dt", "/fresh.dt", "/sub/next.dt", "/next.dt"}) {
        SCOPED_TRACE(name);
        const std::string item = name.rfind('/') == 0 ? "/" : "/sub";
        DbClient a, b;
        ASSERT_EQ(server.connect(a, "alice"), "");
        ASSERT_EQ(server.connect(b, "bob"), "");
        const ItemView before = viewOf(b, item, name + "c");
        ASSERT_EQ(before.exists, 0);
        ASSERT_FALSE(before.listed);

        holdFlushes();
        putFile(a, name, "new", 1, 1);
        ASSERT_EQ(postCacheClose(a, 1), "");
        ASSERT_FALSE(await(a, 1).p);
        // The version file may be bumped already; the answers are not.
        const ItemView during = viewOf(b, item, name + "c");
        EXPECT_EQ(during.version, before.version);
        EXPECT_EQ(during.exists, 0);
        EXPECT_FALSE(during.listed);

        releaseFlushes();
        ASSERT_TRUE(await(a, 30).ok());
        const ItemView after = viewOf(b, item, name + "c");
        EXPECT_NE(after.version, before.version);
        EXPECT_EQ(after.exists, 1);
        EXPECT_TRUE(after.listed);
        EXPECT_NE(after.version.find(versionText(server.dataDir(), item)), std::string::npos)
            << after.version;
    }
}

// The server's open descriptors.
size_t openDescriptors(int pid)
{
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST_F(HeldFlushes, CommitsLeaveNoDescriptorOfTheFilesTheyReplacedOpen)
{
    for (int policy : {1, 2}) {
        SCOPED_TRACE(policy);
        DbClient a;
        ASSERT_EQ(server.connect(a, "alice"), "");
        const std::string name = "/sub/again" + std::to_string(policy) + ".dt";
        for (int i = 0; i < 3; ++i) {
            putFile(a, name, "round " + std::to_string(i), 1, policy);
            ASSERT_TRUE(cache(a, 'C', 1).ok());
        }
        const size_t before = openDescriptors(server.pid());
        for (int i = 0; i < 40; ++i) {
            putFile(a, name, "again " + std::to_string(i), 1, policy);
            ASSERT_TRUE(cache(a, 'C', 1).ok());
        }
        EXPECT_EQ(slurp(data(name + "c")), "again 39");
        // The last commits' replaced files may still be on their way out.
        EXPECT_LE(openDescriptors(server.pid()), before + 2);
    }
}

TEST_F(HeldFlushes, ASecondWriterOfTheSameFileWaitsUntilTheParkedCommitHasEnded)
{
    DbClient a, b;
    ASSERT_EQ(server.connect(a, "alice"), "");
    ASSERT_EQ(server.connect(b, "bob"), "");
    putFile(a, "/sub/same.dt", "from alice", 1, 2);
    holdFlushes();
    ASSERT_EQ(postCacheClose(a, 1), "");
    ASSERT_FALSE(await(a, 1).p);

    Request second('F', 'O', 4);
    second.s("/sub/same.dt").s("wb").i(1).i(2);
    ASSERT_EQ(post(b, second), "");
    Reply early = await(b, 1);
    EXPECT_FALSE(early.p) << "a second writer got in while the commit was parked: "
                          << early.describe();

    releaseFlushes();
    ASSERT_TRUE(await(a, 30).ok());
    Reply opened = await(b, 30);
    ASSERT_TRUE(opened.ok()) << opened.describe();
    EXPECT_EQ(slurp(data("/sub/same.dtc")), "from alice");
    ASSERT_TRUE(write(b, opened.integer(0), "from bob").ok());
    ASSERT_TRUE(closeHandle(b, opened.integer(0)).ok());
    ASSERT_TRUE(cache(b, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/sub/same.dtc")), "from bob");
    EXPECT_EQ(slurp(data("/sub/same.dtb")), "from alice");
}

TEST_F(HeldFlushes, AClientWhoseConnectionBreaksWhileItsCommitIsParkedGetsTheCommitsReply)
{
    // Two files, one at the top of the data directory: the client must
    // learn that the commit happened, so it reconnects and is told to try
    // again while the commit still runs.
    korvatest::CuttingProxy proxy(server.port());
    DbClient a;
    a.setReconnectPolicy(600, 50);
    ASSERT_EQ(a.connect(proxy.port(), "127.0.0.1", "alice", "laptop", -1, nullptr), nullptr);
    const int id = a.connectionId();
    putFile(a, "/top.dt", "at the top", 1, 1);
    putFile(a, "/sub/in.dt", "in a folder", -1, 1);
    holdFlushes();
    bool committed = false;
    std::string described;
    std::thread committer([&] {
        Reply closed = cache(a, 'C', 1);
        committed = closed.ok();
        described = closed.describe();
    });
    // The commit is parked once its new copies wait for the held flushes.
    for (int i = 0; i < 400 && server.log().find("connected (alice@laptop)") == std::string::npos;
         ++i)
        ::usleep(25000);
    ::usleep(300000);
    proxy.cutAll();
    const std::string refusal = "Reconnect to process " + std::to_string(id) + " deferred";
    for (int i = 0; i < 400 && server.log().find(refusal) == std::string::npos; ++i)
        ::usleep(25000);
    EXPECT_NE(server.log().find(refusal), std::string::npos) << server.log();
    releaseFlushes();
    committer.join();
    EXPECT_TRUE(committed) << described << "\n" << server.log();
    EXPECT_EQ(a.connectionId(), id);
    EXPECT_EQ(slurp(data("/top.dtc")), "at the top");
    EXPECT_EQ(slurp(data("/sub/in.dtc")), "in a folder");
    EXPECT_FALSE(exists(data("/top.dtn")));
    EXPECT_FALSE(exists(data("/sub/in.dtn")));
    EXPECT_EQ(getFile(a, "/top.dt", 1), "at the top");  // the session goes on
    a.disconnect();
}

TEST_F(HeldFlushes, AClientGoneWhileItsCommitIsParkedLeavesTheCommitWhole)
{
    DbClient a;
    ASSERT_EQ(server.connect(a, "alice"), "");
    putFile(a, "/sub/gone.dt", "never acknowledged", 1, 1);
    holdFlushes();
    ASSERT_EQ(postCacheClose(a, 1), "");
    ASSERT_FALSE(await(a, 1).p);
    // The connection breaks (the parked session reads nothing, so no
    // Disconnect could be answered); the commit goes on to its end.
    ASSERT_TRUE(a.connection() && a.connection()->shutdownSocket(SHUT_RDWR));
    releaseFlushes();
    DbClient b;
    ASSERT_EQ(server.connect(b, "bob"), "");
    putFile(b, "/sub/after.dt", "after", 1, 1);
    ASSERT_TRUE(cache(b, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/sub/after.dtc")), "after");
    // The commit that lost its client ends in its own time.
    for (int i = 0; i < 400 && exists(data("/sub/gone.dtn")); ++i) ::usleep(25000);
    EXPECT_EQ(slurp(data("/sub/gone.dtc")), "never acknowledged");
    EXPECT_FALSE(exists(data("/sub/gone.dtn")));
}

TEST(VersionRebuild, AVersionFileTornOrEmptiedByHandIsRebuiltAtStartUp)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    server.reusePort();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    ::mkdir((data + "/sub").c_str(), 0700);
    {
        DbClient c;
        ASSERT_EQ(server.connect(c), "");
        for (int i = 0; i < 3; ++i) {
            putFile(c, "/top.dt", "top", 1, 1);
            ASSERT_TRUE(cache(c, 'C', 1).ok());
            putFile(c, "/sub/f.dt", "sub", 1, 2);
            ASSERT_TRUE(cache(c, 'C', 1).ok());
        }
    }
    server.stop();
    const unsigned long long highest = versionSequence(data, "/sub");
    const std::string whole = slurp(data + "/sub/version9.ver");
    spit(data + "/sub/version9.ver", whole.substr(0, whole.size() / 2));  // torn
    spit(data + "/version9.ver", "");                                     // emptied
    const time_t started = ::time(nullptr);
    ASSERT_EQ(server.start(), "") << server.log();
    const std::string log = server.log();
    for (const std::string item : {"/", "/sub"}) {
        SCOPED_TRACE(item);
        EXPECT_NE(std::string::npos, log.find(data + (item == "/" ? "" : item) +
                                              "/version9.ver' was damaged: rebuilt"))
            << log;
        const unsigned long long rebuilt = versionSequence(data, item);
        EXPECT_GT(rebuilt, highest) << "a rebuilt version must stand above the old ones";
        EXPECT_GE(rebuilt >> 32, static_cast<unsigned long long>(started));
    }
    // And the item goes on from there.
    const unsigned long long rebuilt = versionSequence(data, "/sub");
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    putFile(c, "/sub/f.dt", "again", 1, 1);
    ASSERT_TRUE(cache(c, 'C', 1).ok());
    EXPECT_EQ(versionSequence(data, "/sub"), rebuilt + 1);
}

}  // namespace
