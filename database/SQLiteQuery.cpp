/*
 * Runs a command's SQL on the store, one statement at a time. executeCommand takes a turn, keeps
 * that turn's reader connection (or none, for a writer) while the base class runs the command, and
 * the statements then go through run on whichever connection connection() picks. Rows pass from
 * run through callback to the tokeniser, and a refusal comes back in rowMessage. Writes can be
 * wrapped in an SQLiteTransaction, which must end within the writer's turn.
 */
#include "database/SQLiteQuery.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <vector>

#include "database/ResultTokeniser.h"
#include "database/SQLiteDatabase.h"
#include "general/debug.h"

namespace relationaldb {

// ---- transaction -------------------------------------------------------------

SQLiteQuery::SQLiteTransaction::SQLiteTransaction(SQLiteDatabase& store) : database(store)
{
    database.beginTransaction();
}

SQLiteQuery::SQLiteTransaction::~SQLiteTransaction()
{
    // The isOpen test comes first because getDb would open a closed connection again, and could
    // throw out of this destructor.
    if (!inTransaction || !database.isOpen()) return;
    sqlite3* db = database.getDb();
    // SQLite may have rolled back already (an interrupted statement).
    if (sqlite3_get_autocommit(db)) return;
    if (sqlite3_exec(db, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr) == SQLITE_OK) return;
    // A connection left in doubt is closed; the next command opens it again,
    // and SQLite rolls the journal back then.
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways,
                                        String_Rollback_Failed_Closed__s.text, sqlite3_errmsg(db));
    database.closeDb();
}

void SQLiteQuery::SQLiteTransaction::commitTransaction()
{
    if (!inTransaction) {
        vrn_assert_fn("inTransaction", "SQLiteQuery", 705);
        return;
    }
    // A failed commit throws here, so inTransaction stays true and the destructor still rolls
    // back.
    database.endTransaction();
    inTransaction = false;
}

// ---- query --------------------------------------------------------------------

SQLiteQuery::SQLiteQuery(SQLiteDatabase& store, const Command* made) : Query(made), database(store)
{}

SQLiteQuery::~SQLiteQuery() = default;

Query::Transaction* SQLiteQuery::beginTransaction()
{
    // A reader's connection takes no write lock: a command that reads only
    // has no transaction.
    if (reader) throw Message(String_Begin_Transaction_Failed.text, 802, 0);
    // The holder must delete this object, and deleting it uncommitted is what rolls back. If BEGIN
    // throws, nothing is returned.
    return new SQLiteTransaction(database);
}

sqlite3* SQLiteQuery::connection() { return reader ? reader : database.getDb(); }

Message SQLiteQuery::executeCommand()
{
    if (executed) return Message();
    // Declared outside the try so that the turn lasts for the whole command and is given up on
    // return, after reader is cleared.
    std::unique_ptr<SQLiteDatabase::Turn> turn;
    try {
        turn.reset(new SQLiteDatabase::Turn(database, readsOnly()));
    } catch (const Message& failure) {
        // The store cannot be opened: the command's failure, as if it had
        // run and met it.
        executed = true;
        return failure;
    }
    reader = turn->reader();
    Message status = Query::executeCommand();
    reader = nullptr;
    return status;
}

namespace {

class Prepared {
public:
    ~Prepared() { sqlite3_finalize(statement); }
    sqlite3_stmt* statement = nullptr;
};

// Accepts spaces and the characters from tab to carriage return. After "SELECT 1;" a newline
// passes, but a further ";" or an SQL comment does not.
bool onlyWhiteSpace(const char* text, const char* end)
{
    for (; text < end; ++text)
        if (*text != ' ' && (*text < '\t' || *text > '\r')) return false;
    return true;
}

Message sqlFailure(sqlite3* db)
{
    // The progress handler interrupts, the store's own functions fail with
    // the same text: either way the limit is what stopped the statement.
    if (CommandClock::expired()) return CommandClock::limitFailure();
    return Message(sqlite3_errmsg(db), 0, 0);
}

}  // namespace

Message SQLiteQuery::run(const std::string& sql, bool withRows)
{
    sqlite3* db = connection();
    if (CommandClock::expired()) return CommandClock::limitFailure();
    Prepared prepared;
    const char* tail = nullptr;
    const char* end = sql.data() + sql.size();
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &prepared.statement,
                                &tail);
    if (rc != SQLITE_OK) return sqlFailure(db);
    // Only the first statement has been compiled and nothing stepped, so a refusal here leaves the
    // store unchanged.
    if (!tail || !onlyWhiteSpace(tail, end)) return Message(String_Second_Statement.text, 0, 0);
    sqlite3_stmt* st = prepared.statement;
    if (!st) return Message();  // white space only
    const int n = sqlite3_column_count(st);
    // One slot more than the columns, so a null follows the last value: 3 columns give 4 slots.
    std::vector<char*> values(static_cast<size_t>(n) + 1, nullptr);
    std::vector<char*> names(static_cast<size_t>(n) + 1, nullptr);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Unwanted rows are still stepped over, because the statement is complete only at
        // SQLITE_DONE.
        if (!withRows) continue;
        for (int i = 0; i < n; ++i) {
            // SQLite owns this text and may free it at the next step, so the tokeniser must copy
            // what it keeps. An SQL NULL arrives as a null pointer.
            values[i] =
                const_cast<char*>(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            names[i] = const_cast<char*>(sqlite3_column_name(st, i));
        }
        if (callback(this, n, values.data(), names.data()) != 0) {
            Message refused = rowMessage;
            rowMessage = Message();
            return refused;
        }
    }
    if (rc != SQLITE_DONE) return sqlFailure(db);
    return Message();
}

int SQLiteQuery::callback(void* query, int columnCount, char** values, char** names)
{
    SQLiteQuery* self = static_cast<SQLiteQuery*>(query);
    self->rowMessage =
        self->tokeniser ? self->tokeniser->tokenise(columnCount, values, names) : Message();
    // Checked after the row is tokenised; a result of exactly MAX_RESULT_BYTES still passes.
    if (self->rowMessage.success() && self->resultSize() > static_cast<size_t>(MAX_RESULT_BYTES)) {
        char text[200];
        std::snprintf(text, sizeof text, String_Result_Too_Large__d.text, MAX_RESULT_BYTES);
        self->rowMessage = Message(text, 0, 0);
    }
    if (self->rowMessage.success()) self->rowMessage = self->heldLimit();
    return self->rowMessage.success() ? 0 : 1;
}

Message SQLiteQuery::executeSql(const std::string& sql)
{
    if (tokeniser) tokeniser->initTokeniser();
    Message status = run(sql, true);
    if (tokeniser) tokeniser->closeTokeniser();
    return status;
}

namespace {

// SQLite row ids have 64 bits: 2147483647 is accepted, 2147483648 is refused and rowId left
// untouched. The row is already inserted by then, so undoing it is up to the transaction.
Message rowIdOf(sqlite3* db, int& rowId)
{
    const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
    if (id < INT_MIN || id > INT_MAX) {
        char text[200];
        std::snprintf(text, sizeof text, String_Row_Id_Out_Of_Range__lld.text,
                      static_cast<long long>(id));
        return Message(text, 0, 0);
    }
    rowId = static_cast<int>(id);
    return Message();
}

}  // namespace

Message SQLiteQuery::executeInsertSql(const std::string& sql, int& rowId)
{
    Message status = run(sql, false);
    if (status.failure()) return status;
    // The last row id is kept per connection, so it must be asked of the one that ran the insert.
    return rowIdOf(connection(), rowId);
}

Message SQLiteQuery::executeConditionalInsertSql(const std::string& sql, int& rowId)
{
    Message status = run(sql, false);
    if (status.failure()) return status;
    sqlite3* db = connection();
    const int changed = sqlite3_changes(db);
    // With no row inserted, SQLite would still report the id of an earlier insert, so rowId is set
    // to -1 instead.
    if (changed == 0) {
        rowId = -1;
        return Message(String_Insert_Stale.text, 0, 0);
    }
    if (changed > 1) throw Message(String_More_Than_One_Row.text, 0, 0);
    return rowIdOf(db, rowId);
}

}  // namespace relationaldb
