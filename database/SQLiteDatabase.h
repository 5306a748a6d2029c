#ifndef KORVA_DATABASE_SQLITEDATABASE_H
#define KORVA_DATABASE_SQLITEDATABASE_H
// The server's connections to its relational store file,
// <data directory>/v6data/relData/store.rdb.  The server makes neither
// directory (the client does); SQLite makes the file, mode 0600.  One
// writer connection (read-write) and a few reader connections (read-only)
// share the file under a rollback journal that is deleted mode and full
// sync, so that between transactions the file alone holds everything
// committed.  The process holds the file exclusively from its first read on
// (SQLite's unix-excl file system), so no other process reads or writes it
// while the server runs; inside the process the connections lock as SQLite
// always does, and they take turns (Turn): any number of readers at once, or
// the writer alone, so that a reader never meets a write under way and
// never has to wait for one inside SQLite.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "general/catalogue.h"
#include "generic/Message.h"

struct sqlite3;

namespace relationaldb {

class Query;

KORVA_CATALOGUE(String_SQLite_Open_Failed__d, 5030, "SQLite DB Open Failed (%d)");
KORVA_CATALOGUE(String_Database_Pragma_Failed, 5031, "Database Pragma Failed");
KORVA_CATALOGUE(String_Begin_Transaction_Failed, 5032, "Begin Transaction Failed");
KORVA_CATALOGUE(String_End_Transaction_Failed, 5033, "End Transaction Failed");
KORVA_CATALOGUE(String_Rollback_Transaction_Failed, 5034, "Rollback Transaction Failed");
KORVA_CATALOGUE(String_Store_Mode_Narrowed__s_o, 5035,
                "The relational store %s had mode %o; it is narrowed to 0600");
KORVA_CATALOGUE(String_Rollback_Failed_Closed__s, 5036,
                "Rollback Transaction Failed (%s): the relational store connection is closed");

// The schema statements, built once from the store's name constants.
extern const std::string logSql, objectDiscussionSql, objectDiscussionIndex1Sql,
    objectDiscussionIndex2Sql, objectDiscussionIndex3Sql, objectDiscussionIndex4Sql, discussionSql,
    discussionIndex1Sql, discussionIndex2Sql, discussionIndex3Sql, discussionIndex4Sql,
    discussionIndex5Sql, discussionIndex6Sql, discussionIndex7Sql, discussionIndex8Sql,
    discussionIndex9Sql, discussionIndex10Sql, discussionIndex11Sql, discussionIndex12Sql,
    commentSql, commentIndex1Sql, commentIndex2Sql, commentIndex3Sql, commentIndex4Sql,
    commentIndex5Sql, commentIndex6Sql, commentIndex7Sql, commentIndex8Sql, relatedDiscussionSql,
    relatedDiscussionIndexSql, insertTriggerSql, configSql, configSql1;

class SQLiteDatabase {
public:
    explicit SQLiteDatabase(const std::string& path);
    ~SQLiteDatabase();  // closes the connections
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // The process-wide store under db_data_dir, made on first use; the file
    // is not opened before a command needs it.
    static SQLiteDatabase* instance();

    // The writer's connection, open; opens it first.  A failure is thrown
    // as a Message (error number 802) and the next call tries again.  Used
    // in the writer's turn only (or where no other thread uses the store).
    sqlite3* getDb();
    Message openDb();
    // Each runs its fixed statement or throws its failure (802).
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();
    // Closes the writer's connection (an orderly stop, or a connection left
    // in doubt); closeAll also the readers' idle ones.
    void closeDb();
    void closeAll();

    // A turn on the store: a reader's (shared with other readers, on a
    // reader connection of its own) or the writer's (alone).  A writer
    // waiting is let in before readers that come after it, and readers
    // waiting when a write ends go before the next write.
    class Turn {
    public:
        // A reader's turn opens the writer's connection first when it is
        // not open (it makes the file and settles a journal left by a
        // crash), then takes a reader connection; a failure to open either
        // is thrown as the Message getDb throws, and no turn is held.
        Turn(SQLiteDatabase& store, bool reading);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // The reader connection of a reader's turn; null for the writer's
        // (which uses getDb).
        sqlite3* reader() const { return readerDb; }

    private:
        SQLiteDatabase& store;
        bool reading;
        sqlite3* readerDb = nullptr;
    };

    bool isOpen() const { return db != nullptr; }
    const std::string& getPath() const { return path; }

    // Through the query's executeSql, so its rows go to its tokeniser.
    Message executeSql(Query& query, const std::string& sql);
    // Every table, index and the trigger, and the version row, in one
    // transaction: all of it, or nothing and the first failure.
    Message createSchema(Query& query, const std::string& version);

private:
    // Opens the writer's connection in its turn, unless it is open.
    void openWriter();
    void enter(bool reading);
    void leave(bool reading);
    sqlite3* takeReader();
    void giveBackReader(sqlite3* reader);

    sqlite3* db = nullptr;  // the writer's; used only in the writer's turn
    std::string path;

    std::mutex turnGuard;
    std::condition_variable turnWake;
    int readersIn = 0, readersWaiting = 0, writersWaiting = 0;
    bool writerIn = false;
    bool readersFirst = false;  // a write ended with readers waiting

    std::mutex openGuard;  // openWriter's, taken before the others
    std::mutex readersGuard;
    std::vector<sqlite3*> idleReaders;
    bool writerOpened = false;  // db is open (readers ask under readersGuard)
};

}  // namespace relationaldb

#endif
