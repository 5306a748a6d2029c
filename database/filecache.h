#ifndef KORVA_DATABASE_FILECACHE_H
#define KORVA_DATABASE_FILECACHE_H
// The named-lock table and the open-file table.
//
// Named locks live only in memory: LockList maps a lock name to its wait
// queue (lockable.h).  Each session counts its own holds in its
// SessionStorage::heldLocks, so one session may take a lock repeatedly;
// only the last serv_removeLock with the release flag gives it up, in the
// mode the session really holds.  Lock names are normalised
// (db_normalise_name) on the way in, so "/a//b" and "/a/b" are one lock.
//
// FileList maps client handle numbers to open data files; each node
// records the session that opened it, and each session keeps the numbers
// it opened so that everything is released when it ends.
//
// Everything runs on the server's one thread; nothing here locks.
// Operations return null on success or a catalogue text.

#include <list>
#include <set>
#include <string>
#include <vector>

#include "database/DBFILE.h"
#include "database/lockable.h"
#include "database/session_hooks.h"
#include "general/catalogue.h"

struct SKIP_Item_;

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Invalid_Parameter, 3800, "Invalid parameter");
KORVA_CATALOGUE(String_No_Locks_Held, 3801, "Remove lock with no locks held");
KORVA_CATALOGUE(String_Lock_Timed_Out, 3802, "Lock request timed out");
KORVA_CATALOGUE(String_Protocol_Argument_Error, 3803, "protocol argument error");
KORVA_CATALOGUE(String_Duplicate_Handle, 3804, "file handle already in use");
KORVA_CATALOGUE(String_Not_Your_Handle, 3805, "file handle belongs to another session");
KORVA_CATALOGUE(String_No_Lock_Table, 3806, "lock table not initialised");

// Seconds a queued claim waits before the housekeeping drops it (the
// housekeeping runs every 5 seconds, so a waiter goes after 10 to 15 s).
constexpr int LOCK_WAIT_SECONDS = 10;

// One lock as seen by one session.
class HeldLock {
public:
    const char* name = nullptr;  // pooled, normalised
    bool waiting = false;        // the claim was queued, not confirmed since
    int mode = 0;                // mode really held (1 after an upgrade)
    int count = 0;               // holds, at least 1
};

// One open handle.
struct FileNode {
    const char* name = nullptr;               // pooled name it was opened under
    DBFILE* file = nullptr;                   // closed by its user (db_fclose)
    const char* pendingWriteError = nullptr;  // failure of an earlier streamed write
    Process* session = nullptr;               // who opened it
};

// Per-session state of the tables, kept in SessionStorage::lockState and
// freed by serv_abandonAllLocks.
struct SessionLockState {
    std::list<int> openHandles;  // newest first
    // A commit parked for its locks: the locks its current attempt took
    // (released again if it gives up; they are taken in name order) and,
    // once it gave up, why.
    bool commitWaiting = false;
    std::set<std::string> commitTaken;
    // The locks the attempt needs, in name order, and the next to take:
    // an attempt that waits, or lets the others in, goes on from there.
    std::vector<std::string> commitLocks;
    size_t commitLockNext = 0;
    const char* commitFailure = nullptr;
};
// The session's state; created on demand when `create`, else null if none.
SessionLockState* serv_sessionState(Process* session, bool create);

// The tables (null before serv_init*List).  LockList: key = pooled lock
// name (strcmp order), value = QueuedResource*.  FileList: key = handle
// number (signed order), value = FileNode*.
extern SKIP_Item_* LockList;
extern SKIP_Item_* FileList;

// A table in its slot: a skip list (at most 5 levels) with text keys in
// strcmp order, or with integer keys; a slot that holds a list keeps it.
// Disposing deletes the slot's list (not what its cells point to) and
// empties the slot.
void serv_genInitListString(SKIP_Item_** slot);
void serv_genInitListInteger(SKIP_Item_** slot);
void serv_genDisposeList(SKIP_Item_** slot);

const char* serv_initLockList();
const char* serv_disposeLockList();
const char* serv_initFileList();
const char* serv_disposeFileList();

// Takes one hold of a named lock.  granted false means the claim queued:
// the session now sleeps (BlockProcess) and its request runs again when
// the lock is granted, where this call finds the claim granted.
const char* serv_addLock(Process* session, const char* name, int mode, bool& granted);
const char* serv_addLock(Process* session, const char* name, int mode);
// The same, but only when the claim can be granted at once: otherwise
// granted is false and nothing changes (no hold, no queued claim).
const char* serv_tryAddLock(Process* session, const char* name, int mode, bool& granted);
// The session has the lock and its claim is not waiting.
bool serv_heldLock(Process* session, const char* name);
// The mode the session holds the lock in (1 or 2), 0 when not held granted.
int serv_heldLockMode(Process* session, const char* name);
// How many holds the session has of the lock (granted or not), 0 for none.
int serv_heldLockCount(Process* session, const char* name);
// Drops one hold; the last one, with release set, gives the lock up.  A
// hold dropped while an upgrade of it is queued withdraws that claim (the
// shared holds stay).
const char* serv_removeLock(Process* session, const char* name, int mode, unsigned release);
// The session's exclusive hold goes down to shared, all its holds with it,
// with no moment in which the lock is free: readers waiting for it are let
// in, writers keep waiting.  A later exclusive claim upgrades it again.
// Null also when there is nothing to do (not held exclusive, or waiting).
const char* serv_downgradeLock(Process* session, const char* name);
// Drops the hold whose queued claim was taken out of its queue (a wait
// that timed out): count - 1, no longer waiting; the entry goes at 0.
void serv_dropWaitingHold(Process* session, const char* name);
// Releases the session's claim in the table; a lock left free disappears.
const char* serv_unlockFile(const char* name, int mode, Process* session);
// Everything of an ending session: locks given up, queued claims withdrawn,
// open handles closed (no commit) and unregistered, state freed.
const char* serv_abandonAllLocks(Process* session);
// The wait queue of a lock, or null.
QueuedResource* serv_findLock(const char* name);

// Registers an open handle under file->getHandle(); a number already in
// the table is refused (String_Duplicate_Handle) and nothing changes.
const char* serv_addFile(const char* name, DBFILE* file, Process* session);
// Sets *node (null first); String_Protocol_Argument_Error when unknown.
const char* serv_lookupFile(int handle, FileNode** node);
// The same, refusing (String_Not_Your_Handle) a handle another session opened.
const char* serv_lookupFile(int handle, FileNode** node, const Process* caller);
// Unregisters a handle (the file is not closed); unknown numbers are fine.
const char* serv_removeFile(int handle, Process* session);
// The handles the session opened, newest first.
std::vector<int> serv_openHandles(Process* session);

// Housekeeping: RemoveAllTimeouts on every lock, in name order.
const char* serv_ProcessLockTimeouts();

const char* db_flock_proc(const char* name, int exclusive, Process* session);
const char* db_funlock_proc(const char* name, int exclusive, Process* session);

// Callbacks of every queue: the session sleeps in PROC_WAIT_LOCK with a
// deadline LOCK_WAIT_SECONDS from now / runs again.
void BlockProcess(void* owner);
void UnblockProcess(void* owner);

}  // namespace KorvadProtocol

#endif
