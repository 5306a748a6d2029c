// The relational store below the server: statements and their SQL, literal
// quoting, the command factory and its bounds, queries over a real SQLite
// file (single statements, transactions, the time limit), tokenisers and
// serializers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "database/Command.h"
#include "database/CommandFactory.h"
#include "database/DiscussionCommand.h"
#include "database/DiscussionFilter.h"
#include "database/DiscussionResultTokeniser.h"
#include "database/DiscussionSerializer.h"
#include "database/InitialiseRelationalStoreCommand.h"
#include "database/SQLiteDatabase.h"
#include "database/SQLiteQuery.h"
#include "database/Statement.h"
#include "database/support/result_records.h"
#include "general/support/temp_dir.h"

using namespace relationaldb;
using reltest::irs;
using reltest::parseResult;
using reltest::request;

namespace {

// Each single quote is doubled and one more pair goes round the whole, so an empty value gives two
// quotes and a lone quote gives four. Backslashes, semicolons and comment marks must come through
// unchanged, since inside an SQLite literal only a quote can end the text.
TEST(SafeSql, QuotesEverySingleQuoteAndNothingElse)
{
    const struct {
        std::string value, literal;
    } cases[] = {
        {"", "''"},
        {"'", "''''"},
        {"a''b", "'a''''b'"},
        {"O'Brien", "'O''Brien'"},
        {"plain", "'plain'"},
        {"-- /* ; \\ < > \"", "'-- /* ; \\ < > \"'"},
        {"'; DROP TABLE Discussion; --", "'''; DROP TABLE Discussion; --'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.literal, Command::safeSql(c.value)) << c.value;
}

// Each operator writes a blank before and after itself, so nested operators show two blanks or a
// blank inside the bracket: the inner NOT gives " NOT(a) ", and the outer one wraps that text
// unchanged. The comparisons are exact, so any change to this spacing shows up here.
TEST(Statements, WriteTheirSqlWithTheBlanksAsGiven)
{
    EXPECT_EQ(" (a = 'x') ", Equal(new Field("a"), new Expression("x")).toSql());
    EXPECT_EQ(" NOT( NOT(a) ) ", Not(new Not(new Field("a"))).toSql());
    EXPECT_EQ(" (ObjectDiscussion.DiscussionExternalId LIKE '%O''Brien%') ",
              Like(new Field("ObjectDiscussion.DiscussionExternalId"), new Expression("%O'Brien%"))
                  .toSql());
    discussion::DiscussionCommand example(
        new And(new Equal(new Field("ObjectDiscussion.ModuleIndex"), new Expression("12")),
                new Not(new Equal(new Field("ObjectDiscussion.AbsNo"), new Expression("7")))));
    // The qualified call picks the base class version, which gives the WHERE clause alone. A plain
    // toSql() on a command gives the whole SELECT, as the last check of this test shows.
    EXPECT_EQ(
        "WHERE  ( (ObjectDiscussion.ModuleIndex = '12')  AND  NOT( (ObjectDiscussion.AbsNo = "
        "'7') ) ) ",
        example.DynamicCommand::toSql());
    EXPECT_EQ(" (a <> 'x') ", NotEqual(new Field("a"), new Expression("x")).toSql());
    // A number given to Expression is written as a quoted literal too, so 1 becomes '1'.
    EXPECT_EQ(" (a >= '1') ", GreaterThanEqual(new Field("a"), new Expression(1)).toSql());
    // An empty statement SQL gives no WHERE clause at all.
    discussion::CommentCommand empty(new Field(""));
    EXPECT_EQ("", empty.DynamicCommand::toSql());
    // With no condition the WHERE text is simply left out, which is why a blank stands before the
    // semicolon.
    EXPECT_EQ(
        "SELECT ObjectDiscussion.DiscussionExternalId,ObjectDiscussion.ModuleIndex,Comment.* FROM "
        "Comment INNER JOIN ObjectDiscussion ON ObjectDiscussion.DiscussionId = "
        "Comment.DiscussionId ;",
        empty.toSql());
}

// A field name goes into the SQL bare, without quotes, so its form is what keeps other SQL out of
// it. One identifier, or two joined by a single dot, is accepted; a leading digit, a blank, a
// bracket, a second dot or a byte outside ASCII is not.
TEST(Statements, FieldNamesMustBeColumnReferences)
{
    for (const char* good : {"a", "_x1", "ObjectDiscussion.AbsNo", "T.c_2"})
        EXPECT_TRUE(Field::isColumnReference(good)) << good;
    for (const char* bad : {"", "1a", "a b", "a(", "a'", "a;", "a.b.c", ".a", "a.",
                            "AbsNo) OR (1=1", "\xc3\xa9t\xc3\xa9", "a-b"})
        EXPECT_FALSE(Field::isColumnReference(bad)) << bad;
}

// ---- the factory ----------------------------------------------------------------

Message parse(const std::string& text, std::unique_ptr<Command>& out)
{
    // The factory works on a local copy, so the caller's text, which the tests print when a check
    // fails, stays as it was.
    std::string copy = text;
    return CommandFactory::createCommandFromTokens(copy, out);
}

TEST(CommandFactory, MakesTheCommandOfTheTagAndWritesItBackTheSame)
{
    // The expression holds an escaped bracket: the token text 1\<2 must reach the SQL as '1<2',
    // and must be escaped again when the command is written back.
    const std::string record =
        "<DiscussionFilter <And <Equal <Field <ObjectDiscussion.ModuleIndex> > <Expression "
        "<1\\<2> > > <Not <Field <Discussion.Status> > > > >";
    std::unique_ptr<Command> made;
    ASSERT_TRUE(parse(request(record), made).success());
    auto* filter = dynamic_cast<discussion::DiscussionFilter*>(made.get());
    ASSERT_NE(nullptr, filter);
    const std::string sql = filter->toSql();
    EXPECT_NE(std::string::npos, sql.find("'1<2'")) << sql;

    std::string written;
    {
        // The writer lives only in this block, so it is finished with the string before the text
        // is parsed again.
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(written);
        filter->toToken(writer);
    }
    std::unique_ptr<Command> again;
    ASSERT_TRUE(parse(written, again).success()) << written;
    auto* second = dynamic_cast<discussion::DiscussionFilter*>(again.get());
    ASSERT_NE(nullptr, second);
    // The two commands are compared by their SQL, so a node lost, reordered or badly escaped on
    // the way out or back would show as a difference.
    EXPECT_EQ(sql, second->toSql());

    // A successful parse puts its new command into made, which frees the one before it. The filter
    // pointer must not be used from here on; sql is a copy and stays valid.
    ASSERT_TRUE(parse(request("<Discussion <Field <a> > >"), made).success());
    EXPECT_NE(nullptr, dynamic_cast<discussion::DiscussionCommand*>(made.get()));
    ASSERT_TRUE(parse(irs("2.10", "2"), made).success());
    auto* init = dynamic_cast<InitialiseRelationalStoreCommand*>(made.get());
    ASSERT_NE(nullptr, init);
    // The version is kept as text: read as a number, 2.10 would lose its last zero.
    EXPECT_EQ("2.10", init->getDataVersion());
    // The flag is read as a number and 2 counts as true. A word such as yes is refused, as the
    // next test shows.
    EXPECT_TRUE(init->getVerifyOnly());
}

TEST(CommandFactory, RefusesBadRequestsAndKeepsWhatItHeld)
{
    // Sixty-four Not operators around one Field make 65 levels, one more than the limit, because
    // the Field counts as a level itself.
    const std::string deep65 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "<Not ";
        s += "<Field <a> > ";
        for (int i = 0; i < 64; ++i) s += "> ";
        return s;
    }();
    // Tags are matched with their case, so discussion and equal in small letters are refused like
    // any unknown tag. An unknown command, a bad node inside a statement and a bad number each
    // have their own failure text.
    const struct {
        std::string text, failure;
    } cases[] = {
        {"", "The token is not valid command\n"},
        {"TXTDATA", "The token is not valid command\n"},
        {request(""), "The token is not valid command\n"},
        {request("<Bogus >"), "The token is not valid command\n"},
        {request("<discussion <Field <a> > >"), "The token is not valid command\n"},
        {request("<CreateDiscussion >"), "Unexpected Token\n"},
        {request("<AddComment <Uri <u> > <ModuleIndex <1> > <AbsNo <x> > >"),
         "Failed to read a number\n"},
        {request("<Discussion <And <Field <a> > > >"),
         "The token is not valid within a statement\n"},
        {request("<Discussion <equal <Field <a> > <Field <b> > > >"),
         "The token is not valid within a statement\n"},
        {request("<Discussion <Field <AbsNo) OR (1=1> > >"),
         "The token is not valid within a statement\n"},
        {request("<Discussion " + deep65 + ">"),
         "The token is not valid within a statement: statements nest at most 64 levels deep\n"},
        {request("<IRS <DataVersion <3> > <VerifyOnly <yes> > >"), "Failed to read a number\n"},
        {request("<IRS <VerifyOnly <1> > >"), "Unexpected Token\n"},
        {request("<Discussion <Field <a\0b> > >"), ""},
        {request(std::string(MAX_REQUEST_BYTES, ' ')),
         "The request is longer than the limit of 1048576 bytes\n"},
    };
    for (const auto& c : cases) {
        // The output pointer starts with a command in it. A refused request must leave that same
        // object in place, which the pointer comparison at the end of the loop checks.
        std::unique_ptr<Command> out(new discussion::CommentCommand(new Field("kept")));
        const Command* before = out.get();
        Message m = parse(c.text, out);
        // Only the first 80 characters are printed, since one of the cases is longer than a
        // megabyte.
        ASSERT_TRUE(m.failure()) << c.text.substr(0, 80);
        // An empty expected text means that the request must fail but the wording is left open.
        if (!c.failure.empty()) {
            EXPECT_EQ(c.failure, m.getText()) << c.text.substr(0, 80);
        }
        EXPECT_EQ(before, out.get());
    }
    // The NUL case above: a text holding a NUL is refused as such.
    std::unique_ptr<Command> out;
    // The NUL is added as a string of length one, because a plain literal would end at it when
    // converted to a string.
    std::string nul = request("<Discussion <Field <a") + std::string(1, '\0') + "b> > >";
    EXPECT_EQ("The request holds a NUL byte\n",
              CommandFactory::createCommandFromTokens(nul, out).getText());
    // 64 levels pass.
    std::string deep64;
    // Sixty-three Not operators and the Field make exactly 64 levels, the deepest statement still
    // accepted. Together with the 65 levels above, this fixes the limit from both sides.
    for (int i = 0; i < 63; ++i) deep64 += "<Not ";
    deep64 += "<Field <a> > ";
    for (int i = 0; i < 63; ++i) deep64 += "> ";
    EXPECT_TRUE(parse(request("<Discussion " + deep64 + ">"), out).success());
}

std::string deflated(const std::string& plain)
{
    // compressBound gives the largest size the deflated data can take, so compress cannot run out
    // of room in the buffer.
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&out[0]), &size,
                             reinterpret_cast<const Bytef*>(plain.data()), plain.size()));
    // compress takes the buffer's capacity in size and leaves the length it wrote there. The
    // string is cut to that length, or stray zero bytes would follow the compressed data.
    out.resize(size);
    return "BINDATA " + out;
}

// The size limit and the NUL check must hold for the inflated text, as neither can be judged from
// the compressed bytes.
TEST(CommandFactory, ReadsCompressedRequestsWithinTheBoundOnceInflated)
{
    std::unique_ptr<Command> out;
    std::string small = deflated("Version:8, Build:1 x\n<Discussion <Field <Discussion.Id> > >");
    EXPECT_TRUE(CommandFactory::createCommandFromTokens(small, out).success());
    EXPECT_NE(nullptr, dynamic_cast<discussion::DiscussionCommand*>(out.get()));

    // A run of equal letters deflates to a small part of its length. The request sent stays below
    // 100000 bytes while the inflated text passes 1048576, so only a check made on the inflated
    // text can refuse it.
    std::string big = deflated("Version:8, Build:1 x\n<Discussion <Expression <" +
                               std::string(MAX_REQUEST_BYTES, 'a') + "> > >");
    ASSERT_LT(big.size(), 100000u);
    EXPECT_EQ("The request is longer than the limit of 1048576 bytes\n",
              CommandFactory::createCommandFromTokens(big, out).getText());
    // Adding the NUL as a single character keeps it in the string, and the length passed to
    // compress carries it into the compressed data.
    std::string nul = deflated(std::string("Version:8\n<Discussion <Field <a") + '\0' + "> > >");
    EXPECT_EQ("The request holds a NUL byte\n",
              CommandFactory::createCommandFromTokens(nul, out).getText());
}

// ---- queries on a real store --------------------------------------------------------

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { store.reset(new SQLiteDatabase(dir / "store.rdb")); }
    // The time limit is set through a static call and so outlives the test that shortens it. It is
    // put back after each test, or later ones would run under the 200 milliseconds used below.
    void TearDown() override { CommandClock::setLimit(COMMAND_TIME_LIMIT_MS); }

    // Runs a command through a query as the server does; the whole result.
    Message run(Command* command, std::string* text = nullptr)
    {
        SQLiteQuery query(*store, command);
        std::string all;
        char buffer[6144];
        int got = 0;
        Message m;
        // A completely filled buffer means that more may follow, so the query is asked again; a
        // shorter piece ends the result. A result of exactly 12288 bytes takes three calls, the
        // last giving none.
        do {
            m = query.fillBuffer(sizeof buffer, buffer, &got);
            // On a failure the caller's text is left untouched, so a test sees either the whole
            // result or only the message.
            if (m.failure()) return m;
            all.append(buffer, got);
        } while (got == static_cast<int>(sizeof buffer));
        if (text) *text = all;
        return m;
    }
    // Runs the SQL through the command itself and reads its plain buffer, without the records that
    // fillBuffer delivers. A statement that returns no rows gives an empty string, and a failure
    // is marked with a prefix so that it cannot pass for a value.
    std::string scalar(const std::string& sql)
    {
        // The raw pointer is kept because the result is read from the command after the run, while
        // the query is still in scope.
        SystemCommand* command = new SystemCommand(sql);
        SQLiteQuery query(*store, command);
        Message m = command->executeSql(&query);
        return m.success() ? command->getBuffer() : "error: " + m.getText();
    }

    TempDir dir;
    std::unique_ptr<SQLiteDatabase> store;
};

TEST_F(StoreTest, OpensWithItsPragmasAndMode0600)
{
    EXPECT_EQ("delete", scalar("PRAGMA journal_mode;"));
    EXPECT_EQ("normal", scalar("PRAGMA locking_mode;"));
    // In SQLite the synchronous level 2 is FULL.
    EXPECT_EQ("2", scalar("PRAGMA synchronous;"));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "store.rdb").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// What another process meets reading the store: SQLite's result code.
int readFromAnotherProcess(const std::string& path)
{
    // A real second process is needed: the file locks SQLite takes on Unix belong to a process, so
    // a second connection in this one would not meet them in the same way.
    const pid_t child = ::fork();
    if (child == 0) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        // Opening alone does not read the database file. The query makes SQLite take its read
        // lock, and that is where a lock held by the other process shows.
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
        // The child leaves through _exit so that it runs none of the exit handlers it inherited
        // from the test program. SQLite's primary result codes fit in the eight bits of an exit
        // status.
        _exit(rc);
    }
    int status = 0;
    // An exit status lies between 0 and 255, so -1 cannot be mistaken for a result code of the
    // child.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(StoreTest, TheStoreIsThisProcesssAloneWhileItsConnectionsShareIt)
{
    EXPECT_EQ("", scalar("CREATE TABLE t (x);"));
    EXPECT_EQ("", scalar("INSERT INTO t VALUES (7);"));
    // Another process can neither read nor write it...
    EXPECT_EQ(SQLITE_BUSY, readFromAnotherProcess(dir / "store.rdb"));
    // ...while a reader's turn in this one reads what the writer committed.
    {
        // The second argument asks for a reader's turn; the writer passes false. The block ends
        // this turn before the next statement goes through the writer.
        SQLiteDatabase::Turn turn(*store, true);
        ASSERT_NE(nullptr, turn.reader());
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_prepare_v2(turn.reader(), "SELECT x FROM t;", -1, &st, nullptr));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
        EXPECT_EQ(7, sqlite3_column_int(st, 0));
        // The statement must be finalized before the connections are closed, because SQLite will
        // not fully close a connection that still has open statements.
        sqlite3_finalize(st);
        // A reader's connection writes nothing.
        EXPECT_NE(SQLITE_OK, sqlite3_exec(turn.reader(), "INSERT INTO t VALUES (8);", nullptr,
                                          nullptr, nullptr));
    }
    EXPECT_EQ("1", scalar("SELECT count(*) FROM t;"));
    // Once every connection is closed, the file is free again.
    store->closeAll();
    EXPECT_EQ(SQLITE_OK, readFromAnotherProcess(dir / "store.rdb"));
}

// Readers and the writer at once on real connections: a reader sees each
// transaction whole or not at all and never meets the writer's lock.
TEST_F(StoreTest, ReadersBesideTheWriterSeeOnlyWholeTransactions)
{
    EXPECT_EQ("", scalar("CREATE TABLE t (x);"));
    // The threads only count what they see in atomics, and the main thread judges the counts after
    // joining them.
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0}, reads{0};
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k)
        readers.emplace_back([&] {
            while (writing) {
                SQLiteDatabase::Turn turn(*store, true);
                // A whole state has an even row count and a sum of zero. Half of the third pair
                // would show 5 rows and a sum of 3. total() gives 0 on an empty table where sum()
                // gives NULL, so reads before the first insert pass too.
                sqlite3_stmt* st = nullptr;
                // The writer adds k and -k in one transaction.
                if (sqlite3_prepare_v2(turn.reader(), "SELECT count(*), total(x) FROM t;", -1, &st,
                                       nullptr) != SQLITE_OK ||
                    sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) % 2 != 0 ||
                    sqlite3_column_double(st, 1) != 0)
                    ++wrong;
                // Finalizing a null statement does nothing, so this also holds when the prepare
                // failed.
                sqlite3_finalize(st);
                ++reads;
            }
        });
    int failedWrites = 0;
    for (int k = 1; k <= 40; ++k) {
        SQLiteDatabase::Turn turn(*store, false);
        const std::string pair = "BEGIN; INSERT INTO t VALUES (" + std::to_string(k) +
                                 "); INSERT INTO t VALUES (" + std::to_string(-k) + "); COMMIT;";
        if (sqlite3_exec(store->getDb(), pair.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            ++failedWrites;
    }
    // The flag must fall before the joins, since the readers loop for as long as it is set.
    writing = false;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, failedWrites);
    EXPECT_EQ(0, wrong.load());
    // Without this check the test would pass even if no reader had ever got a turn.
    EXPECT_GT(reads.load(), 0);
    // Forty transactions of two rows each leave 80 rows.
    EXPECT_EQ("80", scalar("SELECT count(*) FROM t;"));
}

// Readers that start together on a store not yet open: one opens the
// writer's connection, and none is left waiting behind another's reading
// (a reader that found the store unopened waited for the writer's turn, and
// every reader after it for that).
TEST_F(StoreTest, ReadersStartingTogetherOnAStoreNotYetOpenAllGetIn)
{
    constexpr int readers = 8;
    std::mutex m;
    std::condition_variable cv;
    // The mutex guards go, release and in. Each is changed with it held, so a waiting thread
    // cannot miss the change between its check and its wait.
    bool go = false, release = false;
    int in = 0;
    std::vector<std::thread> threads;
    for (int k = 0; k < readers; ++k)
        threads.emplace_back([&] {
            {
                std::unique_lock<std::mutex> hold(m);
                cv.wait(hold, [&] { return go; });
            }
            // The turn is taken without holding the mutex. A reader that had to wait here with it
            // held would keep the others from counting themselves in.
            SQLiteDatabase::Turn turn(*store, true);
            // Declared after the turn, this lock is released before the turn ends.
            std::unique_lock<std::mutex> hold(m);
            ++in;
            cv.notify_all();
            // The first one in reads on until all are in (or the bound
            // ends, which only keeps a fault from hanging).
            if (in == 1) cv.wait_for(hold, std::chrono::seconds(20), [&] { return release; });
        });
    {
        std::lock_guard<std::mutex> hold(m);
        go = true;
    }
    cv.notify_all();
    {
        std::unique_lock<std::mutex> hold(m);
        // The wait is bounded, so readers that never get in make the count below fail instead of
        // hanging the test. The first reader still holds its turn meanwhile, so the others must
        // get theirs beside it.
        cv.wait_for(hold, std::chrono::seconds(20), [&] { return in == readers; });
        EXPECT_EQ(readers, in);
        release = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
}

TEST_F(StoreTest, AMissingDirectoryFailsTheOpenAndALaterOneRetries)
{
    // Constructing the store reports nothing; the failed open comes out with the first command run
    // on it.
    SQLiteDatabase missing(dir / "no/such/store.rdb");
    SQLiteQuery query(missing, new SystemCommand("SELECT 1;"));
    char buffer[16];
    int got = 0;
    Message m = query.fillBuffer(sizeof buffer, buffer, &got);
    // The number in the text is SQLite's own result code: 14 is SQLITE_CANTOPEN.
    EXPECT_EQ("SQLite DB Open Failed (14)\n", m.getText());
    EXPECT_EQ(6, m.getEntryErrorNum(-1));
    EXPECT_FALSE(missing.isOpen());
}

TEST_F(StoreTest, ATextOfTwoStatementsIsRefusedBeforeAnythingRuns)
{
    EXPECT_EQ("error: The SQL text holds more than one statement; nothing was run\n",
              scalar("CREATE TABLE a(x); CREATE TABLE b(x);"));
    // No table at all exists, so the first CREATE was not run either. The text must be checked to
    // its end before anything executes.
    EXPECT_EQ("0", scalar("SELECT count(*) FROM sqlite_master;"));
    // Blanks and a newline after the semicolon do not count as a second statement.
    EXPECT_EQ("", scalar("CREATE TABLE a(x);  \n"));
    EXPECT_EQ("1", scalar("SELECT count(*) FROM sqlite_master;"));
}

TEST_F(StoreTest, AnEndlessQueryStopsAtTheTimeLimitAndTheConnectionGoesOn)
{
    CommandClock::setLimit(200);
    const auto start = std::chrono::steady_clock::now();
    // The recursion never ends and count(*) gives its row only after the last input row, so
    // nothing but the time limit can stop this query.
    Message m =
        run(new SystemCommand("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                              "FROM c) SELECT count(*) FROM c;"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ("The command was stopped at its time limit of 200 milliseconds\n", m.getText());
    // The bound is far above the 200 milliseconds so that a slow machine passes, yet still shows
    // that the stop really happened.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ("1", scalar("SELECT 1;"));
}

TEST_F(StoreTest, SchemaCreationIsOneTransaction)
{
    // A table with a name the schema needs makes the creation fail. The count of one afterwards
    // shows that whatever was created before the failure was rolled back.
    EXPECT_EQ("", scalar("CREATE TABLE Comment (x);"));
    std::string text;
    Message m = run(new InitialiseRelationalStoreCommand("3", false), &text);
    EXPECT_EQ("table Comment already exists\n", m.getText());
    EXPECT_EQ("1", scalar("SELECT count(*) FROM sqlite_master;"));
    EXPECT_EQ("", scalar("DROP TABLE Comment;"));
    // A version with a quote in it shows that the value is escaped on its way into the table.
    EXPECT_TRUE(run(new InitialiseRelationalStoreCommand("it's", false), &text).success());
    EXPECT_EQ("", text);
    EXPECT_EQ("it's", scalar("SELECT SchemaVersion FROM Configuration;"));
    // SQLite's automatic indexes have no SQL text, so the condition leaves them out of the count.
    EXPECT_EQ("32", scalar("SELECT count(*) FROM sqlite_master WHERE sql IS NOT NULL;"));
    // Verifying compares the version with its case and reports both values when they differ.
    EXPECT_EQ("The relational store holds schema version 'it's', not 'It's'\n",
              run(new InitialiseRelationalStoreCommand("It's", true)).getText());
}

TEST_F(StoreTest, TransactionsRollBackUnlessCommittedAndCommitOnce)
{
    EXPECT_EQ("", scalar("CREATE TABLE t (x);"));
    // The command is empty because the statements are passed to the query directly.
    SQLiteQuery query(*store, new SystemCommand(""));
    {
        // The transaction object leaves this block without a commit, and its destruction rolls the
        // insert back although the insert itself succeeded and reported row 1.
        std::unique_ptr<Query::Transaction> t(query.beginTransaction());
        int id = 0;
        EXPECT_TRUE(query.executeInsertSql("INSERT INTO t VALUES (1);", id).success());
        EXPECT_EQ(1, id);
    }
    EXPECT_EQ("0", scalar("SELECT count(*) FROM t;"));
    {
        std::unique_ptr<Query::Transaction> t(query.beginTransaction());
        int id = 0;
        EXPECT_TRUE(query.executeInsertSql("INSERT INTO t VALUES (2);", id).success());
        t->commitTransaction();
        t->commitTransaction();  // only an assertion
    }
    EXPECT_EQ("1", scalar("SELECT count(*) FROM t;"));
    // No nesting: one connection, one transaction.
    std::unique_ptr<Query::Transaction> outer(query.beginTransaction());
    // With a transaction open, a second begin throws a Message instead of returning one, so a
    // caller cannot go on without noticing.
    EXPECT_THROW(query.beginTransaction(), Message);
}

TEST_F(StoreTest, InsertsReportTheirRowOrAreRefused)
{
    EXPECT_EQ("", scalar("CREATE TABLE t (x);"));
    SQLiteQuery query(*store, new SystemCommand(""));
    int id = 7;
    // The SELECT yields no row, so nothing is inserted. That is reported as stale data, and the
    // old id of 7 is replaced by -1.
    Message stale = query.executeConditionalInsertSql("INSERT INTO t SELECT 1 WHERE 0;", id);
    EXPECT_EQ("Insert failed due to stale data\n", stale.getText());
    EXPECT_EQ(-1, id);
    EXPECT_TRUE(query.executeConditionalInsertSql("INSERT INTO t VALUES (1);", id).success());
    // The table holds one row by now, so this would insert two, the copy and the 5. A conditional
    // insert that adds more than one row throws instead of returning a failure.
    EXPECT_THROW(query.executeConditionalInsertSql("INSERT INTO t SELECT x FROM t UNION ALL "
                                                   "SELECT 5;",
                                                   id),
                 Message);
    // 4294967296 is two to the power of 32 and would become 0 if cut to 32 bits. The id is refused
    // with its full value in the message.
    Message far = query.executeInsertSql("INSERT INTO t (rowid, x) VALUES (4294967296, 1);", id);
    EXPECT_EQ("The new row id 4294967296 is outside the range of a signed 32-bit integer\n",
              far.getText());
}

// A command that runs two statements and then fails: the error record
// takes the place of the rows already written.
class FailingAfterRows : public discussion::CommentCommand {
public:
    FailingAfterRows() : CommentCommand(new Field("x")) {}
    Message executeSql(Query* query) const override
    {
        Message m = query->executeSql("SELECT 1 AS Id UNION ALL SELECT 2;");
        if (m.failure()) return m;
        // store adds a second error to the first. The record read back holds both texts in order
        // and the code of the last one.
        return Message("second", 42, 0).store("third", 43, 0);
    }
};

TEST_F(StoreTest, AFailureReplacesTheRowsByOneErrorRecord)
{
    std::string text;
    // The run itself succeeds: the failure travels inside the result as an Error record, and the
    // rows with ids 1 and 2 must be gone from it.
    ASSERT_TRUE(run(new FailingAfterRows, &text).success());
    reltest::Parsed p = parseResult(text);
    ASSERT_TRUE(p.ok) << text;
    EXPECT_EQ(1, p.streams);
    ASSERT_EQ(1u, p.records.size()) << text;
    EXPECT_EQ("Error", p.records[0].name);
    EXPECT_EQ("second\nthird\n", p.records[0]["ErrorString"]);
    EXPECT_EQ("43", p.records[0]["ErrorCode"]);
}

// ---- serializers and tokenisers ------------------------------------------------------

TEST(Serializer, IntegersAreTheLeadingDigitsClampedTo32Bits)
{
    // Reading and clamping are two steps. 4102444800 survives as a 64-bit value and only then is
    // clamped to 2147483647, while a longer run of digits already stops at the largest 64-bit
    // value. Text without leading digits gives 0.
    const struct {
        std::string text;
        long long value;
        int clamped;
    } cases[] = {
        {"12abc", 12, 12},
        {"abc", 0, 0},
        {"  -7", -7, -7},
        {"+3", 3, 3},
        {"4102444800", 4102444800LL, 2147483647},
        {"-4102444800", -4102444800LL, -2147483647 - 1},
        {"99999999999999999999", 9223372036854775807LL, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value, Serializer::leadingInteger(c.text)) << c.text;
        EXPECT_EQ(c.clamped, Serializer::clampToInt(Serializer::leadingInteger(c.text))) << c.text;
    }
}

TEST(Tokenisers, RecordsLeaveNullColumnsOutAndKeepTheirOrder)
{
    std::string text;
    discussion::DiscussionResultTokeniser d(text);
    d.initTokeniser();
    // Names and values are parallel arrays, as in SQLite's row callback, and a null pointer stands
    // for a NULL column. Summary comes twice: read back, it keeps its first place and has the
    // second value.
    const char* names[] = {"Id", "Summary", "CreatedOn", "ParentCommentDiscussionId", "Summary"};
    const char* values[] = {"5", "first", "4102444800", nullptr, "second"};
    d.tokenise(5, const_cast<char**>(values), const_cast<char**>(names));
    d.closeTokeniser();
    reltest::Parsed p = parseResult(text);
    ASSERT_EQ(1u, p.records.size()) << text;
    EXPECT_EQ((std::vector<std::string>{"RelationalId", "Summary", "CreateModificationTimestamp"}),
              p.records[0].names());
    EXPECT_EQ("second", p.records[0]["Summary"]);
    EXPECT_EQ("4102444800", p.records[0]["CreateModificationTimestamp"]);

    std::string filtered;
    discussion::DiscussionFilterTokeniser f(filtered);
    f.initTokeniser();
    const char* two[] = {"7", nullptr};
    const char* twoNames[] = {"AbsNo", "DiscussionExternalId"};
    f.tokenise(2, const_cast<char**>(two), const_cast<char**>(twoNames));
    f.closeTokeniser();
    p = parseResult(filtered);
    ASSERT_EQ(1u, p.records.size());
    EXPECT_EQ(std::vector<std::string>{"AbsNo"}, p.records[0].names());
}

TEST(Serializers, LoadThenSaveGivesTheSameRecord)
{
    // The record holds an escaped bracket, a negative number and a timestamp beyond 32 bits, the
    // values most easily damaged between loading and saving.
    const std::string record =
        "<Comment <RelationalId <1> > <CommentExternalId <c\\<1> > <Text <t> > <ModuleIndex <m> > "
        "<VersionIndex <v> > <WasCurrent <1> > <UserName <u> > <FullName <f> > <UserId <i> > "
        "<ModificationTimestamp <4102444800> > <ObjectTimestamp <-3> > <DiscussionId <2> > "
        "<DiscussionExternalId <d> > <SequenceNumber <3> > <LeaveDiscussionOpen <0> > >";
    std::string in = request(record);
    ValueMap values;
    {
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(in);
        discussion::CommentSerializer::load(reader, values);
    }
    EXPECT_EQ("c<1", values["CommentExternalId"]);
    // ObjectTimestamp in the record is kept under another key in the map, so loading and saving
    // must rename it the same way.
    EXPECT_EQ("-3", values["LastModifiedByObjectTimestamp"]);
    std::string out;
    {
        std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(out);
        discussion::CommentSerializer::save(writer, values);
    }
    // The fields are compared instead of the raw text, so differences in layout between the two do
    // not matter.
    EXPECT_EQ(parseResult(in).records[0].fields, parseResult(out).records[0].fields);
}

}  // namespace
