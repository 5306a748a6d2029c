// Untrusted peers against a real korvad: what a peer that never connects,
// never finishes a packet, never reads, or arrives in a burst at the
// descriptor limit may cost the server.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

namespace {

using namespace KorvadProtocol;
using korvatest::FakePeer;
using korvatest::KorvadServer;
using Clock = std::chrono::steady_clock;

int rawConnect(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// User and system CPU time of a process in seconds.
double cpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    long long ticks = 0;
    for (int k = 3; k <= 15 && fields >> f; ++k)
        if (k >= 14) ticks += std::stoll(f);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// True when the server closed the connection within the time (what it
// sends first is read and dropped).
bool closedByServer(int fd, int seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One round trip of a connected client, in milliseconds (-1: it failed).
long roundTripMs(DbClient& client)
{
    const auto t0 = Clock::now();
    filetest::Request r('F', 'L', 2);
    r.s("/hardening/probe").i(0);
    if (!filetest::call(client, r).ok()) return -1;
    filetest::Request u('F', 'U', 2);
    u.s("/hardening/probe").i(0);
    if (!filetest::call(client, u).ok()) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// Peers that never connect and send most of a huge packet cost the server
// almost nothing: each is dropped once its declared size passes the limit
// of a peer that has not connected, and a connected client is served all
// along.
TEST(UntrustedPeers, HugePacketsBeforeConnectAreDroppedWithoutBeingHeld)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    DbClient watcher;
    ASSERT_EQ(server.connect(watcher), "");
    ASSERT_GE(roundTripMs(watcher), 0);
    const long before = korvatest::residentKiB(server.pid());
    ASSERT_GT(before, 0);

    // 20 peers with a 64 MiB data argument, 10 with a 240 MiB packet.
    const std::string big = "P0,0,0,AC00,0,0,1\nD67108864\n";
    const std::string bigger = "P0,0,0,AC00,0,0,4\nD67108864\n";
    std::atomic<int> dropped{0};
    std::atomic<long long> taken{0};
    std::vector<std::thread> peers;
    for (int k = 0; k < 30; ++k) {
        peers.emplace_back([&, k] {
            const int fd = rawConnect(server.port());
            if (fd < 0) return;
            const std::string& head = k < 20 ? big : bigger;
            const long long body = k < 20 ? 60LL << 20 : 180LL << 20;
            std::string block(1 << 20, 'x');
            long long sent = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            bool refused = false;
            while (sent < body) {
                const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    refused = true;
                    break;
                }
                sent += n;
            }
            if (refused || closedByServer(fd, 10)) ++dropped;
            taken += sent;
            ::close(fd);
        });
    }
    long worst = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (dropped.load() < 30 && Clock::now() < deadline) {
        const long ms = roundTripMs(watcher);
        ASSERT_GE(ms, 0);
        worst = std::max(worst, ms);
        usleep(20000);
    }
    for (std::thread& t : peers) t.join();
    const long after = korvatest::residentKiB(server.pid());
    EXPECT_EQ(dropped.load(), 30);
    EXPECT_LT(after - before, 50 * 1024) << "resident KiB before " << before << ", after " << after;
    // Only what the socket buffers held went over, never the declared sizes.
    EXPECT_LT(taken.load(), 30LL * (16 << 20));
    EXPECT_LT(worst, 1000);
    EXPECT_GE(roundTripMs(watcher), 0);
    EXPECT_EQ(count(server.log(), "larger than the 65536 bytes allowed"), 30u);
}

// A session that connected with the challenge form stays untrusted until it
// answers: a large packet before the answer ends the connection, the same
// packet after it is served.
TEST(UntrustedPeers, TheChallengeMustBeAnsweredBeforeLargePackets)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string large = "S:/hardening/" + std::string(100 * 1024, 'n');
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered" : "not answered");
        FakePeer peer;
        ASSERT_EQ(peer.open(server.port()), "");
        ASSERT_EQ(peer.send('A', 'a', {"S:peer", "S:localhost", "I:10", "I:3", "S:9.3.0.12"}), "");
        korvatest::Packet connected(peer.receive());
        ASSERT_TRUE(connected);
        ASSERT_EQ(korvatest::letters(connected.get()), "A,S,A,a");
        const int id = korvatest::intArg(connected.get(), 0);
        int sequence = 1;
        if (answered) {
            ASSERT_EQ(peer.answerChallenge(connected.get()), "");
            korvatest::Packet ok(peer.receive());
            ASSERT_TRUE(ok);
            sequence = 2;
        }
        ASSERT_EQ(peer.send('F', 'L', {large, "I:0"}, id, sequence, sequence), "");
        if (answered) {
            korvatest::Packet reply(peer.receive());
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->replyType, 'L');
        } else {
            EXPECT_TRUE(peer.closedByServer(10));
        }
    }
    EXPECT_EQ(count(server.log(), "larger than the 65536 bytes allowed"), 1u);
}

// A connection that neither connects nor finishes its packet goes after
// the intake time-out (shortened here); a connected client stays.
TEST(UntrustedPeers, ConnectionsThatNeverConnectOrStallAreClosed)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, {"KORVAD_INTAKE_TIMEOUT=2"}), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    DbClient connected;
    ASSERT_EQ(server.connect(connected), "");

    const int idle = rawConnect(server.port());
    const int partial = rawConnect(server.port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(partial, 0);
    ASSERT_EQ(::send(partial, "P0,0,0,AC", 9, MSG_NOSIGNAL), 9);
    // A connected peer whose packet stops half-way loses its connection too.
    FakePeer stalled;
    ASSERT_EQ(stalled.open(server.port()), "");
    korvatest::Packet reply(stalled.connect());
    ASSERT_TRUE(reply);
    const std::string head =
        "P" + std::to_string(korvatest::intArg(reply.get(), 0)) + ",1,1,FL00,0,0,2\nS10,/x";
    ASSERT_EQ(::send(stalled.descriptor(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));

    EXPECT_TRUE(closedByServer(idle, 15));
    EXPECT_TRUE(closedByServer(partial, 15));
    EXPECT_TRUE(stalled.closedByServer(15));
    ::close(idle);
    ::close(partial);
    EXPECT_GE(roundTripMs(connected), 0);
    const std::string log = server.log();
    EXPECT_EQ(count(log, "no Connect within 2 seconds of the accept"), 2u) << log;
    EXPECT_NE(log.find("partial packet made no progress for 2 seconds"), std::string::npos) << log;
}

// At the descriptor limit a burst of connections is refused without the
// loop spinning or the log filling, and once it is gone clients are served.
TEST(UntrustedPeers, ABurstAtTheDescriptorLimitDoesNotSpin)
{
    ASSERT_GE(korvatest::raiseDescriptorLimit(1024), 400);
    KorvadServer server;
    server.setDescriptorLimit(128);
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    std::vector<int> burst;
    for (int k = 0; k < 300; ++k) {
        const int fd = rawConnect(server.port());
        if (fd >= 0) burst.push_back(fd);
    }
    EXPECT_GT(burst.size(), 250u);
    usleep(500000);
    const double cpu0 = cpuSeconds(server.pid());
    sleep(10);
    const double cpu = cpuSeconds(server.pid()) - cpu0;
    EXPECT_LT(cpu, 1.0);
    const size_t refusals = count(server.log(), "Out of file descriptors");
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 12u);
    for (int fd : burst) ::close(fd);

    std::string error = "not tried";
    for (int attempt = 0; attempt < 100 && !error.empty(); ++attempt) {
        DbClient next;
        next.setReconnectPolicy(1, 10);
        error = server.connect(next);
        if (error.empty()) {
            EXPECT_GE(roundTripMs(next), 0);
        } else {
            usleep(50000);
        }
    }
    EXPECT_EQ(error, "");
}

// A client that sends requests and never reads its replies loses its
// session after the send time-out and the reconnect time-out (both
// shortened here), and with it its locks.
TEST(UntrustedPeers, AClientThatNeverReadsLosesItsSessionAndLocks)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, {"KORVAD_SEND_TIMEOUT=2", "RECTIMEOUT=1"}), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    FakePeer reader;
    ASSERT_EQ(reader.open(server.port()), "");
    korvatest::Packet connected(reader.connect());
    ASSERT_TRUE(connected);
    const int id = korvatest::intArg(connected.get(), 0);
    ASSERT_EQ(reader.send('F', 'L', {"S:/hardening/held", "I:1"}, id, 1, 1), "");
    korvatest::Packet locked(reader.receive());
    ASSERT_TRUE(locked);
    ASSERT_EQ(korvatest::letters(locked.get()), "A,S,F,L");
    int small = 4096;
    setsockopt(reader.descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    // Requests until the server stops taking them; replies are never read.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (int k = 2; k < 1000000 && !stop; ++k) {
            if (!reader.send('F', 'L', {"S:/hardening/shared", "I:0"}, id, k, k).empty()) break;
        }
    });
    const auto t0 = Clock::now();
    DbClient other;
    ASSERT_EQ(server.connect(other), "");
    bool ended = false;
    while (!ended && Clock::now() - t0 < std::chrono::seconds(30)) {
        usleep(200000);
        ended = server.log().find("exiting, connection timed out") != std::string::npos;
    }
    stop = true;
    reader.close();
    flood.join();
    EXPECT_TRUE(ended);
    EXPECT_NE(server.log().find("peer has read nothing for 2 seconds"), std::string::npos);
    EXPECT_TRUE(filetest::lock(other, 'L', "/hardening/held", 1).ok());
}

}  // namespace
