/*
 * Runs a child program to its end and hands back its exit status with everything it printed. Input
 * and output pass through temporary files rather than pipes, so the parent can write all input
 * before the fork and read all output after the exit without either side stalling on a full pipe.
 */
#ifndef KORVA_TESTS_SERVER_KORVACTL_RUN_H
#define KORVA_TESTS_SERVER_KORVACTL_RUN_H
// The built korvactl run as a child of the test.

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "file_requests.h"

namespace filetest {

struct ToolRun {
    int status = -1;     // exit status, -1 when killed or not run
    std::string output;  // standard error and standard output
};

// Runs korvactl with the arguments, an environment without the tool's own
// variables plus extraEnv, and standard input from input.
inline ToolRun korvactl(const std::vector<std::string>& args,
                        const std::vector<std::string>& extraEnv = {},
                        const std::string& input = "")
{
    char outPath[] = "/tmp/korvactl-out-XXXXXX";
    const int out = mkstemp(outPath);
    char inPath[] = "/tmp/korvactl-in-XXXXXX";
    const int in = mkstemp(inPath);
    ToolRun run;
    if (out < 0 || in < 0) return run;
    // Writing leaves the offset at the end, and the child's standard input shares that offset, so
    // the file is rewound before the fork.
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return run;
    ::lseek(in, 0, SEEK_SET);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        // KORVA matches as a bare prefix, so a whole family of names goes; the others match up to
        // the equals sign, one name each.
        if (entry.rfind("KORVA", 0) == 0 || entry.rfind("keyDB=", 0) == 0 ||
            entry.rfind("certName=", 0) == 0 || entry.rfind("mcs=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const std::string program = std::string(KORVA_BINARY_DIR) + "/korvactl";
    const pid_t pid = fork();
    if (pid == 0) {
        // No terminal: "-password -" reads standard input.
        setsid();
        dup2(in, 0);
        dup2(out, 1);
        // Both streams share one file offset, so their output interleaves in the order written.
        dup2(out, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child; WIFEXITED is then false for it and run.status keeps its -1.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.output = slurp(outPath);
    ::close(out);
    ::close(in);
    ::unlink(outPath);
    ::unlink(inPath);
    return run;
}

}  // namespace filetest

#endif
