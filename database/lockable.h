#ifndef KORVA_DATABASE_LOCKABLE_H
#define KORVA_DATABASE_LOCKABLE_H
// Wait queues of named locks.  One queue grants a claim either exclusively
// to one owner or shared to many, queues the rest in order of arrival, and
// wakes waiters when the lock becomes free.  Owners are untyped; the server
// always passes the claiming session (KorvadProtocol::Process*).
//
// Modes: 1 exclusive, 2 shared; nothing else claims anything.
//
// Upgrade: an owner that is the only sharer and claims exclusive becomes
// the exclusive holder at once.  With other sharers beside it, its claim
// queues and is granted as soon as it is the only sharer left, ahead of
// everyone else.  Two owners never both hold a queue exclusive, and the
// exclusive holder never has sharers beside it.

// Called with the owner: when its claim is queued (block) or granted
// after waiting (grant).
typedef void (*QueuedResourceCallback)(void* owner);

enum { QR_EXCLUSIVE = 1, QR_SHARED = 2 };

// One list node; lists are singly linked in order of arrival and hold an
// owner at most once.
struct QueuedItem {
    void* owner;
    QueuedItem* next;
};

struct QueuedResource {
    QueuedItem* sharers = nullptr;  // owners holding a shared claim
    void* exclusiveHolder = nullptr;
    QueuedItem* sharedWaiters = nullptr;
    QueuedItem* exclusiveWaiters = nullptr;
    int sharedWaiterCount = 0;     // always the list's length
    int exclusiveWaiterCount = 0;  // always the list's length
    QueuedResourceCallback block = nullptr;
    QueuedResourceCallback grant = nullptr;
};

// A new empty queue (null when memory is exhausted).
QueuedResource* CreateQueuedResource(QueuedResourceCallback block, QueuedResourceCallback grant);
// 1 when granted now, 0 when queued or refused (null queue or owner, bad
// mode).  A claim that queues runs the block callback once.
int ClaimQueuedResource(QueuedResource* queue, void* owner, int mode);
// The exclusive holder becomes a sharer, without a moment in which the
// queue is free: queued shared claims are granted beside it, queued
// exclusive ones stay queued.  1 when the owner held it exclusive, else 0
// (nothing changes).
int DowngradeQueuedResource(QueuedResource* queue, void* owner);
// Gives up the owner's claim of that mode and grants waiters: the upgrade
// of a lone sharer first; else, when the queue is free, the first exclusive
// waiter when exclusive waiters outnumber shared ones, otherwise every
// shared waiter at once.
void ReleaseQueuedResource(QueuedResource* queue, void* owner, int mode);
// True when a claim of that mode by owner would be granted now.
bool QueuedResourceWouldGrant(const QueuedResource* queue, const void* owner, int mode);
// No exclusive holder and no sharers (waiters do not count).
bool QueuedResourceIsFree(const QueuedResource* queue);
// True when the owner holds the queue in some mode / waits in it.
bool QueuedResourceHolds(const QueuedResource* queue, const void* owner);
bool QueuedResourceIsWaiting(const QueuedResource* queue, const void* owner);
// Takes the owner out of both waiter lists (its held claims stay); the
// number of nodes removed.  Waiters are then granted as after a release,
// since a withdrawn upgrade may have held others back.
int WithdrawQueuedClaims(QueuedResource* queue, void* owner);
// Drops the waiters whose lock deadline has passed (server clock), in both
// lists.  Each dropped session loses that hold and gets "Lock request timed
// out"; a waiting commit fails as a whole instead (see DatabaseCache.h).
void RemoveAllTimeouts(QueuedResource* queue, const char* lockName);
// Frees the lists and the queue; null is ignored.
void DestroyQueuedResource(QueuedResource* queue);

// A counter handing out identifiers.
typedef int lockableInt;
// Adds 1, stores the new value in *out, returns 0.
int getNextId(lockableInt* counter, int* out);

#endif
