// Named locks: grant, queue and upgrade rules as a table of scenarios, the
// time-out of waiters on a hand-driven clock, and the release of all a
// session held when it ends.
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "database/filecache.h"
#include "database/lockable.h"
#include "general/skip.h"
#include "support/lock_clock.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;

namespace {

// Five sessions, A to E, play steps written as short words, and the outcome is read back as text.
// The lock list is made and torn down around each test.
class LockTest : public ::testing::Test {
protected:
    korvatest::TestSessionHooks hooks;
    std::map<char, Process*> sessions;

    void SetUp() override
    {
        ASSERT_EQ(nullptr, serv_initLockList());
        for (char c = 'A'; c <= 'E'; ++c) {
            sessions[c] = new Process(c);
            hooks.sessions.push_back(sessions[c]);
        }
    }

    void TearDown() override
    {
        for (auto& s : sessions) {
            // The queues hold bare session pointers, so a session gives everything up before it is
            // deleted. A lock this grants to a session later in the map is given up in that one's
            // turn.
            serv_abandonAllLocks(s.second);
            EXPECT_TRUE(s.second->storage.heldLocks.empty());
            delete s.second;
        }
        // Every lock was given up, so the table is empty again.
        EXPECT_EQ(nullptr, LockList->forward[0]);
        serv_disposeLockList();
    }

    Process* p(char c) { return sessions.at(c); }

    // "A:X B:Sw": per session holder (X), sharer (S), waiter (w).
    std::string status(const char* name)
    {
        QueuedResource* q = serv_findLock(name);
        std::string out;
        for (auto& s : sessions) {
            std::string st;
            // The exclusive holder is tested first, so S means shared without exclusive. A w may
            // follow: a sharer waiting to upgrade shows as Sw. A lock that nobody holds or waits
            // for is not in the list and gives an empty string.
            if (q && q->exclusiveHolder == s.second)
                st += "X";
            else if (q && QueuedResourceHolds(q, s.second))
                st += "S";
            if (q && QueuedResourceIsWaiting(q, s.second)) st += "w";
            if (!st.empty()) out += (out.empty() ? "" : " ") + std::string(1, s.first) + ":" + st;
        }
        return out;
    }

    void checkInvariants(const char* name)
    {
        QueuedResource* q = serv_findLock(name);
        if (!q) return;
        // The exclusive holder never has sharers beside it.
        if (q->exclusiveHolder) {
            EXPECT_EQ(nullptr, q->sharers);
        }
        // The counters are kept beside the lists and must agree with them: which queue is served
        // next depends on which has more waiters, as the tie and outnumber scenarios show.
        int shared = 0, exclusive = 0;
        for (QueuedItem* i = q->sharedWaiters; i; i = i->next) ++shared;
        for (QueuedItem* i = q->exclusiveWaiters; i; i = i->next) ++exclusive;
        EXPECT_EQ(shared, q->sharedWaiterCount);
        EXPECT_EQ(exclusive, q->exclusiveWaiterCount);
    }

    // Steps: "A+S" claim shared (granted), "A+X?" claim exclusive (queued),
    // "A-" drop one hold, "A*" the parked request runs again (granted),
    // "A~" the exclusive hold goes down to shared.
    void run(const std::string& steps, const char* name = "/proj/m1/lock.dt")
    {
        std::istringstream in(steps);
        std::string step;
        std::map<char, int> lastMode;
        while (in >> step) {
            SCOPED_TRACE(step);
            Process* s = p(step[0]);
            if (step[1] == '+') {
                const int mode = step[2] == 'X' ? 1 : 2;
                lastMode[step[0]] = mode;
                bool granted = false;
                ASSERT_EQ(nullptr, serv_addLock(s, name, mode, granted));
                const bool queued = step.size() > 3 && step[3] == '?';
                EXPECT_EQ(!queued, granted);
                EXPECT_EQ(queued, s->waitingForLock);
            } else if (step[1] == '-') {
                EXPECT_EQ(nullptr, serv_removeLock(s, name, 1, 1));
            } else if (step[1] == '~') {
                EXPECT_EQ(nullptr, serv_downgradeLock(s, name));
                lastMode[step[0]] = 2;
            } else if (step[1] == '*') {
                ASSERT_FALSE(s->waitingForLock) << "still asleep";
                bool granted = false;
                // Running the claim again after the grant confirms the hold and does not add one.
                // In A+X B+X? C+X? A- B* B- C*, the single B- is enough to pass the lock to C.
                ASSERT_EQ(nullptr, serv_addLock(s, name, lastMode[step[0]], granted));
                EXPECT_TRUE(granted);
                EXPECT_TRUE(serv_heldLock(s, name));
            }
            checkInvariants(name);
        }
    }

    std::string woken()
    {
        std::string out;
        // The flag stays set after a session lets the lock go, so this lists whoever was woken at
        // any point since the flags were last cleared, in letter order.
        for (auto& s : sessions)
            if (s.second->unblocked) out += s.first;
        return out;
    }
};

struct Scenario {
    const char* title;
    const char* steps;
    const char* status;  // of the lock afterwards
    const char* woken;   // sessions a grant woke up
};

// When an exclusive holder leaves, exclusive waiters go first only if they outnumber the shared
// ones: one against one lets the sharer in, two against one lets in the first exclusive waiter. A
// sharer left alone with a queued upgrade goes before other exclusive waiters. Holds add up per
// session whatever their mode, so A+X A+X A+S needs three drops, and the lock stays exclusive
// until the last. A downgrade turns all of them into shared: after A+X A+X A~ A-, one shared hold
// is left and B can share.
const Scenario scenarios[] = {
    {"shared and shared are both granted", "A+S B+S", "A:S B:S", ""},
    {"exclusive waits for every sharer", "A+S B+S C+X? A- B- C*", "C:X", "C"},
    {"shared passes a queued exclusive claim", "A+S B+S C+X? D+S", "A:S B:S C:w D:S", ""},
    {"shared waits behind an exclusive holder", "A+X B+S? A- B*", "B:S", "B"},
    {"a tie between waiters goes to shared", "A+X B+X? C+S? A-", "B:w C:S", "C"},
    {"exclusive waiters that outnumber go one at a time", "A+X B+X? C+X? D+S? A-", "B:X C:w D:w",
     "B"},
    {"waiters are served in arrival order", "A+X B+X? C+X? A- B* B- C*", "C:X", "BC"},
    {"the only sharer upgrades at once", "A+S A+X B+S?", "A:X B:w", ""},
    {"an upgrade waits for the other sharer", "A+S B+S A+X? B- A*", "A:X", "A"},
    {"an upgrade goes ahead of other waiters", "A+S B+S C+X? A+X? B-", "A:X C:w", "A"},
    {"a second exclusive claim never shares the lock", "A+X B+X? A+X", "A:X B:w", ""},
    {"holds are counted, the last one releases", "A+X A+X A+S B+S? A- A-", "A:X B:w", ""},
    {"the last of three holds wakes the waiter", "A+X A+X A+S B+S? A- A- A- B*", "B:S", "B"},
    {"an upgraded lock is released as exclusive", "A+S A+X A- A- B+X", "B:X", ""},
    {"exclusive holder asking shared keeps exclusive", "A+X A+S A- B+S?", "A:X B:w", ""},
    {"a downgrade lets queued readers in, never a writer", "A+X B+S? C+X? D+S? A~",
     "A:S B:S C:w D:S", "BD"},
    {"a writer still waits for the downgraded holder", "A+X B+S? C+X? A~ B-", "A:S C:w", "B"},
    {"a downgraded holder upgrades at once when alone", "A+X B+S? C+X? A~ B- A+X", "A:X C:w", "B"},
    {"a downgraded holder upgrades ahead of writers once readers go", "A+X A~ B+S C+X? A+X? B- A*",
     "A:X C:w", "A"},
    {"a downgrade covers every hold", "A+X A+X A~ A- B+S B+X?", "A:S B:Sw", ""},
    {"the downgraded lock is released as shared", "A+X A~ B+X? A-", "B:X", "B"},
    {"a shared hold has nothing to downgrade", "A+S B+S A~ C+X?", "A:S B:S C:w", ""},
    {"dropping a queued upgrade withdraws it", "A+S A+S B+S A+X? A- B- C+X?", "A:S C:w", ""},
};

TEST_F(LockTest, ScenarioTable)
{
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.title);
        const std::string name = std::string("/t/") + sc.title;
        run(sc.steps, name.c_str());
        EXPECT_EQ(sc.status, status(name.c_str()));
        EXPECT_EQ(sc.woken, woken());
        for (auto& s : sessions) {
            serv_abandonAllLocks(s.second);
            // One pass is enough: giving up locks can wake a session later in the map, whose flags
            // are cleared in its turn, while an earlier one is no longer in any queue.
            s.second->unblocked = 0;
            s.second->waitingForLock = false;
        }
        EXPECT_EQ(nullptr, serv_findLock(name.c_str())) << "lock left after everyone went";
    }
}

TEST_F(LockTest, NamesAreNormalisedIntoOneLock)
{
    run("A+X");
    bool granted = true;
    // Were this spelling a lock of its own, B would get it at once. granted starts as true, so the
    // call itself has to write the refusal.
    ASSERT_EQ(nullptr, serv_addLock(p('B'), "/proj//m1/./lock.dt", 1, granted));
    EXPECT_FALSE(granted);
    EXPECT_TRUE(serv_heldLock(p('A'), "/proj/m1//lock.dt"));
    EXPECT_EQ(nullptr, serv_removeLock(p('A'), "//proj/m1/lock.dt", 1, 1));
    EXPECT_EQ(1, p('B')->unblocked);
}

TEST_F(LockTest, BadArgumentsAndUnknownNames)
{
    bool granted = true;
    EXPECT_STREQ(String_Invalid_Parameter.text, serv_addLock(nullptr, "/a", 1, granted));
    EXPECT_STREQ(String_Invalid_Parameter.text, serv_addLock(p('A'), nullptr, 1, granted));
    EXPECT_STREQ(String_Invalid_Parameter.text, serv_addLock(p('A'), "/a", 3, granted));
    EXPECT_FALSE(granted);
    EXPECT_EQ(nullptr, serv_findLock("/a")) << "a refused claim makes no entry";
    EXPECT_STREQ(String_No_Locks_Held.text, serv_removeLock(p('A'), "/a", 1, 1));
    EXPECT_STREQ(String_Invalid_Parameter.text, serv_removeLock(nullptr, "/a", 1, 1));
    EXPECT_STREQ(String_Invalid_Parameter.text, serv_abandonAllLocks(nullptr));

    // A name never taken, while others are held: success, nothing changes.
    run("A+X", "/held");
    EXPECT_EQ(nullptr, serv_removeLock(p('A'), "/never", 1, 1));
    EXPECT_EQ("A:X", status("/held"));

    // Here 0 means refused; in the tests below the same 0 means queued, so the return value alone
    // does not tell a caller which it was.
    EXPECT_EQ(0, ClaimQueuedResource(nullptr, p('A'), 1));
    QueuedResource* q = CreateQueuedResource(nullptr, nullptr);
    EXPECT_EQ(0, ClaimQueuedResource(q, nullptr, 1));
    EXPECT_EQ(0, ClaimQueuedResource(q, p('A'), 0));
    EXPECT_TRUE(QueuedResourceIsFree(q));
    DestroyQueuedResource(q);
    DestroyQueuedResource(nullptr);
}

TEST_F(LockTest, QueueAloneStillNeedsTheOnlySharerRuleForUpgrade)
{
    QueuedResource* q = CreateQueuedResource(nullptr, nullptr);
    int a = 0, b = 0;
    EXPECT_EQ(1, ClaimQueuedResource(q, &a, 2));
    EXPECT_EQ(1, ClaimQueuedResource(q, &b, 2));
    EXPECT_EQ(0, ClaimQueuedResource(q, &a, 1));  // b still shares it
    EXPECT_EQ(0, ClaimQueuedResource(q, &a, 1));  // not queued twice
    EXPECT_EQ(1, q->exclusiveWaiterCount);
    // With b gone, a is the only sharer, so its queued upgrade is granted inside this call and a
    // moves from the sharers to exclusiveHolder.
    ReleaseQueuedResource(q, &b, 2);
    EXPECT_EQ(&a, q->exclusiveHolder);
    EXPECT_EQ(nullptr, q->sharers);
    EXPECT_EQ(0, q->exclusiveWaiterCount);
    // One release with the exclusive mode is enough although a claimed three times: the queue
    // keeps no count of holds. Counting is done per session, in heldLocks.
    ReleaseQueuedResource(q, &a, 1);
    EXPECT_TRUE(QueuedResourceIsFree(q));
    DestroyQueuedResource(q);
}

TEST_F(LockTest, QueueDowngradeOnlyForTheExclusiveHolder)
{
    QueuedResource* q = CreateQueuedResource(nullptr, nullptr);
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(0, DowngradeQueuedResource(q, &a)) << "nothing held";
    EXPECT_EQ(1, ClaimQueuedResource(q, &a, 1));
    EXPECT_EQ(0, ClaimQueuedResource(q, &b, 2));
    EXPECT_EQ(0, ClaimQueuedResource(q, &c, 1));
    EXPECT_EQ(0, DowngradeQueuedResource(q, &b)) << "a waiter has nothing to downgrade";
    // The call does two things: a becomes a sharer, and the queued sharer b is let in beside it. c
    // stays queued, since a and b now share.
    EXPECT_EQ(1, DowngradeQueuedResource(q, &a));
    EXPECT_EQ(nullptr, q->exclusiveHolder);
    EXPECT_TRUE(QueuedResourceHolds(q, &a));
    EXPECT_TRUE(QueuedResourceHolds(q, &b));
    EXPECT_EQ(0, q->sharedWaiterCount);
    EXPECT_EQ(1, q->exclusiveWaiterCount);
    EXPECT_EQ(0, DowngradeQueuedResource(q, &a)) << "already shared";
    EXPECT_FALSE(QueuedResourceWouldGrant(q, &a, 1)) << "b shares it";
    ReleaseQueuedResource(q, &b, 2);
    // c has been queued since before the downgrade, yet it does not hold a back; the upgrade needs
    // only that no other sharer is left.
    EXPECT_EQ(1, ClaimQueuedResource(q, &a, 1)) << "the only sharer upgrades";
    ReleaseQueuedResource(q, &a, 1);
    EXPECT_EQ(&c, q->exclusiveHolder);
    ReleaseQueuedResource(q, &c, 1);
    EXPECT_TRUE(QueuedResourceIsFree(q));
    DestroyQueuedResource(q);
}

TEST_F(LockTest, WaitersTimeOutBetweenTenAndFifteenSeconds)
{
    korvatest::TestClock clock;
    run("A+X B+X? C+S?");
    p('B')->parkedRequest = true;
    p('C')->parkedRequest = true;
    clock.advance(9);
    // The clock moves by advance, and this call is what compares it with the deadlines. B and C
    // have waited 9 s, short of the limit.
    serv_ProcessLockTimeouts();
    EXPECT_EQ("A:X B:w C:w", status("/proj/m1/lock.dt"));
    EXPECT_TRUE(p('B')->failedRequests.empty());

    // A later waiter has a later deadline.
    clock.advance(2);
    p('D')->parkedRequest = true;
    run("D+X?");
    clock.advance(4);  // 15 s after B and C, 4 s after D
    serv_ProcessLockTimeouts();
    EXPECT_EQ("A:X D:w", status("/proj/m1/lock.dt"));
    ASSERT_EQ(1u, p('B')->failedRequests.size());
    EXPECT_EQ("Lock request timed out", p('B')->failedRequests[0]);
    ASSERT_EQ(1u, p('C')->failedRequests.size());
    // A queued claim has an entry in heldLocks too, so a time-out must remove that entry as well
    // as the waiter; one left behind would stand for a lock the session never got.
    EXPECT_TRUE(p('B')->storage.heldLocks.empty());
    EXPECT_TRUE(p('C')->storage.heldLocks.empty());
    EXPECT_TRUE(p('D')->failedRequests.empty());

    // The release now wakes only the waiter that is still there.
    run("A-");
    EXPECT_EQ("D:X", status("/proj/m1/lock.dt"));
    EXPECT_EQ(0, p('B')->unblocked);
    EXPECT_EQ(0, p('C')->unblocked);
    EXPECT_EQ(1, p('D')->unblocked);
}

TEST_F(LockTest, TimedOutUpgradeKeepsTheSharedHold)
{
    korvatest::TestClock clock;
    run("A+S B+S A+X?");
    p('A')->parkedRequest = true;
    clock.advance(11);
    serv_ProcessLockTimeouts();
    EXPECT_EQ("A:S B:S", status("/proj/m1/lock.dt"));
    EXPECT_EQ(1u, p('A')->failedRequests.size());
    EXPECT_TRUE(serv_heldLock(p('A'), "/proj/m1/lock.dt"));
    EXPECT_EQ(2, serv_heldLockMode(p('A'), "/proj/m1/lock.dt"));
    // Its one remaining hold gives the shared claim up.
    run("A- B- C+X");
    EXPECT_EQ("C:X", status("/proj/m1/lock.dt"));
}

TEST_F(LockTest, WaiterWithNoDeadlineReachedIsLeftAlone)
{
    korvatest::TestClock clock;
    run("A+X B+X?");
    // The deadline is fixed when the claim is queued. One second before it, the check below has to
    // leave B in the queue.
    EXPECT_EQ(clock.now() + LOCK_WAIT_SECONDS, p('B')->storage.lockDeadline);
    clock.advance(LOCK_WAIT_SECONDS - 1);
    serv_ProcessLockTimeouts();
    EXPECT_EQ("A:X B:w", status("/proj/m1/lock.dt"));
}

TEST_F(LockTest, AnEndingSessionGivesUpEverything)
{
    // A ends up in all three roles: exclusive holder of /one, sharer of /two and waiter for
    // /three. B then queues for /one and D for /three, so that A's leaving has effects to check.
    run("A+X", "/one");
    run("A+S B+S", "/two");
    run("C+X A+S?", "/three");
    run("B+X?", "/one");
    run("D+X?", "/three");
    ASSERT_EQ(3u, p('A')->storage.heldLocks.size());

    EXPECT_EQ(nullptr, serv_abandonAllLocks(p('A')));
    EXPECT_TRUE(p('A')->storage.heldLocks.empty());
    EXPECT_EQ("B:X", status("/one")) << "the waiter got the lock";
    EXPECT_EQ(1, p('B')->unblocked);
    EXPECT_EQ("B:S", status("/two"));
    EXPECT_EQ("C:X D:w", status("/three")) << "no queue still names the ended session";

    // A release now grants the remaining waiter, never the ended session.
    run("C-", "/three");
    // If A's shared claim were still queued, it would tie with D's exclusive one, and a tie goes
    // to shared; D:X shows that the claim is gone.
    EXPECT_EQ("D:X", status("/three"));
}

TEST_F(LockTest, QueuedClaimRunAgainBeforeItsGrantStaysQueued)
{
    run("A+X B+X?");
    // waitingForLock can be cleared without a grant, so a claim that runs again must look at the
    // queue and not take being awake for having the lock.
    p('B')->waitingForLock = false;  // woken by something else
    bool granted = true;
    ASSERT_EQ(nullptr, serv_addLock(p('B'), "/proj/m1/lock.dt", 1, granted));
    EXPECT_FALSE(granted);
    EXPECT_TRUE(p('B')->waitingForLock) << "put back to sleep";
    EXPECT_EQ("A:X B:w", status("/proj/m1/lock.dt"));
    // Still 1: the repeated claim was not counted as a second hold, so one release will be enough
    // for B later.
    EXPECT_EQ(1, p('B')->storage.heldLocks.begin()->second->count);
}

TEST_F(LockTest, FileLockRequestsUseTheExclusiveFlag)
{
    EXPECT_EQ(nullptr, db_flock_proc("/f", 0, p('A')));
    EXPECT_EQ(nullptr, db_flock_proc("/f", 0, p('B')));
    EXPECT_EQ("A:S B:S", status("/f"));
    // Success here means that the claim was accepted, not that it was granted; whether the session
    // has to wait shows in waitingForLock.
    EXPECT_EQ(nullptr, db_flock_proc("/f", 1, p('C')));
    EXPECT_TRUE(p('C')->waitingForLock);
    EXPECT_EQ(nullptr, db_funlock_proc("/f", 0, p('A')));
    EXPECT_EQ(nullptr, db_funlock_proc("/f", 0, p('B')));
    EXPECT_EQ("C:X", status("/f"));
}

TEST(LockCounter, GetNextIdCountsUp)
{
    // The counter is raised before its value is given out: from 41 the first id is 42, so the
    // starting value itself is not used.
    lockableInt counter = 41;
    int id = 0;
    EXPECT_EQ(0, getNextId(&counter, &id));
    EXPECT_EQ(42, id);
    EXPECT_EQ(0, getNextId(&counter, &id));
    EXPECT_EQ(43, id);
}

}  // namespace
