// End to end: a staged copy belongs to its transaction.  Another session
// addressing the copies of a staged file by their own names (policy 0)
// neither writes, deletes, renames nor copies over them; the transaction's
// lock holds stay until it ends; names with control bytes and runaway
// cache-level counts are refused at once.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/file_session.h"

using namespace filetest;

namespace {

using Staging = FileServerTest;

Reply deleteFile(DbClient& c, const std::string& name, int policy)
{
    Request r('F', 'D', 2);
    r.s(name).i(policy);
    return call(c, r);
}

Reply twoNames(DbClient& c, char type, const std::string& from, const std::string& to)
{
    Request r('F', type, 2);
    r.s(from).s(to);
    return call(c, r);
}

Reply treeDelete(DbClient& c, const std::string& name)
{
    Request r('F', 'X', 1);
    r.s(name);
    return call(c, r);
}

// A round trip that touches no file: taking and giving up a lock of its own.
double roundTripMs(DbClient& c)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lock(c, 'L', "/rt/own", 0).ok());
    EXPECT_TRUE(lock(c, 'U', "/rt/own", 0).ok());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           2;
}

TEST_F(Staging, CacheLevelCountsAboveTheLimitAreRefusedAtOnce)
{
    mkdir("/lv");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    for (int count : {65, 1000000, 2147483647}) {
        SCOPED_TRACE(count);
        Request r('F', 'O', 4);
        r.s("/lv/f.dt").s("wb").i(count).i(1);
        ASSERT_EQ(post(a, r), "");
        EXPECT_LT(roundTripMs(b), 100.0);
        Reply refused = await(a, 5);
        ASSERT_TRUE(refused.failed()) << refused.describe();
        EXPECT_NE(refused.text().find("64"), std::string::npos) << refused.text();
    }
    EXPECT_FALSE(exists(data("/lv/f.dtn"))) << "nothing is opened";

    // 64 in all may be open; one more is refused, and the open levels stay.
    Reply first = open(a, "/lv/f.dt", "wb", 60, 1);
    ASSERT_TRUE(first.ok()) << first.describe();
    ASSERT_TRUE(closeHandle(a, first.integer(0)).ok());
    Reply over = open(a, "/lv/g.dt", "wb", 5, 1);
    ASSERT_TRUE(over.failed()) << over.describe();
    EXPECT_FALSE(exists(data("/lv/g.dtn")));
    Reply upTo = open(a, "/lv/g.dt", "wb", 4, 1);
    ASSERT_TRUE(upTo.ok()) << upTo.describe();
    ASSERT_TRUE(closeHandle(a, upTo.integer(0)).ok());
    // Policy 0 opens no level: not counted.
    Reply direct = open(a, "/lv/plain", "wb", 100, 0);
    ASSERT_TRUE(direct.ok()) << direct.describe();
    ASSERT_TRUE(closeHandle(a, direct.integer(0)).ok());
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(cache(a, 'A', 1).ok()) << i;
}

TEST_F(Staging, AnotherSessionNeverChangesAStagedFileThroughItsCopies)
{
    mkdir("/st");
    mkdir("/st/sub");
    spit(data("/st/F.dtc"), "current bytes");
    spit(data("/st/F.dtb"), "backup bytes");
    spit(data("/st/other"), "other bytes");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    putFile(a, "/st/F.dt", "bytes of A", 1, 2);
    ASSERT_EQ(slurp(data("/st/F.dtn")), "bytes of A");

    struct Attack {
        const char* what;
        std::function<Reply()> run;
    };
    const std::vector<std::string> spellings = {"/st/F.dt", "/st//F.dt", "/st/./F.dt",
                                                "//st/./sub/..F.dt/../F.dt"};
    std::vector<Attack> attacks;
    for (const std::string& base : {spellings[0], spellings[1], spellings[2]}) {
        // A write of the new copy is refused at once (one of the current
        // or backup copy waits for the lock: the next test).
        const std::string fresh = base + "n";
        attacks.push_back({"write", [&b, fresh] { return open(b, fresh, "wb", -1, 0); }});
        attacks.push_back({"append", [&b, fresh] { return open(b, fresh, "ab", -1, 0); }});
        attacks.push_back({"write", [&b, base] { return open(b, base + "n", "w", 1, 0); }});
        for (const char* suffix : {"n", "c", "b"}) {
            const std::string name = base + suffix;
            attacks.push_back({"delete", [&b, name] { return deleteFile(b, name, 0); }});
            attacks.push_back(
                {"rename away", [&b, name] { return twoNames(b, 'N', name, "/st/away"); }});
            attacks.push_back(
                {"rename over", [&b, name] { return twoNames(b, 'N', "/st/other", name); }});
            attacks.push_back(
                {"copy over", [&b, name] { return twoNames(b, 'K', "/st/other", name); }});
        }
    }
    // The directory holding the staged copy, as a whole.
    attacks.push_back({"rename tree", [&b] { return twoNames(b, 'N', "/st", "/moved"); }});
    attacks.push_back({"delete tree", [&b] { return treeDelete(b, "/st"); }});
    attacks.push_back({"delete tree", [&b] { return treeDelete(b, "/st/"); }});
    attacks.push_back({"copy tree", [&b] { return twoNames(b, 'G', "/st/sub", "/st"); }});
    attacks.push_back({"relative segment",
                       [&b, &spellings] { return open(b, spellings[3] + "n", "wb", -1, 0); }});

    for (const Attack& attack : attacks) {
        Reply r = attack.run();
        SCOPED_TRACE(attack.what);
        if (r.ok()) {
            ADD_FAILURE() << "done: " << r.describe();
            continue;
        }
        if (r.failed()) continue;
        // No answer yet: the request waits for A's lock.  It must not be
        // done meanwhile; its session is given up.
        ADD_FAILURE() << "no refusal: " << r.describe();
    }
    EXPECT_EQ(slurp(data("/st/F.dtn")), "bytes of A");
    EXPECT_EQ(slurp(data("/st/F.dtc")), "current bytes");
    EXPECT_EQ(slurp(data("/st/F.dtb")), "backup bytes");

    // Reading is no change: B sees the current copy.
    EXPECT_EQ(getFile(b, "/st/F.dtc", 0), "current bytes");
    EXPECT_EQ(getFile(b, "/st/F.dt", 1), "current bytes");

    // A's Unlock of the lock its transaction holds is refused, and the
    // hold stays: B's writes are still kept out.
    Reply unlock = lock(a, 'U', "/st/F.dt", 1);
    ASSERT_TRUE(unlock.failed()) << unlock.describe();
    EXPECT_NE(unlock.text().find("staged"), std::string::npos) << unlock.text();
    EXPECT_TRUE(deleteFile(b, "/st/F.dtc", 0).failed());
    EXPECT_TRUE(twoNames(b, 'K', "/st/other", "/st/F.dtn").failed());

    ASSERT_TRUE(cache(a, 'C', 1).ok());
    // The commit runs after its reply; a read of A's waits for nothing.
    EXPECT_EQ(getFile(a, "/st/F.dtc", 0), "bytes of A");
    EXPECT_EQ(slurp(data("/st/F.dtc")), "bytes of A");
    EXPECT_EQ(slurp(data("/st/F.dtb")), "current bytes");
    EXPECT_FALSE(exists(data("/st/F.dtn")));

    // The transaction is over: the copies are B's to change.
    EXPECT_TRUE(twoNames(b, 'K', "/st/other", "/st/F.dtn").ok());
    EXPECT_TRUE(deleteFile(b, "/st/F.dtn", 0).ok());
}

TEST_F(Staging, AWriterOfTheCurrentCopyWaitsForTheTransaction)
{
    mkdir("/wt");
    spit(data("/wt/F.dtc"), "current");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    putFile(a, "/wt/F.dt", "staged by A", 1, 1);
    Request r('F', 'O', 4);
    r.s("/wt//F.dtc").s("wb").i(-1).i(0);
    ASSERT_EQ(post(b, r), "");
    Reply early = await(b, 1);
    EXPECT_FALSE(early.p) << "let in during the transaction: " << early.describe();
    EXPECT_EQ(slurp(data("/wt/F.dtc")), "current");
    ASSERT_TRUE(cache(a, 'A', 1).ok());
    Reply granted = await(b, 10);
    ASSERT_TRUE(granted.ok()) << granted.describe();
    EXPECT_TRUE(closeHandle(b, granted.integer(0)).ok());
    EXPECT_FALSE(exists(data("/wt/F.dtn")));
}

TEST_F(Staging, UnlockGivesUpOnlyTheSessionsOwnHolds)
{
    mkdir("/ul");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    ASSERT_TRUE(lock(a, 'L', "/ul/F.dt", 1).ok());
    putFile(a, "/ul/F.dt", "A", 1, 1);
    // The explicit hold goes, the transaction's stays.
    EXPECT_TRUE(lock(a, 'U', "/ul/F.dt", 1).ok());
    Reply second = lock(a, 'U', "/ul/F.dt", 1);
    ASSERT_TRUE(second.failed()) << second.describe();
    EXPECT_TRUE(deleteFile(b, "/ul/F.dtn", 0).failed());
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(getFile(b, "/ul/F.dt", 1), "A");
    // Nothing is held once it has committed.
    Reply none = lock(a, 'U', "/ul/F.dt", 1);
    ASSERT_TRUE(none.failed());
    EXPECT_EQ(none.text(), "Remove lock with no locks held");
}

TEST_F(Staging, NamesWithControlBytesAreRefused)
{
    DbClient a;
    connect(a);
    mkdir("/cb");
    for (const std::string& name :
         {std::string("/cb/a\nb"), std::string("/cb/a\rb"), std::string("/cb/\tx"),
          std::string("/cb/x\x1f"), std::string("/cb/\x01")}) {
        SCOPED_TRACE(name);
        Reply o = open(a, name, "wb", -1, 0);
        ASSERT_TRUE(o.failed()) << o.describe();
        EXPECT_EQ(o.text(), "invalid path name");
        EXPECT_TRUE(twoNames(a, 'K', "/cb", name).failed());
        EXPECT_TRUE(deleteFile(a, name, 0).failed());
    }
    Reply fine = open(a, "/cb/a b~\x7f", "wb", -1, 0);
    ASSERT_TRUE(fine.ok()) << fine.describe();
    EXPECT_TRUE(closeHandle(a, fine.integer(0)).ok());
}

// The server's commit records are no client's business: not opened, not
// listed, and not planted through a tree copy into the data directory for
// the next start-up to act on.
TEST(RecordFolder, ClientsNeitherReachNorPlantTheServersRecords)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, {"RECTIMEOUT=1"}), "");
    server.reusePort();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    {
        DbClient c;
        ASSERT_EQ(server.connect(c), "");
        // A staged write makes the folder.
        putFile(c, "/made.dt", "x", 1, 1);
        ASSERT_TRUE(cache(c, 'C', 1).ok());
        ASSERT_TRUE(exists(data + "/.commits"));
        for (const char* name : {"/.commits/staged", "//.commits/x", "/./.commits"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(open(c, name, "rb", -1, 0).failed());
            EXPECT_TRUE(open(c, name, "wb", -1, 0).failed());
            EXPECT_TRUE(twoNames(c, 'K', "/made.dtc", name).failed());
        }
        Request list('F', 'H', 1);
        list.s("");
        Reply listing = call(c, list);
        ASSERT_TRUE(listing.ok()) << listing.describe();
        for (unsigned i = 0; i < listing.p->argCount; ++i)
            EXPECT_NE(korvatest::stringArg(listing.p, i), ".commits");

        // A register naming a victim, planted through a copy of a tree.
        ::mkdir((data + "/victim").c_str(), 0700);
        spit(data + "/victim/plan", "keep me");
        Request folder('F', 'M', 1);
        folder.s("/evil");
        ASSERT_TRUE(call(c, folder).ok());
        Request inner('F', 'M', 1);
        inner.s("/evil/.commits");
        ASSERT_TRUE(call(c, inner).ok());
        putFile(c, "/evil/.commits/staged", "/victim/plan\n", -1, 0);
        Reply copied = twoNames(c, 'G', "/evil", "/");
        ASSERT_TRUE(copied.ok()) << copied.describe();
        c.disconnect();
    }
    server.stop();
    ASSERT_EQ(server.start({}, {"RECTIMEOUT=1"}), "");
    EXPECT_EQ(slurp(data + "/victim/plan"), "keep me");
}

}  // namespace
