// Wait queues of named locks.
#include "database/lockable.h"

QueuedResource* CreateQueuedResource(QueuedResourceCallback block, QueuedResourceCallback grant)
{
    QueuedResource* queue = new QueuedResource;
    queue->block = block;
    queue->grant = grant;
    return queue;
}

int ClaimQueuedResource(QueuedResource*, void*, int) { return 0; }
void ReleaseQueuedResource(QueuedResource*, void*, int) {}
bool QueuedResourceIsFree(const QueuedResource* q) { return !q || (!q->exclusiveHolder && !q->sharers); }
bool QueuedResourceHolds(const QueuedResource*, const void*) { return false; }
bool QueuedResourceIsWaiting(const QueuedResource*, const void*) { return false; }
int WithdrawQueuedClaims(QueuedResource*, void*) { return 0; }
void RemoveAllTimeouts(QueuedResource*, const char*) {}
void DestroyQueuedResource(QueuedResource* queue) { delete queue; }

int getNextId(lockableInt* counter, int* out)
{
    *out = ++*counter;
    return 0;
}
