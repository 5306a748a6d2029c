// Codepage renaming of file names through korvad (File request 'P'), for
// a growing number of names in one directory, with two kinds of new names:
//  - fresh: every name gets a name no file has (n -> n + "-x");
//  - chain: every name takes the name of the next one (f0 -> f1 -> ... ->
//    fN, listed in byte order, so each rename waits for the one after it).
// For each size the figures are: the listing request and the longest round
// trip of a second session that sends File Exists requests meanwhile, the
// renaming request (until its final reply) and that session's longest
// round trip meanwhile, and, as the anchor measured in the
// same run, the same renames done by rename(2) alone.  Growth is the time
// over that of the first size; linear growth keeps time per name flat.
//
// Each size runs on a fresh korvad (the conversion table lives as long as
// the server).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Zero-padded so that byte order is numeric order.
std::string fileName(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "f%07d", i);
    return text;
}

bool makeFiles(const std::string& directory, int n)
{
    if (::mkdir(directory.c_str(), 0700) != 0) return false;
    for (int i = 0; i < n; ++i) {
        const int fd = ::open((directory + "/" + fileName(i)).c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// The new name of file i.
std::string newName(bool chain, int i) { return chain ? fileName(i + 1) : fileName(i) + "-x"; }

// The anchor: the same renames by rename(2), in an order that replaces
// nothing (a chain from its end).
double plainRenames(const std::string& directory, int n, bool chain)
{
    const Clock::time_point start = Clock::now();
    for (int k = 0; k < n; ++k) {
        const int i = chain ? n - 1 - k : k;
        const std::string from = directory + "/" + fileName(i);
        const std::string to = directory + "/" + newName(chain, i);
        if (::rename(from.c_str(), to.c_str()) != 0) return -1;
    }
    return secondsSince(start);
}

// A second session sending File Exists until the pipe closes; writes the
// longest round trip (seconds) and the count of round trips.
pid_t startProber(KorvadServer& server, int readyPipe, int stopPipe, int stopEnd, int resultPipe)
{
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(stopEnd);  // the pipe closes when the parent's end closes
    DbClient client;
    const bool connected = server.connect(client, "prober").empty();
    const char ready = connected ? 'y' : 'n';
    if (::write(readyPipe, &ready, 1) != 1 || !connected) _exit(1);
    double longest = 0;
    long trips = 0;
    for (;;) {
        pollfd p{stopPipe, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        const Clock::time_point start = Clock::now();
        Request r('F', 'E', 2);
        r.s("/").i(1);
        if (!call(client, r).ok()) _exit(1);
        const double took = secondsSince(start);
        if (took > longest) longest = took;
        ++trips;
    }
    client.disconnect();
    const double out[2] = {longest, static_cast<double>(trips)};
    _exit(::write(resultPipe, out, sizeof out) == sizeof out ? 0 : 1);
}

// A second session probing while one request of the converter runs.
class Probe {
public:
    bool start(KorvadServer& server)
    {
        if (::pipe(ready_) != 0 || ::pipe(stop_) != 0 || ::pipe(result_) != 0) return false;
        pid_ = startProber(server, ready_[1], stop_[0], stop_[1], result_[1]);
        char answer = 'n';
        return ::read(ready_[0], &answer, 1) == 1 && answer == 'y';
    }
    // The longest round trip (seconds) and the count of round trips.
    void stop(double& longest, long& trips)
    {
        ::close(stop_[1]);
        double out[2] = {-1, 0};
        if (::read(result_[0], out, sizeof out) == sizeof out) {
            longest = out[0];
            trips = static_cast<long>(out[1]);
        }
        ::waitpid(pid_, nullptr, 0);
        for (int fd : {ready_[0], ready_[1], stop_[0], result_[0], result_[1]}) ::close(fd);
    }

private:
    int ready_[2] = {-1, -1}, stop_[2] = {-1, -1}, result_[2] = {-1, -1};
    pid_t pid_ = -1;
};

struct Figures {
    double listing = -1;
    double listingTrip = -1;
    double renaming = -1;
    int progressReplies = 0;
    double longestTrip = -1;
    long trips = 0;
    double plain = -1;
};

Figures run(int n, bool chain)
{
    Figures f;
    KorvadServer server;
    if (!server.start({}, {}, 0).empty() || !server.setCurrentDataFormat().empty()) return f;
    if (!makeFiles(server.dataDir() + "/conf", n)) return f;

    DbClient client;
    if (!server.connect(client, "converter").empty()) return f;
    Probe listingProbe;
    if (!listingProbe.start(server)) return f;
    Clock::time_point start = Clock::now();
    Request listing('F', 'P', 0);
    Reply listed = call(client, listing);
    f.listing = secondsSince(start);
    long listingTrips = 0;
    listingProbe.stop(f.listingTrip, listingTrips);
    if (!listed.ok() || listed.p->argCount != static_cast<unsigned>(n) + 2) return Figures();

    Probe probe;
    if (!probe.start(server)) return Figures();
    // The table is in byte order, and so are the names made above.
    Request renaming('F', 'P', static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) renaming.s(newName(chain, i));
    start = Clock::now();
    if (!post(client, renaming).empty()) return Figures();
    for (;;) {
        Reply r = await(client, 120);
        if (!r.ok()) return Figures();
        if (r.p->argCount == 0) break;
        ++f.progressReplies;
    }
    f.renaming = secondsSince(start);
    probe.stop(f.longestTrip, f.trips);
    client.disconnect();

    const std::string plainDir = server.dataDir() + "/plain";
    if (makeFiles(plainDir, n)) f.plain = plainRenames(plainDir, n, chain);
    server.stop();
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes = {20000, 40000, 80000};
    const benchclients::Flags flags = {
        {"--names", [&](const char* v) { sizes = numbers(v); }},
    };
    if (!benchclients::parseFlags(argc, argv, flags, "[--names 20000,40000,80000]")) return 2;
    bool failed = false;
    for (const bool chain : {false, true}) {
        double first = 0;
        int firstSize = 0;
        for (int n : sizes) {
            const Figures f = run(n, chain);
            const char* kind = chain ? "chain" : "fresh";
            if (f.renaming < 0) {
                std::printf("%s %6d names: FAILED\n", kind, n);
                failed = true;
                continue;
            }
            if (firstSize == 0) {
                first = f.renaming;
                firstSize = n;
            }
            const double growth = f.renaming / first;
            std::printf(
                "%s %6d names: listing %6.3f s (other session's longest round trip %.1f ms), "
                "renaming %6.3f s (%5.2f us/name, "
                "x%.2f for x%.1f names, %d progress replies), rename(2) alone %6.3f s "
                "(server/plain %.2f), other session: %ld round trips, longest %.1f ms\n",
                kind, n, f.listing, f.listingTrip * 1e3, f.renaming, f.renaming * 1e6 / n, growth,
                static_cast<double>(n) / firstSize, f.progressReplies, f.plain,
                f.plain > 0 ? f.renaming / f.plain : 0.0, f.trips, f.longestTrip * 1e3);
            std::fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
