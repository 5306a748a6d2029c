#ifndef KORVA_SERVER_KORVAD_WORKERS_H
#define KORVA_SERVER_KORVAD_WORKERS_H
// Work off the loop thread.  A WorkerQueue is a job queue served by its own
// worker threads.  submit(work, done) runs `work` on one of them and later
// `done` on the loop thread: finished jobs of every queue are handed back
// through one eventfd in the loop's event set, and the loop runs their
// `done` parts in the order the jobs finished (runWorkerCompletions).
//
// The loop thread alone touches sessions, sends replies and calls the
// notification producer, so `work` must not: it gets everything it needs
// captured by value (or owned through the closure) and leaves its results
// there for `done`.  Anything `work` shares with other jobs of a queue of
// several threads needs its own locking; a queue of one thread runs its jobs
// one at a time.
//
// Jobs belong to owners (a user name; "" for jobs of nobody in particular).
// Owners take turns: the next job is the oldest of the owner whose turn it
// is, and an owner served goes to the end of the line.  An owner that had
// nothing queued or running comes in ahead of the owners already served, so
// its job waits for at most the ones running.  One owner never runs more
// than the queue's share at once (submitOwned), so one busy user cannot take
// every thread.  The jobs of one owner start in submission order.
//
// A session that waits for a job is parked in PROC_WAIT_WORKER with
// parkSession (the request parked as for a lock wait), and the loop serves
// every other session meanwhile.  When the job is done its completion gets
// the session back through the ticket, or null when the session has ended
// (KillProcess forgets the ticket), so nothing dangles; the session becomes
// PROC_RUNNING again and the parked request is served a second time, when
// the handler finds the job's result and replies.
//
// Typical use from a handler (loop thread):
//   auto job = std::make_shared<MyJob>(...);      // owns its inputs/results
//   const WorkerTicket t = parkSession(session);
//   queue.submit([job] { job->run(); },
//                [job, t] { if (Process* s = sessionForTicket(t)) keep(s, job);
//                           else job->dropOnLoop(); });
//   return nullptr;                                // no reply yet
//
// Shutdown: stopWorkerQueues() (server stop, after the loop returned) lets
// every queue finish the jobs it holds, joins its threads and then runs the
// outstanding completions on the calling thread (their sessions are gone, so
// they only release what the jobs hold).

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KorvadProtocol {

class Process;

class WorkerQueue {
public:
    using Work = std::function<void()>;  // runs on a worker thread
    using Done = std::function<void()>;  // runs later on the loop thread

    // Starts `threads` worker threads (at least one) at once; `name` is for
    // the log and the threads' names.  One owner runs at most `share` jobs
    // at once (at least one; 0: all threads).
    WorkerQueue(const std::string& name, int threads, int share = 0);
    // stop(), then the queue is gone.
    ~WorkerQueue();
    WorkerQueue(const WorkerQueue&) = delete;
    WorkerQueue& operator=(const WorkerQueue&) = delete;

    // Queues a job (any thread).  `done` may be empty.  An exception that
    // escapes `work` is logged and `done` still runs.  After stop() the
    // job runs on the calling thread at once and its `done` is handed back
    // as usual.
    void submit(Work work, Done done)
    {
        submitOwned(std::string(), std::move(work), std::move(done));
    }
    // The same for a job of this owner.
    void submitOwned(const std::string& owner, Work work, Done done);
    // Finishes the queued jobs, then joins the threads; idempotent.  The
    // completions stay to be run by runWorkerCompletions.
    void stop();

    const std::string& name() const { return queueName; }
    int threads() const { return static_cast<int>(pool.size()); }
    int share() const { return ownerShare; }
    // Jobs queued or running now.
    size_t backlog() const;

private:
    struct Job {
        Work work;
        Done done;
    };
    // One owner's waiting jobs and how many of its jobs run now.
    struct Line {
        std::deque<Job> jobs;
        int running = 0;
    };
    void serve();
    // Under guard: takes the next job due, if any may start; its owner in *owner.
    bool takeNext(Job& job, std::string& owner);
    static void runJob(Job& job, const std::string& name);

    std::string queueName;
    int ownerShare;
    mutable std::mutex guard;
    std::condition_variable wake;
    std::map<std::string, Line> lines;  // owners with jobs waiting or running
    std::deque<std::string> turns;      // owners with jobs waiting, in turn order
    size_t newcomers = 0;               // the first of turns, not served since they came
    size_t waiting = 0;
    size_t running = 0;
    bool stopping = false;
    std::vector<std::thread> pool;
};

// The completions descriptor (an eventfd, readable while completions wait):
// the loop keeps it in its event set.  Made on first use; never -1 unless
// the system refused an eventfd, when completions are found by
// workerCompletionsPending on each pass instead.
int workerCompletionFd();
// Whether finished jobs wait for their `done` (any thread).
bool workerCompletionsPending();
// Runs the `done` parts of the jobs finished so far, in finishing order, on
// the calling thread (the loop's).  Returns how many ran.  An exception
// from a `done` is logged and the others still run.
int runWorkerCompletions();

// The relational store's queues (made on first use): queries on reader
// threads, each with a reader connection of its own, and one user at most
// on all readers but one; writes one at a time on the writer's thread.
constexpr int RELATIONAL_READERS = 4;
WorkerQueue& relationalReaders();
WorkerQueue& relationalWriter();
// Stops every queue that exists (see the top of this header) and runs the
// completions left; called once at the server's stop.
void stopWorkerQueues();
// True once stopWorkerQueues has begun (any thread): a queued job that may
// be left undone (its session is gone) ends at once instead of running.
bool workersStopping();

// ---- sessions waiting for a job ------------------------------------------

// Identifies one wait of one session; 0 is never a ticket.
using WorkerTicket = unsigned long long;

// Parks the session in PROC_WAIT_WORKER for a job and returns the ticket
// its completion uses.  The request is kept by RunProcess as parkedRequest.
WorkerTicket parkSession(Process* session);
// On the loop thread, in a completion: the session that waits with this
// ticket, made runnable again (PROC_RUNNING when it is still parked; a
// session whose connection broke meanwhile keeps its state and serves the
// request when it is back), or null when it ended.  Forgets the ticket.
Process* sessionForTicket(WorkerTicket ticket);
// A parked request served again while its job still runs (the session was
// made runnable by something else, a Reconnect): parks the session again
// under the same ticket and returns true; false when no job is running.
bool stillWaitingForWorker(Process* session);
// Whether the session waits for a job; KillProcess calls forgetSession.
bool sessionWaitsForWorker(const Process* session);
void forgetSession(Process* session);

}  // namespace KorvadProtocol

#endif
