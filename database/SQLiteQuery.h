#ifndef KORVA_DATABASE_SQLITEQUERY_H
#define KORVA_DATABASE_SQLITEQUERY_H
// A query on the SQLite store.  Every SQL text is one statement, prepared
// and stepped; a text holding a second statement is refused before anything
// runs.  Result rows go to the command's tokeniser.

#include <string>

#include "database/Query.h"
#include "general/catalogue.h"

namespace relationaldb {

class SQLiteDatabase;
}  // namespace relationaldb
struct sqlite3;
namespace relationaldb {

KORVA_CATALOGUE(String_Insert_Stale, 5060, "Insert failed due to stale data");
KORVA_CATALOGUE(String_More_Than_One_Row, 5061, "More than one row inserted - ERROR");
KORVA_CATALOGUE(String_Second_Statement, 5062,
                "The SQL text holds more than one statement; nothing was run");
KORVA_CATALOGUE(String_Row_Id_Out_Of_Range__lld, 5063,
                "The new row id %lld is outside the range of a signed 32-bit integer");

class SQLiteQuery : public Query {
public:
    class SQLiteTransaction : public Query::Transaction {
    public:
        // Runs BEGIN; its failure is thrown.
        explicit SQLiteTransaction(SQLiteDatabase& database);
        // Rolls back an uncommitted transaction; never throws.
        ~SQLiteTransaction() override;
        void commitTransaction() override;

    private:
        SQLiteDatabase& database;
        bool inTransaction = true;
    };

    SQLiteQuery(SQLiteDatabase& database, const Command* command);
    ~SQLiteQuery() override;

    Transaction* beginTransaction() override;
    Message executeSql(const std::string& sql) override;
    Message executeInsertSql(const std::string& sql, int& rowId) override;
    Message executeConditionalInsertSql(const std::string& sql, int& rowId) override;
    // Runs the command in a turn on the store: a reader's for a command
    // that only reads, else the writer's.
    Message executeCommand() override;

    // One result row for the tokeniser; non-zero stops the statement.
    static int callback(void* query, int columnCount, char** values, char** names);

private:
    // Runs one statement; rows go to callback when withRows.
    Message run(const std::string& sql, bool withRows);
    // The connection of the running command: its reader connection, or
    // the writer's.
    sqlite3* connection();

    SQLiteDatabase& database;
    sqlite3* reader = nullptr;  // while a reading command runs
    Message rowMessage;
};

}  // namespace relationaldb

#endif
