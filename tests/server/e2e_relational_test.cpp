// End to end against a real korvad: relational commands opened as files
// with cache policy 3, the store's initialisation and its file, queries
// of a seeded store read in chunks, refusals that leave the session
// going, hostile texts, and a store that survives kill -9.
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/Command.h"
#include "database/DiscussionCommand.h"
#include "database/DiscussionFilter.h"
#include "database/GenericWriter.h"
#include "database/Statement.h"
#include "general/ipc.h"
#include "server/support/relational_session.h"

using namespace reltest;
using namespace relationaldb;

namespace {

// Builds the request text with the client's own command classes, so the server gets what a real
// client would send for "column = value".
std::string discussionsWhere(const std::string& column, const std::string& value)
{
    return tokens(
        discussion::DiscussionCommand(new Equal(new Field(column), new Expression(value))));
}

// The column should carry its table. The query behind it joins tables that share column names, and
// a bare DiscussionId is answered as ambiguous, as a test below shows.
std::string commentsWhere(const std::string& column, const std::string& value)
{
    return tokens(discussion::CommentCommand(new Equal(new Field(column), new Expression(value))));
}

// ---- initialisation and the store file --------------------------------------------

TEST(RelationalStore, IsInitialisedOnceAndItsVersionChecked)
{
    // The server is declared before the client here and in the tests below, so the session is
    // destroyed first and does not outlive its server.
    RelationalServer s;
    DbClient c;
    ASSERT_EQ("", s.startConnected(c));

    // The second argument chooses the mode: "1" only verifies, "0" creates the schema if it is
    // missing. Verifying an empty store must not create it, so SQLite's own complaint comes back.
    Answer verify = ask(c, irs("3", "1"));
    EXPECT_TRUE(verify.failed);
    EXPECT_EQ("no such table: Configuration\n", verify.text);
    // The second round finds the schema in place and must succeed without trying to create the
    // tables again.
    for (int i = 0; i < 2; ++i) {
        Answer made = ask(c, irs("3", "0"));
        ASSERT_FALSE(made.failed) << made.text;
        EXPECT_EQ("", made.body);
    }
    // Another version is refused in both modes, so "0" neither upgrades nor replaces an existing
    // schema.
    for (const char* verifyOnly : {"1", "0"}) {
        Answer other = ask(c, irs("4", verifyOnly));
        EXPECT_TRUE(other.failed);
        EXPECT_EQ("The relational store holds schema version '3', not '4'\n", other.text);
    }
    c.disconnect();
    // The server lets go of the store before the test opens the file itself with SQLite.
    s.server.stop();

    const std::string& d = s.data();
    EXPECT_EQ("6", one(d, "SELECT count(*) FROM sqlite_master WHERE type='table';"));
    EXPECT_EQ("25", one(d, "SELECT count(*) FROM sqlite_master WHERE type='index';"));
    // SQLite lists automatic indexes as well, but with a NULL sql column. The LIKE therefore
    // counts only those made by an explicit CREATE UNIQUE INDEX.
    EXPECT_EQ("3", one(d,
                       "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql LIKE "
                       "'CREATE UNIQUE INDEX%';"));
    EXPECT_EQ("1", one(d, "SELECT count(*) FROM sqlite_master WHERE type='trigger';"));
    // typeof() shows how the value is stored: the version has to be the text '3', not the number
    // 3.
    EXPECT_EQ((std::vector<std::string>{"3|text"}),
              sql(d, "SELECT SchemaVersion, typeof(SchemaVersion) FROM Configuration;"));
    // Write-ahead logging would be recorded in the file itself, so this shows that the store still
    // uses a rollback journal.
    EXPECT_EQ("delete", one(d, "PRAGMA journal_mode;"));
    EXPECT_EQ("ok", one(d, "PRAGMA integrity_check;"));
    EXPECT_EQ(0600u, fileMode(storePath(d)));
}

TEST(RelationalStore, KeepsAVersionTextAsSentEvenWhenItLooksLikeANumber)
{
    // Holds a quote, both SQL comment openings, a semicolon, a backslash and the brackets and
    // quotes that the request syntax uses.
    const std::string hostile = "2.10'--/*;\\<>\"";
    // A store keeps the version it was made with, so each text needs a fresh server. As a number,
    // 2.10 would come back as 2.1, which the comparison below would catch.
    for (const std::string& version : {std::string("2.10"), hostile}) {
        RelationalServer s;
        DbClient c;
        ASSERT_EQ("", s.startConnected(c));
        Answer made = ask(c, irs(version, "0"));
        ASSERT_FALSE(made.failed) << made.text;
        // Verifying with the same text succeeds only if it survives both the request and the
        // stored form unchanged.
        Answer again = ask(c, irs(version, "1"));
        EXPECT_FALSE(again.failed) << again.text;
        c.disconnect();
        s.server.stop();
        EXPECT_EQ((std::vector<std::string>{version + "|text"}),
                  sql(s.data(), "SELECT SchemaVersion, typeof(SchemaVersion) FROM Configuration;"));
    }
}

TEST(RelationalStore, SchemaCreationIsAllOrNothing)
{
    RelationalServer s;
    {
        DbClient c;
        // The short session is there for its side effect: startConnected() also makes the store's
        // directories. sqlite3_open() below can create the file but not the directories above it.
        ASSERT_EQ("", s.startConnected(c));
    }
    s.server.stop();
    // A store that already holds a table of the schema; made with a wide mode.
    sqlite3* db = nullptr;
    // Written directly while the server is down, so nothing else has the file open.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(storePath(s.data()).c_str(), &db));
    // A single clashing table is enough to make schema creation fail at that statement.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE Comment (x);", nullptr, nullptr, nullptr));
    sqlite3_close(db);
    ::chmod(storePath(s.data()).c_str(), 0644);
    ASSERT_EQ("", s.server.start());

    DbClient c;
    ASSERT_EQ("", s.server.connect(c));
    Answer made = ask(c, irs("3", "0"));
    EXPECT_TRUE(made.failed);
    EXPECT_EQ("table Comment already exists\n", made.text);
    c.disconnect();
    s.server.stop();
    // Only the planted table is left, so whatever the command had made before the clash was rolled
    // back with it.
    EXPECT_EQ((std::vector<std::string>{"table|Comment"}),
              sql(s.data(), "SELECT type, name FROM sqlite_master;"));
    // The file was made 0644 before the start, so the server must tighten a store it did not
    // create itself.
    EXPECT_EQ(0600u, fileMode(storePath(s.data())));
    EXPECT_NE(std::string::npos, s.server.log().find("it is narrowed to 0600"));
}

TEST(RelationalStore, SurvivesKillNine)
{
    RelationalServer s;
    {
        DbClient c;
        ASSERT_EQ("", s.startConnected(c));
        Answer made = ask(c, irs("3", "0"));
        ASSERT_FALSE(made.failed) << made.text;
        // Killed with the session still open and right after the answer, so there is no orderly
        // close that could complete the write. What was answered must already be on disk.
        ASSERT_EQ(0, ::kill(s.server.pid(), SIGKILL));
    }
    s.server.stop();
    s.server.reusePort();
    ASSERT_EQ("", s.server.start());
    {
        DbClient c;
        ASSERT_EQ("", s.server.connect(c));
        // Verify only: creating here would hide a schema that had been lost.
        Answer verified = ask(c, irs("3", "1"));
        EXPECT_FALSE(verified.failed) << verified.text;
    }
    s.server.stop();
    EXPECT_EQ("ok", one(s.data(), "PRAGMA integrity_check;"));
    EXPECT_EQ("3", one(s.data(), "SELECT SchemaVersion FROM Configuration;"));
}

TEST(RelationalStore, CommandsFailUntilTheClientMakesTheStoreDirectories)
{
    RelationalServer s;
    // Uses start() instead of startConnected(), so the store's directories do not exist yet.
    ASSERT_EQ("", s.start());
    DbClient c;
    ASSERT_EQ("", s.server.connect(c));
    const std::string query = discussionsWhere("ObjectDiscussion.ModuleIndex", "12");
    // 14 is SQLite's code for a file it cannot open. A query reports it inside an error record
    // with a number after "#", while the initialisation below fails as a request and has no such
    // number.
    EXPECT_EQ("SQLite DB Open Failed (14)\n#802", errorOf(ask(c, query)));
    Answer init = ask(c, irs("3", "0"));
    EXPECT_TRUE(init.failed);
    // Its text ends with its line end, as the factory's refusals do.
    EXPECT_EQ("SQLite DB Open Failed (14)\n", init.text);
    // The failed attempts must not have created the directory themselves; that is left to the
    // client.
    EXPECT_FALSE(filetest::exists(s.data() + "/v6data"));

    ASSERT_EQ("", s.makeStoreDirectories(c));
    // The same session recovers as soon as the directories exist, so the earlier failure is not
    // remembered.
    EXPECT_FALSE(ask(c, irs("3", "0")).failed);
    Answer none = ask(c, query);
    ASSERT_FALSE(none.failed) << none.text;
    // No match is still a well-formed answer: one stream with no records in it.
    EXPECT_EQ(1, none.parsed().streams);
    EXPECT_TRUE(none.parsed().records.empty()) << none.body;
}

TEST(RelationalStore, ItsFileIsNoClientsToOpenMoveOrDelete)
{
    RelationalServer s;
    DbClient c;
    ASSERT_EQ("", s.startConnected(c));
    ASSERT_FALSE(ask(c, irs("3", "0")).failed);
    const std::string refused = "invalid path name: it names one of the server's own files";
    // The source for the renames below. It must exist, or they would fail for want of a source and
    // prove nothing about the target.
    Reply made = open(c, "/elsewhere", "wb");
    ASSERT_TRUE(made.ok()) << made.describe();
    ASSERT_TRUE(closeHandle(c, made.integer(0)).ok());
    // The first three are the same file spelled with a doubled slash, "." and "..", so names have
    // to be compared after they are resolved. The last two are neighbours with a suffix added to
    // the store's name.
    for (const char* name : {"/v6data/relData/store.rdb", "/v6data//relData/./store.rdb",
                             "/v6data/relData/../relData/store.rdb", "/v6data/relData/store.rdbc",
                             "/v6data/relData/store.rdb-journal"}) {
        // Reading is refused as well as writing and appending.
        for (const char* mode : {"rb", "wb", "ab"}) {
            Reply o = open(c, name, mode);
            EXPECT_TRUE(o.failed()) << name << " " << mode << " " << o.describe();
            // Runs only when the refusal failed to come, so that a handle opened by mistake does
            // not upset the checks after it.
            if (o.ok()) closeHandle(c, o.integer(0));
        }
        Request del('F', 'D', 2);
        del.s(name).i(0);
        Reply d = call(c, del);
        EXPECT_TRUE(d.failed()) << name << " " << d.describe();
        // Rename onto the store: the source is the client's own file, so only the target can be
        // the reason for a refusal.
        Request onto('F', 'N', 2);
        onto.s("/elsewhere").s(name);
        Reply n = call(c, onto);
        EXPECT_TRUE(n.failed()) << name << " " << n.describe();
    }
    // The loop asks only for a failure; here one case is checked for the exact reason.
    Reply o = open(c, "/v6data/relData/store.rdb", "rb");
    ASSERT_TRUE(o.failed()) << o.describe();
    EXPECT_EQ(refused, o.text());
    // The store is untouched and still the server's.
    EXPECT_FALSE(ask(c, irs("3", "1")).failed);
    c.disconnect();
    s.server.stop();
    EXPECT_EQ("ok", one(s.data(), "PRAGMA integrity_check;"));
}

// The store's directories are the client's, but no tree request deletes,
// moves or copies over the files the server holds open in them.
TEST(RelationalStore, NoTreeRequestDeletesMovesOrOverwritesIt)
{
    RelationalServer s;
    DbClient c;
    ASSERT_EQ("", s.startConnected(c));
    ASSERT_FALSE(ask(c, irs("3", "0")).failed);
    // Parent first, since each request makes one directory.
    for (const char* dir : {"/evil", "/evil/relData"}) {
        Request r('F', 'M', 1);
        r.s(dir);
        ASSERT_TRUE(call(c, r).ok()) << dir;
    }
    // Lies at the same relative path as the real store, so copying /evil onto /v6data, or its
    // relData onto the other, would land exactly on it.
    Reply planted = open(c, "/evil/relData/store.rdb", "wb");
    ASSERT_TRUE(planted.ok()) << planted.describe();
    ASSERT_TRUE(write(c, planted.integer(0), "not a store").ok());
    ASSERT_TRUE(closeHandle(c, planted.integer(0)).ok());
    // One tree request: its letter and its names. 'X' deletes one tree, 'N' renames and 'G' copies
    // from the first name to the second, so the argument count follows from the number of names.
    struct Tree {
        char type;
        std::vector<std::string> names;
    };
    // Aims at the directory of the store and at the one above it, because moving or deleting
    // either would take the store along. Two of the names are spelled with "." or a doubled slash.
    for (const Tree& t : std::vector<Tree>{{'X', {"/v6data"}},
                                           {'X', {"/v6data/./relData"}},
                                           {'N', {"/v6data", "/moved"}},
                                           {'N', {"//v6data/relData", "/moved"}},
                                           {'G', {"/evil", "/v6data"}},
                                           {'G', {"/evil/relData", "/v6data/relData"}}}) {
        Request r('F', t.type, static_cast<unsigned>(t.names.size()));
        for (const std::string& name : t.names) r.s(name);
        Reply reply = call(c, r);
        EXPECT_TRUE(reply.failed()) << t.type << " " << t.names[0] << " " << reply.describe();
    }
    // A copy that brings no store file in is fine.
    Request elsewhere('F', 'G', 2);
    // The planted file would arrive as /v6data/other/relData/store.rdb. That has the store's file
    // name but not its path, so it is the resulting path that counts.
    elsewhere.s("/evil").s("/v6data/other");
    EXPECT_TRUE(call(c, elsewhere).ok());
    EXPECT_FALSE(ask(c, irs("3", "1")).failed);
    c.disconnect();
    s.server.stop();
    // The planted text is no database, so an overwritten store could not pass this.
    EXPECT_EQ("ok", one(s.data(), "PRAGMA integrity_check;"));
}

// Before the store is made its place is free, but no renamed tree of the
// client's brings a store of its making there.
TEST(RelationalStore, NoRenamedTreeBringsOneIn)
{
    RelationalServer s;
    DbClient c;
    // No store directories are made here, so /v6data does not exist and the rename cannot fail
    // merely because its target is taken.
    ASSERT_EQ("", s.start());
    ASSERT_EQ("", s.server.connect(c));
    for (const char* dir : {"/evil", "/evil/relData"}) {
        Request r('F', 'M', 1);
        r.s(dir);
        ASSERT_TRUE(call(c, r).ok()) << dir;
    }
    // A journal alone is worth refusing: SQLite looks for one beside a database it opens and may
    // roll its contents into it.
    Reply planted = open(c, "/evil/relData/store.rdb-journal", "wb");
    ASSERT_TRUE(planted.ok()) << planted.describe();
    ASSERT_TRUE(closeHandle(c, planted.integer(0)).ok());
    Request moved('F', 'N', 2);
    moved.s("/evil").s("/v6data");
    Reply reply = call(c, moved);
    EXPECT_TRUE(reply.failed()) << reply.describe();
    // The reply alone would not show a rename that took place and was then reported as failed.
    EXPECT_FALSE(filetest::exists(s.data() + "/v6data/relData/store.rdb-journal"));
}

// A file whose backup copy has the store's name: its commit or delete would
// replace or remove the store.
TEST(RelationalStore, NoFileHasItAsACopy)
{
    RelationalServer s;
    DbClient c;
    ASSERT_EQ("", s.startConnected(c));
    ASSERT_FALSE(ask(c, irs("3", "0")).failed);
    // A backup copy has a letter added to the file's name, so "store.rd" with "b" gives store.rdb.
    const std::string base = "/v6data/relData/store.rd";
    // If the file could be opened, one commit would only create it. The second would push the
    // first version aside into the backup copy, which is the store's name.
    for (int round = 0; round < 2; ++round) {
        Reply o = open(c, base, "wb", 1, 2);
        EXPECT_TRUE(o.failed()) << o.describe();
        // A refusal is the expected course and ends the round. The lines after it carry the write
        // through to its commit, so that a missing refusal also shows as damage in the store.
        if (!o.ok()) continue;
        write(c, o.integer(0), "not a store");
        closeHandle(c, o.integer(0));
        cache(c, 'C', 1);
    }
    // The delete asks for the same two backups as the open, so it would reach the copies as well
    // as the file.
    Request del('F', 'D', 2);
    del.s(base).i(2);
    Reply d = call(c, del);
    EXPECT_TRUE(d.failed()) << d.describe();
    EXPECT_FALSE(ask(c, irs("3", "1")).failed);
    c.disconnect();
    s.server.stop();
    EXPECT_EQ("ok", one(s.data(), "PRAGMA integrity_check;"));
}

// ---- queries of a seeded store -----------------------------------------------------

const std::vector<std::string> hostiles = {
    "it's",        "a''b", "x -- y", "/* c */", "a;b",
    "back\\slash", "<lt",  "gt>",    "\"dq\"",  "'); DELETE FROM Comment; --",
};

// The seeded store: discussions of modules 12 and 13, one with NULL parents
// and a far creation time, one of 20 KB, and one per hostile text holding it
// in every string field; each with one comment.
class SeededStore : public ::testing::Test {
protected:
    // Seeding is costly, so it is done once and the tests share one server and one store. Errors
    // are kept in startError, and SetUp() then fails each test with that text.
    static void SetUpTestSuite()
    {
        s = new RelationalServer;
        // Leaves a store that has its schema and no server running, so the rows can be written
        // straight into the file.
        startError = s->initialiseStopped();
        if (!startError.empty()) return;
        // One transaction for the small rows, so that a failure in the middle leaves none of them.
        std::string seed = "BEGIN;";
        int id = 0;
        auto add = [&](const std::string& module, const std::string& external,
                       const std::string& text, const char* parents, long long createdOn,
                       int absNo) {
            // The discussion, its object row and its comment are all tied by this number, which
            // starts at 1.
            ++id;
            const std::string i = std::to_string(id);
            // safeSql() gives a complete literal, quotes included, so the result is inserted into
            // the statement without quotes around it.
            const std::string q = Command::safeSql(text);
            seed += "INSERT INTO Discussion VALUES (" + i + "," + q + "," + q + "," + q + "," + q +
                    "," + std::to_string(createdOn) + ",5,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,1," +
                    "NULL,NULL," + parents + ");";
            seed += "INSERT INTO ObjectDiscussion VALUES (" + i + "," + Command::safeSql(module) +
                    "," + std::to_string(absNo) + "," + Command::safeSql(external) + "," + i + ");";
            // The comment comes one second after its discussion. Inserting it sets off the trigger
            // that updates the discussion, which is why NextSequenceNumber goes in as 1 and is
            // read back as 2.
            seed += "INSERT INTO Comment VALUES (NULL," + q + "," + q + "," + q + ",1," + q + "," +
                    q + "," + q + "," + std::to_string(createdOn + 1) + ",6," + i + ",1,1);";
        };
        // d1 and d2 share module and object number and differ only in their external id; the
        // filter test needs such a pair.
        add("12", "d1", "first", "-1,-1", 1000, 7);
        add("12", "d2", "second", "-1,-1", 1000, 7);
        // 4102444800 is above 2147483647, so it would not survive a signed 32-bit field.
        add("12", "d3", "third", "NULL,NULL", 4102444800LL, 8);
        add("13", "d4", "other module", "-1,-1", 1000, 9);
        add("20k", "d5", std::string(2100, 'x'), "-1,-1", 1000, 1);
        // The hostile texts get the object numbers 100 to 109 in list order: "a''b" is 101 and the
        // DELETE text is 109. The comparison cases below depend on these numbers.
        for (size_t h = 0; h < hostiles.size(); ++h)
            add(hostiles[h], hostiles[h], hostiles[h], "-1,-1", 1000, 100 + static_cast<int>(h));
        seed += "COMMIT;";
        // Inserts return no rows, so anything that comes back is an error message.
        std::vector<std::string> r = sql(s->data(), seed);
        if (!r.empty()) startError = r[0];
        // Rows of 1 MiB summaries, all of one module.
        auto megabyteRows = [&](int first, int count, const std::string& module) {
            const std::string from = std::to_string(first), n = std::to_string(count);
            r = sql(s->data(),
                    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
                        n + ") INSERT INTO Discussion SELECT " + from +
                        " + k, replace(hex(zeroblob(1048576)), '00', 'y'), 'u','f','i',1,1,NULL,"
                        "NULL,NULL,NULL,NULL,NULL,NULL,1,1,NULL,NULL,-1,-1 FROM n;");
            if (!r.empty()) startError = r[0];
            // Links the new rows to the module. The external id is the module's first letter and
            // the row id, such as h1001, and the object number is 1, so a filter that lets object
            // 1 through would also select all of these.
            r = sql(s->data(), "INSERT INTO ObjectDiscussion SELECT Id, '" + module + "', 1, '" +
                                   module.substr(0, 1) + "' || Id, Id FROM Discussion WHERE Id > " +
                                   from + " AND Id <= " + from + " + " + n + ";");
            if (!r.empty()) startError = r[0];
        };
        // The bound is 33554432 bytes, or 32 MiB: 34 summaries of 1 MiB exceed it, and 30 leave
        // about 2 MiB for the other fields.
        megabyteRows(1000, 34, "huge");   // over the result bound
        megabyteRows(2000, 30, "large");  // just under it
        // Taken before the server sees the rows. A later test compares the whole store with it, so
        // the tests of this suite must not write to the store.
        before = dump(s->data());
        if (startError.empty()) startError = s->server.start();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    // Each test has a session of its own on the shared server, so handles and locks do not carry
    // over.
    void SetUp() override
    {
        ASSERT_EQ("", startError);
        ASSERT_EQ("", s->server.connect(c));
    }

    DbClient c;
    // Static because they belong to the suite: gtest makes a new fixture object for each test, and
    // the server has to outlast it.
    inline static RelationalServer* s = nullptr;
    inline static std::string startError;
    inline static std::string before;
};

// The order is part of what is tested, and the test below removes the two parent fields by
// position, 16 and 17. A name added before them means changing those numbers too.
const std::vector<std::string> discussionFields = {"RelationalId",
                                                   "Summary",
                                                   "CreateUserName",
                                                   "CreateFullName",
                                                   "CreateUserId",
                                                   "CreateModificationTimestamp",
                                                   "CreateObjectTimestamp",
                                                   "LastUserName",
                                                   "LastFullName",
                                                   "LastUserId",
                                                   "LastModificationTimestamp",
                                                   "LastObjectTimestamp",
                                                   "FirstVersion",
                                                   "LastVersion",
                                                   "NextSequenceNumber",
                                                   "Status",
                                                   "ParentRelationalId",
                                                   "ParentSequenceNumber",
                                                   "ModuleIndex",
                                                   "AbsNo",
                                                   "DiscussionExternalId"};

TEST_F(SeededStore, DiscussionsOfOneModuleComeWithTheirFieldsInOrder)
{
    Answer a = ask(c, discussionsWhere("ObjectDiscussion.ModuleIndex", "12"));
    ASSERT_FALSE(a.failed) << a.text;
    Parsed p = a.parsed();
    ASSERT_TRUE(p.ok) << a.body;
    EXPECT_EQ(1, p.streams);
    ASSERT_EQ(3u, p.records.size()) << a.body;
    for (const Record& r : p.records) {
        EXPECT_EQ("Discussion", r.name);
        EXPECT_EQ("12", r["ModuleIndex"]);
    }
    EXPECT_EQ(discussionFields, p.records[0].names());
    // -1 is an ordinary value and is sent; only NULL leaves a field out.
    EXPECT_EQ("-1", p.records[0]["ParentRelationalId"]);
    // NULL parents leave two fields out; the time is the full 64-bit value.
    std::vector<std::string> without = discussionFields;
    // The end is not included, so this removes entries 16 and 17.
    without.erase(without.begin() + 16, without.begin() + 18);
    EXPECT_EQ(without, p.records[2].names());
    EXPECT_EQ("4102444800", p.records[2]["CreateModificationTimestamp"]);
    // One more than the creation time, because it is taken from the comment that was inserted a
    // second later.
    EXPECT_EQ("4102444801", p.records[2]["LastModificationTimestamp"]);
    EXPECT_EQ("2", p.records[2]["NextSequenceNumber"]);  // the trigger ran
}

TEST_F(SeededStore, CommentsAndFiltersAnswerTheirOwnRecords)
{
    // Selects comments by a column of the object table, so the comment query must join it in.
    Answer comments = ask(c, commentsWhere("ObjectDiscussion.DiscussionExternalId", "d3"));
    ASSERT_FALSE(comments.failed) << comments.text;
    Parsed p = comments.parsed();
    ASSERT_EQ(1u, p.records.size()) << comments.body;
    EXPECT_EQ("Comment", p.records[0].name);
    EXPECT_EQ(15u, p.records[0].fields.size());
    EXPECT_EQ("third", p.records[0]["CommentExternalId"]);
    EXPECT_EQ("4102444801", p.records[0]["ModificationTimestamp"]);

    // The bare name exists in more than one of the joined tables. SQLite's message arrives as an
    // error record, and the request itself does not fail.
    EXPECT_EQ("ambiguous column name: DiscussionId\n#0",
              errorOf(ask(c, commentsWhere("DiscussionId", "3"))));

    // Written out as text instead of built from the command classes, and answered with only two
    // fields per record.
    std::string text = request(
        "<DiscussionFilter <Equal <Field <ObjectDiscussion.ModuleIndex> > <Expression <12> > > >");
    Answer pairs = ask(c, text);
    ASSERT_FALSE(pairs.failed) << pairs.text;
    p = pairs.parsed();
    ASSERT_EQ(3u, p.records.size()) << pairs.body;
    for (const Record& r : p.records) {
        EXPECT_EQ("FilteredDiscussion", r.name);
        EXPECT_EQ((std::vector<std::string>{"AbsNo", "DiscussionExternalId"}), r.names());
    }
    // d1 and d2 are two discussions on one object.
    EXPECT_EQ("7", p.records[0]["AbsNo"]);
    EXPECT_EQ("d1", p.records[0]["DiscussionExternalId"]);
    // Both discussions have object number 7, so the pairs differ only in the external id. Two
    // records show that such pairs are not merged.
    Answer distinct = ask(c, request("<DiscussionFilter <Equal <Field <ObjectDiscussion.AbsNo> > "
                                     "<Expression <7> > > >"));
    EXPECT_EQ(2u, distinct.parsed().records.size()) << distinct.body;
}

// Conditions of every comparison and joint, alone and nested, as a client
// sends them, answered by the store with the discussions they select.
TEST_F(SeededStore, EveryComparisonAndJointSelectsItsDiscussions)
{
    // Ends in a space so that conditions can simply be joined. For LT, AbsNo and 8 it gives "<LT
    // <Field <ObjectDiscussion.AbsNo> > <Expression <8> > > ".
    auto cmp = [](const char* op, const char* column, const std::string& value) {
        return std::string("<") + op + " <Field <ObjectDiscussion." + column + "> > <Expression <" +
               value + "> > > ";
    };
    auto join = [](const char* op, const std::string& left, const std::string& right) {
        return std::string("<") + op + " " + left + right + "> ";
    };
    // Object numbers must compare as numbers although values are sent as text: GT 108 selects only
    // 109, while as text "7" would be greater too. The Not case drops those below 101 and above
    // 102, which leaves 101 and 102, the second and third hostile texts.
    const struct {
        const char* name;
        std::string condition;
        std::set<std::string> ids;
    } cases[] = {
        // Text columns compare as text: the hostile modules starting with a
        // quote or a slash sort before digits.
        {"LT",
         cmp("LT", "ModuleIndex", "13"),
         {"d1", "d2", "d3", "\"dq\"", "'); DELETE FROM Comment; --", "/* c */"}},
        {"LTE",
         cmp("LTE", "ModuleIndex", "13"),
         {"d1", "d2", "d3", "d4", "\"dq\"", "'); DELETE FROM Comment; --", "/* c */"}},
        {"GT", cmp("GT", "AbsNo", "108"), {"'); DELETE FROM Comment; --"}},
        {"LT inside an And",
         join("And", cmp("GT", "AbsNo", "1"), cmp("LT", "AbsNo", "8")),
         {"d1", "d2"}},
        {"LTE inside an And",
         join("And", cmp("GT", "AbsNo", "7"), cmp("LTE", "AbsNo", "9")),
         {"d3", "d4"}},
        {"Or", join("Or", cmp("Equal", "AbsNo", "9"), cmp("Equal", "AbsNo", "8")), {"d3", "d4"}},
        {"Or of text columns",
         join("Or", cmp("Equal", "ModuleIndex", "13"), cmp("Equal", "DiscussionExternalId", "d1")),
         {"d1", "d4"}},
        {"And of GT and LT",
         join("And", cmp("GT", "AbsNo", "8"), cmp("LT", "AbsNo", "100")),
         {"d4"}},
        {"Or of an And and an LT",
         join("Or", join("And", cmp("GT", "AbsNo", "7"), cmp("LTE", "AbsNo", "9")),
              cmp("Equal", "DiscussionExternalId", "d5")),
         {"d3", "d4", "d5"}},
        {"Not of an Or",
         "<Not " + join("Or", cmp("LT", "AbsNo", "101"), cmp("GT", "AbsNo", "102")) + "> ",
         {"a''b", "x -- y"}},
        {"Or matching nothing",
         join("Or", cmp("LT", "AbsNo", "0"), cmp("GT", "AbsNo", "3000")),
         {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Answer a = ask(c, request("<DiscussionFilter " + k.condition + ">"));
        ASSERT_FALSE(a.failed) << a.text;
        Parsed p = a.parsed();
        ASSERT_TRUE(p.ok) << a.body;
        // A set, because the order of the records is not under test here.
        std::set<std::string> ids;
        for (const Record& r : p.records) ids.insert(r["DiscussionExternalId"]);
        EXPECT_EQ(k.ids, ids) << a.body;
    }
}

TEST_F(SeededStore, ResultsArriveInChunksAndTheHandleGoesWithTheLastOne)
{
    // Nine fields hold 2100 characters each, which is 18900. That is more than three chunks of
    // 6144 (18432) and less than four, so the fourth is partly filled.
    Answer a = ask(c, discussionsWhere("ObjectDiscussion.ModuleIndex", "20k"));
    ASSERT_FALSE(a.failed) << a.text;
    ASSERT_EQ(4u, a.chunks.size());
    EXPECT_EQ(6144u, a.chunks[0]);
    EXPECT_EQ(6144u, a.chunks[2]);
    EXPECT_GT(a.chunks[3], 0u);
    EXPECT_EQ(std::string(2100, 'x'), a.parsed().records.at(0)["Summary"]);
    // The handle was used up by its last chunk, so a read of its number has to fail from another
    // session as well.
    DbClient other;
    ASSERT_EQ("", s->server.connect(other));
    EXPECT_FALSE(readHandle(other, a.handle).ok());

    // A result of an exact multiple of the chunk ends with an empty chunk:
    // an error record whose text holds a column name of a chosen length.
    auto missingColumn = [&](size_t n) {
        return ask(c, tokens(discussion::DiscussionCommand(
                          new Equal(new Field(std::string(n, 'q')), new Expression("1")))));
    };
    const size_t first = missingColumn(10).body.size();
    // Works out the name length for a body of exactly two chunks. If a name of 10 gave 60 bytes,
    // 12288 - 60 + 10 = 12238 characters would be needed. The next ASSERT confirms the result.
    const size_t wanted = 2 * 6144 - first + 10;
    Answer exact = missingColumn(wanted);
    ASSERT_EQ(2u * 6144, exact.body.size()) << errorOf(exact).substr(0, 60);
    // After two full chunks the reader cannot tell that the result is complete, so the empty one
    // has to say so.
    EXPECT_EQ((std::vector<size_t>{6144, 6144, 0}), exact.chunks);
    EXPECT_EQ("no such column: " + std::string(wanted, 'q') + "\n#0", errorOf(exact));
}

TEST_F(SeededStore, AResultOverTheBoundIsOneErrorRecord)
{
    Answer a = ask(c, discussionsWhere("ObjectDiscussion.ModuleIndex", "huge"));
    // The open itself succeeds. The limit is reported in the body, in place of the rows and not
    // after some of them.
    ASSERT_FALSE(a.failed) << a.text;
    EXPECT_EQ("The result is larger than the limit of 33554432 bytes\n#0", errorOf(a));
    EXPECT_EQ(1, a.parsed().streams);
}

TEST_F(SeededStore, RefusedRequestsAreAnsweredAndTheSessionGoesOn)
{
    // The field counts as a level, so a depth of 65 means 64 Nots around it.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 1; i < depth; ++i) s += "<Not ";
        s += "<Field <Discussion.Id> > ";
        for (int i = 1; i < depth; ++i) s += "> ";
        return request("<Discussion " + s + ">");
    };
    // The lower-case "discussion" shows that command names are case-sensitive, and the field with
    // "OR (1=1" that a field name is not passed on as SQL. The long expression is 1 MiB by itself,
    // so its wrapping takes the request over the limit.
    const struct {
        std::string text, failure;
    } cases[] = {
        {request("<Bogus >"), "The token is not valid command\n"},
        {request("<discussion <Field <Discussion.Id> > >"), "The token is not valid command\n"},
        {request("<Discussion <And <Field <Discussion.Id> > > >"),
         "The token is not valid within a statement\n"},
        {request("<Discussion <Field <AbsNo) OR (1=1> > >"),
         "The token is not valid within a statement\n"},
        {nested(65),
         "The token is not valid within a statement: statements nest at most 64 levels deep\n"},
        {request("<Discussion <Expression <" + std::string(1024 * 1024, 'a') + "> > >"),
         "The request is longer than the limit of 1048576 bytes\n"},
        {irs("3", "one"), "Failed to read a number\n"},
    };
    for (const auto& t : cases) {
        Answer a = ask(c, t.text);
        EXPECT_TRUE(a.failed) << t.text.substr(0, 80);
        EXPECT_EQ(t.failure, a.text) << t.text.substr(0, 80);
        // Taking and releasing a lock after each refusal shows that the connection is still in
        // step and usable.
        EXPECT_TRUE(lock(c, 'L', "/after-refusal", 1).ok());
        unlockAll(c, "/after-refusal");
    }
    // 64 levels pass the factory; SQLite's own parser stops short of that
    // and the command answers its error.
    Answer deepest = ask(c, nested(64));
    EXPECT_FALSE(deepest.failed) << deepest.text;
    EXPECT_EQ("parser stack overflow\n#0", errorOf(deepest));
    // 40 levels are accepted by both parsers. An odd number of Nots, 39, around a nonzero id is
    // false, so no rows are expected and the check is only that no error came back.
    Answer deep = ask(c, nested(40));
    ASSERT_FALSE(deep.failed) << deep.text;
    EXPECT_TRUE(deep.parsed().ok);
    EXPECT_FALSE(deep.parsed().records.size() == 1 && deep.parsed().records[0].name == "Error")
        << errorOf(deep);
}

TEST_F(SeededStore, ASessionHoldsAtMostSixteenOpenQueries)
{
    // The result must need more than one chunk. One that fits into the first would end its handle
    // at once and the count would not grow.
    const std::string big = discussionsWhere("ObjectDiscussion.ModuleIndex", "20k");
    std::vector<int> handles;
    for (int i = 0; i < 16; ++i) {
        Reply o = open(c, big, "r", -1, 3);
        ASSERT_TRUE(o.ok()) << o.describe();
        handles.push_back(o.integer(0));
    }
    Reply refused = open(c, big, "r", -1, 3);
    ASSERT_TRUE(refused.failed()) << refused.describe();
    EXPECT_EQ("A session may have at most 16 relational queries open", refused.text());
    // Another session is not held back, and this one goes on.
    DbClient other;
    ASSERT_EQ("", s->server.connect(other));
    EXPECT_FALSE(ask(other, big).failed);
    // Closing one query frees one place, which the next line needs: with 16 still open it would be
    // refused.
    ASSERT_TRUE(closeHandle(c, handles.back()).ok());
    EXPECT_FALSE(ask(c, big).failed);
}

// Open handles keep their results: together they hold at most their bound,
// however many sessions and users a client opens (each session and each
// user may hold only a share of it).
TEST_F(SeededStore, OpenQueriesTogetherHoldAtMostTheirBoundOfResults)
{
    const std::string large = discussionsWhere("ObjectDiscussion.ModuleIndex", "large");
    // Keeps the sessions alive until the end of the test, since their open handles are what fills
    // the bound.
    std::vector<std::unique_ptr<DbClient>> sessions;
    std::vector<int> handles;
    // Two sessions of each of two users, two handles of about 30 MiB each:
    // every session and user within its share, 240 MiB in all.
    for (const char* user : {"u1", "u1", "u2", "u2"}) {
        sessions.push_back(std::make_unique<DbClient>());
        ASSERT_EQ("", s->server.connect(*sessions.back(), user));
        for (int i = 0; i < 2; ++i) {
            Reply o = open(*sessions.back(), large, "r", -1, 3);
            ASSERT_TRUE(o.ok()) << o.describe();
            // A full first chunk shows that rows are coming. A refusal would also open
            // successfully, but its error record is far shorter.
            ASSERT_EQ(6144u, o.data(1).size()) << o.data(1).substr(0, 200);
            handles.push_back(o.integer(0));
        }
    }
    // A new user with an untouched share, so only the common bound can refuse it: 8 x 30 MiB = 240
    // MiB are held, and a ninth result would make 270 against 256.
    DbClient other;
    ASSERT_EQ("", s->server.connect(other, "u3"));
    Answer refused = ask(other, large);
    ASSERT_FALSE(refused.failed) << refused.text;
    EXPECT_EQ(
        "The open queries hold more than 268435456 bytes of results; close some and try "
        "again\n#0",
        errorOf(refused));
    // Once a handle has gone, the next fits.
    ASSERT_TRUE(closeHandle(*sessions.back(), handles.back()).ok());
    Reply fits = open(other, large, "r", -1, 3);
    ASSERT_TRUE(fits.ok()) << fits.describe();
    EXPECT_EQ(6144u, fits.data(1).size());
}

TEST_F(SeededStore, HostileTextsMatchExactlyTheirRowsAndChangeNothing)
{
    // Columns that were seeded with the hostile text itself, so a match must find the one
    // discussion made for that text.
    const std::vector<std::string> discussionColumns = {
        "Discussion.Summary",           "Discussion.CreatedByUserName",
        "Discussion.CreatedByFullName", "Discussion.CreatedById",
        "ObjectDiscussion.ModuleIndex", "ObjectDiscussion.DiscussionExternalId"};
    const std::vector<std::string> commentColumns = {
        "Comment.CommentExternalId", "Comment.Text",
        "Comment.VersionIndex",      "Comment.CreatedByUserName",
        "Comment.CreatedByFullName", "Comment.CreatedById"};
    for (const std::string& h : hostiles) {
        for (const std::string& column : discussionColumns) {
            Answer a = ask(c, discussionsWhere(column, h));
            ASSERT_FALSE(a.failed) << a.text;
            Parsed p = a.parsed();
            // Exactly one row: none would mean the text was changed on the way, and more that part
            // of it was read as SQL. If the DELETE text ever ran, the comment queries after it
            // would come back empty.
            ASSERT_EQ(1u, p.records.size()) << column << " " << h << "\n" << a.body;
            EXPECT_EQ(h, p.records[0]["DiscussionExternalId"]);
            EXPECT_EQ(h, p.records[0]["Summary"]);
        }
        for (const std::string& column : commentColumns) {
            Answer a = ask(c, commentsWhere(column, h));
            ASSERT_FALSE(a.failed) << a.text;
            Parsed p = a.parsed();
            ASSERT_EQ(1u, p.records.size()) << column << " " << h << "\n" << a.body;
            EXPECT_EQ(h, p.records[0]["Text"]);
        }
    }
    // A hostile text just under the request bound.
    std::string longText;
    while (longText.size() < 700000) longText += "'--/*;\\<>\"";
    std::string text = discussionsWhere("Discussion.Summary", longText);
    // The request syntax may lengthen the text, so the size is checked after building it.
    // Otherwise the request might be turned away for its length.
    ASSERT_LT(text.size(), 1024u * 1024u);
    Answer none = ask(c, text);
    ASSERT_FALSE(none.failed) << none.text;
    EXPECT_TRUE(none.parsed().records.empty());

    // The server has to be down for its file to be dumped. It is started again at the end because
    // the remaining tests of the suite share it.
    c.disconnect();
    s->server.stop();
    EXPECT_EQ(before, dump(s->data()));
    ASSERT_EQ("", s->server.start());
}

TEST_F(SeededStore, ANulInARequestNeverReachesTheStore)
{
    // The request written by hand: first whole, to prove the framing, then
    // with a NUL in its text.
    int sent = 0;
    // Builds the packet of an ordinary open with mode "r", -1 and cache policy 3. The client's
    // sequence number does not advance for packets sent this way, so "sent" makes up the
    // difference. The text goes with its length in front, which is how it can carry a NUL.
    auto raw = [&](const std::string& command) {
        const std::string wire = "P" + std::to_string(c.connectionId()) + "," +
                                 std::to_string(c.clientSequence() + ++sent) + "," +
                                 std::to_string(c.serverSequence() + 1) + ",FO00,0,0,4\nS" +
                                 std::to_string(command.size()) + "," + command +
                                 "\nS1,r\nI-1\nI3\n";
        // The length is given explicitly, so the NUL does not cut the packet short.
        return ipcSendString(c.connection(), static_cast<int>(wire.size()), wire.data());
    };
    // The reply read straight off the connection, past the client's checks.
    auto reply = [&](int seconds) {
        c.connection()->setReceiveTimeout(static_cast<unsigned>(seconds));
        // Starts as null and stays empty if nothing arrives in time; the checks below treat that
        // as "no reply".
        dbp_packet* p = nullptr;
        dbp_receivePacket(c.connection(), &p);
        return korvatest::Packet(p);
    };
    std::string command = discussionsWhere("Discussion.Summary", "aXb");
    ASSERT_EQ(nullptr, raw(command));
    korvatest::Packet whole = reply(10);
    ASSERT_TRUE(whole);
    EXPECT_EQ("A,S,F,O", korvatest::letters(whole.get()));
    // Replaces one character by another, so the length sent in front of the text stays right and
    // the NUL is the only difference from the request that worked.
    command[command.find("aXb") + 1] = '\0';
    ASSERT_EQ(nullptr, raw(command));
    korvatest::Packet refused = reply(2);
    // Silence, a closed connection or a failure are all accepted; only a success reply is not.
    // That is why the wait is short.
    EXPECT_TRUE(!refused || refused->packetType != 'S') << korvatest::letters(refused.get());
    // The first connection may no longer be usable, so a new session is what shows that the server
    // is still answering.
    DbClient other;
    ASSERT_EQ("", s->server.connect(other));
    EXPECT_FALSE(ask(other, discussionsWhere("Discussion.Summary", "first")).failed);
}

}  // namespace
