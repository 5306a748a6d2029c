// End to end: Cache Close and Abandon against a real korvad, through the
// client side of the protocol.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "database/support/dcn_request.h"
#include "support/file_session.h"

using namespace filetest;

namespace {

using CacheRequests = FileServerTest;

TEST_F(CacheRequests, CommitIsSeenOnlyAfterTheCloseReply)
{
    mkdir("/proj");
    spit(data("/proj/F.dtc"), "old content");
    const unsigned long long versionBefore = version("/proj");
    DbClient a, b, c;
    connect(a, "alice");
    connect(b, "bob");
    connect(c, "carol");
    EXPECT_EQ(getFile(b, "/proj/F.dt", 1), "old content");

    Reply o = open(a, "/proj/F.dt", "wb", 1, 2);
    ASSERT_TRUE(o.ok()) << o.describe();
    ASSERT_TRUE(write(a, o.integer(0), "new content").ok());
    Reply cl = closeHandle(a, o.integer(0), "!");
    ASSERT_TRUE(cl.ok()) << cl.describe();
    EXPECT_EQ(cl.integer(0), 1);  // the bytes the Close wrote itself
    EXPECT_EQ(slurp(data("/proj/F.dtn")), "new content!");

    // A second writer waits: A's staged copy stays A's.
    Request other('F', 'O', 4);
    other.s("/proj/F.dt").s("wb").i(1).i(2);
    ASSERT_EQ(post(c, other), "");
    Reply early = await(c, 1);
    EXPECT_FALSE(early.p) << "a second writer got in: " << early.describe();

    // B reads while A's transaction is open, at once: the old content.
    Request read('F', 'O', 4);
    read.s("/proj/F.dt").s("rb").i(-1).i(1);
    ASSERT_EQ(post(b, read), "");
    Reply during = await(b, 3);
    ASSERT_TRUE(during.ok()) << "the reader waited for the writer's transaction: "
                             << during.describe();
    EXPECT_EQ(during.data(1), "old content");
    EXPECT_EQ(getFile(b, "/proj/F.dt", 1), "old content");
    EXPECT_EQ(slurp(data("/proj/F.dtn")), "new content!");

    Reply committed = cache(a, 'C', 1);
    ASSERT_TRUE(committed.ok()) << committed.describe();
    EXPECT_EQ(slurp(data("/proj/F.dtc")), "new content!");
    EXPECT_EQ(slurp(data("/proj/F.dtb")), "old content");
    EXPECT_EQ(version("/proj"), versionBefore + 1);

    // The second writer gets the file only now.  Once its handle is
    // closed, B reads A's committed content beside C's open transaction.
    Reply late = await(c, 10);
    ASSERT_TRUE(late.ok()) << late.describe();
    ASSERT_TRUE(closeHandle(c, late.integer(0), "C's").ok());
    EXPECT_EQ(getFile(b, "/proj/F.dt", 1), "new content!");
    EXPECT_EQ(slurp(data("/proj/F.dtn")), "C's");
    ASSERT_TRUE(cache(c, 'A', 1).ok());
    EXPECT_FALSE(exists(data("/proj/F.dtn")));
    EXPECT_EQ(slurp(data("/proj/F.dtc")), "new content!");
}

TEST_F(CacheRequests, VersionSequenceGrowsByOnePerCommit)
{
    mkdir("/ver");
    DbClient a;
    connect(a);
    const unsigned long long start = version("/ver");
    putFile(a, "/ver/F.dt", "1", 1, 1);
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(version("/ver"), start + 1);
    // Two files of one item in one commit: one step.
    putFile(a, "/ver/F.dt", "2", 1, 1);
    putFile(a, "/ver/G.dt", "2", -1, 1);
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(version("/ver"), start + 2);
    EXPECT_EQ(slurp(data("/ver/F.dtc")), "2");
    EXPECT_EQ(slurp(data("/ver/G.dtc")), "2");
}

// A Cache Close of more files than the commit handles in one go: its
// locks, records and renames come in several loop passes, the request
// resumed between them, another session served meanwhile; the reply comes
// once, after every file is in place and each item bumped once.
TEST_F(CacheRequests, CommitOfManyFilesInSlicesEndsWholeAndAnswersOnce)
{
    const int files = 1500, items = 4;
    auto name = [](int i) {
        return "/many/i" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".dt";
    };
    mkdir("/many");
    std::vector<unsigned long long> before;
    for (int k = 0; k < items; ++k) {
        mkdir("/many/i" + std::to_string(k));
        before.push_back(version("/many/i" + std::to_string(k)));
    }
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    for (int i = 0; i < files; ++i) putFile(a, name(i), "new " + std::to_string(i), i ? -1 : 1, 1);
    ASSERT_EQ(postCacheClose(a, 1), "");
    // The other session is answered whatever point the commit has reached.
    EXPECT_TRUE(lock(b, 'L', "/many/other.dt", 1).ok());
    EXPECT_TRUE(lock(b, 'U', "/many/other.dt", 1).ok());
    Reply done = await(a, 120);
    ASSERT_TRUE(done.ok()) << done.describe();
    EXPECT_EQ('C', done.p->replyClass);
    int wrong = 0;
    for (int i = 0; i < files; ++i)
        if (slurp(data(name(i) + "c")) != "new " + std::to_string(i) || exists(data(name(i) + "n")))
            ++wrong;
    EXPECT_EQ(0, wrong) << "files not committed as staged";
    for (int k = 0; k < items; ++k)
        EXPECT_EQ(before[k] + 1, version("/many/i" + std::to_string(k))) << k;
    // One reply only, and every lock given back.
    Reply extra = await(a, 1);
    EXPECT_FALSE(extra.p) << extra.describe();
    EXPECT_TRUE(lock(b, 'L', name(files - 1), 1).ok());
    EXPECT_TRUE(lock(b, 'U', name(files - 1), 1).ok());
}

TEST_F(CacheRequests, AbandonLeavesTheCurrentCopyUntouched)
{
    mkdir("/ab");
    spit(data("/ab/G.dtc"), "original");
    DbClient a;
    connect(a);
    putFile(a, "/ab/G.dt", "changed", 1, 2);
    ASSERT_TRUE(exists(data("/ab/G.dtn")));
    Reply r = cache(a, 'A', 1);
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(slurp(data("/ab/G.dtc")), "original");
    EXPECT_FALSE(exists(data("/ab/G.dtn")));
    EXPECT_FALSE(exists(data("/ab/G.dtb")));
    // The level is gone: a Close now commits nothing.
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/ab/G.dtc")), "original");
}

TEST_F(CacheRequests, CloseRepliesWhenTheCommitHasHappened)
{
    mkdir("/wait");
    spit(data("/wait/F.dtc"), "before");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    putFile(a, "/wait/F.dt", "after", 1, 1);
    // A reader takes the file's lock beside A's transaction.
    ASSERT_TRUE(lock(b, 'L', "/wait/F.dt", 0).ok());

    ASSERT_EQ(postCacheClose(a, 1), "");
    Reply early = await(a, 1);
    EXPECT_FALSE(early.p) << "replied before the commit: " << early.describe();
    EXPECT_EQ(slurp(data("/wait/F.dtc")), "before");

    ASSERT_TRUE(lock(b, 'U', "/wait/F.dt", 0).ok());
    Reply done = await(a, 10);
    ASSERT_TRUE(done.ok()) << done.describe();
    EXPECT_EQ(slurp(data("/wait/F.dtc")), "after");
}

TEST_F(CacheRequests, CommitWaitingForALockTimesOutWithItsReason)
{
    mkdir("/to");
    spit(data("/to/F.dtc"), "kept");
    DbClient holder, committer;
    connect(holder, "holder");
    connect(committer, "committer");
    putFile(committer, "/to/F.dt", "lost", 1, 1);
    // The transaction's own hold cannot be given up, but a reader comes in
    // beside it, and the commit waits for that reader.
    EXPECT_TRUE(lock(committer, 'U', "/to/F.dt", 1).failed());
    ASSERT_TRUE(lock(holder, 'L', "/to/F.dt", 0).ok());

    ASSERT_EQ(postCacheClose(committer, 1), "");
    Reply reply = await(committer, 25);
    ASSERT_TRUE(reply.failed()) << reply.describe();
    EXPECT_EQ(reply.text(), "Lock request timed out: nothing was committed");
    EXPECT_EQ(slurp(data("/to/F.dtc")), "kept");
    EXPECT_EQ(version("/to"), 1u);

    // The level is still there: the session goes on and can abandon it.
    EXPECT_TRUE(cache(committer, 'A', 1).ok());
    EXPECT_FALSE(exists(data("/to/F.dtn")));
    EXPECT_EQ(slurp(data("/to/F.dtc")), "kept");
}

TEST_F(CacheRequests, FailedRenameIsAnErrorReply)
{
    mkdir("/rn");
    // A current copy that no file can replace.
    mkdir("/rn/F.dtc");
    spit(data("/rn/F.dtc/inside"), "x");
    DbClient a;
    connect(a);
    putFile(a, "/rn/F.dt", "new", 1, 1);
    Reply r = cache(a, 'C', 1);
    ASSERT_TRUE(r.failed()) << r.describe();
    EXPECT_EQ(r.text(), "commit failed: a new copy could not replace the current file");
    EXPECT_EQ(slurp(data("/rn/F.dtc/inside")), "x");
    // The version is saved before the renames: bumped for nothing at most,
    // which only makes its readers look again.
    EXPECT_LE(version("/rn"), 2u);
    EXPECT_TRUE(lock(a, 'L', "/rn/goes-on", 1).ok());
}

TEST_F(CacheRequests, TextArgumentsAreAccepted)
{
    mkdir("/tx");
    DbClient a;
    connect(a);
    putFile(a, "/tx/F.dt", "one", 1, 1);
    Request close('C', 'C', 2);
    close.i(1).s("<Item/>");
    Reply closed = call(a, close);
    ASSERT_TRUE(closed.ok()) << closed.describe();
    EXPECT_EQ(slurp(data("/tx/F.dtc")), "one");

    putFile(a, "/tx/F.dt", "two", 1, 1);
    Request abandon('C', 'A', 2);
    abandon.i(1).s("ignored");
    Reply abandoned = call(a, abandon);
    ASSERT_TRUE(abandoned.ok()) << abandoned.describe();
    EXPECT_EQ(slurp(data("/tx/F.dtc")), "one");
    EXPECT_FALSE(exists(data("/tx/F.dtn")));
}

// A module-save text is put into the notification as it is: one that could
// close its element refuses the commit, whether notifications are on or not.
TEST_F(CacheRequests, ANotificationTextThatCouldForgeItemsRefusesTheCommit)
{
    mkdir("/dcn");
    DbClient a;
    connect(a);
    putFile(a, "/dcn/F.dt", "staged", 1, 1);
    for (const char* absnos : {"</dcset><dc uri=\"forged\" /><dcset>", "1 & 2", "<a>"}) {
        Request close('C', 'C', 2);
        close.i(1).s(korvatest::dcnRequestText({{"M", "/dcn", "urn:m", absnos}}));
        Reply refused = call(a, close);
        ASSERT_TRUE(refused.failed()) << absnos << ": " << refused.describe();
        EXPECT_EQ(refused.text(),
                  "Data change notification refused: the DcnAbsnos text of '/dcn' is not "
                  "well-formed XML content");
        EXPECT_FALSE(exists(data("/dcn/F.dtc"))) << absnos;
    }
    // The session goes on, and a text that stands on its own commits.
    Request close('C', 'C', 2);
    close.i(1).s(korvatest::dcnRequestText({{"M", "/dcn", "urn:m", "<abs n=\"1\"/> &amp; 2"}}));
    Reply closed = call(a, close);
    ASSERT_TRUE(closed.ok()) << closed.describe();
    EXPECT_EQ(slurp(data("/dcn/F.dtc")), "staged");
}

TEST_F(CacheRequests, KilledClientCommitsNothing)
{
    mkdir("/kill");
    spit(data("/kill/F.dtc"), "current F");
    spit(data("/kill/G.dtc"), "current G");
    const unsigned long long versionBefore = version("/kill");
    {
        DbClient a;
        connect(a, "doomed");
        putFile(a, "/kill/F.dt", "half F", 1, 2);
        putFile(a, "/kill/G.dt", "half G", -1, 2);
        ASSERT_TRUE(lock(a, 'L', "/kill/marker", 1).ok());
        // Gone without a Disconnect, in the middle of the transaction.
    }
    DbClient b;
    connect(b, "survivor");
    // The marker is granted once the server has ended the session.
    ASSERT_EQ(postLock(b, "/kill/marker", 1), "");
    Reply granted = await(b, 25);
    ASSERT_TRUE(granted.ok()) << granted.describe();

    EXPECT_EQ(slurp(data("/kill/F.dtc")), "current F");
    EXPECT_EQ(slurp(data("/kill/G.dtc")), "current G");
    EXPECT_FALSE(exists(data("/kill/F.dtb")));
    EXPECT_FALSE(exists(data("/kill/G.dtb")));
    EXPECT_EQ(version("/kill"), versionBefore);
    EXPECT_EQ(getFile(b, "/kill/F.dt", 1), "current F");
}

}  // namespace
