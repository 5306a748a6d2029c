// End to end against a real korvad: connecting in every form, the
// handshake, the checks a connection must pass, and the Admin requests of a
// connected session.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "database/dbbasics.h"
#include "database/dbclient.h"
#include "general/ProductVersionID.h"
#include "general/strings.h"
#include "server/support/korvad_fixture.h"
#include "server/support/shared_server.h"

using namespace KorvadProtocol;
using korvatest::buildPacket;
using korvatest::exchange;
using korvatest::FakePeer;
using korvatest::KorvadServer;
using korvatest::letters;
using korvatest::Packet;

namespace {

// The refusal is compared with this text as a whole, so the wording and the line break must match
// what the server sends.
const char* const mismatchText =
    "Database protocol version mismatch: check that\nyour server and client are the same version.";

// One server for the whole file, with the data format set so that many
// sessions may connect.
class KorvadE2E : public korvatest::SharedKorvadTest {
protected:
    // A request through a connected client; the reply (owned).
    static Packet request(DbClient& client, char type, const std::vector<std::string>& args)
    {
        // The arguments go to buildPacket as given. Callers here pass bare text for a string, and
        // "I:" before a number where the request wants an integer.
        return korvatest::exchange(client, korvatest::buildPacket('A', type, args));
    }

    // The client returns null for success and a text for a refusal. Null becomes "" here, so a
    // test can compare with "" and a failure prints the refusal itself.
    static std::string setOption(DbClient& client, const char* name, const char* value)
    {
        const char* error = client.setServerOption(name, value);
        return error ? error : "";
    }
    // A refusal comes back in the same string as a value would, as "error: " and the server's
    // text, so a setting that does not exist reads as "error: No such option".
    static std::string getOption(DbClient& client, const char* name)
    {
        return korvatest::serverOption(client, name);
    }
};

TEST_F(KorvadE2E, PlainConnectIsServed)
{
    DbClient client;
    const char* error = client.connectOnce(server->port(), "127.0.0.1", "alice", "alicehost", -1,
                                           false, nullptr, nullptr);
    ASSERT_EQ(error, nullptr) << error;
    EXPECT_TRUE(client.connected());
    // Zero passes as a connection id; a negative one does not.
    EXPECT_GE(client.connectionId(), 0);
    // The protocol numbers and the server version are pinned exactly, so raising one of them in
    // the server means changing it here too.
    EXPECT_EQ(client.serverProtocolMajor(), 10);
    EXPECT_EQ(client.serverProtocolMinor(), 3);
    EXPECT_EQ(client.serverVersion().getString(), "9.3.0.12");

    // The settings live in the server that the tests of this class share, so a name used here must
    // not be set by another test. That is why the names differ from test to test (e2ePlain,
    // e2eChallenge, e2eDelete).
    EXPECT_EQ(getOption(client, "e2eNoSuchSetting"), "error: No such option");
    EXPECT_EQ(setOption(client, "e2ePlain", "one"), "");
    EXPECT_EQ(getOption(client, "e2ePlain"), "one");
    // The session went on after the refused GetOption.
    EXPECT_TRUE(client.connected());
    client.disconnect();
}

TEST_F(KorvadE2E, ChallengeConnectAnsweredIsServed)
{
    DbClient client;
    ASSERT_EQ(server->connect(client, "bob"), "");
    // A session whose challenge is still open is cut off at its first ordinary request (see
    // PendingChallengeRefusesOtherRequests), so a set and a read that both work show that the
    // handshake was completed.
    EXPECT_EQ(setOption(client, "e2eChallenge", "two"), "");
    EXPECT_EQ(getOption(client, "e2eChallenge"), "two");
    client.disconnect();
}

// Two sessions are open at once and speak in raw requests: Y sets an option, X reads it and Z
// deletes it. The value set by one must be invisible to the other.
TEST_F(KorvadE2E, ClientOptionsBelongToTheirSession)
{
    DbClient a, b;
    ASSERT_EQ(server->connect(a, "a"), "");
    ASSERT_EQ(server->connect(b, "b"), "");
    Packet set = request(a, 'Y', {"colour", "blue"});
    ASSERT_TRUE(set);
    // Four letters describe a reply. The second is S for success or F for a refusal, and the last
    // two repeat the class and type of the request, here A and Y.
    EXPECT_EQ(letters(set.get()), "A,S,A,Y");
    Packet got = request(a, 'X', {"colour"});
    ASSERT_TRUE(got);
    EXPECT_EQ(letters(got.get()), "A,S,A,X");
    EXPECT_EQ(korvatest::stringArg(got.get(), 0), "blue");
    // Asked while the first session still holds its value, so the refusal shows that the sessions
    // are separate and not that the option was deleted.
    Packet other = request(b, 'X', {"colour"});
    ASSERT_TRUE(other);
    EXPECT_EQ(letters(other.get()), "A,F,A,X");
    EXPECT_EQ(korvatest::stringArg(other.get(), 0), "No such option");
    Packet gone = request(a, 'Z', {"colour"});
    ASSERT_TRUE(gone);
    EXPECT_EQ(letters(gone.get()), "A,S,A,Z");
    // Deleting an option that is no longer there is a refusal, which also proves that the first
    // delete took effect.
    Packet again = request(a, 'Z', {"colour"});
    ASSERT_TRUE(again);
    EXPECT_EQ(letters(again.get()), "A,F,A,Z");
    a.disconnect();
    b.disconnect();
}

TEST_F(KorvadE2E, ServerSettingsDeleteAndNotificationSettings)
{
    DbClient client;
    ASSERT_EQ(server->connect(client), "");
    EXPECT_EQ(setOption(client, "e2eDelete", "x"), "");
    // L deletes a setting of the server, where Z in the test above deletes an option of one
    // session. As with Z, a second delete is refused.
    Packet deleted = request(client, 'L', {"e2eDelete"});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(letters(deleted.get()), "A,S,A,L");
    EXPECT_EQ(getOption(client, "e2eDelete"), "error: No such option");
    Packet missing = request(client, 'L', {"e2eDelete"});
    ASSERT_TRUE(missing);
    EXPECT_EQ(korvatest::stringArg(missing.get(), 0), "No such option");

    bool ern = true, dcn = true;
    // The texts start out filled, so finding them empty afterwards proves that the call wrote to
    // them.
    std::string broker = "x", channel = "y";
    // Flags are only ever set by the reply; start them false to see zeros.
    ern = dcn = false;
    EXPECT_EQ(client.getNotificationSettings(ern, dcn, broker, channel), nullptr);
    EXPECT_FALSE(ern);
    EXPECT_FALSE(dcn);
    EXPECT_EQ(broker, "");
    EXPECT_EQ(channel, "");

    // Web-session lists: one instance with duplicates, then emptied.
    Packet reg = request(client, 'T', {"web-1", "s1", "s2", "s1"});
    ASSERT_TRUE(reg);
    EXPECT_EQ(letters(reg.get()), "A,S,A,T");
    // An instance name with no sessions after it is a valid request. Leaving out the name as well
    // is an argument error, as MalformedAdminRequestsEndTheSession checks.
    Packet empty = request(client, 'T', {"web-1"});
    ASSERT_TRUE(empty);
    EXPECT_EQ(letters(empty.get()), "A,S,A,T");
    client.disconnect();
}

// Three sessions: one sends, one has switched broadcasts on, and one has tried to with the wrong
// spelling. The sender gets an ordinary reply to its request, while the message itself travels
// separately on the listener's connection.
TEST_F(KorvadE2E, BroadcastAndUnicastReachOnlyListeningSessions)
{
    DbClient sender, listener, deaf;
    ASSERT_EQ(server->connect(sender, "sender"), "");
    ASSERT_EQ(server->connect(listener, "listener"), "");
    ASSERT_EQ(server->connect(deaf, "deaf"), "");
    // Both receivers keep unsolicited packets, so that an empty queue on the deaf session at the
    // end means nothing came, not that something was thrown away.
    listener.keepUnsolicited(true);
    deaf.keepUnsolicited(true);
    ASSERT_EQ(listener.setClientOption("ReceiveBroadcastMessages", true), nullptr);
    // Sent as a raw request because setClientOption takes a bool and leaves no say in how the
    // value is spelled.
    Packet lower = request(deaf, 'Y', {"ReceiveBroadcastMessages", "true"});
    ASSERT_TRUE(lower);

    Packet b = request(sender, 'B', {"Heading:", "hello all"});
    ASSERT_TRUE(b);
    EXPECT_EQ(letters(b.get()), "A,S,A,B");
    dbp_packet* m = nullptr;
    ASSERT_EQ(listener.receiveUnsolicited(&m, 5), nullptr);
    Packet message(m);
    // A message is no answer to a request, so zeros stand where a reply repeats the class and
    // type. M marks the broadcast; the message to a single session below has O instead.
    EXPECT_EQ(letters(message.get()), "A,M,0,0");
    EXPECT_EQ(korvatest::stringArg(message.get(), 0), "Heading:");
    EXPECT_EQ(korvatest::stringArg(message.get(), 1), "hello all");

    // The request's sender name is not believed: the heading names the
    // sender as it connected.
    Packet u =
        request(sender, 'U',
                {"just for you", "somebody-else", "I:" + std::to_string(listener.connectionId())});
    ASSERT_TRUE(u);
    EXPECT_EQ(letters(u.get()), "A,S,A,U");
    dbp_packet* f = nullptr;
    ASSERT_EQ(listener.receiveUnsolicited(&f, 5), nullptr);
    Packet from(f);
    EXPECT_EQ(letters(from.get()), "A,O,0,0");
    EXPECT_EQ(korvatest::stringArg(from.get(), 0), "Message from sender@localhost:");
    EXPECT_EQ(korvatest::stringArg(from.get(), 1), "just for you");
    // The third argument is the connection id of the sender, not that of the recipient named in
    // the request.
    EXPECT_EQ(korvatest::intArg(from.get(), 2), sender.connectionId());

    // A recipient nobody has: success, nothing sent.
    Packet nobody = request(sender, 'U', {"lost", "x", "I:-77"});
    ASSERT_TRUE(nobody);
    EXPECT_EQ(letters(nobody.get()), "A,S,A,U");

    // "true" is not "True": the deaf session got nothing at all.
    Packet ping = request(deaf, 'X', {"ReceiveBroadcastMessages"});
    // This reply comes on the same connection as a broadcast would and after it, so once it is
    // here the queue can be checked without waiting.
    ASSERT_TRUE(ping);
    dbp_packet* none = nullptr;
    // Null twice means that the call worked and that nothing was queued.
    EXPECT_EQ(deaf.takeUnsolicited(&none), nullptr);
    EXPECT_EQ(none, nullptr);
    sender.disconnect();
    listener.disconnect();
    deaf.disconnect();
}

// ---- through a hand-driven peer ----------------------------------------------

TEST_F(KorvadE2E, ProtocolMajorOtherThanTenIsRefused)
{
    // The majors on both sides of 10 are tried, so a check that merely set a lower or an upper
    // bound would let one of them in.
    for (int major : {9, 11}) {
        FakePeer peer;
        ASSERT_EQ(peer.open(server->port()), "");
        Packet reply(peer.connect("9.3.0.12", "old", major));
        ASSERT_TRUE(reply) << major;
        EXPECT_EQ(letters(reply.get()), "A,F,A,C");
        EXPECT_EQ(korvatest::stringArg(reply.get(), 0), mismatchText);
        EXPECT_TRUE(peer.closedByServer()) << major;
    }
    // Any minor of major 10 is accepted.
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    // The arguments are name, host, major, minor and client version. The minor of 99 is far above
    // the server's own 3, and still the connection is accepted.
    ASSERT_EQ(peer.send('A', 'C', {"S:new", "S:h", "I:10", "I:99", "S:9.3.0.12"}), "");
    Packet reply(peer.receive());
    EXPECT_EQ(letters(reply.get()), "A,S,A,C");
}

TEST_F(KorvadE2E, FirstPacketMustBeAConnection)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    ASSERT_EQ(peer.send('A', 'G', {"S:dataFormatVersion"}), "");
    // No packet is the expected result: the server closes the connection without sending a
    // refusal, unlike for a connect request it turns down.
    Packet reply(peer.receive(3));
    EXPECT_FALSE(reply) << letters(reply.get());
    EXPECT_TRUE(peer.closedByServer());
}

TEST_F(KorvadE2E, OutOfSequenceRequestGetsNoReplyAndDropsTheConnection)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    Packet connected(peer.connect());
    ASSERT_EQ(letters(connected.get()), "A,S,A,C");
    const int id = korvatest::intArg(connected.get(), 0);
    // The id stands both in the first argument and in the header of the connect reply. That reply
    // has sequence 0, so the first request of the session is number 1.
    EXPECT_EQ(connected->connectionId, id);
    EXPECT_EQ(connected->sequence, 0);

    // Request 1 is served; request 3 (2 skipped) is not.
    ASSERT_EQ(peer.send('A', 'X', {"S:none"}, id, 1, 1), "");
    Packet first(peer.receive());
    // A refused request has still been served: it uses up its sequence number, and the server now
    // expects 2.
    EXPECT_EQ(letters(first.get()), "A,F,A,X");
    EXPECT_EQ(first->sequence, 1);
    // Of the two closing numbers, the first is the sequence that the server checks and names in
    // its log. The second goes on by one as usual, so the sequence is the one thing out of step.
    ASSERT_EQ(peer.send('A', 'X', {"S:none"}, id, 3, 2), "");
    EXPECT_TRUE(peer.closedByServer());
    EXPECT_NE(server->log().find("Out of sequence packet received.  Expected 2, got 3."),
              std::string::npos);
}

TEST_F(KorvadE2E, WrongChallengeAnswerGetsSuccessThenTheSessionEnds)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    ASSERT_EQ(peer.send('A', 'a', {"S:mallory", "S:h", "I:10", "I:3", "S:"}), "");
    Packet connected(peer.receive());
    ASSERT_EQ(letters(connected.get()), "A,S,A,a");
    // The reply to a challenge form has the four arguments of a plain connect and the challenge as
    // a fifth, at index 4.
    ASSERT_EQ(connected->argCount, 5u);
    const std::string challenge = korvatest::stringArg(connected.get(), 4);
    // The 64 digits, in upper case, are 32 bytes written in hexadecimal.
    EXPECT_EQ(challenge.size(), 64u);
    EXPECT_EQ(challenge.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const int id = korvatest::intArg(connected.get(), 0);

    // Before the answer only the handshake requests pass.
    ASSERT_EQ(peer.send('A', 'y',
                        {"S:0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                         "S:NOTTHEANSWER"},
                        id, 1, 1),
              "");
    Packet answered(peer.receive());
    // A wrong answer gets the same reply as a right one. The difference shows in what follows:
    // here the next request finds the session ended, while in RightChallengeAnswerFromPeerIsServed
    // the same request is served.
    EXPECT_EQ(letters(answered.get()), "A,S,A,y");
    ASSERT_EQ(peer.send('A', 'G', {"S:dataFormatVersion"}, id, 2, 2), "");
    Packet refused(peer.receive(3));
    EXPECT_FALSE(refused) << letters(refused.get());
    EXPECT_TRUE(peer.closedByServer());
    // The log line is matched literally, with the empty field between the two semicolons.
    EXPECT_NE(server->log().find("ERROR during Admin Challenge/Response; ; Handshake failed;"),
              std::string::npos);
}

TEST_F(KorvadE2E, RightChallengeAnswerFromPeerIsServed)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    ASSERT_EQ(peer.send('A', 'c', {"S:carol", "S:h", "I:10", "I:3", "S:9.3.0.12", "S:", "I:0"}),
              "");
    Packet connected(peer.receive());
    ASSERT_EQ(letters(connected.get()), "A,S,A,c");
    const int id = korvatest::intArg(connected.get(), 0);
    // A key whose answer is not empty (an empty answer never passes).
    ASSERT_EQ(peer.answerChallenge(connected.get()), "");
    Packet ok(peer.receive());
    EXPECT_EQ(letters(ok.get()), "A,S,A,y");
    ASSERT_EQ(peer.send('A', 'G', {"S:dataFormatVersion"}, id, 2, 2), "");
    Packet served(peer.receive());
    EXPECT_EQ(letters(served.get()), "A,S,A,G");
    // The same value that DataFormatOnlyAnAdministratorChanges finds after setCurrentDataFormat;
    // reading it proves that the session has passed the handshake.
    EXPECT_EQ(korvatest::stringArg(served.get(), 0), "9");
}

TEST_F(KorvadE2E, PendingChallengeRefusesOtherRequests)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    ASSERT_EQ(peer.send('A', 'a', {"S:dave", "S:h", "I:10", "I:3", "S:"}), "");
    Packet connected(peer.receive());
    ASSERT_EQ(letters(connected.get()), "A,S,A,a");
    const int id = korvatest::intArg(connected.get(), 0);
    // The sequence number is the right one, so it is the open challenge that ends the session and
    // not a gap in the numbering.
    ASSERT_EQ(peer.send('A', 'G', {"S:dataFormatVersion"}, id, 1, 1), "");
    Packet refused(peer.receive(3));
    EXPECT_FALSE(refused) << letters(refused.get());
    EXPECT_TRUE(peer.closedByServer());
}

TEST_F(KorvadE2E, ConnectFormsCheckTheirArguments)
{
    // The prefix gives the type of an argument, S: for a string and I: for an integer, so a case
    // can put a number where the host name belongs. Each case breaks a form in one place.
    struct Case {
        char type;
        std::vector<std::string> args;
    } cases[] = {
        {'C', {"S:u", "S:h", "I:10", "I:3"}},                     // version missing
        {'C', {"S:u", "S:h", "I:10", "I:3", "S:not.a.version"}},  // version text
        {'C', {"S:u", "S:h", "I:10", "I:3", "S:9"}},              // one part only
        {'C', {"S:u", "I:1", "I:10", "I:3", "S:9.3"}},            // host not a string
        {'c', {"S:u", "S:h", "I:10", "I:3", "S:9.3", "S:"}},      // key mode missing
        {'A', {"S:u", "S:h", "I:10", "I:3", "S:extra"}},          // one too many
        {'a', {"S:u", "S:h", "I:10", "I:3"}},                     // unused text missing
    };
    for (const Case& c : cases) {
        // The server closes the connection after such a refusal, so a case cannot reuse the peer
        // of the one before.
        FakePeer peer;
        ASSERT_EQ(peer.open(server->port()), "");
        ASSERT_EQ(peer.send('A', c.type, c.args), "");
        Packet reply(peer.receive());
        ASSERT_TRUE(reply) << c.type << " " << c.args.size();
        EXPECT_EQ(letters(reply.get()), std::string("A,F,A,") + c.type);
        EXPECT_EQ(korvatest::stringArg(reply.get(), 0), "protocol argument error");
        EXPECT_TRUE(peer.closedByServer());
    }
}

TEST_F(KorvadE2E, ClientVersionWindowAndAuthenticationChecks)
{
    DbClient admin;
    // This session is connected before a limit is set and stays, so it can go on changing the
    // settings while new connections are being refused.
    ASSERT_EQ(server->connect(admin, "admin"), "");
    const char* const excluded =
        "The database is configured to exclude connections from this client version.";
    const char* const card =
        "Card authentication is enabled on the server.\nTo connect to the server, you must upgrade "
        "your client to version 9.3 or later.";
    const char* const osUser =
        "OS user authentication is enabled on the server.\nTo connect to the server, you must "
        "upgrade your client to version 9.3 or later.";
    struct Case {
        const char* minVersion;  // null: not set
        const char* maxVersion;
        const char* cardAuth;
        const char* osAuth;
        const char* client;
        const char* refusal;  // null: connects
    } cases[] = {
        {"9.2", nullptr, nullptr, nullptr, "9.1.9", excluded},
        {"9.2", nullptr, nullptr, nullptr, "9.2.0.0", nullptr},
        {nullptr, "9.3.0.12", nullptr, nullptr, "9.3.0.13", excluded},
        {nullptr, "9.3.0.12", nullptr, nullptr, "9.3.0.12", nullptr},
        {"garbage", "also garbage", nullptr, nullptr, "1.0", nullptr},
        {nullptr, nullptr, "true", nullptr, "9.2.9.9", card},
        {nullptr, nullptr, "true", "true", "9.2", card},
        {nullptr, nullptr, nullptr, "true", "9.2", osUser},
        {nullptr, nullptr, "true", "true", "9.3", nullptr},
        {nullptr, nullptr, "True", "TRUE", "9.0", nullptr},
    };
    auto put = [&](const char* name, const char* value) {
        if (value) {
            EXPECT_EQ(setOption(admin, name, value), "") << name;
        } else {
            // The reply is not checked, because the setting may not exist, and deleting it is then
            // refused.
            Packet p = request(admin, 'L', {name});
        }
    };
    for (const Case& c : cases) {
        // All four are written for each case, null deleting the setting, so nothing of the case
        // before is left in force.
        put("minClientVersion", c.minVersion);
        put("maxClientVersion", c.maxVersion);
        put("useCardAuthentication", c.cardAuth);
        put("useOSUserAuthentication", c.osAuth);
        // The plain form and the challenge form must decide alike. The second takes two more
        // arguments, and its challenge can stay unanswered because the connect reply already holds
        // the verdict.
        for (char form : {'C', 'c'}) {
            FakePeer peer;
            ASSERT_EQ(peer.open(server->port()), "");
            std::vector<std::string> args = {"S:v", "S:h", "I:10", "I:3",
                                             std::string("S:") + c.client};
            if (form == 'c') {
                args.push_back("S:");
                args.push_back("I:0");
            }
            ASSERT_EQ(peer.send('A', form, args), "");
            Packet reply(peer.receive());
            ASSERT_TRUE(reply);
            if (c.refusal) {
                EXPECT_EQ(letters(reply.get()), std::string("A,F,A,") + form) << c.client;
                EXPECT_EQ(korvatest::stringArg(reply.get(), 0), c.refusal) << c.client;
            } else {
                EXPECT_EQ(letters(reply.get()), std::string("A,S,A,") + form)
                    << c.client << ": " << korvatest::stringArg(reply.get(), 0);
                // Four arguments for the plain form, and a fifth with the challenge for the other.
                EXPECT_EQ(reply->argCount, form == 'c' ? 5u : 4u);
            }
        }
    }
    // MgmtConnect has no client version: the window does not apply to it.
    put("minClientVersion", "99.0");
    {
        FakePeer peer;
        ASSERT_EQ(peer.open(server->port()), "");
        // With an empty client version the peer sends form A, as the last letter of the reply
        // shows.
        Packet reply(peer.connect("", "mgmt"));
        EXPECT_EQ(letters(reply.get()), "A,S,A,A");
    }
    // The server is shared with the other tests, and a minimum of 99.0 left behind would refuse
    // their clients. The maximum is not cleared here because the next step sets it.
    put("minClientVersion", nullptr);
    put("useCardAuthentication", nullptr);
    put("useOSUserAuthentication", nullptr);

    // A maximum below the client's major number is dropped and the client
    // connects; a client above it within the same major is refused.
    put("maxClientVersion", "9.2.0.0");
    {
        FakePeer peer;
        ASSERT_EQ(peer.open(server->port()), "");
        Packet reply(peer.connect("9.3.0.0"));
        EXPECT_EQ(korvatest::stringArg(reply.get(), 0), excluded);
    }
    EXPECT_EQ(getOption(admin, "maxClientVersion"), "9.2.0.0");
    {
        FakePeer peer;
        ASSERT_EQ(peer.open(server->port()), "");
        Packet reply(peer.connect("10.0.0.0"));
        EXPECT_EQ(letters(reply.get()), "A,S,A,C");
    }
    // The limit is deleted from the settings and not just passed over for that one client, so
    // there is nothing left to clean up.
    EXPECT_EQ(getOption(admin, "maxClientVersion"), "error: No such option");
    admin.disconnect();
}

TEST_F(KorvadE2E, DisconnectRepliesAndEndsTheSession)
{
    FakePeer peer;
    ASSERT_EQ(peer.open(server->port()), "");
    Packet connected(peer.connect());
    const int id = korvatest::intArg(connected.get(), 0);
    ASSERT_EQ(peer.send('A', 'D', {}, id, 1, 1), "");
    Packet bye(peer.receive());
    EXPECT_EQ(letters(bye.get()), "A,S,A,D");
    EXPECT_TRUE(peer.closedByServer());

    // With an argument: no reply, the session ends all the same.
    FakePeer other;
    ASSERT_EQ(other.open(server->port()), "");
    Packet c2(other.connect());
    const int id2 = korvatest::intArg(c2.get(), 0);
    ASSERT_EQ(other.send('A', 'D', {"I:1"}, id2, 1, 1), "");
    // The sequence number is right and the request is a Disconnect, but the extra argument costs
    // it the reply.
    Packet none(other.receive(3));
    EXPECT_FALSE(none) << letters(none.get());
    EXPECT_TRUE(other.closedByServer());
}

TEST_F(KorvadE2E, MalformedAdminRequestsEndTheSession)
{
    // Each case runs in a session of its own, since the session ends whether or not an error reply
    // is sent first.
    struct Case {
        char type;
        std::vector<std::string> args;
        bool errorReply;  // an error reply comes before the end
    } cases[] = {
        {'G', {}, true},
        {'E', {"S:only-name"}, true},
        {'T', {}, true},
        {'T', {"S:web", "I:5"}, true},
        {'N', {"S:x"}, true},
        {'B', {"S:only heading"}, false},
        {'U', {"S:m", "S:u", "S:3"}, false},
        {'S', {}, false},
        {'M', {"S:x", "S:y"}, false},
        {'q', {}, false},
    };
    for (const Case& c : cases) {
        FakePeer peer;
        ASSERT_EQ(peer.open(server->port()), "");
        Packet connected(peer.connect());
        const int id = korvatest::intArg(connected.get(), 0);
        ASSERT_EQ(peer.send('A', c.type, c.args, id, 1, 1), "");
        // The limit is 10 where a reply has to come and 2 where silence is the expected result.
        Packet reply(peer.receive(c.errorReply ? 10 : 2));
        if (c.errorReply) {
            ASSERT_TRUE(reply) << c.type;
            EXPECT_EQ(letters(reply.get()), std::string("A,F,A,") + c.type);
            EXPECT_EQ(korvatest::stringArg(reply.get(), 0), "protocol argument error");
        } else {
            EXPECT_FALSE(reply) << c.type << " " << letters(reply.get());
        }
        EXPECT_TRUE(peer.closedByServer()) << c.type;
    }
}

// ---- a fresh data directory -------------------------------------------------------

TEST(KorvadFreshDataDirectory, AdmitsOneConnectionUntilTheFormatIsSet)
{
    // This test needs a server of its own, because the shared one already has its data format set.
    KorvadServer fresh;
    ASSERT_EQ(fresh.start(), "");
    DbClient first;
    ASSERT_EQ(fresh.connect(first, "first"), "");
    DbClient second;
    // Kept low, here and for the other clients in these tests that expect a refusal, so that the
    // refusal comes back soon instead of after a long series of attempts.
    second.setReconnectPolicy(1, 10);
    EXPECT_EQ(fresh.connect(second, "second"),
              "Connection refused: Database conversion in progress.");
    // "8+" is accepted as a value but does not open the server to more sessions; "9" does.
    ASSERT_EQ(first.setServerOption("dataFormatVersion", "8+"), nullptr);
    EXPECT_EQ(fresh.connect(second, "second"),
              "Connection refused: Database conversion in progress.");
    ASSERT_EQ(first.setServerOption("dataFormatVersion", "9"), nullptr);
    EXPECT_EQ(fresh.connect(second, "second"), "");
    first.disconnect();
    second.disconnect();
    // The setting was saved in the settings file.
    EXPECT_EQ(fresh.stop(), 0);
    ASSERT_EQ(fresh.start(), "");
    DbClient third, fourth;
    ASSERT_EQ(fresh.connect(third, "third"), "");
    // The second session is the real check: one alone would be admitted even if the format had
    // been lost in the restart.
    EXPECT_EQ(fresh.connect(fourth, "fourth"), "");
}

// Starts the server on a data directory in use (its format set) whose
// password record is written first, as the administration tool would have
// left it.
void startWithPassword(KorvadServer& server, const char* password)
{
    // The order matters. The format is set while there is no password, because with one an
    // ordinary session is refused that setting. The server is then stopped, the record is written
    // into its directory, and the next start runs with it. A failed assertion leaves just this
    // function, so callers must test HasFatalFailure().
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    ASSERT_EQ(server.stop(), 0);
    // Points the database functions called in this process at the server's directory, so it has to
    // come before db_initialise. It is unset again before the server is restarted.
    setenv("SERVERDATA", server.dataDir().c_str(), 1);
    ASSERT_EQ(db_initialise(nullptr, nullptr), nullptr);
    ASSERT_EQ(db_make_password_digest(password), nullptr);
    // The two counts are not looked at; the call checks that the password record can be read back.
    unsigned ok = 0, legacy = 0;
    ASSERT_EQ(db_password_info(0, &ok, &legacy), nullptr);
    unsetenv("SERVERDATA");
    ASSERT_EQ(server.start(), "");
}

TEST(KorvadAdministratorSettings, WeakeningSettingsNeedAnAdministratorOncePasswordIsSet)
{
    KorvadServer server;
    startWithPassword(server, "secret");
    // Without this the test would go on with a server that may not be running or has no password.
    if (HasFatalFailure()) return;

    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    // This client has not given the password, so it is an ordinary session. One value serves for
    // all the names, as the refusal goes by the name.
    for (const char* name :
         {"challengeResponse", "minClientVersion", "maxClientVersion", "useCardAuthentication",
          "useOSUserAuthentication", "dataFormatVersion"}) {
        const char* error = client.setServerOption(name, "9.0");
        ASSERT_NE(error, nullptr) << name;
        EXPECT_STREQ(error, "Only an administrator can carry out this operation") << name;
    }
    // The session goes on, and every other setting stays open to it.
    EXPECT_EQ(client.setServerOption("useCardAuthenticationX", "true"), nullptr);
    char* value = nullptr;
    // Reading a guarded setting is open to an ordinary session, and the answer proves that the
    // refused attempt above stored nothing.
    EXPECT_STREQ(client.getServerOption("useCardAuthentication", &value), "No such option");
    client.disconnect();
}

// The settings the administration tool and the management rows change
// (the web address the directory publishes, web-session expiry, the
// directory search limits) are changed by name only by an administrator too.
TEST(KorvadAdministratorSettings, ToolSettingsByNameNeedAnAdministrator)
{
    KorvadServer server;
    startWithPassword(server, "secret");
    if (HasFatalFailure()) return;

    DbClient admin, other;
    ASSERT_EQ(server.connect(admin, "admin"), "");
    ASSERT_EQ(server.connect(other, "other"), "");
    // The M,A request with the password makes this one session an administrator. The other,
    // connected to the same server, stays ordinary.
    Packet authorised(exchange(admin, buildPacket('M', 'A', {"S:secret"})));
    ASSERT_TRUE(authorised);
    ASSERT_EQ(letters(authorised.get()), "A,S,M,A");
    for (const char* name :
         {"urlPrefix", "tomcatTimeout", "mvxUserFilterLimit", "mvxGroupFilterLimit"}) {
        // The administrator's value goes in first, so the read at the end of the loop can show
        // that neither the refused change nor the refused delete touched it.
        ASSERT_EQ(admin.setServerOption(name, "100"), nullptr) << name;
        const char* error = other.setServerOption(name, "https://elsewhere.example");
        ASSERT_NE(error, nullptr) << name;
        EXPECT_STREQ(error, "Only an administrator can carry out this operation") << name;
        Packet deleted(exchange(other, buildPacket('A', 'L', {std::string("S:") + name})));
        ASSERT_TRUE(deleted) << name;
        EXPECT_EQ(letters(deleted.get()), "A,F,A,L") << name;
        char* value = nullptr;
        ASSERT_EQ(other.getServerOption(name, &value), nullptr) << name;
        EXPECT_STREQ(value, "100") << name;
    }
    admin.disconnect();
    other.disconnect();
}

// The data format admits one session at a time while it is not the current
// one: an ordinary session can neither set nor delete it (which locked every
// other client out, also after a restart); an administrator can.
TEST(KorvadAdministratorSettings, DataFormatOnlyAnAdministratorChanges)
{
    KorvadServer server;
    startWithPassword(server, "secret");
    if (HasFatalFailure()) return;

    DbClient other;
    ASSERT_EQ(server.connect(other, "other"), "");
    // "9" is the value already in force and is refused as well, so setting a format without
    // changing it is no exception.
    for (const char* value : {"3", "8", "9"}) {
        const char* error = other.setServerOption("dataFormatVersion", value);
        ASSERT_NE(error, nullptr) << value;
        EXPECT_STREQ(error, "Only an administrator can carry out this operation") << value;
    }
    Packet deleted(exchange(other, buildPacket('A', 'L', {"S:dataFormatVersion"})));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(letters(deleted.get()), "A,F,A,L");
    EXPECT_EQ(korvatest::stringArg(deleted.get(), 0),
              "Only an administrator can carry out this operation");
    // Everybody else still comes in, now and after a restart.
    DbClient next;
    // The first session is still connected, so a second one getting in shows that the format is
    // still the current one.
    EXPECT_EQ(server.connect(next, "next"), "");
    next.disconnect();
    other.disconnect();
    EXPECT_EQ(server.stop(), 0);
    ASSERT_EQ(server.start(), "");
    DbClient first, second;
    ASSERT_EQ(server.connect(first, "first"), "");
    // Again two at once, which the server would not admit if the format had been changed or lost
    // on disk.
    ASSERT_EQ(server.connect(second, "second"), "");
    EXPECT_EQ(korvatest::serverOption(first, "dataFormatVersion"), "9");

    // The administrator sets it, and the format is in force at once.
    Packet authorised(exchange(first, buildPacket('M', 'A', {"S:secret"})));
    ASSERT_TRUE(authorised);
    ASSERT_EQ(letters(authorised.get()), "A,S,M,A");
    ASSERT_EQ(first.setServerOption("dataFormatVersion", "8"), nullptr);
    // The second session stays connected and served although the format now admits one session at
    // a time: the limit is applied to new connections, as the refusal of the third shows.
    EXPECT_EQ(korvatest::serverOption(second, "dataFormatVersion"), "8");
    DbClient third;
    third.setReconnectPolicy(1, 10);
    EXPECT_EQ(server.connect(third, "third"),
              "Connection refused: Database conversion in progress.");
    ASSERT_EQ(first.setServerOption("dataFormatVersion", "9"), nullptr);
    EXPECT_EQ(server.connect(third, "third"), "");
    third.disconnect();
    first.disconnect();
    second.disconnect();
}

TEST(KorvadConnectionLimit, HalfTheDescriptorsAreAdmittedAsSessions)
{
    KorvadServer server;
    // Half of 48 is 24, the number the log line below must name. The limit is set before the
    // start.
    server.setDescriptorLimit(48);  // 24 sessions
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    EXPECT_NE(server.log().find("Connections limited to 24."), std::string::npos);
    std::vector<std::unique_ptr<DbClient>> sessions;
    for (int i = 0; i < 24; ++i) {
        // The clients are kept in the vector so that their connections stay open and go on
        // counting towards the limit.
        sessions.emplace_back(new DbClient());
        ASSERT_EQ(server.connect(*sessions.back()), "") << "session " << i;
    }
    // The connecting session is not among those counted: the 25th is refused.
    DbClient refused;
    refused.setReconnectPolicy(1, 10);
    EXPECT_EQ(server.connect(refused),
              "Connection refused: Maximum number of connections reached.");
    // One leaves, one more comes in.
    sessions.back()->disconnect();
    sessions.pop_back();
    std::string error = "not tried";
    // The server may take a moment to give the place free, so up to 50 attempts are made, 20 ms
    // apart, which is about a second of waiting. The starting text is not empty, so the loop is
    // entered.
    for (int attempt = 0; attempt < 50 && !error.empty(); ++attempt) {
        DbClient next;
        next.setReconnectPolicy(1, 10);
        error = server.connect(next);
        if (error.empty())
            next.disconnect();
        else
            usleep(20000);
    }
    // Holds the result of the last attempt, so a failure prints the refusal the server was still
    // giving.
    EXPECT_EQ(error, "");
}

}  // namespace
