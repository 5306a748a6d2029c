// Child processes of the server.
//
// The table is shared with the SIGCHLD handler.  The loop's thread changes
// it only with SIGCHLD blocked, and the handler touches nothing but the
// exited / status words, the exited count and the wake-up pipe, so both see
// a consistent table.  The handler waits only for the pids in the table:
// children started elsewhere (a synchronous helper program, say) are never
// reaped behind their owner's back.
#include "server/ssystem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general/KorvaException.h"
#include "general/debug.h"
#include "general/strings.h"
#include "server/korvad.h"
#include "server/korvad_startup.h"
#include "server/protoper.h"

namespace KorvadProtocol {

// Runs jobs in forked children and carries each result back to the session that waits for it.
// serverFork and serverSystem both lead to serverExecute, which picks a free slot, forks and, in
// the parent, fills the slot with the pid, session and callback. When a child ends,
// server_child_handle stores its wait status in the slot, raises children_exited and writes to the
// wake-up pipe. server_child_cleanup later takes one such slot, empties it, runs the callback and
// makes the session runnable or halted. The first job installs the handler and opens the pipe, so
// neither exists before it.
ChildEntry children[MAX_CHILDREN];
volatile sig_atomic_t children_exited = 0;

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

int wakeupPipe[2] = {-1, -1};
bool handlerInstalled = false;
// waitpid failures seen by the handler, logged later by the loop's thread.
volatile sig_atomic_t handlerErrno = 0;

void openWakeupPipe()
{
    if (wakeupPipe[0] != -1) return;
    // Both ends are non-blocking: a write from the handler into a full pipe must not hang the
    // server, and the drain loop must end when the pipe is empty instead of waiting for more.
    if (pipe2(wakeupPipe, O_CLOEXEC | O_NONBLOCK) != 0) wakeupPipe[0] = wakeupPipe[1] = -1;
}

// Blocks SIGCHLD for the life of the object.
class ChildSignalBlock {
public:
    ChildSignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        // The previous mask is kept and put back later, so a caller that already had SIGCHLD
        // blocked still has it blocked afterwards.
        sigprocmask(SIG_BLOCK, &set, &saved);
    }
    ~ChildSignalBlock() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
    const sigset_t& savedMask() const { return saved; }

private:
    sigset_t saved;
};

// Every descriptor from 3 up: closed, or only marked close-on-exec when the
// child still has to log a failed exec.
void closeServerDescriptors(bool onExecOnly)
{
#ifdef SYS_close_range
    const unsigned flags = onExecOnly ? 4u /* CLOSE_RANGE_CLOEXEC */ : 0u;
    // A non-zero result, as from a kernel that lacks the call or the flag, falls through to the
    // loop below, which does the same work one descriptor at a time.
    if (syscall(SYS_close_range, 3u, ~0u, flags) == 0) return;
#endif
    struct rlimit limit;
    long top = 1024;
    // rlim_cur is one more than the highest number a new descriptor can get, so the loop stops
    // just below it. An unlimited or unreadable limit leaves 1024.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = static_cast<long>(limit.rlim_cur);
    for (long fd = 3; fd < top; ++fd) {
        if (onExecOnly) {
            int old = fcntl(static_cast<int>(fd), F_GETFD);
            // F_GETFD fails for a number that is not open, and such numbers are skipped.
            if (old != -1) fcntl(static_cast<int>(fd), F_SETFD, old | FD_CLOEXEC);
        } else {
            close(static_cast<int>(fd));
        }
    }
}

void logPendingHandlerError()
{
    // The caller holds SIGCHLD blocked, so the handler cannot store a new error between this read
    // and the reset. Only the latest error is kept.
    int err = handlerErrno;
    if (!err) return;
    handlerErrno = 0;
    logger()->writeLn(20, "Signal handler: error %s (%d) in waitpid()", std::strerror(err), err);
}

}  // namespace

void vrn_signal(int signal, void (*handler)(int))
{
    if (handlerInstalled) return;
    handlerInstalled = true;
    // The pipe is opened before the handler is set, so that the first child's end already finds a
    // write end.
    openWakeupPipe();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    // Restarted calls: a file write interrupted by a child's end must not
    // fail.  poll is never restarted, so the loop still wakes up.
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(signal, &action, nullptr) != 0)
        logger()->writeLn(Debug::Logger::LogAlways, "%s", String_Signal_Handler_Failed.text);
}

void server_child_handle(int)
{
    // The handler can interrupt code that has just had a call fail and has not yet read errno, so
    // the value is put back at the end.
    const int savedErrno = errno;
    bool reaped = false;
    // One SIGCHLD may stand for several ended children, so the whole table is scanned. If three
    // end while the signal is blocked, a single run marks three entries, raises children_exited by
    // 3 and writes one byte.
    for (int i = 0; i < MAX_CHILDREN; ++i) {
        ChildEntry& entry = children[i];
        if (!entry.used || entry.exited) continue;
        int status = 0;
        pid_t pid;
        do {
            // WNOHANG gives 0 for a child that is still running; neither branch below then applies
            // and the entry stays as it is.
            pid = waitpid(entry.pid, &status, WNOHANG);
        } while (pid == -1 && errno == EINTR);
        if (pid == entry.pid) {
            entry.status = status;
            entry.exited = 1;
            children_exited = children_exited + 1;
            reaped = true;
        } else if (pid == -1 && errno != ECHILD) {
            handlerErrno = errno;
        }
    }
    if (reaped && wakeupPipe[1] != -1) {
        const char byte = 1;
        // The result can be ignored: if the pipe is full, it is already readable and poll returns
        // anyway.
        ssize_t ignored = write(wakeupPipe[1], &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

int server_child_wakeup_fd() { return wakeupPipe[0]; }

void server_child_drain_wakeup()
{
    if (wakeupPipe[0] == -1) return;
    char bytes[64];
    while (read(wakeupPipe[0], bytes, sizeof bytes) > 0) {}
}

int server_child_count()
{
    int count = 0;
    for (const ChildEntry& entry : children)
        if (entry.used) ++count;
    return count;
}

const char* serverExecute(Process* session, ChildCallback callback, cb_param_t param,
                          ChildFunction function, void* argument,
                          const std::vector<std::string>* args, const std::string& workingDirectory,
                          const std::vector<std::string>& environment)
{
    const bool command = args && !args->empty();
    if (!function && !command) {
        logger()->writeLn(5, "No action to execute, returning");
        return nullptr;
    }
    // The slot is only chosen here and marked used after the fork. It stays free in between
    // because the handler never takes slots.
    int slot = -1;
    for (int i = 0; i < MAX_CHILDREN && slot < 0; ++i)
        if (!children[i].used) slot = i;
    if (slot < 0) return String_Too_Many_Processes.text;

    vrn_signal(SIGCHLD, server_child_handle);

    // Everything the child needs is made before the fork.
    std::vector<char*> argv;
    if (command) {
        // argv points into the strings of args, which must stay unchanged until the exec. execvp
        // needs the null pointer that ends the list.
        for (const std::string& arg : *args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
    }
    // Used only for log lines: {"zip", "-r", "a"} becomes "zip -r a". The program itself gets
    // argv, so spaces inside an argument do no harm.
    std::string commandText;
    if (command)
        for (const std::string& arg : *args) commandText += (commandText.empty() ? "" : " ") + arg;

    struct sigaction ignore, savedInt, savedQuit;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &savedInt);
    sigaction(SIGQUIT, &ignore, &savedQuit);

    const char* result = nullptr;
    {
        ChildSignalBlock block;  // the child's end is noticed only once it is registered
        const pid_t pid = fork();
        if (pid == 0) {
            // The child.
            struct sigaction deflt;
            std::memset(&deflt, 0, sizeof deflt);
            deflt.sa_handler = SIG_DFL;
            sigemptyset(&deflt.sa_mask);
            // An ignored signal stays ignored across exec, so the SIG_IGN set just before the fork
            // must be undone here. A signal that the server itself was already ignoring stays
            // ignored.
            if (savedInt.sa_handler != SIG_IGN) sigaction(SIGINT, &deflt, nullptr);
            if (savedQuit.sa_handler != SIG_IGN) sigaction(SIGQUIT, &deflt, nullptr);
            // A job may start children of its own; their ends must not run the server's handler on
            // the copied table.
            sigaction(SIGCHLD, &deflt, nullptr);
            // The child leaves by exec or _exit, so the destructor of block never runs here, and a
            // blocked mask would survive exec. It is therefore restored by hand.
            sigprocmask(SIG_SETMASK, &block.savedMask(), nullptr);
            closeServerDescriptors(command);
            if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) {
                const int err = errno;
                if (command)
                    logger()->writeLn(Debug::Logger::LogAlways,
                                      "(child process) Failed to execute (%s %s): %s", argv[0],
                                      commandText.c_str(), std::strerror(err));
                // A function job reports errno as its exit code, the form in which
                // server_child_cleanup reads it when there is no callback.
                _exit(command ? 127 : (err & 0xff));
            }
            if (command) {
                // putenv keeps the pointer it is given, hence the copy, which lives until exec or
                // _exit. This comes before execvp, so a PATH entry in environment also governs the
                // search for the program.
                for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
                execvp(argv[0], argv.data());
                logger()->writeLn(Debug::Logger::LogAlways,
                                  "(child process) Failed to execute (%s %s)", argv[0],
                                  commandText.c_str());
                _exit(127);
            }
            // Tests hold a job while the file KORVAD_TEST_CHILD_HOLD names exists.
            if (const char* hold = std::getenv("KORVAD_TEST_CHILD_HOLD")) {
                struct stat st;
                while (::stat(hold, &st) == 0) ::usleep(5000);
            }
            // Cleared so that a value left over from the set-up above is not reported as the job's
            // failure.
            errno = 0;
            function(argument);
            _exit(errno & 0xff);
        }
        if (pid < 0) {
            // Saved first, since the calls below may change errno before it is logged.
            const int err = errno;
            sigaction(SIGINT, &savedInt, nullptr);
            sigaction(SIGQUIT, &savedQuit, nullptr);
            logger()->writeLn(Debug::Logger::LogAlways, "Unable to fork(): %s", std::strerror(err));
            result = String_Fork_Failed.text;
        } else {
            // SIGCHLD is still blocked, so even a child that has already ended is looked up only
            // after its entry is complete.
            ChildEntry& entry = children[slot];
            entry.pid = pid;
            entry.exited = 0;
            entry.status = 0;
            entry.session = session;
            entry.param = param;
            entry.callback = callback;
            entry.used = 1;
            logger()->writeLn(20, "Register child for pid %d, index %d", static_cast<int>(pid),
                              slot);
        }
        // Unblocking runs a SIGCHLD that came meanwhile.
    }
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGQUIT, &savedQuit, nullptr);
    return result;
}

const char* serverFork(Process* session, ChildCallback callback, cb_param_t param,
                       ChildFunction function, void* argument)
{
    return serverExecute(session, callback, param, function, argument, nullptr, "");
}

const char* serverSystem(const std::vector<std::string>& args, Process* session, cb_param_t param,
                         ChildCallback callback, const std::string& workingDirectory,
                         const std::vector<std::string>& environment)
{
    return serverExecute(session, callback, param, nullptr, nullptr, &args, workingDirectory,
                         environment);
}

void server_child_cleanup()
{
    // The block lasts until the function returns, callback included. A child that ends meanwhile
    // is recorded after that.
    ChildSignalBlock block;
    logPendingHandlerError();
    int slot = -1;
    // Takes the lowest exited slot, which need not be the child that ended first.
    for (int i = 0; i < MAX_CHILDREN && slot < 0; ++i)
        if (children[i].used && children[i].exited) slot = i;
    if (slot < 0) {
        // The count goes down even when no entry is found; otherwise a loop that runs while
        // children_exited > 0 would never end.
        if (children_exited > 0) children_exited = children_exited - 1;
        return;
    }
    ChildEntry& entry = children[slot];
    Process* session = entry.session;
    const int status = entry.status;
    ChildCallback callback = entry.callback;
    cb_param_t param = entry.param;
    // The entry is finished once, whatever happens below: its argument is
    // consumed by the callback and must never be handed over again.
    std::memset(&entry, 0, sizeof entry);
    if (children_exited > 0) children_exited = children_exited - 1;
    if (!session) return;

    // A reference, so the tests after the callback see a status that changed while it ran.
    int& jobStatus = session->deferredData.jobStatus;
    try {
        if (callback) {
            const char* failure = callback(param, status);
            if (failure) {
                if (jobStatus == ChildJobClientGone) {
                    session->state = PROC_HALTED;
                    return;
                }
                session->parkedReply = serverBadPacket(session->parkedReply, failure);
            }
        } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            // Without a callback the exit code is read as an errno value: code 2 gives the reply
            // "No such file or directory".
            char* text = Str_Save_Ex(nullptr, std::strerror(WEXITSTATUS(status)));
            session->parkedReply = serverBadPacket(session->parkedReply, text);
            Str_Delete_Ex(nullptr, text);
        }
    } catch (...) {
        const std::exception_ptr caught = std::current_exception();
        logger()->writeLn(20, "Uncaught exception in server_child_cleanup()");
        logger()->writeLn(Debug::Logger::LogAlways, "%s", exceptionText(caught, false).c_str());
        // The waiting request still gets its answer: an error carrying the
        // exception's brief text.
        try {
            session->parkedReply =
                serverBadPacket(session->parkedReply, exceptionText(caught, true).c_str());
        } catch (...) {
            // Not even an error reply could be built, so the session is halted rather than left
            // waiting for a job that is over.
            session->state = PROC_HALTED;
            return;
        }
    }
    if (jobStatus == ChildJobClientGone) {
        session->state = PROC_HALTED;
    } else if (jobStatus == ChildJobRunning) {
        // Only a session still marked as running its job is woken. State and runnable_procs change
        // together; with any other status both stay as they are.
        jobStatus = ChildJobFinished;
        session->state = PROC_RUNNING;
        ++runnable_procs;
    }
}

}  // namespace KorvadProtocol
