// Wait queues of named locks.
#include "database/lockable.h"

#include <new>
#include <string>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/filecache.h"
#include "general/debug.h"
#include "general/korva_time.h"

namespace {

// Tracks who holds one lock and who waits for it: either one exclusive holder or a list of
// sharers, plus a waiting list for each mode in order of arrival. A claim is granted at once or
// appended and reported through the block callback; releases, withdrawals and time-outs then run
// grantWaiters, which moves waiters to holders and calls grant. Each waiter count must change
// together with its list, because grantWaiters chooses by the counts. Owners are opaque pointers
// except in RemoveAllTimeouts, which treats them as sessions.
bool validClaim(const QueuedResource* queue, const void* owner, int mode)
{
    return queue && owner && (mode == QR_EXCLUSIVE || mode == QR_SHARED);
}

bool inList(const QueuedItem* list, const void* owner)
{
    for (; list; list = list->next)
        if (list->owner == owner) return true;
    return false;
}

// Appends owner unless it is there; true when it was added.
bool append(QueuedItem** list, void* owner)
{
    // Ends on the last next pointer, or on the head of an empty list, so new owners go to the back
    // and arrival order is kept.
    while (*list) {
        if ((*list)->owner == owner) return false;
        list = &(*list)->next;
    }
    *list = new QueuedItem{owner, nullptr};
    return true;
}

// Removes owner's node; true when there was one.
bool unlink(QueuedItem** list, const void* owner)
{
    // Walking the links rather than the nodes lets the head be removed like any other node.
    for (; *list; list = &(*list)->next) {
        if ((*list)->owner == owner) {
            QueuedItem* gone = *list;
            *list = gone->next;
            delete gone;
            return true;
        }
    }
    return false;
}

void freeList(QueuedItem* list)
{
    while (list) {
        QueuedItem* next = list->next;
        delete list;
        list = next;
    }
}

// Grants whoever can now be granted.
void grantWaiters(QueuedResource* queue)
{
    // An upgrade first: the lone sharer waits to hold the lock exclusive.
    if (!queue->exclusiveHolder && queue->sharers && !queue->sharers->next &&
        inList(queue->exclusiveWaiters, queue->sharers->owner)) {
        // Copied out first, since the next line deletes the node it is read from.
        void* owner = queue->sharers->owner;
        unlink(&queue->sharers, owner);
        unlink(&queue->exclusiveWaiters, owner);
        --queue->exclusiveWaiterCount;
        queue->exclusiveHolder = owner;
        if (queue->grant) queue->grant(owner);
        return;
    }
    if (!QueuedResourceIsFree(queue)) return;
    // The longer line wins and a tie goes to the readers: with 3 writers and 2 readers the first
    // writer gets the lock, with 2 and 2 both readers do. A lone writer still wins when no reader
    // waits, 1 against 0.
    if (queue->exclusiveWaiterCount > queue->sharedWaiterCount) {
        QueuedItem* first = queue->exclusiveWaiters;
        queue->exclusiveWaiters = first->next;
        --queue->exclusiveWaiterCount;
        queue->exclusiveHolder = first->owner;
        void* owner = first->owner;
        delete first;
        if (queue->grant) queue->grant(owner);
        return;
    }
    if (!queue->sharedWaiters) return;
    // The lock is free here, so the sharers list is empty and nothing is lost by replacing it with
    // the whole waiting list.
    queue->sharers = queue->sharedWaiters;
    queue->sharedWaiters = nullptr;
    queue->sharedWaiterCount = 0;
    if (queue->grant) {
        // The callback may not change this queue, but collect first anyway.
        for (QueuedItem* item = queue->sharers; item; item = item->next) queue->grant(item->owner);
    }
}

}  // namespace

QueuedResource* CreateQueuedResource(QueuedResourceCallback block, QueuedResourceCallback grant)
{
    QueuedResource* queue = new (std::nothrow) QueuedResource;
    if (queue) {
        queue->block = block;
        queue->grant = grant;
    }
    return queue;
}

int ClaimQueuedResource(QueuedResource* queue, void* owner, int mode)
{
    // An invalid claim also returns 0 but is not queued, so 0 alone does not prove that the owner
    // waits.
    if (!validClaim(queue, owner, mode)) return 0;
    if (mode == QR_SHARED) {
        // Waiting writers are not considered: a reader joins while other readers hold the lock.
        // Joining twice leaves one entry, so repeated holds must be counted by the caller, as
        // HeldLock does.
        if (!queue->exclusiveHolder) {
            append(&queue->sharers, owner);
            return 1;
        }
        if (queue->exclusiveHolder == owner) return 1;  // exclusive covers shared
        if (append(&queue->sharedWaiters, owner)) {
            ++queue->sharedWaiterCount;
            if (queue->block) queue->block(owner);
        }
        return 0;
    }
    // A request that runs again after its grant ends here, since grantWaiters has already made it
    // the holder.
    if (queue->exclusiveHolder == owner) return 1;
    if (!queue->exclusiveHolder) {
        if (!queue->sharers) {
            queue->exclusiveHolder = owner;
            return 1;
        }
        if (queue->sharers->owner == owner && !queue->sharers->next) {
            // The only sharer upgrades in place.
            unlink(&queue->sharers, owner);
            queue->exclusiveHolder = owner;
            return 1;
        }
    }
    // A sharer that asks for exclusive keeps its place among the sharers while it waits. With A
    // and B sharing, A queues here, and once B releases, grantWaiters finds A alone and upgrades
    // it.
    if (append(&queue->exclusiveWaiters, owner)) {
        ++queue->exclusiveWaiterCount;
        if (queue->block) queue->block(owner);
    }
    return 0;
}

int DowngradeQueuedResource(QueuedResource* queue, void* owner)
{
    // serv_removeLock relies on this 0 to tell an upgrade still queued, which it then withdraws,
    // from one already granted.
    if (!queue || !owner || queue->exclusiveHolder != owner) return 0;
    queue->exclusiveHolder = nullptr;
    append(&queue->sharers, owner);
    // Every shared claim can join now; an exclusive one must wait for all
    // the sharers (an upgrade only once the owner is alone again).
    QueuedItem* granted = queue->sharedWaiters;
    queue->sharedWaiters = nullptr;
    queue->sharedWaiterCount = 0;
    QueuedItem** tail = &queue->sharers;
    while (*tail) tail = &(*tail)->next;
    *tail = granted;
    // Callbacks run only once the lists are complete, and only for the newly admitted readers, not
    // for the owner.
    if (queue->grant)
        for (QueuedItem* item = granted; item; item = item->next) queue->grant(item->owner);
    return 1;
}

void ReleaseQueuedResource(QueuedResource* queue, void* owner, int mode)
{
    if (!validClaim(queue, owner, mode)) return;
    if (mode == QR_SHARED)
        unlink(&queue->sharers, owner);
    else if (queue->exclusiveHolder == owner)
        queue->exclusiveHolder = nullptr;
    // Runs even if the owner held nothing in this mode; grantWaiters itself checks whether the
    // lock can pass on.
    grantWaiters(queue);
}

bool QueuedResourceWouldGrant(const QueuedResource* queue, const void* owner, int mode)
{
    // Must reach the same verdict as ClaimQueuedResource, because serv_tryAddLock claims right
    // after a true answer and expects no waiting. A null queue means that nobody holds the name.
    if (!owner || (mode != QR_EXCLUSIVE && mode != QR_SHARED)) return false;
    if (!queue || queue->exclusiveHolder == owner) return true;
    if (queue->exclusiveHolder) return false;
    if (mode == QR_SHARED || !queue->sharers) return true;
    return queue->sharers->owner == owner && !queue->sharers->next;
}

bool QueuedResourceIsFree(const QueuedResource* queue)
{
    // Waiters do not count here, so dropIfUnused tests them separately before it destroys a queue.
    return !queue || (!queue->exclusiveHolder && !queue->sharers);
}

bool QueuedResourceHolds(const QueuedResource* queue, const void* owner)
{
    return queue && owner && (queue->exclusiveHolder == owner || inList(queue->sharers, owner));
}

// Can be true together with QueuedResourceHolds, for a sharer waiting to upgrade.
bool QueuedResourceIsWaiting(const QueuedResource* queue, const void* owner)
{
    return queue && owner &&
           (inList(queue->sharedWaiters, owner) || inList(queue->exclusiveWaiters, owner));
}

int WithdrawQueuedClaims(QueuedResource* queue, void* owner)
{
    if (!queue || !owner) return 0;
    int removed = 0;
    if (unlink(&queue->sharedWaiters, owner)) {
        --queue->sharedWaiterCount;
        ++removed;
    }
    if (unlink(&queue->exclusiveWaiters, owner)) {
        --queue->exclusiveWaiterCount;
        ++removed;
    }
    // The counts are already lowered here, as grantWaiters decides by them.
    if (removed) grantWaiters(queue);
    return removed;
}

void RemoveAllTimeouts(QueuedResource* queue, const char* lockName)
{
    using namespace KorvadProtocol;
    if (!queue) return;
    const time_t now = ServerTime::timestamp();
    // Take the expired waiters out first; what is done for them afterwards
    // (replies, a commit giving its locks back) must not meet this queue
    // half walked, and this queue is not touched again after that.
    std::vector<Process*> expired;
    QueuedItem** lists[2] = {&queue->sharedWaiters, &queue->exclusiveWaiters};
    int* counts[2] = {&queue->sharedWaiterCount, &queue->exclusiveWaiterCount};
    for (int which = 0; which < 2; ++which) {
        if (*counts[which] <= 0) continue;
        QueuedItem** link = lists[which];
        while (*link) {
            Process* session = static_cast<Process*>((*link)->owner);
            // A deadline equal to now has expired: a wait begun at 100 has deadline 110, stays at
            // 109 and goes at 110. A session without storage is taken out as well.
            SessionStorage* storage = sessionHooks().storage(session);
            // Later entries arrived later: none of them is due either.
            if (storage && storage->lockDeadline > now) break;
            // The link is not advanced after a removal, as it then already leads to the next
            // waiter.
            QueuedItem* gone = *link;
            *link = gone->next;
            delete gone;
            --*counts[which];
            expired.push_back(session);
        }
    }
    if (expired.empty()) return;
    grantWaiters(queue);
    // A copy, so the name stays valid even if its table entry is dropped while the sessions below
    // are dealt with.
    const std::string name = lockName ? lockName : "";
    for (Process* session : expired) {
        Debug::Logger::getLogger()->writeLn(20, "Lock '%s': wait of %s timed out", name.c_str(),
                                            sessionHooks().logDescription(session).c_str());
        // The queued claim is already gone, so the session's own count is brought into line before
        // its commit or request is failed.
        serv_dropWaitingHold(session, name.c_str());
        if (db_cache_commit_waiting(session))
            db_cache_lock_wait_failed(session, name.c_str());  // the whole commit gives up
        else
            sessionHooks().failParkedRequest(session, String_Lock_Timed_Out.text);
    }
}

void DestroyQueuedResource(QueuedResource* queue)
{
    // Nobody is granted or woken here, and the owners themselves are left alone; only the list
    // nodes and the queue are freed.
    if (!queue) return;
    freeList(queue->sharers);
    freeList(queue->sharedWaiters);
    freeList(queue->exclusiveWaiters);
    delete queue;
}

// Counts up before handing out, so a counter at 7 yields 8 and one starting at 0 never yields 0
// first.
int getNextId(lockableInt* counter, int* out)
{
    *out = ++*counter;
    return 0;
}
