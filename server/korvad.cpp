// Sessions and request intake.
#include "server/korvad.h"

#include <cstring>
#include <unistd.h>

#include "database/DatabaseCache.h"
#include "database/TokenReader.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/skip.h"
#include "general/strings.h"
#include "general/sys_if_unix.h"
#include "integration/DataChangeNotifications.h"
#include "server/protoper.h"
#include "server/servercache.h"

namespace KorvadProtocol {

// Every lookup by connection id walks this list from its head, and append, unlink and moveToTail
// keep its links and count in step.
ProcList procs;
// While set, a session that still has its challenge pending stays under the intake packet limit
// even if its own challengeRequired is 0.
bool checkHandshake = false;
// Whole seconds slept after a packet with a positive connection id arrives; 0 turns the delay off.
// The sleep blocks the calling thread, not just the one session.
int receiveDelay = 0;

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Null equals nothing here, not even another null, so an error without a text never matches a
// catalogue text.
bool sameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Texts from the connection layer may be pooled; the ones the intake drops
// after logging go back to the pool (catalogue texts are left alone).
void releaseText(const char* text)
{
    if (text && Str_PoolCount(text) > 0) Str_Destroy(text);
}

// The skip list holds its keys as longs that are really char pointers. Comparing the texts behind
// them lets a lookup succeed with a different pointer to the same path.
int compareTexts(long a, long b)
{
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

bool isConnectRequest(const dbp_packet* p)
{
    // Class 'N' is accepted whatever its packet type; class 'A' only with one of the listed types.
    if (p->packetClass == 'N') return true;
    if (p->packetClass != 'A') return false;
    // strchr also finds the terminating zero of its string, so a packet type of '\0' would pass as
    // a connect request without the second test.
    return std::strchr("CcRrAa", p->packetType) != nullptr && p->packetType != '\0';
}

// Steps of receiving and checking one request.  Null and *out set: a request
// that passed; else the error (nothing to release).
const char* receiveRequest(Process* session, dbp_packet** out)
{
    *out = nullptr;
    if (!session->stream) return String_Not_Connected.text;
    // A peer that has not connected (and answered its challenge, where one
    // is asked) is untrusted: its packets stay small.
    const bool trusted =
        session->connId != -1 &&
        !((checkHandshake || session->challengeRequired) && session->challengePending);
    // Set afresh before each receive, so the limit follows the session: a new one with connId -1
    // reads under INTAKE_PACKET_LIMIT, and the first receive after it has its id and owes no
    // answer uses 0.
    session->stream->packetLimit = trusted ? 0 : INTAKE_PACKET_LIMIT;
    dbp_packet* packet = nullptr;
    const char* error = dbp_receivePacket(session->stream, &packet);
    if (error) return error;
    if (!packet) return String_Receive_Failure.text;

    if (receiveDelay > 0 && packet->connectionId > 0) sleep(static_cast<unsigned>(receiveDelay));
    // Server clock minus the packet's stamp: stamped 1000 and received at 1005 gives 5. A zero
    // stamp means there is none, and timeDelta is left alone.
    if (packet->timeStamp != 0)
        packet->timeDelta = static_cast<int>(ServerTime::timestamp() - packet->timeStamp);

    // The test for -1 matters because an unconnected session and a packet carrying -1 would
    // otherwise count as a match and skip the connect check. Session 7 with packet 9 is an invalid
    // id; session -1 with a packet of class 'C' fails as a first packet that is no connect
    // request.
    if (!(packet->connectionId == session->connId && session->connId != -1)) {
        if (session->connId != -1) {
            dbp_destroyPacket(packet);
            return String_Invalid_Connection_Id.text;
        }
        if (!isConnectRequest(packet)) {
            dbp_destroyPacket(packet);
            return String_First_Packet_Connection.text;
        }
    }

    // A mismatch leaves expectedRequestSeq as it was: expecting 4 and getting 6 drops the packet,
    // and 4 is still the next number accepted.
    if (packet->sequence != session->expectedRequestSeq) {
        logger()->write(Debug::Logger::LogAlways,
                        "ERROR: Out of sequence packet received.  Expected %d, got %d.  %s\n",
                        session->expectedRequestSeq, packet->sequence,
                        session->getLogDescription().c_str());
        dbp_destroyPacket(packet);
        return String_Out_Of_Sequence.text;
    }
    session->expectedRequestSeq++;
    // Reached only after the id and sequence checks, so the ack of a rejected packet never touches
    // this session's reply cache.
    dbp_uncachePackets(packet->ack, &session->replyCacheHead, &session->replyCacheTail);
    // RunProcess relies on this state at its end: a handler that leaves PROC_RUNNING unchanged
    // gets its session moved on to output or input there.
    session->state = PROC_RUNNING;
    *out = packet;
    return nullptr;
}

// What a failed receive means for the session.  The result is RunProcess's.
const char* receiveFailed(Process* session, const char* error)
{
    // During a deferred file stream a packet out of sequence costs only itself: the session keeps
    // its stream and state, and the caller sees no error.
    if (sameText(error, String_Out_Of_Sequence.text) &&
        session->deferredKind == DeferredFileStream) {
        logger()->write(1, "Packet Discarded.\n");
        return nullptr;
    }
    // Nothing has arrived in full yet, so the state stays as it is and a later run tries the
    // receive again.
    if (sameText(error, String_IPC_Data_Not_Ready.text)) return nullptr;
    if (session->connId == -1) {
        // A peer that never connected goes at once; say why, unless it
        // only hung up.
        if (session->stream && !session->stream->connectionReset)
            logger()->write(Debug::Logger::LogAlways, "%s \"%s\": %s\n",
                            String_Invalid_Packet_Received.text, error ? error : "",
                            session->getLogDescription().c_str());
        // The one outcome here that passes the error on to the caller; a session with a connection
        // id is kept and null is returned instead.
        session->state = PROC_HALTED;
        return error;
    }
    if (!session->stream || session->stream->connectionReset) {
        session->setReconnectState("Stream disconnected, connection exists");
        // The next connection to this session gets a new challenge, and challengePending is raised
        // again where one is required, so an answer given on the lost stream does not carry over.
        createHandshakeKey(session->challenge, sizeof session->challenge);
        session->challengePending = session->challengeRequired;
        releaseText(error);
        return nullptr;
    }
    logger()->write(Debug::Logger::LogAlways, "%s \"%s\": %s\n",
                    String_Invalid_Packet_Received.text, error ? error : "",
                    session->getLogDescription().c_str());
    // Released only after the log line above has printed it. The log also has to come before
    // setReconnectState, which deletes the stream that the description reads.
    releaseText(error);
    session->setReconnectState("Receive error - Stream still connected");
    return nullptr;
}

// The commit handed over by a handler.  Sets waiting when the commit has to
// wait for its locks (the session sleeps and the commit runs again).
const char* runDeferredCloseCache(Process* session, bool& waiting)
{
    DeferredData& d = session->deferredData;
    const char* result = db_close_cache_(session, d.commitFlag, "deferred close");
    // Waiting counts only without an error: a commit that failed is finished, even if the
    // session's state is PROC_WAIT_LOCK.
    waiting = !result && (db_cache_commit_waiting(session) || session->state == PROC_WAIT_LOCK);
    // Notification, lock name and commit flag stay in deferredData untouched, because the repeated
    // commit needs them all.
    if (waiting) return nullptr;
    if (result)
        logger()->write(Debug::Logger::LogAlways, "Deferred commit failed (%s): %s\n", result,
                        session->getLogDescription().c_str());

    // Tell the world only about a commit that really happened.
    if (!result && !Str_Null(d.notification) && DataChangeNotifications::areDcnsEnabled()) {
        std::string text(d.notification);
        TokenReader reader(text);
        DataChangeNotifications::sendDcn(reader);
    }
    Str_Destroy(d.notification);
    d.notification = nullptr;

    // The lock is given up whether the commit succeeded or failed. If both the commit and the
    // release report an error, the commit's is the one returned.
    if (d.lockName) {
        const char* released = serv_removeLock(session, d.lockName, 1, 1);
        if (!result) result = released;
        Str_Destroy(d.lockName);
        d.lockName = nullptr;
    }
    d.commitFlag = 0;
    return result;
}

// Performs the write that SetDeferredFileWrite stored. The data buffer is owned here and disposed
// of on success and failure alike; the file node is only borrowed, so its pointer is cleared and
// the node left alone.
const char* runDeferredFileWrite(Process* session)
{
    DeferredData& d = session->deferredData;
    const char* result = nullptr;
    if (d.fileNode && d.fileNode->file) {
        int written = 0;
        result = db_fwrite(d.fileNode->file, d.length, d.data, &written);
    } else {
        result = String_Internal_Usage.text;
    }
    // The outcome is also left on the node, and a successful write sets it back to null. A node
    // without an open file gets the internal usage error.
    if (d.fileNode) d.fileNode->pendingWriteError = result;
    if (d.data) dbp_disposeData(d.data);
    d.fileNode = nullptr;
    d.length = 0;
    d.data = nullptr;
    return result;
}

void releaseRequest(Process* session, dbp_packet* request)
{
    // The parked request is often the very packet being released; comparing the two keeps it from
    // being destroyed twice.
    if (session->parkedRequest && session->parkedRequest != request)
        dbp_destroyPacket(session->parkedRequest);
    session->parkedRequest = nullptr;
    if (request) dbp_destroyPacket(request);
}

// A session ended while its commit ran, woken by the commit's end: the
// Close takes the outcome (and sends the change notification of a commit
// that happened; its reply has no connection to go to), then the session
// ends.
const char* endAfterItsCommit(Process* session)
{
    // As long as the commit is in flight the session only goes back to waiting, with its parked
    // Close untouched for the run that follows the commit's end.
    if (db_commit_in_flight(session)) {
        session->state = PROC_WAIT_WORKER;
        return nullptr;
    }
    if (dbp_packet* close = session->parkedRequest) {
        // Unparked before it is handled, so the session holds no pointer to the packet destroyed
        // below. A parked packet of another class is destroyed without being processed.
        session->parkedRequest = nullptr;
        if (close->packetClass == 'C') serverProcessCachePacket(close, session);
        dbp_destroyPacket(close);
    }
    session->state = PROC_HALTED;
    return nullptr;
}

}  // namespace

// The names are indexed by state number, so they must stand in the order of the state constants.
// PROC_WAIT_WORKER is the upper bound of the range check; a state added after it would read as
// UNKNOWN until both are extended.
const char* procStateName(int state)
{
    static const char* const names[] = {
        "PROC_INITIALIZING",   "PROC_WAIT_INPUT", "PROC_WAIT_OUTPUT", "PROC_WAIT_CHILD",
        "PROC_WAIT_RECONNECT", "PROC_WAIT_LOCK",  "PROC_RUNNING",     "PROC_HALTED",
        "PROC_SHUTDOWN",       "PROC_WAIT_WORKER"};
    if (state < 0 || state > PROC_WAIT_WORKER) return "UNKNOWN";
    return names[state];
}

// ---- the session record ---------------------------------------------------

Process::Process(IPC* connection)
    : stream(connection),
      state(PROC_INITIALIZING),
      adminLevel(ADMIN_NOT_AUTHORISED),
      parkedRequest(nullptr),
      parkedReply(nullptr),
      replyCacheHead(nullptr),
      replyCacheTail(nullptr),
      next(nullptr),
      prev(nullptr),
      connId(-1),
      deferredKind(DeferredNone),
      pushStream(0),
      nextReplySeq(0),
      expectedRequestSeq(0),
      user(nullptr),
      host(nullptr),
      progress(0),
      progressSentAt(0),
      reconnectDeadline(0),
      tmpDirs(nullptr),
      challengePending(1),
      handshakeFailed(0),
      challengeRequired(0),
      handshakeKeyMode(-1),
      acceptedAt(ServerTime::timestamp()),
      intakeDone(false),
      loopMark(0)
{
    std::memset(challenge, 0, sizeof challenge);
}

Process::~Process()
{
    // Removes the directories from disk as well as from memory, so those still listed do not
    // outlive the session.
    deleteTmpDirs();
    clientOptions.clear();
    heldLocks.clear();
}

// Drops the connection but keeps the session: connId is left as it is, so db_proc_from_procid
// still finds it. The description is logged first, while the stream it reads still exists.
void Process::setReconnectState(const char* reason)
{
    logger()->write(Debug::Logger::LogMinimal, "Moving into WAIT_RECONNECT (%s): %s\n",
                    reason ? reason : "", getLogDescription().c_str());
    if (stream) {
        logger()->writeLn(Debug::Logger::LogMinimal, "  Deleting stream on this proc");
        ipcDelete(stream);
        stream = nullptr;
    }
    state = PROC_WAIT_RECONNECT;
    reconnectDeadline = ServerTime::timestamp() + reconnect_timeout;
}

// A session without a stream counts as valid, so one waiting for its client to reconnect is not
// reported as broken.
bool Process::descriptorsValid() const
{
    if (!stream || stream->descriptorsValid()) return true;
    logger()->writeLn(Debug::Logger::LogAlways, "Invalid IPC: %s", getLogDescription().c_str());
    return false;
}

std::string Process::getLogDescription() const
{
    const char* u = user ? user : "void";
    const char* h = host ? host : "void";
    // One clock reading serves both the expiry and the idle time. With a deadline of 1060 and a
    // time of 1000 the text says exp:60; it turns negative once the deadline has passed, and is -1
    // in other states.
    const time_t now = ServerTime::timestamp();
    long long expires =
        state == PROC_WAIT_RECONNECT ? static_cast<long long>(reconnectDeadline - now) : -1;
    char text[2048];
    if (stream) {
        std::snprintf(text, sizeof text,
                      "%s@%s[%s:%d->%d], %s, connId:%d, %s, exp:%lld, idle:%lld, bytesRx:%lld", u,
                      h, stream->peerName ? stream->peerName : "", stream->sd(),
                      stream->sd_client(), stream->getTextualDescription().c_str(), connId,
                      procStateName(state), expires,
                      static_cast<long long>(now - stream->lastActivity), stream->bytesReceived);
    } else {
        std::snprintf(text, sizeof text, "%s@%s, %s, connId:%d, %s, exp:%lld, no stream info.", u,
                      h, "void", connId, procStateName(state), expires);
    }
    return text;
}

bool Process::checkHandshakeResponse(const char* first, const char* second, const char* answer)
{
    char expected[1000];
    // Zeroed so that the first byte tells afterwards whether the encoder wrote anything; an empty
    // result counts as not computed.
    std::memset(expected, 0, sizeof expected);
    bool computed = false;
    if (!Str_Null(first) && !Str_Null(second) && answer) {
        // Keys the encoder cannot use may make it throw. Caught here, that becomes an ordinary
        // failed check and does not unwind through the request handling.
        try {
            encodeChallengeStr(expected, sizeof expected, first, second, handshakeKeyMode == 1);
            computed = expected[0] != '\0';
        } catch (const std::exception& e) {
            logger()->writeLn(Debug::Logger::LogAlways, "Handshake check failed: %s", e.what());
        }
    }
    // No expected answer (no challenge, no key, unusable keys) never matches,
    // not even an empty answer.
    bool ok = computed && handshakeAnswersEqual(expected, answer);
    std::memset(expected, 0, sizeof expected);
    if (ok)
        challengePending = 0;
    else
        handshakeFailed = 1;
    return ok;
}

void Process::addTmpDir(const char* path)
{
    if (!path) return;
    // The list is created with the first directory, so null simply means that none was recorded.
    if (!tmpDirs) tmpDirs = Skip_CreateM(compareTexts, 5);
    if (!tmpDirs) return;
    long found = 0;
    // A path already listed is not added again, so one entry stands for one directory and its text
    // is copied once.
    if (Skip_Find(tmpDirs, reinterpret_cast<long>(path), &found)) return;
    char* copy = Str_Save_Ex(nullptr, path);
    SKIP_Cell* cell = nullptr;
    // The same copy serves as key and value. The value is how removeTmpDir gets the owned pointer
    // back, since its caller's path may be a different pointer to equal text.
    Skip_Put(tmpDirs, reinterpret_cast<long>(copy), reinterpret_cast<long>(copy), &cell);
}

const char* Process::removeTmpDir(const char* path)
{
    const char* error = deleteDirectory(path);
    // On failure the entry stays listed, so deleteTmpDirs tries the directory again when the
    // session ends.
    if (error) return error;
    long value = 0;
    if (tmpDirs && Skip_Find(tmpDirs, reinterpret_cast<long>(path), &value)) {
        // The entry must go before its text is freed, because the list compares keys by reading
        // them.
        Skip_DeleteEntry(tmpDirs, reinterpret_cast<long>(path));
        Str_Destroy(reinterpret_cast<const char*>(value));
    }
    return nullptr;
}

void Process::deleteTmpDirs()
{
    if (!tmpDirs) return;
    // Follows the lowest level of links, which visits each entry without comparing keys, so the
    // texts can be freed while their cells are still linked. Deletion errors are dropped, and one
    // failure does not stop the rest.
    for (SKIP_Cell* c = tmpDirs->forward[0]; c; c = c->forward[0]) {
        const char* path = reinterpret_cast<const char*>(c->value);
        releaseText(deleteDirectory(path));
        Str_Destroy(path);
    }
    Skip_Delete(tmpDirs);
    tmpDirs = nullptr;
}

const char* Process::deleteDirectory(const char* path)
{
    if (!path) return Str_Save_Ex(nullptr, String_No_Directory.text);
    // A path that is not a directory, for instance one already removed, counts as success.
    if (!is_unix_directory(path)) return nullptr;
    return sys_unix_dir_delete(path);
}

// ---- the list of sessions -------------------------------------------------

void ProcList::append(Process* session)
{
    // Overwrites both links, so the session must not be in a list at this point; moveToTail
    // unlinks it first.
    session->next = nullptr;
    session->prev = tail;
    if (tail)
        tail->next = session;
    else
        head = session;
    tail = session;
    ++count;
}

void ProcList::unlink(Process* session)
{
    // A null prev is taken to mean the session is the head, and a null next that it is the tail.
    // Unlinking a session that is not in the list would therefore lose the list's ends and spoil
    // the count.
    if (session->prev)
        session->prev->next = session->next;
    else
        head = session->next;
    if (session->next)
        session->next->prev = session->prev;
    else
        tail = session->prev;
    session->next = session->prev = nullptr;
    --count;
}

void ProcList::moveToTail(Process* session)
{
    // Moving changes the session's next pointer to null, so a loop over the list has to fetch next
    // before it calls this.
    if (tail == session) return;
    unlink(session);
    append(session);
}

Process* db_proc_from_procid(int connectionId)
{
    // Unconnected sessions all carry -1, so that id identifies none of them.
    if (connectionId == -1) return nullptr;
    for (Process* p = procs.head; p; p = p->next)
        if (p->connId == connectionId) return p;
    return nullptr;
}

// ---- serving a session ----------------------------------------------------

const char* RunProcess(Process* session)
{
    // One run takes a request from the client or from parkedRequest, dispatches it, and then
    // either parks it for another run or releases it and carries out the deferred commit or file
    // write. The state left behind says what the session waits for next.
    if (!session) return String_Protocol_Error.text;
    if (session->endAfterCommit) return endAfterItsCommit(session);
    dbp_packet* request = nullptr;
    bool dispatch = true;

    if (session->deferredKind == DeferredFileStream && session->pushStream &&
        session->state == PROC_RUNNING) {
        if (!session->parkedRequest) return nullptr;
        if (session->parkedRequest->timeStamp != 0) {
            // A parked request skips receiveRequest, so its sequence number is not checked or
            // counted a second time.
            request = session->parkedRequest;  // the next chunk
        } else {
            // The stream has ended: back to ordinary requests.
            dbp_destroyPacket(session->parkedRequest);
            session->parkedRequest = nullptr;
            // With no request chosen and the state back at input, the same run goes straight on to
            // receive the next packet.
            session->state = PROC_WAIT_INPUT;
        }
    } else if (session->state != PROC_WAIT_INPUT) {
        if (session->parkedRequest) {
            request = session->parkedRequest;
        } else if (session->deferredKind == DeferredCloseCache) {
            // The state must have been moved off PROC_WAIT_LOCK before this run; otherwise the
            // waiting check further down returns before the commit is reached.
            dispatch = false;  // a commit that waited for its locks runs again
        } else {
            // Nothing parked (a session resumed by Reconnect): it goes on
            // with the client's next request.
            session->state = PROC_WAIT_INPUT;
        }
    }

    if (dispatch && !request) {
        const char* error = receiveRequest(session, &request);
        if (error) return receiveFailed(session, error);
    }

    const bool notify = request && request->packetClass == 'N';
    const char* result = dispatch ? serverProcessPacket(request, session) : nullptr;
    // Intake is finished once the session has a connection id, or once an 'N' packet was handled
    // without error and did not halt the session. It is never reset here.
    if (!session->intakeDone &&
        (session->connId != -1 || (notify && !result && session->state != PROC_HALTED)))
        session->intakeDone = true;

    if (session->state == PROC_WAIT_RECONNECT) {
        // A parked request survives the wait for a reconnect, so the resumed session can run it
        // again.
        if (request && request != session->parkedRequest) dbp_destroyPacket(request);
        return result;
    }
    // The work is unfinished, so the request is kept for the next run. A different packet parked
    // earlier is destroyed first, as the session has room for just one.
    if (session->state == PROC_WAIT_LOCK || session->state == PROC_WAIT_CHILD ||
        session->state == PROC_WAIT_WORKER ||
        (session->deferredKind == DeferredFileStream && session->pushStream) ||
        session->deferredKind == DeferredCodepage || session->deferredKind == DeferredListing) {
        if (request && request != session->parkedRequest) {
            if (session->parkedRequest) dbp_destroyPacket(session->parkedRequest);
            session->parkedRequest = request;
        }
        return result;
    }
    // The packet goes before the deferred work runs, so nothing in deferredData may still point
    // into it.
    releaseRequest(session, request);

    if (!result && session->deferredKind == DeferredCloseCache) {
        bool waiting = false;
        result = runDeferredCloseCache(session, waiting);
        // deferredKind stays DeferredCloseCache here; with no request parked, that is what makes
        // the next run repeat the commit.
        if (waiting) return result;
        session->deferredKind = DeferredNone;
    } else if (!result && session->deferredKind == DeferredFileWrite) {
        result = runDeferredFileWrite(session);
        session->deferredKind = DeferredNone;
    }

    switch (session->state) {
    case PROC_RUNNING:
        // A file stream that is not pushed depends on further packets from the client, so it goes
        // back to input; other finished requests go on to output.
        session->state = (session->deferredKind == DeferredFileStream && !session->pushStream)
                             ? PROC_WAIT_INPUT
                             : PROC_WAIT_OUTPUT;
        break;
    case PROC_HALTED:
    case PROC_WAIT_LOCK: break;
    default: session->state = PROC_WAIT_OUTPUT; break;
    }
    return result;
}

// ---- deferred work ----------------------------------------------------------

void SetDeferredCloseCache(Process* session, unsigned commitFlag, const char* notification)
{
    // Takes over the notification text, which is destroyed after the commit or when a later call
    // replaces it. A lock name already stored is discarded, so SetDeferredCacheLockfile has to be
    // called after this function, not before.
    if (!session) return;
    DeferredData& d = session->deferredData;
    session->deferredKind = DeferredCloseCache;
    d.commitFlag = commitFlag;
    if (d.notification && d.notification != notification) Str_Destroy(d.notification);
    d.notification = notification;
    if (d.lockName) {
        logger()->write(Debug::Logger::LogMinimal, "Lock name discarded (%s): Connection %d\n",
                        d.lockName, session->connId);
        Str_Destroy(d.lockName);
        d.lockName = nullptr;
    }
}

void SetDeferredCacheLockfile(Process* session, const char* lockName)
{
    if (!session) return;
    DeferredData& d = session->deferredData;
    if (d.lockName) Str_Destroy(d.lockName);
    // Stores its own copy, so the caller keeps the text it passed. Null leaves no lock to release
    // after the commit.
    d.lockName = lockName ? Str_Save_Ex(nullptr, lockName) : nullptr;
}

void SetDeferredFileWrite(Process* session, FileNode* node, int length, char* data)
{
    if (!session) return;
    DeferredData& d = session->deferredData;
    // The buffer now belongs to the session and is disposed of after the write. An earlier one
    // still stored is disposed of first, unless it is the same buffer passed again.
    if (d.data && d.data != data) dbp_disposeData(d.data);
    session->deferredKind = DeferredFileWrite;
    d.fileNode = node;
    d.length = length;
    d.data = data;
}

}  // namespace KorvadProtocol
