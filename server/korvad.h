#ifndef KORVA_SERVER_KORVAD_H
#define KORVA_SERVER_KORVAD_H
// Sessions of the server.  Every accepted client connection becomes one
// Process record; the main loop owns the list `procs` of them and serves a
// ready session by calling RunProcess, which takes the next request (or
// resumes the parked one), checks connection id and sequence number, hands
// it to serverProcessPacket (protoper.h), runs the work deferred until
// after the reply and sets the session's next state.
//
// The main loop, child processes, start-up and the settings store live in
// korvad_loop.cpp, ssystem.*, korvad_startup.* and korvad_options.*; the
// declarations they share with the sessions are at the end of this header.
//
// Catalogue ids of the server core: 4000-4099 sessions (here), 4100-4199
// dispatch and replies (protoper.h).

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "database/protocol.h"
#include "database/session_hooks.h"
#include "general/catalogue.h"

class IPC;
struct SKIP_Item_;

namespace KorvadProtocol {

class DBFILE;
struct FileNode;

KORVA_CATALOGUE(String_Not_Connected, 4000, "not connected to database server");
KORVA_CATALOGUE(String_Receive_Failure, 4001, "Internal error: failure in receive packet");
KORVA_CATALOGUE(String_Invalid_Connection_Id, 4002, "invalid connection id received");
KORVA_CATALOGUE(String_First_Packet_Connection, 4003, "First packet must be connection");
KORVA_CATALOGUE(String_Out_Of_Sequence, 4004, "out-of-sequence packet received");
KORVA_CATALOGUE(String_No_Directory, 4005, "No directory");
KORVA_CATALOGUE(String_Invalid_Packet_Received, 4006, "invalid packet received - exiting process");

// Session states; procStateName gives the names the log prints.
enum ProcState {
    PROC_INITIALIZING = 0,    // just accepted
    PROC_WAIT_INPUT = 1,      // waiting for the next request
    PROC_WAIT_OUTPUT = 2,     // a reply was written; waiting until writable
    PROC_WAIT_CHILD = 3,      // a child process works for the session
    PROC_WAIT_RECONNECT = 4,  // connection lost; waiting for a Reconnect
    PROC_WAIT_LOCK = 5,       // waiting for a named lock or a commit's locks
    PROC_RUNNING = 6,         // has work to do in the current pass
    PROC_HALTED = 7,          // to be ended by the loop
    PROC_SHUTDOWN = 8,        // sending side shut; waiting for the client to close
    PROC_WAIT_WORKER = 9      // a job of a worker queue works for the session
};
// "PROC_RUNNING" etc.; "UNKNOWN" for any other value.
const char* procStateName(int state);

// Administrator level of a session (set by the Management requests).
enum AdminLevel { ADMIN_NOT_AUTHORISED = 0, ADMIN_AUTHORISED = 1, ADMIN_REFUSED = 2 };

// Work or wait a session has in progress, kept in deferredKind.
enum DeferredKind {
    DeferredNone = 0,
    DeferredCloseCache = 1,  // commit the top cache level after the reply
    DeferredFileWrite = 2,   // write a chunk after the reply
    DeferredChildJob = 3,    // a child process works for the session
    DeferredFileStream = 5,  // a file is being streamed
    DeferredCodepage = 6,    // file names are being renamed, slice by slice
    DeferredListing = 7      // a listing is being read and its reply built, slice by slice
};

// Status of a child job (deferredData.jobStatus).
enum ChildJobStatus {
    ChildJobNone = 0,
    ChildJobRunning = 1,
    ChildJobFinished = 2,
    ChildJobClientGone = 3
};

// What the deferred work needs, by deferredKind.  Each kind uses only its
// own fields; clear() puts every field back to its empty value without
// releasing anything.
//   "word 1": commitFlag / fileNode / jobStatus / streamFile
//   "word 2": lockName / length / streamHandle
//   "words 3-4": notification / data / position
struct DeferredData {
    // CloseCache
    unsigned commitFlag = 0;             // passed to the commit
    const char* lockName = nullptr;      // pooled: named lock released after the commit
    const char* notification = nullptr;  // pooled: change-notification text
    // FileWrite
    FileNode* fileNode = nullptr;  // the open file to write to
    int length = 0;                // byte count
    char* data = nullptr;          // packet data (dbp_newData), owned
    // ChildJob
    int jobStatus = ChildJobNone;  // ChildJobStatus
    // FileStream
    DBFILE* streamFile = nullptr;  // the file being streamed
    int streamHandle = -1;         // its handle number
    long long position = 0;        // bytes streamed so far

    void clear() { *this = DeferredData(); }
};

// What a finished worker job (korvad_workers.h) leaves for the session's
// parked request; released on the loop thread.
struct WorkerResult {
    virtual ~WorkerResult() = default;
};

// The state of a request that runs in slices (DeferredListing), kept by
// the session between them; released on the loop thread.
struct SlicedRequest {
    virtual ~SlicedRequest() = default;
};

// One client session.
class Process {
public:
    // A new session for an accepted connection (owned from now on; may be null).
    explicit Process(IPC* connection);
    // Deletes the temporary directories; the connection, locks, files,
    // staged writes, packets and reply cache are released by KillProcess.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    IPC* stream;  // owned; null while the connection is lost
    // Storage-layer state (the storage layer reaches it through
    // SessionHooks::storage): held named locks, the open handles (kept by the
    // lock tables in storage.lockState, see serv_openHandles), the staged
    // writes and the end of a lock wait.
    SessionStorage storage;
    std::map<const char*, HeldLock*>& heldLocks = storage.heldLocks;
    int state;                       // ProcState
    int adminLevel;                  // AdminLevel
    dbp_packet* parkedRequest;       // owned: request served again later
    dbp_packet* parkedReply;         // owned: reply prepared for a child job
    dbp_packetList* replyCacheHead;  // replies sent and not yet acknowledged
    dbp_packetList* replyCacheTail;
    Process* next;  // links of `procs`
    Process* prev;
    int connId;  // -1 until Connect
    cache_list*& cacheRoot = storage.cacheRoot;
    int deferredKind;  // DeferredKind
    DeferredData deferredData;
    int pushStream;  // the stream in progress is pushed by the server
    // The loop's bound of one pass of this session's stream (0: not yet
    // set), and whether its last measured pass was long.
    long long streamPassBytes = 0;
    bool lastStreamPassLong = false;
    int nextReplySeq;        // sequence number of the next reply
    int expectedRequestSeq;  // sequence number the next request must carry
    char* user;              // pooled, given at Connect
    char* host;              // pooled, given at Connect
    std::int64_t& lockDeadline = storage.lockDeadline;
    int progress;              // progress of a zip/unzip job
    time_t progressSentAt;     // server-clock second it was last forwarded
    time_t reconnectDeadline;  // server-clock end of the reconnect wait
    SKIP_Item_* tmpDirs;       // pooled paths (key and value), made on first use
    std::map<std::string, std::string, std::less<>> clientOptions;  // found by const char* too
    unsigned char challengePending;   // the handshake challenge is not answered yet
    unsigned char handshakeFailed;    // a wrong handshake answer was received
    unsigned char challengeRequired;  // connected with a challenge form
    int handshakeKeyMode;             // 1: the second built-in key
    time_t acceptedAt;                // server clock at accept
    bool intakeDone;                  // Connect (and handshake) completed, or a Notify accepted
    unsigned long long loopMark;      // the main loop's mark of the pass it was queued for
    int notifyJob = -1;               // Notify connection: the session whose job answer it showed
    unsigned long long workerTicket = 0;         // the job it waits for (korvad_workers.h), 0: none
    std::shared_ptr<WorkerResult> workerResult;  // the finished job's result, until served
    std::unique_ptr<SlicedRequest> sliced;       // the request under way in slices
    // Ended (killed, dropped, stopped) while its commit ran: the commit keeps
    // the session's copies, record and locks to its end, then the session goes.
    bool endAfterCommit = false;

    // Where its last connection came from: a Reconnect must come from there.
    std::string peerAddress;
    // Current challenge, 64 hex digits; last, so that the fields every
    // request reads stay on few cache lines.
    char challenge[1000];

    // Drops the connection and waits for the client to reconnect (until the
    // server clock passes now + reconnect_timeout).  Everything else stays.
    void setReconnectState(const char* reason);
    // True when there is no connection or its descriptors are valid.
    bool descriptorsValid() const;
    // The session as log lines show it.
    std::string getLogDescription() const;
    // Checks a handshake answer over first and second (the challenge and
    // the client's key) and records the outcome in the handshake flags.
    bool checkHandshakeResponse(const char* first, const char* second, const char* answer);

    // Temporary directories deleted when the session ends.  Results: null
    // or an error text.
    void addTmpDir(const char* path);
    const char* removeTmpDir(const char* path);
    void deleteTmpDirs();
    const char* deleteDirectory(const char* path);

    // Client options of this session (defined with the settings store,
    // korvad_options.cpp).  get: null and the value, or "No such option"
    // with the value emptied.
    const char* getOptionValue(const char* name, std::string& value) const;
    void setOptionValue(const char* name, const char* value);
    const char* deleteOptionValue(const char* name);
};

// The list of all sessions, in the order the loop serves them.
struct ProcList {
    Process* head = nullptr;
    Process* tail = nullptr;
    int count = 0;

    void append(Process* session);      // at the tail; must not be in the list
    void unlink(Process* session);      // must be in the list
    void moveToTail(Process* session);  // must be in the list
};
extern ProcList procs;

// Every session must answer the handshake challenge before other requests
// (set at start-up).
extern bool checkHandshake;
// Seconds to sleep before serving each received request (debug option), 0
// by default.
extern int receiveDelay;

// Serves the session once.  Non-null: the loop ends the session.
const char* RunProcess(Process* session);
// The first session in `procs` with that connection id, or null (-1 finds none).
Process* db_proc_from_procid(int connectionId);

// Deferred work recorded by handlers before they send their reply.
// SetDeferredCloseCache takes over the pooled notification text (may be null).
void SetDeferredCloseCache(Process* session, unsigned commitFlag, const char* notification);
// Called after SetDeferredCloseCache: the lock to release after the commit
// (a pooled copy is kept).
void SetDeferredCacheLockfile(Process* session, const char* lockName);
// The session takes over data (dbp_newData); it is released after the write.
void SetDeferredFileWrite(Process* session, FileNode* node, int length, char* data);

// Installs the server's implementation of the storage layer's way back into
// the server (SessionHooks) and the reply cache's session lookup.  Called
// once at start-up, before the first session exists.
void installServerSessionHooks();

// ---- shared with the main loop (korvad_loop.cpp) and start-up -------------

// Sessions still to serve in this pass; whoever makes a session
// PROC_RUNNING outside the loop adds 1.
extern int runnable_procs;
// Set to make the loop return at its next check.
extern bool shutdownserver;
// Connection id counter (seeded by initializeConnId).
extern int lConnId;
// Seconds a broken session waits for its client (60 by default).
extern int reconnect_timeout;
// Seconds of silence before the idle check looks at a session (120).
extern int inactiveClientPollInterval;
// Seconds a new connection has to complete Connect (or have a Notify
// accepted), and a partial packet to make progress (30; the environment
// variable KORVAD_INTAKE_TIMEOUT may shorten it).
extern int intakeTimeout;
// Largest packet before the intake is done.
constexpr long long INTAKE_PACKET_LIMIT = 64 * 1024;

// 0 when asked to stop, 1 when the listening connection failed.
int mainProcessLoop(IPC* listener);
void service_periodic_timeout();
void doProcessCleanup();
// Ends a session and releases everything it holds.  A session whose commit
// is under way loses its connection now (its client gets no reply) and ends
// once the commit has ended.
void KillProcess(Process* session);
// Lets every commit under way end (flushes, renames, record dropped); the
// server's stop calls it before it ends the sessions.
void finishCommitsUnderWay();
int serv_shutdownProcess(int connectionId);
void initializeConnId();

}  // namespace KorvadProtocol

#endif
