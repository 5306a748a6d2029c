#ifndef KORVA_DATABASE_DATABASECACHE_H
#define KORVA_DATABASE_DATABASECACHE_H
// The per-session transaction cache: a stack of levels, each recording the
// files a session wrote under a staged cache policy (their new copies
// name+"n" sit beside the current copies name+"c").  Commit takes the
// files' named locks in name order, bumps the versions of the items it
// touches and flushes them with each new copy, renames each new copy over
// the current copy (keeping the old one as name+"b" under policy 2) and
// flushes the directories.  A commit that fails before its renames may
// leave a version bumped for nothing, never new files under an old
// version.  Rollback deletes the new copies.
//
// Recorded names are full paths without the suffix, under db_data_dir; the
// part after db_data_dir, normalised, is the file's named lock.
//
// Commit outcomes (db_close_cache_):
//  - null and db_cache_commit_waiting(session) false: committed (or there
//    was nothing to commit);
//  - null and db_cache_commit_waiting(session) true: a lock is queued, the
//    session sleeps (PROC_WAIT_LOCK); call again when it runs.  Nothing was
//    renamed.  A wait that passes the lock deadline ends the attempt: the
//    next call returns String_Commit_Lock_Timeout;
//  - a text: the commit failed.  A failed lock phase renames nothing and
//    gives back the locks this attempt took; the level stays as it was for
//    a retry or an abandon.  So does a failed flush before the renames (a
//    new copy, a version file, the commit record or a directory), and a
//    version that cannot be saved; a new copy whose flush failed is never
//    flushed again: its commit fails until it has been written anew.  A
//    rename that fails keeps that file's record (and its new copy) in the
//    level and the level on the stack.  A failed flush of a directory after
//    the renames gives String_Commit_Unflushed: the files are in place, and
//    the commit record stays for the next start to complete.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/dbbasics.h"
#include "database/session_hooks.h"
#include "general/catalogue.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Commit_Lock_Timeout, 3850, "Lock request timed out: nothing was committed");
KORVA_CATALOGUE(String_Commit_Locks_Busy, 3851,
                "files are locked by another session: nothing was committed");
KORVA_CATALOGUE(String_Commit_Rename_Failed, 3852,
                "commit failed: a new copy could not replace the current file");
KORVA_CATALOGUE(String_Commit_Flush_Failed, 3853,
                "commit failed: a new copy could not be written to disk");
KORVA_CATALOGUE(String_Commit_Unflushed, 3854,
                "commit failed: the files are in place but their flush to disk failed");
KORVA_CATALOGUE(String_Commit_Version_Failed, 3855,
                "commit failed: an item version could not be saved, nothing was committed");
KORVA_CATALOGUE(String_Too_Many_Cache_Levels__u, 3860,
                "too many cache levels: at most %u may be open in one session");
KORVA_CATALOGUE(String_Staged_Copy_Busy, 3861,
                "the file is a new copy staged by another session's open transaction");
KORVA_CATALOGUE(String_Unlock_Staged_File, 3862,
                "the lock is held for a file staged in the open transaction until it ends");
KORVA_CATALOGUE(String_Commit_Record_Failed, 3863,
                "commit failed: its record could not be written to disk, nothing was committed");
KORVA_CATALOGUE(String_Restore_In_Progress, 3864,
                "a restore of another session is writing into this directory");

// Cache levels one session may have open at once.
constexpr unsigned DB_MAX_CACHE_LEVELS = 64;
enum : unsigned {
    CACHE_ENTRY_DIRECTORY = 1,  // a directory created under the cache
    CACHE_ENTRY_BACKUP = 2,     // keep the old current copy as name+"b"
    CACHE_ENTRY_HOLDS_LOCK = 4  // the level keeps one hold of the file's lock
};

struct cache_entry {
    const char* name = nullptr;  // pooled full name without suffix
    unsigned flags = 0;
    cache_entry* next = nullptr;
};

// One level: its records newest first, and the level below.
struct cache_list {
    cache_entry* entries = nullptr;
    cache_list* next = nullptr;
    // The file records by their pooled name, so that staging a file finds
    // an earlier record of it without walking the level.
    std::unordered_map<const char*, cache_entry*> files;
};

// Depth most recently counted (the leading number of the cache's log lines).
extern std::atomic<unsigned> cacheLevel;

void db_init_cache_(Process* session, unsigned save);
// Records a staged write in the top level (making one when there is none).
// A file already recorded in that level is recorded once (policy 2 wins).
// When the session holds the file's lock exclusive (the File Open took it),
// the level takes one more hold of it, given back when the record is
// committed, abandoned or discarded: closing the handle then leaves the
// lock with the session, so no other session can write the same new copy
// (name+"n") before this level ends.  Once the handle is closed that hold
// is needed only shared (db_cache_share_lock).
void db_cache_file(Process* session, const char* name, cachePolicy policy);
void db_cache_dir(Process* session, const char* name);
const char* db_close_cache_(Process* session, unsigned pop, const char* label);
// The same commit with its flushes (new copies, record, versions,
// directories) on the flush threads, when the server has installed them
// (db_set_flush_runner).  *inFlight false: the result is as
// db_close_cache_'s.  *inFlight true: the flushes run, the session must
// wait (its locks stay held); `resume` is called on the loop thread when
// the commit has ended, and the next call gives its outcome.  Called
// while the commit runs, it sets *inFlight again.  Renames stay on the
// calling (loop) thread, and nothing is renamed before the new copies
// are on disk.
const char* db_close_cache_async(Process* session, unsigned pop, std::function<void()> resume,
                                 bool* inFlight);
bool db_commit_in_flight(Process* session);
// A commit whose flushes went off the loop has ended and its outcome waits
// for the next call.
bool db_commit_outcome_waiting(Process* session);

// One flush a commit needs: a new copy (through the stream its handle
// wrote, or by its path), a directory, or the descriptor that wrote a
// version (its file, or its temporary file).  Its error is the errno of a
// failed flush; a job that cannot flush (no descriptor) fails too.
// A closed handle's copy is flushed at once (Await then waits for that
// flush to end and takes its outcome).
struct FlushJob {
    // Work: `work` runs on the flush thread, its result the error.
    enum Kind { File, Directory, Descriptor, Await, Work };
    Kind kind = File;
    std::function<int()> work;
    std::string path;
    FILE* stream = nullptr;  // closed by the flush
    std::shared_ptr<const int> descriptor;
    std::shared_ptr<FlushJob> awaited;
    // A directory's: the request reserved for it once what it covers was
    // done (0: none, the request is made when the job runs).
    unsigned long long ticket = 0;
    int error = 0;  // errno of a failed flush
    // Set when db_run_flush has ended the job.
    std::mutex doneGuard;
    std::condition_variable doneSignal;
    bool finished = false;
};
// Runs the jobs, each on a flush thread (db_run_flush), and then `done` on
// the loop thread.
typedef std::function<void(const std::vector<std::shared_ptr<FlushJob>>& jobs,
                           std::function<void()> done)>
    FlushRunner;
void db_set_flush_runner(FlushRunner runner);
// One flush job (any thread).  Jobs for the same directory or descriptor
// share one flush (group commit): a flush serves every request made before
// it began, and a request made while one runs waits for the next, which
// serves all that waited; a commit's directory requests are made as soon as
// its renames have ended.
void db_run_flush(FlushJob& job);
void db_abandon_cache_(Process* session, unsigned pop);
void db_clear_cache_(Process* session);
void db_save_cache(cache_list** root);
void db_restore_cache(cache_list** root);
void db_destroy_cache(cache_list** root, cache_list* level);
bool db_cache_is_empty(Process* session);
unsigned count_cache_depth(cache_list* top);
// The number of levels the session has open (0 for none).
unsigned db_cache_depth(Process* session);
bool isSessionFile(const std::string& leaf);
bool isSectionLockFile(const std::string& leaf);

// True while the session's commit is parked waiting for a lock.
bool db_cache_commit_waiting(Process* session);
// Takes, without waiting, every named lock the top level's commit needs.
// True when all are held; false when one is held by someone else (nothing
// queued, the locks this call took are given back).  A caller that must
// not fail after its reply (a deferred commit) calls this first.
bool db_cache_take_locks(Process* session);
// Called by the lock time-out of a parked commit (lockable.cpp), after the
// hold of the expired claim was dropped.
void db_cache_lock_wait_failed(Process* session, const char* expiredLock);
// Called when a hold of the lock has gone (a File Close): when the only
// holds the session still has of it are its levels' records, they go down
// to shared.  Other writers stay out of the staged copy, readers come in
// and read the current copy; the commit takes the lock exclusive again.
void db_cache_share_lock(Process* session, const char* lockName);

// The staged-copy table: every new copy (name+"n") a session's open levels
// have recorded, by its normalised relative name.  Null when no session but
// `session` has staged `relative` (with tree: nor anything below it, the
// empty name standing for the data directory); else String_Staged_Copy_Busy.
const char* db_staged_copy_refused(Process* session, const std::string& relative, bool tree);
// Trees a running restore writes into, by the restoring session's connection
// id: no other session stages a file there until the job has ended (its
// commit would move what the restore wrote into place).
void db_fence_restore(int connectionId, const std::string& relative);
void db_unfence_restore(int connectionId);
// Null, or String_Restore_In_Progress when another session's restore writes
// into the tree holding `relative`.
const char* db_restore_fence_refused(const Process* session, const std::string& relative);
// The holds the session's levels keep of a lock.
int db_cache_lock_holds(Process* session, const std::string& lockName);
// The lock that guards a physical copy: a normalised name ending in one of
// the copy suffixes "c", "n", "b" is guarded by the base name's lock.
std::string db_copy_lock_name(const std::string& normalised);
bool db_is_copy_name(const std::string& normalised);

// Called before a staged copy of the base name is made: a copy not staged
// yet is noted in the register first, so that no kill leaves one unnoted.
void db_cache_before_staging(const char* baseName);
// Called once the staged copy of the base name is open (fd): the register
// notes which file it is, so that a start-up removes that file and never a
// client's file made under the same name once the copy has gone.
void db_cache_staged_opened(const char* baseName, int fd);
// The flush of the new copy (base name + "n") through the handle that wrote
// it (db_fclose) ended: with 0 it reached the disk and its commit need not
// flush it again; with an errno it failed, and no commit of that copy will
// ever be answered as a success (it must be written anew).
void db_cache_copy_flushed(const std::string& baseName, int error);
// The handle of the new copy closed with its stream flushed but not synced:
// the stream is kept (true: it is the cache's now) for the commit to sync
// and close.  False when there is no such copy or too many are kept; the
// caller then syncs and closes it itself.
bool db_cache_keep_written(const std::string& baseName, FILE* stream);
// The relative names of the new copies staged now.
std::vector<std::string> db_staged_copies();

// ---- crash safety --------------------------------------------------------------
//
// A commit of more than one file first writes a commit record into the
// folder DB_commit_dir of the data directory (the record and the folder
// flushed to disk): every file it moves, in order, with what identifies
// its new copy, and the items whose versions it bumps; the record goes
// once the commit is done.  At start-up, before any client is let in,
// db_recover_data_directory completes every record found (a new copy that
// is still the very file named is moved over its target; the versions are
// bumped), drops a record cut short (nothing had been moved), and removes
// the staged copies of sessions that no longer exist (the register of
// staged copies, kept in the same folder) and the temporary files of the
// server's own writes.  Clients never reach the folder (db_is_server_path).

extern const char* DB_commit_dir;  // ".commits"

struct CommitMove {
    std::string name;  // full base name, under db_data_dir
    bool keepBackup = false;
};

// Null: the record is on disk at recordPath.  Else String_Commit_Record_Failed
// (a name it cannot hold, such as one outside the data directory, or a
// failed write) and nothing may be moved.  The data directory itself, the
// item of the files at its top, is named "/".
// flushNow false leaves the flush of the record and of its folder to the
// caller, before the first rename.
const char* db_write_commit_record(const std::vector<CommitMove>& moves,
                                   const std::set<std::string>& items, std::string& recordPath,
                                   bool flushNow = true);
void db_drop_commit_record(const std::string& recordPath);
// Moves base+"n" over base+"c" (keeping the old one as base+"b" when
// asked), as a commit does; 0 when it is in place.
int db_roll_copy(const std::string& baseName, bool keepBackup);
// Notes a staged copy (relative name) in the register.
void db_register_staged_copy(const std::string& relativeCopy);
// Notes which file (open as fd) a registered staged copy is now.
void db_register_staged_identity(const std::string& relativeCopy, int fd);
void db_recover_data_directory();
// The normalised relative name is the record folder or lies in it.
bool db_is_server_path(const std::string& normalised);

// Test seam: called before each step of a commit that touches the disk,
// with a step number counting from 1 in this commit and the path touched.
typedef void (*CommitStepHook)(int step, const char* what, const char* path);
void db_set_commit_step_hook(CommitStepHook hook);

}  // namespace KorvadProtocol

// A scoped cache level for server code: a scope left without success rolls
// its level back, success() commits it at the end, defer() hands the
// commit to the session (after the reply).  A commit that would have to
// wait for a lock fails instead (the scope cannot wait): its level is
// rolled back and result() tells why.
class DatabaseCache {
public:
    class Command {
    public:
        virtual ~Command();
        virtual void run() = 0;
    };

    class CommandContainer {
    public:
        CommandContainer() = default;
        CommandContainer(const CommandContainer&) = delete;
        CommandContainer& operator=(const CommandContainer&) = delete;
        ~CommandContainer();
        void add(Command* command);  // ownership passes
        void postClose();            // runs and deletes, last attached first
        void cleanup();              // deletes without running
        size_t size() const { return commands.size(); }

    private:
        std::deque<Command*> commands;
    };

    DatabaseCache(std::string label, const char* sourceFile, int line, bool pop,
                  KorvadProtocol::Process* session);
    DatabaseCache(std::string label, const char* sourceFile, int line, bool pop);
    DatabaseCache(const DatabaseCache&) = delete;
    DatabaseCache& operator=(const DatabaseCache&) = delete;
    ~DatabaseCache();

    void acquire();
    void success() { successFlag = true; }
    void close();
    void abandon();
    // Hands the commit to the session, after taking every lock it needs
    // (it runs after the reply and must not fail for a lock then).  False,
    // with result() set and the scope still active, when a lock is taken.
    bool defer();
    void shutdown();
    void attach(Command* command) { commands.add(command); }
    // Null, or why the scope's commit failed.
    const char* result() const { return failure; }
    bool isActive() const { return active; }

    static DatabaseCache* getDBCache();

private:
    static std::deque<DatabaseCache*> instanceStack;

    bool active = false;
    bool successFlag = false;
    bool pop = false;
    KorvadProtocol::Process* session = nullptr;
    std::string label;
    CommandContainer commands;
    const char* failure = nullptr;
};

#endif
