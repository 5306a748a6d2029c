// End to end: requests of other classes and other spellings that reach a
// staged copy or the server's own records by a side road.  Each one is
// refused, and the file it aimed at keeps its bytes.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/file_session.h"

using namespace filetest;

namespace {

using Bypass = FileServerTest;

Reply moduleLock(DbClient& c, const std::string& lockName, const std::string& base)
{
    Request r('D', 'T', 12);
    r.s(lockName).s(base).s("w1").s("Mod").s("w3").s("").s("").s("mallory");
    r.i(0).i(1).i(0).i(0);
    return call(c, r);
}

Reply drawNumber(DbClient& c, const std::string& base, int number, int increment)
{
    Request r('D', 'L', 8);
    r.s(base).i(number).i(increment).s("Count").s("OldCount").s("w1").s("w2").s("w3");
    return call(c, r);
}

Reply indexRequest(DbClient& c, char type, const std::vector<std::string>& texts)
{
    Request r('I', type, static_cast<unsigned>(texts.size()));
    for (const std::string& t : texts) r.s(t);
    return call(c, r);
}

Reply management(DbClient& c, char type, const std::vector<std::string>& texts)
{
    Request r('M', type, static_cast<unsigned>(texts.size()));
    for (const std::string& t : texts) r.s(t);
    return call(c, r);
}

Reply treeCopy(DbClient& c, const std::string& from, const std::string& to)
{
    Request r('F', 'G', 2);
    r.s(from).s(to);
    return call(c, r);
}

// A tree lock record and a counter are written as staged copies of their
// own: neither may be written over another session's open transaction.
TEST_F(Bypass, DataRequestsLeaveAnotherTransactionsStagedCopyAlone)
{
    mkdir("/dl");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    // A counter's bytes, staged by A as a file of its transaction.
    ASSERT_TRUE(drawNumber(b, "/dl/G.", 41, -1).ok());
    const std::string counter = slurp(data("/dl/G.dtc"));
    putFile(a, "/dl/F.dt", counter, 1, 1);

    for (const char* base : {"/dl/F.dt", "/dl//./F.dt"}) {
        Reply locked = moduleLock(b, "/dl/any.lck", base);
        EXPECT_TRUE(locked.failed()) << base << ": " << locked.describe();
    }
    for (int increment : {-1, 1}) {
        Reply drawn = drawNumber(b, "/dl/F.", 100, increment);
        EXPECT_TRUE(drawn.failed()) << drawn.describe();
    }
    EXPECT_EQ(slurp(data("/dl/F.dtn")), counter);
    EXPECT_FALSE(exists(data("/dl/F.dtc")));

    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/dl/F.dtc")), counter);
    // Once committed the file is anyone's again.
    Reply after = drawNumber(b, "/dl/F.", 0, 1);
    ASSERT_TRUE(after.ok()) << after.describe();
    EXPECT_EQ(after.integer(0), 41);
}

// Index requests write their file as staged copies of their own too.
TEST_F(Bypass, IndexRequestsLeaveAnotherTransactionsStagedIndexAlone)
{
    mkdir("/ix");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    ASSERT_EQ(indexRequest(b, 'C', {"/ix", "F", "first"}).text(), "1000000");
    const std::string before = slurp(data("/ix/F.ixc"));
    putFile(a, "/ix/F.ix", "staged by A", 1, 1);
    for (const std::vector<std::string>& request :
         {std::vector<std::string>{"C", "/ix", "F", "second"},
          std::vector<std::string>{"C", "/ix/.", "F", "third"},
          std::vector<std::string>{"R", "/ix", "F", "first", "renamed"},
          std::vector<std::string>{"D", "//ix", "F", "", "first"}}) {
        SCOPED_TRACE(request[0] + " " + request[1]);
        Reply r = indexRequest(b, request[0][0], {request.begin() + 1, request.end()});
        EXPECT_TRUE(r.failed()) << r.describe();
    }
    EXPECT_EQ(slurp(data("/ix/F.ixn")), "staged by A");
    EXPECT_EQ(slurp(data("/ix/F.ixc")), before);
    // Reading it is no change.
    EXPECT_EQ(indexRequest(b, 'G', {"/ix", "F", "first", ""}).text(), "1000000");
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/ix/F.ixc")), "staged by A");
}

// The codepage renaming of the names under /conf/ moves no staged copy of
// another session's open transaction, nor the directory that holds one.
TEST(CodepageRenaming, LeavesAnotherTransactionsStagedCopyWhereItIs)
{
    KorvadServer server;
    ::mkdir((server.dataDir() + "/conf").c_str(), 0700);
    ::mkdir((server.dataDir() + "/conf/cp").c_str(), 0700);
    ASSERT_EQ(server.start({}, {"RECTIMEOUT=1"}), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    DbClient a, b;
    ASSERT_EQ(server.connect(a, "alice"), "");
    ASSERT_EQ(server.connect(b, "bob"), "");
    putFile(a, "/conf/cp/F.dt", "staged by A", 1, 1);

    Request listing('F', 'P', 0);
    Reply listed = call(b, listing);
    ASSERT_TRUE(listed.ok()) << listed.describe();
    ASSERT_EQ(listed.p->argCount, 4u);
    ASSERT_EQ(korvatest::stringArg(listed.p, 2), "F.dtn");
    ASSERT_EQ(korvatest::stringArg(listed.p, 3), "cp");
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"G.dtn", "cp"}, std::vector<std::string>{"F.dtn", "moved"}}) {
        SCOPED_TRACE(names[0] + " " + names[1]);
        Request renaming('F', 'P', 2);
        renaming.s(names[0]).s(names[1]);
        Reply renamed = call(b, renaming);
        EXPECT_TRUE(renamed.failed()) << renamed.describe();
        EXPECT_EQ(slurp(data + "/conf/cp/F.dtn"), "staged by A");
    }
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(slurp(data + "/conf/cp/F.dtc"), "staged by A");
}

// An Index Delete with a prefix leaves a data file that another session's
// transaction holds; the entry goes.
TEST_F(Bypass, IndexDeleteLeavesADataFileAnotherTransactionHolds)
{
    mkdir("/ixd");
    spit(data("/ixd/p1000000.dtc"), "current");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    ASSERT_EQ(indexRequest(b, 'C', {"/ixd", "items", "victim"}).text(), "1000000");
    ASSERT_EQ(indexRequest(b, 'C', {"/ixd", "items", "free"}).text(), "1000001");
    spit(data("/ixd/p1000001.dtc"), "free");
    putFile(a, "/ixd/p1000000.dt", "bytes of A", 1, 1);
    Reply deleted = indexRequest(b, 'D', {"/ixd", "items", "p", "victim", "free"});
    ASSERT_TRUE(deleted.ok()) << deleted.describe();
    EXPECT_EQ(slurp(data("/ixd/p1000000.dtc")), "current");
    EXPECT_FALSE(exists(data("/ixd/p1000001.dtc")));
    EXPECT_EQ(indexRequest(b, 'G', {"/ixd", "items", "victim", ""}).text(),
              "index entry not found");
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/ixd/p1000000.dtc")), "bytes of A");
}

// A delete by the base name reaches the current and backup copies as a
// delete by their own names does: the transaction's lock keeps both out.
TEST_F(Bypass, DeletingByTheBaseNameWaitsForNoTransaction)
{
    mkdir("/bd");
    spit(data("/bd/F.dtc"), "current");
    spit(data("/bd/F.dtb"), "backup");
    DbClient a, b;
    connect(a, "alice");
    connect(b, "bob");
    putFile(a, "/bd/F.dt", "bytes of A", 1, 1);
    for (int policy : {1, 2}) {
        SCOPED_TRACE(policy);
        Request r('F', 'D', 2);
        r.s("/bd//F.dt").i(policy);
        Reply deleted = call(b, r);
        EXPECT_TRUE(deleted.failed()) << deleted.describe();
    }
    EXPECT_EQ(slurp(data("/bd/F.dtc")), "current");
    EXPECT_EQ(slurp(data("/bd/F.dtb")), "backup");
    ASSERT_TRUE(cache(a, 'C', 1).ok());
    EXPECT_EQ(slurp(data("/bd/F.dtc")), "bytes of A");
    Request r('F', 'D', 2);
    r.s("/bd/F.dt").i(2);
    EXPECT_TRUE(call(b, r).ok());
    EXPECT_FALSE(exists(data("/bd/F.dtc")));
}

// The server's records: a tree copied into the data directory does not
// bring copies of them in, and an index entry does not name them for an
// Index Delete to remove (without a password record every session is an
// administrator).
TEST(ServerRecords, NeitherATreeCopyNorAnIndexEntryReachesThem)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, {"RECTIMEOUT=1"}), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    DbClient admin, mallory;
    ASSERT_EQ(server.connect(admin, "admin"), "");
    ASSERT_TRUE(management(admin, 'P', {"secret"}).ok());
    const std::string record = slurp(data + "/dbdata.dtc");
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(server.connect(mallory, "mallory"), "");
    ASSERT_TRUE(management(mallory, 'L', {}).failed()) << "not an administrator";

    // A folder holding files named as the records, copied over the top.
    Request folder('F', 'M', 1);
    folder.s("/evil");
    ASSERT_TRUE(call(mallory, folder).ok());
    for (const char* name : {"dbdata.dtc", "servdata.dtc", "server_settings.dtc"})
        putFile(mallory, std::string("/evil/") + name, "planted\n", -1, 0);
    Reply copied = treeCopy(mallory, "/evil", "/");
    EXPECT_TRUE(copied.ok()) << copied.describe();
    EXPECT_EQ(slurp(data + "/dbdata.dtc"), record);
    for (const char* name : {"servdata.dtc", "server_settings.dtc"})
        EXPECT_NE(slurp(data + "/" + name), "planted\n") << name;

    // An index whose entry numbers are no numbers but paths.
    ASSERT_EQ(indexRequest(mallory, 'C', {"", "real", "x"}).text(), "1000000");
    const std::string real = slurp(data + "/real.ixc");
    const std::string header = real.substr(0, real.find('\n') + 1);
    putFile(mallory, "/evil.ixc", header + "/dbdata victim\n/../kv1 outside\n", -1, 0);
    spit(data + "/../kv1.dtc", "outside the data directory");
    Reply deleted = indexRequest(mallory, 'D', {"", "evil", ".", "victim", "outside"});
    EXPECT_TRUE(deleted.ok()) << deleted.describe();
    EXPECT_EQ(slurp(data + "/dbdata.dtc"), record);
    EXPECT_TRUE(exists(data + "/../kv1.dtc"));
    ::unlink((data + "/../kv1.dtc").c_str());
    EXPECT_TRUE(management(mallory, 'L', {}).failed()) << "became an administrator";
}

}  // namespace
