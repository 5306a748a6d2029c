// A File Stream of one large file through the project's client, beside one
// stream of the same size over loopback in the same run: plain beside a raw
// TCP socket pair of this program, TLS beside a raw OpenSSL pair (one thread
// writes 64 KiB blocks, the other reads).  The two take turns in every
// round; with --base <build dir> the korvad of an older build takes its turn
// too.  Prints min / median / max over the rounds of each ratio, and how
// busy korvad's loop thread and the reading client were during the streams
// (CPU time over the streams' wall time).
//   korva_stream_bench [--mib 64] [--rounds 5] [--tls both|only|off] [--base <dir>]

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_tls.h"
#include "bench/loopback.h"
#include "bench/stream_tls_anchor.h"
#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;

namespace {

typedef std::chrono::steady_clock Clock;

double mibPerSecond(size_t bytes, Clock::time_point start)
{
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / s;
}

// Nanoseconds a process's main thread has run so far, and waited to run
// (ready, with no CPU free); 0 when unknown.
struct ThreadTimes {
    double ran = 0, waited = 0;
};
ThreadTimes threadTimesOf(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/schedstat");
    ThreadTimes t;
    in >> t.ran >> t.waited;
    return t;
}

double ownCpu()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// CPU time of korvad's loop (and its time ready without a CPU) and of
// this reader over the wall time of the streams measured.
struct Busy {
    double wall = 0, server = 0, serverWaited = 0, client = 0, mib = 0;
    std::string text() const
    {
        char t[160];
        const double w = wall > 0 ? wall : 1;
        std::snprintf(t, sizeof t,
                      "korvad loop %.0f%% (ready, no CPU: %.0f%%), %.0f us of its CPU a MiB; "
                      "reader %.0f%%",
                      100 * server / w, 100 * serverWaited / w, mib > 0 ? server / mib / 1000 : 0,
                      100 * client / w);
        return t;
    }
};

// The plain anchor: MiB/s of size bytes over one loopback TCP connection.
double rawTcp(size_t size)
{
    int fds[2];
    if (!benchloopback::pair(fds)) return -1;
    const int reader = fds[0];
    const int writer = fds[1];
    const Clock::time_point start = Clock::now();
    std::thread sending([writer, size] {
        std::vector<char> block(64 * 1024, 's');
        for (size_t sent = 0; sent < size;) {
            const ssize_t n =
                ::send(writer, block.data(), std::min(block.size(), size - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::close(writer);
    });
    std::vector<char> buffer(64 * 1024);
    size_t got = 0;
    for (;;) {
        const ssize_t n = ::recv(reader, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const double rate = mibPerSecond(got, start);
    sending.join();
    ::close(reader);
    return got == size ? rate : -1;
}

// MiB/s of a pushed File Stream of the file, read with DbClient (connect
// and handshake outside the timing).
double fileStream(korvatest::KorvadServer& server, const std::string& name, size_t size, Busy& busy)
{
    DbClient client;
    if (!server.connect(client, "stream").empty()) return -1;
    const ThreadTimes serverFrom = threadTimesOf(server.pid());
    const double clientFrom = ownCpu();
    const Clock::time_point start = Clock::now();
    filetest::Request request('F', 'S', 4, true);
    request.s(name).s("rb").i(-1).i(0);
    if (!filetest::post(client, request).empty()) return -1;
    size_t got = 0;
    for (int last = DBP_CHUNK_SIZE; last == DBP_CHUNK_SIZE;) {
        filetest::Reply chunk = filetest::await(client, 20);
        if (!chunk.ok()) return -1;
        last = dbp_getArg(chunk.p, 0)->length;
        got += static_cast<size_t>(last);
    }
    const double rate = mibPerSecond(got, start);
    busy.wall += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    const ThreadTimes serverTo = threadTimesOf(server.pid());
    busy.server += serverTo.ran - serverFrom.ran;
    busy.serverWaited += serverTo.waited - serverFrom.waited;
    busy.mib += static_cast<double>(got) / (1024.0 * 1024.0);
    busy.client += ownCpu() - clientFrom;
    filetest::lock(client, 'L', name + ".end", 1);  // acknowledges the last chunk
    client.disconnect();
    return got == size ? rate : -1;
}

bool startWithFile(korvatest::KorvadServer& server, const std::vector<std::string>& args,
                   const std::string& program, size_t size)
{
    if (!program.empty()) server.setProgram(program);
    std::string error = server.start(args, {}, 0);
    if (error.empty()) error = server.setCurrentDataFormat();
    if (!error.empty()) {
        std::fprintf(stderr, "korvad: %s\n", error.c_str());
        return false;
    }
    ::mkdir((server.dataDir() + "/bench").c_str(), 0700);
    filetest::spit(server.dataDir() + "/bench/big", filetest::pattern(size, 5));
    return true;
}

std::string stats(std::vector<double> v)
{
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char t[64];
    std::snprintf(t, sizeof t, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    int mib = 64;
    int rounds = 5;
    std::string mode = "both";
    std::string base;
    if (!benchclients::parseFlags(argc, argv,
                                  {{"--mib", [&](const char* v) { mib = std::atoi(v); }},
                                   {"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
                                   {"--tls", [&](const char* v) { mode = v; }},
                                   {"--base", [&](const char* v) { base = v; }}},
                                  "[--mib 64] [--rounds 5] [--tls both|only|off] [--base <dir>]"))
        return 2;
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    benchtls::TlsSetUp tls;
    if (mode != "off" && !tls.ok) {
        std::fprintf(stderr, "certificates not made\n");
        return 1;
    }
    int status = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool secure = pass == 1;
        if ((secure && mode == "off") || (!secure && mode == "only")) continue;
        // The TLS client set-up is process-wide: the plain runs come first.
        if (secure) tls.useForClients();
        const std::vector<std::string> args =
            secure ? tls.serverArgs() : std::vector<std::string>{};
        korvatest::KorvadServer server;
        korvatest::KorvadServer older;
        if (!startWithFile(server, args, "", size)) return 1;
        if (!base.empty() && !startWithFile(older, args, base + "/korvad", size)) return 1;
        std::vector<double> own, before, ownRate, anchorRate;
        Busy ownBusy, beforeBusy;
        for (int round = 0; round < rounds; ++round) {
            const double anchor =
                secure ? benchstream::rawOpenSsl(tls.m.path("srv.pem"), tls.m.path("srv.key"), size)
                       : rawTcp(size);
            const double s = fileStream(server, "/bench/big", size, ownBusy);
            const double b = base.empty() ? 0 : fileStream(older, "/bench/big", size, beforeBusy);
            if (anchor < 0 || s < 0 || b < 0) status = 1;
            own.push_back(anchor > 0 ? s / anchor : 0);
            if (!base.empty()) before.push_back(anchor > 0 ? b / anchor : 0);
            ownRate.push_back(s);
            anchorRate.push_back(anchor);
        }
        std::printf("%s File Stream of %d MiB / raw %s (min / median / max of %d rounds): %s\n",
                    secure ? "TLS" : "plain", mib, secure ? "OpenSSL" : "TCP", rounds,
                    stats(own).c_str());
        if (!base.empty())
            std::printf("  base build: %s (%s)\n", stats(before).c_str(),
                        beforeBusy.text().c_str());
        std::printf("  MiB/s: korvad %s, anchor %s (%s)\n", stats(ownRate).c_str(),
                    stats(anchorRate).c_str(), ownBusy.text().c_str());
        std::fflush(stdout);
        server.stop();
        if (!base.empty()) older.stop();
    }
    return status;
}
