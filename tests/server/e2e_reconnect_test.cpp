// End to end: a client whose connection breaks comes back within the
// reconnect time-out and gets the reply it missed exactly once; a session
// whose client never comes back is ended when the time-out has passed.
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "database/dbclient.h"
#include "general/strings.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using korvatest::CuttingProxy;
using korvatest::FakePeer;
using korvatest::KorvadServer;
using korvatest::letters;
using korvatest::Packet;

namespace {

dbp_packet* clientOptionRequest(char type, const char* name, const char* value = nullptr)
{
    std::vector<std::string> args{name};
    if (value) args.push_back(value);
    return korvatest::buildPacket('A', type, args);
}

// Set then read back a client option: both replies must be right.
std::string roundTrip(DbClient& client, const std::string& value)
{
    dbp_packet* set = clientOptionRequest('Y', "note", value.c_str());
    if (const char* e = client.getResponse(&set)) {
        dbp_destroyPacket(set);
        return std::string("set: ") + e;
    }
    Packet setReply(set);
    if (letters(set) != "A,S,A,Y") return "set reply " + letters(set);
    dbp_packet* get = clientOptionRequest('X', "note");
    if (const char* e = client.getResponse(&get)) {
        dbp_destroyPacket(get);
        return std::string("get: ") + e;
    }
    Packet getReply(get);
    if (letters(get) != "A,S,A,X") return "get reply " + letters(get);
    return korvatest::stringArg(get, 0);
}

class Reconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(server.start({"-r", "30"}), "") << server.log();
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        proxy.reset(new CuttingProxy(server.port()));
    }

    std::string connectThroughProxy(DbClient& client, bool challenge)
    {
        client.setReconnectPolicy(20, 50);
        const char* error =
            challenge ? client.connect(proxy->port(), "127.0.0.1", "roamer", "laptop", -1, nullptr)
                      : client.connectOnce(proxy->port(), "127.0.0.1", "roamer", "laptop", -1,
                                           false, nullptr, nullptr);
        return error ? error : "";
    }

    KorvadServer server;
    std::unique_ptr<CuttingProxy> proxy;
};

TEST_F(Reconnect, LostReplyArrivesOnceAfterChallengeReconnect)
{
    DbClient client;
    ASSERT_EQ(connectThroughProxy(client, true), "");
    const int id = client.connectionId();
    ASSERT_EQ(roundTrip(client, "before"), "before");

    // The reply to the next request is lost with the connection; the client
    // reconnects on its own and the server sends that reply again.
    proxy->cutOnNextReply();
    dbp_packet* get = clientOptionRequest('X', "note");
    const char* error = client.getResponse(&get);
    ASSERT_EQ(error, nullptr) << error << "\n" << server.log();
    Packet reply(get);
    EXPECT_EQ(letters(get), "A,S,A,X");
    EXPECT_EQ(korvatest::stringArg(get, 0), "before");
    EXPECT_EQ(proxy->cuts(), 1);
    EXPECT_EQ(proxy->connections(), 2);
    EXPECT_EQ(client.connectionId(), id);

    // It goes on: numbering on both sides still agrees (a second copy of the
    // reply would be out of sequence here).
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(roundTrip(client, "after" + std::to_string(i)), "after" + std::to_string(i));
    EXPECT_EQ(proxy->connections(), 2);
    EXPECT_NE(server.log().find("process " + std::to_string(id) + " recovered (roamer@laptop)"),
              std::string::npos);
    client.disconnect();
}

TEST_F(Reconnect, LostReplyArrivesOnceAfterPlainReconnect)
{
    DbClient client;
    ASSERT_EQ(connectThroughProxy(client, false), "");
    const int id = client.connectionId();
    ASSERT_EQ(roundTrip(client, "kept"), "kept");

    proxy->cutOnNextReply();
    dbp_packet* get = clientOptionRequest('X', "note");
    ASSERT_EQ(client.sendPacket(get, false), nullptr);
    dbp_packet* lost = nullptr;
    EXPECT_NE(client.receivePacket(&lost), nullptr);
    EXPECT_EQ(lost, nullptr);

    // Resume by hand with the plain form: the reply follows at once.
    const char* error = client.connectOnce(proxy->port(), "127.0.0.1", "roamer", "laptop", id,
                                           false, nullptr, nullptr);
    ASSERT_EQ(error, nullptr) << error << "\n" << server.log();
    dbp_packet* again = nullptr;
    ASSERT_EQ(client.receivePacket(&again), nullptr);
    Packet reply(again);
    EXPECT_EQ(letters(again), "A,S,A,X");
    EXPECT_EQ(korvatest::stringArg(again, 0), "kept");
    dbp_destroyPacket(get);
    ASSERT_EQ(roundTrip(client, "next"), "next");
    client.disconnect();
}

TEST_F(Reconnect, RefusedForAnotherUserOrAnUnknownSession)
{
    DbClient client;
    ASSERT_EQ(connectThroughProxy(client, false), "");
    const int id = client.connectionId();
    struct Case {
        const char* user;
        int id;
    } cases[] = {{"intruder", id}, {"roamer", id + 1000}};
    for (const Case& c : cases) {
        FakePeer peer;
        ASSERT_EQ(peer.open(server.port()), "");
        ASSERT_EQ(peer.send('A', 'R',
                            {std::string("S:") + c.user, "S:laptop", "I:10", "I:3",
                             "I:" + std::to_string(c.id), "I:1", "I:1"}),
                  "");
        Packet reply(peer.receive());
        EXPECT_EQ(letters(reply.get()), "A,F,A,R");
        EXPECT_EQ(korvatest::stringArg(reply.get(), 0),
                  "Attempt to reconnect failed: Connection timed out.");
        EXPECT_TRUE(peer.closedByServer());
    }
    // The session itself is untouched.
    ASSERT_EQ(roundTrip(client, "still here"), "still here");
    client.disconnect();
}

// A Reconnect is taken only from the address the session's connection came
// from: another address, naming the right connection id, user and host,
// neither takes over the live session nor the broken one.
TEST_F(Reconnect, OnlyFromTheAddressTheSessionCameFrom)
{
    FakePeer first;
    ASSERT_EQ(first.open(server.port(), "127.0.0.1"), "");
    Packet connected(first.connect());
    ASSERT_EQ(letters(connected.get()), "A,S,A,C");
    const int id = korvatest::intArg(connected.get(), 0);
    ASSERT_EQ(first.send('A', 'Y', {"S:note", "S:kept"}, id, 1, 1), "");
    Packet set(first.receive());
    ASSERT_EQ(letters(set.get()), "A,S,A,Y");

    // A Reconnect of the session, saying which request comes next and which
    // reply is expected next.
    const auto reconnect = [&](FakePeer& peer, int next, int expected) {
        return peer.send('A', 'R',
                         {"S:peer", "S:localhost", "I:10", "I:3", "I:" + std::to_string(id),
                          "I:" + std::to_string(next), "I:" + std::to_string(expected)});
    };
    const auto attempt = [&](const char* source) {
        FakePeer peer;
        const std::string opened = peer.open(server.port(), source);
        if (!opened.empty()) return "open: " + opened;
        if (!reconnect(peer, 2, set->sequence + 1).empty()) return std::string("not sent");
        Packet reply(peer.receive());
        const std::string outcome =
            letters(reply.get()) + " " + korvatest::stringArg(reply.get(), 0);
        return outcome + (peer.closedByServer() ? " closed" : " open");
    };
    const std::string refused = "A,F,A,R Attempt to reconnect failed: Connection timed out. closed";
    // The session is live: its connection stays its own.
    EXPECT_EQ(attempt("127.0.0.2"), refused);
    ASSERT_EQ(first.send('A', 'X', {"S:note"}, id, 2, set->sequence + 1), "");
    Packet read(first.receive());
    ASSERT_EQ(letters(read.get()), "A,S,A,X");
    EXPECT_EQ(korvatest::stringArg(read.get(), 0), "kept");
    const std::string log = server.log();
    const size_t line = log.find("Reconnect to process " + std::to_string(id) + " refused");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string named = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(named.find("127.0.0.2"), std::string::npos) << named;
    EXPECT_NE(named.find("127.0.0.1"), std::string::npos) << named;

    // Broken, it waits for its own address alone.
    first.close();
    for (int i = 0; i < 500 && server.log().find("Moving into WAIT_RECONNECT") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(server.log().find("Moving into WAIT_RECONNECT"), std::string::npos);
    EXPECT_EQ(attempt("127.0.0.2"), refused);
    FakePeer back;
    ASSERT_EQ(back.open(server.port(), "127.0.0.1"), "");
    ASSERT_EQ(reconnect(back, 3, read->sequence + 1), "");
    Packet resumed(back.receive());
    ASSERT_EQ(letters(resumed.get()), "A,S,A,R") << server.log();
    const int resume = korvatest::intArg(resumed.get(), 1);
    ASSERT_EQ(back.send('A', 'X', {"S:note"}, id, resume, read->sequence + 1), "");
    Packet again(back.receive());
    ASSERT_EQ(letters(again.get()), "A,S,A,X");
    EXPECT_EQ(korvatest::stringArg(again.get(), 0), "kept");
}

// The bytes of a File Stream reply, or why it is none.
std::string chunkOf(const dbp_packet* reply)
{
    if (!reply) return "<no reply>";
    if (letters(reply) != "A,S,F,S") return "<" + letters(reply) + ">";
    const dbp_arg* bytes = dbp_getArg(reply, 0);
    return std::string(bytes->value.data, bytes->length);
}

// A Reconnect in the middle of a File Stream: the chunks the client did not
// acknowledge come again, each as first sent, and the stream goes on to its
// end.  A text-mode stream hands out fewer bytes than it reads where line
// ends are translated, so a chunk is read again from where it began in the
// file, not from the client's count; a binary one sends its chunks from the
// bytes it read ahead, and the rest crosses the end of those.
TEST_F(Reconnect, ChunksResentAfterAReconnectMidStreamAreTheChunksFirstSent)
{
    std::string lines, seenLines;
    for (int i = 0; i < 3000; ++i) {
        lines += "line\r\n";
        seenLines += "line\n";
    }
    const std::string binary = filetest::pattern(300 * 1024 + 11, 5);
    struct Case {
        const char* mode;
        std::string disk;
        std::string seen;
    } cases[] = {{"r", lines, seenLines}, {"rb", binary, binary}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string name = std::string("/t") + c.mode;
        std::ofstream(server.dataDir() + name, std::ios::binary) << c.disk;
        FakePeer peer;
        ASSERT_EQ(peer.open(server.port()), "");
        Packet connected(peer.connect());
        ASSERT_EQ(letters(connected.get()), "A,S,A,C");
        const int id = korvatest::intArg(connected.get(), 0);
        ASSERT_EQ(
            peer.send('F', 'S', {"S:" + name, std::string("S:") + c.mode, "I:-1", "I:0"}, id, 1, 1),
            "");
        std::vector<std::string> chunks;
        for (size_t sent = 0; sent < c.seen.size() && chunks.size() < 3;) {
            Packet chunk(peer.receive());
            chunks.push_back(chunkOf(chunk.get()));
            sent += chunks.back().size();
        }
        ASSERT_EQ(chunks.size(), 3u);
        const std::string first = chunks[0] + chunks[1] + chunks[2];
        ASSERT_TRUE(c.seen.compare(0, first.size(), first) == 0) << "the stream itself is wrong";
        peer.close();

        // Back, saying only the first chunk arrived: the rest comes again.
        FakePeer back;
        ASSERT_EQ(back.open(server.port()), "");
        const std::string session = "I:" + std::to_string(id);
        ASSERT_EQ(
            back.send('A', 'R', {"S:peer", "S:localhost", "I:10", "I:3", session, "I:2", "I:2"}),
            "");
        Packet resumed(back.receive());
        ASSERT_TRUE(resumed) << server.log();
        ASSERT_EQ(letters(resumed.get()), "A,S,A,R");
        std::string got = chunks[0];
        for (size_t i = 1;; ++i) {
            Packet again(back.receive());
            ASSERT_EQ(letters(again.get()), "A,S,F,S") << "after " << got.size() << " bytes";
            const std::string resent = chunkOf(again.get());
            if (i < chunks.size()) {
                EXPECT_TRUE(resent == chunks[i])
                    << "chunk " << i << " resent as " << resent.size() << " bytes beginning \""
                    << resent.substr(0, 12) << "\"";
            }
            got += resent;
            if (resent.size() < 6144) break;
        }
        EXPECT_EQ(got.size(), c.seen.size());
        EXPECT_TRUE(got == c.seen);
    }
}

TEST(ReconnectTimeout, SessionWithoutItsClientIsEndedAfterTheTimeout)
{
    KorvadServer server;
    // A fresh data directory admits one counted session at a time, which
    // shows whether the broken session still exists.
    ASSERT_EQ(server.start({"-r", "1"}), "");
    CuttingProxy proxy(server.port());
    DbClient client;
    client.setReconnectPolicy(1, 10);
    ASSERT_EQ(client.connect(proxy.port(), "127.0.0.1", "gone", "nowhere", -1, nullptr), nullptr);
    const int id = client.connectionId();
    ASSERT_EQ(roundTrip(client, "x"), "x");
    const auto cutAt = std::chrono::steady_clock::now();
    proxy.cutAll();

    // While the session waits for its client, others are refused.
    DbClient other;
    other.setReconnectPolicy(1, 10);
    EXPECT_EQ(server.connect(other, "other"),
              "Connection refused: Database conversion in progress.");

    // The housekeeping ends it once the time-out has passed.
    std::string error = "never tried";
    while (std::chrono::steady_clock::now() - cutAt < std::chrono::seconds(15)) {
        DbClient probe;
        probe.setReconnectPolicy(1, 10);
        error = server.connect(probe, "probe");
        if (error.empty()) {
            probe.disconnect();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(error, "") << server.log();
    EXPECT_GE(std::chrono::steady_clock::now() - cutAt, std::chrono::seconds(1));

    // Too late to come back.
    FakePeer peer;
    ASSERT_EQ(peer.open(server.port()), "");
    ASSERT_EQ(
        peer.send('A', 'R',
                  {"S:gone", "S:nowhere", "I:10", "I:3", "I:" + std::to_string(id), "I:3", "I:3"}),
        "");
    Packet reply(peer.receive());
    EXPECT_EQ(letters(reply.get()), "A,F,A,R");
    EXPECT_EQ(korvatest::stringArg(reply.get(), 0),
              "Attempt to reconnect failed: Connection timed out.");
}

}  // namespace
