// The main loop against a real korvad: requests that arrive together, a
// stream beside another session's round trips, and many idle sessions.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

namespace {

using namespace KorvadProtocol;
using korvatest::FakePeer;
using korvatest::KorvadServer;
using Clock = std::chrono::steady_clock;

// The text of a lock request as the client side writes it.
std::string lockRequest(int connId, int sequence, const std::string& name)
{
    return "P" + std::to_string(connId) + "," + std::to_string(sequence) + "," +
           std::to_string(sequence) + ",FL00,0,0,2\nS" + std::to_string(name.size()) + "," + name +
           "\nI0\n";
}

class LoopE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        korvatest::raiseDescriptorLimit(4096);
        server = new KorvadServer;
        ASSERT_EQ(server->start(), "");
        ASSERT_EQ(server->setCurrentDataFormat(), "");
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    inline static KorvadServer* server = nullptr;
};

// Requests written in one go (and so read in one receive) are all served,
// in order, the later ones straight from the buffer.
TEST_F(LoopE2E, RequestsArrivingTogetherAreAllServedInOrder)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    korvatest::Packet connected(peer.connect());
    ASSERT_TRUE(connected);
    const int id = korvatest::intArg(connected.get(), 0);
    std::string together;
    for (int k = 1; k <= 5; ++k)
        together += lockRequest(id, k, "/loop/together" + std::to_string(k));
    ASSERT_EQ(::send(peer.descriptor(), together.data(), together.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(together.size()));
    for (int k = 1; k <= 5; ++k) {
        korvatest::Packet reply(peer.receive(5));
        ASSERT_TRUE(reply) << "reply " << k;
        EXPECT_EQ(korvatest::letters(reply.get()), "A,S,F,L");
        EXPECT_EQ(reply->sequence, k);
    }
}

// Exactly `size` bytes from the descriptor, waiting up to five seconds.
std::string rawBytes(int fd, size_t size)
{
    std::string got;
    while (got.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char block[8192];
        const ssize_t n = ::recv(fd, block, std::min(sizeof block, size - got.size()), 0);
        if (n <= 0) break;
        got.append(block, static_cast<size_t>(n));
    }
    return got;
}

// Requests of different shapes in turn on one connection, each answered
// before the next goes (so each one's packet may reuse the last one's
// memory): every reply is the one of its own request, byte for byte.
TEST_F(LoopE2E, RequestsOfEveryShapeInTurnGetExactlyTheirOwnReplies)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    korvatest::Packet connected(peer.connect());
    ASSERT_TRUE(connected);
    const std::string id = std::to_string(korvatest::intArg(connected.get(), 0));
    auto text = [](const std::string& s) {
        return "S" + std::to_string(s.size()) + "," + s + "\n";
    };
    const std::string longValue = filetest::pattern(3000, 5);
    const std::string noOption = "No such option";
    struct Trip {
        char type;  // X get, Y set, Z delete
        std::vector<std::string> args;
        std::string replyLetters;
        std::vector<std::string> replyArgs;
    };
    const Trip trips[] = {
        {'Y', {"colour", "blue"}, "ASAY", {}},  {'X', {"colour"}, "ASAX", {"blue"}},
        {'Y', {"colour", ""}, "ASAY", {}},      {'X', {"colour"}, "ASAX", {""}},
        {'Y', {"long", longValue}, "ASAY", {}}, {'X', {"long"}, "ASAX", {longValue}},
        {'Y', {"colour", "red"}, "ASAY", {}},   {'Y', {"colour", "red"}, "ASAY", {}},
        {'X', {"colour"}, "ASAX", {"red"}},     {'Z', {"colour"}, "ASAZ", {}},
        {'X', {"colour"}, "AFAX", {noOption}},  {'Z', {"colour"}, "AFAZ", {noOption}},
        {'X', {"long"}, "ASAX", {longValue}},   {'Y', {"a,b\nc", "x\ny"}, "ASAY", {}},
        {'X', {"a,b\nc"}, "ASAX", {"x\ny"}},
    };
    int sequence = 1;
    for (const Trip& t : trips) {
        SCOPED_TRACE("request " + std::to_string(sequence) + " " + t.type);
        const std::string seq = std::to_string(sequence);
        std::string request = "P" + id + "," + seq + "," + seq + ",A" + t.type + "00,0,0," +
                              std::to_string(t.args.size()) + "\n";
        for (const std::string& a : t.args) request += text(a);
        ASSERT_EQ(::send(peer.descriptor(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        std::string expected = "P" + id + "," + seq + "," + std::to_string(sequence + 1) + "," +
                               t.replyLetters + ",0,0," + std::to_string(t.replyArgs.size()) + "\n";
        for (const std::string& a : t.replyArgs) expected += text(a);
        ASSERT_EQ(rawBytes(peer.descriptor(), expected.size()), expected);
        ++sequence;
    }
}

// While one session streams a large file, another session's round trips
// keep their turn.
TEST_F(LoopE2E, AStreamLeavesOtherSessionsTheirTurn)
{
    const size_t size = 64u << 20;
    ::mkdir((server->dataDir() + "/loop").c_str(), 0700);
    filetest::spit(server->dataDir() + "/loop/big", filetest::pattern(size, 3));
    DbClient streamer;
    DbClient other;
    ASSERT_EQ(server->connect(streamer), "");
    ASSERT_EQ(server->connect(other), "");
    std::atomic<bool> done{false};
    size_t got = 0;
    std::thread reading([&] {
        if (filetest::postStream(streamer, "/loop/big").empty()) {
            for (int last = DBP_CHUNK_SIZE; last == DBP_CHUNK_SIZE;) {
                filetest::Reply chunk = filetest::await(streamer, 20);
                if (!chunk.ok()) break;
                last = dbp_getArg(chunk.p, 0)->length;
                got += static_cast<size_t>(last);
            }
        }
        done = true;
    });
    std::vector<double> trips;
    while (!done) {
        const double ms = filetest::roundTripMs(other, "/loop/probe");
        ASSERT_GE(ms, 0);
        trips.push_back(ms);
    }
    reading.join();
    EXPECT_EQ(got, size);
    ASSERT_GT(trips.size(), 3u);
    std::sort(trips.begin(), trips.end());
    // Sanitizer builds are slow; the budget of a pass bounds the wait.
    EXPECT_LT(trips[trips.size() / 2], 10.0);
    EXPECT_LT(trips[trips.size() * 9 / 10], 50.0);
    EXPECT_TRUE(filetest::lock(streamer, 'L', "/loop/big.end", 1).ok());
}

// A thousand idle sessions cost little each and do not slow the one that
// works.
TEST_F(LoopE2E, AThousandIdleSessionsAndOneActiveClient)
{
    DbClient active;
    ASSERT_EQ(server->connect(active), "");
    double alone = 0;
    for (int k = 0; k < 50; ++k) alone += filetest::roundTripMs(active, "/loop/probe");
    const long before = korvatest::residentKiB(server->pid());
    std::vector<std::unique_ptr<FakePeer>> idle;
    for (int k = 0; k < 1000; ++k) {
        idle.emplace_back(new FakePeer);
        ASSERT_EQ(idle.back()->open(server->port()), "") << k;
        korvatest::Packet reply(idle.back()->connect());
        ASSERT_TRUE(reply) << k;
    }
    const long after = korvatest::residentKiB(server->pid());
    EXPECT_LT((after - before) / 1000.0, 16.0) << "KiB per idle session";
    double busy = 0;
    for (int k = 0; k < 50; ++k) {
        const double ms = filetest::roundTripMs(active, "/loop/probe");
        ASSERT_GE(ms, 0);
        busy += ms;
    }
    // Not a speed measurement: the idle sessions must not make the loop
    // walk them on every pass (that would cost several times as much).
    EXPECT_LT(busy, alone * 3 + 50) << "alone " << alone << " ms, with idle " << busy << " ms";
}

}  // namespace
