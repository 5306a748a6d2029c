// Cache requests: commit or roll back the session's top cache level.
#include "server/servercache.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/TokenReader.h"
#include "database/filecache.h"
#include "general/debug.h"
#include "general/strings.h"
#include "integration/DataChangeNotifications.h"
#include "server/korvad_workers.h"
#include "server/protoper.h"

namespace KorvadProtocol {

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Flush threads of the commits: enough for the flushes of many commits to
// reach the disk together, where the file system joins them (a flush that
// waits to share another's holds its thread meanwhile).
constexpr int kFlushThreads = 16;

// Texts that failing operations hand back may be pooled; once sent they go
// back to the pool (catalogue texts are left alone).
void releaseText(const char* text)
{
    if (text && Str_PoolCount(text) > 0) Str_Destroy(text);
}

dbp_arg* argOf(const dbp_packet* request, unsigned i, int kind)
{
    dbp_arg* arg = dbp_getArg(request, i);
    return arg && arg->kind == kind ? arg : nullptr;
}

// The notification of a commit that happened.
void sendNotification(const char* text)
{
    if (Str_Null(text) || !DataChangeNotifications::areDcnsEnabled()) return;
    // The commit has happened and its reply is out: a text that cannot be
    // read only loses its notification.
    try {
        std::string copy(text);
        TokenReader reader(copy);
        DataChangeNotifications::sendDcn(reader);
    } catch (...) {
        logger()->write(Debug::Logger::LogAlways,
                        "Change notification not sent: unreadable text\n");
    }
}

// Close: the commit runs now, and the reply tells how it went.  A commit
// that has to wait for a lock leaves the session asleep with this request
// parked; it runs again (and the commit goes on) when the lock is granted
// or the wait has timed out.
const char* closeCache(dbp_packet* request, Process* session, bool pop, const char* text)
{
    // A notification text that would forge items refuses the commit with it.
    if (const char* refused = DataChangeNotifications::checkDcnRequest(text)) {
        const char* result = serverReturnPacket(nullptr, request->packetClass, request->packetType,
                                                nullptr, refused, 1, session);
        releaseText(refused);
        return result;
    }
    // The commit's flushes run on the flush threads: the session waits
    // parked (its locks held) and the loop serves the others meanwhile.
    // The request runs again when they are done and then replies.
    bool inFlight = false;
    auto ticket = std::make_shared<WorkerTicket>(0);
    const char* failure = db_close_cache_async(
        session, pop ? 1 : 0,
        [ticket] {
            if (*ticket) sessionForTicket(*ticket);
        },
        &inFlight);
    if (inFlight) {
        if (!stillWaitingForWorker(session)) *ticket = parkSession(session);
        return nullptr;  // no reply yet
    }
    if (!failure && (db_cache_commit_waiting(session) || session->state == PROC_WAIT_LOCK))
        return nullptr;  // no reply yet
    if (failure) {
        logger()->write(Debug::Logger::LogAlways, "Commit failed (%s): %s\n", failure,
                        session->getLogDescription().c_str());
        const char* result = serverReturnPacket(nullptr, request->packetClass, request->packetType,
                                                nullptr, failure, 1, session);
        releaseText(failure);
        return result;
    }
    dbp_packet* reply = dbp_successPacket(request, 0);
    const char* result = serverReturnPacket(reply, request->packetClass, request->packetType,
                                            nullptr, nullptr, reply ? 0 : 1, session);
    sendNotification(text);
    return result;
}

WorkerQueue& flushWorker()
{
    // Never destroyed: stopWorkerQueues joins its threads at the server's stop.
    static WorkerQueue* const queue = new WorkerQueue("flush", kFlushThreads);
    return *queue;
}

}  // namespace

void serverInstallCommitFlushes()
{
    flushWorker();  // its threads start now, before any client
    db_set_flush_runner(
        [](const std::vector<std::shared_ptr<FlushJob>>& jobs, std::function<void()> done) {
            // Each flush a job of its own, so that the commit's flushes run side
            // by side; the commit goes on when the last is back.
            auto left = std::make_shared<size_t>(jobs.size());
            auto next = std::make_shared<std::function<void()>>(std::move(done));
            for (const std::shared_ptr<FlushJob>& job : jobs)
                flushWorker().submit([job] { db_run_flush(*job); },
                                     [left, next] {
                                         if (--*left == 0) (*next)();
                                     });
        });
}

const char* serverProcessCachePacket(dbp_packet* request, Process* session)
{
    if (!request || !session) return String_Protocol_Argument_Error.text;
    const char requestClass = request->packetClass;
    const char requestType = request->packetType;
    dbp_arg* popArg = argOf(request, 0, 'I');
    dbp_arg* textArg = request->argCount == 2 ? argOf(request, 1, 'S') : nullptr;
    if ((request->argCount != 1 && request->argCount != 2) || !popArg ||
        (request->argCount == 2 && !textArg))
        return serverReturnPacket(nullptr, requestClass, requestType,
                                  String_Protocol_Argument_Error.text, nullptr, 1, session);
    const bool pop = popArg->value.integer != 0;

    switch (requestType) {
    case 'A': {
        db_abandon_cache_(session, pop ? 1 : 0);
        dbp_packet* reply = dbp_successPacket(request, 0);
        return serverReturnPacket(reply, requestClass, requestType, nullptr, nullptr, reply ? 0 : 1,
                                  session);
    }
    case 'C': return closeCache(request, session, pop, textArg ? textArg->value.string : nullptr);
    default:
        return serverReturnPacket(nullptr, requestClass, requestType, String_Protocol_Error.text,
                                  nullptr, 1, session);
    }
}

}  // namespace KorvadProtocol
