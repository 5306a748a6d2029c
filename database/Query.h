#ifndef KORVA_DATABASE_QUERY_H
#define KORVA_DATABASE_QUERY_H
// A query runs one relational command once and hands its result text out
// in chunks; a failure becomes the result (an "Error" record) or, for a
// tokeniser without a writer, the failure fillBuffer returns.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "general/catalogue.h"
#include "generic/Message.h"

namespace relationaldb {

class Command;
class ResultTokeniser;
class StoredProcedureQuery;

KORVA_CATALOGUE(String_Command_Time_Limit__d, 5010,
                "The command was stopped at its time limit of %d milliseconds");
KORVA_CATALOGUE(String_Result_Too_Large__d, 5011,
                "The result is larger than the limit of %d bytes");
KORVA_CATALOGUE(String_Results_Held_Too_Large__d, 5012,
                "The open queries hold more than %d bytes of results; close some and try again");

// Largest result text a command may build.
constexpr int MAX_RESULT_BYTES = 32 * 1024 * 1024;
KORVA_CATALOGUE(String_Session_Share_Held__d, 5013,
                "The open queries of this session hold more than its share of %d bytes of "
                "results; close some and try again");
KORVA_CATALOGUE(String_User_Share_Held__d, 5014,
                "The open queries of this user hold more than the user's share of %d bytes of "
                "results; close some and try again");

// Largest total of result text the open queries of the server hold
// together: each may hold MAX_RESULT_BYTES, and a client keeping many open
// would exhaust the server's memory.
constexpr int MAX_HELD_RESULT_BYTES = 256 * 1024 * 1024;
// What the open queries of one user, and of one session, may hold of that:
// never all of it, so that one user leaves room for the others.
constexpr int MAX_USER_HELD_BYTES = MAX_HELD_RESULT_BYTES / 2;
constexpr int MAX_SESSION_HELD_BYTES = MAX_HELD_RESULT_BYTES / 4;

// The result text the open queries of one holder (a user, a session) hold.
class HeldAccount {
public:
    // The account of this key, shared by every query that holds it now.
    static std::shared_ptr<HeldAccount> of(const std::string& key);
    std::atomic<size_t> bytes{0};
};
// Time a command may run, on the monotonic clock.
constexpr int COMMAND_TIME_LIMIT_MS = 5000;

// The running command's deadline.  A clock made while none runs starts it;
// the store's progress handler and each statement check it.
class CommandClock {
public:
    CommandClock();
    ~CommandClock();
    CommandClock(const CommandClock&) = delete;
    CommandClock& operator=(const CommandClock&) = delete;

    static bool expired();
    static Message limitFailure();
    // For tests; COMMAND_TIME_LIMIT_MS is the default.
    static void setLimit(int milliseconds);
    static int limit();

private:
    bool started = false;
};

class Query {
public:
    // Open while the object exists; committed by commitTransaction, rolled
    // back when destroyed uncommitted.
    class Transaction {
    public:
        virtual ~Transaction();
        virtual void commitTransaction() = 0;
    };

    // Takes the command over and makes its tokeniser bound to the result.
    explicit Query(const Command* command);
    virtual ~Query();  // the tokeniser first, then the command
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    virtual Transaction* beginTransaction() = 0;
    virtual Message executeSql(const std::string& sql) = 0;
    virtual Message executeInsertSql(const std::string& sql, int& rowId) = 0;
    virtual Message executeConditionalInsertSql(const std::string& sql, int& rowId) = 0;
    // Runs the command once; every exception becomes a failure.
    virtual Message executeCommand();

    // Runs the command on the first call; copies the next at most size
    // bytes of the result into buffer and sets *length; a length below size
    // means the result is exhausted.
    virtual Message fillBuffer(int size, char* buffer, int* length);
    Message copyToBuffer(int size, char* buffer, int* length);
    Message fillBufferWithError(int size, char* buffer, int* length, const Message& error);
    void reset();

    size_t resultSize() const { return result.size(); }
    // The user and the session whose query this is, for their shares of
    // the held results (none: only the server's cap applies).
    void setHolders(std::shared_ptr<HeldAccount> user, std::shared_ptr<HeldAccount> session);
    // The failure when this query's result, as it is now, takes more than
    // its session's or user's share or the server's cap; success otherwise.
    Message heldLimit();
    ResultTokeniser* getTokeniser() const { return tokeniser; }
    // Whether its command only reads the store.
    bool readsOnly() const;

protected:
    // The held total follows this query's result.
    void noteHeld();

    std::string result;
    int readPos = 0;
    bool done = false;
    bool executed = false;
    const Command* command;
    ResultTokeniser* tokeniser;

private:
    size_t held = 0;
    static std::atomic<size_t> heldTotal;  // queries run on the workers, and close on the loop
    std::shared_ptr<HeldAccount> userHeld, sessionHeld;
};

// Runs a command's stored-procedure form; nothing makes one.
class StoredProcedureQuery : public Query {
public:
    using Query::Query;
    Message executeCommand() override;
};

class QueryFactory {
public:
    // A new SQLiteQuery over the store that owns the command.
    static Query* createQuery(const Command* command);
};

}  // namespace relationaldb

#endif
