// File requests: the dispatcher of the class, the handle requests and the
// named-lock requests.
#include "server/serverfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/discussion_hooks.h"
#include "database/filecache.h"
#include "database/readgate.h"
#include "database/relational_query.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "generic/Message.h"
#include "server/korvad_startup.h"
#include "server/korvad_workers.h"
#include "server/protoper.h"
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Text streams' chunks are read here and sent from here (copied: the next
// chunk reuses the buffer); the reply cache keeps only the position, never
// this pointer.
char streamBuffer[DBP_CHUNK_SIZE];

// The descriptor warning is written once per server run.
bool descriptorWarningWritten = false;

// File offsets of each pushed stream: where it reads on from, and where
// its latest chunk began.  The stream position the client sees counts
// bytes after text translation; the file offset counts the bytes on disk,
// and only that one can be sought to.
// A window of a binary stream's file, mapped read-only.  Its bytes go to
// the socket by reference and are never read here: pages past an end the
// file shrank to would fault.
struct MappedWindow {
    char* base = nullptr;
    size_t length = 0;
    MappedWindow() = default;
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;
    ~MappedWindow()
    {
        if (base) ::munmap(base, length);
    }
};

struct StreamOffsets {
    long long next = 0;
    long long chunkStart = -1;
    // A binary stream reads ahead: the file's bytes from aheadFrom on.
    std::vector<char> ahead;
    long long aheadFrom = 0;
    int aheadLength = 0;
    // Or, on a connection that sends them by reference, maps them: chunks
    // take the file's bytes from windowFrom up to windowEnd (the file's
    // size, as last seen, caps it; windowLast: the file ends there).
    std::shared_ptr<MappedWindow> window;
    long long windowFrom = 0;
    long long windowEnd = -1;
    bool windowLast = false;
    long long sizeCheckedAt = 0;
    // Or, on a connection that copies them anyway (TLS), has each chunk
    // read straight to where it is sent: the file as last looked at.
    long long fillSize = -1;
    long long fillCheckedAt = 0;
    IpcFileBytes fillFile = {-1, 0, 0, 0};
};
// Bytes a binary stream reads from its file at a time.
constexpr int kStreamReadAhead = 256 * 1024;
// Bytes of a binary stream's file mapped at a time, and how often (in
// bytes streamed) its size is looked at again, so that a file cut short
// ends the stream as a read would.
constexpr long long kStreamWindow = 8LL << 20;
constexpr long long kStreamSizeCheck = 256 * 1024;
std::map<const Process*, StreamOffsets> streamOffsets;

enum { LOCK_EXCLUSIVE = 1, LOCK_SHARED = 2 };

// Texts that failing operations hand back may be pooled; once sent they go
// back to the pool (catalogue texts are left alone).
void releaseText(const char* text)
{
    if (text && Str_PoolCount(text) > 0) Str_Destroy(text);
}

bool sameText(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Arguments are read in place: a parked request runs again and must still
// hold them.
dbp_arg* dataArg(const dbp_packet* request, unsigned i) { return dbp_getArg(request, i); }

// Ends a request with one of its outcomes.  A protocol error wins over an
// operation error, which wins over the reply; pooled operation texts are
// released once sent.
const char* finish(dbp_packet* request, Process* session, dbp_packet* reply,
                   const char* protocolError, const char* operationError)
{
    const char c = request->packetClass;
    const char t = request->packetType;
    if (protocolError || operationError) {
        dbp_destroyPacket(reply);
        const char* result = serverReturnPacket(
            nullptr, c, t, protocolError, protocolError ? nullptr : operationError, 1, session);
        if (!protocolError) releaseText(operationError);
        return result;
    }
    if (!reply)
        return serverReturnPacket(nullptr, c, t, String_Protocol_Reply_Error.text, nullptr, 1,
                                  session);
    return serverReturnPacket(reply, c, t, nullptr, nullptr, 0, session);
}

const char* fatal(dbp_packet* request, Process* session, const char* text)
{
    return finish(request, session, nullptr, text, nullptr);
}

const char* operationError(dbp_packet* request, Process* session, const char* text)
{
    return finish(request, session, nullptr, nullptr, text);
}

// A success reply with no arguments.
const char* plainSuccess(dbp_packet* request, Process* session)
{
    return finish(request, session, dbp_successPacket(request, 0), nullptr, nullptr);
}

// A success reply of an optional integer (the handle) and a chunk; with
// owned set the packet frees the chunk, and so does a failure here.
const char* chunkReply(dbp_packet* request, Process* session, const int* handle, int got,
                       char* chunk, unsigned owned)
{
    dbp_packet* reply = dbp_successPacket(request, handle ? 2 : 1);
    bool built = reply && (!handle || dbp_addIntegerArg(reply, *handle));
    built = built && dbp_addDataArg(reply, got, chunk, owned);
    if (!built) {
        if (owned && chunk) dbp_disposeData(chunk);
        dbp_destroyPacket(reply);
        return fatal(request, session, String_Protocol_Reply_Error.text);
    }
    return finish(request, session, reply, nullptr, nullptr);
}

// A success reply of one integer.
const char* integerReply(dbp_packet* request, Process* session, int value)
{
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (!reply || !dbp_addIntegerArg(reply, value)) {
        dbp_destroyPacket(reply);
        return fatal(request, session, String_Protocol_Reply_Error.text);
    }
    return finish(request, session, reply, nullptr, nullptr);
}

// The handle of the request, refused when another session opened it
// (operation error) or when nobody did (fatal).  Null means the request
// has been answered and *result holds what to return.
FileNode* ownHandle(dbp_packet* request, Process* session, int handle, const char** result)
{
    FileNode* node = nullptr;
    const char* refused = serv_lookupFile(handle, &node, session);
    if (!refused && node) return node;
    if (sameText(refused, String_Not_Your_Handle.text))
        *result = operationError(request, session, refused);
    else
        *result = fatal(request, session, String_Protocol_Argument_Error.text);
    return nullptr;
}

// ---- the descriptor warning ----------------------------------------------------

void descriptorWarning(int handle)
{
    if (descriptorWarningWritten || handle < 0 || handle + 10 < fileDescriptorsLimit) return;
    Debug::Logger* log = logger();
    log->write(Debug::Logger::LogAlways, String_Near_Descriptor_Limit__d.text, handle);
    log->writeContinued(Debug::Logger::LogAlways, "\n");
    for (Process* p = procs.head; p; p = p->next) {
        if (p->connId == -1) continue;
        log->writeContinued(Debug::Logger::LogAlways, "Process %d:\n", p->connId);
        for (int h : serv_openHandles(p)) {
            FileNode* node = nullptr;
            if (serv_lookupFile(h, &node) || !node) {
                log->writeContinued(Debug::Logger::LogAlways, "%s\n", String_Unknown_File.text);
                continue;
            }
            log->writeContinued(Debug::Logger::LogAlways, "%d: %s\n", h,
                                Str_Null(node->name) ? String_Unknown_Filename.text : node->name);
        }
    }
    descriptorWarningWritten = true;
}

// ---- paths -------------------------------------------------------------------------

// realpath as a string; false when it cannot be resolved.
bool resolved(const std::string& path, std::string& out)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return false;
    out = r;
    std::free(r);
    return true;
}

// The data directory resolved, once per value of db_data_dir.
bool resolvedDataDirectory(const std::string& dataDir, std::string& root)
{
    static std::string resolvedFor;
    static std::string resolvedRoot;
    if (resolvedFor != dataDir || resolvedRoot.empty()) {
        if (!resolved(dataDir, resolvedRoot)) return false;
        resolvedFor = dataDir;
    }
    root = resolvedRoot;
    return true;
}

// True when no directory between the data directory and dir is a link:
// dir, or its nearest existing ancestor, then lies inside without a
// resolution (which would ask every component whether it is a link).
bool linkFreeBelow(const std::string& dataDir, const std::string& dir)
{
    if (dir.size() < dataDir.size() || dir.compare(0, dataDir.size(), dataDir) != 0) return false;
    std::string::size_type at = dataDir.size();
    while (at < dir.size()) {
        const std::string::size_type next = dir.find('/', at + 1);
        const std::string prefix = dir.substr(0, next);
        struct stat st;
        if (::lstat(prefix.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
        if (S_ISLNK(st.st_mode)) return false;
        if (!S_ISDIR(st.st_mode)) return true;  // the open refuses what lies below
        if (next == std::string::npos) break;
        at = next;
    }
    return true;
}

bool inside(const std::string& path, const std::string& root)
{
    if (root == "/") return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

std::string parentOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// ---- handles --------------------------------------------------------------------

// Takes the named lock of a handle request.  Null and *granted: go on.
// Null and not granted: the session sleeps until the lock is granted and
// the request runs again.  A text: fatal.
const char* takeLock(Process* session, const std::string& name, int mode, bool* granted)
{
    bool ok = false;
    if (const char* failed = serv_addLock(session, name.c_str(), mode, ok)) return failed;
    *granted = ok;
    // A claim that neither was granted nor put the session to sleep would
    // leave the request unanswered for ever.
    if (!ok && session->state != PROC_WAIT_LOCK) return String_Invalid_Parameter.text;
    return nullptr;
}

// Gives up the hold a handle had of its file's lock.  When the session's
// transaction is all that still holds it, that hold goes down to shared at
// once: readers see the current copy until the commit, writers keep out of
// the staged one.
const char* releaseHandleLock(Process* owner, const std::string& name, int mode)
{
    const char* failed = serv_removeLock(owner, name.c_str(), mode, 1);
    db_cache_share_lock(owner, name.c_str());
    return failed;
}

// What Open and Stream share: lock, cache levels, open, register.  Null
// and *file set: the handle is open and registered.  Null and no file: the
// request has been answered (or parked) and *result holds what to return.
struct OpenedFile {
    DBFILE* file = nullptr;
    std::string name;
    int lockMode = 0;
    int readFlag = 0;
};

bool openHandle(dbp_packet* request, Process* session, OpenedFile& out, const char** result)
{
    *result = nullptr;
    const char* mode = serv_stringArg(request, 1);
    const char* openType = nullptr;
    if (!do_access_modes(mode, &out.lockMode, &out.readFlag, &openType)) {
        *result = fatal(request, session, String_Protocol_Argument_Error.text);
        return false;
    }
    const int policy = serv_intArg(request, 3);
    if (const char* refused = cache_levels_refused(session, serv_intArg(request, 2), policy)) {
        *result = operationError(request, session, refused);
        return false;
    }
    std::string full;
    std::string physical;
    // The copy opened is checked by the open itself (below), not probed first.
    if (const char* refused =
            serv_client_path(serv_stringArg(request, 0), physical, full, false, false)) {
        *result = operationError(request, session, refused);
        return false;
    }
    // A copy addressed by its own name is guarded by its base name's lock,
    // the lock a staged write of that file holds.
    const bool direct = policy == DB_POLICY_DIRECT;
    // An item's version file is read, never written, by clients.
    if (direct && out.lockMode == LOCK_EXCLUSIVE && serv_is_version_file(physical)) {
        *result = operationError(request, session, String_Server_File_Refused.text);
        return false;
    }
    out.name = direct ? db_copy_lock_name(physical) : physical;
    // (A staged write of the file itself waits for the transaction's lock.)
    if (direct && out.lockMode == LOCK_EXCLUSIVE) {
        if (const char* refused = db_staged_copy_refused(session, physical, false)) {
            *result = operationError(request, session, refused);
            return false;
        }
    }
    // A write may make the file or its new copy: not while a listing reads
    // its directory (parked as for the lock; runs again from the start).
    if (out.lockMode == LOCK_EXCLUSIVE &&
        db_gate_change_waits(session, db_gate_directory_of(physical)))
        return false;
    bool granted = false;
    if (const char* failed = takeLock(session, out.name, out.lockMode, &granted)) {
        *result = fatal(request, session, failed);
        return false;
    }
    if (!granted) return false;  // parked; runs again from the start when granted

    // The cache levels are opened once, when the lock is held, so that a
    // request that waited for its lock does not open them twice.
    do_cache_policy(session, serv_intArg(request, 2), policy);

    DBFILE* file = nullptr;
    // A link in the place of the copy is followed only when it leads to a
    // place inside the data directory (a dangling one would make its target).
    bool isLink = false;
    const char* failed =
        db_fcopen_unlinked(full.c_str(), openType, &file, session, policy, &isLink);
    if (!failed && isLink) {
        const bool writing = openType == SWrite || openType == SWriteBinary;
        const std::string opened = full + (direct    ? ""
                                           : writing ? DB_new_suffix
                                                     : DB_current_suffix);
        failed = serv_link_refused(opened);
        if (!failed) failed = db_fcopen_proc(full.c_str(), openType, &file, session, policy);
    }
    if (failed) {
        if (const char* released = releaseHandleLock(session, out.name, out.lockMode)) {
            releaseText(failed);
            *result = fatal(request, session, released);
        } else {
            *result = operationError(request, session, failed);
        }
        return false;
    }
    if (const char* failed = serv_addFile(out.name.c_str(), file, session)) {
        releaseHandleLock(session, out.name, out.lockMode);
        db_fclose(file);
        *result = fatal(request, session, failed);
        return false;
    }
    out.file = file;
    return true;
}

// The message text of a failed query read: each entry ends with its line
// end, as the factory's refusals do.
std::string messageText(const Message& m)
{
    std::string text = m.getText();
    if (isvoid(text.c_str())) text = String_Database_Error.text;
    return text;
}

// A relational command run on the store's worker thread.  It owns the open
// query until the loop takes it back; dropped unclaimed (the session ended
// meanwhile), it closes the query on the loop thread.
struct RelationalRun : WorkerResult {
    DBFILE* file = nullptr;
    std::string requester;  // the session, for the store's log lines
    std::vector<char> chunk = std::vector<char>(DBP_CHUNK_SIZE);
    int got = 0;
    std::string failure;
    discussion::NotificationCollector notifications;

    ~RelationalRun() override
    {
        if (file) db_fclose(file);
    }
    // On the worker: runs the command and takes its first chunk.
    void run()
    {
        // The worker's own notification and log state, undone however the
        // command ends: the next job on this thread must not see this one's.
        struct Scope {
            explicit Scope(RelationalRun& r)
            {
                discussion::setRequester(r.requester);
                discussion::collectNotifications(&r.notifications);
            }
            ~Scope()
            {
                discussion::collectNotifications(nullptr);
                discussion::setRequester(std::string());
            }
        } scope(*this);
        // The server is stopping: its sessions have gone, nobody waits for
        // the answer, and a command not begun is best not begun.
        if (workersStopping()) {
            failure = String_Server_Stopping.text;
            return;
        }
        try {
            Message m = file->getQuery()->fillBuffer(DBP_CHUNK_SIZE, chunk.data(), &got);
            if (m.failure()) failure = messageText(m);
        } catch (...) {
            // Never an empty success: the client is told.
            failure = exceptionText(std::current_exception(), true);
            if (failure.empty()) failure = String_Database_Error.text;
        }
        if (!failure.empty()) got = 0;
    }
};

// The reply to a relational open whose command has run.
const char* finishRelational(dbp_packet* request, Process* session, RelationalRun& run)
{
    DBFILE* file = run.file;
    run.file = nullptr;
    if (const char* failed = serv_addFile(serv_stringArg(request, 0), file, session)) {
        db_fclose(file);
        return fatal(request, session, failed);
    }
    const int handle = file->getHandle();
    char* chunk = dbp_newData(DBP_CHUNK_SIZE);
    const int got = run.got;
    if (got > 0) std::memcpy(chunk, run.chunk.data(), static_cast<size_t>(got));
    const std::string& failure = run.failure;
    if (!failure.empty() || got < DBP_CHUNK_SIZE) {
        const char* protocolError = nullptr;
        do_file_close(request, session, &protocolError, nullptr, handle, 0, nullptr, nullptr);
        if (protocolError || !failure.empty()) {
            dbp_disposeData(chunk);
            if (protocolError) return fatal(request, session, protocolError);
            return operationError(request, session, Str_Save_Ex(nullptr, failure.c_str()));
        }
    }
    return chunkReply(request, session, &handle, got, chunk, 1);
}

// Open with cache policy 3 or more: a relational command whose result reads
// like a file.  The command runs on the store's worker while the session
// waits parked; the request is served again when it is done.
const char* openRelational(dbp_packet* request, Process* session)
{
    if (auto done = std::dynamic_pointer_cast<RelationalRun>(session->workerResult)) {
        session->workerResult.reset();
        return finishRelational(request, session, *done);
    }
    if (stillWaitingForWorker(session)) return nullptr;
    if (!relationaldb::store())
        return operationError(request, session, relationaldb::String_No_Relational_Store.text);
    int queries = 0;
    for (int handle : serv_openHandles(session)) {
        FileNode* node = nullptr;
        if (!serv_lookupFile(handle, &node) && node && db_fisquery(node->file)) ++queries;
    }
    if (queries >= relationaldb::MAX_OPEN_QUERIES) {
        char text[200];
        std::snprintf(text, sizeof text, relationaldb::String_Too_Many_Queries__d.text,
                      relationaldb::MAX_OPEN_QUERIES);
        return operationError(request, session, Str_Save_Ex(nullptr, text));
    }
    std::string command = serv_stringArg(request, 0);
    DBFILE* file = nullptr;
    // A request the store refuses ends this request only, not the session.
    if (const char* failed = db_open_relational(command, &file))
        return operationError(request, session, failed);
    if (!file) return fatal(request, session, String_Protocol_Reply_Error.text);

    const std::string user = session->user ? session->user : "";
    relationaldb::Query* query = file->getQuery();
    query->setHolders(relationaldb::HeldAccount::of("user " + user),
                      relationaldb::HeldAccount::of("session " + std::to_string(session->connId)));
    auto job = std::make_shared<RelationalRun>();
    job->file = file;
    job->requester = "connection " + std::to_string(session->connId) + " (user '" +
                     discussion::loggable(user) + "')";
    job->notifications.enabled = discussion::notificationsEnabled();
    const WorkerTicket ticket = parkSession(session);
    // Users take turns on the store, queries beside each other on the
    // readers, writes one at a time.
    WorkerQueue& queue = query->readsOnly() ? relationalReaders() : relationalWriter();
    queue.submitOwned(
        user, [job] { job->run(); },
        [job, ticket] {
            // Changes the command made are announced even when
            // its session has gone.
            for (const std::string& text : job->notifications.texts)
                discussion::sendNotification(text);
            job->notifications.texts.clear();
            if (Process* waiting = sessionForTicket(ticket)) waiting->workerResult = job;
        });
    return nullptr;
}

const char* fileOpen(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSII"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    if (serv_intArg(request, 3) >= 3) return openRelational(request, session);

    OpenedFile opened;
    const char* result = nullptr;
    if (!openHandle(request, session, opened, &result)) return result;
    const int handle = opened.file->getHandle();
    char* chunk = nullptr;
    int got = 0;
    if (opened.readFlag) {
        chunk = dbp_newData(DBP_CHUNK_SIZE);
        const char* readFailure = db_fread(opened.file, DBP_CHUNK_SIZE, chunk, &got);
        if (readFailure || got < DBP_CHUNK_SIZE) {
            // The whole file is in this chunk (or cannot be read): close now.
            const char* protocolError = nullptr;
            do_file_close(request, session, &protocolError, nullptr, handle, 0, nullptr, nullptr);
            if (protocolError || readFailure) {
                dbp_disposeData(chunk);
                return finish(request, session, nullptr, protocolError, readFailure);
            }
        }
    }
    descriptorWarning(handle);
    return chunkReply(request, session, &handle, got, chunk, chunk ? 1 : 0);
}

const char* fileRead(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "I"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const int handle = serv_intArg(request, 0);
    const char* result = nullptr;
    FileNode* node = ownHandle(request, session, handle, &result);
    if (!node) return result;
    if (!node->file) return fatal(request, session, String_Protocol_Argument_Error.text);

    char* chunk = dbp_newData(DBP_CHUNK_SIZE);
    int got = 0;
    const char* readFailure = nullptr;
    std::string queryFailure;
    if (db_fisquery(node->file)) {
        // The command ran at the open: this hands out a part of the result
        // it built, a copy that needs no worker.
        Message m = node->file->getQuery()->fillBuffer(DBP_CHUNK_SIZE, chunk, &got);
        if (m.failure()) queryFailure = messageText(m);
    } else {
        readFailure = db_fread(node->file, DBP_CHUNK_SIZE, chunk, &got);
    }
    if (readFailure || !queryFailure.empty()) {
        dbp_disposeData(chunk);
        return operationError(
            request, session,
            readFailure ? readFailure : Str_Save_Ex(nullptr, queryFailure.c_str()));
    }
    if (got < DBP_CHUNK_SIZE) {
        const char* protocolError = nullptr;
        const char* closeFailure = nullptr;
        do_file_close(request, session, &protocolError, &closeFailure, handle, 0, nullptr, nullptr);
        if (protocolError || closeFailure) {
            dbp_disposeData(chunk);
            return finish(request, session, nullptr, protocolError, closeFailure);
        }
    }
    return chunkReply(request, session, nullptr, got, chunk, 1);
}

// ---- streams --------------------------------------------------------------------

void clearStream(Process* session)
{
    DeferredData& d = session->deferredData;
    session->deferredKind = DeferredNone;
    d.streamFile = nullptr;
    d.streamHandle = -1;
    d.position = 0;
    session->pushStream = 0;
    ipcSettleReferences();
    streamOffsets.erase(session);
}

// The request the session holds for its pushed stream is let go; the
// caller's copy of it (the intake's) is released by the intake.
void dropParkedStream(Process* session, dbp_packet* running)
{
    dbp_packet* parked = session->parkedRequest;
    if (!parked) return;
    session->parkedRequest = nullptr;
    if (parked != running) dbp_destroyPacket(parked);
}

const char* streamStart(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSII"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    OpenedFile opened;
    const char* result = nullptr;
    if (!openHandle(request, session, opened, &result)) return result;
    // Chunks may have to be read again for a resend: stay open at the end.
    opened.file->flags |= DBFILE::F_KEEP_OPEN;
    serverInstallFileHooks();

    DeferredData& d = session->deferredData;
    session->deferredKind = DeferredFileStream;
    d.streamFile = opened.file;
    d.streamHandle = opened.file->getHandle();
    d.position = 0;
    session->pushStream = opened.readFlag;
    ipcSettleReferences();
    streamOffsets[session] = StreamOffsets();
    // The intake pushes chunks while the held request carries a time stamp;
    // a client that sent none still gets its whole file.
    if (opened.readFlag && request->timeStamp == 0) request->timeStamp = 1;
    descriptorWarning(d.streamHandle);
    // No reply: in read mode the intake keeps this request and runs it again
    // for every chunk; in write mode Writes follow and Close answers.
    return nullptr;
}

// The chunk of a binary stream at the file offset from, out of the bytes
// read ahead (read again when they do not hold it whole).
const char* readAhead(DBFILE* file, StreamOffsets& s, long long from, char** chunk, int* got)
{
    const long long end = s.aheadFrom + s.aheadLength;
    const bool held =
        !s.ahead.empty() && from >= s.aheadFrom &&
        (from + DBP_CHUNK_SIZE <= end || (s.aheadLength < kStreamReadAhead && from <= end));
    if (!held) {
        // Chunks gathered from the old bytes go out before the bytes change.
        ipcSettleReferences();
        if (s.ahead.empty()) s.ahead.resize(kStreamReadAhead);
        s.aheadFrom = from;
        s.aheadLength = 0;
        if (const char* failure =
                db_fpread(file, from, kStreamReadAhead, s.ahead.data(), &s.aheadLength))
            return failure;
    }
    const long long at = from - s.aheadFrom;
    *chunk = s.ahead.data() + at;
    *got = static_cast<int>(std::min<long long>(DBP_CHUNK_SIZE, s.aheadLength - at));
    return nullptr;
}

// The file's size now; -1 when it cannot be told.
long long sizeNow(DBFILE* file)
{
    struct stat st;
    if (!file->stream || ::fstat(fileno(file->stream), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// The chunk of a binary stream at the file offset from, in the mapped
// window (mapped anew when it does not hold it).  fresh: nothing of the
// stream waits to be sent.  False: the file cannot be mapped, and the
// caller reads it instead.
bool mappedChunk(DBFILE* file, StreamOffsets& s, long long from, bool fresh, char** chunk, int* got)
{
    if (s.windowEnd >= 0 && (fresh || from >= s.sizeCheckedAt + kStreamSizeCheck)) {
        // Promise no bytes the file no longer has: a file cut short while
        // nothing of it was promised ends the stream as a read would.
        const long long size = sizeNow(file);
        if (size < 0) return false;
        if (size < s.windowEnd) {
            s.windowEnd = std::max(size, s.windowFrom);
            s.windowLast = true;
        }
        s.sizeCheckedAt = from;
    }
    const bool held =
        s.windowEnd >= 0 && from >= s.windowFrom &&
        (from + DBP_CHUNK_SIZE <= s.windowEnd || (s.windowLast && from <= s.windowEnd));
    if (!held) {
        const long long size = sizeNow(file);
        if (size < 0) return false;
        static const long long page = ::sysconf(_SC_PAGESIZE);
        const long long start = from - from % page;
        s.window.reset();
        s.windowFrom = std::min(start, size);
        s.windowEnd = std::max(s.windowFrom, std::min(size, start + kStreamWindow));
        s.windowLast = s.windowEnd == size;
        s.sizeCheckedAt = from;
        if (s.windowEnd > s.windowFrom) {
            const size_t length = static_cast<size_t>(s.windowEnd - s.windowFrom);
            void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fileno(file->stream),
                              static_cast<off_t>(s.windowFrom));
            if (at == MAP_FAILED) {
                s.windowEnd = -1;
                return false;
            }
            s.window = std::make_shared<MappedWindow>();
            s.window->base = static_cast<char*>(at);
            s.window->length = length;
        }
        if (from > s.windowEnd) {
            // Past the end (the file shrank): an empty last chunk.
            *chunk = nullptr;
            *got = 0;
            return true;
        }
    }
    const long long at = from - s.windowFrom;
    *chunk = s.window ? s.window->base + at : nullptr;
    *got = static_cast<int>(std::min<long long>(DBP_CHUNK_SIZE, s.windowEnd - from));
    return true;
}

// The length of the chunk at from of a binary stream whose chunks the
// connection reads itself, and where it reads them.  False: the file cannot
// be looked at.
bool fileChunk(DBFILE* file, StreamOffsets& s, long long from, bool fresh, int* got)
{
    if (s.fillSize < 0 || fresh || from >= s.fillCheckedAt + kStreamSizeCheck) {
        struct stat st;
        if (!file->stream || ::fstat(fileno(file->stream), &st) != 0) return false;
        s.fillSize = static_cast<long long>(st.st_size);
        s.fillCheckedAt = from;
        s.fillFile =
            IpcFileBytes{fileno(file->stream), 0, static_cast<unsigned long long>(st.st_dev),
                         static_cast<unsigned long long>(st.st_ino)};
    }
    s.fillFile.offset = from;
    *got = static_cast<int>(std::max(0LL, std::min<long long>(DBP_CHUNK_SIZE, s.fillSize - from)));
    return true;
}

// One pushed chunk of a read stream.
const char* streamContinue(dbp_packet* request, Process* session)
{
    DeferredData& d = session->deferredData;
    DBFILE* file = d.streamFile;
    if (!file || !db_fisread(file) || !session->pushStream)
        return fatal(request, session, String_Protocol_Argument_Error.text);

    StreamOffsets& offsets = streamOffsets[session];
    const long long from = offsets.next;
    int got = 0;
    char* chunk = streamBuffer;
    const char* failure = nullptr;
    bool mapped = false;
    bool filled = false;
    if (file->flags & DBFILE::F_BINARY) {
        // In one copy where the connection gathers this chunk: sent from a
        // map of the file, or read straight into a TLS connection's bytes.
        IPC* const connection = session->stream;
        const bool gathers = connection && connection->gathersNow(DBP_CHUNK_SIZE + 512);
        const bool fresh = gathers && connection->unsentBytes() == 0;
        if (gathers && !connection->useSecure())
            mapped = mappedChunk(file, offsets, from, fresh, &chunk, &got);
        else if (gathers)
            filled = fileChunk(file, offsets, from, fresh, &got);
        if (!mapped && !filled) failure = readAhead(file, offsets, from, &chunk, &got);
    } else {
        failure = db_fseek(file, from);
        if (!failure) failure = db_fread(file, DBP_CHUNK_SIZE, streamBuffer, &got);
    }
    if (failure) {
        // Chunks gathered before are read from the file before it closes.
        ipcSettleReferences();
        const char* protocolError = nullptr;
        do_file_close(request, session, &protocolError, nullptr, d.streamHandle, 0, nullptr,
                      nullptr);
        clearStream(session);
        dropParkedStream(session, request);
        return finish(request, session, nullptr, protocolError, failure);
    }
    if (got < DBP_CHUNK_SIZE) {
        // The last chunk: the intake stops running the request, and the
        // client's acknowledgement of this chunk closes the file.
        if (session->parkedRequest) session->parkedRequest->timeStamp = 0;
        request->timeStamp = 0;
        session->state = PROC_WAIT_INPUT;
    }
    d.position += got;
    offsets.chunkStart = from;
    if (file->flags & DBFILE::F_BINARY) {
        offsets.next = from + got;
    } else {
        const long long now = file->stream ? static_cast<long long>(std::ftell(file->stream)) : -1;
        offsets.next = now >= 0 ? now : d.position;
    }
    if (filled) {
        // The buffer only stands for the bytes: the connection reads them.
        IpcStableBytes stable(streamBuffer, static_cast<size_t>(got), offsets.fillFile);
        return chunkReply(request, session, nullptr, got, streamBuffer, 0);
    }
    // The bytes read ahead stay until the next refill, which settles first;
    // mapped ones while the window lives.
    IpcStableBytes stable(chunk != streamBuffer ? chunk : nullptr, static_cast<size_t>(got),
                          mapped ? IpcKeeper(offsets.window) : IpcKeeper());
    return chunkReply(request, session, nullptr, got, chunk, 0);
}

const char* fileStream(dbp_packet* request, Process* session)
{
    if (session->deferredKind == DeferredFileStream) return streamContinue(request, session);
    return streamStart(request, session);
}

// ---- writing and closing -----------------------------------------------------------

const char* fileWrite(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "ID"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    dbp_arg* bytes = dataArg(request, 1);
    const int length = bytes->length;

    if (session->deferredKind == DeferredFileStream) {
        // Inside a write stream: written at once, no reply.  A failure is
        // kept for the Close, and later bytes are dropped.
        FileNode* node = nullptr;
        if (serv_lookupFile(session->deferredData.streamHandle, &node, session) || !node ||
            !node->file)
            return fatal(request, session, String_Protocol_Argument_Error.text);
        if (!node->pendingWriteError && length > 0) {
            int written = 0;
            node->pendingWriteError = db_fwrite(node->file, length, bytes->value.data, &written);
            session->deferredData.position += written;
        }
        return nullptr;
    }

    const char* result = nullptr;
    FileNode* node = ownHandle(request, session, serv_intArg(request, 0), &result);
    if (!node) return result;
    if (node->pendingWriteError) {
        const char* pending = node->pendingWriteError;
        node->pendingWriteError = nullptr;
        return operationError(request, session, pending);
    }
    // The reply goes first, then the bytes are written; a failure is kept
    // for the next Write or the Close of the handle.  (The intake's own
    // deferred write would end the session on a failure instead.)
    const char* replied = integerReply(request, session, length);
    if (length > 0 && node->file && !replied) {
        int written = 0;
        node->pendingWriteError = db_fwrite(node->file, length, bytes->value.data, &written);
    }
    return replied;
}

const char* fileClose(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "ID"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const bool inStream = session->deferredKind == DeferredFileStream;
    const int handle = inStream ? session->deferredData.streamHandle : serv_intArg(request, 0);
    const char* result = nullptr;
    if (!ownHandle(request, session, handle, &result)) return result;

    dbp_arg* bytes = dataArg(request, 1);
    const char* protocolError = nullptr;
    const char* closeFailure = nullptr;
    int written = 0;
    do_file_close(request, session, &protocolError, &closeFailure, handle, bytes->length,
                  bytes->value.data, &written);
    long long total = written;
    if (inStream) {
        total += session->deferredData.position;
        clearStream(session);
    }
    if (protocolError || closeFailure)
        return finish(request, session, nullptr, protocolError, closeFailure);
    return integerReply(request, session, static_cast<int>(total));
}

// ---- named locks ---------------------------------------------------------------------

const char* fileLock(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SI"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const std::string name = db_normalise_name(serv_stringArg(request, 0));
    const int mode = serv_intArg(request, 1) ? LOCK_EXCLUSIVE : LOCK_SHARED;
    bool granted = false;
    if (const char* failed = takeLock(session, name, mode, &granted))
        return fatal(request, session, failed);
    if (!granted) return nullptr;  // parked until granted or timed out
    return plainSuccess(request, session);
}

const char* fileUnlock(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SI"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const std::string name = db_normalise_name(serv_stringArg(request, 0));
    // Only the session's own holds are looked at: a name it does not hold,
    // while it holds others, is logged and changes nothing.  The holds the
    // open transaction keeps for its staged files stay until it commits or
    // is abandoned; holds of the session's own may go.
    const int kept = db_cache_lock_holds(session, name);
    if (kept > 0 && serv_heldLockCount(session, name.c_str()) <= kept)
        return operationError(request, session, String_Unlock_Staged_File.text);
    if (const char* failed = db_funlock_proc(name.c_str(), serv_intArg(request, 1), session)) {
        if (sameText(failed, String_No_Locks_Held.text))
            return operationError(request, session, failed);
        return fatal(request, session, failed);
    }
    if (kept > 0) db_cache_share_lock(session, name.c_str());
    return plainSuccess(request, session);
}

Process* findSession(int connectionId) { return db_proc_from_procid(connectionId); }

}  // namespace

// ---- interfaces ------------------------------------------------------------------------

bool do_access_modes(const char* mode, int* lockMode, int* readFlag, const char** openType)
{
    struct Row {
        const char* text;
        int lock;
        int read;
        const char* type;
    };
    const Row rows[] = {
        {"r", LOCK_SHARED, 1, SRead},      {"rb", LOCK_SHARED, 1, SReadBinary},
        {"w", LOCK_EXCLUSIVE, 0, SWrite},  {"wb", LOCK_EXCLUSIVE, 0, SWriteBinary},
        {"a", LOCK_EXCLUSIVE, 0, SAppend}, {"ab", LOCK_EXCLUSIVE, 0, SAppendBinary},
    };
    if (!mode) return false;
    for (const Row& row : rows) {
        if (std::strcmp(mode, row.text) == 0) {
            if (lockMode) *lockMode = row.lock;
            if (readFlag) *readFlag = row.read;
            if (openType) *openType = row.type;
            return true;
        }
    }
    return false;
}

const char* cache_levels_refused(Process* session, int levelCount, int policy)
{
    if (!session || policy == DB_POLICY_DIRECT || levelCount <= 0) return nullptr;
    const unsigned open = db_cache_depth(session);
    if (static_cast<unsigned>(levelCount) <= DB_MAX_CACHE_LEVELS &&
        open + static_cast<unsigned>(levelCount) <= DB_MAX_CACHE_LEVELS)
        return nullptr;
    return Str_Spr(String_Too_Many_Cache_Levels__u.text, DB_MAX_CACHE_LEVELS);
}

const char* do_cache_policy(Process* session, int levelCount, int policy)
{
    if (!session || policy == DB_POLICY_DIRECT || levelCount < 0) return nullptr;
    if (const char* refused = cache_levels_refused(session, levelCount, policy)) return refused;
    if (levelCount == 0) {
        db_init_cache_(session, 0);
        return nullptr;
    }
    for (int i = 0; i < levelCount; ++i) db_init_cache_(session, 1);
    return nullptr;
}

const char* do_file_close(dbp_packet* /*request*/, Process* session, const char** protocolError,
                          const char** operationError, int handle, int length, const char* bytes,
                          int* written)
{
    const char* unusedProtocol = nullptr;
    const char* unusedOperation = nullptr;
    int unusedWritten = 0;
    if (!protocolError) protocolError = &unusedProtocol;
    if (!operationError) operationError = &unusedOperation;
    if (!written) written = &unusedWritten;
    *written = 0;

    FileNode* node = nullptr;
    if (serv_lookupFile(handle, &node) || !node) {
        *protocolError = String_Protocol_Argument_Error.text;
        return *protocolError;
    }
    DBFILE* file = node->file;
    const char* pending = node->pendingWriteError;
    node->pendingWriteError = nullptr;
    std::string name = node->name ? node->name : "";
    Process* owner = node->session ? node->session : session;
    if (const char* failed = serv_removeFile(handle, owner)) {
        *protocolError = failed;
        return failed;
    }
    if (!file) {
        releaseText(pending);
        *protocolError = String_Protocol_Argument_Error.text;
        return *protocolError;
    }

    if (db_fisquery(file)) {
        releaseText(pending);
        if (const char* failed = db_fclose(file)) *protocolError = failed;
        return *protocolError;
    }

    const bool reading = db_fisread(file);
    const int lockMode = reading ? LOCK_SHARED : LOCK_EXCLUSIVE;
    if (reading) {
        releaseText(pending);
        if (length > 0) {
            releaseText(db_fclose(file));
            releaseText(releaseHandleLock(owner, name, lockMode));
            *protocolError = String_Protocol_Error.text;
            return *protocolError;
        }
    } else if (pending) {
        *operationError = pending;  // the last bytes are not written
    } else if (length > 0 && bytes) {
        if (const char* failed = db_fwrite(file, length, bytes, written)) *operationError = failed;
    }

    if (const char* failed = db_fclose(file)) {
        releaseText(releaseHandleLock(owner, name, lockMode));
        *protocolError = failed;
        return failed;
    }
    if (const char* failed = releaseHandleLock(owner, name, lockMode)) *protocolError = failed;
    return *protocolError;
}

void serverEndFileStream(dbp_packet* /*reply*/, Process* session)
{
    if (!session || session->deferredKind != DeferredFileStream ||
        !session->deferredData.streamFile)
        return;
    // Only the stream's own handle: its number may have gone to another
    // session's file once the stream's file was closed elsewhere.
    FileNode* node = nullptr;
    const int handle = session->deferredData.streamHandle;
    if (!serv_lookupFile(handle, &node, session) && node &&
        node->file == session->deferredData.streamFile)
        do_file_close(nullptr, session, nullptr, nullptr, handle, 0, nullptr, nullptr);
    clearStream(session);
    dbp_packet* parked = session->parkedRequest;
    if (parked && parked->packetClass == 'F' && parked->packetType == 'S') {
        session->parkedRequest = nullptr;
        dbp_destroyPacket(parked);
    }
}

long long serverStreamChunkOffset(const Process* session)
{
    if (!session || session->deferredKind != DeferredFileStream) return -1;
    auto offsets = streamOffsets.find(session);
    return offsets != streamOffsets.end() ? offsets->second.chunkStart : -1;
}

void serverInstallFileHooks() { dbp_setReplyCacheHooks(findSession, serverEndFileStream); }

std::string serv_relational_store_name()
{
    return std::string("/") + DB_v6data_file + "/" + DB_relational_store_dir + "/" +
           DB_relational_store_file;
}

bool serv_is_server_file(const std::string& normalised)
{
    // The relational store and its journal: the server holds them open, and
    // a client's write, rename or delete, even the close of a handle of its
    // own on them (which drops the store's locks), would undo what the
    // store keeps.
    const std::string store = serv_relational_store_name();
    if (normalised.compare(0, store.size(), store) == 0) return true;
    // A base name whose copy ("c", "n" or "b" added) would be the store.
    if (normalised.size() + 1 == store.size() &&
        store.compare(0, normalised.size(), normalised) == 0)
        return true;
    // A temporary file of the server's, where it writes under way.
    if (db_names_temporary(normalised)) return true;
    if (normalised.size() < 2 || normalised[0] != '/') return false;
    return db_is_server_record(normalised.substr(1));
}

bool serv_is_version_file(const std::string& normalised)
{
    const std::string::size_type slash = normalised.rfind('/');
    const std::string leaf = slash == std::string::npos ? normalised : normalised.substr(slash + 1);
    return leaf == String_ItemVersion_File_Name.text;
}

const char* serv_link_refused(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return nullptr;
    const std::string dataDir = db_data_dir ? db_data_dir : "";
    std::string root;
    std::string real;
    if (dataDir.empty() || !resolvedDataDirectory(dataDir, root) || !resolved(path, real) ||
        !inside(real, root))
        return String_Path_Leaves_Data_Directory.text;
    return nullptr;
}

const char* serv_client_path(const char* relative, std::string& normalised, std::string& full,
                             bool allowEmpty, bool checkCopies)
{
    std::string name;
    if (const char* refused = db_confine_path(relative, name, allowEmpty)) return refused;
    // The server's own records are no client's business.
    if (db_is_server_path(name)) return String_Bad_Path.text;
    if (serv_is_server_file(name)) return String_Server_File_Refused.text;
    const std::string dataDir = db_data_dir ? db_data_dir : "";
    const std::string path = dataDir + name;

    std::string root;
    if (dataDir.empty() || !resolvedDataDirectory(dataDir, root)) return String_Bad_Path.text;
    // The nearest directory on the way that exists must lie inside.
    std::string dir = name.empty() ? path : parentOf(path);
    std::string real;
    if (!linkFreeBelow(dataDir, dir)) {
        while (!resolved(dir, real)) {
            if (dir.size() <= dataDir.size()) return String_Path_Leaves_Data_Directory.text;
            dir = parentOf(dir);
        }
        if (!inside(real, root)) return String_Path_Leaves_Data_Directory.text;
    }
    // The file itself and its copies: a link among them must stay inside
    // too (a dangling one would make its target on a write).
    if (!name.empty() && checkCopies) {
        const char* suffixes[] = {"", DB_current_suffix, DB_new_suffix, DB_backup_suffix};
        for (const char* suffix : suffixes)
            if (const char* refused = serv_link_refused(path + suffix)) return refused;
    }
    normalised = name;
    full = path;
    return nullptr;
}

const char* serverProcessFilePacket(dbp_packet* request, Process* session)
{
    if (!request || !session) return String_Protocol_Error.text;
    const char type = request->packetType;
    switch (type) {
    case 'O': return fileOpen(request, session);
    case 'R': return fileRead(request, session);
    case 'S': return fileStream(request, session);
    case 'W': return fileWrite(request, session);
    case 'C': return fileClose(request, session);
    case 'L': return fileLock(request, session);
    case 'U': return fileUnlock(request, session);
    case 'F':
    case 'J':
    case 'Q':
    case 'T': return fatal(request, session, String_Protocol_Error.text);
    default: break;
    }
    if (type < 'C' || type > 'Y') return fatal(request, session, String_Protocol_Error.text);
    bool handled = false;
    const char* result = serverProcessFileDirPacket(request, session, &handled);
    if (handled) return result;
    return fatal(request, session, String_Protocol_Error.text);
}

}  // namespace KorvadProtocol
