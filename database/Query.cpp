#include "database/Query.h"

#include <atomic>
#include <cstdio>
#include <exception>

#include "database/Command.h"
#include "database/ResultTokeniser.h"
#include "database/SQLiteDatabase.h"
#include "database/SQLiteQuery.h"

namespace relationaldb {

namespace {

typedef std::chrono::steady_clock Clock;

// The clock of the command running on this thread (the store's worker).
thread_local bool clockRunning = false;
thread_local Clock::time_point deadline;
std::atomic<int> limitMs{COMMAND_TIME_LIMIT_MS};

}  // namespace

CommandClock::CommandClock()
{
    if (clockRunning) return;
    clockRunning = started = true;
    deadline = Clock::now() + std::chrono::milliseconds(limitMs);
}

CommandClock::~CommandClock()
{
    if (started) clockRunning = false;
}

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
    heldTotal -= held;
    delete tokeniser;
    delete command;
}

std::atomic<size_t> Query::heldTotal{0};

void Query::noteHeld()
{
    const size_t now = result.size();
    if (now >= held)
        heldTotal += now - held;
    else
        heldTotal -= held - now;
    held = now;
}

namespace {

// The text of whatever a command threw.
Message thrownFailure(std::exception_ptr caught)
{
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
    const size_t available = result.size() - static_cast<size_t>(readPos);
    const size_t wanted = size > 0 ? static_cast<size_t>(size) : 0;
    const size_t n = available < wanted ? available : wanted;
    result.copy(buffer, n, static_cast<size_t>(readPos));
    readPos += static_cast<int>(n);
    *length = static_cast<int>(n);
    if (static_cast<size_t>(readPos) >= result.size()) {
        readPos = 0;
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
    return new SQLiteQuery(*SQLiteDatabase::instance(), command);
}

}  // namespace relationaldb
