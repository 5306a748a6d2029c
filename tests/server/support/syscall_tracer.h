#ifndef KORVA_TESTS_SERVER_SYSCALL_TRACER_H
#define KORVA_TESTS_SERVER_SYSCALL_TRACER_H
// Watches a running server's system calls from outside, as the kernel sees
// them: every thread of the process is traced (ptrace) from a thread of the
// tracer's own, since ptrace answers only the thread that attached.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <set>
#include <string>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>

namespace korvatest {

class SyscallTracer {
public:
    // Called on every entry to and return from a system call, on the
    // tracer's thread, while the calling thread waits.  False ends the
    // tracing at once and leaves the threads stopped (for a caller that
    // kills the process there).
    typedef std::function<bool(int tid, const __ptrace_syscall_info& info)> OnCall;

    // Returns once every thread of the process is traced.
    SyscallTracer(int pid, OnCall onCall)
        : pid_(pid), onCall_(std::move(onCall)), thread_([this] { run(); })
    {
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SyscallTracer() { finish(); }
    SyscallTracer(const SyscallTracer&) = delete;
    SyscallTracer& operator=(const SyscallTracer&) = delete;

    bool attached() const { return attached_; }
    // Lets the threads go on untraced (when onCall has not ended it).
    void finish()
    {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
    }

    // Bytes of the traced process's memory (fewer when it cannot be read).
    static std::string memory(int tid, unsigned long long address, size_t size)
    {
        std::string out(size, '\0');
        size_t done = 0;
        while (done < size) {
            iovec local{&out[done], size - done};
            iovec remote{reinterpret_cast<void*>(address + done), size - done};
            const ssize_t n = ::process_vm_readv(tid, &local, 1, &remote, 1, 0);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }
    // A text of the traced process, up to its NUL.
    static std::string text(int tid, unsigned long long address)
    {
        const std::string bytes = memory(tid, address, 4096);
        return bytes.substr(0, bytes.find('\0'));
    }

private:
    void run()
    {
        const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE;
        std::set<int> threads;
        if (DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/task").c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                const int tid = std::atoi(e->d_name);
                if (tid > 0 && ::ptrace(PTRACE_SEIZE, tid, 0, options) == 0) {
                    ::ptrace(PTRACE_INTERRUPT, tid, 0, 0);
                    threads.insert(tid);
                }
            }
            ::closedir(d);
        }
        attached_ = threads.count(pid_) != 0;
        bool stopping = !attached_;
        std::set<int> started;  // resumed at least once
        while (!threads.empty()) {
            if (!ready_ && started.size() == threads.size()) ready_ = true;
            if (stop_ && !stopping) {
                stopping = true;
                for (int tid : threads) ::ptrace(PTRACE_INTERRUPT, tid, 0, 0);
            }
            int status = 0;
            // Not blocking: an idle server may make no call for long, and the
            // end of the tracing must still be seen.
            const int tid = ::waitpid(-1, &status, __WALL | WNOHANG);
            if (tid == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            if (tid < 0) break;
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                threads.erase(tid);
                continue;
            }
            if (!WIFSTOPPED(status)) continue;
            const int event = status >> 16;
            int signal = 0;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
                    !onCall_(tid, info)) {
                    ready_ = true;
                    return;
                }
            } else if (event == 0 && WSTOPSIG(status) != SIGTRAP) {
                signal = WSTOPSIG(status);  // a signal for the server: passed on
            }
            // The new thread's number, read while the creator is stopped.
            unsigned long child = 0;
            if (event == PTRACE_EVENT_CLONE && ::ptrace(PTRACE_GETEVENTMSG, tid, 0, &child) == 0 &&
                child > 0) {
                threads.insert(static_cast<int>(child));
                started.insert(static_cast<int>(child));
            }
            if (stopping) {
                ::ptrace(PTRACE_DETACH, tid, 0, signal);
                threads.erase(tid);
                continue;
            }
            if (::ptrace(PTRACE_SYSCALL, tid, 0, signal) == 0) started.insert(tid);
        }
        ready_ = true;
    }

    int pid_;
    OnCall onCall_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> attached_{false};
    std::thread thread_;
};

}  // namespace korvatest

#endif
