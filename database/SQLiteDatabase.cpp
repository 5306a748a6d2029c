/*
 * Owns the SQLite file that holds discussions and comments: it builds the schema statements, opens
 * and configures connections, and decides who may use the store at a given moment. A Turn object
 * is the way in: a reading turn makes sure the writer connection has been opened, waits for
 * admission and borrows a read-only connection from a pool, while a writing turn waits until it is
 * alone. turnGuard protects the admission counters, readersGuard the pool and the writerOpened
 * flag, and openGuard lets one reader at a time check for the first opening. Connection failures
 * travel as Message values inside the opening code and are thrown by getDb, takeReader and the
 * transaction methods.
 */
#include "database/SQLiteDatabase.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/Command.h"
#include "database/DiscussionSerializer.h"
#include "database/Query.h"
#include "database/SQLiteLike.h"
#include "database/dbbasics.h"
#include "general/debug.h"

namespace relationaldb {

using namespace discussion;

namespace {

// "CREATE TABLE name (col, col, ...);"
std::string table(const std::string& name, std::initializer_list<std::string> columns)
{
    std::string sql = "CREATE TABLE " + name + " (";
    // Empty before the first column and a comma afterwards, so {"a", "b"} for table T gives
    // "CREATE TABLE T (a, b);".
    const char* separator = "";
    for (const std::string& c : columns) {
        sql += separator + c;
        separator = ", ";
    }
    return sql + ");";
}

std::string index(bool unique, const std::string& name, const std::string& on,
                  std::initializer_list<std::string> columns)
{
    std::string sql =
        std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + name + " ON " + on + "(";
    const char* separator = "";
    for (const std::string& c : columns) {
        sql += separator + c;
        separator = ", ";
    }
    return sql + ");";
}

// The type suffixes start with a space because they are appended straight to a column name. In
// SQLite an INTEGER PRIMARY KEY column is the row id itself, so an insert that leaves it out gets
// a number assigned.
const std::string KEY = " INTEGER PRIMARY KEY";
const std::string INT = " INTEGER";
const std::string INT_NN = " INTEGER NOT NULL";
const std::string TEXT = " TEXT";
const std::string TEXT_NN = " TEXT NOT NULL";

std::string between01(const std::string& column)
{
    // NOT NULL is needed beside the CHECK, because SQLite lets a CHECK pass when its expression is
    // NULL.
    return column + INT_NN + " CHECK(" + column + " BETWEEN 0 AND 1)";
}

std::string odIndex(const std::string& column, bool unique)
{
    // The index name is derived from the table and the column, so two indexes made here for the
    // same column would clash.
    return index(unique, TABLE_OBJECTDISCUSSION + "_" + column + "_Index", TABLE_OBJECTDISCUSSION,
                 {column});
}

std::string dIndex(const std::string& suffix, std::initializer_list<std::string> columns)
{
    return index(false, TABLE_DISCUSSION + "_" + suffix + "_Index", TABLE_DISCUSSION, columns);
}

std::string cIndex(const std::string& suffix, const std::string& column)
{
    return index(false, TABLE_COMMENT + "_" + suffix + "_Index", TABLE_COMMENT, {column});
}

std::string trigger()
{
    // Inserting a comment updates its discussion in the same statement: last modification data,
    // last version, next sequence number and status come from the new row, while the first version
    // is filled in only if it was still NULL. The condition on the archive lock leaves a locked
    // discussion untouched. The second UPDATE does not depend on that lock; it gives a comment
    // stored without an external id its own row id instead.
    const std::string& d = TABLE_DISCUSSION;
    return "CREATE TRIGGER " + TABLE_COMMENT + "_Inserted_Trigger AFTER INSERT ON " +
           TABLE_COMMENT + " BEGIN UPDATE " + d + " SET " + FIELD_LASTMODIFIEDON + " = NEW." +
           COMMENT_FIELD_CREATEDON + ", " + FIELD_LASTMODIFIEDBYFULLNAME + " = NEW." +
           COMMENT_FIELD_CREATEDBYFULLNAME + ", " + FIELD_LASTMODIFIEDBYUSERNAME + " = NEW." +
           COMMENT_FIELD_CREATEDBYUSERNAME + ", " + FIELD_LASTMODIFIEDBYID + " = NEW." +
           COMMENT_FIELD_CREATEDBYID + ", " + FIELD_LASTMODIFIEDOBJECTTIMESTAMP + " = NEW." +
           COMMENT_FIELD_CREATEDOBJECTTIMESTAMP + ", " + FIELD_FIRSTVERSIONINDEX + " = CASE WHEN " +
           FIELD_FIRSTVERSIONINDEX + " IS NULL THEN NEW." + COMMENT_FIELD_VERSIONINDEX + " ELSE " +
           FIELD_FIRSTVERSIONINDEX + " END, " + FIELD_LASTVERSIONINDEX + " = NEW." +
           COMMENT_FIELD_VERSIONINDEX + ", " + FIELD_NEXTCOMMENTSEQUENCENUMBER + " = " +
           FIELD_NEXTCOMMENTSEQUENCENUMBER + "+1, " + FIELD_STATUS + " = NEW." +
           COMMENT_FIELD_LEAVEDISCUSSIONOPEN + " WHERE " + FIELD_ID + " = NEW." +
           COMMENT_FIELD_DISCUSSIONID + " AND " + FIELD_ARCHIVELOCK + " IS NULL; UPDATE " +
           TABLE_COMMENT + " SET " + COMMENT_FIELD_EXTERNALID + " = NEW." + COMMENT_FIELD_ID +
           " WHERE " + COMMENT_FIELD_ID + " = NEW." + COMMENT_FIELD_ID + " AND " +
           COMMENT_FIELD_EXTERNALID + " IS NULL; END;";
}

}  // namespace

// Strings at namespace scope are initialised in the order they are defined within a source file,
// so the suffix constants above have to stay ahead of the statements built from them.
const std::string logSql = table(
    TABLE_LOG, {LOG_FIELD_ID + KEY, LOG_FIELD_ERRORCODE + INT, LOG_FIELD_ERRORSTRING + TEXT_NN,
                LOG_FIELD_SEVERITY + INT_NN, "DateTime" + INT_NN});
const std::string objectDiscussionSql =
    table(TABLE_OBJECTDISCUSSION,
          {OD_FIELD_ID + KEY, OD_FIELD_MODULEINDEX + TEXT_NN, OD_FIELD_ABSNO + INT,
           OD_FIELD_EXTERNALID + TEXT_NN, OD_FIELD_DISCUSSIONID + INT_NN});
const std::string objectDiscussionIndex1Sql = odIndex(OD_FIELD_ABSNO, false);
const std::string objectDiscussionIndex2Sql = odIndex(OD_FIELD_MODULEINDEX, false);
// Unique, so a discussion can be attached to one object at most; the module and absolute number
// indexes allow many discussions for the same object.
const std::string objectDiscussionIndex3Sql = odIndex(OD_FIELD_DISCUSSIONID, true);
const std::string objectDiscussionIndex4Sql = odIndex(OD_FIELD_EXTERNALID, true);
// The last-modified and version columns may be NULL because a discussion starts without comments;
// the insert trigger fills them when the first one arrives. The next sequence number and the
// status may not, so the insert has to supply them.
const std::string discussionSql =
    table(TABLE_DISCUSSION, {FIELD_ID + KEY,
                             FIELD_SUMMARY + TEXT_NN,
                             FIELD_CREATEDBYUSERNAME + TEXT_NN,
                             FIELD_CREATEDBYFULLNAME + TEXT_NN,
                             FIELD_CREATEDBYID + TEXT_NN,
                             FIELD_CREATEDON + INT_NN,
                             FIELD_CREATEDOBJECTTIMESTAMP + INT_NN,
                             FIELD_LASTMODIFIEDON + INT,
                             FIELD_LASTMODIFIEDBYUSERNAME + TEXT,
                             FIELD_LASTMODIFIEDBYFULLNAME + TEXT,
                             FIELD_LASTMODIFIEDBYID + TEXT,
                             FIELD_LASTMODIFIEDOBJECTTIMESTAMP + INT,
                             FIELD_FIRSTVERSIONINDEX + TEXT,
                             FIELD_LASTVERSIONINDEX + TEXT,
                             FIELD_NEXTCOMMENTSEQUENCENUMBER + INT_NN,
                             between01(FIELD_STATUS),
                             FIELD_ARCHIVEDDISCUSSIONID + INT,
                             FIELD_ARCHIVELOCK + INT,
                             FIELD_PARENTCOMMENTDISCUSSIONID + INT,
                             FIELD_PARENTCOMMENTSEQUENCENUMBER + INT});
const std::string discussionIndex1Sql = dIndex(FIELD_SUMMARY, {FIELD_SUMMARY});
const std::string discussionIndex2Sql = dIndex(FIELD_CREATEDBYUSERNAME, {FIELD_CREATEDBYUSERNAME});
const std::string discussionIndex3Sql = dIndex(FIELD_CREATEDON, {FIELD_CREATEDON});
const std::string discussionIndex4Sql = dIndex(FIELD_FIRSTVERSIONINDEX, {FIELD_FIRSTVERSIONINDEX});
const std::string discussionIndex5Sql = dIndex(FIELD_LASTVERSIONINDEX, {FIELD_LASTVERSIONINDEX});
const std::string discussionIndex6Sql = dIndex(FIELD_LASTMODIFIEDON, {FIELD_LASTMODIFIEDON});
const std::string discussionIndex7Sql =
    dIndex(FIELD_LASTMODIFIEDBYFULLNAME, {FIELD_LASTMODIFIEDBYFULLNAME});
const std::string discussionIndex8Sql =
    dIndex(FIELD_LASTMODIFIEDBYUSERNAME, {FIELD_LASTMODIFIEDBYUSERNAME});
const std::string discussionIndex9Sql = dIndex(FIELD_STATUS, {FIELD_STATUS});
const std::string discussionIndex10Sql =
    dIndex(FIELD_ARCHIVEDDISCUSSIONID, {FIELD_ARCHIVEDDISCUSSIONID});
// One index over both columns serves a search by parent discussion alone or by discussion and
// sequence number together, but not by sequence number alone.
const std::string discussionIndex11Sql =
    dIndex("ParentComment", {FIELD_PARENTCOMMENTDISCUSSIONID, FIELD_PARENTCOMMENTSEQUENCENUMBER});
const std::string discussionIndex12Sql = dIndex(FIELD_CREATEDBYFULLNAME, {FIELD_CREATEDBYFULLNAME});
const std::string commentSql =
    table(TABLE_COMMENT,
          {COMMENT_FIELD_ID + KEY, COMMENT_FIELD_EXTERNALID + TEXT, COMMENT_FIELD_TEXT + TEXT_NN,
           COMMENT_FIELD_VERSIONINDEX + TEXT_NN, between01(COMMENT_FIELD_WASCURRENT),
           COMMENT_FIELD_CREATEDBYUSERNAME + TEXT_NN, COMMENT_FIELD_CREATEDBYFULLNAME + TEXT_NN,
           COMMENT_FIELD_CREATEDBYID + TEXT_NN, COMMENT_FIELD_CREATEDON + INT_NN,
           COMMENT_FIELD_CREATEDOBJECTTIMESTAMP + INT_NN, COMMENT_FIELD_DISCUSSIONID + INT_NN,
           COMMENT_FIELD_SEQUENCENUMBER + INT_NN, between01(COMMENT_FIELD_LEAVEDISCUSSIONOPEN)});
const std::string commentIndex1Sql = cIndex("ExternalId", COMMENT_FIELD_EXTERNALID);
const std::string commentIndex2Sql = cIndex(COMMENT_FIELD_TEXT, COMMENT_FIELD_TEXT);
const std::string commentIndex3Sql = cIndex(COMMENT_FIELD_VERSIONINDEX, COMMENT_FIELD_VERSIONINDEX);
const std::string commentIndex4Sql =
    cIndex(COMMENT_FIELD_CREATEDBYUSERNAME, COMMENT_FIELD_CREATEDBYUSERNAME);
const std::string commentIndex5Sql = cIndex(COMMENT_FIELD_CREATEDON, COMMENT_FIELD_CREATEDON);
const std::string commentIndex6Sql = cIndex(COMMENT_FIELD_DISCUSSIONID, COMMENT_FIELD_DISCUSSIONID);
const std::string commentIndex7Sql =
    cIndex(COMMENT_FIELD_SEQUENCENUMBER, COMMENT_FIELD_SEQUENCENUMBER);
const std::string commentIndex8Sql =
    cIndex(COMMENT_FIELD_CREATEDBYFULLNAME, COMMENT_FIELD_CREATEDBYFULLNAME);
const std::string relatedDiscussionSql =
    table(TABLE_RELATEDDISCUSSION,
          {RD_FIELD_ID + KEY, RD_FIELD_DISCUSSIONID1 + INT_NN, RD_FIELD_DISCUSSIONID2 + INT_NN});
// The pair is unique in the order stored: a second (1, 2) is refused, while (2, 1) counts as a
// different pair.
const std::string relatedDiscussionIndexSql =
    index(true, TABLE_RELATEDDISCUSSION + "_DiscussionIds_Index", TABLE_RELATEDDISCUSSION,
          {RD_FIELD_DISCUSSIONID1, RD_FIELD_DISCUSSIONID2});
const std::string insertTriggerSql = trigger();
const std::string configSql = table(TABLE_CONFIG, {CFG_FIELD_SCHEMAVERSION + TEXT_NN});
// The version row: this head, the version as a literal, ");".
const std::string configSql1 =
    "INSERT INTO " + TABLE_CONFIG + " (" + CFG_FIELD_SCHEMAVERSION + ") VALUES (";

namespace {

// The unix file system that holds the file for this process alone, from
// its first read until its last connection closes.
const char* const STORE_VFS = "unix-excl";

// A statement time-out is a failure of the running command.
int progressHandler(void*) { return CommandClock::expired() ? 1 : 0; }

// The pragma's own answer, for pragmas that report the mode they set.
int firstColumn(void* out, int n, char** values, char**)
{
    // SQLite calls this once per result row, so with several rows the last non-null value stays.
    // Returning anything but 0 would abort the statement.
    if (n > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
    return 0;
}

bool pragma(sqlite3* db, const char* sql, const char* expected)
{
    // With no expected value it is enough that the statement runs. Otherwise the answer is
    // compared as well, because SQLite can report success for a mode change it did not make and
    // answer with the mode still in force: "wal" in reply to a request for "delete" is a failure
    // here.
    std::string answer;
    if (sqlite3_exec(db, sql, expected ? firstColumn : nullptr, &answer, nullptr) != SQLITE_OK)
        return false;
    return !expected || answer == expected;
}

// The store file is the server's alone: made 0600 (SQLite gives the journal
// the same mode), and a wider mode found is narrowed.
void guardMode(const std::string& path)
{
    struct stat st;
    // lstat looks at the path itself and not at what a symbolic link points to, so a link is seen
    // as no regular file and is left alone below.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return;
        // O_EXCL makes the creation fail if the file has appeared since the check. A failure is
        // not reported here; the SQLite open that follows gives its own result. SQLite accepts the
        // empty file as a new database.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        return;
    }
    // Only the group and other bits matter: 0644 & 077 is 044, so that file is narrowed, while
    // 0600 gives 0 and returns.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
    if (::chmod(path.c_str(), 0600) == 0)
        Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways,
                                            String_Store_Mode_Narrowed__s_o.text, path.c_str(),
                                            static_cast<unsigned>(st.st_mode & 07777));
}

// A connection with the store's own functions and time limit; on a failure
// *out is null.
Message openConnection(const std::string& path, int flags, sqlite3** out)
{
    // Before SQLite's first use: its memory statistics take one lock of the
    // whole process on every allocation, which the readers would share.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    Message status;
    const int rc = sqlite3_open_v2(path.c_str(), out, flags, STORE_VFS);
    if (rc != SQLITE_OK) {
        char text[100];
        std::snprintf(text, sizeof text, String_SQLite_Open_Failed__d.text, rc);
        status = Message(text, 802, 0);
    } else if (!pragma(*out, "PRAGMA locking_mode=NORMAL;", nullptr) || !installLike(*out)) {
        status = Message(String_Database_Pragma_Failed.text, 802, 0);
    }
    if (status.failure()) {
        // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle still
        // has to be closed.
        if (*out) sqlite3_close_v2(*out);
        *out = nullptr;
        return status;
    }
    // SQLite calls the handler roughly every 1000 steps of its virtual machine, and a nonzero
    // answer interrupts the statement. The handler runs on the thread executing the statement, so
    // it sees the clock of that thread's command and stops nothing when no command is running.
    sqlite3_progress_handler(*out, 1000, progressHandler, nullptr);
    return status;
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(const std::string& file) : path(file) {}

SQLiteDatabase::~SQLiteDatabase() { closeAll(); }

SQLiteDatabase* SQLiteDatabase::instance()
{
    // Built on the first call and not deleted afterwards. The path is fixed at that moment, so
    // db_data_dir has to be set before anyone asks for the store.
    static SQLiteDatabase* store =
        new SQLiteDatabase(std::string(db_data_dir ? db_data_dir : "") + "/" + DB_v6data_file +
                           "/" + DB_relational_store_dir + "/" + DB_relational_store_file);
    return store;
}

sqlite3* SQLiteDatabase::getDb()
{
    // Opens the writer connection on first use and throws the failure as a Message. db has no lock
    // of its own, which is why openWriter calls this inside a writer's turn.
    if (!db) {
        Message status = openDb();
        if (status.failure()) throw status;
    }
    return db;
}

Message SQLiteDatabase::openDb()
{
    Message status;
    if (db) return status;
    // Has to come before SQLite opens the path, since SQLite would otherwise create a missing file
    // with its own default mode.
    guardMode(path);
    status = openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
    // The first read takes the file for this process and rolls back a
    // journal a crash left, before any reader opens it.
    if (status.success() && (!pragma(db, "PRAGMA journal_mode=DELETE;", "delete") ||
                             !pragma(db, "PRAGMA synchronous=FULL;", nullptr) ||
                             !pragma(db, "PRAGMA schema_version;", nullptr)))
        status = Message(String_Database_Pragma_Failed.text, 802, 0);
    if (status.failure()) {
        closeDb();
        return status;
    }
    // Set last, once the connection is fully configured. openWriter reads the flag under the same
    // lock without holding a turn, so it must not become true any earlier.
    std::lock_guard<std::mutex> hold(readersGuard);
    writerOpened = true;
    return status;
}

void SQLiteDatabase::closeDb()
{
    if (!db) return;
    sqlite3_close_v2(db);
    db = nullptr;
    std::lock_guard<std::mutex> hold(readersGuard);
    writerOpened = false;
}

void SQLiteDatabase::closeAll()
{
    // The pool is swapped out under the lock and closed after its release, so readersGuard is not
    // held during the closing. Connections lent to a Turn are not in the pool and are not closed
    // here.
    std::vector<sqlite3*> readers;
    {
        std::lock_guard<std::mutex> hold(readersGuard);
        readers.swap(idleReaders);
    }
    for (sqlite3* r : readers) sqlite3_close_v2(r);
    closeDb();
}

sqlite3* SQLiteDatabase::takeReader()
{
    {
        // The inner block releases the lock before a new connection is opened, so a slow open does
        // not hold up threads that could take an idle one.
        std::lock_guard<std::mutex> hold(readersGuard);
        if (!idleReaders.empty()) {
            sqlite3* r = idleReaders.back();
            idleReaders.pop_back();
            return r;
        }
    }
    // Reached only when no reader is idle. The pool therefore grows to the highest number of
    // simultaneous readers: after three at once, three connections remain for reuse until
    // closeAll.
    sqlite3* r = nullptr;
    Message status = openConnection(path, SQLITE_OPEN_READONLY, &r);
    if (status.failure()) throw status;
    return r;
}

void SQLiteDatabase::giveBackReader(sqlite3* reader)
{
    std::lock_guard<std::mutex> hold(readersGuard);
    idleReaders.push_back(reader);
}

void SQLiteDatabase::enter(bool reading)
{
    // Admits many readers or one writer, and keeps either side from starving the other. Suppose A
    // is reading and writer W waits: a new reader B queues behind W. When A leaves, W goes in;
    // when W leaves, it sets readersFirst because B is waiting, and B then goes ahead of a second
    // writer queued meanwhile.
    std::unique_lock<std::mutex> hold(turnGuard);
    if (reading) {
        ++readersWaiting;
        // A waiting writer holds back new readers unless the last writer gave them precedence;
        // without that test a steady stream of readers could keep readersIn above 0 for ever.
        turnWake.wait(hold, [this] { return !writerIn && (writersWaiting == 0 || readersFirst); });
        --readersWaiting;
        ++readersIn;
        // The last waiting reader ends the precedence. No wake-up is needed here, since this
        // reader is now inside and a writer has to wait for its leave anyway.
        if (readersWaiting == 0) readersFirst = false;
    } else {
        ++writersWaiting;
        turnWake.wait(hold, [this] { return !writerIn && readersIn == 0 && !readersFirst; });
        --writersWaiting;
        writerIn = true;
    }
}

void SQLiteDatabase::leave(bool reading)
{
    {
        std::lock_guard<std::mutex> hold(turnGuard);
        if (reading) {
            --readersIn;
        } else {
            writerIn = false;
            // Set only if a reader is waiting, so there is one to clear it again; set with none
            // waiting, it would block the writers until some reader came.
            readersFirst = readersWaiting > 0;
        }
    }
    // All waiters are woken because readers and writers wait on the same condition variable for
    // different things; waking a single one could pick a thread that has to go back to sleep while
    // another could have run.
    turnWake.notify_all();
}

void SQLiteDatabase::openWriter()
{
    // One reader at a time looks: a reader that found the connection
    // unopened while another opened it would wait for the writer's turn,
    // behind readers that came after it, and every reader after it too.
    std::lock_guard<std::mutex> opening(openGuard);
    {
        std::lock_guard<std::mutex> hold(readersGuard);
        if (writerOpened) return;
    }
    // The first opening takes a writer's turn because it sets db and may roll back a journal,
    // which must not overlap with a reader or another writer.
    enter(false);
    try {
        getDb();
    } catch (...) {
        // Without this a failed opening would leave writerIn set and block everyone. writerOpened
        // is still false, so the next reader tries again.
        leave(false);
        throw;
    }
    leave(false);
}

SQLiteDatabase::Turn::Turn(SQLiteDatabase& s, bool r) : store(s), reading(r)
{
    // Has to come before enter: openWriter may take a writer's turn, and that would wait for ever
    // for a reading turn already held by this same thread.
    if (reading) store.openWriter();
    store.enter(reading);
    // A writing turn borrows nothing, so readerDb stays null; its work goes through getDb.
    if (!reading) return;
    try {
        readerDb = store.takeReader();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the turn is
        // handed back here.
        store.leave(true);
        throw;
    }
}

SQLiteDatabase::Turn::~Turn()
{
    // The connection returns to the pool before the turn ends, so by the time a writer is admitted
    // the readers' connections are idle again.
    if (readerDb) store.giveBackReader(readerDb);
    store.leave(reading);
}

namespace {

bool fixed(sqlite3* db, const char* sql, const KorvadProtocol::CatalogueText& failure)
{
    // A failure is thrown, so the methods built on this return true or do not return at all.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw Message(failure.text, 802, 0);
    return true;
}

}  // namespace

bool SQLiteDatabase::beginTransaction()
{
    return fixed(getDb(), "BEGIN TRANSACTION;", String_Begin_Transaction_Failed);
}

bool SQLiteDatabase::endTransaction()
{
    return fixed(getDb(), "END TRANSACTION;", String_End_Transaction_Failed);
}

bool SQLiteDatabase::rollbackTransaction()
{
    return fixed(getDb(), "ROLLBACK TRANSACTION;", String_Rollback_Transaction_Failed);
}

Message SQLiteDatabase::executeSql(Query& query, const std::string& sql)
{
    return query.executeSql(sql);
}

Message SQLiteDatabase::createSchema(Query& query, const std::string& version)
{
    // Executed in this order: each table comes before its indexes, and the trigger comes after
    // both the discussion and comment tables it works on.
    const std::string* statements[] = {
        &logSql,
        &objectDiscussionSql,
        &objectDiscussionIndex1Sql,
        &objectDiscussionIndex2Sql,
        &objectDiscussionIndex3Sql,
        &objectDiscussionIndex4Sql,
        &discussionSql,
        &discussionIndex1Sql,
        &discussionIndex2Sql,
        &discussionIndex3Sql,
        &discussionIndex4Sql,
        &discussionIndex5Sql,
        &discussionIndex6Sql,
        &discussionIndex7Sql,
        &discussionIndex8Sql,
        &discussionIndex9Sql,
        &discussionIndex10Sql,
        &discussionIndex11Sql,
        &discussionIndex12Sql,
        &commentSql,
        &commentIndex1Sql,
        &commentIndex2Sql,
        &commentIndex3Sql,
        &commentIndex4Sql,
        &commentIndex5Sql,
        &commentIndex6Sql,
        &commentIndex7Sql,
        &commentIndex8Sql,
        &relatedDiscussionSql,
        &relatedDiscussionIndexSql,
        &insertTriggerSql,
        &configSql,
    };
    // One transaction: a store is either without a schema or complete.
    std::unique_ptr<Query::Transaction> transaction(query.beginTransaction());
    for (const std::string* sql : statements) {
        Message status = executeSql(query, *sql);
        // Returning early destroys the uncommitted transaction, which rolls back the tables
        // already made, so a later attempt does not meet half a schema.
        if (status.failure()) return status;
    }
    // Runs after the loop because its table is the last one created there. safeSql turns the
    // version into the literal that configSql1 leaves open.
    Message status = executeSql(query, configSql1 + Command::safeSql(version) + ");");
    if (status.failure()) return status;
    transaction->commitTransaction();
    return status;
}

}  // namespace relationaldb
