// The named-lock table and the open-file table.
#include "database/filecache.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/korva_time.h"
#include "general/skip.h"
#include "general/strings.h"

namespace KorvadProtocol {

SKIP_Item_* LockList = nullptr;
SKIP_Item_* FileList = nullptr;

namespace {

constexpr int kTableLevels = 5;

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

int compareNames(long a, long b)
{
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

long nameKey(const char* name) { return reinterpret_cast<long>(name); }

// The queues by name as well, each key the pooled name LockList keeps:
// the skip list keeps the names in order (the time-out walk), but at five
// levels a lookup walks on the order of n/32 of its cells, and a commit
// of many files looks up each of its locks several times.
std::unordered_map<std::string_view, QueuedResource*> queuesByName;

QueuedResource* findQueue(const char* normalised)
{
    if (!LockList) return nullptr;
    auto found = queuesByName.find(normalised);
    return found == queuesByName.end() ? nullptr : found->second;
}

// The queue of a name, made with the server's callbacks when absent.
QueuedResource* queueFor(const char* normalised)
{
    if (QueuedResource* queue = findQueue(normalised)) return queue;
    QueuedResource* queue = CreateQueuedResource(BlockProcess, UnblockProcess);
    if (!queue) return nullptr;
    SKIP_Cell* cell = nullptr;
    char* key = Str_Save_Ex(nullptr, normalised);
    Skip_Put(LockList, nameKey(key), reinterpret_cast<long>(queue), &cell);
    queuesByName[key] = queue;
    return queue;
}

// Removes a name's entry when its queue is free and nobody waits.
void dropIfUnused(const char* normalised)
{
    QueuedResource* queue = findQueue(normalised);
    if (!queue || !QueuedResourceIsFree(queue) || queue->sharedWaiters || queue->exclusiveWaiters)
        return;
    // Pooled texts are interned: this is the very pointer the table keeps.
    char* key = Str_Save_Ex(nullptr, normalised);
    queuesByName.erase(key);
    Skip_DeleteEntry(LockList, nameKey(key));
    DestroyQueuedResource(queue);
    Str_Delete_Ex(nullptr, key);
    Str_Delete_Ex(nullptr, key);
}

// Gives up whatever claim the session has in the name's queue.
void releaseClaim(const char* normalised, Process* session, int heldMode)
{
    QueuedResource* queue = findQueue(normalised);
    if (!queue) return;
    WithdrawQueuedClaims(queue, session);
    // Release in the mode really held; the other mode too, so that no
    // stale claim is left whatever the caller believed.
    ReleaseQueuedResource(queue, session, heldMode == QR_SHARED ? QR_SHARED : QR_EXCLUSIVE);
    ReleaseQueuedResource(queue, session, heldMode == QR_SHARED ? QR_EXCLUSIVE : QR_SHARED);
    dropIfUnused(normalised);
}

typedef std::map<const char*, HeldLock*> HeldMap;

// The session's entry for a name, by its pooled pointer: pooled texts are
// interned and every entry keeps its name pooled, so an equal name is that
// very pointer.  Only dropping a hold (`searchByText`) looks on by text
// when that fails, logging the search.
HeldMap::iterator findHeld(HeldMap& held, const std::string& normalised, bool searchByText)
{
    char* pooled = Str_Save_Ex(nullptr, normalised.c_str());
    HeldMap::iterator it = held.find(pooled);
    Str_Delete_Ex(nullptr, pooled);
    if (it != held.end() || !searchByText) return it;
    logger()->writeLn(5, "Lock '%s' - not found - search manually", normalised.c_str());
    for (it = held.begin(); it != held.end(); ++it)
        if (normalised == it->second->name) break;
    if (it != held.end())
        logger()->write(5, "Lock found '%s' (%d) ", it->second->name, it->second->count);
    else
        logger()->write(5, "Lock '%s' - not found ", normalised.c_str());
    return it;
}

void freeHeld(HeldLock* held)
{
    Str_Delete_Ex(nullptr, held->name);
    delete held;
}

void unlinkHandle(Process* session, int handle)
{
    if (SessionLockState* state = serv_sessionState(session, false))
        state->openHandles.remove(handle);
}

}  // namespace

SessionLockState* serv_sessionState(Process* session, bool create)
{
    SessionStorage* storage = session ? sessionHooks().storage(session) : nullptr;
    if (!storage) return nullptr;
    if (!storage->lockState && create) storage->lockState = new SessionLockState;
    return static_cast<SessionLockState*>(storage->lockState);
}

void serv_genInitListString(SKIP_Item_** slot)
{
    if (slot && !*slot) *slot = Skip_CreateM(compareNames, kTableLevels);
}

void serv_genInitListInteger(SKIP_Item_** slot)
{
    if (slot && !*slot) *slot = Skip_CreateM(nullptr, kTableLevels);
}

void serv_genDisposeList(SKIP_Item_** slot)
{
    if (!slot) return;
    Skip_Delete(*slot);
    *slot = nullptr;
}

const char* serv_initLockList()
{
    serv_genInitListString(&LockList);
    return LockList ? nullptr : String_No_Lock_Table.text;
}

const char* serv_disposeLockList()
{
    if (!LockList) return nullptr;
    for (SKIP_Cell* cell = LockList->forward[0]; cell; cell = cell->forward[0]) {
        DestroyQueuedResource(reinterpret_cast<QueuedResource*>(cell->value));
        Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(cell->key));
    }
    queuesByName.clear();
    serv_genDisposeList(&LockList);
    return nullptr;
}

const char* serv_initFileList()
{
    serv_genInitListInteger(&FileList);
    return FileList ? nullptr : String_No_Lock_Table.text;
}

const char* serv_disposeFileList()
{
    if (!FileList) return nullptr;
    for (SKIP_Cell* cell = FileList->forward[0]; cell; cell = cell->forward[0]) {
        FileNode* node = reinterpret_cast<FileNode*>(cell->value);
        Str_Delete_Ex(nullptr, node->name);
        delete node;
    }
    serv_genDisposeList(&FileList);
    return nullptr;
}

const char* serv_addLock(Process* session, const char* name, int mode, bool& granted)
{
    granted = false;
    if (!session || !name || (mode != QR_EXCLUSIVE && mode != QR_SHARED))
        return String_Invalid_Parameter.text;
    if (!LockList) return String_No_Lock_Table.text;
    SessionStorage* storage = sessionHooks().storage(session);
    if (!storage) return String_No_Server_Core.text;
    const std::string normalised = db_normalise_name(name);
    HeldMap& heldLocks = storage->heldLocks;
    HeldMap::iterator it = findHeld(heldLocks, normalised, false);
    HeldLock* held = nullptr;
    int claimMode = mode;
    if (it != heldLocks.end()) {
        held = it->second;
        if (!held->waiting) {
            if (!(mode == QR_EXCLUSIVE && held->mode == QR_SHARED)) {
                // Held in a mode that covers the claim: one more hold.
                ++held->count;
                granted = true;
                return nullptr;
            }
            // Shared to exclusive: one more hold, granted only when this
            // session is the only sharer.
            ++held->count;
        }
        held->waiting = false;
    } else {
        held = new HeldLock;
        held->name = Str_Save_Ex(nullptr, normalised.c_str());
        held->mode = mode;
        held->count = 1;
        heldLocks[held->name] = held;
    }
    QueuedResource* queue = queueFor(held->name);
    const int ok = queue ? ClaimQueuedResource(queue, session, claimMode) : 0;
    held->waiting = !ok;
    granted = ok != 0;
    if (ok && claimMode == QR_EXCLUSIVE) held->mode = QR_EXCLUSIVE;
    // A claim still queued from before does not block again by itself.
    if (!ok && queue && !sessionHooks().isWaitingForLock(session)) BlockProcess(session);
    return nullptr;
}

const char* serv_addLock(Process* session, const char* name, int mode)
{
    bool granted = false;
    return serv_addLock(session, name, mode, granted);
}

const char* serv_tryAddLock(Process* session, const char* name, int mode, bool& granted)
{
    granted = false;
    if (!session || !name || (mode != QR_EXCLUSIVE && mode != QR_SHARED))
        return String_Invalid_Parameter.text;
    SessionStorage* storage = sessionHooks().storage(session);
    if (!storage) return String_No_Server_Core.text;
    const std::string normalised = db_normalise_name(name);
    HeldMap::iterator it = findHeld(storage->heldLocks, normalised, false);
    const bool covered = it != storage->heldLocks.end() && !it->second->waiting &&
                         !(mode == QR_EXCLUSIVE && it->second->mode == QR_SHARED);
    if (!covered && !QueuedResourceWouldGrant(findQueue(normalised.c_str()), session, mode))
        return nullptr;
    return serv_addLock(session, name, mode, granted);
}

int serv_heldLockMode(Process* session, const char* name)
{
    SessionStorage* storage = session && name ? sessionHooks().storage(session) : nullptr;
    if (!storage || storage->heldLocks.empty()) return 0;
    HeldMap::iterator it = findHeld(storage->heldLocks, db_normalise_name(name), false);
    if (it == storage->heldLocks.end() || it->second->waiting) return 0;
    return it->second->mode;
}

bool serv_heldLock(Process* session, const char* name)
{
    return serv_heldLockMode(session, name) != 0;
}

const char* serv_removeLock(Process* session, const char* name, int /*mode*/, unsigned release)
{
    if (!session || !name) return String_Invalid_Parameter.text;
    SessionStorage* storage = sessionHooks().storage(session);
    if (!storage) return String_No_Server_Core.text;
    if (storage->heldLocks.empty()) return String_No_Locks_Held.text;
    HeldMap::iterator it = findHeld(storage->heldLocks, db_normalise_name(name), true);
    if (it == storage->heldLocks.end()) return nullptr;
    HeldLock* held = it->second;
    if (--held->count > 0) {
        if (held->waiting) {
            // The hold dropped is the queued upgrade (or one granted but
            // not yet taken up): the shared holds stay.
            QueuedResource* queue = findQueue(held->name);
            if (!DowngradeQueuedResource(queue, session)) WithdrawQueuedClaims(queue, session);
            held->waiting = false;
        }
        return nullptr;
    }
    storage->heldLocks.erase(it);
    // The last hold goes: give the claim up in the mode really held.  A
    // claim is never left in the queue without its hold, so this happens
    // also without the release flag (the queue would keep a dead holder).
    (void)release;
    releaseClaim(held->name, session, held->mode);
    freeHeld(held);
    return nullptr;
}

int serv_heldLockCount(Process* session, const char* name)
{
    SessionStorage* storage = session && name ? sessionHooks().storage(session) : nullptr;
    if (!storage || storage->heldLocks.empty()) return 0;
    HeldMap::iterator it = findHeld(storage->heldLocks, db_normalise_name(name), false);
    return it == storage->heldLocks.end() ? 0 : it->second->count;
}

const char* serv_downgradeLock(Process* session, const char* name)
{
    if (!session || !name) return String_Invalid_Parameter.text;
    SessionStorage* storage = sessionHooks().storage(session);
    if (!storage) return String_No_Server_Core.text;
    HeldMap::iterator it = findHeld(storage->heldLocks, db_normalise_name(name), false);
    if (it == storage->heldLocks.end()) return nullptr;
    HeldLock* held = it->second;
    if (held->waiting || held->mode != QR_EXCLUSIVE) return nullptr;
    if (DowngradeQueuedResource(findQueue(held->name), session)) held->mode = QR_SHARED;
    return nullptr;
}

void serv_dropWaitingHold(Process* session, const char* name)
{
    SessionStorage* storage = session && name ? sessionHooks().storage(session) : nullptr;
    if (!storage) return;
    HeldMap::iterator it = findHeld(storage->heldLocks, db_normalise_name(name), false);
    if (it == storage->heldLocks.end()) return;
    HeldLock* held = it->second;
    held->waiting = false;
    if (--held->count > 0) return;  // an upgrade that timed out: the shared hold stays
    storage->heldLocks.erase(it);
    freeHeld(held);
}

const char* serv_unlockFile(const char* name, int mode, Process* session)
{
    if (!name || !session) return String_Invalid_Parameter.text;
    const std::string normalised = db_normalise_name(name);
    QueuedResource* queue = findQueue(normalised.c_str());
    if (!queue) {
        logger()->writeLn(5, "Lock '%s' - not found ", normalised.c_str());
        return nullptr;
    }
    ReleaseQueuedResource(queue, session, mode);
    dropIfUnused(normalised.c_str());
    return nullptr;
}

QueuedResource* serv_findLock(const char* name)
{
    if (!name) return nullptr;
    return findQueue(db_normalise_name(name).c_str());
}

const char* serv_abandonAllLocks(Process* session)
{
    if (!session) return String_Invalid_Parameter.text;
    SessionStorage* storage = sessionHooks().storage(session);
    if (!storage) return String_No_Server_Core.text;
    HeldMap held;
    held.swap(storage->heldLocks);
    for (auto& entry : held) {
        releaseClaim(entry.second->name, session, entry.second->mode);
        freeHeld(entry.second);
    }
    const char* result = nullptr;
    if (SessionLockState* state = serv_sessionState(session, false)) {
        const std::list<int> handles = state->openHandles;
        for (int handle : handles) {
            FileNode* node = nullptr;
            result = serv_lookupFile(handle, &node);
            if (node && node->file) {
                db_fclose(node->file);
                node->file = nullptr;
                result = serv_removeFile(handle, session);
            } else {
                state->openHandles.remove(handle);
            }
        }
        delete state;
        storage->lockState = nullptr;
    }
    return result;
}

const char* serv_addFile(const char* name, DBFILE* file, Process* session)
{
    if (!file) return String_Invalid_Parameter.text;
    if (!FileList) return String_No_Lock_Table.text;
    const int handle = file->getHandle();
    long existing = 0;
    if (Skip_Find(FileList, handle, &existing)) return String_Duplicate_Handle.text;
    FileNode* node = new FileNode;
    node->name = Str_Save_Ex(nullptr, name);
    node->file = file;
    node->session = session;
    SKIP_Cell* cell = nullptr;
    Skip_Put(FileList, handle, reinterpret_cast<long>(node), &cell);
    if (SessionLockState* state = serv_sessionState(session, true))
        state->openHandles.push_front(handle);
    return nullptr;
}

const char* serv_lookupFile(int handle, FileNode** node)
{
    if (!node) return String_Invalid_Parameter.text;
    *node = nullptr;
    long value = 0;
    if (!FileList || !Skip_Find(FileList, handle, &value))
        return String_Protocol_Argument_Error.text;
    *node = reinterpret_cast<FileNode*>(value);
    return nullptr;
}

const char* serv_lookupFile(int handle, FileNode** node, const Process* caller)
{
    const char* result = serv_lookupFile(handle, node);
    if (!result && (*node)->session != caller) {
        *node = nullptr;
        return String_Not_Your_Handle.text;
    }
    return result;
}

const char* serv_removeFile(int handle, Process* session)
{
    long value = 0;
    if (!FileList || !Skip_Find(FileList, handle, &value)) return nullptr;
    FileNode* node = reinterpret_cast<FileNode*>(value);
    Skip_DeleteEntry(FileList, handle);
    unlinkHandle(session, handle);
    if (node->session != session) unlinkHandle(node->session, handle);
    Str_Delete_Ex(nullptr, node->name);
    delete node;
    return nullptr;
}

std::vector<int> serv_openHandles(Process* session)
{
    std::vector<int> out;
    if (SessionLockState* state = serv_sessionState(session, false))
        out.assign(state->openHandles.begin(), state->openHandles.end());
    return out;
}

const char* serv_ProcessLockTimeouts()
{
    if (!LockList) return nullptr;
    // A time-out may release other locks (a commit giving up), which can
    // remove table entries: walk a copy of the names.
    std::vector<std::string> names;
    for (SKIP_Cell* cell = LockList->forward[0]; cell; cell = cell->forward[0])
        names.emplace_back(reinterpret_cast<const char*>(cell->key));
    for (const std::string& name : names) {
        if (QueuedResource* queue = findQueue(name.c_str())) {
            RemoveAllTimeouts(queue, name.c_str());
            dropIfUnused(name.c_str());
        }
    }
    return nullptr;
}

const char* db_flock_proc(const char* name, int exclusive, Process* session)
{
    return serv_addLock(session, name, exclusive ? QR_EXCLUSIVE : QR_SHARED);
}

const char* db_funlock_proc(const char* name, int exclusive, Process* session)
{
    return serv_removeLock(session, name, exclusive ? QR_EXCLUSIVE : QR_SHARED, 1);
}

void BlockProcess(void* owner)
{
    Process* session = static_cast<Process*>(owner);
    if (!session) return;
    sessionHooks().blockForLock(session);
    if (SessionStorage* storage = sessionHooks().storage(session))
        storage->lockDeadline = ServerTime::timestamp() + LOCK_WAIT_SECONDS;
}

void UnblockProcess(void* owner)
{
    if (Process* session = static_cast<Process*>(owner)) sessionHooks().unblock(session);
}

}  // namespace KorvadProtocol
