// File request throughput of korvad:
//  (a) write-and-commit cycles per second of a 4 KiB file (Open for writing
//      in a new cache level under the backup policy, one Write, Close,
//      Cache Close) with 1, 10 and 100 concurrent clients, each on its own
//      file;
//  (b) streaming read throughput of one 64 MiB file (File Stream, chunks
//      pushed by the server);
//  (c) the same file read through File Read requests, chunk by chunk.
//
// The server is a real korvad on a fresh data directory.  Each client of
// (a) is its own process (the client side is single-threaded); they start
// together and run for a fixed time.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/bench_tls.h"
#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using namespace filetest;

namespace {

using benchclients::Clock;
using benchclients::numbers;
using benchclients::secondsSince;

struct Options {
    std::vector<int> clients = {1, 10, 100};
    double seconds = 5.0;  // duration of each write-and-commit run
    int streamMiB = 64;
    bool tls = true;  // the stream again over TLS
};

// (a) with n clients; cycles per second over all of them.
double commitRun(KorvadServer& server, int n, double seconds)
{
    return benchclients::clientsRun(
        n, [&](int i) { return benchclients::commitCycles(server, i, seconds); });
}

// (b): MiB/s of a pushed stream.
double streamRun(KorvadServer& server, const std::string& name, size_t size)
{
    DbClient client;
    const std::string failed = server.connect(client, "stream");
    if (!failed.empty()) {
        std::fprintf(stderr, "stream: connect: %s\n", failed.c_str());
        return -1;
    }
    const Clock::time_point start = Clock::now();
    Request s('F', 'S', 4, true);
    s.s(name).s("rb").i(-1).i(0);
    if (!post(client, s).empty()) return -1;
    size_t got = 0;
    for (;;) {
        Reply r = await(client, 20);
        if (!r.ok()) {
            std::fprintf(stderr, "stream: %s after %zu bytes\n", r.describe().c_str(), got);
            return -1;
        }
        const dbp_arg* chunk = dbp_getArg(r.p, 0);
        got += static_cast<size_t>(chunk->length);
        if (chunk->length < DBP_CHUNK_SIZE) break;
    }
    const double elapsed = secondsSince(start);
    // The next request acknowledges the last chunk and ends the stream.
    lock(client, 'L', name + ".done", 1);
    client.disconnect();
    return got == size ? static_cast<double>(size) / (1024.0 * 1024.0) / elapsed : -1;
}

// (c): MiB/s of Open and Read requests.
double readRun(KorvadServer& server, const std::string& name, size_t size)
{
    DbClient client;
    if (!server.connect(client, "reader").empty()) return -1;
    const Clock::time_point start = Clock::now();
    Reply o = open(client, name, "rb");
    if (!o.ok()) return -1;
    size_t got = static_cast<size_t>(dbp_getArg(o.p, 1)->length);
    int last = dbp_getArg(o.p, 1)->length;
    while (last == DBP_CHUNK_SIZE) {
        Reply r = readHandle(client, o.integer(0));
        if (!r.ok()) return -1;
        last = dbp_getArg(r.p, 0)->length;
        got += static_cast<size_t>(last);
    }
    const double elapsed = secondsSince(start);
    client.disconnect();
    return got == size ? static_cast<double>(size) / (1024.0 * 1024.0) / elapsed : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { options.clients = numbers(v); }},
        {"--seconds", [&](const char* v) { options.seconds = std::atof(v); }},
        {"--mib", [&](const char* v) { options.streamMiB = std::atoi(v); }},
        {"--tls", [&](const char* v) { options.tls = std::strcmp(v, "off") != 0; }},
    };
    if (!benchclients::parseFlags(argc, argv, flags,
                                  "[--clients 1,10,100] [--seconds 5] [--mib 64] [--tls on|off]"))
        return 2;
    long limit = korvatest::raiseDescriptorLimit(4096);
    KorvadServer server;
    if (!benchclients::startServer(server)) return 1;
    std::printf("descriptor limit %ld\n", limit);

    for (int n : options.clients) {
        const double rate = commitRun(server, n, options.seconds);
        if (rate < 0)
            std::printf("write-and-commit 4 KiB, %3d clients: FAILED\n", n);
        else
            std::printf("write-and-commit 4 KiB, %3d clients: %9.1f cycles/s\n", n, rate);
        std::fflush(stdout);
    }

    const size_t size = static_cast<size_t>(options.streamMiB) * 1024 * 1024;
    const std::string name = "/bench/big";
    spit(server.dataDir() + name, pattern(size, 5));
    const double streamed = streamRun(server, name, size);
    std::printf("File Stream read of %d MiB: %9.1f MiB/s\n", options.streamMiB, streamed);
    const double read = readRun(server, name, size);
    std::printf("File Read chunk by chunk of %d MiB: %9.1f MiB/s\n", options.streamMiB, read);
    server.stop();
    if (streamed < 0 || read < 0) return 1;
    if (!options.tls) return 0;

    // The same stream from a secure server, in the same run.
    benchtls::TlsSetUp tls;
    if (!tls.ok) return 1;
    KorvadServer secure;
    std::string error = secure.start(tls.serverArgs(), {}, 0);
    tls.useForClients();
    if (error.empty()) error = secure.setCurrentDataFormat();
    if (!error.empty()) {
        std::fprintf(stderr, "korvad: %s\n", error.c_str());
        return 1;
    }
    ::mkdir((secure.dataDir() + "/bench").c_str(), 0700);
    spit(secure.dataDir() + name, pattern(size, 5));
    const double tlsStreamed = streamRun(secure, name, size);
    std::printf("File Stream read of %d MiB over TLS: %9.1f MiB/s (tls/plain %.2f)\n",
                options.streamMiB, tlsStreamed, tlsStreamed / streamed);
    secure.stop();
    return tlsStreamed < 0 ? 1 : 0;
}
