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
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_clients.h"
#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using namespace filetest;
using benchclients::Clock;
using benchclients::numbers;
using benchclients::secondsSince;

namespace {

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
    long total = 0;
    double elapsed = 0;
    if (!benchclients::clientsCount(
            n, [&](int i) { return loop(i, seconds); }, total, elapsed))
        tally.failed = true;
    tally.cycles += total;
    tally.seconds += elapsed;
    tally.rates.push_back(elapsed > 0 ? static_cast<double>(total) / elapsed : 0);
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
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { clients = numbers(v); }},
        {"--seconds", [&](const char* v) { seconds = std::atof(v); }},
        {"--slices", [&](const char* v) { slices = std::max(1, std::atoi(v)); }},
    };
    if (!benchclients::parseFlags(argc, argv, flags,
                                  "[--clients 1,10] [--seconds 10] [--slices 10]"))
        return 2;
    KorvadServer server;
    if (!benchclients::startServer(server)) return 1;
    const std::string dir = server.dataDir() + "/bench";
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
