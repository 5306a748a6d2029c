#ifndef KORVA_BENCH_BENCH_CLIENTS_H
#define KORVA_BENCH_BENCH_CLIENTS_H
// Shared by the benchmarks: option lists, timing and a run of n client
// processes that start together (the client side is single-threaded, so
// each concurrent client is its own process).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "server/support/file_requests.h"

namespace benchclients {

typedef std::chrono::steady_clock Clock;

// "1,10,100" as numbers.
inline std::vector<int> numbers(const std::string& text)
{
    std::vector<int> values;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::atoi(item.c_str()));
    return values;
}

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs work(index) in n forked processes released at once; work returns
// its count of operations or -1.  The sum of the counts and the seconds
// from the release to the last result; false when one failed.
inline bool clientsCount(int n, const std::function<long(int)>& work, long& total, double& elapsed)
{
    total = 0;
    elapsed = 0;
    int go[2];
    int results[2];
    if (::pipe(go) != 0 || ::pipe(results) != 0) return false;
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(results[0]);
            char c;
            if (::read(go[0], &c, 1) != 1) _exit(1);
            long count = work(i);
            ssize_t w = ::write(results[1], &count, sizeof count);
            _exit(w == sizeof count ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    const Clock::time_point start = Clock::now();
    std::string signal(static_cast<size_t>(n), 'g');
    bool failed =
        ::write(go[1], signal.data(), signal.size()) != static_cast<ssize_t>(signal.size());
    ::close(go[1]);
    for (int i = 0; i < n; ++i) {
        long count = -1;
        if (::read(results[0], &count, sizeof count) != sizeof count || count < 0)
            failed = true;
        else
            total += count;
    }
    elapsed = secondsSince(start);
    ::close(results[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return !failed;
}

// As clientsCount: operations per second over all of them, or -1 when one
// failed.
inline double clientsRun(int n, const std::function<long(int)>& work)
{
    long total = 0;
    double elapsed = 0;
    if (!clientsCount(n, work, total, elapsed) || elapsed <= 0) return -1;
    return static_cast<double>(total) / elapsed;
}

// One write-and-commit client: a 4 KiB file of its own written (Open in a
// new cache level under the backup policy, Write, Close, Cache Close) until
// the deadline; the count of cycles, or -1.
inline long commitCycles(korvatest::KorvadServer& server, int index, double seconds)
{
    KorvadProtocol::DbClient client;
    if (!server.connect(client, "bench").empty()) return -1;
    const std::string name = "/bench/c" + std::to_string(index) + ".dt";
    const std::string content = filetest::pattern(4096, static_cast<unsigned>(index));
    long cycles = 0;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        filetest::Reply o = filetest::open(client, name, "wb", 1, 2);
        if (!o.ok()) return -1;
        if (!filetest::write(client, o.integer(0), content).ok() ||
            !filetest::closeHandle(client, o.integer(0)).ok() ||
            !filetest::cache(client, 'C', 1).ok())
            return -1;
        ++cycles;
    }
    client.disconnect();
    return cycles;
}

typedef std::map<std::string, std::function<void(const char*)>> Flags;

// Applies "--name value" pairs; false (the usage printed) on anything else.
inline bool parseFlags(int argc, char** argv, const Flags& flags, const char* usage)
{
    for (int i = 1; i < argc; i += 2) {
        auto flag = flags.find(argv[i]);
        if (flag == flags.end() || i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
            return false;
        }
        flag->second(argv[i + 1]);
    }
    return true;
}

// Makes dir with n empty files named n0000000.dt and on; false when it
// cannot (also when dir exists).
inline bool fillDirectory(const std::string& dir, int n)
{
    if (::mkdir(dir.c_str(), 0700) != 0) return false;
    char name[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "/n%07d.dt", i);
        const int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// Starts korvad quietly with the data format set and a /bench directory;
// false (the reason printed) when it cannot.
inline bool startServer(korvatest::KorvadServer& server)
{
    const std::string started = server.start({}, {}, 0);
    if (!started.empty()) {
        std::fprintf(stderr, "korvad did not start: %s\n", started.c_str());
        return false;
    }
    if (const std::string e = server.setCurrentDataFormat(); !e.empty()) {
        std::fprintf(stderr, "set-up failed: %s\n", e.c_str());
        return false;
    }
    ::mkdir((server.dataDir() + "/bench").c_str(), 0700);
    return true;
}

}  // namespace benchclients

#endif
