// Durable commits of korvad against the file system itself, side by side
// in one run on one file system (the server's data directory):
//  - korvad: cycles of Open for writing in a new cache level, one 4 KiB
//    Write, Close, Cache Close, each client on its own file (policy 1, and
//    policy 2 which also keeps the old copy as the backup), with the files
//    at the top of the data directory and in a folder;
//  - raw: the least a durable replace of a 4 KiB file costs: write a
//    temporary file, fsync it, rename it over the file, fsync the directory,
//    in the same directory as korvad's files.
// With 1 and 10 clients (each its own process, started together).  The
// loops take turns in short slices (A B A B), so that a disk busier at one
// moment weighs on all alike.  With --before PATH a second korvad (an
// earlier build kept aside) runs beside this build's, its loops taking
// turns with the others.  Printed: cycles per second, and korvad / raw as
// min / median / max over the slices (each slice's korvad rate over the
// raw rate of the same round), and with --before this build's rate over
// the earlier build's, slice by slice.
//
//   build/release/bench/korva_commit_bench [--clients 1,10] [--seconds 10] [--slices 10]
//       [--before PATH] [--places top,folder] [--policies 1,2]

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

// Each slice's ratio of a's rate over b's in the same round.
std::vector<double> sliceRatios(const Tally& a, const Tally& b)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < a.rates.size() && i < b.rates.size(); ++i)
        if (b.rates[i] > 0) ratios.push_back(a.rates[i] / b.rates[i]);
    std::sort(ratios.begin(), ratios.end());
    return ratios;
}

// folder: "" for the top of the data directory, else "/name".
long korvadLoop(KorvadServer& server, const std::string& folder, int policy, int client,
                double seconds)
{
    DbClient c;
    if (!server.connect(c, "bench").empty()) return -1;
    const std::string name = folder + "/k" + std::to_string(policy) + "-" + std::to_string(client);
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

struct Server {
    std::string label;  // "korvad" or "before"
    KorvadServer* server;
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> clients = {1, 10};
    double seconds = 10.0;
    int slices = 10;
    std::string before;
    std::vector<std::string> places = {"top", "folder"};
    std::vector<int> policies = {1, 2};
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { clients = numbers(v); }},
        {"--seconds", [&](const char* v) { seconds = std::atof(v); }},
        {"--slices", [&](const char* v) { slices = std::max(1, std::atoi(v)); }},
        {"--before", [&](const char* v) { before = v; }},
        {"--policies", [&](const char* v) { policies = numbers(v); }},
        {"--places",
         [&](const char* v) {
             places.clear();
             std::string text = v;
             for (size_t at = 0; at <= text.size();) {
                 const size_t comma = std::min(text.find(',', at), text.size());
                 places.push_back(text.substr(at, comma - at));
                 at = comma + 1;
             }
         }},
    };
    const char* usage =
        "[--clients 1,10] [--seconds 10] [--slices 10] [--before PATH] [--places top,folder] "
        "[--policies 1,2]";
    if (!benchclients::parseFlags(argc, argv, flags, usage)) return 2;
    KorvadServer now;
    KorvadServer earlier;
    std::vector<Server> servers = {{"korvad", &now}};
    if (!before.empty()) {
        earlier.setProgram(before);
        servers.push_back({"before", &earlier});
    }
    for (Server& s : servers)
        if (!benchclients::startServer(*s.server)) return 1;
    std::printf("each figure over %.1f s in %d slices, the loops taking turns%s\n", seconds, slices,
                before.empty() ? "" : "; \"before\" is the build kept aside");

    const double slice = seconds / slices;
    bool failed = false;
    for (const std::string& place : places) {
        const std::string folder = place == "top" ? "" : "/bench";
        for (int n : clients) {
            std::map<std::string, Tally> t;
            std::vector<std::string> order = {"raw"};
            for (const Server& s : servers)
                for (int policy : policies)
                    order.push_back(s.label + " policy " + std::to_string(policy));
            for (int r = 0; r < slices; ++r) {
                together(
                    n, slice,
                    [&](int c, double d) { return rawLoop(now.dataDir() + folder, c, d); },
                    t["raw"]);
                for (const Server& s : servers)
                    for (int policy : policies)
                        together(
                            n, slice,
                            [&](int c, double d) {
                                return korvadLoop(*s.server, folder, policy, c, d);
                            },
                            t[s.label + " policy " + std::to_string(policy)]);
            }
            const Tally& raw = t["raw"];
            failed = failed || raw.failed;
            std::printf("%-6s %2d clients: raw write, fsync, rename, fsync dir: %8.1f cycles/s\n",
                        place.c_str(), n, raw.rate());
            for (size_t i = 1; i < order.size(); ++i) {
                const Tally& k = t[order[i]];
                failed = failed || k.failed;
                const std::vector<double> ratios = sliceRatios(k, raw);
                std::printf(
                    "%-6s %2d clients: %-16s %8.1f cycles/s  %.2fx raw (slices min %.2f median "
                    "%.2f max %.2f)\n",
                    place.c_str(), n, order[i].c_str(), k.rate(),
                    raw.rate() > 0 ? k.rate() / raw.rate() : 0.0,
                    ratios.empty() ? 0.0 : ratios.front(), median(ratios),
                    ratios.empty() ? 0.0 : ratios.back());
            }
            // This build over the one kept aside, slice by slice.
            if (!before.empty())
                for (int policy : policies) {
                    const std::string p = " policy " + std::to_string(policy);
                    const std::vector<double> ratios =
                        sliceRatios(t["korvad" + p], t["before" + p]);
                    if (ratios.empty()) continue;
                    std::printf(
                        "%-6s %2d clients: korvad / before%s: slices min %.2f median %.2f "
                        "max %.2f\n",
                        place.c_str(), n, p.c_str(), ratios.front(), median(ratios), ratios.back());
                }
            std::fflush(stdout);
        }
    }
    for (Server& s : servers) s.server->stop();
    return failed ? 1 : 0;
}
