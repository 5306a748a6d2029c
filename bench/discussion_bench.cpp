// Discussion write throughput of korvad:
//  (a) comments added per second through AddComment (SequenceNumber -1),
//      1 and 10 clients each on its own discussion;
//  (b) 10 clients on one discussion, each sending the sequence number it
//      last read (a stale answer makes it read the discussion again), with
//      the stale share;
//  (c) discussions created per second, 1 and 10 clients.
// Anchors, in the same run: the same statements through the sqlite3 C API on
// a scratch store of the same schema and pragmas, one transaction each: the
// conditional insert and its read-back; three inserts and two read-backs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sqlite3.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_clients.h"
#include "database/Command.h"
#include "database/InitialiseRelationalStoreCommand.h"
#include "database/SQLiteDatabase.h"
#include "database/SQLiteQuery.h"
#include "server/support/relational_session.h"

using namespace reltest;
using benchclients::Clock;
using benchclients::secondsSince;
using relationaldb::Command;

namespace {

// Only the external id varies. It is spliced in unescaped, so it must not contain the angle
// brackets that delimit fields. The other values (ModuleIndex 12, AbsNo 7, timestamp 100) are
// those createAnchor inserts, so the server and the anchor store similar rows.
std::string create(const std::string& external)
{
    return request(
        "<CreateDiscussion <Uri <u> > <ModuleIndex <12> > <AbsNo <7> > "
        "<DiscussionExternalId <" +
        external +
        "> > <CommentExternalId <c> > <ObjectTimestamp <100> > <Summary <s> > <UserId "
        "<u> > <UserName <n> > <FullName <f> > <Text <a comment> > <BaselineIndex <b> "
        "> <WasCurrent <1> > >");
}

// The discussion is named by its external id, with DiscussionId sent as 0. Timestamp 100 and
// baseline b repeat what create() sent, and commentAnchor's WHERE clause compares against the same
// two values.
std::string comment(const std::string& external, int sequence)
{
    return request(
        "<AddComment <Uri <u> > <ModuleIndex <12> > <AbsNo <7> > <DiscussionId <0> > "
        "<DiscussionExternalId <" +
        external +
        "> > <CommentExternalId <c> > <ObjectTimestamp <100> > <UserId <u> > "
        "<UserName <n> > <FullName <f> > <Text <more> > <BaselineIndex <b> > "
        "<WasCurrent <1> > <LeaveDiscussionOpen <1> > <ToOpenDiscussion <1> > "
        "<SequenceNumber <" +
        std::to_string(sequence) + "> > >");
}

// Travels from child to parent through a pipe as raw bytes, so it must stay free of pointers and
// owning members. A done of -1 marks a failed client or run.
struct Count {
    long done = 0, stale = 0;
};

// What one client does in a run: 'c' creates, 'o' comments on its own
// discussion, 's' comments on the shared one with the number it last read.
Count client(korvatest::KorvadServer& server, char kind, int index, double seconds)
{
    Count n;
    DbClient c;
    if (!server.connect(c, "bench").empty()) return {-1, 0};
    // The index separates the clients of one run, and the process id separates runs: client 0 of
    // the one-client run and client 0 of the ten-client run share a store, and without the id both
    // would create "own0".
    const std::string own = "own" + std::to_string(index) + "-" + std::to_string(::getpid());
    // A successful create is answered with two records, matching the two read-backs of
    // createAnchor. This happens before the clock starts, so the set-up is not measured.
    if (kind == 'o' && ask(c, create(own)).parsed().records.size() != 2) return {-1, 0};
    // Reads the shared discussion's next free number, or gives -1 if no record comes back. It runs
    // once before the timing and again after each refusal, where its cost counts as part of the
    // run.
    auto next = [&] {
        Parsed p =
            ask(c, request("<Discussion <Equal <Field <ObjectDiscussion.DiscussionExternalId> "
                           "> <Expression <shared> > > >"))
                .parsed();
        return p.records.empty() ? -1 : std::atoi(p.records[0]["NextSequenceNumber"].c_str());
    };
    int sequence = kind == 's' ? next() : -1;
    long serial = 0;
    const Clock::time_point start = Clock::now();
    // The time is tested only between requests, so a request already under way is completed and
    // counted.
    while (secondsSince(start) < seconds) {
        Answer a;
        // The serial number keeps ids distinct within one client: "own3-4711-1", then
        // "own3-4711-2".
        if (kind == 'c')
            a = ask(c, create(own + "-" + std::to_string(++serial)));
        else
            a = ask(c, comment(kind == 'o' ? own : "shared", sequence));
        Parsed p = a.parsed();
        if (a.failed || p.records.empty()) return {-1, 0};
        // With a number that is -1 or with a create, nothing can go stale, so an error there fails
        // the client. For the shared discussion it counts as one stale answer, and the comment is
        // tried again with a fresh number.
        if (p.records[0].name == "Error") {
            if (kind != 's') return {-1, 0};
            ++n.stale;
            sequence = next();
            continue;
        }
        ++n.done;
        // The answer carries the number just used, so the next one follows without another read.
        // After 7 is accepted the client sends 8; if another client took 8 first, the answer is an
        // error and next() supplies the current number.
        if (kind == 's') sequence = std::atoi(p.records[0]["SequenceNumber"].c_str()) + 1;
    }
    return n;
}

Count run(korvatest::KorvadServer& server, char kind, int clients, double seconds)
{
    // One pipe serves all the children. A Count is far smaller than PIPE_BUF, so each write is
    // atomic and results from different clients cannot interleave.
    int pipes[2];
    if (::pipe(pipes) != 0) return {-1, 0};
    std::vector<pid_t> children;
    for (int i = 0; i < clients; ++i) {
        const pid_t pid = ::fork();
        if (pid > 0) children.push_back(pid);
        if (pid == 0) {
            ::close(pipes[0]);
            Count n = client(server, kind, i, seconds);
            // _exit skips the destructors and exit handlers inherited from the parent, which still
            // uses the server, and does not flush the child's copy of the stdio buffer.
            _exit(::write(pipes[1], &n, sizeof n) == sizeof n ? 0 : 1);
        }
    }
    ::close(pipes[1]);
    Count total;
    // One Count is expected per client. The parent has already closed its write end, so if a child
    // dies silently or a fork fails, read meets end of file and returns 0 instead of blocking
    // forever.
    for (int i = 0; i < clients; ++i) {
        Count n;
        // Failure sticks: once total.done is -1, the later counts are still read but no longer
        // added, so one failed client fails the run.
        if (::read(pipes[0], &n, sizeof n) != sizeof n || n.done < 0) {
            total.done = -1;
        } else if (total.done >= 0) {
            total.done += n.done;
            total.stale += n.stale;
        }
    }
    ::close(pipes[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return total;
}

// ---- anchors --------------------------------------------------------------------

bool step(sqlite3* db, const std::string& sql, long long* rowId = nullptr)
{
    // Runs one statement to its end. The row id is written even if the statement failed, so
    // callers must look at the result first.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    int rc;
    // Each value and column name is fetched though nothing keeps them, so that the anchor's time
    // includes reading the rows and not just stepping over them.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            (void)sqlite3_column_text(st, i);
            (void)sqlite3_column_name(st, i);
        }
    sqlite3_finalize(st);
    // This is the connection's latest successful insert. A conditional insert that matched no row
    // leaves an older id here, which is why commentAnchor also checks the number of changed rows.
    if (rowId) *rowId = sqlite3_last_insert_rowid(db);
    return rc == SQLITE_DONE;
}

// Ends in "= " because the callers append the id of the comment they have just inserted.
const char* const commentSelect =
    "SELECT ObjectDiscussion.DiscussionExternalId,ObjectDiscussion.ModuleIndex,Comment.* FROM "
    "Comment INNER JOIN ObjectDiscussion ON ObjectDiscussion.DiscussionId = Comment.DiscussionId "
    "WHERE Comment.Id = ";

// One transaction of CreateDiscussion's statements.
bool createAnchor(sqlite3* db, const std::string& external)
{
    long long d = 0, c = 0, unused = 0;
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    // The && chain fixes the order and stops at the first failure. It also makes the ids usable:
    // std::to_string(d) is evaluated only after the first insert has stored d, and likewise c
    // before the last select.
    return step(db, "BEGIN TRANSACTION;") &&
           step(db,
                "INSERT INTO Discussion(Summary,CreatedById,CreatedByUserName,CreatedByFullName,"
                "CreatedOn,CreateObjectTimestamp,NextCommentSequenceNumber,Status,"
                "ParentCommentDiscussionId,ParentCommentSequenceNumber) VALUES('s','u','n','f'," +
                    now + ",100,1,1,-1,-1);",
                &d) &&
           step(db,
                "INSERT INTO ObjectDiscussion(ModuleIndex,AbsNo,DiscussionExternalId,"
                "DiscussionId) VALUES('12',7," +
                    Command::safeSql(external) + "," + std::to_string(d) + ");",
                &unused) &&
           step(db,
                "INSERT INTO Comment(CommentExternalId,Text,VersionIndex,WasCurrent,CreatedById,"
                "CreatedByUserName,CreatedByFullName,CreatedOn,LastModifiedByObjectTimestamp,"
                "DiscussionId,SequenceNumber,LeaveDiscussionOpen) VALUES('c','a comment','b',1,"
                "'u','n','f'," +
                    now + ",100," + std::to_string(d) + ",1,1);",
                &c) &&
           step(db,
                "SELECT ObjectDiscussion.ModuleIndex,ObjectDiscussion.AbsNo,"
                "ObjectDiscussion.DiscussionExternalId,Discussion.* FROM Discussion INNER JOIN "
                "ObjectDiscussion ON DiscussionId = Discussion.Id WHERE Discussion.Id = " +
                    std::to_string(d) + ";") &&
           step(db, commentSelect + std::to_string(c) + ";") && step(db, "END TRANSACTION;");
}

// One transaction of AddComment's statements (SequenceNumber -1).
bool commentAnchor(sqlite3* db, const std::string& external)
{
    long long c = 0;
    const std::string now = std::to_string(static_cast<long long>(std::time(nullptr)));
    // The insert takes the discussion's id and next number from the row it selects. If the
    // conditions match nothing, SQLite still reports success, so sqlite3_changes must be 1 before
    // the comment is read back.
    return step(db, "BEGIN TRANSACTION;") &&
           step(db,
                "INSERT INTO Comment(CommentExternalId,Text,VersionIndex,WasCurrent,CreatedById,"
                "CreatedByUserName,CreatedByFullName,CreatedOn,LastModifiedByObjectTimestamp,"
                "DiscussionId,SequenceNumber,LeaveDiscussionOpen)  SELECT 'c','more', 'b', 1, "
                "'u', 'n', 'f', " +
                    now +
                    ",100,Discussion.Id, NextCommentSequenceNumber, 1 FROM Discussion INNER JOIN "
                    "ObjectDiscussion ON Discussion.Id = ObjectDiscussion.DiscussionId WHERE "
                    "DiscussionExternalId = " +
                    Command::safeSql(external) +
                    " AND LastVersionIndex <= 'b' AND LastModifiedObjectTimestamp <= 100 AND "
                    "Status = 1 AND ArchiveLock IS NULL;",
                &c) &&
           sqlite3_changes(db) == 1 && step(db, commentSelect + std::to_string(c) + ";") &&
           step(db, "END TRANSACTION;");
}

// Gives transactions per second, or -1 if the store cannot be opened or a transaction fails.
double anchor(const std::string& path, bool comments, double seconds)
{
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing scratch store is an error here, not a new empty
    // database.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
    // The exclusive mode keeps the file lock between transactions, while the rollback journal with
    // full synchronisation makes each commit wait for the disk.
    for (const char* p : {"PRAGMA locking_mode=EXCLUSIVE;", "PRAGMA journal_mode=DELETE;",
                          "PRAGMA synchronous=FULL;"})
        sqlite3_exec(db, p, nullptr, nullptr, nullptr);
    // The creating run names its discussions a0, a1 and so on, which cannot collide with this one
    // in the shared scratch store.
    const std::string mine = comments ? "anchor-own" : "";
    if (comments && !createAnchor(db, mine)) return -1;
    long n = 0;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        const bool ok =
            comments ? commentAnchor(db, mine) : createAnchor(db, "a" + std::to_string(n));
        if (!ok) return -1;
        ++n;
    }
    const double elapsed = secondsSince(start);
    // Closing gives up the exclusive lock, which the second anchor needs, as it opens the same
    // file. It comes after the elapsed time is taken.
    sqlite3_close(db);
    return n / elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    // Any other form of the command line is ignored and leaves three seconds per run.
    if (argc == 3 && std::string(argv[1]) == "--seconds") seconds = std::atof(argv[2]);
    RelationalServer s;
    {
        DbClient c;
        if (const std::string e = s.startConnected(c); !e.empty()) {
            std::fprintf(stderr, "set-up failed: %s\n", e.c_str());
            return 1;
        }
        // The "3" is the same value createSchema gets for the scratch store below. The discussion
        // "shared" is made once here, for the ten clients that later compete for it.
        if (ask(c, irs("3", "0")).failed || ask(c, create("shared")).parsed().records.size() != 2) {
            std::fprintf(stderr, "store set-up failed\n");
            return 1;
        }
    }
    // The anchors' scratch store: the same schema, made by the server's code.
    const std::string scratch = s.data() + "/anchor.rdb";
    {
        // The inner block ends the life of this database object before anchor opens the file in
        // exclusive mode.
        relationaldb::SQLiteDatabase store(scratch);
        relationaldb::SQLiteQuery query(store, new relationaldb::SystemCommand(""));
        if (store.createSchema(query, "3").failure()) return 1;
    }
    // The anchors run one after the other while no benchmark client is active, so the two loads do
    // not compete for the disk.
    const double commentAnchorRate = anchor(scratch, true, seconds);
    const double createAnchorRate = anchor(scratch, false, seconds);
    std::printf("anchor (sqlite3 C API): %.0f comments/s, %.0f discussions/s\n", commentAnchorRate,
                createAnchorRate);
    std::fflush(stdout);
    for (int n : {1, 10}) {
        Count c = run(s.server, 'o', n, seconds);
        std::printf(
            "AddComment, %2d client(s) on their own discussions: %.0f comments/s, ratio %.3f\n", n,
            c.done / seconds, c.done / seconds / commentAnchorRate);
    }
    // The stale share is taken over all answers: 900 accepted and 100 stale give 10.0% of 1000.
    // The divisor falls back to 1 when there were no answers.
    Count shared = run(s.server, 's', 10, seconds);
    std::printf(
        "AddComment, 10 clients on one discussion: %.0f comments/s, ratio %.3f, stale "
        "%.1f%% of %ld answers\n",
        shared.done / seconds, shared.done / seconds / commentAnchorRate,
        100.0 * shared.stale / (shared.done + shared.stale > 0 ? shared.done + shared.stale : 1),
        shared.done + shared.stale);
    // The creating runs come last, so the discussions they add do not enlarge the store during the
    // comment runs.
    for (int n : {1, 10}) {
        Count c = run(s.server, 'c', n, seconds);
        std::printf("CreateDiscussion, %2d client(s): %.0f discussions/s, ratio %.3f\n", n,
                    c.done / seconds, c.done / seconds / createAnchorRate);
    }
    return 0;
}
