// How long one session's work holds every other session, on the real
// korvad:
//  - commit: a session stages n files (n = 5,000 and 20,000, in 40 items)
//    in one cache level and closes it; meanwhile another session sends
//    cheap requests (a shared lock) one after another, and its worst round
//    trip during the commit is the figure, beside the commit's own time;
//  - print: a Directory List of 100,000 names, from the request to the last
//    name in, on a server logging at level 3 (every packet with its
//    arguments) and on one at level 1.
// With --before PATH an older korvad takes its turn in every round beside
// this build's (A B A B).  Printed: min / median / max over the rounds.
// Run it with KORVA_TEST_TMPDIR=/dev/shm: on a disk the flushes of every
// staged copy would make a 20,000-file round take minutes.
//
//   build/release/bench/korva_stalls_bench [--files 5000,20000] [--names 100000]
//       [--rounds 5] [--before PATH] [--only commit,print]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_stats.h"
#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using namespace filetest;
using korvatest::KorvadServer;

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Commit {
    double worstMs = 0;   // another session's worst round trip
    double commitMs = 0;  // Cache Close to its reply
};

// One commit of n new files in a folder of its own; false when a request failed.
bool commitRound(KorvadServer& server, int n, const std::string& folder, Commit* out)
{
    const int items = 40;
    ::mkdir((server.dataDir() + folder).c_str(), 0700);
    for (int k = 0; k < items; ++k)
        ::mkdir((server.dataDir() + folder + "/i" + std::to_string(k)).c_str(), 0700);
    DbClient writer, prober;
    if (!server.connect(writer, "writer").empty() || !server.connect(prober, "prober").empty())
        return false;
    const std::string content = pattern(512, 7);
    for (int i = 0; i < n; ++i) {
        const std::string name =
            folder + "/i" + std::to_string(i % items) + "/f" + std::to_string(i) + ".dt";
        Reply o = open(writer, name, "wb", i == 0 ? 1 : -1, 1);
        if (!o.ok() || !write(writer, o.integer(0), content).ok() ||
            !closeHandle(writer, o.integer(0)).ok())
            return false;
    }
    std::atomic<bool> done(false), started(false), failed(false);
    double worst = 0;
    std::thread probe([&] {
        while (!done) {
            const double ms = roundTripMs(prober);
            if (ms < 0) {
                failed = true;
                break;
            }
            if (started) worst = std::max(worst, ms);
        }
    });
    ::usleep(20000);
    started = true;
    const Clock::time_point t0 = Clock::now();
    const bool posted = postCacheClose(writer, 1).empty();
    Reply r = posted ? await(writer, 900) : Reply();
    out->commitMs = msSince(t0);
    done = true;
    probe.join();
    out->worstMs = worst;
    writer.disconnect();
    prober.disconnect();
    return posted && r.ok() && !failed;
}

// Milliseconds of one Directory List, or -1.
double listOnce(DbClient& client, const std::string& path, long expected)
{
    const Clock::time_point start = Clock::now();
    Request request('F', 'H', 1);
    request.s(path);
    if (!post(client, request).empty()) return -1;
    long got = 0;
    for (;;) {
        Reply r = await(client, 300);
        if (!r.ok()) return -1;
        got += static_cast<long>(r.p->argCount);
        if (r.p->replyClass == 'F' && r.p->replyType == 'H') break;
    }
    return got == expected ? msSince(start) : -1;
}

struct Side {
    std::string label;
    std::string program;  // empty: this build's
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {5000, 20000};
    int names = 100000;
    int rounds = 5;
    std::string before;
    std::string only = "commit,print";
    if (!benchclients::parseFlags(
            argc, argv,
            {{"--files", [&](const char* v) { sizes = benchclients::numbers(v); }},
             {"--names", [&](const char* v) { names = std::atoi(v); }},
             {"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
             {"--before", [&](const char* v) { before = v; }},
             {"--only", [&](const char* v) { only = v; }}},
            "[--files 5000,20000] [--names 100000] [--rounds 5] [--before PATH] "
            "[--only commit,print]"))
        return 2;
    std::vector<Side> sides = {{"korvad", ""}};
    if (!before.empty()) sides.push_back({"before", before});
    int status = 0;

    if (only.find("commit") != std::string::npos) {
        std::vector<std::unique_ptr<KorvadServer>> servers;
        for (const Side& side : sides) {
            servers.emplace_back(new KorvadServer);
            if (!side.program.empty()) servers.back()->setProgram(side.program);
            if (!benchclients::startServer(*servers.back())) return 1;
        }
        for (int n : sizes) {
            std::vector<std::vector<double>> worst(sides.size()), took(sides.size());
            for (int round = 0; round < rounds; ++round)
                for (size_t s = 0; s < sides.size(); ++s) {
                    Commit c;
                    const std::string folder =
                        "/bench/c" + std::to_string(n) + "-" + std::to_string(round);
                    if (!commitRound(*servers[s], n, folder, &c)) {
                        std::fprintf(stderr, "%s: a commit of %d files failed\n",
                                     sides[s].label.c_str(), n);
                        status = 1;
                        continue;
                    }
                    worst[s].push_back(c.worstMs);
                    took[s].push_back(c.commitMs);
                }
            for (size_t s = 0; s < sides.size(); ++s)
                std::printf(
                    "commit of %5d files, %-6s: worst round trip of another session "
                    "%s ms; commit %s ms\n",
                    n, sides[s].label.c_str(), benchstats::minMedianMax(worst[s]).c_str(),
                    benchstats::minMedianMax(took[s]).c_str());
            std::fflush(stdout);
        }
        for (auto& s : servers) s->stop();
    }

    if (only.find("print") != std::string::npos) {
        struct Logged {
            const Side* side;
            int level;
            std::unique_ptr<KorvadServer> server;
            DbClient client;
            std::vector<double> ms;
        };
        std::vector<std::unique_ptr<Logged>> runs;
        for (const Side& side : sides)
            for (int level : {3, 1}) {
                std::unique_ptr<Logged> run(new Logged);
                run->side = &side;
                run->level = level;
                run->server.reset(new KorvadServer);
                if (!side.program.empty()) run->server->setProgram(side.program);
                const std::string started = run->server->start({}, {}, level);
                if (!started.empty() || !run->server->setCurrentDataFormat().empty()) {
                    std::fprintf(stderr, "korvad did not start: %s\n", started.c_str());
                    return 1;
                }
                ::mkdir((run->server->dataDir() + "/bench").c_str(), 0700);
                if (!benchclients::fillDirectory(run->server->dataDir() + "/bench/names", names) ||
                    !run->server->connect(run->client, "bench").empty()) {
                    std::fprintf(stderr, "set-up failed\n");
                    return 1;
                }
                runs.push_back(std::move(run));
            }
        for (int round = 0; round < rounds; ++round)
            for (auto& run : runs) {
                const double ms = listOnce(run->client, "/bench/names", names + 2);
                if (ms < 0) {
                    status = 1;
                    continue;
                }
                run->ms.push_back(ms);
            }
        for (auto& run : runs)
            std::printf("list of %d names, %-6s log level %d: %s ms\n", names,
                        run->side->label.c_str(), run->level,
                        benchstats::minMedianMax(run->ms).c_str());
        for (auto& run : runs) {
            run->client.disconnect();
            run->server->stop();
        }
    }
    return status;
}
