// The main loop, its five-second housekeeping, the end of a session and the
// session-wide queries of the Management requests.
//
// One thread serves every session.  Each pass builds a poll set of the
// listening connection, the child wake-up pipe and every session that waits
// for input or output, waits (not at all while a session is runnable),
// accepts, notices broken and writable connections, then serves the ready
// sessions in list order; a served session moves to the tail so that every
// session gets its turn.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/protocol.h"
#include "general/ISocket.h"
#include "general/KorvaException.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "general/sys_if_unix.h"
#include "server/korvad.h"
#include "server/korvad_startup.h"
#include "server/protoper.h"
#include "server/ssystem.h"

namespace KorvadProtocol {

int runnable_procs = 0;
bool shutdownserver = false;
int lConnId = 0;
int reconnect_timeout = 60;
int inactiveClientPollInterval = 120;

namespace {

constexpr short READABLE = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr short WRITABLE = POLLOUT | POLLWRNORM | POLLWRBAND;
constexpr short FAILED = POLLERR | POLLNVAL;
constexpr int HOUSEKEEPING_PERIOD = 5;

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

time_t nextHousekeeping = 0;

// The poll set of one pass and, per session polled, its entry.  Kept across
// passes so that they allocate only when the number of sessions grows.
std::vector<pollfd> pollSet;
struct Polled {
    Process* session;
    size_t entry;
};
std::vector<Polled> polled;
std::vector<Process*> walk;
// Sessions freed by KillProcess during the current walk: the walk's copy of
// the list must not touch them.
std::vector<Process*> freedDuringWalk;

int sessionFd(const Process* p)
{
    if (!p || !p->stream) return -1;
    return p->stream->isClient() ? p->stream->sd() : p->stream->sd_client();
}

// Poll entry of each descriptor polled in this pass (-1: none).
std::vector<int> entryOfFd;

void indexEntry(int fd, size_t entry)
{
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= entryOfFd.size())
        entryOfFd.resize(static_cast<size_t>(fd) + 1, -1);
    entryOfFd[fd] = static_cast<int>(entry);
}

pollfd* entryOf(const Process* p)
{
    const int fd = sessionFd(p);
    if (fd < 0 || static_cast<size_t>(fd) >= entryOfFd.size() || entryOfFd[fd] < 0) return nullptr;
    pollfd& entry = pollSet[entryOfFd[fd]];
    return entry.fd == fd ? &entry : nullptr;
}

// The poll result of a session in this pass, 0 when it was not polled.
short eventsOf(const Process* p)
{
    const pollfd* entry = entryOf(p);
    return entry ? entry->revents : 0;
}

void clearEventsOf(const Process* p)
{
    if (pollfd* entry = entryOf(p)) entry->revents = 0;
}

// A peer that hung up is read so that the receive notices it; otherwise a
// bare POLLHUP would wake every pass without the session ever running.
bool isReadable(short events) { return (events & (READABLE | POLLHUP)) != 0; }

bool wasFreed(const Process* p)
{
    return std::find(freedDuringWalk.begin(), freedDuringWalk.end(), p) != freedDuringWalk.end();
}

dbp_packet* idleProbe()
{
    static dbp_packet* probe = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0);
    return probe;
}

void acceptClient(IPC* listener)
{
    logger()->write(3, "Attempting to accept new connection\n");
    const char* failed = ipcAccept(listener);
    IPC* client = failed ? nullptr : ipcGetServerClient(listener);
    if (!client) {
        std::string described;
        if (listener->clientSock) described = listener->clientSock->getTextualDescription();
        logger()->writeLn(Debug::Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket",
                          failed ? failed : "", listener->peerName ? listener->peerName : "",
                          described.c_str());
        return;
    }
    Process* session = new Process(client);
    logger()->writeLn(Debug::Logger::LogMinimal, "Successfully accepted %s",
                      session->getLogDescription().c_str());
    procs.append(session);
}

// The session's sending side is shut so that the client sees the end
// before the record goes; a session already shut down is ended.
void closeSession(Process* p)
{
    if (p->state == PROC_SHUTDOWN) {
        KillProcess(p);
        return;
    }
    if (p->stream && p->stream->shutdownSocket(SHUT_WR)) {
        if (!p->stream->isAccepted())
            logger()->writeLn(Debug::Logger::LogAlways, "Shutdown IPC should be accepted");
        p->state = PROC_SHUTDOWN;
        return;
    }
    KillProcess(p);
}

// RunProcess, with any exception that escapes it ending only this session.
const char* serve(Process* p)
{
    try {
        return RunProcess(p);
    } catch (...) {
        const std::string text = exceptionText(std::current_exception(), false);
        logger()->writeLn(Debug::Logger::LogAlways, "Exception while serving %s: %s",
                          p->getLogDescription().c_str(), text.c_str());
        return String_Protocol_Error.text;
    }
}

// Releases what the deferred work of the session still holds.
void dropDeferredWork(Process* p)
{
    DeferredData& d = p->deferredData;
    if (d.notification) Str_Delete_Ex(nullptr, d.notification);
    if (d.lockName) Str_Delete_Ex(nullptr, d.lockName);
    if (d.data) dbp_disposeData(d.data);
    d.notification = nullptr;
    d.lockName = nullptr;
    d.data = nullptr;
}

// One pass; -1 to go on, else the loop's result.
int onePass(IPC* listener)
{
    if (shutdownserver) return 0;
    if (!listener->descriptorsValid()) logger()->write(1, "KORVAD server IPC has invalid socket\n");

    // The poll set.
    for (const pollfd& entry : pollSet)
        if (entry.fd >= 0 && static_cast<size_t>(entry.fd) < entryOfFd.size())
            entryOfFd[entry.fd] = -1;
    pollSet.clear();
    polled.clear();
    pollSet.push_back(pollfd{listener->sd(), READABLE, 0});
    const int wakeFd = server_child_wakeup_fd();
    if (wakeFd != -1) pollSet.push_back(pollfd{wakeFd, READABLE, 0});
    int runnableCounted = 0;
    for (Process* p = procs.head; p;) {
        Process* next = p->next;
        if (p->state == PROC_HALTED) {
            KillProcess(p);
            p = next;
            continue;
        }
        if (p->state == PROC_INITIALIZING) p->state = PROC_WAIT_INPUT;
        short mask = 0;
        if (p->state == PROC_WAIT_INPUT || p->state == PROC_SHUTDOWN)
            mask = READABLE;
        else if (p->state == PROC_WAIT_OUTPUT)
            mask = WRITABLE;
        else if (p->state == PROC_RUNNING)
            ++runnableCounted;
        if (mask) {
            const int fd = sessionFd(p);
            if (fd == -1) {
                logger()->writeLn(Debug::Logger::LogAlways,
                                  "Attempt to select on unconnected proc %s",
                                  p->getLogDescription().c_str());
                p->setReconnectState("Attempt to select on unconnected process.");
            } else {
                polled.push_back(Polled{p, pollSet.size()});
                indexEntry(fd, pollSet.size());
                pollSet.push_back(pollfd{fd, mask, 0});
            }
        }
        p = next;
    }

    // The wait.
    runnable_procs = 0;
    bool input = false;
    if (children_exited <= 0) {
        const time_t now = ServerTime::timestamp();
        if (now >= nextHousekeeping) {
            service_periodic_timeout();
            nextHousekeeping += HOUSEKEEPING_PERIOD;
        }
        // Sessions woken by the housekeeping count in runnable_procs.
        const int timeoutMs =
            runnableCounted > 0 || runnable_procs > 0 ? 0 : HOUSEKEEPING_PERIOD * 1000;
        const int n = poll(pollSet.data(), pollSet.size(), timeoutMs);
        if (n < 0 && errno != EINTR) {
            const char* text = sys_unix_err_mess();
            logger()->writeLn(Debug::Logger::LogAlways, "%s: %s", "server select failed:", text);
            Str_Delete_Ex(nullptr, text);
            for (Process* p = procs.head; p; p = p->next) {
                if (p->descriptorsValid()) continue;
                ipcDelete(p->stream);
                p->stream = nullptr;
                if (p->connId != -1)
                    p->setReconnectState("invalid IPC descriptor(s)");
                else
                    p->state = PROC_HALTED;
            }
        } else if (n > 0) {
            input = true;
            runnable_procs += n;
            if (wakeFd != -1 && pollSet[1].revents) {
                server_child_drain_wakeup();
                pollSet[1].revents = 0;
                --runnable_procs;
            }
        }
    }
    runnable_procs += runnableCounted;
    if (children_exited > 0) server_child_cleanup();
    if (runnable_procs <= 0) return -1;

    if (input) {
        // The listening connection failed: the server stops.
        if (pollSet[0].revents & FAILED) {
            shutdownserver = true;
            return 1;
        }
        for (const Polled& entry : polled) {
            Process* p = entry.session;
            const short events = pollSet[entry.entry].revents;
            if (!(events & FAILED)) continue;
            if (p->state != PROC_WAIT_INPUT && p->state != PROC_SHUTDOWN &&
                p->state != PROC_WAIT_OUTPUT)
                continue;
            pollSet[entry.entry].revents = 0;
            logger()->writeLn(Debug::Logger::LogAlways, "process %d exiting on exception",
                              p->connId);
            p->setReconnectState("socket exception");
            if (--runnable_procs <= 0) return -1;
        }
        if (pollSet[0].revents & READABLE) {
            acceptClient(listener);
            if (--runnable_procs <= 0) return -1;
        }
        for (const Polled& entry : polled) {
            Process* p = entry.session;
            const short events = pollSet[entry.entry].revents;
            // A hung-up connection moves on too, so the next read notices it.
            if (p->state != PROC_WAIT_OUTPUT || !(events & (WRITABLE | POLLHUP))) continue;
            pollSet[entry.entry].revents = 0;
            if (p->deferredKind == DeferredFileStream && p->pushStream) {
                p->state = PROC_RUNNING;
                ++runnable_procs;
            } else {
                p->state = PROC_WAIT_INPUT;
            }
            procs.moveToTail(p);
            if (--runnable_procs <= 0) return -1;
        }
    }

    // The service walks.
    while (runnable_procs > 0 && procs.head) {
        walk.clear();
        for (Process* p = procs.head; p; p = p->next) walk.push_back(p);
        freedDuringWalk.clear();
        int served = 0;
        for (Process* p : walk) {
            if (runnable_procs <= 0) break;
            if (wasFreed(p)) continue;
            const short events = input ? eventsOf(p) : 0;
            if (p->state == PROC_SHUTDOWN && isReadable(events)) {
                // The client closed or sent more: the session ends now.
                clearEventsOf(p);
                p->state = PROC_HALTED;
                KillProcess(p);
            } else if ((p->state == PROC_WAIT_INPUT && isReadable(events)) ||
                       p->state == PROC_RUNNING) {
                clearEventsOf(p);
                const char* result = serve(p);
                if (result || p->state == PROC_HALTED)
                    closeSession(p);
                else
                    procs.moveToTail(p);
            } else {
                continue;
            }
            ++served;
            --runnable_procs;
        }
        freedDuringWalk.clear();
        if (!served) return shutdownserver ? 0 : -1;
    }
    return -1;
}

}  // namespace

int mainProcessLoop(IPC* listener)
{
    if (!listener) return 1;
    nextHousekeeping = ServerTime::timestamp() + HOUSEKEEPING_PERIOD;
    for (;;) {
        int result = -1;
        try {
            result = onePass(listener);
        } catch (...) {
            // Housekeeping, accepting and finishing children run outside any
            // request: a failure there is logged and the server goes on.
            const std::string text = exceptionText(std::current_exception(), false);
            logger()->writeLn(Debug::Logger::LogAlways, "Exception in the main loop: %s",
                              text.c_str());
        }
        if (result >= 0) return result;
    }
}

void service_periodic_timeout()
{
    serv_ProcessLockTimeouts();
    const time_t now = ServerTime::timestamp();
    for (Process* p = procs.head; p; p = p->next) {
        if (p->state != PROC_WAIT_RECONNECT || p->reconnectDeadline >= now) continue;
        logger()->write(Debug::Logger::LogMinimal, "process %d exiting, connection timed out",
                        p->connId);
        logger()->writeContinued(Debug::Logger::LogMinimal, "%s\n", p->getLogDescription().c_str());
        p->state = PROC_HALTED;
    }
    doProcessCleanup();
    // Lock-available notices go out from the tree-lock registry; nothing
    // registers there yet.
    if (logger()->getLevel() >= 20) {
        logger()->write(Debug::Logger::LogMinimal, "Dumping procs\n");
        int number = 0;
        for (Process* p = procs.head; p; p = p->next)
            logger()->writeLn(Debug::Logger::LogMinimal, "%2d: %s", ++number,
                              p->getLogDescription().c_str());
        logger()->write(Debug::Logger::LogMinimal, "Dumped procs\n");
    }
}

void doProcessCleanup()
{
    const time_t cutoff = ServerTime::timestamp() - inactiveClientPollInterval;
    // Session descriptions are built only when the trace level will show them:
    // this pass runs over every session every five seconds.
    logger()->writeLn(20, "Starting process cleanup");
    for (Process* p = procs.head; p; p = p->next) {
        if (!p->stream) {
            if (logger()->getLevel() >= 20)
                logger()->writeLn(20, "Process without stream %s", p->getLogDescription().c_str());
            continue;
        }
        if (p->stream->lastActivity >= cutoff) continue;
        if (p->state != PROC_WAIT_INPUT) {
            if (p->state == PROC_SHUTDOWN) {
                logger()->writeLn(Debug::Logger::LogAlways,
                                  "Process timed out whilst in SHUTDOWN state %s",
                                  p->getLogDescription().c_str());
                p->state = PROC_HALTED;
            }
            if (logger()->getLevel() >= 20)
                logger()->writeLn(20, "Inactive non-WAIT_INPUT proc %s",
                                  p->getLogDescription().c_str());
            continue;
        }
        if (p->connId != -1) {
            pollfd probe{sessionFd(p), POLLOUT, 0};
            int n;
            do {
                n = poll(&probe, 1, 0);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                p->setReconnectState("select returned SOCKET_ERROR");
            } else if (n > 0 && (probe.revents & POLLOUT)) {
                if (const char* failed = db_server_sendPacket(idleProbe(), p, false)) {
                    const std::string reason =
                        std::string("db_server_sendPacket returned \"") + failed + "\"";
                    if (p->stream) p->setReconnectState(reason.c_str());
                }
            }
            continue;
        }
        if (p->stream->peerName && std::strcmp(p->stream->peerName, "127.0.0.1") == 0) {
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Ignoring LOCALHOST lethargic connectionless process %s",
                              p->getLogDescription().c_str());
        } else {
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Halting a lethargic non-localhost connectionless process %s",
                              p->getLogDescription().c_str());
            p->state = PROC_HALTED;
        }
    }
    logger()->writeLn(20, "Done process cleanup");
}

void KillProcess(Process* p)
{
    if (!p) return;
    serv_abandonAllLocks(p);
    logger()->writeLn(Debug::Logger::LogMinimal, "Process exiting %s",
                      p->getLogDescription().c_str());
    if (p->stream) {
        ipcDelete(p->stream);
        p->stream = nullptr;
    }
    db_clear_cache_(p);
    Str_Delete_Ex(nullptr, p->user);
    Str_Delete_Ex(nullptr, p->host);
    p->user = nullptr;
    p->host = nullptr;
    dbp_destroyPacket(p->parkedRequest);
    dbp_destroyPacket(p->parkedReply);
    p->parkedRequest = nullptr;
    p->parkedReply = nullptr;
    // The whole reply cache goes without acknowledging anything: its files
    // are closed already, so no stream may be ended a second time.
    while (dbp_packetList* node = p->replyCacheHead) {
        p->replyCacheHead = node->next;
        dbp_destroyPacket(node->packet);
        delete node;
    }
    p->replyCacheTail = nullptr;
    if (p->state == PROC_WAIT_CHILD) {
        // A child-table entry still refers to the record: it stays until the
        // job has finished, and the session is then halted.
        p->deferredData.jobStatus = ChildJobClientGone;
        return;
    }
    dropDeferredWork(p);
    procs.unlink(p);
    freedDuringWalk.push_back(p);
    delete p;
}

int serv_shutdownProcess(int connectionId)
{
    for (Process* p = procs.head; p; p = p->next) {
        if (p->connId != connectionId) continue;
        if (p->state == PROC_WAIT_CHILD)
            p->deferredData.jobStatus = ChildJobClientGone;
        else
            p->state = PROC_HALTED;
        break;
    }
    return 0;
}

void initializeConnId() { lConnId = static_cast<int>(time(nullptr)); }

int serv_Users(int* count, char** lines, int lineSize)
{
    if (lines) logger()->write(Debug::Logger::LogMinimal, "Dumping procs\n");
    int counted = 0;
    int number = 0;
    for (Process* p = procs.head; p; p = p->next) {
        if (lines)
            logger()->writeLn(Debug::Logger::LogMinimal, "%2d: %s", ++number,
                              p->getLogDescription().c_str());
        if (p->nextReplySeq <= 0) continue;
        if (lines && lines[counted] && lineSize > 0) {
            char* line = Str_Spr(
                "%d%c%s@%s", p->connId, p->adminLevel == ADMIN_AUTHORISED ? '*' : ':',
                Str_Null(p->user) ? "Unknown" : p->user, Str_Null(p->host) ? "Unknown" : p->host);
            vrn_strncpy(lines[counted], line, lineSize);
            Str_Delete_Ex(nullptr, line);
        }
        ++counted;
    }
    if (lines) logger()->write(Debug::Logger::LogMinimal, "Dumped procs\n");
    if (count) *count = counted;
    return 0;
}

int serv_LockedFiles(int* count, std::vector<std::string>* lines)
{
    int counted = 0;
    for (Process* p = procs.head; p; p = p->next) {
        for (const auto& held : p->heldLocks) {
            ++counted;
            if (!lines || !held.second) continue;
            const HeldLock* lock = held.second;
            char* line = Str_Spr("%d:%s:%d:%d:%s", p->connId, held.first ? held.first : "",
                                 lock->mode, lock->count, lock->waiting ? "pending" : "acquired");
            lines->push_back(line);
            Str_Delete_Ex(nullptr, line);
        }
    }
    if (count) *count = counted;
    return 0;
}

int serv_forceUnlockFile(int connectionId, const char* lockName)
{
    if (!lockName) return 0;
    const std::string name = db_normalise_name(lockName);
    for (Process* p = procs.head; p; p = p->next) {
        if (p->connId != connectionId) continue;
        for (const auto& held : p->heldLocks) {
            if (held.first && held.second && name == held.first) {
                serv_removeLock(p, held.first, held.second->mode, 1);
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace KorvadProtocol
