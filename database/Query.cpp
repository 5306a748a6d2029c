/*
 * Runs one command for a query, keeps the result text it builds and hands that text out in pieces,
 * under limits on time and on memory. fillBuffer drives the path: executeCommand runs the command
 * against a thread-local deadline, a success goes on to copyToBuffer, and a failure is first
 * turned into an error record that is copied the same way. After the copy, the size of the
 * remaining text is carried into atomic totals for the server, the user and the session, which
 * heldLimit compares with their bounds.
 */
#include "database/Query.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "database/Command.h"
#include "database/ResultTokeniser.h"
#include "database/SQLiteDatabase.h"
#include "database/SQLiteQuery.h"

namespace relationaldb {

namespace {

typedef std::chrono::steady_clock Clock;

// The clock of the command running on this thread (the store's worker).
thread_local bool clockRunning = false;
// Meaningful only while clockRunning is true on the same thread.
thread_local Clock::time_point deadline;
std::atomic<int> limitMs{COMMAND_TIME_LIMIT_MS};

}  // namespace

CommandClock::CommandClock()
{
    // A clock made inside another leaves started false, so it neither extends the outer deadline
    // nor stops the outer clock when it is destroyed.
    if (clockRunning) return;
    clockRunning = started = true;
    deadline = Clock::now() + std::chrono::milliseconds(limitMs);
}

CommandClock::~CommandClock()
{
    if (started) clockRunning = false;
}

// False on a thread with no running clock. With a limit of 0 the deadline is the starting moment,
// so the first check already reports expiry.
bool CommandClock::expired() { return clockRunning && Clock::now() >= deadline; }

Message CommandClock::limitFailure()
{
    char text[200];
    std::snprintf(text, sizeof text, String_Command_Time_Limit__d.text, limitMs.load());
    return Message(text, 0, 0);
}

void CommandClock::setLimit(int milliseconds) { limitMs = milliseconds < 0 ? 0 : milliseconds; }

int CommandClock::limit() { return limitMs; }

Query::Transaction::~Transaction() = default;

Query::Query(const Command* made)
    : command(made), tokeniser(made ? made->createTokeniser(result) : nullptr)
{}

Query::~Query()
{
    // Subtracts held rather than result.size(), because held is exactly what this query last added
    // to the totals.
    heldTotal -= held;
    if (userHeld) userHeld->bytes -= held;
    if (sessionHeld) sessionHeld->bytes -= held;
    delete tokeniser;
    delete command;
}

std::atomic<size_t> Query::heldTotal{0};

bool Query::readsOnly() const { return command && command->readsOnly(); }

void Query::noteHeld()
{
    const size_t now = result.size();
    // The totals move by the difference since the last call: with held at 100, a result of 250
    // adds 150 and a later empty one subtracts 250. The two branches keep the unsigned subtraction
    // from wrapping.
    for (std::atomic<size_t>* total : {&heldTotal, userHeld ? &userHeld->bytes : nullptr,
                                       sessionHeld ? &sessionHeld->bytes : nullptr}) {
        if (!total) continue;
        if (now >= held)
            *total += now - held;
        else
            *total -= held - now;
    }
    held = now;
}

void Query::setHolders(std::shared_ptr<HeldAccount> user, std::shared_ptr<HeldAccount> session)
{
    // The bytes already counted move from the old accounts to the new ones; heldTotal stays as it
    // is, since the query holds the same amount.
    if (userHeld) userHeld->bytes -= held;
    if (sessionHeld) sessionHeld->bytes -= held;
    userHeld = std::move(user);
    sessionHeld = std::move(session);
    if (userHeld) userHeld->bytes += held;
    if (sessionHeld) sessionHeld->bytes += held;
}

Message Query::heldLimit()
{
    noteHeld();
    // Tried from the narrowest share to the widest, so the message names the session before the
    // user and the user before the server. A total equal to its bound still passes.
    struct Limit {
        const std::atomic<size_t>* total;
        int bound;
        const char* text;
    } limits[] = {
        {sessionHeld ? &sessionHeld->bytes : nullptr, MAX_SESSION_HELD_BYTES,
         String_Session_Share_Held__d.text},
        {userHeld ? &userHeld->bytes : nullptr, MAX_USER_HELD_BYTES,
         String_User_Share_Held__d.text},
        {&heldTotal, MAX_HELD_RESULT_BYTES, String_Results_Held_Too_Large__d.text},
    };
    for (const Limit& limit : limits) {
        if (!limit.total || *limit.total <= static_cast<size_t>(limit.bound)) continue;
        char text[300];
        std::snprintf(text, sizeof text, limit.text, limit.bound);
        return Message(text, 0, 0);
    }
    return Message();
}

std::shared_ptr<HeldAccount> HeldAccount::of(const std::string& key)
{
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<HeldAccount>> accounts;
    std::lock_guard<std::mutex> hold(guard);
    // The map keeps weak pointers, so an account lives only as long as something outside holds it.
    // A key seen for the first time gets an empty slot here, which lock() reports as null.
    std::weak_ptr<HeldAccount>& slot = accounts[key];
    std::shared_ptr<HeldAccount> account = slot.lock();
    if (account) return account;
    // Forget the accounts no query holds any more.
    for (auto it = accounts.begin(); it != accounts.end();)
        it = it->second.expired() && it->first != key ? accounts.erase(it) : std::next(it);
    account = std::make_shared<HeldAccount>();
    accounts[key] = account;
    return account;
}

namespace {

// The text of whatever a command threw.
Message thrownFailure(std::exception_ptr caught)
{
    // Rethrowing lets one function sort the exception by type. A thrown success is made a failure,
    // so that fillBuffer does not hand out a result whose command was cut short.
    try {
        std::rethrow_exception(caught);
    } catch (const Message& m) {
        return m.failure() ? m : Message("a command threw a success", 0, 0);
    } catch (const std::exception& e) {
        return Message(e.what(), 0, 0);
    } catch (const char* text) {
        return Message(text ? text : "", 0, 0);
    } catch (...) {
        return Message("unknown exception", 0, 0);
    }
}

}  // namespace

Message Query::executeCommand()
{
    if (executed) return Message();
    // Set first: whatever happens, the command never runs twice.
    executed = true;
    if (!command) return Message();
    Message status;
    try {
        // The clock covers the command alone; it has stopped before the tokeniser is closed or an
        // error record is written.
        CommandClock clock;
        status = command->executeSql(this);
    } catch (...) {
        status = thrownFailure(std::current_exception());
    }
    // A tokeniser the command left open is completed now.
    if (tokeniser) tokeniser->closeTokeniser();
    return status;
}

Message Query::fillBuffer(int size, char* buffer, int* length)
{
    // Later calls get success from executeCommand without a new run, so they go on copying,
    // whether the text is rows or an error record.
    Message status = executeCommand();
    status = status.success() ? copyToBuffer(size, buffer, length)
                              : fillBufferWithError(size, buffer, length, status);
    noteHeld();
    return status;
}

Message Query::copyToBuffer(int size, char* buffer, int* length)
{
    *length = 0;
    if (done) return Message();
    // A result of 10 bytes read with size 4 gives 4, 4 and 2. One of 8 bytes gives 4, 4 and then
    // 0, because the second call sets done.
    const size_t available = result.size() - static_cast<size_t>(readPos);
    const size_t wanted = size > 0 ? static_cast<size_t>(size) : 0;
    const size_t n = available < wanted ? available : wanted;
    result.copy(buffer, n, static_cast<size_t>(readPos));
    readPos += static_cast<int>(n);
    *length = static_cast<int>(n);
    if (static_cast<size_t>(readPos) >= result.size()) {
        readPos = 0;
        // Swapping with a temporary frees the memory at once, where clear() would usually keep the
        // capacity.
        std::string().swap(result);
        done = true;
    }
    return Message();
}

Message Query::fillBufferWithError(int size, char* buffer, int* length, const Message& error)
{
    *length = 0;
    if (!tokeniser) return FacilityMessage<801>(error.getEntryText(-1), 6);
    Message status;
    try {
        // executeCommand has closed the writer by now, and tokeniseError needs an open one to
        // produce its record.
        tokeniser->initTokeniser();
        status = tokeniser->tokeniseError(error);
    } catch (...) {
        status = thrownFailure(std::current_exception());
    }
    tokeniser->closeTokeniser();
    if (status.success()) return copyToBuffer(size, buffer, length);
    return status;
}

void Query::reset()
{
    executed = false;
    done = false;
    readPos = 0;
    result.clear();
    noteHeld();
}

Message StoredProcedureQuery::executeCommand()
{
    if (executed) return Message();
    executed = true;
    Message status = command ? command->executeSproc(this) : Message();
    if (tokeniser) tokeniser->closeTokeniser();
    return status;
}

Query* QueryFactory::createQuery(const Command* command)
{
    // The caller owns the new query, which in turn deletes the command it was given.
    return new SQLiteQuery(*SQLiteDatabase::instance(), command);
}

}  // namespace relationaldb
