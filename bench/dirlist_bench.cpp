// Directory List of directories of 1,000, 100,000 and 1,000,000 names:
// microseconds per name from the request to the last name in, beside this
// program's own opendir/readdir walk of the same directory in the same
// round.  With --base <build dir> the korvad of an older build takes its
// turn in every round too.  Prints min / median / max over the rounds, and
// the per-name cost of each size against the smallest.
//   korva_dirlist_bench [--names 1000,100000,1000000] [--rounds 5] [--base <dir>]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;

namespace {

typedef std::chrono::steady_clock Clock;

// Names listed by korvad per second of the request, or -1; *names set.
double listOnce(DbClient& client, const std::string& path, long* names)
{
    const Clock::time_point start = Clock::now();
    filetest::Request request('F', 'H', 1);
    request.s(path);
    if (!filetest::post(client, request).empty()) return -1;
    long got = 0;
    // Listings may come in several packets; the last one answers the request.
    for (;;) {
        filetest::Reply r = filetest::await(client, 300);
        if (!r.ok()) return -1;
        got += static_cast<long>(r.p->argCount);
        if (r.p->replyClass == 'F' && r.p->replyType == 'H') break;
    }
    *names = got;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double readdirOnce(const std::string& dir, long* names)
{
    const Clock::time_point start = Clock::now();
    long got = 0;
    std::vector<std::string> kept;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            kept.emplace_back(e->d_name);
            ++got;
        }
        ::closedir(d);
    }
    *names = got;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string stats(std::vector<double> v, const char* format = "%.3f / %.3f / %.3f")
{
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char t[96];
    std::snprintf(t, sizeof t, format, v.front(), v[v.size() / 2], v.back());
    return t;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {1000, 100000, 1000000};
    int rounds = 5;
    std::string base;
    if (!benchclients::parseFlags(
            argc, argv,
            {{"--names", [&](const char* v) { sizes = benchclients::numbers(v); }},
             {"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
             {"--base", [&](const char* v) { base = v; }}},
            "[--names 1000,100000,1000000] [--rounds 5] [--base <dir>]"))
        return 2;
    korvatest::KorvadServer server;
    korvatest::KorvadServer older;
    if (!base.empty()) older.setProgram(base + "/korvad");
    // One server per data directory: each lists directories of its own.
    for (korvatest::KorvadServer* s : {&server, &older}) {
        if (s == &older && base.empty()) continue;
        if (!benchclients::startServer(*s)) return 1;
        for (int n : sizes)
            if (!benchclients::fillDirectory(s->dataDir() + "/bench/d" + std::to_string(n), n)) {
                std::fprintf(stderr, "could not make %d files\n", n);
                return 1;
            }
    }
    DbClient client;
    DbClient olderClient;
    if (!server.connect(client, "bench").empty() ||
        (!base.empty() && !older.connect(olderClient, "bench").empty())) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    int status = 0;
    std::printf("%-9s %-28s %-28s %-28s\n", "names", "korvad us/name", "readdir us/name",
                base.empty() ? "" : "base us/name");
    std::vector<double> firstOwn, firstBase;
    for (size_t k = 0; k < sizes.size(); ++k) {
        const int n = sizes[k];
        const std::string path = "/bench/d" + std::to_string(n);
        std::vector<double> own, raw, before;
        for (int round = 0; round < rounds; ++round) {
            long listed = 0, walked = 0, beforeListed = 0;
            const double us = listOnce(client, path, &listed);
            const double r = readdirOnce(server.dataDir() + path, &walked);
            const double b = base.empty() ? 0 : listOnce(olderClient, path, &beforeListed);
            if (us < 0 || b < 0 || listed != n + 2 || (!base.empty() && beforeListed != n + 2))
                status = 1;
            own.push_back(us / n);
            raw.push_back(r / n);
            if (!base.empty()) before.push_back(b / n);
        }
        if (k == 0) {
            firstOwn = own;
            firstBase = before;
        }
        std::printf("%-9d %-28s %-28s %-28s\n", n, stats(own).c_str(), stats(raw).c_str(),
                    stats(before).c_str());
        if (k > 0)
            std::printf(
                "  per name against %d names (medians): korvad %.2f%s\n", sizes[0],
                median(own) / median(firstOwn),
                base.empty()
                    ? ""
                    : (", base " + std::to_string(median(before) / median(firstBase))).c_str());
        std::fflush(stdout);
    }
    client.disconnect();
    if (!base.empty()) olderClient.disconnect();
    server.stop();
    if (!base.empty()) older.stop();
    return status;
}
