#ifndef KORVA_SERVER_SSYSTEM_H
#define KORVA_SERVER_SSYSTEM_H
// Child processes: long jobs (deleting or copying trees, the zip and unzip
// programs) run in a forked child so that the server's one thread stays
// free.  A handler starts the child, parks its request and prepared reply in
// the session and puts the session into PROC_WAIT_CHILD with job status
// ChildJobRunning.  The SIGCHLD handler only reaps and marks the table entry
// (async-signal-safe); the loop then calls server_child_cleanup, which runs
// the completion callback, turns a failure into an error reply and makes the
// session runnable again.
//
// In the child every server descriptor is closed (all of them are
// close-on-exec, and the rest are closed before the job runs), the working
// directory is the one given, and the child leaves with _exit, never running
// the server's exit handlers or flushing its buffers.

#include <csignal>
#include <string>
#include <vector>

#include "database/session_hooks.h"
#include "general/catalogue.h"

namespace KorvadProtocol {

class Process;

KORVA_CATALOGUE(String_Too_Many_Processes, 4300, "Too many processes");
KORVA_CATALOGUE(String_Fork_Failed, 4301, "Fork failed");
KORVA_CATALOGUE(String_Signal_Handler_Failed, 4302, "Fatal error: unable to set signal handler");

// Size of the child table: at most this many jobs at once.
constexpr int MAX_CHILDREN = 256;

// One job of the child table.  exited and status are written by the SIGCHLD
// handler; everything else only by the loop's thread.
struct ChildEntry {
    volatile sig_atomic_t used;  // slot holds a job
    volatile pid_t pid;
    volatile sig_atomic_t exited;  // reaped by the handler, not finished yet
    volatile int status;           // wait status
    Process* session;              // the session that waits for the job
    cb_param_t param;              // the callback's argument (may be null)
    ChildCallback callback;        // may be null
};
extern ChildEntry children[MAX_CHILDREN];

// Exited children not yet finished by server_child_cleanup.
extern volatile sig_atomic_t children_exited;

// Runs function(argument) in a child.  The child exits with the value errno
// has when the function returns.  Null, or "Too many processes" / "Fork
// failed" (the callback is then never called and param stays the caller's).
const char* serverFork(Process* session, ChildCallback callback, cb_param_t param,
                       ChildFunction function, void* argument);

// Executes a program in a child: args[0] is the program (found through
// PATH), one element per argument; nothing is split or joined.  An empty
// workingDirectory keeps the server's.  A program that cannot be run makes
// the child exit with 127.
// environment: "NAME=value" entries added to the program's environment.
const char* serverSystem(const std::vector<std::string>& args, Process* session, cb_param_t param,
                         ChildCallback callback, const std::string& workingDirectory = "",
                         const std::vector<std::string>& environment = {});

// The common worker: exactly one of function or args (non-empty) is used.
const char* serverExecute(Process* session, ChildCallback callback, cb_param_t param,
                          ChildFunction function, void* argument,
                          const std::vector<std::string>* args, const std::string& workingDirectory,
                          const std::vector<std::string>& environment = {});

// Installs the SIGCHLD handler (once per process; later calls do nothing).
void vrn_signal(int signal, void (*handler)(int));
// The SIGCHLD handler.
void server_child_handle(int signal);
// Finishes one exited child; the loop calls it while children_exited > 0.
void server_child_cleanup();

// Read end of the wake-up pipe: the SIGCHLD handler writes a byte to it so
// that a poll already waiting returns at once (-1 before the first child).
int server_child_wakeup_fd();
// Empties the wake-up pipe (the loop calls it when the descriptor is readable).
void server_child_drain_wakeup();

// Number of jobs in the table (running or exited and not finished).
int server_child_count();

}  // namespace KorvadProtocol

#endif
