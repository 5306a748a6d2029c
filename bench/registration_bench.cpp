// Cost of directory registration, against a private slapd:
//  (a) start-up time of korvad, from launch until a session is served, with
//      registration on (re-attaching to its entry) beside the same server
//      with the setting mvxEnabled removed (the anchor);
//  (b) round trip of a SetOption of "urlPrefix", which rewrites the
//      registered facility, beside a SetOption of a setting that touches no
//      directory (the anchor).
// Both cases of each figure run in the same run; ratios are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_clients.h"
#include "database/dbclient.h"
#include "directory/support/slapd_fixture.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace filetest;

namespace {

typedef std::chrono::steady_clock Clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Launch to first served session, ms; -1 on failure.
double startUp(KorvadServer& server)
{
    server.stop();
    server.reusePort();
    const Clock::time_point start = Clock::now();
    if (!server.start({}, {}, 0).empty()) return -1;
    DbClient c;
    if (!server.connect(c).empty()) return -1;
    return msSince(start);
}

double setOptionMs(KorvadServer& server, const char* name, int rounds)
{
    DbClient c;
    if (!server.connect(c).empty()) return -1;
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const std::string value = i % 2 ? "https://h:9/x" : "";
        const Clock::time_point start = Clock::now();
        if (c.setServerOption(name, value.c_str())) return -1;
        times.push_back(msSince(start));
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv)
{
    int rounds = 5, trips = 50;
    const benchclients::Flags flags = {
        {"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
        {"--trips", [&](const char* v) { trips = std::atoi(v); }},
    };
    if (!benchclients::parseFlags(argc, argv, flags, "[--rounds 5] [--trips 50]")) return 2;
    korvatest::Slapd slapd;
    if (!slapd.running()) {
        std::fprintf(stderr, "slapd did not start\n");
        return 1;
    }
    slapd.writeSettings();
    KorvadServer server;
    if (!benchclients::startServer(server)) return 1;
    {
        DbClient c;
        if (!server.connect(c).empty()) return 1;
        const std::vector<std::pair<const char*, std::string>> settings = {
            {"mvxEnabled", "True"},
            {"mvxHostName", "127.0.0.1"},
            {"mvxPortNumber", std::to_string(slapd.port())},
            {"databaseId", "bench"},
            {"databaseName", "bench"}};
        for (const auto& s : settings)
            if (c.setServerOption(s.first, s.second.c_str())) return 1;
    }
    std::vector<double> with, without;
    startUp(server);  // registers the first time
    for (int i = 0; i < rounds; ++i) with.push_back(startUp(server));
    const double urlPrefix = setOptionMs(server, "urlPrefix", trips);
    const double plain = setOptionMs(server, "benchNote", trips);
    {
        DbClient c;
        if (!server.connect(c).empty()) return 1;
        korvatest::Packet deleted =
            korvatest::exchange(c, korvatest::buildPacket('A', 'L', {"mvxEnabled"}));
        if (!deleted) return 1;
    }
    for (int i = 0; i < rounds; ++i) without.push_back(startUp(server));

    const double w = median(with), wo = median(without);
    std::printf("start-up to first served session (median of %d)\n", rounds);
    std::printf("  registration on   %8.1f ms\n", w);
    std::printf("  registration off  %8.1f ms   difference %.1f ms, ratio %.2f\n", wo, w - wo,
                w / wo);
    std::printf("SetOption round trip (median of %d)\n", trips);
    std::printf("  urlPrefix (registered)  %7.3f ms\n", urlPrefix);
    std::printf("  other setting           %7.3f ms   ratio %.2f\n", plain, urlPrefix / plain);
    return 0;
}
