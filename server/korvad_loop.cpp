// The main loop, its five-second housekeeping, the end of a session and the
// session-wide queries of the Management requests.
//
// One thread serves every session.  The descriptors live in an event set
// (epoll, level-triggered) across passes: a session is added at accept,
// changed when its state changes what it waits for, and leaves when its
// connection closes, so a pass costs in proportion to the sessions that are
// ready.  Each pass waits (not at all while a session is runnable, at most
// until the next housekeeping), accepts, flushes connections that became
// writable, then serves every ready session in turn.  A reply is sent at
// once; only a connection whose socket would block waits to be writable.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/LockRequest.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/protocol.h"
#include "database/readgate.h"
#include "general/ISocket.h"
#include "general/KorvaException.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "general/sys_if_unix.h"
#include "server/korvad.h"
#include "server/korvad_startup.h"
#include "server/korvad_workers.h"
#include "server/protoper.h"
#include "server/ssystem.h"

namespace KorvadProtocol {

int runnable_procs = 0;
bool shutdownserver = false;
int lConnId = 0;
int reconnect_timeout = 60;
int inactiveClientPollInterval = 120;
int intakeTimeout = 30;

namespace {

constexpr int HOUSEKEEPING_PERIOD = 5;
// A streaming session sends at most its streamPassBytes in one pass, so
// that the other sessions keep their turn.  The bound follows what a pass
// of that session's stream costs (a TLS stream's cost more than a plain
// one's): passes longer than the target, twice running, halve it (one alone
// is a stray: a new map window, a busy machine), short ones double it,
// between the two limits.
constexpr long long STREAM_BYTES_PER_PASS_MIN = 64 * 1024;
constexpr long long STREAM_BYTES_PER_PASS_MAX = 1024 * 1024;
static_assert(STREAM_BYTES_PER_PASS_MAX <= IPC_CORK_LIMIT,
              "a pass gathers its bytes whole before it sends them");
constexpr long long STREAM_PASS_MICROSECONDS = 1000;
// Connections taken from the listener in one pass.
constexpr int ACCEPTS_PER_PASS = 64;
// Time one pass spends on TLS handshake steps (each costs the server's key
// operation): past it the remaining handshakes wait for the next pass, so
// that established sessions get their turn between them.
constexpr long long HANDSHAKE_MICROSECONDS_PER_PASS = 3000;

long long microsecondsNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

time_t nextHousekeeping = 0;

// Texts from the connection layer may be pooled (catalogue texts are not).
void dropText(const char* text)
{
    if (text && Str_PoolCount(text) > 0) Str_Destroy(text);
}

int sessionFd(const Process* p)
{
    if (!p || !p->stream) return -1;
    return p->stream->isClient() ? p->stream->sd() : p->stream->sd_client();
}

// ---- the event set ----

int eventSet = -1;
int listenerFd = -1;
int wakeFdRegistered = -1;
int completionFdRegistered = -1;
// Per descriptor: the events the set holds for it (0: not in the set) and
// the session it was last registered for (checked before use).
std::vector<uint32_t> registered;
std::vector<Process*> ownerOfFd;
// Descriptors whose registration must be looked at again.
std::vector<int> dirtyFds;
// The sessions to serve this pass and the next, and a pass counter that
// keeps each session at most once in a queue.
std::vector<Process*> ready;
std::vector<Process*> readyNext;
unsigned long long passNumber = 1;
// Set when sessions changed outside the loop's own serving.
bool walkNeeded = true;

void growTables(int fd)
{
    if (static_cast<size_t>(fd) < registered.size()) return;
    registered.resize(static_cast<size_t>(fd) + 64, 0);
    ownerOfFd.resize(static_cast<size_t>(fd) + 64, nullptr);
}

void setEvents(int fd, uint32_t events)
{
    if (fd < 0) return;
    growTables(fd);
    uint32_t& now = registered[fd];
    if (now == events) return;
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    int op = now == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (epoll_ctl(eventSet, op, fd, &e) != 0) {
        // A descriptor the set already holds (or lost) is put right.
        if (errno == EEXIST && op == EPOLL_CTL_ADD) epoll_ctl(eventSet, EPOLL_CTL_MOD, fd, &e);
        if (errno == ENOENT && op == EPOLL_CTL_MOD) epoll_ctl(eventSet, EPOLL_CTL_ADD, fd, &e);
    }
    now = events;
}

void beforeClose(int fd)
{
    if (eventSet == -1 || fd < 0) return;
    growTables(fd);
    if (registered[fd] != 0) {
        epoll_event e{};
        epoll_ctl(eventSet, EPOLL_CTL_DEL, fd, &e);
        registered[fd] = 0;
    }
    ownerOfFd[fd] = nullptr;
}

void sendBlocked(int fd) { dirtyFds.push_back(fd); }

// What a session waits for.
uint32_t wantedEvents(const Process* p)
{
    if (!p->stream) return 0;
    if (p->stream->hasUnsent()) return EPOLLOUT;
    switch (p->state) {
    case PROC_INITIALIZING:
    case PROC_WAIT_INPUT:
    case PROC_SHUTDOWN: return EPOLLIN | EPOLLRDHUP;
    case PROC_WAIT_OUTPUT: return EPOLLOUT;
    default: return 0;
    }
}

// A whole packet in the read buffer, or bytes the TLS layer has decrypted
// already: no event of the descriptor would show either.
bool inputWaiting(IPC* stream) { return dbp_packetWaiting(stream) || ipcPendingInput(stream); }

void queue(std::vector<Process*>& q, Process* p)
{
    if (p->loopMark == passNumber + (&q == &readyNext ? 1 : 0)) return;
    p->loopMark = passNumber + (&q == &readyNext ? 1 : 0);
    q.push_back(p);
}

// Whether a session has work without waiting for its socket: runnable, or
// a whole request waits in its buffer.  A session whose socket holds back
// what it sent waits for it first.
bool canRun(const Process* p)
{
    if (p->stream && p->stream->hasUnsent()) return false;
    return p->state == PROC_RUNNING ||
           (p->state == PROC_WAIT_INPUT && p->stream && inputWaiting(p->stream));
}

// Brings the set in line with the session's state.
void follow(Process* p)
{
    const int fd = sessionFd(p);
    if (fd >= 0) {
        growTables(fd);
        ownerOfFd[fd] = p;
        setEvents(fd, wantedEvents(p));
    }
    if (canRun(p)) queue(readyNext, p);
}

// The session a descriptor of the set belongs to now (connections move
// between sessions at a Reconnect).
Process* ownerOf(int fd)
{
    if (fd < 0) return nullptr;
    growTables(fd);
    Process* p = ownerOfFd[fd];
    if (p && sessionFd(p) == fd) return p;
    ownerOfFd[fd] = nullptr;
    for (Process* q = procs.head; q; q = q->next) {
        if (sessionFd(q) == fd) {
            ownerOfFd[fd] = q;
            return q;
        }
    }
    return nullptr;
}

void followFd(int fd)
{
    if (fd < 0) return;
    if (Process* p = ownerOf(fd))
        follow(p);
    else if (fd != listenerFd && fd != wakeFdRegistered && fd != completionFdRegistered)
        setEvents(fd, 0);
}

void setUpEventSet(IPC* listener)
{
    if (eventSet == -1) {
        eventSet = epoll_create1(EPOLL_CLOEXEC);
        ipcSetHooks(beforeClose, sendBlocked);
    }
    const int fd = listener->sd();
    if (fd != listenerFd) {
        listenerFd = fd;
        // Accepting stops when the backlog is empty instead of blocking.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        setEvents(fd, EPOLLIN);
    }
    const int wakeFd = server_child_wakeup_fd();
    if (wakeFd != -1 && wakeFd != wakeFdRegistered) {
        wakeFdRegistered = wakeFd;
        setEvents(wakeFd, EPOLLIN);
    }
    const int completionFd = workerCompletionFd();
    if (completionFd != -1 && completionFd != completionFdRegistered) {
        completionFdRegistered = completionFd;
        setEvents(completionFd, EPOLLIN);
    }
}

// Every session looked at: halted ones end, the set follows the others.
void walkSessions()
{
    walkNeeded = false;
    for (Process* p = procs.head; p;) {
        Process* next = p->next;
        if (p->state == PROC_HALTED) {
            KillProcess(p);
        } else {
            if (p->state == PROC_INITIALIZING) p->state = PROC_WAIT_INPUT;
            follow(p);
        }
        p = next;
    }
}

// With hundreds of sessions ready in a pass, what serving one reads of its
// own (its record, its connection, the bytes it received, its oldest cached
// reply) is no longer in the nearer caches: it is asked for as the events
// are read, so that it has come by the session's turn.
void prefetchSession(const Process* p)
{
    // Up to the challenge text, which is last and rarely read.
    for (const char* at = reinterpret_cast<const char*>(p); at < p->challenge; at += 64)
        __builtin_prefetch(at);
    __builtin_prefetch(p->replyCacheHead);
    const IPC* s = p->stream;
    if (!s) return;
    const char* connection = reinterpret_cast<const char*>(s);
    for (size_t at = 0; at < sizeof(IPC); at += 64) __builtin_prefetch(connection + at);
    __builtin_prefetch(s->readPos);
    __builtin_prefetch(s->clientSock);
}

dbp_packet* idleProbe()
{
    static dbp_packet* probe = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0);
    return probe;
}

// ---- accepting ----

// A descriptor kept free so that a connection can still be accepted (and
// closed at once) when the process has no other left.
int spareFd = -1;
int refusedSinceLog = 0;
time_t lastRefusalLog = 0;

void takeSpare()
{
    if (spareFd == -1) spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void noteRefusal(bool flushOnly)
{
    const time_t now = ServerTime::timestamp();
    if (!flushOnly) ++refusedSinceLog;
    if (refusedSinceLog == 0 || now == lastRefusalLog) return;
    logger()->writeLn(Debug::Logger::LogAlways,
                      "Out of file descriptors: %d connection(s) refused since the last report",
                      refusedSinceLog);
    refusedSinceLog = 0;
    lastRefusalLog = now;
}

// At the descriptor limit the listener stays readable: the waiting
// connection is taken with the spare descriptor and closed, so the loop
// does not spin on it.
void refuseWithSpare()
{
    if (spareFd != -1) {
        ::close(spareFd);
        spareFd = -1;
    }
    int fd = ::accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        noteRefusal(false);
    }
    takeSpare();
}

// False when the listener has nothing more to give this pass.
bool acceptClient(IPC* listener)
{
    logger()->write(3, "Attempting to accept new connection\n");
    const char* failed = ipcAccept(listener);
    const int acceptErrno = errno;
    IPC* client = failed ? nullptr : ipcGetServerClient(listener);
    if (!client) {
        bool more = false;
        if (failed && (acceptErrno == EMFILE || acceptErrno == ENFILE)) {
            refuseWithSpare();
            more = true;
        } else if (!failed || (acceptErrno != EAGAIN && acceptErrno != EWOULDBLOCK)) {
            std::string described;
            if (listener->clientSock) described = listener->clientSock->getTextualDescription();
            logger()->writeLn(Debug::Logger::LogAlways, "%s: %s; %s; %s", "received invalid socket",
                              failed ? failed : "", listener->peerName ? listener->peerName : "",
                              described.c_str());
        }
        dropText(failed);
        return more;
    }
    Process* session = new Process(client);
    logger()->writeLn(Debug::Logger::LogMinimal, "Successfully accepted %s",
                      session->getLogDescription().c_str());
    procs.append(session);
    session->state = PROC_WAIT_INPUT;
    follow(session);
    return true;
}

// ---- serving ----

// Tests hold the sessions made runnable with a request under way (a job
// ended, a lock granted, a slice to come) while the file
// KORVAD_TEST_RESUME_HOLD names exists: the pass in which a job ends is so
// widened at will.
bool resumeHeldByTest(const Process* p)
{
    static const char* const hold = std::getenv("KORVAD_TEST_RESUME_HOLD");
    if (!hold || p->state != PROC_RUNNING || !p->parkedRequest ||
        p->deferredKind == DeferredFileStream)
        return false;
    struct stat st;
    return ::stat(hold, &st) == 0;
}
// The sessions held so, each logged once.
std::set<int> heldForTest;

// The session's sending side is shut so that the client sees the end
// before the record goes; a session already shut down is ended.
void closeSession(Process* p)
{
    if (p->state == PROC_SHUTDOWN) {
        KillProcess(p);
        return;
    }
    if (p->stream) dropText(p->stream->flushUnsent());
    if (p->stream && p->stream->shutdownSocket(SHUT_WR)) {
        if (!p->stream->isAccepted())
            logger()->writeLn(Debug::Logger::LogAlways, "Shutdown IPC should be accepted");
        p->state = PROC_SHUTDOWN;
        follow(p);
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

// After a reply went out whole, the session is ready for its next request,
// or for the next chunk of the stream it pushes.
void replySent(Process* p)
{
    if (p->state != PROC_WAIT_OUTPUT || !p->stream || p->stream->hasUnsent()) return;
    p->state =
        p->deferredKind == DeferredFileStream && p->pushStream ? PROC_RUNNING : PROC_WAIT_INPUT;
}

bool pushesStream(const Process* p)
{
    return p->state == PROC_RUNNING && p->deferredKind == DeferredFileStream && p->pushStream &&
           p->stream;
}

// Serves a ready session: a request, or a run of stream chunks gathered
// and sent while the socket takes them, up to streamPassBytes.
void serveSession(Process* p)
{
    const int fd = sessionFd(p);
    IPC* const stream = p->stream;
    const bool run = pushesStream(p) && !stream->hasUnsent();
    const long long start = stream ? stream->bytesSent : 0;
    const long long startedAt = run ? microsecondsNow() : 0;
    long long& bound = p->streamPassBytes;
    if (bound == 0) bound = STREAM_BYTES_PER_PASS_MAX;
    if (run) stream->setCorked(true);
    bool ended = false;
    for (;;) {
        const char* result = serve(p);
        if (result || p->state == PROC_HALTED) {
            if (run && p->stream == stream) stream->setCorked(false);
            closeSession(p);
            ended = true;
            break;
        }
        replySent(p);
        if (!run || p->stream != stream || !pushesStream(p)) break;
        // The bound is within the cork limit: what a pass gathered goes out
        // in one send after it.
        if (stream->bytesSent + static_cast<long long>(stream->unsentBytes()) - start >= bound)
            break;
    }
    if (run && !ended && p->stream == stream) {
        const char* failed = stream->flushUnsent();
        stream->setCorked(false);
        if (failed) {
            const std::string reason = std::string("send failed: ") + failed;
            dropText(failed);
            p->setReconnectState(reason.c_str());
        } else if (stream->hasUnsent()) {
            stream->unsentSince = ServerTime::timestamp();
        }
        // Only a pass that used its whole bound says what the bound costs.
        if (stream->bytesSent - start >= bound) {
            const long long took = microsecondsNow() - startedAt;
            const bool longPass = took > STREAM_PASS_MICROSECONDS;
            if (longPass && p->lastStreamPassLong)
                bound = std::max(STREAM_BYTES_PER_PASS_MIN, bound / 2);
            else if (took < STREAM_PASS_MICROSECONDS / 2)
                bound = std::min(STREAM_BYTES_PER_PASS_MAX, bound * 2);
            p->lastStreamPassLong = longPass;
        }
    }
    // The connection may have moved to another session (Reconnect) or closed.
    followFd(fd);
}

// A connection that became writable: what waited is sent.
void flushSession(Process* p)
{
    if (p->stream && p->stream->hasUnsent()) {
        if (const char* failed = p->stream->flushUnsent()) {
            std::string reason = std::string("send failed: ") + failed;
            dropText(failed);
            if (p->connId != -1)
                p->setReconnectState(reason.c_str());
            else
                p->state = PROC_HALTED;
            walkNeeded = true;
            return;
        }
    }
    replySent(p);
    follow(p);
}

// Housekeeping of connections: peers that read nothing for the send
// time-out, connections that never complete their intake, and partial
// packets that stopped growing.
void checkConnections()
{
    const time_t now = ServerTime::timestamp();
    for (Process* p = procs.head; p; p = p->next) {
        IPC* s = p->stream;
        if (!s || p->state == PROC_HALTED) continue;
        const char* reason = nullptr;
        char text[200];
        if (s->hasUnsent() && s->getSendTimeout() > 0 &&
            now - s->unsentSince >= s->getSendTimeout()) {
            std::snprintf(text, sizeof text, "peer has read nothing for %d seconds",
                          s->getSendTimeout());
            reason = text;
        } else if (!p->intakeDone && ipcHandshakeOverdue(s)) {
            reason = "TLS handshake not finished within the receive time-out";
        } else if (!p->intakeDone && now - p->acceptedAt >= intakeTimeout) {
            std::snprintf(text, sizeof text,
                          "no Connect within %d seconds of the accept: closing the connection",
                          intakeTimeout);
            reason = text;
        } else if (s->hasUnparsed() && p->state == PROC_WAIT_INPUT &&
                   now - s->lastActivity >= intakeTimeout) {
            std::snprintf(text, sizeof text,
                          "partial packet made no progress for %d seconds: closing the connection",
                          intakeTimeout);
            reason = text;
        }
        if (!reason) continue;
        logger()->writeLn(Debug::Logger::LogAlways, "%s: %s", reason,
                          p->getLogDescription().c_str());
        if (p->connId != -1 && p->state != PROC_SHUTDOWN) {
            p->setReconnectState(reason);
        } else {
            p->state = PROC_HALTED;
        }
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

void pollFailed()
{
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
    walkNeeded = true;
}

std::vector<epoll_event> events(256);

// One pass; -1 to go on, else the loop's result.
int onePass(IPC* listener)
{
    if (shutdownserver) return 0;
    setUpEventSet(listener);

    ++passNumber;
    ready.swap(readyNext);
    readyNext.clear();
    // Sessions made runnable from outside (a lock granted, a child done, a
    // Reconnect) are found by a look at all of them.
    if (walkNeeded || runnable_procs > 0) walkSessions();
    runnable_procs = 0;
    while (!dirtyFds.empty()) {
        std::vector<int> fds;
        fds.swap(dirtyFds);
        for (int fd : fds) followFd(fd);
    }
    // follow() queues for the next pass; what it queued now runs in this one.
    for (Process* p : readyNext) {
        p->loopMark = passNumber;
        ready.push_back(p);
    }
    readyNext.clear();

    int n = 0;
    if (children_exited <= 0) {
        const time_t now = ServerTime::timestamp();
        if (now >= nextHousekeeping) {
            service_periodic_timeout();
            nextHousekeeping += HOUSEKEEPING_PERIOD;
            if (nextHousekeeping <= now) nextHousekeeping = now + HOUSEKEEPING_PERIOD;
            walkSessions();
            for (Process* p : readyNext) {
                p->loopMark = passNumber;
                ready.push_back(p);
            }
            readyNext.clear();
        }
        const long untilHousekeeping =
            static_cast<long>(nextHousekeeping - ServerTime::timestamp()) * 1000;
        int timeoutMs = untilHousekeeping < 0 ? 0
                        : untilHousekeeping > HOUSEKEEPING_PERIOD * 1000
                            ? HOUSEKEEPING_PERIOD * 1000
                            : static_cast<int>(untilHousekeeping);
        if (!ready.empty() || runnable_procs > 0) timeoutMs = 0;
        n = epoll_wait(eventSet, events.data(), static_cast<int>(events.size()), timeoutMs);
        if (n < 0) {
            if (errno != EINTR) pollFailed();
            n = 0;
        }
    }
    if (children_exited > 0) {
        server_child_cleanup();
        walkNeeded = true;
    }

    bool acceptNow = false;
    bool workDone = completionFdRegistered == -1 && workerCompletionsPending();
    for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        const uint32_t got = events[k].events;
        if (fd == listenerFd) {
            // The listening connection failed: the server stops.
            if (got & EPOLLERR) {
                shutdownserver = true;
                return 1;
            }
            acceptNow = true;
            continue;
        }
        if (fd == wakeFdRegistered) {
            server_child_drain_wakeup();
            continue;
        }
        if (fd == completionFdRegistered) {
            workDone = true;
            continue;
        }
        Process* p = ownerOf(fd);
        if (!p) {
            setEvents(fd, 0);
            continue;
        }
        if (got & EPOLLERR) {
            if (p->state == PROC_WAIT_INPUT || p->state == PROC_SHUTDOWN ||
                p->state == PROC_WAIT_OUTPUT || p->state == PROC_INITIALIZING) {
                logger()->writeLn(Debug::Logger::LogAlways, "process %d exiting on exception",
                                  p->connId);
                p->setReconnectState("socket exception");
                continue;
            }
        }
        if (p->stream && p->stream->hasUnsent()) {
            if (got & (EPOLLOUT | EPOLLHUP)) flushSession(p);
            if (got & EPOLLHUP && p->stream && p->stream->hasUnsent()) {
                p->setReconnectState("peer hung up");
                continue;
            }
            if (canRun(p)) queue(ready, p);
            continue;
        }
        if (p->state == PROC_WAIT_OUTPUT) {
            flushSession(p);
            if (p->state == PROC_RUNNING) queue(ready, p);
            continue;
        }
        if (p->state == PROC_WAIT_INPUT || p->state == PROC_SHUTDOWN ||
            p->state == PROC_INITIALIZING) {
            prefetchSession(p);
            queue(ready, p);
        }
    }
    // Finished jobs: their sessions run again from the next pass on.
    if (workDone && runWorkerCompletions() > 0) walkNeeded = true;
    if (acceptNow) {
        for (int k = 0; k < ACCEPTS_PER_PASS && acceptClient(listener); ++k) {}
    }
    noteRefusal(true);

    // Every ready session in turn.
    long long handshakeTime = 0;
    bool heldByTest = false;
    for (size_t k = 0; k < ready.size(); ++k) {
        Process* p = ready[k];
        if (!p) continue;
        if (k + 1 < ready.size() && ready[k + 1] && ready[k + 1]->replyCacheHead)
            __builtin_prefetch(ready[k + 1]->replyCacheHead->packet);
        if (resumeHeldByTest(p)) {
            heldByTest = true;
            if (heldForTest.insert(p->connId).second)
                logger()->writeLn(Debug::Logger::LogMinimal,
                                  "Test hold: process %d waits with a request under way",
                                  p->connId);
            queue(readyNext, p);
            continue;
        }
        const bool handshake = p->stream && ipcHandshakePending(p->stream) &&
                               (p->state == PROC_WAIT_INPUT || p->state == PROC_INITIALIZING);
        if (handshake && handshakeTime >= HANDSHAKE_MICROSECONDS_PER_PASS) {
            queue(readyNext, p);
            continue;
        }
        const long long started = handshake ? microsecondsNow() : 0;
        if (p->state == PROC_INITIALIZING) p->state = PROC_WAIT_INPUT;
        // Its socket holds back what it sent: it runs once that is out.
        if (p->state == PROC_RUNNING && p->stream && p->stream->hasUnsent()) continue;
        if (p->state == PROC_SHUTDOWN) {
            // The client closed or sent more: the session ends now.
            p->state = PROC_HALTED;
            KillProcess(p);
        } else if (p->state == PROC_WAIT_INPUT || p->state == PROC_RUNNING) {
            serveSession(p);
            if (shutdownserver) break;
        }
        if (handshake) handshakeTime += microsecondsNow() - started;
    }
    ready.clear();
    if (heldByTest)
        ::usleep(2000);
    else
        heldForTest.clear();
    if (runnable_procs > 0) walkNeeded = true;
    if (shutdownserver) return 0;
    return -1;
}

}  // namespace

int mainProcessLoop(IPC* listener)
{
    if (!listener) return 1;
    if (const char* shorter = std::getenv("KORVAD_INTAKE_TIMEOUT")) {
        const int seconds = std::atoi(shorter);
        if (seconds > 0) intakeTimeout = seconds;
    }
    if (const char* shorter = std::getenv("KORVAD_SEND_TIMEOUT")) {
        const int seconds = std::atoi(shorter);
        if (seconds > 0) listener->setSendTimeout(seconds);
    }
    takeSpare();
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
    checkConnections();
    const time_t now = ServerTime::timestamp();
    for (Process* p = procs.head; p; p = p->next) {
        if (p->state != PROC_WAIT_RECONNECT || p->reconnectDeadline >= now) continue;
        logger()->write(Debug::Logger::LogMinimal, "process %d exiting, connection timed out",
                        p->connId);
        logger()->writeContinued(Debug::Logger::LogMinimal, "%s\n", p->getLogDescription().c_str());
        p->state = PROC_HALTED;
    }
    doProcessCleanup();
    if (const char* failed = LockIndex::sendAllLockAvailableMessages())
        logger()->writeLn(Debug::Logger::LogMinimal, "lock-available notice not sent: %s", failed);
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
    const bool committing = db_commit_in_flight(p);
    if (committing || db_commit_outcome_waiting(p)) {
        // Its copies, record and locks belong to the commit, which runs to
        // its end: ending the session now would delete copies the record
        // still names.  A commit that has ended still sends its change
        // notification.  The client hears nothing more.
        if (!p->endAfterCommit)
            logger()->writeLn(Debug::Logger::LogMinimal,
                              "Process %d ends once its commit has ended", p->connId);
        p->endAfterCommit = true;
        if (p->stream) {
            ipcDelete(p->stream);
            p->stream = nullptr;
        }
        if (committing) {
            p->state = PROC_WAIT_WORKER;  // the commit's end wakes it through its ticket
        } else {
            p->state = PROC_RUNNING;
            walkNeeded = true;
        }
        return;
    }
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
    // A job still running for it finds the session gone.
    forgetSession(p);
    p->workerResult.reset();
    p->sliced.reset();
    if (p->state == PROC_WAIT_CHILD) {
        // A child-table entry still refers to the record: it stays until the
        // job has finished, and the session is then halted.
        p->deferredData.jobStatus = ChildJobClientGone;
        return;
    }
    db_gate_tree_job_end(p);  // its job, if any, has ended
    dropDeferredWork(p);
    procs.unlink(p);
    std::replace(ready.begin(), ready.end(), p, static_cast<Process*>(nullptr));
    std::replace(readyNext.begin(), readyNext.end(), p, static_cast<Process*>(nullptr));
    for (Process*& owner : ownerOfFd)
        if (owner == p) owner = nullptr;
    delete p;
}

void finishCommitsUnderWay()
{
    // A commit waiting for a listing would wait for ever: none is served now.
    db_gate_end_listings();
    std::vector<Process*> committing;
    for (Process* p = procs.head; p; p = p->next)
        if (db_commit_in_flight(p) || db_commit_outcome_waiting(p)) committing.push_back(p);
    auto underWay = [&committing] {
        int n = 0;
        for (Process* p : committing)
            if (db_commit_in_flight(p)) ++n;
        return n;
    };
    if (const int n = underWay())
        logger()->writeLn(Debug::Logger::LogAlways,
                          "Stopping: waiting for %d commit(s) under way to end", n);
    while (underWay() > 0) {
        const int fd = workerCompletionFd();
        if (fd != -1) {
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, 1000);
        } else {
            ::usleep(10000);
        }
        runWorkerCompletions();
    }
    // Their clients are told how the commits went, and the commits that
    // happened send their change notifications.
    for (Process* p : committing) {
        if (!db_commit_outcome_waiting(p)) continue;
        if (p->state != PROC_RUNNING) p->endAfterCommit = true;  // no client to answer
        serve(p);
        if (p->stream) dropText(p->stream->flushUnsent());
    }
}

int serv_shutdownProcess(int connectionId)
{
    for (Process* p = procs.head; p; p = p->next) {
        if (p->connId != connectionId) continue;
        if (p->state == PROC_WAIT_CHILD)
            p->deferredData.jobStatus = ChildJobClientGone;
        else
            p->state = PROC_HALTED;
        walkNeeded = true;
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
