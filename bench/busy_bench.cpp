// Another session's round trips while korvad is busy for someone else:
//  - relational: one relational query that runs to its 5 s time limit (a
//    Like with the longest pattern allowed over 16 texts of 1 MiB);
//  - relational4: four such queries from four sessions at once;
//  - dirlist: Directory Lists of a directory of 100,000 names, back to back;
//  - tls: 1,000 peers that each send a whole TLS ClientHello and then
//    nothing, all at once, to a secure korvad; the round trips are a
//    connected TLS client's.
// The figures are the round trips' median and longest (ms), beside the
// anchor measured in the same run: the median round trip of the same
// server with nothing else going on.  With --base <build dir> the korvad
// of an older build takes its turn in each round (A B A B).
//   korva_busy_bench [--rounds 2] [--only relational,relational4,dirlist,tls] [--base <dir>]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_clients.h"
#include "bench_tls.h"
#include "database/DiscussionCommand.h"
#include "database/Statement.h"
#include "server/support/korvad_fixture.h"
#include "server/support/relational_session.h"
#include "server/support/tls_hello.h"

using namespace reltest;
using namespace relationaldb;
using benchclients::Clock;

namespace {

struct Trips {
    std::vector<double> ms;
    double median() const
    {
        if (ms.empty()) return -1;
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double longest() const { return ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end()); }
};

// The round trips of `probe` while busy() runs on other threads.
Trips whileBusy(DbClient& probe, const std::function<void()>& busy)
{
    Trips t;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        busy();
        done = true;
    });
    while (!done) {
        const double ms = roundTripMs(probe);
        if (ms < 0) break;
        t.ms.push_back(ms);
    }
    worker.join();
    return t;
}

double idleMedian(DbClient& probe)
{
    Trips t;
    for (int k = 0; k < 200; ++k) t.ms.push_back(roundTripMs(probe));
    return t.median();
}

std::string summaryLike(const std::string& pattern)
{
    return tokens(discussion::DiscussionCommand(
        new Like(new Field("Discussion.Summary"), new Expression(pattern))));
}

// ---- the servers of each scenario ---------------------------------------

bool seededStore(RelationalServer& s, const std::string& program)
{
    if (!program.empty()) s.server.setProgram(program);
    if (!s.initialiseStopped().empty()) return false;
    std::vector<std::string> r =
        sql(s.data(),
            "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 16) "
            "INSERT INTO Discussion SELECT k, replace(hex(zeroblob(524288)), '00', 'yy'), "
            "'u','f','i',1,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,1,NULL,NULL,-1,-1 FROM n;");
    if (!r.empty()) return false;
    r = sql(s.data(),
            "INSERT INTO ObjectDiscussion SELECT Id, 'm', 1, 'e' || Id, Id FROM "
            "Discussion;");
    return r.empty() && s.start().empty();
}

bool listedDirectory(korvatest::KorvadServer& s, const std::string& program, int names)
{
    if (!program.empty()) s.setProgram(program);
    if (!benchclients::startServer(s)) return false;
    const std::string dir = s.dataDir() + "/wide";
    ::mkdir(dir.c_str(), 0700);
    for (int i = 0; i < names; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/n%07d", i);
        const int fd = ::open((dir + name).c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// ---- scenarios -----------------------------------------------------------

Trips relational(RelationalServer& s, int queries)
{
    DbClient probe;
    if (!s.server.connect(probe).empty()) return {};
    std::vector<std::unique_ptr<DbClient>> askers;
    for (int k = 0; k < queries; ++k) {
        askers.push_back(std::make_unique<DbClient>());
        if (!s.server.connect(*askers.back()).empty()) return {};
    }
    const std::string slow = summaryLike("%" + std::string(998, 'y') + "z");
    return whileBusy(probe, [&] {
        std::vector<std::thread> running;
        for (auto& c : askers) running.emplace_back([&c, &slow] { ask(*c, slow); });
        for (std::thread& t : running) t.join();
    });
}

Trips dirlist(korvatest::KorvadServer& s)
{
    DbClient probe, lister;
    if (!s.connect(probe).empty() || !s.connect(lister).empty()) return {};
    return whileBusy(probe, [&] {
        for (int k = 0; k < 5; ++k) {
            Request r('F', 'H', 1);
            r.s("/wide");
            if (!call(lister, r).ok()) return;
        }
    });
}

// Peers that each send a ClientHello at once and then say nothing.
Trips helloPeers(korvatest::KorvadServer& s, int peers)
{
    DbClient probe;
    if (!s.connect(probe).empty()) return {};
    std::vector<int> fds = korvatest::connectPeers(s.port(), peers);
    korvatest::HelloPeers* hellos = nullptr;
    // Accepted before the hellos go out, so that they all arrive together.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Trips t = whileBusy(probe, [&] {
        hellos = korvatest::sendClientHellos(fds);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    });
    korvatest::dropHelloPeers(hellos);
    for (int fd : fds) ::close(fd);
    return t;
}

void print(const char* scenario, const char* build, const std::vector<Trips>& rounds,
           const std::vector<double>& anchors)
{
    std::vector<double> medians, longest, ratios;
    size_t count = 0;
    for (size_t k = 0; k < rounds.size(); ++k) {
        medians.push_back(rounds[k].median());
        longest.push_back(rounds[k].longest());
        if (anchors[k] > 0) ratios.push_back(rounds[k].longest() / anchors[k]);
        count += rounds[k].ms.size();
    }
    auto range = [](std::vector<double> v) {
        if (v.empty()) return std::string("-");
        std::sort(v.begin(), v.end());
        char t[96];
        std::snprintf(t, sizeof t, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
        return std::string(t);
    };
    std::printf(
        "%-12s %-5s round trips %6zu  median ms (min/med/max) %s  longest ms %s  "
        "idle anchor ms %s  longest/anchor %s\n",
        scenario, build, count, range(medians).c_str(), range(longest).c_str(),
        range(anchors).c_str(), range(ratios).c_str());
    std::fflush(stdout);
}

bool wanted(const std::string& only, const std::string& name)
{
    if (only.empty()) return true;
    std::istringstream in(only);
    for (std::string item; std::getline(in, item, ',');)
        if (item == name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 2;
    std::string only;
    std::string base;
    if (!benchclients::parseFlags(argc, argv,
                                  {{"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
                                   {"--only", [&](const char* v) { only = v; }},
                                   {"--base", [&](const char* v) { base = v; }}},
                                  "[--rounds 2] [--only relational,relational4,dirlist,tls] "
                                  "[--base <dir>]"))
        return 2;
    korvatest::raiseDescriptorLimit(8192);
    std::vector<std::string> builds = {""};
    if (!base.empty()) builds.push_back(base + "/korvad");
    auto label = [](const std::string& program) { return program.empty() ? "this" : "base"; };

    for (int queries : {1, 4}) {
        const char* name = queries == 1 ? "relational" : "relational4";
        if (!wanted(only, name)) continue;
        std::vector<std::unique_ptr<RelationalServer>> servers;
        for (const std::string& program : builds) {
            servers.push_back(std::make_unique<RelationalServer>());
            if (!seededStore(*servers.back(), program)) {
                std::fprintf(stderr, "%s: the seeded store did not start\n", name);
                return 1;
            }
        }
        std::vector<std::vector<Trips>> results(builds.size());
        std::vector<std::vector<double>> anchors(builds.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t b = 0; b < builds.size(); ++b) {
                DbClient idle;
                if (!servers[b]->server.connect(idle).empty()) return 1;
                anchors[b].push_back(idleMedian(idle));
                results[b].push_back(relational(*servers[b], queries));
            }
        }
        for (size_t b = 0; b < builds.size(); ++b)
            print(name, label(builds[b]), results[b], anchors[b]);
    }

    if (wanted(only, "dirlist")) {
        std::vector<std::unique_ptr<korvatest::KorvadServer>> servers;
        for (const std::string& program : builds) {
            servers.push_back(std::make_unique<korvatest::KorvadServer>());
            if (!listedDirectory(*servers.back(), program, 100000)) return 1;
        }
        std::vector<std::vector<Trips>> results(builds.size());
        std::vector<std::vector<double>> anchors(builds.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t b = 0; b < builds.size(); ++b) {
                DbClient idle;
                if (!servers[b]->connect(idle).empty()) return 1;
                anchors[b].push_back(idleMedian(idle));
                results[b].push_back(dirlist(*servers[b]));
            }
        }
        for (size_t b = 0; b < builds.size(); ++b)
            print("dirlist", label(builds[b]), results[b], anchors[b]);
    }

    if (wanted(only, "tls")) {
        // Last: from here on this process connects over TLS.
        benchtls::TlsSetUp tls;
        if (!tls.ok) return 1;
        tls.useForClients();
        std::vector<std::vector<Trips>> results(builds.size());
        std::vector<std::vector<double>> anchors(builds.size());
        for (int r = 0; r < rounds; ++r) {
            for (size_t b = 0; b < builds.size(); ++b) {
                // A fresh server each round: the silent peers stay until
                // their handshake time-out.
                korvatest::KorvadServer s;
                if (!builds[b].empty()) s.setProgram(builds[b]);
                s.setDescriptorLimit(8192);
                if (!s.start(tls.serverArgs(), {}, 0).empty() || !s.setCurrentDataFormat().empty())
                    return 1;
                DbClient idle;
                if (!s.connect(idle).empty()) return 1;
                anchors[b].push_back(idleMedian(idle));
                results[b].push_back(helloPeers(s, 1000));
            }
        }
        for (size_t b = 0; b < builds.size(); ++b)
            print("tls", label(builds[b]), results[b], anchors[b]);
    }
    return 0;
}
