#ifndef KORVA_GENERAL_FORK_LOCKS_H
#define KORVA_GENERAL_FORK_LOCKS_H
// Locks that the worker threads take too (the log, the string pool, the
// clock) are held across a fork: a child (a directory copy, a helper
// program's start) that came to life while a worker held one would wait
// for it for ever, as that worker does not exist in the child.

#include <mutex>
#include <pthread.h>

enum class ForkStep { Prepare, Parent, Child };

// Adds a lock's fork step (at static initialisation).  Before a fork they
// run by rank, lowest first, so a lock taken while another is held needs
// the higher rank; after it the other way round.
enum ForkRank { ForkRankLog = 0, ForkRankPool = 1, ForkRankClock = 2 };
bool addForkLock(void (*step)(ForkStep), int rank);

// One lock's part: taken before the fork, given back after it in both
// processes (a plain mutex has no owner to check).
inline void forkStep(std::mutex& m, ForkStep step)
{
    if (step == ForkStep::Prepare)
        m.lock();
    else
        m.unlock();
}

// A recursive mutex knows its owner by thread id, which the child's one
// thread does not share: the child makes it anew instead.
inline void forkStep(std::recursive_mutex& m, ForkStep step)
{
    if (step == ForkStep::Prepare) {
        m.lock();
    } else if (step == ForkStep::Parent) {
        m.unlock();
    } else {
        pthread_mutexattr_t recursive;
        pthread_mutexattr_init(&recursive);
        pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(m.native_handle(), &recursive);
        pthread_mutexattr_destroy(&recursive);
    }
}

#endif
