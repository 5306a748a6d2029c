// The per-session transaction cache: staging records, commit and rollback.
#include "database/DatabaseCache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "database/ItemVersion.h"
#include "database/filecache.h"
#include "database/readgate.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_flush.h"
#include "general/sys_if_unix.h"

namespace KorvadProtocol {

// Only for the trace; read by the flush threads that rename off the loop.
std::atomic<unsigned> cacheLevel{0};

namespace {

CommitStepHook stepHook = nullptr;
// Atomic: a commit's renames run on a flush thread.
std::atomic<int> stepCount{0};

// Attempts of a rename that fails for a reason that can pass.
constexpr int kRenameAttempts = 3;
// Renames of a commit done in one go on the loop before it lets the
// others in (only a commit that can wait: a Cache Close).
constexpr size_t kRenamesPerSlice = 128;
// The same for the commit's walks in memory: locks taken, records looked
// at, holds given back.
constexpr size_t kStepsPerSlice = 512;

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

void step(const char* what, const std::string& path)
{
    ++stepCount;
    if (stepHook) stepHook(stepCount.load(), what, path.c_str());
}

cache_list** rootOf(Process* session)
{
    SessionStorage* storage = session ? sessionHooks().storage(session) : nullptr;
    return storage ? &storage->cacheRoot : nullptr;
}

unsigned depth(cache_list** root) { return count_cache_depth(root ? *root : nullptr); }

// Trace lines at level 5 name the depth; it is counted only when they show.
bool tracing() { return logger()->getLevel() >= 5; }

std::string lockNameOf(const char* recordName)
{
    return db_normalise_name(db_relative_name(recordName));
}

bool endsWith(const char* text, const std::string& end)
{
    const size_t length = std::strlen(text);
    return length >= end.size() &&
           std::memcmp(text + length - end.size(), end.data(), end.size()) == 0;
}

// How many holds of a lock the session's levels keep.  Runs at every File
// Close: a record is normalised only when its name ends like the lock's.
int cacheHoldsOf(Process* session, const std::string& lock)
{
    int n = 0;
    const std::string leaf = lock.substr(lock.rfind('/') + 1);
    cache_list** root = rootOf(session);
    for (cache_list* level = root ? *root : nullptr; level; level = level->next)
        for (const cache_entry* e = level->entries; e; e = e->next)
            if ((e->flags & CACHE_ENTRY_HOLDS_LOCK) && endsWith(e->name, leaf) &&
                lockNameOf(e->name) == lock)
                ++n;
    return n;
}

// Drops one hold of a lock; whatever the levels still keep of it goes
// down to shared when nothing else needs it exclusive.
void dropHold(Process* session, const std::string& lock)
{
    if (serv_heldLockCount(session, lock.c_str()) <= 0) return;
    if (const char* error = serv_removeLock(session, lock.c_str(), QR_EXCLUSIVE, 1))
        logger()->write(5, "Cache remove lock error: %s\n", error);
    db_cache_share_lock(session, lock.c_str());
}

// Gives back the hold a record keeps of its file's lock, if any.
void releaseRecordHold(Process* session, cache_entry* entry)
{
    if (!(entry->flags & CACHE_ENTRY_HOLDS_LOCK)) return;
    entry->flags &= ~unsigned(CACHE_ENTRY_HOLDS_LOCK);
    if (session) dropHold(session, lockNameOf(entry->name));
}

void releaseLevelHolds(Process* session, cache_list* level)
{
    for (cache_entry* e = level ? level->entries : nullptr; e; e = e->next)
        releaseRecordHold(session, e);
}

// Staged new copies by relative name: who staged it, and how many records
// (one per level) name it.
struct StagedOwner {
    Process* session = nullptr;
    int records = 0;
    bool synced = false;  // reached the disk through the handle that wrote it
    // The closed handle's stream, kept open so that the commit flushes the
    // copy through the descriptor that wrote it (a write-back failure shows
    // there), off the loop thread.
    FILE* written = nullptr;
    // With flush threads, that stream's flush started at the close instead.
    std::shared_ptr<FlushJob> early;
    // The errno of a flush of this copy that failed: what it holds may
    // never reach the disk, and flushing it again proves nothing, so no
    // commit of it succeeds until it is written anew.
    int flushFailed = 0;
};
std::map<std::string, StagedOwner> stagedCopies;
// Streams kept so, at most.
constexpr int kWrittenLimit = 256;
int writtenStreams = 0;

void closeWritten(StagedOwner& owner)
{
    owner.early.reset();  // it ends on its own
    if (!owner.written) return;
    std::fclose(owner.written);
    owner.written = nullptr;
    --writtenStreams;
}

std::string stagedKeyOf(const char* recordName) { return lockNameOf(recordName) + DB_new_suffix; }

void noteStaged(Process* session, const char* recordName)
{
    const std::string key = stagedKeyOf(recordName);
    auto found = stagedCopies.find(key);
    if (found == stagedCopies.end()) found = stagedCopies.emplace(key, StagedOwner{}).first;
    StagedOwner& owner = found->second;
    if (owner.session != session) {
        closeWritten(owner);
        owner = StagedOwner{session, 0, false, nullptr, nullptr};
    }
    closeWritten(owner);  // written anew
    ++owner.records;
    owner.synced = false;  // opened for writing anew
    owner.flushFailed = 0;
}

// The copy is being written (again): it has not reached the disk yet.
void noteUnsynced(const char* recordName)
{
    auto found = stagedCopies.find(stagedKeyOf(recordName));
    if (found == stagedCopies.end()) return;
    found->second.synced = false;
    found->second.flushFailed = 0;
    closeWritten(found->second);
}

void freeEntry(cache_entry* entry)
{
    if (!(entry->flags & CACHE_ENTRY_DIRECTORY)) {
        auto staged = stagedCopies.find(stagedKeyOf(entry->name));
        if (staged != stagedCopies.end() && --staged->second.records <= 0) {
            closeWritten(staged->second);
            stagedCopies.erase(staged);
        }
    }
    Str_Delete_Ex(nullptr, entry->name);
    delete entry;
}

// The distinct lock names of the level's file records, in name order: the
// one order every commit takes its locks in.
std::set<std::string> lockNamesOf(const cache_list* level)
{
    std::set<std::string> names;
    for (const cache_entry* e = level ? level->entries : nullptr; e; e = e->next)
        if (!(e->flags & CACHE_ENTRY_DIRECTORY)) names.insert(lockNameOf(e->name));
    return names;
}

// Gives back the holds a commit attempt took (an upgrade goes back to
// shared), and its queued claim.
void giveBackAttempt(Process* session, SessionLockState* state)
{
    if (!state) return;
    std::set<std::string> taken;
    taken.swap(state->commitTaken);
    state->commitWaiting = false;
    state->commitLocks.clear();
    state->commitLockNext = 0;
    for (const std::string& name : taken) dropHold(session, name);
}

// Lock phase: every lock the level needs, in name order, one at a time.
// Null with *ready true: all held.  Null with *ready false: a claim is
// queued (only with mayWait), or (with a slice) that many were taken and
// the rest come at the next call.  A text: the attempt failed and gave
// back what it took.
const char* takeLocks(Process* session, const cache_list* level, bool mayWait, bool* ready,
                      size_t slice = 0)
{
    *ready = false;
    SessionLockState* state = serv_sessionState(session, true);
    if (!state) return String_No_Server_Core.text;
    if (state->commitLocks.empty()) {
        const std::set<std::string> names = lockNamesOf(level);
        state->commitLocks.assign(names.begin(), names.end());
        state->commitLockNext = 0;
    }
    size_t taken = 0;
    for (; state->commitLockNext < state->commitLocks.size(); ++state->commitLockNext) {
        if (slice && taken >= slice) return nullptr;
        const std::string& name = state->commitLocks[state->commitLockNext];
        // Held shared (the level's own hold once its handle closed, or a
        // reader's): upgraded here, as the only sharer or after waiting.
        if (serv_heldLockMode(session, name.c_str()) == QR_EXCLUSIVE) continue;
        ++taken;
        bool granted = false;
        const char* failed = mayWait
                                 ? serv_addLock(session, name.c_str(), QR_EXCLUSIVE, granted)
                                 : serv_tryAddLock(session, name.c_str(), QR_EXCLUSIVE, granted);
        if (failed) {
            giveBackAttempt(session, state);
            return failed;
        }
        if (!granted && !mayWait) {
            giveBackAttempt(session, state);
            return String_Commit_Locks_Busy.text;
        }
        state->commitTaken.insert(name);
        if (!granted) {
            state->commitWaiting = true;
            return nullptr;  // this name again when the grant comes
        }
    }
    state->commitWaiting = false;
    state->commitLocks.clear();
    state->commitLockNext = 0;
    *ready = true;
    return nullptr;
}

bool transientRenameError(int error)
{
    return error == EBUSY || error == EAGAIN || error == ETXTBSY || error == ENOMEM ||
           error == ENOBUFS;
}

std::string parentOf(const std::string& path) { return sys_parent_directory(path); }

// Files a rename replaces, kept open (O_PATH) by a commit: the last close
// frees the file, most of a rename's cost, and it comes later, off the
// renames' path.  Null: the rename frees it.
typedef std::vector<int> Replaced;
// Kept at most by one commit.
constexpr size_t kReplacedLimit = 64;

void keepReplaced(const std::string& path, Replaced* replaced)
{
    if (!replaced || replaced->size() >= kReplacedLimit) return;
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) replaced->push_back(fd);
}

// Keeps the current copy as the backup without a moment when the current
// copy is missing: a second name for it, renamed over the backup.
void keepBackup(const std::string& base, Replaced* replaced)
{
    const std::string current = base + DB_current_suffix;
    const std::string backup = base + DB_backup_suffix;
    const std::string temporary = db_temporary_beside(base, "backup");
    if (!sys_unix_file_exists(current.c_str(), 0)) {
        logger()->write(5, "Cache backup rename warning: %s\n", "no current copy to keep");
        return;
    }
    sys_unix_unlink(temporary.c_str());
    step("link", temporary);
    const char* failure = nullptr;
    struct stat st;
    if (::link(current.c_str(), temporary.c_str()) != 0) {
        // A copy would read through a link, wherever it leads: none is kept.
        if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            failure = "the current copy is a symbolic link";
        else
            failure = sys_unix_copy_file(current.c_str(), temporary.c_str(), 0, 0);
        if (!failure)
            if (const int error = sys_flush_path(temporary, false)) failure = std::strerror(error);
    }
    if (!failure) {
        step("backup", backup);
        keepReplaced(backup, replaced);
        failure = sys_unix_rename_file(temporary.c_str(), backup.c_str(), 0);
    }
    if (failure) {
        sys_unix_unlink(temporary.c_str());
        logger()->write(5, "Cache backup rename warning: %s\n", failure);
    }
}

enum class Outcome { Committed, Missing, Failed };

// Moves one new copy over the current copy, keeping the old one as the
// backup when asked.
Outcome moveCopy(const std::string& base, bool backup, const char** failure,
                 Replaced* replaced = nullptr)
{
    const std::string fresh = base + DB_new_suffix;
    const std::string current = base + DB_current_suffix;
    if (backup) keepBackup(base, replaced);
    for (int attempt = 1;; ++attempt) {
        if (attempt == 1 && !backup) keepReplaced(current, replaced);  // a backup keeps it
        step("rename", current);
        if (sys_unix_rename(fresh.c_str(), current.c_str()) == 0) {
            if (attempt > 1) logger()->write(5, "Cache rename success\n");
            break;
        }
        const int error = errno;
        const char* text = sys_unix_err_mess();
        logger()->write(5, "Cache rename error (attempt %d of %d):\n%s\n", attempt, kRenameAttempts,
                        text);
        if (error == ENOENT || !transientRenameError(error) || attempt >= kRenameAttempts) {
            const std::string why = std::string(text) + " (" + fresh + ")";
            logger()->write(Debug::Logger::LogAlways,
                            "Cache rename persistent error: %s\nPlease rename manually\n",
                            why.c_str());
            if (error == ENOENT) return Outcome::Missing;
            *failure = String_Commit_Rename_Failed.text;
            return Outcome::Failed;
        }
    }
    if (tracing()) logger()->write(5, "%u: rolling %s\n", cacheLevel.load(), current.c_str());
    return Outcome::Committed;
}

bool versionless(const std::string& leaf)
{
    const std::string ext = std::string(".") + DB_data_ext;
    return leaf == std::string(DB_lock_file) + ext || leaf == std::string(DB_absno_file) + ext ||
           leaf == std::string(DB_version_file) + ext ||
           leaf == std::string(DB_tree_file) + DB_lock_file + ext || isSessionFile(leaf) ||
           isSectionLockFile(leaf);
}

// The item directory whose version a committed file bumps, or "" for none.
std::string itemOf(const std::string& relative)
{
    const std::string::size_type slash = relative.rfind('/');
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (versionless(leaf)) return "";
    std::string dir = slash == std::string::npos ? relative : parentOf(relative);
    const std::string::size_type last = dir.rfind('/');
    const std::string lastPart = last == std::string::npos ? dir : dir.substr(last + 1);
    if (lastPart == "current.ver" || lastPart == "views") dir = parentOf(dir);
    return dir;
}

// One spelling of a directory: no doubled slash, no slash at the end.
std::string directoryKey(const std::string& path)
{
    const std::string key = db_normalise_name(path);
    return key.empty() ? std::string("/") : key;
}

// A version bumped by a commit, written but not flushed yet.
typedef std::pair<ItemVersion, ItemVersion::PendingSave> BumpedVersion;

// The version stamps of the items, each written in place or into a
// temporary file, for the commit to flush (the descriptor of each).  Null,
// or why a version could not be saved (logged by the save): a version at
// its highest fails before any is saved, with the save's own text.
const char* bumpVersions(const std::set<std::string>& items, std::vector<BumpedVersion>& bumped,
                         GateId commit)
{
    std::vector<ItemVersion> befores, versions;
    for (const std::string& item : items) {
        befores.emplace_back(item.c_str());
        versions.push_back(befores.back());
        ++versions.back();
        if (versions.back().atMaximum()) return versions.back().save(false);
    }
    size_t i = 0;
    for (const std::string& item : items) {
        step("version", item);
        const ItemVersion& before = befores[i];
        const ItemVersion& version = versions[i++];
        ItemVersion::PendingSave pending;
        if (version.save(pending) || !pending.descriptor) {
            ItemVersion::abandon(pending);
            return String_Commit_Version_Failed.text;
        }
        // Answered to the sessions once the renames have ended.
        db_gate_commit_bumped(commit, item, before, version);
        bumped.emplace_back(version, pending);
    }
    return nullptr;
}

// The item whose version a committed file bumps, "" for none (only items
// inside the data directory carry one).
std::string versionedItemOf(const char* recordName)
{
    const std::string relative = db_relative_name(recordName);
    return relative == recordName ? std::string() : itemOf(lockNameOf(recordName));
}

bool isSynced(const cache_entry* entry)
{
    auto staged = stagedCopies.find(stagedKeyOf(entry->name));
    return staged != stagedCopies.end() && staged->second.synced;
}

// The errno of a failed flush of the record's new copy, 0 for none.
int flushFailureOf(const cache_entry* entry)
{
    auto staged = stagedCopies.find(stagedKeyOf(entry->name));
    return staged == stagedCopies.end() ? 0 : staged->second.flushFailed;
}

// The stream a closed handle left to be flushed at commit, now the
// caller's; null when there is none.
FILE* takeWritten(const char* recordName)
{
    auto staged = stagedCopies.find(stagedKeyOf(recordName));
    if (staged == stagedCopies.end() || !staged->second.written) return nullptr;
    FILE* stream = staged->second.written;
    staged->second.written = nullptr;
    --writtenStreams;
    return stream;
}

// ---- flushes, shared by commits that are ready together ------------------------

FlushRunner flushRunner;

// Tests hold the flushes while the file KORVAD_TEST_FLUSH_HOLD names
// exists; when it reads "only " and a text, only the flushes of paths that
// hold that text.
bool heldByTest(const FlushJob& job)
{
    static const std::string hold = [] {
        const char* path = std::getenv("KORVAD_TEST_FLUSH_HOLD");
        return std::string(path ? path : "");
    }();
    if (hold.empty()) return false;
    FILE* file = std::fopen(hold.c_str(), "r");
    if (!file) return false;
    char text[256];
    const std::string said(text, std::fread(text, 1, sizeof text, file));
    std::fclose(file);
    if (said.compare(0, 5, "only ") != 0) return true;
    return job.path.find(said.substr(5, said.find_last_not_of("\n") - 4)) != std::string::npos;
}

int flushOnce(FlushJob& job)
{
    // Work done off the loop that is no flush (a record written) is not held.
    if (job.kind == FlushJob::Work) return job.work ? job.work() : 0;
    while (heldByTest(job)) ::usleep(5000);
    switch (job.kind) {
    case FlushJob::File:
        if (job.stream) {
            int error = sys_flush_descriptor(fileno(job.stream), FlushScope::Metadata);
            if (std::fclose(job.stream) != 0 && !error) error = errno ? errno : EIO;
            job.stream = nullptr;
            return error;
        }
        return sys_flush_path(job.path, false);
    case FlushJob::Directory: return sys_flush_path(job.path, true);
    case FlushJob::Descriptor:
        return job.descriptor ? sys_flush_descriptor(*job.descriptor, FlushScope::Data) : EBADF;
    case FlushJob::Await: return 0;  // waits in db_run_flush
    case FlushJob::Work: break;      // done above
    }
    return 0;
}

// Group commit: one flush of a directory or descriptor serves every request
// for it made before that flush began; a request made while one runs waits
// for the next, which then serves all that waited.
struct SharedFlush {
    unsigned long long requested = 0;
    unsigned long long done = 0;
    bool running = false;
    int waiters = 0;
    // Ranges of requests served by a flush that failed, and its error;
    // requests up to forgotUpTo may have been served by a failed flush
    // whose range was let go.
    std::vector<std::pair<std::pair<unsigned long long, unsigned long long>, int>> failed;
    unsigned long long forgotUpTo = 0;
    // Wakes the waiters of this flush only, not those of every other.
    std::condition_variable served;
};
std::mutex sharedGuard;
std::map<std::string, SharedFlush> sharedFlushes;

// A request for the next flush of a directory, made as soon as what it
// must cover is done (a commit's renames), before its flush job runs: a
// flush of another commit that begins meanwhile serves it.
unsigned long long reserveFlush(const std::string& key)
{
    std::lock_guard<std::mutex> hold(sharedGuard);
    SharedFlush& f = sharedFlushes[key];
    ++f.waiters;
    return ++f.requested;
}

// ticket: a request reserved before, or 0 for one made now.
int flushShared(const std::string& key, FlushJob& job, unsigned long long ticket = 0)
{
    std::unique_lock<std::mutex> hold(sharedGuard);
    SharedFlush& f = sharedFlushes[key];
    if (!ticket) ++f.waiters;
    const unsigned long long mine = ticket ? ticket : ++f.requested;
    int error = 0;
    for (;;) {
        if (f.done >= mine) {
            for (const auto& range : f.failed)
                if (mine >= range.first.first && mine <= range.first.second) error = range.second;
            // Never believed when what served it is no longer known.
            if (!error && mine <= f.forgotUpTo) error = EIO;
            break;
        }
        if (f.running) {
            f.served.wait(hold);
            continue;
        }
        f.running = true;
        const unsigned long long from = f.done + 1;
        const unsigned long long upTo = f.requested;
        hold.unlock();
        const int e = flushOnce(job);
        hold.lock();
        f.running = false;
        f.done = upTo;
        if (e) {
            if (f.failed.size() >= 64) {
                f.forgotUpTo = std::max(f.forgotUpTo, f.failed.front().first.second);
                f.failed.erase(f.failed.begin());
            }
            f.failed.push_back({{from, upTo}, e});
        }
        f.served.notify_all();
    }
    if (--f.waiters == 0 && !f.running) sharedFlushes.erase(key);
    return error;
}

// ---- the commit ----------------------------------------------------------------

// One commit of a session's top level.  Its flushes run on the flush
// threads when the server installed them and the caller can wait (a
// Cache Close), else at once, and so do the renames of a Cache Close (one
// job, in turn with the other commits' renames); the versions and records
// are done here, on the loop thread, in the order the commit needs.
struct CommitRun;
typedef void (*Step)(const std::shared_ptr<CommitRun>&);

struct CommitRun {
    Process* session = nullptr;
    unsigned pop = 0;
    bool offLoop = false;   // flushes may go to the flush threads
    bool wentOff = false;   // they did: the caller gets the outcome later
    bool orphaned = false;  // the session ended meanwhile
    bool finished = false;
    const char* failure = nullptr;
    std::function<void()> resume;
    std::vector<cache_entry*> moves;
    std::set<const cache_entry*> missing;
    std::vector<std::shared_ptr<FlushJob>> jobs;
    std::vector<cache_entry*> jobEntries;  // of each copy's flush, in order
    std::string record;
    std::vector<std::string> recordHolds;
    // The versions it bumps, in the order of their flush jobs (after the
    // copies' jobs).
    std::vector<BumpedVersion> versions;
    size_t recordJobs = 0;                    // the first jobs of the second round
    std::vector<std::string> placedVersions;  // renamed into place by it
    GateId gate = 0;                          // its versions' publication and its renames under way
    // Directories of the versions placed, flushed with the record.
    std::set<std::string> placedDirectories;
    // The renames, a slice at a time: the next move, what they did so far.
    size_t nextMove = 0;
    bool moved = false;
    std::set<std::string> renamedDirectories;
    std::set<const cache_entry*> kept;
    // The directory flushes requested when the renames had ended.
    std::map<std::string, unsigned long long> flushTickets;
    // The walks before and after: the next record, the files seen, the
    // items touched, the holds still to give back.
    cache_entry* nextRecord = nullptr;
    std::unordered_set<const char*> seen;  // pooled names
    std::set<std::string> items;
    // Of each move, as `moves`: its item ("" for none) and its directory.
    std::vector<std::string> moveItems;
    std::vector<std::string> moveDirectories;
    const char* recordRefused = nullptr;
    std::vector<std::string> holdsToDrop;
    size_t nextHold = 0;
    // The jobs handed to the flush threads so far, and what follows them.
    size_t nextJob = 0;
    Step afterJobs = nullptr;
    // Its turn for the renames (0: none, a commit that cannot wait), taken
    // when it bumps its versions; started: its renames were handed on;
    // ended: the flush threads know it has passed.
    unsigned long long turn = 0;
    bool turnStarted = false;
    bool turnEnded = false;
    // The files its renames replaced, still open (see keepReplaced).
    Replaced replaced;
};
typedef std::shared_ptr<CommitRun> Run;

// Commits under way off the loop, or ended with an outcome not yet taken.
std::map<Process*, Run> runs;

// The commits that can wait rename in the order they bumped their
// versions, so that they end (their versions answered) in that order: one
// ending before a commit that bumped the same item earlier would make the
// loop bump and flush that item once more.  The loop hands the renames on
// in turn, and the flush threads run them in turn.
std::mutex renameTurnGuard;
std::condition_variable renameTurnSignal;
unsigned long long renameTurnsGiven = 0;  // loop thread
unsigned long long renameTurnNow = 1;
std::set<unsigned long long> turnsPassed;  // ended ahead of renameTurnNow
// Loop thread: the next turn to hand on, the commits ready before their
// turn, and the turns of commits that ended without renames.
unsigned long long nextTurnToStart = 1;
std::map<unsigned long long, Run> readyToRename;
std::set<unsigned long long> turnsDropped;

// The turn's renames are done, or there are none (any thread).
void endTurn(unsigned long long turn)
{
    std::lock_guard<std::mutex> hold(renameTurnGuard);
    if (turn != renameTurnNow) {
        turnsPassed.insert(turn);
        return;
    }
    ++renameTurnNow;
    while (turnsPassed.erase(renameTurnNow)) ++renameTurnNow;
    renameTurnSignal.notify_all();
}

void afterRecord(const Run& run);

// Hands on the renames of the commits whose turn has come.
void startRenamesInTurn()
{
    static bool starting = false;
    if (starting) return;
    starting = true;
    for (;;) {
        if (turnsDropped.erase(nextTurnToStart)) {
            ++nextTurnToStart;
            continue;
        }
        auto ready = readyToRename.find(nextTurnToStart);
        if (ready == readyToRename.end()) break;
        const Run run = ready->second;
        readyToRename.erase(ready);
        afterRecord(run);
        if (nextTurnToStart == run->turn) break;  // it waits for a listing
    }
    starting = false;
}

std::shared_ptr<FlushJob> flushJob(FlushJob::Kind kind, const std::string& path);

// The files the renames replaced are freed on a flush thread of their own,
// beside the directory flushes the commit waits for.
void letReplacedGo(const Run& run)
{
    if (run->replaced.empty()) return;
    auto fds = std::make_shared<Replaced>();
    fds->swap(run->replaced);
    if (!run->offLoop || !flushRunner) {
        for (int fd : *fds) ::close(fd);
        return;
    }
    auto job = flushJob(FlushJob::Work, "");
    job->work = [fds] {
        for (int fd : *fds) ::close(fd);
        return 0;
    };
    flushRunner({job}, [] {});
}

void finishRun(const Run& run, const char* failure)
{
    for (int fd : run->replaced) ::close(fd);
    run->replaced.clear();
    if (run->turn && !run->turnStarted) {
        if (nextTurnToStart == run->turn)
            ++nextTurnToStart;
        else
            turnsDropped.insert(run->turn);
        run->turnStarted = true;
        startRenamesInTurn();
    }
    if (run->turn && !run->turnEnded) {
        endTurn(run->turn);
        run->turnEnded = true;
    }
    if (run->gate) db_gate_commit_end(run->gate, false);
    run->gate = 0;
    run->failure = failure;
    run->finished = true;
    run->jobs.clear();
    // A version written into a temporary file and not placed goes.
    for (BumpedVersion& v : run->versions)
        if (!v.second.temporary.empty()) ItemVersion::abandon(v.second);
    run->versions.clear();
    if (run->wentOff && !run->orphaned && run->resume) run->resume();
}

void handSomeJobs(const Run& run);

// Runs the run's jobs, then `next`: at once here, or on the flush threads
// with `next` on the loop thread when they are done.
void flushThen(const Run& run, Step next)
{
    if (run->jobs.empty()) return next(run);
    if (!run->offLoop || !flushRunner) {
        for (const std::shared_ptr<FlushJob>& job : run->jobs) db_run_flush(*job);
        return next(run);
    }
    run->wentOff = true;
    run->afterJobs = next;
    run->nextJob = 0;
    handSomeJobs(run);
}

// The jobs go to the flush threads a slice at a time: handing over each
// one costs the loop a little, and a commit of many files has one a file.
void handSomeJobs(const Run& run)
{
    const size_t from = run->nextJob;
    const size_t to = std::min(run->jobs.size(), from + kStepsPerSlice);
    run->nextJob = to;
    std::vector<std::shared_ptr<FlushJob>> slice(run->jobs.begin() + static_cast<long>(from),
                                                 run->jobs.begin() + static_cast<long>(to));
    flushRunner(slice, [run] {
        if (run->nextJob < run->jobs.size())
            handSomeJobs(run);
        else
            run->afterJobs(run);
    });
}

std::shared_ptr<FlushJob> flushJob(FlushJob::Kind kind, const std::string& path)
{
    auto job = std::make_shared<FlushJob>();
    job->kind = kind;
    job->path = path;
    return job;
}

// A commit that can wait goes on with `next` on the loop thread, after
// what the loop has to do now.
bool mayLetOthersIn(const Run& run) { return run->offLoop && flushRunner; }

void goOnLater(const Run& run, Step next)
{
    run->wentOff = true;
    flushRunner({flushJob(FlushJob::Await, "")}, [run, next] { next(run); });
}

// A session gone while its flushes ran: the kill dropped its level, its
// copies and its locks; what the commit wrote of its own goes too, unless
// start-up must still complete it.
void endOrphan(const Run& run, bool keepRecord = false)
{
    if (!run->record.empty() && !keepRecord) db_drop_commit_record(run->record);
    finishRun(run, nullptr);
}

void dropHoldsSome(const Run& run);

// The directories of the renames have been flushed.  One that failed
// leaves the files in place but perhaps not on disk: the commit is not a
// success, and its record stays for the next start to complete.
void afterDirectories(const Run& run)
{
    bool unflushed = false;
    for (const std::shared_ptr<FlushJob>& job : run->jobs) {
        if (!job->error) continue;
        logger()->write(Debug::Logger::LogAlways, "Cache directory flush error: %s: %s\n",
                        job->path.c_str(), std::strerror(job->error));
        unflushed = true;
    }
    if (unflushed && !run->record.empty())
        logger()->write(Debug::Logger::LogAlways,
                        "Commit record kept for the next start to complete: %s\n",
                        run->record.c_str());
    if (run->orphaned) return endOrphan(run, unflushed);
    if (!run->record.empty() && !unflushed) db_drop_commit_record(run->record);
    run->record.clear();
    if (unflushed && !run->failure) run->failure = String_Commit_Unflushed.text;
    // The records' holds and the ones this commit took (also those taken
    // before a deferred reply); locks the session held before stay.
    run->holdsToDrop.swap(run->recordHolds);
    if (SessionLockState* state = serv_sessionState(run->session, true)) {
        run->holdsToDrop.insert(run->holdsToDrop.end(), state->commitTaken.begin(),
                                state->commitTaken.end());
        state->commitTaken.clear();
        state->commitWaiting = false;
    }
    run->nextHold = 0;
    dropHoldsSome(run);
}

void dropHoldsSome(const Run& run)
{
    if (run->orphaned) return endOrphan(run);
    Process* session = run->session;
    for (size_t done = 0; run->nextHold < run->holdsToDrop.size(); ++run->nextHold, ++done) {
        if (done >= kStepsPerSlice && mayLetOthersIn(run)) return goOnLater(run, dropHoldsSome);
        dropHold(session, run->holdsToDrop[run->nextHold]);
    }
    run->holdsToDrop.clear();
    giveBackAttempt(session, serv_sessionState(session, true));
    cache_list** root = rootOf(session);
    if (run->pop && root && *root && !(*root)->entries) db_restore_cache(root);
    finishRun(run, run->failure);
}

// What one rename did, taken into the commit, on the loop or after its
// flush thread's job.
void noteMove(const Run& run, cache_entry* entry, Outcome outcome, const char** failure)
{
    switch (outcome) {
    case Outcome::Committed:
        run->moved = true;
        run->renamedDirectories.insert(directoryKey(parentOf(entry->name)));
        break;
    case Outcome::Missing:
        if (!*failure) *failure = String_Commit_Rename_Failed.text;
        break;
    case Outcome::Failed:
        run->kept.insert(entry);  // its new copy stays for a retry or an abandon
        break;
    }
}

void renameSome(const Run& run);
void renameOffLoop(const Run& run);
bool loopAlone(const Run& run);
void afterRenames(const Run& run, const char* failure);

void afterRecord(const Run& run)
{
    // A version whose directory's flush failed is not believed placed.
    for (size_t i = run->recordJobs; i < run->jobs.size(); ++i)
        if (run->jobs[i]->error)
            for (const std::string& version : run->placedVersions)
                if (directoryKey(parentOf(version)) == run->jobs[i]->path)
                    ItemVersion::unsettle(version);
    if (run->orphaned) return endOrphan(run);
    Process* session = run->session;
    if (const char* refused = run->recordRefused) {
        run->recordRefused = nullptr;
        giveBackAttempt(session, serv_sessionState(session, true));
        return finishRun(run, refused);
    }
    for (size_t i = 0; i < run->jobs.size(); ++i) {
        const FlushJob& job = *run->jobs[i];
        if (!job.error) continue;
        const bool record = i < run->recordJobs;
        if (record)
            logger()->writeLn(Debug::Logger::LogAlways, "Commit record not written: %s: %s",
                              job.path.c_str(), std::strerror(job.error));
        else
            logger()->write(Debug::Logger::LogAlways, "Item version flush error: %s: %s\n",
                            job.path.c_str(), std::strerror(job.error));
        if (!run->record.empty()) db_drop_commit_record(run->record);
        run->record.clear();
        giveBackAttempt(session, serv_sessionState(session, true));
        return finishRun(
            run, record ? String_Commit_Record_Failed.text : String_Commit_Flush_Failed.text);
    }
    // Their directories are on disk: saves in place again.
    for (const std::string& version : run->placedVersions) ItemVersion::settle(version);
    run->placedVersions.clear();
    if (run->turn && nextTurnToStart != run->turn) {
        // The commits that bumped before it rename first.
        readyToRename[run->turn] = run;
        run->wentOff = true;
        return;
    }
    // A listing of a directory the renames change is read first; a
    // commit that cannot wait renames at once.  From here to
    // db_gate_commit_end the renames are under way: readers of these
    // directories and items wait, however many loop passes they take.
    std::set<std::string> renamed;
    for (size_t i = 0; i < run->moves.size(); ++i)
        if (!run->missing.count(run->moves[i])) renamed.insert(run->moveDirectories[i]);
    std::function<void()> resume;
    if (mayLetOthersIn(run))
        resume = [run] {
            // From the listing's end: on the loop thread, after what runs now.
            auto again = flushJob(FlushJob::Await, "");
            flushRunner({again}, [run] { afterRecord(run); });
        };
    if (!db_gate_renames_begin(run->gate, renamed, std::move(resume))) {
        run->wentOff = true;
        return;
    }
    run->jobs.clear();
    if (run->turn) {
        ++nextTurnToStart;
        run->turnStarted = true;
    }
    renameSome(run);
    if (run->turn) startRenamesInTurn();
}

// The renames, in record order, a slice at a time when the commit may wait:
// between slices the loop serves the others.  The commit record, on disk
// before the first rename, names them all, so a crash between slices is
// completed at start-up as one between two renames is; readers of the
// directories wait for the last slice, and the locks stay held throughout.
void renameSome(const Run& run)
{
    // (A session ends only once its commit has: its records are still there.)
    if (run->orphaned) return endOrphan(run);
    const bool mayWait = mayLetOthersIn(run);
    if (mayWait && run->nextMove == 0 && !loopAlone(run)) return renameOffLoop(run);
    const char* failure = run->failure;
    size_t done = 0;
    for (; run->nextMove < run->moves.size(); ++run->nextMove) {
        if (mayWait && done >= kRenamesPerSlice) {
            run->failure = failure;
            return goOnLater(run, renameSome);
        }
        cache_entry* entry = run->moves[run->nextMove];
        if (run->missing.count(entry)) continue;
        ++done;
        noteMove(run, entry,
                 moveCopy(entry->name, (entry->flags & CACHE_ENTRY_BACKUP) != 0, &failure,
                          mayWait ? &run->replaced : nullptr),
                 &failure);
    }
    if (run->turn && !run->turnEnded) {
        endTurn(run->turn);
        run->turnEnded = true;
    }
    afterRenames(run, failure);
}

void freeRecordsSome(const Run& run);

// No other commit under way and its turn now: the renames of a few files
// cost the loop less than handing them over (its other sessions have
// nothing waiting on it), and they end in turn all the same.
bool loopAlone(const Run& run)
{
    std::lock_guard<std::mutex> hold(renameTurnGuard);
    return runs.size() <= 1 && renameTurnNow == run->turn && run->moves.size() <= kRenamesPerSlice;
}

// The renames of a commit that can wait, in record order, in one job on a
// flush thread: the loop serves the others meanwhile.  The session stays
// parked and ends only after its commit, so its records and their names
// stay put; the readers of the directories wait for afterRenames.
void renameOffLoop(const Run& run)
{
    struct Move {
        std::string name;
        bool backup;
        Outcome outcome = Outcome::Missing;
    };
    auto moves = std::make_shared<std::vector<Move>>();
    for (const cache_entry* entry : run->moves)
        if (!run->missing.count(entry))
            moves->push_back(Move{entry->name, (entry->flags & CACHE_ENTRY_BACKUP) != 0});
    auto failure = std::make_shared<const char*>(run->failure);
    auto tickets = std::make_shared<std::map<std::string, unsigned long long>>();
    auto replaced = std::make_shared<Replaced>();
    auto job = flushJob(FlushJob::Work, "");
    const unsigned long long turn = run->turn;
    run->turnEnded = true;  // by the job
    job->work = [moves, failure, turn, tickets, replaced] {
        // The turn ends however the job does: a turn left held would stop
        // every later commit's renames.
        struct TurnEnd {
            unsigned long long turn;
            ~TurnEnd() { endTurn(turn); }
        } ender{turn};
        std::unique_lock<std::mutex> hold(renameTurnGuard);
        renameTurnSignal.wait(hold, [turn] { return renameTurnNow == turn; });
        hold.unlock();
        std::set<std::string> directories;
        for (Move& m : *moves) {
            m.outcome = moveCopy(m.name, m.backup, failure.get(), replaced.get());
            if (m.outcome == Outcome::Committed) directories.insert(directoryKey(parentOf(m.name)));
        }
        for (const std::string& dir : directories) (*tickets)[dir] = reserveFlush("d" + dir);
        return 0;
    };
    run->wentOff = true;
    flushRunner({job}, [run, moves, failure, tickets, replaced] {
        run->flushTickets.swap(*tickets);
        run->replaced.insert(run->replaced.end(), replaced->begin(), replaced->end());
        size_t at = 0;
        const char* failed = *failure;
        for (cache_entry* entry : run->moves) {
            if (run->missing.count(entry)) continue;
            noteMove(run, entry, (*moves)[at++].outcome, &failed);
        }
        run->nextMove = run->moves.size();
        afterRenames(run, failed);
    });
}

void afterRenames(const Run& run, const char* failure)
{
    run->failure = failure;
    db_gate_commit_end(run->gate, run->moved);
    run->gate = 0;
    run->moves.clear();
    run->moveItems.clear();
    run->moveDirectories.clear();
    run->missing.clear();
    run->seen.clear();
    run->nextRecord = nullptr;
    freeRecordsSome(run);
}

// The records renamed go (in slices, as the renames); those whose rename
// failed stay for a retry or an abandon.
void freeRecordsSome(const Run& run)
{
    if (run->orphaned) return endOrphan(run);
    cache_list** root = rootOf(run->session);
    cache_list* level = root ? *root : nullptr;
    cache_entry** link = level ? &level->entries : nullptr;
    if (link && run->nextRecord) link = &run->nextRecord->next;  // after the last one kept
    for (size_t done = 0; link && *link; ++done) {
        if (done >= kStepsPerSlice && mayLetOthersIn(run)) return goOnLater(run, freeRecordsSome);
        cache_entry* entry = *link;
        // The record's hold goes with the commit, also when the record
        // stays after a failure: a retry takes the lock again.
        if (entry->flags & CACHE_ENTRY_HOLDS_LOCK) {
            entry->flags &= ~unsigned(CACHE_ENTRY_HOLDS_LOCK);
            run->recordHolds.push_back(lockNameOf(entry->name));
        }
        if (run->kept.count(entry)) {
            run->nextRecord = entry;
            link = &entry->next;
        } else {
            *link = entry->next;
            level->files.erase(entry->name);
            freeEntry(entry);
        }
    }
    run->kept.clear();
    run->nextRecord = nullptr;
    // One flush of a directory covers its renames.
    std::set<std::string> directories;
    directories.swap(run->renamedDirectories);
    run->jobs.clear();
    for (const std::string& dir : directories) {
        step("flush directory", dir);
        run->jobs.push_back(flushJob(FlushJob::Directory, dir));
        auto reserved = run->flushTickets.find(dir);
        if (reserved != run->flushTickets.end()) run->jobs.back()->ticket = reserved->second;
    }
    run->flushTickets.clear();
    letReplacedGo(run);
    flushThen(run, afterDirectories);
}

// The record (written off the loop, when it was) goes to disk with its
// folder, and the directories of the versions placed with it.
void flushRecord(const Run& run)
{
    run->jobs.clear();
    if (!run->recordRefused && !run->record.empty()) {
        run->jobs.push_back(flushJob(FlushJob::File, run->record));
        run->jobs.push_back(flushJob(FlushJob::Directory,
                                     directoryKey(run->record.substr(0, run->record.rfind('/')))));
    }
    run->recordJobs = run->jobs.size();
    for (const std::string& dir : run->placedDirectories) {
        step("flush directory", dir);
        run->jobs.push_back(flushJob(FlushJob::Directory, dir));
    }
    run->placedDirectories.clear();
    flushThen(run, afterRecord);
}

void afterCopies(const Run& run)
{
    if (run->orphaned) return endOrphan(run);
    Process* session = run->session;
    SessionLockState* state = serv_sessionState(session, true);
    // Any failed flush fails the commit before anything is renamed: the
    // level stays for an abandon, or a retry once a copy that failed has
    // been written anew.
    const char* failed = nullptr;
    for (size_t i = 0; i < run->jobs.size(); ++i) {
        const FlushJob& job = *run->jobs[i];
        if (!job.error) continue;
        const bool copy = i < run->jobEntries.size();
        const bool version = !copy && i - run->jobEntries.size() < run->versions.size();
        logger()->write(Debug::Logger::LogAlways,
                        copy      ? "Cache flush error: %s: %s\n"
                        : version ? "Item version flush error: %s: %s\n"
                                  : "Cache directory flush error: %s: %s\n",
                        job.path.c_str(), std::strerror(job.error));
        if (copy && job.error == ENOENT) {
            run->missing.insert(run->jobEntries[i]);
            continue;
        }
        if (copy) {
            auto staged = stagedCopies.find(stagedKeyOf(run->jobEntries[i]->name));
            if (staged != stagedCopies.end()) staged->second.flushFailed = job.error;
        } else if (version) {
            ItemVersion::abandon(run->versions[i - run->jobEntries.size()].second);
        }
        failed = String_Commit_Flush_Failed.text;
    }
    run->jobs.clear();
    run->jobEntries.clear();
    if (failed) {
        giveBackAttempt(session, state);
        return finishRun(run, failed);
    }
    // The versions written anew go into place, their directories flushed
    // with the record: all before any copy is renamed.
    for (BumpedVersion& v : run->versions) {
        if (v.second.temporary.empty()) continue;
        step("place", v.second.path);
        if (v.first.place(v.second)) {
            giveBackAttempt(session, state);
            return finishRun(run, String_Commit_Version_Failed.text);
        }
        run->placedVersions.push_back(v.second.path);
        run->placedDirectories.insert(directoryKey(parentOf(v.second.path)));
    }
    if (!run->missing.empty()) run->failure = String_Commit_Rename_Failed.text;

    std::vector<CommitMove> recorded;
    std::set<std::string> items;
    for (size_t i = 0; i < run->moves.size(); ++i) {
        const cache_entry* entry = run->moves[i];
        if (run->missing.count(entry)) continue;
        recorded.push_back(CommitMove{entry->name, (entry->flags & CACHE_ENTRY_BACKUP) != 0});
        if (!run->moveItems[i].empty()) items.insert(run->moveItems[i]);
    }
    if (recorded.size() > 1) {
        step("record", std::string(db_data_dir ? db_data_dir : "") + "/" + DB_commit_dir);
        if (mayLetOthersIn(run)) {
            // Written on a flush thread (it looks at every new copy); then
            // flushed, with its folder, before the first rename.
            auto job = flushJob(FlushJob::Work, "");
            job->work = [run, recorded = std::move(recorded), items = std::move(items)] {
                run->recordRefused = db_write_commit_record(recorded, items, run->record, false);
                return 0;
            };
            run->jobs.push_back(job);
            return flushThen(run, flushRecord);
        }
        if (const char* refused = db_write_commit_record(recorded, items, run->record, true)) {
            giveBackAttempt(session, state);
            return finishRun(run, refused);
        }
    }
    flushRecord(run);
}

void prepareSome(const Run& run);

// A copy the session still holds open for writing keeps its last bytes in
// its stream's buffer: they go to the file before the file is flushed by
// name, or the commit would move a copy without them.  False when they
// could not be written.
bool pushOpenCopy(Process* session, const std::string& fresh)
{
    struct stat copy;
    if (::stat(fresh.c_str(), &copy) != 0) return true;
    for (int handle : serv_openHandles(session)) {
        FileNode* node = nullptr;
        if (serv_lookupFile(handle, &node) || !node) continue;
        auto* file = dynamic_cast<KorvadProtocol::DBFILE*>(node->file);
        FILE* stream = file ? file->getStream() : nullptr;
        struct stat open;
        if (!stream || ::fstat(fileno(stream), &open) != 0 || open.st_dev != copy.st_dev ||
            open.st_ino != copy.st_ino)
            continue;
        if (std::fflush(stream) != 0) return false;
    }
    return true;
}

// A copy whose flush failed before fails the commit before anything is
// handed over.  A slice at a time.
void checkSome(const Run& run)
{
    if (run->orphaned) return endOrphan(run);
    for (size_t done = 0; run->nextRecord; run->nextRecord = run->nextRecord->next, ++done) {
        if (done >= kStepsPerSlice && mayLetOthersIn(run)) return goOnLater(run, checkSome);
        const cache_entry* e = run->nextRecord;
        if (e->flags & CACHE_ENTRY_DIRECTORY) continue;
        if (const int error = flushFailureOf(e)) {
            logger()->write(Debug::Logger::LogAlways,
                            "Cache flush error: %s%s: %s (failed before: write it anew)\n", e->name,
                            DB_new_suffix, std::strerror(error));
            giveBackAttempt(run->session, serv_sessionState(run->session, true));
            return finishRun(run, String_Commit_Flush_Failed.text);
        }
    }
    cache_list** root = rootOf(run->session);
    run->nextRecord = root && *root ? (*root)->entries : nullptr;
    prepareSome(run);
}

// The files to move, each name once, in record order, with the flush of
// each new copy; then the versions.  A slice at a time.
void prepareSome(const Run& run)
{
    if (run->orphaned) return endOrphan(run);
    for (size_t done = 0; run->nextRecord; run->nextRecord = run->nextRecord->next) {
        if (done >= kStepsPerSlice && mayLetOthersIn(run)) return goOnLater(run, prepareSome);
        cache_entry* entry = run->nextRecord;
        if ((entry->flags & CACHE_ENTRY_DIRECTORY) || !run->seen.insert(entry->name).second)
            continue;
        ++done;
        run->moves.push_back(entry);
        const std::string lock = lockNameOf(entry->name);
        run->moveDirectories.push_back(parentOf(lock));
        run->moveItems.push_back(versionedItemOf(entry->name));
        if (!run->moveItems.back().empty()) run->items.insert(run->moveItems.back());
        if (isSynced(entry)) continue;
        const std::string fresh = std::string(entry->name) + DB_new_suffix;
        auto job = flushJob(FlushJob::File, fresh);
        auto staged = stagedCopies.find(stagedKeyOf(entry->name));
        if (staged != stagedCopies.end() && staged->second.early) {
            job->kind = FlushJob::Await;
            job->awaited = std::move(staged->second.early);
        } else {
            job->stream = takeWritten(entry->name);
            if (!job->stream && !pushOpenCopy(run->session, fresh)) {
                logger()->write(Debug::Logger::LogAlways, "Cache flush error: %s: %s\n",
                                fresh.c_str(), std::strerror(errno));
                giveBackAttempt(run->session, serv_sessionState(run->session, true));
                return finishRun(run, String_Commit_Flush_Failed.text);
            }
        }
        // Through the descriptor that wrote it, or (reopened) by its name.
        step(job->stream || job->awaited ? "sync" : "flush", fresh);
        run->jobs.push_back(job);
        run->jobEntries.push_back(entry);
    }
    run->seen.clear();
    // The versions are written now and reach the disk beside the new
    // copies: a crash before the renames leaves an item bumped for nothing
    // (harmless: its readers look again), never a change under an old
    // version.  Readers of the files wait for the commit's locks.
    run->gate = db_gate_commit_start();
    if (mayLetOthersIn(run)) run->turn = ++renameTurnsGiven;
    const char* failed = bumpVersions(run->items, run->versions, run->gate);
    run->items.clear();
    if (failed) {
        giveBackAttempt(run->session, serv_sessionState(run->session, true));
        return finishRun(run, failed);
    }
    // Each through the descriptor that wrote it: the version file's, or
    // its temporary's.
    for (const BumpedVersion& v : run->versions) {
        auto job = flushJob(FlushJob::Descriptor,
                            v.second.temporary.empty() ? v.second.path : v.second.temporary);
        job->descriptor = v.second.descriptor;
        run->jobs.push_back(job);
    }
    // A commit of several files gets a record, and start-up takes a copy
    // the record names but cannot find for one already moved: every copy's
    // name is on disk before the record, or a power cut could leave the
    // commit half applied.
    if (run->moves.size() > 1) {
        std::set<std::string> folders;
        for (const cache_entry* entry : run->moves)
            folders.insert(directoryKey(parentOf(entry->name)));
        for (const std::string& folder : folders)
            run->jobs.push_back(flushJob(FlushJob::Directory, folder));
    }
    flushThen(run, afterCopies);
}

// A commit's moves: every new copy and the bumped versions on disk first
// (on the flush threads when it may wait); then the versions written anew
// renamed into place, and, for more than one file, the commit record, both
// flushed with their directories; the renames in record order; one flush
// of each directory touched; the record goes.  A Cache Close does each of
// these walks a slice at a time, the other sessions served between.
// *offLoopNow: the outcome comes later.
const char* commitTop(Process* session, unsigned pop, bool mayWait, bool offLoop,
                      std::function<void()> resume, bool* offLoopNow)
{
    if (offLoopNow) *offLoopNow = false;
    cache_list** root = rootOf(session);
    if (!root || !*root) return nullptr;
    SessionLockState* state = serv_sessionState(session, true);
    if (state && state->commitFailure) {
        // The parked attempt gave up (its lock wait timed out).
        const char* failure = state->commitFailure;
        state->commitFailure = nullptr;
        return failure;
    }
    depth(root);
    cache_list* level = *root;
    bool ready = true;
    if (level->entries) {
        // A Cache Close takes its locks a slice at a time, the others served
        // between; the request runs again for the next slice.
        const bool slices = offLoop && flushRunner && resume;
        if (const char* failed =
                takeLocks(session, level, mayWait, &ready, slices ? kStepsPerSlice : 0))
            return failed;
        if (!ready && slices && !db_cache_commit_waiting(session)) {
            if (offLoopNow) *offLoopNow = true;
            flushRunner({flushJob(FlushJob::Await, "")}, resume);
            return nullptr;
        }
        if (!ready) return nullptr;  // parked: the session sleeps until the grant
    }
    stepCount = 0;

    auto run = std::make_shared<CommitRun>();
    run->session = session;
    run->pop = pop;
    run->offLoop = offLoop;
    run->resume = std::move(resume);
    run->nextRecord = level->entries;
    runs[session] = run;
    checkSome(run);
    if (!run->finished) {
        if (offLoopNow) *offLoopNow = true;
        return nullptr;
    }
    runs.erase(session);
    return run->failure;
}
}  // namespace

void db_set_commit_step_hook(CommitStepHook hook) { stepHook = hook; }

int db_roll_copy(const std::string& baseName, bool keepBackup)
{
    const char* failure = nullptr;
    return moveCopy(baseName, keepBackup, &failure) == Outcome::Committed ? 0 : -1;
}

unsigned count_cache_depth(cache_list* top)
{
    unsigned n = 0;
    for (; top; top = top->next) ++n;
    cacheLevel = n;
    return n;
}

unsigned db_cache_depth(Process* session)
{
    cache_list** root = rootOf(session);
    unsigned n = 0;
    for (cache_list* level = root ? *root : nullptr; level; level = level->next) ++n;
    return n;
}

void db_save_cache(cache_list** root)
{
    if (!root) return;
    if (tracing()) logger()->write(5, "%u: cache save\n", depth(root));
    cache_list* level = new cache_list;
    level->next = *root;
    *root = level;
}

void db_restore_cache(cache_list** root)
{
    if (!root || !*root) return;
    if (tracing()) logger()->write(5, "%u: cache restore\n", depth(root));
    cache_list* level = *root;
    *root = level->next;
    level->next = nullptr;
    db_destroy_cache(&level, level);
    delete level;
}

void db_destroy_cache(cache_list** root, cache_list* level)
{
    if (!root) return;
    if (level) {
        level->files.clear();
        while (cache_entry* entry = level->entries) {
            level->entries = entry->next;
            logger()->write(5, "ERROR: %u: destroying file %s in cache\n", cacheLevel.load(),
                            entry->name);
            freeEntry(entry);
        }
        return;
    }
    while (cache_list* top = *root) {
        *root = top->next;
        top->next = nullptr;
        db_destroy_cache(&top, top);
        delete top;
    }
}

void db_init_cache_(Process* session, unsigned save)
{
    cache_list** root = rootOf(session);
    if (!root) return;
    if (save) {
        db_save_cache(root);
        return;
    }
    vrn_assert_fn("DatabaseCache: Protocol error - init_cache, false", __FILE__, __LINE__);
    if (!*root) db_save_cache(root);
    releaseLevelHolds(session, *root);
    db_destroy_cache(root, *root);
}

void db_cache_file(Process* session, const char* name, cachePolicy policy)
{
    cache_list** root = rootOf(session);
    if (!root || !name || !*name) return;
    if (!*root) db_init_cache_(session, 0);
    const unsigned flags = policy == DB_POLICY_BACKUP ? unsigned(CACHE_ENTRY_BACKUP) : 0u;
    // A file written twice in one level is committed once.
    char* pooled = Str_Save_Ex(nullptr, name);
    auto recorded = (*root)->files.find(pooled);
    if (recorded != (*root)->files.end()) {
        Str_Delete_Ex(nullptr, pooled);
        recorded->second->flags |= flags;
        noteUnsynced(name);
        return;
    }
    cache_entry* entry = new cache_entry;
    entry->name = pooled;
    entry->flags = flags;
    (*root)->files.emplace(entry->name, entry);
    const std::string lock = lockNameOf(name);
    if (serv_heldLockMode(session, lock.c_str()) == QR_EXCLUSIVE &&
        !serv_addLock(session, lock.c_str(), QR_EXCLUSIVE))
        entry->flags |= CACHE_ENTRY_HOLDS_LOCK;
    entry->next = (*root)->entries;
    (*root)->entries = entry;
    noteStaged(session, name);
    if (tracing()) logger()->write(5, "%u: caching file %s\n", depth(root), name);
}

void db_cache_dir(Process* session, const char* name)
{
    cache_list** root = rootOf(session);
    if (!root || !*root || !name || !*name) return;
    cache_entry* entry = new cache_entry;
    entry->name = Str_Save_Ex(nullptr, name);
    entry->flags = CACHE_ENTRY_DIRECTORY;
    entry->next = (*root)->entries;
    (*root)->entries = entry;
}

const char* db_close_cache_(Process* session, unsigned pop, const char* /*label*/)
{
    return commitTop(session, pop, true, false, {}, nullptr);
}

const char* db_close_cache_async(Process* session, unsigned pop, std::function<void()> resume,
                                 bool* inFlight)
{
    *inFlight = false;
    auto found = runs.find(session);
    if (found != runs.end()) {
        if (!found->second->finished) {
            *inFlight = true;
            return nullptr;
        }
        const char* failure = found->second->failure;
        runs.erase(found);
        return failure;
    }
    return commitTop(session, pop, true, true, std::move(resume), inFlight);
}

bool db_commit_in_flight(Process* session)
{
    auto found = runs.find(session);
    return found != runs.end() && !found->second->finished;
}

bool db_commit_outcome_waiting(Process* session)
{
    auto found = runs.find(session);
    return found != runs.end() && found->second->finished;
}

void db_set_flush_runner(FlushRunner runner) { flushRunner = std::move(runner); }

void db_run_flush(FlushJob& job)
{
    switch (job.kind) {
    case FlushJob::File:
    case FlushJob::Work: job.error = flushOnce(job); break;
    case FlushJob::Directory: job.error = flushShared("d" + job.path, job, job.ticket); break;
    case FlushJob::Descriptor:
        job.error =
            job.descriptor ? flushShared("f" + std::to_string(*job.descriptor), job) : EBADF;
        break;
    case FlushJob::Await:
        // The awaited job was queued first: a thread took it before this.
        if (FlushJob* awaited = job.awaited.get()) {
            std::unique_lock<std::mutex> hold(awaited->doneGuard);
            awaited->doneSignal.wait(hold, [awaited] { return awaited->finished; });
            job.error = awaited->error;
        }
        break;
    }
    {
        std::lock_guard<std::mutex> hold(job.doneGuard);
        job.finished = true;
    }
    job.doneSignal.notify_all();
}

bool db_cache_keep_written(const std::string& baseName, FILE* stream)
{
    auto found = stagedCopies.find(stagedKeyOf(baseName.c_str()));
    if (found == stagedCopies.end() || !stream) return false;
    closeWritten(found->second);
    if (flushRunner) {
        // Its flush starts now, off the loop; the commit waits for its end.
        auto job = std::make_shared<FlushJob>();
        job->kind = FlushJob::File;
        job->path = baseName + DB_new_suffix;
        job->stream = stream;
        found->second.early = job;
        found->second.synced = false;
        flushRunner({job}, [] {});
        return true;
    }
    if (writtenStreams >= kWrittenLimit) return false;
    found->second.written = stream;
    found->second.synced = false;
    ++writtenStreams;
    return true;
}

void db_abandon_cache_(Process* session, unsigned pop)
{
    cache_list** root = rootOf(session);
    if (!root || !*root) return;
    if (SessionLockState* state = serv_sessionState(session, false)) {
        giveBackAttempt(session, state);
        state->commitFailure = nullptr;
    }
    depth(root);
    cache_list* level = *root;
    level->files.clear();
    while (cache_entry* entry = level->entries) {
        level->entries = entry->next;
        if (entry->flags & CACHE_ENTRY_DIRECTORY) {
            sys_unix_dir_delete(entry->name);
        } else {
            const std::string fresh = std::string(entry->name) + DB_new_suffix;
            sys_unix_delete_file(fresh.c_str(), 0);
            releaseRecordHold(session, entry);
        }
        logger()->write(5, "%u: abandoning %s\n", cacheLevel.load(), entry->name);
        freeEntry(entry);
    }
    if (pop) db_restore_cache(root);
}

void db_clear_cache_(Process* session)
{
    // A commit whose flushes still run finds the session gone.
    auto run = runs.find(session);
    if (run != runs.end()) {
        run->second->orphaned = true;
        runs.erase(run);
    }
    cache_list** root = rootOf(session);
    if (!root) return;
    // The session's staged copies go with it: nothing would ever commit them.
    for (cache_list* level = *root; level; level = level->next) {
        releaseLevelHolds(session, level);
        for (cache_entry* e = level->entries; e; e = e->next) {
            if (e->flags & CACHE_ENTRY_DIRECTORY) continue;
            auto staged = stagedCopies.find(stagedKeyOf(e->name));
            if (staged == stagedCopies.end() || staged->second.session != session) continue;
            sys_unix_delete_file((std::string(e->name) + DB_new_suffix).c_str(), 0);
        }
    }
    db_destroy_cache(root, nullptr);
    if (SessionLockState* state = serv_sessionState(session, false)) {
        state->commitWaiting = false;
        state->commitTaken.clear();
        state->commitFailure = nullptr;
    }
}

bool db_cache_is_empty(Process* session)
{
    cache_list** root = rootOf(session);
    bool empty = true;
    for (cache_list* level = root ? *root : nullptr; level && empty; level = level->next)
        empty = level->entries == nullptr;
    if (tracing())
        logger()->write(5, empty ? "%u: cache is empty\n" : "%u: cache not empty\n", depth(root));
    return empty;
}

bool isSessionFile(const std::string& leaf)
{
    return leaf == "sess.dt" || (leaf.size() == 11 && leaf[0] == 's' &&
                                 std::isdigit(static_cast<unsigned char>(leaf[1])));
}

bool isSectionLockFile(const std::string& leaf)
{
    return leaf.size() == 11 && leaf[0] == 'l' && std::isdigit(static_cast<unsigned char>(leaf[1]));
}

void db_cache_share_lock(Process* session, const char* lockName)
{
    if (!session || !lockName || !rootOf(session)) return;
    const std::string lock = db_normalise_name(lockName);
    if (serv_heldLockMode(session, lock.c_str()) != QR_EXCLUSIVE) return;
    const int kept = cacheHoldsOf(session, lock);
    if (kept > 0 && kept == serv_heldLockCount(session, lock.c_str()))
        serv_downgradeLock(session, lock.c_str());
}

const char* db_staged_copy_refused(Process* session, const std::string& relative, bool tree)
{
    const std::string name = db_normalise_name(relative);
    auto foreign = [session](const StagedOwner& owner) { return owner.session != session; };
    auto exact = stagedCopies.find(name);
    if (exact != stagedCopies.end() && foreign(exact->second)) return String_Staged_Copy_Busy.text;
    if (!tree) return nullptr;
    const std::string below = name + "/";
    for (auto it = stagedCopies.lower_bound(below);
         it != stagedCopies.end() && it->first.compare(0, below.size(), below) == 0; ++it)
        if (foreign(it->second)) return String_Staged_Copy_Busy.text;
    return nullptr;
}

namespace {
std::map<int, std::string> restoreFences;
}

void db_fence_restore(int connectionId, const std::string& relative)
{
    restoreFences[connectionId] = db_normalise_name(relative);
}

void db_unfence_restore(int connectionId) { restoreFences.erase(connectionId); }

const char* db_restore_fence_refused(const Process* session, const std::string& relative)
{
    const std::string name = db_normalise_name(relative);
    for (const auto& fence : restoreFences) {
        if (session && fence.first == sessionHooks().connectionId(session)) continue;
        const std::string& top = fence.second;
        if (name.compare(0, top.size(), top) == 0 &&
            (name.size() == top.size() || top.empty() || name[top.size()] == '/'))
            return String_Restore_In_Progress.text;
    }
    return nullptr;
}

void db_cache_before_staging(const char* baseName)
{
    if (!baseName || db_relative_name(baseName) == baseName) return;
    const std::string key = stagedKeyOf(baseName);
    if (!stagedCopies.count(key)) db_register_staged_copy(key);
}

void db_cache_staged_opened(const char* baseName, int fd)
{
    if (!baseName || db_relative_name(baseName) == baseName) return;
    db_register_staged_identity(stagedKeyOf(baseName), fd);
}

void db_cache_copy_flushed(const std::string& baseName, int error)
{
    auto found = stagedCopies.find(stagedKeyOf(baseName.c_str()));
    if (found == stagedCopies.end()) return;
    found->second.synced = !error;
    if (error) found->second.flushFailed = error;
}

std::vector<std::string> db_staged_copies()
{
    std::vector<std::string> names;
    for (const auto& staged : stagedCopies) names.push_back(staged.first);
    return names;
}

int db_cache_lock_holds(Process* session, const std::string& lockName)
{
    return cacheHoldsOf(session, db_normalise_name(lockName));
}

bool db_is_copy_name(const std::string& normalised)
{
    if (normalised.size() < 2 || normalised[normalised.size() - 2] == '/') return false;
    const char last = normalised.back();
    return last == *DB_current_suffix || last == *DB_new_suffix || last == *DB_backup_suffix;
}

std::string db_copy_lock_name(const std::string& normalised)
{
    return db_is_copy_name(normalised) ? normalised.substr(0, normalised.size() - 1) : normalised;
}

bool db_cache_commit_waiting(Process* session)
{
    SessionLockState* state = serv_sessionState(session, false);
    return state && state->commitWaiting;
}

bool db_cache_take_locks(Process* session)
{
    cache_list** root = rootOf(session);
    if (!root || !*root) return true;
    bool ready = false;
    // The locks stay with the session, noted as taken: the commit gives
    // them up.
    return !takeLocks(session, *root, false, &ready) && ready;
}

void db_cache_lock_wait_failed(Process* session, const char* expiredLock)
{
    SessionLockState* state = serv_sessionState(session, false);
    if (!state) return;
    // The expired claim's hold is gone already.
    if (expiredLock) state->commitTaken.erase(db_normalise_name(expiredLock));
    giveBackAttempt(session, state);
    state->commitFailure = String_Commit_Lock_Timeout.text;
    sessionHooks().unblock(session);
}

}  // namespace KorvadProtocol

using namespace KorvadProtocol;

std::deque<DatabaseCache*> DatabaseCache::instanceStack;

DatabaseCache::Command::~Command() = default;

DatabaseCache::CommandContainer::~CommandContainer() { cleanup(); }

void DatabaseCache::CommandContainer::add(Command* command)
{
    if (command) commands.push_back(command);
}

void DatabaseCache::CommandContainer::postClose()
{
    while (!commands.empty()) {
        Command* command = commands.back();
        command->run();
        // run may attach more; remove this very command.
        for (auto it = commands.end(); it != commands.begin();) {
            --it;
            if (*it == command) {
                commands.erase(it);
                break;
            }
        }
        delete command;
    }
}

void DatabaseCache::CommandContainer::cleanup()
{
    while (!commands.empty()) {
        Command* command = commands.back();
        commands.pop_back();
        delete command;
    }
}

DatabaseCache::DatabaseCache(std::string, const char*, int, bool popLevel, Process* owner)
    : active(true), pop(popLevel), session(owner)
{
    instanceStack.push_back(this);
    db_init_cache_(session, pop);
}

DatabaseCache::DatabaseCache(std::string, const char*, int, bool popLevel) : pop(popLevel)
{
    instanceStack.push_back(this);
}

DatabaseCache::~DatabaseCache()
{
    if (instanceStack.empty() || instanceStack.back() != this)
        vrn_assert_fn("instanceStack.top() == this", __FILE__, __LINE__);
    // Take this very scope off, wherever it is, so the stack never keeps a
    // pointer to a scope that has ended.
    for (auto it = instanceStack.end(); it != instanceStack.begin();) {
        --it;
        if (*it == this) {
            instanceStack.erase(it);
            break;
        }
    }
    try {
        shutdown();
    } catch (...) {}
}

void DatabaseCache::acquire()
{
    if (active || !session) return;
    db_init_cache_(session, 1);
    pop = true;
    active = true;
}

void DatabaseCache::close()
{
    successFlag = true;
    shutdown();
}

void DatabaseCache::abandon()
{
    successFlag = false;
    shutdown();
}

bool DatabaseCache::defer()
{
    if (!active) return false;
    // The commit runs after the reply and must not fail for a lock then.
    if (!db_cache_take_locks(session)) {
        failure = String_Commit_Locks_Busy.text;
        return false;
    }
    sessionHooks().setDeferredCloseCache(session, pop, nullptr);
    active = false;
    return true;
}

void DatabaseCache::shutdown()
{
    if (!active) return;
    active = false;
    if (!successFlag) {
        db_abandon_cache_(session, pop);
        commands.cleanup();
        return;
    }
    failure = commitTop(session, pop, false, false, {}, nullptr);
    if (!failure) {
        commands.postClose();
        return;
    }
    commands.cleanup();
    cache_list** root = rootOf(session);
    if (failure == String_Commit_Locks_Busy.text) {
        // Nothing was renamed: roll the scope's level back.
        db_abandon_cache_(session, pop);
    } else if (root && *root) {
        // A new copy that could not be renamed stays on disk (logged) but
        // leaves no level behind for a later Close to commit.
        if (pop)
            db_restore_cache(root);
        else
            db_destroy_cache(root, *root);
    }
}

DatabaseCache* DatabaseCache::getDBCache()
{
    return instanceStack.empty() ? nullptr : instanceStack.back();
}
