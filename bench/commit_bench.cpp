// Durable commits of korvad against the file system itself, side by side
// in one run on one file system (the server's data directory):
//  - korvad: cycles of Open for writing in a new cache level, one 4 KiB
//    Write, Close, Cache Close, each client on its own file (policy 1, and
//    policy 2 which also keeps the old copy as the backup);
//  - raw: the least a durable replace of a 4 KiB file costs: write a
//    temporary file, fsync it, rename it over the file, fsync the directory.
// With 1 and 10 clients (each its own process, started together).  The
// three loops take turns in short slices.  Printed: cycles per second, the
// ratios korvad / raw (over the whole time and the median of the slices)
// and korvad at 10 clients / korvad at 1 client.
//
//   build/release/bench/korva_commit_bench [--clients 1,10] [--seconds 10] [--slices 10]

#include <algorithm>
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

#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using namespace filetest;

namespace {

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<int> numbers(const std::string& text)
{
    std::vector<int> values;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) values.push_back(std::atoi(item.c_str()));
    return values;
}

// One client's loop: cycles done before the deadline, or -1.
typedef std::function<long(int client, double seconds)> Loop;

struct Tally {
    long cycles = 0;
    double seconds = 0;
    std::vector<double> rates;  // of each slice
    bool failed = false;
    double rate() const { return seconds > 0 ? static_cast<double>(cycles) / seconds : 0; }
};

// n processes run the loop together for one slice of time; added to tally.
void together(int n, double seconds, const Loop& loop, Tally& tally)
{
    int go[2];
    int results[2];
    if (::pipe(go) != 0 || ::pipe(results) != 0) {
        tally.failed = true;
        return;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(results[0]);
            char c;
            if (::read(go[0], &c, 1) != 1) _exit(1);
            const long cycles = loop(i, seconds);
            _exit(::write(results[1], &cycles, sizeof cycles) == sizeof cycles ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    const Clock::time_point start = Clock::now();
    const std::string signal(static_cast<size_t>(n), 'g');
    if (::write(go[1], signal.data(), signal.size()) != static_cast<ssize_t>(signal.size()))
        tally.failed = true;
    ::close(go[1]);
    long total = 0;
    for (int i = 0; i < n; ++i) {
        long cycles = -1;
        if (::read(results[0], &cycles, sizeof cycles) != sizeof cycles || cycles < 0)
            tally.failed = true;
        else
            total += cycles;
    }
    const double elapsed = secondsSince(start);
    ::close(results[0]);
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    tally.cycles += total;
    tally.seconds += elapsed;
    tally.rates.push_back(static_cast<double>(total) / elapsed);
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median over the slices of a's rate over b's in the same round.
double medianRatio(const Tally& a, const Tally& b)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < a.rates.size() && i < b.rates.size(); ++i)
        if (b.rates[i] > 0) ratios.push_back(a.rates[i] / b.rates[i]);
    return median(ratios);
}

long korvadLoop(KorvadServer& server, int policy, int client, double seconds)
{
    DbClient c;
    if (!server.connect(c, "bench").empty()) return -1;
    const std::string name = "/bench/k" + std::to_string(policy) + "-" + std::to_string(client);
    const std::string content = pattern(4096, static_cast<unsigned>(client));
    long cycles = 0;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        Reply o = open(c, name + ".dt", "wb", 1, policy);
        if (!o.ok() || !write(c, o.integer(0), content).ok() ||
            !closeHandle(c, o.integer(0)).ok() || !cache(c, 'C', 1).ok())
            return -1;
        ++cycles;
    }
    c.disconnect();
    return cycles;
}

long rawLoop(const std::string& dir, int client, double seconds)
{
    const std::string target = dir + "/raw-" + std::to_string(client);
    const std::string temporary = target + ".new";
    const std::string content = pattern(4096, static_cast<unsigned>(client));
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd < 0) return -1;
    long cycles = 0;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return -1;
        const bool ok =
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fsync(fd) == 0;
        ::close(fd);
        if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0 || ::fsync(dirFd) != 0)
            return -1;
        ++cycles;
    }
    ::close(dirFd);
    return cycles;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> clients = {1, 10};
    double seconds = 10.0;
    int slices = 10;
    const std::map<std::string, std::function<void(const char*)>> flags = {
        {"--clients", [&](const char* v) { clients = numbers(v); }},
        {"--seconds", [&](const char* v) { seconds = std::atof(v); }},
        {"--slices", [&](const char* v) { slices = std::max(1, std::atoi(v)); }},
    };
    for (int i = 1; i < argc; i += 2) {
        auto flag = flags.find(argv[i]);
        if (flag == flags.end() || i + 1 >= argc) {
            std::fprintf(stderr, "usage: %s [--clients 1,10] [--seconds 10] [--slices 10]\n",
                         argv[0]);
            return 2;
        }
        flag->second(argv[i + 1]);
    }
    KorvadServer server;
    if (const std::string e = server.start({}, {}, 0); !e.empty()) {
        std::fprintf(stderr, "korvad did not start: %s\n", e.c_str());
        return 1;
    }
    if (const std::string e = server.setCurrentDataFormat(); !e.empty()) {
        std::fprintf(stderr, "set-up failed: %s\n", e.c_str());
        return 1;
    }
    const std::string dir = server.dataDir() + "/bench";
    ::mkdir(dir.c_str(), 0700);
    std::printf(
        "data directory %s; each figure over %.1f s in %d slices, the three loops taking "
        "turns\n",
        dir.c_str(), seconds, slices);

    // The loops take turns slice by slice, so that a disk that is busier
    // at one moment than another weighs on all of them alike.
    const double slice = seconds / slices;
    std::map<int, std::map<std::string, Tally>> tallies;
    bool failed = false;
    for (int n : clients) {
        std::map<std::string, Tally>& t = tallies[n];
        for (int s = 0; s < slices; ++s) {
            together(
                n, slice, [&](int c, double d) { return rawLoop(dir, c, d); }, t["raw"]);
            for (int policy : {1, 2})
                together(
                    n, slice, [&](int c, double d) { return korvadLoop(server, policy, c, d); },
                    t["policy " + std::to_string(policy)]);
        }
        const Tally& raw = t["raw"];
        std::printf("%2d clients: raw write, fsync, rename, fsync dir: %8.1f cycles/s\n", n,
                    raw.rate());
        for (int policy : {1, 2}) {
            const std::string key = "policy " + std::to_string(policy);
            const Tally& k = t[key];
            failed = failed || k.failed || raw.failed;
            std::printf(
                "%2d clients: korvad write and commit, %s: %8.1f cycles/s  %.2fx raw "
                "(median of slices %.2fx)",
                n, key.c_str(), k.rate(), raw.rate() > 0 ? k.rate() / raw.rate() : 0.0,
                medianRatio(k, raw));
            if (n != 1 && tallies.count(1) && tallies[1][key].rate() > 0)
                std::printf("  %.2fx its 1-client rate", k.rate() / tallies[1][key].rate());
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    server.stop();
    return failed ? 1 : 0;
}
