// End to end: the handshake keys come from KORVAHANDSHAKEKEY1 and
// KORVAHANDSHAKEKEY2 on both sides; the key mode of Connect-S chooses the
// second key; a server given a malformed key does not start.
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

#include "database/dbclient.h"
#include "general/strings.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using korvatest::FakePeer;
using korvatest::KorvadServer;
using korvatest::letters;
using korvatest::Packet;

namespace {

const std::string key1 = "1122334455667788991A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F70";
const std::string key2 = "F1E2D3C4B5A6978877665544332211FFEEDDCCBBAA99887766554433221101AB";
const std::string otherKey = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20";

// The test process and the server each read their keys from their own environment. The suite loads
// this process's keys once, and every test starts its own server with keys chosen through env(),
// so the two sides can be made to agree or differ.
class HandshakeKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // This process answers with the same keys as the first server.
        setenv("KORVAHANDSHAKEKEY1", key1.c_str(), 1);
        setenv("KORVAHANDSHAKEKEY2", key2.c_str(), 1);
        // Both variables must be set before this call. A null return means success; the result is
        // kept so that SetUp fails each test if loading failed.
        loaded = loadHandshakeKeys() == nullptr;
    }
    void SetUp() override { ASSERT_TRUE(loaded); }

    static std::vector<std::string> env(const std::string& first, const std::string& second)
    {
        return {"KORVAHANDSHAKEKEY1=" + first, "KORVAHANDSHAKEKEY2=" + second};
    }
    static bool loaded;
};
bool HandshakeKeys::loaded = false;

TEST_F(HandshakeKeys, SameKeysOnBothSidesAreServed)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, env(key1, key2)), "");
    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    EXPECT_EQ(client.setServerOption("dataFormatVersion", "9"), nullptr);
    client.disconnect();
    EXPECT_EQ(server.log().find(key1), std::string::npos) << "a key was logged";
    EXPECT_EQ(server.log().find(key2), std::string::npos) << "a key was logged";
}

TEST_F(HandshakeKeys, DifferentServerKeyRefusesTheSessionAfterTheAnswer)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, env(otherKey, key2)), "");
    DbClient client;
    client.setReconnectPolicy(1, 10);
    ASSERT_EQ(server.connect(client), "");  // the answer's reply is a success
    char* value = nullptr;
    // Connecting succeeds even with unequal first keys, so the refusal only shows on the next
    // request, where a non-null return is the error.
    EXPECT_NE(client.getServerOption("dataFormatVersion", &value), nullptr);
    EXPECT_NE(server.log().find("Handshake failed"), std::string::npos);
}

TEST_F(HandshakeKeys, KeyModeOneUsesTheSecondKey)
{
    KorvadServer server;
    ASSERT_EQ(server.start({}, env(key1, key2)), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    // Key mode 1 is the last argument of the connect below. The first round answers with the
    // second key and is served; the other answers with the first key and must be cut off.
    for (bool answerWithSecond : {true, false}) {
        FakePeer peer;
        ASSERT_EQ(peer.open(server.port()), "");
        ASSERT_EQ(peer.send('A', 'c', {"S:m", "S:h", "I:10", "I:3", "S:9.3.0.12", "S:", "I:1"}),
                  "");
        Packet connected(peer.receive());
        ASSERT_EQ(letters(connected.get()), "A,S,A,c");
        const int id = korvatest::intArg(connected.get(), 0);
        ASSERT_EQ(peer.answerChallenge(connected.get(), answerWithSecond), "");
        Packet answered(peer.receive());
        // This reply is the same in both rounds, so it does not tell whether the key was right.
        EXPECT_EQ(letters(answered.get()), "A,S,A,y");
        ASSERT_EQ(peer.send('A', 'X', {"S:none"}, id, 2, 2), "");
        Packet next(peer.receive(answerWithSecond ? 10 : 2));
        if (answerWithSecond) {
            // A failure reply is enough here: it shows the session is still being served.
            EXPECT_EQ(letters(next.get()), "A,F,A,X");
        } else {
            EXPECT_FALSE(next) << letters(next.get());
            EXPECT_TRUE(peer.closedByServer());
        }
    }
}

TEST_F(HandshakeKeys, MalformedKeyStopsStartUp)
{
    KorvadServer server;
    std::string output;
    // Only the first two digits of the second key become 00. The length stays 64 hex digits, so
    // the refusal is not about length.
    const int status = server.runToExit(
        {"-s", server.dataDir(), "-p", std::to_string(korvatest::freeLoopbackPort())}, 20, &output,
        env(key1, "00" + key2.substr(2)));
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("KORVAHANDSHAKEKEY2 is refused"), std::string::npos) << output;
    // The search skips the two replaced digits, because the whole of key2 was never given to the
    // server and could not match.
    EXPECT_EQ(output.find(key2.substr(2)), std::string::npos) << "the key was printed";
}

}  // namespace
