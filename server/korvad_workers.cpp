// Job queues served by worker threads, and the way their results come back
// to the loop thread.
#include "server/korvad_workers.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include "general/debug.h"
#include "server/korvad.h"
#include "server/korvad_startup.h"

namespace KorvadProtocol {

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Finished jobs waiting for their `done`, in finishing order, and the
// eventfd that tells the loop about them.
std::mutex completionGuard;
std::deque<WorkerQueue::Done> completions;
int completionFd = -1;
std::once_flag completionFdMade;

void makeCompletionFd() { completionFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void handBack(WorkerQueue::Done done)
{
    std::call_once(completionFdMade, makeCompletionFd);
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(completionGuard);
        first = completions.empty();
        completions.push_back(std::move(done));
    }
    // One wake-up per batch: the loop takes every completion at once.
    if (first && completionFd != -1) {
        const uint64_t one = 1;
        ssize_t ignored = write(completionFd, &one, sizeof one);
        (void)ignored;
    }
}

std::atomic<bool> stoppingAll{false};

// Every queue that exists, for stopWorkerQueues.
std::mutex queuesGuard;
std::vector<WorkerQueue*> queues;

// Sessions parked for a job, by ticket (loop thread only).
std::unordered_map<WorkerTicket, Process*> parked;
WorkerTicket lastTicket = 0;

}  // namespace

WorkerQueue::WorkerQueue(const std::string& name, int threads, int share) : queueName(name)
{
    if (threads < 1) threads = 1;
    ownerShare = share < 1 || share > threads ? threads : share;
    std::call_once(completionFdMade, makeCompletionFd);
    // The workers are born with the process's signals blocked, so that a
    // stop request or a child's exit reaches the loop thread: its handler
    // runs there and its poll wakes up.  Faults stay with their thread.
    sigset_t blocked, before;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    for (int k = 0; k < threads; ++k) {
        pool.emplace_back([this] { serve(); });
        // Thread names are at most 15 characters.
        pthread_setname_np(pool.back().native_handle(), name.substr(0, 15).c_str());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::lock_guard<std::mutex> hold(queuesGuard);
    queues.push_back(this);
}

WorkerQueue::~WorkerQueue()
{
    stop();
    std::lock_guard<std::mutex> hold(queuesGuard);
    for (auto it = queues.begin(); it != queues.end(); ++it) {
        if (*it == this) {
            queues.erase(it);
            break;
        }
    }
}

void WorkerQueue::submitOwned(const std::string& owner, Work work, Done done)
{
    Job job{std::move(work), std::move(done)};
    {
        std::lock_guard<std::mutex> hold(guard);
        if (!stopping) {
            Line& line = lines[owner];
            if (line.jobs.empty() && line.running == 0) {
                // An owner with nothing under way has had no part of the
                // queue yet: its turn comes before those of the owners served
                // already, after the other newcomers.
                turns.insert(turns.begin() + static_cast<long>(newcomers), owner);
                ++newcomers;
            } else if (line.jobs.empty()) {
                turns.push_back(owner);
            }
            line.jobs.push_back(std::move(job));
            ++waiting;
            wake.notify_one();
            return;
        }
    }
    runJob(job, queueName);
}

bool WorkerQueue::takeNext(Job& job, std::string& owner)
{
    for (auto turn = turns.begin(); turn != turns.end(); ++turn) {
        Line& line = lines[*turn];
        if (line.running >= ownerShare) continue;  // this owner has its share running
        owner = *turn;
        if (turn - turns.begin() < static_cast<long>(newcomers)) --newcomers;
        job = std::move(line.jobs.front());
        line.jobs.pop_front();
        ++line.running;
        --waiting;
        ++running;
        turns.erase(turn);
        // Served: to the end of the line, behind every owner waiting now.
        if (!line.jobs.empty()) turns.push_back(owner);
        return true;
    }
    return false;
}

void WorkerQueue::stop()
{
    {
        std::lock_guard<std::mutex> hold(guard);
        if (stopping && pool.empty()) return;
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : pool)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> hold(guard);
    pool.clear();
}

size_t WorkerQueue::backlog() const
{
    std::lock_guard<std::mutex> hold(guard);
    return waiting + running;
}

void WorkerQueue::serve()
{
    for (;;) {
        Job job;
        std::string owner;
        {
            std::unique_lock<std::mutex> hold(guard);
            bool taken = false;
            // Stopping still finishes what was queued: a job may hold a
            // client's data.
            wake.wait(hold, [&] {
                taken = takeNext(job, owner);
                return taken || (stopping && waiting == 0);
            });
            if (!taken) return;
        }
        runJob(job, queueName);
        std::lock_guard<std::mutex> hold(guard);
        --running;
        auto line = lines.find(owner);
        if (--line->second.running == 0 && line->second.jobs.empty()) lines.erase(line);
        // This thread looks for work next itself; waking all the idle ones
        // after every job costs each flush a herd of futex calls.  One more
        // only when jobs wait (one held back by its owner's share may start).
        if (waiting > 0) wake.notify_one();
    }
}

void WorkerQueue::runJob(Job& job, const std::string& name)
{
    if (job.work) {
        try {
            job.work();
        } catch (...) {
            const std::string text = exceptionText(std::current_exception(), false);
            logger()->writeLn(Debug::Logger::LogAlways, "Exception in a job of the %s queue: %s",
                              name.c_str(), text.c_str());
        }
    }
    job.work = nullptr;  // what it captured goes before the loop sees the result
    if (job.done) handBack(std::move(job.done));
}

int workerCompletionFd()
{
    std::call_once(completionFdMade, makeCompletionFd);
    return completionFd;
}

bool workerCompletionsPending()
{
    std::lock_guard<std::mutex> hold(completionGuard);
    return !completions.empty();
}

int runWorkerCompletions()
{
    std::deque<WorkerQueue::Done> batch;
    {
        std::lock_guard<std::mutex> hold(completionGuard);
        batch.swap(completions);
        if (completionFd != -1) {
            uint64_t count = 0;
            ssize_t ignored = read(completionFd, &count, sizeof count);
            (void)ignored;
        }
    }
    int ran = 0;
    for (WorkerQueue::Done& done : batch) {
        ++ran;
        try {
            done();
        } catch (...) {
            const std::string text = exceptionText(std::current_exception(), false);
            logger()->writeLn(Debug::Logger::LogAlways, "Exception in a job's completion: %s",
                              text.c_str());
        }
    }
    return ran;
}

// Never destroyed: stopWorkerQueues joins their threads at the server's stop.
WorkerQueue& relationalReaders()
{
    static WorkerQueue* const queue =
        new WorkerQueue("relational-read", RELATIONAL_READERS, RELATIONAL_READERS - 1);
    return *queue;
}

WorkerQueue& relationalWriter()
{
    static WorkerQueue* const queue = new WorkerQueue("relational", 1);
    return *queue;
}

bool workersStopping() { return stoppingAll; }

void stopWorkerQueues()
{
    stoppingAll = true;
    std::vector<WorkerQueue*> all;
    {
        std::lock_guard<std::mutex> hold(queuesGuard);
        all = queues;
    }
    for (WorkerQueue* q : all) q->stop();
    while (workerCompletionsPending()) runWorkerCompletions();
}

WorkerTicket parkSession(Process* session)
{
    if (session->workerTicket) parked.erase(session->workerTicket);
    const WorkerTicket ticket = ++lastTicket;
    parked[ticket] = session;
    session->workerTicket = ticket;
    session->state = PROC_WAIT_WORKER;
    return ticket;
}

Process* sessionForTicket(WorkerTicket ticket)
{
    auto it = parked.find(ticket);
    if (it == parked.end()) return nullptr;
    Process* session = it->second;
    parked.erase(it);
    session->workerTicket = 0;
    if (session->state == PROC_WAIT_WORKER) {
        session->state = PROC_RUNNING;
        ++runnable_procs;
    }
    return session;
}

bool stillWaitingForWorker(Process* session)
{
    if (!session || !session->workerTicket) return false;
    session->state = PROC_WAIT_WORKER;
    return true;
}

bool sessionWaitsForWorker(const Process* session) { return session && session->workerTicket; }

void forgetSession(Process* session)
{
    if (!session || !session->workerTicket) return;
    parked.erase(session->workerTicket);
    session->workerTicket = 0;
}

}  // namespace KorvadProtocol
