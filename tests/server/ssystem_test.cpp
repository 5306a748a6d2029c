// Child jobs: real forks and programs, reaped by the SIGCHLD handler and
// finished by the clean-up step; and one job finished by the running main
// loop, which then serves the waiting session's parked request.
#include "server/ssystem.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/protocol.h"
#include "general/SslEnvFactory.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"
#include "server/korvad.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

// Waits until the handler has reaped at least `count` children.
bool waitForExited(int count, int timeoutMs = 10000)
{
    // The steady clock keeps the deadline right if the system time changes. The count is tested
    // before the deadline, so children already reaped give true at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (children_exited < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs the clean-up step until no reaped child is left to finish. It does not wait for children
// still running, so tests call waitForExited first.
void finishAll()
{
    while (children_exited > 0) server_child_cleanup();
}

// A session waiting for its job with a prepared success reply.
struct WaitingSession {
    // Puts a Process by hand into the state of a session whose job is running. The parked reply
    // starts as a success, packet type 'S', and the clean-up step either leaves it so or turns it
    // into a failure, type 'F'.
    WaitingSession()
    {
        session = new Process(nullptr);
        session->state = PROC_WAIT_CHILD;
        session->deferredKind = DeferredChildJob;
        session->deferredData.jobStatus = ChildJobRunning;
        session->parkedReply = dbp_returnPacket('A', 'S', 'B', 'A', 0, 0, 0);
    }
    // The reply is reached through the session, so it has to be destroyed before the session is
    // deleted.
    ~WaitingSession()
    {
        dbp_destroyPacket(session->parkedReply);
        delete session;
    }
    // The prepared reply was turned into a failure carrying text.
    bool failedWith(const std::string& text) const
    {
        // Only the packet type may differ from the prepared reply: 'S' has become 'F', while reply
        // class 'B' and reply type 'A' must still name the request being answered.
        dbp_packet* reply = session->parkedReply;
        if (!reply || reply->packetClass != 'A' || reply->packetType != 'F' ||
            reply->replyClass != 'B' || reply->replyType != 'A')
            return false;
        // The message is released here, so the comparison has to come first. A null message counts
        // as no match.
        const char* message = dbp_getErrorMessage(reply);
        const bool same = message && text == message;
        Str_Delete_Ex(nullptr, message);
        return same;
    }
    bool succeeded() const
    {
        return session->parkedReply && session->parkedReply->packetType == 'S';
    }
    Process* session;
};

// Runs in the child. The errno left behind on return becomes the exit status: 7 is later read back
// with WEXITSTATUS as 7, and 0 means success.
void exitWithErrno(void* value) { errno = *static_cast<int*>(value); }

// pause() returns after a handled signal, hence the loop. Such a child ends only when a signal
// kills it, which lets a test keep its table entry occupied.
void waitForever(void*)
{
    for (;;) pause();
}

// The descriptor handed over is closed in the child.
void checkClosed(void* fd) { errno = fcntl(*static_cast<int*>(fd), F_GETFD) == -1 ? 0 : EEXIST; }

// The first three fields are written by the callback, while answer is set by the test beforehand
// and handed back as the verdict. The initial status of -1 shows that no call has happened yet.
struct CallbackRecord {
    int calls = 0;
    int status = -1;
    void* param = nullptr;
    const char* answer = nullptr;
};
// Global because the callback is a plain function. It runs in the test's own process during
// clean-up, not in the child, so what it writes here can be checked afterwards.
CallbackRecord record;

// A null answer lets the prepared reply stand; a text turns it into a failure carrying that text.
const char* recordingCallback(cb_param_t param, int status)
{
    ++record.calls;
    record.status = status;
    record.param = param;
    return record.answer;
}

// The child table, children_exited and runnable_procs are shared by the whole process, so each
// test has to begin and end with them settled.
class ChildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Leftover jobs are finished before the counter is zeroed, because finishing a job can
        // wake a session and raise runnable_procs.
        finishAll();
        record = CallbackRecord();
        runnable_procs = 0;
    }
    void TearDown() override
    {
        // Only children that have already exited are finished here, so a test that leaves one
        // running fails on the count below.
        finishAll();
        EXPECT_EQ(server_child_count(), 0);
    }
};

// No callback is given, so the exit status decides: the child exits with ENOENT and the waiting
// request fails with the strerror text for that number. The session is also made runnable, which
// takes runnable_procs from 0 to 1.
TEST_F(ChildTest, AFunctionsErrnoBecomesTheFailureOfTheWaitingRequest)
{
    WaitingSession waiting;
    int code = ENOENT;
    ASSERT_EQ(serverFork(waiting.session, nullptr, nullptr, exitWithErrno, &code), nullptr);
    ASSERT_TRUE(waitForExited(1));
    server_child_cleanup();
    EXPECT_TRUE(waiting.failedWith(std::strerror(ENOENT)));
    EXPECT_EQ(waiting.session->state, PROC_RUNNING);
    EXPECT_EQ(waiting.session->deferredData.jobStatus, ChildJobFinished);
    EXPECT_EQ(runnable_procs, 1);
    EXPECT_EQ(children_exited, 0);
}

// Same path with errno 0: without a callback, status 0 leaves the 'S' reply untouched and still
// wakes the session.
TEST_F(ChildTest, AJobThatSucceedsKeepsThePreparedReply)
{
    WaitingSession waiting;
    int code = 0;
    ASSERT_EQ(serverFork(waiting.session, nullptr, nullptr, exitWithErrno, &code), nullptr);
    ASSERT_TRUE(waitForExited(1));
    server_child_cleanup();
    EXPECT_TRUE(waiting.succeeded());
    EXPECT_EQ(waiting.session->state, PROC_RUNNING);
}

TEST_F(ChildTest, TheCallbackGetsItsArgumentAndTheWaitStatusAndDecides)
{
    int marker = 0;
    // The cast gives both list elements the same type, without which the list type could not be
    // deduced.
    for (const char* answer : {static_cast<const char*>(nullptr), "archive failed"}) {
        WaitingSession waiting;
        record = CallbackRecord();
        record.answer = answer;
        // A non-zero status on purpose: with a null answer the child exits 7 and the request still
        // succeeds, which shows that the callback overrides the status.
        int code = 7;
        ASSERT_EQ(serverFork(waiting.session, recordingCallback, &marker, exitWithErrno, &code),
                  nullptr);
        ASSERT_TRUE(waitForExited(1));
        server_child_cleanup();
        EXPECT_EQ(record.calls, 1);
        EXPECT_EQ(record.param, &marker);
        EXPECT_TRUE(WIFEXITED(record.status));
        EXPECT_EQ(WEXITSTATUS(record.status), 7);
        if (answer)
            EXPECT_TRUE(waiting.failedWith(answer));
        else
            EXPECT_TRUE(waiting.succeeded());  // the callback's verdict, not the status
        EXPECT_EQ(waiting.session->state, PROC_RUNNING);
    }
}

// Both verdicts are tried, since neither may reach a client that has gone: the session ends
// halted, its reply is not rewritten, and it is not counted as runnable.
TEST_F(ChildTest, ASessionWhoseClientWentAwayIsHaltedWhenTheJobEnds)
{
    for (const char* answer : {static_cast<const char*>(nullptr), "failed"}) {
        WaitingSession waiting;
        record = CallbackRecord();
        record.answer = answer;
        int code = 0;
        ASSERT_EQ(serverFork(waiting.session, recordingCallback, nullptr, exitWithErrno, &code),
                  nullptr);
        // Setting this after the fork is early enough even if the child has already ended, because
        // the job is finished only by the clean-up call below.
        waiting.session->deferredData.jobStatus = ChildJobClientGone;
        ASSERT_TRUE(waitForExited(1));
        server_child_cleanup();
        EXPECT_EQ(waiting.session->state, PROC_HALTED);
        EXPECT_TRUE(waiting.succeeded());  // the result is dropped
        EXPECT_EQ(runnable_procs, 0);
    }
}

TEST_F(ChildTest, ProgramsGetEachArgumentAsGivenInTheirWorkingDirectory)
{
    TempDir dir;
    WaitingSession waiting;
    // The word after the script becomes $0, so "$@" starts at "two words". The brackets make
    // argument borders visible: an empty argument prints as [], and one split at its space would
    // print as two pairs.
    const std::vector<std::string> args = {
        "/bin/sh", "-c",        "pwd > out; for a in \"$@\"; do printf '[%s]' \"$a\"; done >> out",
        "sh",      "two words", "\"quoted\"",
        "",        "tab\there"};
    ASSERT_EQ(serverSystem(args, waiting.session, nullptr, recordingCallback, dir.path()), nullptr);
    ASSERT_TRUE(waitForExited(1));
    server_child_cleanup();
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(WEXITSTATUS(record.status), 0);
    // The script writes to the relative name "out", so finding the file in the temporary directory
    // already proves the working directory; the pwd line confirms it.
    EXPECT_EQ(TempDir::readFile(dir / "out"),
              dir.path() + "\n[two words][\"quoted\"][][tab\there]");
}

// Starting the job reports no error even though the program does not exist. The failure shows only
// in the wait status, as 127, the number shells use for a command not found.
TEST_F(ChildTest, AProgramThatCannotRunExits127)
{
    WaitingSession waiting;
    ASSERT_EQ(serverSystem({"/no/such/program", "x"}, waiting.session, nullptr, recordingCallback),
              nullptr);
    ASSERT_TRUE(waitForExited(1));
    server_child_cleanup();
    ASSERT_EQ(record.calls, 1);
    EXPECT_TRUE(WIFEXITED(record.status));
    EXPECT_EQ(WEXITSTATUS(record.status), 127);
}

// Covers both kinds of job, a function run in the child and a program started by it, with a pipe
// that would be inherited by default.
TEST_F(ChildTest, ChildrenDoNotKeepTheServersDescriptors)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // without close-on-exec, as a careless module might open one
    WaitingSession function;
    ASSERT_EQ(serverFork(function.session, nullptr, nullptr, checkClosed, &fds[1]), nullptr);
    WaitingSession program;
    // $$ is the shell's own process id, so it looks in its own descriptor table. If the entry is
    // absent the test exits 0 and the prepared reply stands.
    const std::string check = "[ ! -e /proc/$$/fd/" + std::to_string(fds[1]) + " ]";
    ASSERT_EQ(serverSystem({"/bin/sh", "-c", check}, program.session, nullptr, nullptr), nullptr);
    ASSERT_TRUE(waitForExited(2));
    finishAll();
    EXPECT_TRUE(function.succeeded());
    EXPECT_TRUE(program.succeeded()) << "the program saw the descriptor";
    // The read end sees the end of the pipe: no child holds the write end.
    close(fds[1]);
    char byte;
    // The test's own write end is closed just before, otherwise this read would block instead of
    // returning 0.
    EXPECT_EQ(read(fds[0], &byte, 1), 0);
    close(fds[0]);
}

TEST_F(ChildTest, TheTableHoldsAtMost256JobsAndAllAreReaped)
{
    // Kept by pointer because a copied WaitingSession would destroy the same session and reply
    // twice.
    std::vector<WaitingSession*> waiting;
    std::vector<pid_t> pids;
    // Children that never end by themselves keep their entries in use, so the table is really full
    // when the next job is tried.
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        waiting.push_back(new WaitingSession);
        ASSERT_EQ(serverFork(waiting.back()->session, nullptr, nullptr, waitForever, nullptr),
                  nullptr)
            << i;
    }
    EXPECT_EQ(server_child_count(), MAX_CHILDREN);
    // The refusal comes back as the return value; the session's state is left alone, so the caller
    // has to deal with it.
    WaitingSession oneMore;
    EXPECT_STREQ(serverFork(oneMore.session, nullptr, nullptr, waitForever, nullptr),
                 "Too many processes");
    EXPECT_EQ(oneMore.session->state, PROC_WAIT_CHILD);
    for (const ChildEntry& entry : children)
        if (entry.used) kill(entry.pid, SIGTERM);
    // All the children end at nearly the same time, so the handler must count each of them even
    // when their signals merge into one.
    ASSERT_TRUE(waitForExited(MAX_CHILDREN));
    finishAll();
    for (WaitingSession* w : waiting) {
        // Ended by a signal: no exit status to report, the prepared reply stands.
        EXPECT_TRUE(w->succeeded());
        EXPECT_EQ(w->session->state, PROC_RUNNING);
        // Deleted only after finishAll, since the clean-up step still uses the session of each
        // job.
        delete w;
    }
    // One wake-up per finished job; the refused session adds none.
    EXPECT_EQ(runnable_procs, MAX_CHILDREN);
    // The table is usable again.
    WaitingSession again;
    int code = 0;
    EXPECT_EQ(serverFork(again.session, nullptr, nullptr, exitWithErrno, &code), nullptr);
    ASSERT_TRUE(waitForExited(1));
    finishAll();
}

// An empty argument list returns null, meaning no error, and takes no table entry.
TEST_F(ChildTest, NothingToRunIsNoJob)
{
    WaitingSession waiting;
    EXPECT_EQ(serverSystem({}, waiting.session, nullptr, nullptr), nullptr);
    EXPECT_EQ(server_child_count(), 0);
}

// The loop finishes the job and serves the session's parked request: the
// client gets its answer.
TEST(ChildLoopTest, AFinishedJobWakesTheSessionAndItsRequestIsAnswered)
{
    // The loop works on these globals, so leftovers from other tests are cleared and the stop flag
    // is lowered before it starts.
    procs = ProcList();
    shutdownserver = false;
    korvatest::LoopbackSessions sessions;
    ASSERT_EQ(sessions.listen(SSL::SslEnvFactory::getInstance()), nullptr);
    IPC* client = nullptr;
    Process* session = sessions.connect(4242, 0, &client);
    ASSERT_NE(session->stream, nullptr);
    IPC* listener = sessions.listener();
    session->state = PROC_WAIT_CHILD;
    session->deferredKind = DeferredChildJob;
    session->deferredData.jobStatus = ChildJobRunning;
    // The request the job works for: an option query of the session.
    dbp_packet* request = dbp_returnPacket('A', 'X', '0', '0', 0, 0, 1);
    dbp_addStringArg(request, "ReceiveBroadcastMessages");
    request->connectionId = 4242;
    // Here the request itself is parked rather than a finished reply, so the answer has to come
    // from the loop serving it after the job ends.
    session->parkedRequest = request;
    int code = 0;
    ASSERT_EQ(serverFork(session, nullptr, nullptr, exitWithErrno, &code), nullptr);

    // Written by the loop's thread. The start value -1 cannot be mistaken for the 0 expected from
    // an orderly end.
    std::atomic<int> result{-1};
    std::thread loop([&] { result = mainProcessLoop(listener); });
    dbp_packet* reply = nullptr;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!reply && std::chrono::steady_clock::now() < end) {
        // A receive may fail while nothing has arrived yet, so it is repeated until a reply comes
        // or 15 seconds pass.
        const char* failed = dbp_receivePacket(client, &reply);
        if (failed && !reply) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stop the loop: the flag is read at the start of a pass, and a new
    // connection starts one.
    shutdownserver = true;
    IPC* waker = nullptr;
    ipcClientSocket(nullptr, listener->port, "127.0.0.1", &waker);
    // Joined before any ASSERT that could leave the test, because destroying a thread that is
    // still joinable ends the whole program.
    loop.join();
    EXPECT_EQ(result, 0);
    ASSERT_NE(reply, nullptr) << "the waiting client got no answer";
    EXPECT_EQ(reply->replyClass, 'A');
    EXPECT_EQ(reply->replyType, 'X');
    EXPECT_EQ(reply->connectionId, 4242);
    dbp_destroyPacket(reply);
    while (procs.head) KillProcess(procs.head);
    ipcDelete(waker);
}

}  // namespace
