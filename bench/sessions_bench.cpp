// Session throughput of korvad: N client sessions connect (full set-up with
// the handshake), then each makes a fixed number of small round trips (set
// a client option, read it back).  Reports round trips per second and the
// 50th and 99th percentile latency of one round trip.
//
// The server is a real korvad started on a fresh data directory.  Sessions
// are spread over worker processes (the client side is single-threaded per
// process); each worker drives its sessions in turn, so up to `workers`
// requests are in flight at once.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_tls.h"
#include "database/dbclient.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;

namespace {

// Measures each session count by forking workers that talk to the parent over two pipes each. A
// worker reports whether it connected, waits for a one-byte start signal, runs its round trips and
// sends back a count followed by the latencies. runOne times connecting and the round trips
// separately and merges the latencies into percentiles. main runs all plain sizes before the TLS
// ones, with a new server each time, and keeps the plain results for the ratios on the TLS lines.
typedef std::chrono::steady_clock Clock;

struct Options {
    std::vector<int> sessions = {1, 10, 100, 1000};
    int trips = 100;   // round trips per session
    int workers = 16;  // client processes
    bool plain = true;
    bool tls = true;
};

// atoi stops at the comma, so "1,10,100" gives 1, 10 and 100. A trailing comma adds nothing, an
// empty text gives an empty list, and an empty place between two commas gives 0.
std::vector<int> parseList(const char* text)
{
    std::vector<int> values;
    for (const char* p = text; *p;) {
        values.push_back(std::atoi(p));
        const char* comma = std::strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return values;
}

// A pipe may deliver fewer bytes than asked for, so this loops until length is reached. End of
// file counts as failure, which is how the parent notices a worker that exited early.
bool readAll(int fd, void* data, size_t length)
{
    char* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = ::read(fd, p, length);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One round trip: 'Y' sets the session's option, 'X' reads it.  Latency in
// microseconds, or -1 on failure.
long roundTrip(DbClient& client, char type, const std::string& value)
{
    // Setting takes the option's name and value, reading only its name, hence 2 or 1 arguments.
    dbp_packet* p = dbp_returnPacket('A', type, '0', '0', 0, 0, type == 'Y' ? 2 : 1);
    dbp_addStringArg(p, "bench");
    if (type == 'Y') dbp_addStringArg(p, value.c_str());
    const auto start = Clock::now();
    // getResponse takes the request through p and leaves the reply there, so the checks below look
    // at the reply. Only this call lies between the two clock readings; building and checking
    // packets is not timed.
    const char* error = client.getResponse(&p);
    const auto end = Clock::now();
    bool ok = !error && p && p->packetType == 'S';
    if (ok && type == 'X') {
        const dbp_arg* arg = dbp_getArg(p, 0);
        // A reply of the right type still fails if it holds another value than the one last set.
        ok = arg && arg->kind == 'S' && value == arg->value.string;
    }
    dbp_destroyPacket(p);
    if (!ok) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(end - start).count());
}

// A worker: connects its sessions, reports ready, waits for the start
// signal, runs the round trips and sends back every latency (int32 us; a
// negative value is a failure).
[[noreturn]] void worker(unsigned short port, int sessions, int trips, int toParent, int fromParent)
{
    std::vector<std::unique_ptr<DbClient>> clients;
    int status = 0;
    for (int i = 0; i < sessions && status == 0; ++i) {
        clients.emplace_back(new DbClient());
        if (clients.back()->connect(port, "127.0.0.1", "bench", "benchhost", -1, nullptr))
            status = 1;
    }
    // Sent on failure too, since the parent reads one status from each worker before it starts the
    // clock.
    writeAll(toParent, &status, sizeof status);
    char go = 0;
    // _exit skips the destructors and stdio buffers copied from the parent by fork. A normal exit
    // could print buffered output, such as the table header, a second time.
    if (status != 0 || !readAll(fromParent, &go, 1)) ::_exit(1);
    std::vector<int> latencies;
    // Reserved up front so that growing the vector does not disturb the timed loop.
    latencies.reserve(static_cast<size_t>(sessions) * trips);
    for (int t = 0; t < trips; ++t) {
        // Sessions are the inner loop, so each makes its trip t before any makes trip t + 1.
        for (int i = 0; i < sessions; ++i) {
            // t / 2 gives a set and the read after it the same value: for session 3, trips 0 and 1
            // use "3:0", trips 2 and 3 use "3:1". The index counts within this worker.
            const std::string value = std::to_string(i) + ":" + std::to_string(t / 2);
            latencies.push_back(
                static_cast<int>(roundTrip(*clients[i], t % 2 == 0 ? 'Y' : 'X', value)));
        }
    }
    const int count = static_cast<int>(latencies.size());
    // The count goes first because the parent sizes its buffer from it: 7 sessions of 100 trips
    // announce 700 latencies.
    writeAll(toParent, &count, sizeof count);
    writeAll(toParent, latencies.data(), latencies.size() * sizeof(int));
    // Done by hand, as _exit would not run the clients' destructors.
    for (auto& c : clients) c->disconnect();
    ::_exit(0);
}

struct Result {
    int sessions = 0;
    double connectSeconds = 0;
    long trips = 0;
    long failures = 0;
    double seconds = 0;
    double p50 = 0, p99 = 0;  // milliseconds
};

// False means that a pipe could not be made or a worker did not connect or report. Round trips
// that fail are only counted in result.
bool runOne(korvatest::KorvadServer& server, int sessions, const Options& options, Result& result)
{
    // No worker is left without a session: 10 sessions with 16 workers allowed use 10 processes.
    const int workers = std::max(1, std::min(options.workers, sessions));
    struct Child {
        int pid;
        int fromChild;
        int toChild;
    };
    std::vector<Child> children;
    const auto connectStart = Clock::now();
    for (int w = 0; w < workers; ++w) {
        // The remainder goes to the first workers: 100 sessions over 16 workers give four of them
        // 7 and twelve of them 6.
        const int mine = sessions / workers + (w < sessions % workers ? 1 : 0);
        // up carries status and latencies to the parent, down the start signal. The parent closes
        // its copy of up[1] before the next fork, so the worker alone holds the write end and its
        // exit shows as end of file.
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return false;
        int pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            // Never returns, so the child cannot go on into the fork loop.
            worker(server.port(), mine, options.trips, up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);
        children.push_back({pid, up[0], down[1]});
    }
    bool ok = true;
    // Waits for every worker, so no round trip starts while others are still connecting. The time
    // for forking is part of connectSeconds.
    for (Child& c : children) {
        int status = 1;
        if (!readAll(c.fromChild, &status, sizeof status) || status != 0) ok = false;
    }
    result.connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
    const auto start = Clock::now();
    for (Child& c : children) writeAll(c.toChild, "g", 1);
    std::vector<int> all;
    // Read in order of creation. A worker whose results fill its pipe waits here with its round
    // trips already done, so its latencies are not affected.
    for (Child& c : children) {
        int count = 0;
        if (!ok || !readAll(c.fromChild, &count, sizeof count)) {
            ok = false;
            continue;
        }
        std::vector<int> part(static_cast<size_t>(count));
        if (!readAll(c.fromChild, part.data(), part.size() * sizeof(int))) {
            ok = false;
            continue;
        }
        all.insert(all.end(), part.begin(), part.end());
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (Child& c : children) {
        ::close(c.fromChild);
        ::close(c.toChild);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
    }
    result.sessions = sessions;
    // Failures arrive as negative numbers and are kept out of both the trip count and the
    // percentiles.
    std::vector<int> good;
    for (int v : all) {
        if (v < 0)
            ++result.failures;
        else
            good.push_back(v);
    }
    result.trips = static_cast<long>(good.size());
    std::sort(good.begin(), good.end());
    if (!good.empty()) {
        // With 1000 good trips these are the sorted entries 500 and 990; with one trip both are
        // entry 0. Dividing by 1000 turns microseconds into milliseconds.
        result.p50 = good[good.size() / 2] / 1000.0;
        result.p99 = good[std::min(good.size() - 1, good.size() * 99 / 100)] / 1000.0;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sessions") == 0)
            options.sessions = parseList(argv[i + 1]);
        else if (std::strcmp(argv[i], "--trips") == 0)
            options.trips = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--workers") == 0)
            options.workers = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--tls") == 0) {
            // both (default), only or off
            options.plain = std::strcmp(argv[i + 1], "only") != 0;
            // "only" turns plain off, "off" turns TLS off, and any other word leaves both on.
            options.tls = std::strcmp(argv[i + 1], "off") != 0;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--sessions 1,10,100,1000] [--trips N] [--workers N] "
                         "[--tls both|only|off]\n",
                         argv[0]);
            return 2;
        }
    }
    // The largest size decides: 1000 sessions need a limit of 2256. Checking here stops the
    // program before any server is started.
    const int most = *std::max_element(options.sessions.begin(), options.sessions.end());
    const long limit = korvatest::raiseDescriptorLimit(2L * most + 256);
    if (limit < 2L * most + 256) {
        std::fprintf(stderr, "descriptor limit %ld is too low for %d sessions\n", limit, most);
        return 2;
    }

    std::printf("%5s %9s %8s %10s %12s %9s %12s %9s %9s %9s\n", "mode", "sessions", "workers",
                "connect_s", "handshakes/s", "trips", "trips/s", "p50_ms", "p99_ms", "failures");
    benchtls::TlsSetUp tls;
    if (options.tls && !tls.ok) {
        std::fprintf(stderr, "certificates not made\n");
        return 1;
    }
    std::vector<Result> plainResults;
    for (int pass = 0; pass < 2; ++pass) {
        const bool secure = pass == 1;
        if ((secure && !options.tls) || (!secure && !options.plain)) continue;
        // The TLS client set-up is process-wide: the plain runs come first.
        if (secure) tls.useForClients();
        for (size_t k = 0; k < options.sessions.size(); ++k) {
            const int sessions = options.sessions[k];
            // A fresh server per size, so that earlier sessions do not linger.
            korvatest::KorvadServer server;
            std::string error =
                server.start(secure ? tls.serverArgs() : std::vector<std::string>{}, {}, 0);
            // Skipped when the start failed, so the message printed is that of the first error.
            if (error.empty()) error = server.setCurrentDataFormat();
            if (!error.empty()) {
                std::fprintf(stderr, "korvad: %s\n", error.c_str());
                return 1;
            }
            Result r;
            if (!runOne(server, sessions, options, r)) {
                std::fprintf(stderr, "run with %d sessions failed\n", sessions);
                return 1;
            }
            std::printf("%5s %9d %8d %10.2f %12.0f %9ld %12.0f %9.3f %9.3f %9ld",
                        secure ? "tls" : "plain", r.sessions,
                        std::max(1, std::min(options.workers, sessions)), r.connectSeconds,
                        r.sessions / r.connectSeconds, r.trips, r.trips / r.seconds, r.p50, r.p99,
                        r.failures);
            // Both passes go through the sizes in the same order, so index k is the plain run of
            // the same size. With "only" the list is empty and no ratio is printed.
            if (secure && k < plainResults.size()) {
                const Result& p = plainResults[k];
                std::printf("  tls/plain: handshakes %.2f, trips %.2f",
                            (r.sessions / r.connectSeconds) / (p.sessions / p.connectSeconds),
                            (r.trips / r.seconds) / (p.trips / p.seconds));
            }
            std::printf("\n");
            if (!secure) plainResults.push_back(r);
            std::fflush(stdout);
        }
    }
    return 0;
}
