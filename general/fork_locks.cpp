// The locks held across a fork (see fork_locks.h).
#include "general/fork_locks.h"

namespace {

struct ForkLock {
    void (*step)(ForkStep);
    int rank;
};

// Filled at static initialisation, before any thread or fork.
struct ForkLocks {
    ForkLock locks[8];
    int count = 0;
};

ForkLocks& forkLocks()
{
    static ForkLocks all;
    return all;
}

void prepare()
{
    ForkLocks& all = forkLocks();
    for (int k = 0; k < all.count; ++k) all.locks[k].step(ForkStep::Prepare);
}

void after(ForkStep step)
{
    ForkLocks& all = forkLocks();
    for (int k = all.count - 1; k >= 0; --k) all.locks[k].step(step);
}

}  // namespace

bool addForkLock(void (*step)(ForkStep), int rank)
{
    ForkLocks& all = forkLocks();
    if (all.count == 0)
        pthread_atfork(
            prepare, [] { after(ForkStep::Parent); }, [] { after(ForkStep::Child); });
    if (all.count == static_cast<int>(sizeof all.locks / sizeof all.locks[0])) return false;
    // Kept in rank order.
    int at = all.count++;
    while (at > 0 && all.locks[at - 1].rank > rank) {
        all.locks[at] = all.locks[at - 1];
        --at;
    }
    all.locks[at] = {step, rank};
    return true;
}
