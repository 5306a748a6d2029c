// Job queues on worker threads: work runs off the calling thread, its
// completion only when the loop thread drains them, in finishing order, and
// a session that ended before its job finished is not handed back; owners
// take turns and none takes more than its share of the threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "database/filecache.h"
#include "server/korvad.h"
#include "server/korvad_workers.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

// Waits until the completions descriptor says there is something (or the
// wait runs out) and drains it; returns how many completions ran.
int drainWithin(int waitMs)
{
    pollfd p{workerCompletionFd(), POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return 0;
    return runWorkerCompletions();
}

// Drains until `count` completions ran.
void drainAll(int count)
{
    int ran = 0;
    for (int k = 0; k < 1000 && ran < count; ++k) ran += drainWithin(100);
    ASSERT_EQ(ran, count);
}

// A gate the jobs wait at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void pass()
    {
        std::unique_lock<std::mutex> hold(m);
        ++waiting;
        cv.notify_all();
        cv.wait(hold, [this] { return open; });
    }
    void waitFor(int n)
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return waiting >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(m);
        open = true;
        cv.notify_all();
    }
};

TEST(WorkerQueue, WorkRunsOnAWorkerAndItsCompletionOnlyOnTheDrainingThread)
{
    ASSERT_NE(workerCompletionFd(), -1);
    runWorkerCompletions();
    WorkerQueue queue("test-one", 1);
    const std::thread::id loop = std::this_thread::get_id();
    std::thread::id worker;
    std::thread::id completion;
    Gate gate;
    bool done = false;
    queue.submit(
        [&] {
            worker = std::this_thread::get_id();
            gate.pass();
        },
        [&] {
            completion = std::this_thread::get_id();
            done = true;
        });
    gate.waitFor(1);
    // Still running: nothing to drain yet.
    EXPECT_FALSE(workerCompletionsPending());
    EXPECT_EQ(runWorkerCompletions(), 0);
    gate.release();
    drainAll(1);
    EXPECT_TRUE(done);
    EXPECT_NE(worker, loop);
    EXPECT_EQ(completion, loop);
    // Drained: the descriptor is quiet again.
    pollfd p{workerCompletionFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST(WorkerQueue, AOneThreadQueueRunsAndCompletesInSubmissionOrder)
{
    WorkerQueue queue("test-order", 1);
    std::vector<int> ran;  // written by the one worker only
    std::vector<int> completed;
    constexpr int jobs = 200;
    for (int k = 0; k < jobs; ++k)
        queue.submit([&ran, k] { ran.push_back(k); }, [&completed, k] { completed.push_back(k); });
    drainAll(jobs);
    std::vector<int> expected;
    for (int k = 0; k < jobs; ++k) expected.push_back(k);
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(completed, expected);
}

TEST(WorkerQueue, ThreadsOfOneQueueRunJobsAtOnce)
{
    // Four jobs that each wait for all four to have started: only four
    // threads working at the same time get them all through.
    WorkerQueue queue("test-pool", 4);
    EXPECT_EQ(queue.threads(), 4);
    Gate gate;
    std::atomic<int> finished{0};
    for (int k = 0; k < 4; ++k)
        queue.submit(
            [&] {
                gate.pass();
                ++finished;
            },
            nullptr);
    gate.waitFor(4);
    gate.release();
    queue.stop();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(queue.backlog(), 0u);
}

TEST(WorkerQueue, AFailingJobStillCompletesAndOthersGoOn)
{
    WorkerQueue queue("test-throw", 1);
    int completions = 0;
    bool after = false;
    queue.submit([] { throw std::runtime_error("job failed"); }, [&] { ++completions; });
    queue.submit([&] { after = true; }, [&] { throw std::runtime_error("completion failed"); });
    queue.submit(nullptr, [&] { ++completions; });
    drainAll(3);
    EXPECT_EQ(completions, 2);
    EXPECT_TRUE(after);
}

// A stop request or a child's exit must reach the loop thread (its handler
// runs there and wakes its poll), never a worker; a fault stays with the
// thread that made it.
TEST(WorkerQueue, WorkersLeaveTheProcessSignalsToTheLoopThread)
{
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    ASSERT_FALSE(sigismember(&mine, SIGTERM));
    WorkerQueue queue("test-signals", 2);
    sigset_t seen;
    sigemptyset(&seen);
    queue.submit([&] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); }, nullptr);
    queue.stop();
    for (int blocked : {SIGTERM, SIGINT, SIGCHLD, SIGHUP, SIGPIPE})
        EXPECT_TRUE(sigismember(&seen, blocked)) << strsignal(blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGABRT})
        EXPECT_FALSE(sigismember(&seen, fault)) << strsignal(fault);
    // The thread that made the queue keeps its own mask.
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int s : {SIGTERM, SIGINT, SIGCHLD})
        EXPECT_EQ(sigismember(&mine, s), sigismember(&after, s)) << strsignal(s);
}

TEST(WorkerQueue, StopFinishesWhatWasQueuedAndLaterJobsStillComplete)
{
    WorkerQueue queue("test-stop", 2);
    Gate gate;
    std::atomic<int> ran{0};
    queue.submit([&] { gate.pass(); }, nullptr);
    for (int k = 0; k < 50; ++k) queue.submit([&] { ++ran; }, nullptr);
    gate.waitFor(1);
    std::thread stopper([&] { queue.stop(); });
    gate.release();
    stopper.join();
    EXPECT_EQ(ran.load(), 50);
    bool late = false;
    queue.submit([&] { ++ran; }, [&] { late = true; });
    EXPECT_EQ(ran.load(), 51);
    drainAll(1);
    EXPECT_TRUE(late);
    queue.stop();  // a second stop does nothing
}

// Jobs of named owners, each held at a gate of its own until the test lets
// it go, so that the order the threads take them in shows without timing.
class OwnedJobs {
public:
    explicit OwnedJobs(WorkerQueue& q) : queue(q) {}
    ~OwnedJobs()
    {
        {
            std::lock_guard<std::mutex> hold(m);
            for (auto& entry : released) entry.second = true;
        }
        cv.notify_all();
        queue.stop();
    }
    void submit(const std::string& name)
    {
        {
            std::lock_guard<std::mutex> hold(m);
            released[name] = false;
        }
        const std::string owner = name.substr(0, 1);
        queue.submitOwned(
            owner, [this, name, owner] { run(name, owner); }, nullptr);
    }
    // Waits until n jobs have started; the names in the order they did
    // (fewer when they never do: the bound only keeps a fault from hanging).
    std::vector<std::string> startedWhen(size_t n)
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait_for(hold, std::chrono::seconds(30), [&] { return started.size() >= n; });
        return started;
    }
    void release(const std::string& name)
    {
        {
            std::lock_guard<std::mutex> hold(m);
            released[name] = true;
        }
        cv.notify_all();
    }
    // The most jobs of one owner that ever ran at once.
    int mostAtOnce(const std::string& owner)
    {
        std::lock_guard<std::mutex> hold(m);
        return most[owner];
    }

private:
    void run(const std::string& name, const std::string& owner)
    {
        std::unique_lock<std::mutex> hold(m);
        started.push_back(name);
        most[owner] = std::max(most[owner], ++runningNow[owner]);
        cv.notify_all();
        cv.wait(hold, [&] { return released[name]; });
        --runningNow[owner];
    }

    WorkerQueue& queue;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> started;
    std::map<std::string, bool> released;
    std::map<std::string, int> runningNow, most;
};

// One thread (the writer's): owners take turns, and an owner that had
// nothing under way comes before those served already, so a job of another
// owner waits for the one running only, never behind a busy owner's line.
TEST(WorkerQueue, OwnersTakeTurnsInTheQueue)
{
    struct Case {
        std::vector<std::string> queued;  // behind the first job of a, which runs
        std::vector<std::string> served;  // the order they start in
    } cases[] = {
        {{"a2", "a3", "a4", "b1"}, {"b1", "a2", "a3", "a4"}},
        {{"a2", "a3", "b1", "c1", "b2"}, {"b1", "c1", "a2", "b2", "a3"}},
        {{"b1", "b2", "a2", "a3", "c1"}, {"b1", "c1", "a2", "b2", "a3"}},
        {{"b1", "b2", "b3", "c1", "c2"}, {"b1", "c1", "b2", "c2", "b3"}},
        {{"a2", "a3"}, {"a2", "a3"}},
    };
    for (const Case& c : cases) {
        WorkerQueue queue("test-turns", 1);
        OwnedJobs jobs(queue);
        jobs.submit("a1");
        jobs.startedWhen(1);
        for (const std::string& name : c.queued) jobs.submit(name);
        std::vector<std::string> expected{"a1"};
        std::string last = "a1";
        for (const std::string& next : c.served) {
            jobs.release(last);
            expected.push_back(next);
            EXPECT_EQ(jobs.startedWhen(expected.size()), expected);
            last = next;
        }
        jobs.release(last);
    }
}

// Three threads, a share of two: a busy owner never has the third, so
// another owner's job starts at once, ahead of the busy owner's older ones.
TEST(WorkerQueue, OneOwnerNeverTakesMoreThanItsShareOfTheThreads)
{
    WorkerQueue queue("test-share", 3, 2);
    EXPECT_EQ(queue.share(), 2);
    OwnedJobs jobs(queue);
    for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) jobs.submit(name);
    jobs.startedWhen(2);
    jobs.submit("b1");
    std::vector<std::string> started = jobs.startedWhen(3);
    std::sort(started.begin(), started.begin() + 2);
    EXPECT_EQ(started, (std::vector<std::string>{"a1", "a2", "b1"}));
    // All three busy: b2 waits; when b1 ends it goes before a's older jobs.
    jobs.submit("b2");
    jobs.release("b1");
    EXPECT_EQ(jobs.startedWhen(4).back(), "b2");
    // a's own jobs start one for one as its running ones end.
    jobs.release("a1");
    EXPECT_EQ(jobs.startedWhen(5).back(), "a3");
    jobs.release("b2");
    jobs.release("a2");
    EXPECT_EQ(jobs.startedWhen(6).back(), "a4");
    jobs.release("a3");
    EXPECT_EQ(jobs.startedWhen(7).back(), "a5");
    for (const char* name : {"a4", "a5"}) jobs.release(name);
    queue.stop();
    EXPECT_EQ(jobs.mostAtOnce("a"), 2);
    EXPECT_EQ(queue.backlog(), 0u);
}

// Sessions parked for a job, over real loopback connections.
class WorkerSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        installServerSessionHooks();
        ASSERT_EQ(sessions.listen(), nullptr);
        ASSERT_EQ(serv_initLockList(), nullptr);
        procs = ProcList();
        runnable_procs = 0;
    }
    void TearDown() override
    {
        while (procs.head) KillProcess(procs.head);
        sessions.close();
        serv_disposeLockList();
    }
    Process* addSession(int connId)
    {
        Process* p = sessions.connect(connId, 0);
        p->state = PROC_RUNNING;
        return p;
    }
    korvatest::LoopbackSessions sessions;
};

TEST_F(WorkerSessions, ACompletionGetsItsWaitingSessionBackRunnable)
{
    WorkerQueue queue("test-session", 1);
    Process* s = addSession(41);
    const WorkerTicket ticket = parkSession(s);
    EXPECT_EQ(s->state, PROC_WAIT_WORKER);
    EXPECT_TRUE(sessionWaitsForWorker(s));
    Process* found = nullptr;
    queue.submit(nullptr, [&found, ticket] { found = sessionForTicket(ticket); });
    drainAll(1);
    EXPECT_EQ(found, s);
    EXPECT_EQ(s->state, PROC_RUNNING);
    EXPECT_GT(runnable_procs, 0);
    EXPECT_FALSE(sessionWaitsForWorker(s));
    // The ticket is used up.
    EXPECT_EQ(sessionForTicket(ticket), nullptr);
}

TEST_F(WorkerSessions, ASessionEndedBeforeItsJobFinishedIsNotHandedBack)
{
    WorkerQueue queue("test-gone", 1);
    Process* gone = addSession(51);
    Process* stays = addSession(52);
    auto result = std::make_shared<std::vector<char>>();
    Gate gate;
    const WorkerTicket goneTicket = parkSession(gone);
    const WorkerTicket staysTicket = parkSession(stays);
    EXPECT_NE(goneTicket, staysTicket);
    int released = 0;
    Process* foundGone = reinterpret_cast<Process*>(1);
    Process* foundStays = nullptr;
    queue.submit(
        [&gate, result] {
            gate.pass();
            result->assign(1 << 20, 'x');  // the job's own data, not the session's
        },
        [&, result] {
            foundGone = sessionForTicket(goneTicket);
            if (!foundGone) ++released;
        });
    queue.submit(nullptr, [&] { foundStays = sessionForTicket(staysTicket); });
    gate.waitFor(1);
    KillProcess(gone);  // while its job runs
    gate.release();
    drainAll(2);
    EXPECT_EQ(foundGone, nullptr);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(foundStays, stays);
    EXPECT_EQ(stays->state, PROC_RUNNING);
}

TEST_F(WorkerSessions, AReconnectedSessionKeepsWaitingAndItsBrokenStateStays)
{
    WorkerQueue queue("test-broken", 1);
    Process* s = addSession(61);
    const WorkerTicket ticket = parkSession(s);
    // Made runnable by something else while the job runs: it parks again.
    s->state = PROC_RUNNING;
    EXPECT_TRUE(stillWaitingForWorker(s));
    EXPECT_EQ(s->state, PROC_WAIT_WORKER);
    // Its connection broke meanwhile: the completion finds it, but it stays
    // waiting for the client.
    s->setReconnectState("test");
    Process* found = nullptr;
    queue.submit(nullptr, [&] { found = sessionForTicket(ticket); });
    drainAll(1);
    EXPECT_EQ(found, s);
    EXPECT_EQ(s->state, PROC_WAIT_RECONNECT);
    EXPECT_FALSE(stillWaitingForWorker(s));
}

}  // namespace
