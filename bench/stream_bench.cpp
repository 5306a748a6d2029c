// A File Stream of one large file through the project's client, beside one
// TCP stream of the same size over loopback in the same run (a raw socket
// pair of this program: one thread writes 64 KiB blocks, the other reads).
// Prints both rates (best of three rounds taken in turn) and their ratio.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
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

// The anchor: MiB/s of size bytes over one loopback TCP connection.
double rawTcp(size_t size)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return -1;
    const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const int writer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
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

// MiB/s of a pushed File Stream of the file, read with DbClient.
double fileStream(korvatest::KorvadServer& server, const std::string& name, size_t size)
{
    DbClient client;
    if (!server.connect(client, "stream").empty()) return -1;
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
    filetest::lock(client, 'L', name + ".end", 1);  // acknowledges the last chunk
    client.disconnect();
    return got == size ? rate : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    int mib = 64;
    if (!benchclients::parseFlags(
            argc, argv, {{"--mib", [&](const char* v) { mib = std::atoi(v); }}}, "[--mib 64]"))
        return 2;
    korvatest::KorvadServer server;
    if (!benchclients::startServer(server)) return 1;
    const size_t size = static_cast<size_t>(mib) * 1024 * 1024;
    ::mkdir((server.dataDir() + "/bench").c_str(), 0700);
    filetest::spit(server.dataDir() + "/bench/big", filetest::pattern(size, 5));
    // Taking turns, best of three each: the machine's other load touches both.
    double tcp = -1;
    double stream = -1;
    for (int round = 0; round < 3; ++round) {
        tcp = std::max(tcp, rawTcp(size));
        stream = std::max(stream, fileStream(server, "/bench/big", size));
    }
    std::printf("File Stream of %d MiB: %.1f MiB/s\n", mib, stream);
    std::printf("raw loopback TCP of %d MiB: %.1f MiB/s\n", mib, tcp);
    std::printf("ratio: %.2f\n", tcp > 0 ? stream / tcp : 0.0);
    server.stop();
    return stream < 0 || tcp < 0 ? 1 : 0;
}
