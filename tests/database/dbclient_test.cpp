// The client end of the protocol against a small scripted server on loopback.
#include "database/dbclient.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "general/ProductVersionID.h"
#include "general/ipc.h"
#include "general/strings.h"

using namespace KorvadProtocol;

namespace {

// One packet argument for a script: kind 'I' means i counts, kind 'S' means s does.
// FakeServer::send picks the packet call by it.
struct Arg {
    char kind;
    int i;
    std::string s;
};
Arg I(int v) { return Arg{'I', v, ""}; }
Arg S(const std::string& v) { return Arg{'S', 0, v}; }

// A server side that a test scripts packet by packet, on its own thread.
class FakeServer {
public:
    FakeServer()
    {
        // EXPECT is used since a constructor can't hold a fatal ASSERT. The port is then read from
        // the listener, so tests can run without agreeing on a fixed number.
        EXPECT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, true));
        port = listener ? listener->port : 0;
    }
    ~FakeServer()
    {
        // The script must have ended before the connections and the listener it uses are deleted.
        // The received packets go later still, when the member got is destroyed after this body.
        stop();
        for (IPC*& c : conns) ipcDeleteAndNull(&c);
        ipcDeleteAndNull(&listener);
    }
    void run(std::function<void(FakeServer&)> script)
    {
        // The script runs beside the test body and mostly captures its locals by reference, so
        // those must outlive the join. A second run needs a stop first, because assigning to a
        // thread that is still joinable ends the process.
        worker = std::thread([this, script] { script(*this); });
    }
    void stop()
    {
        // The join is also what makes values written by the script readable in the test body
        // without a lock. Afterwards the thread is no longer joinable, so the destructor's second
        // stop does nothing.
        if (worker.joinable()) worker.join();
    }

    // The next connection, or null after 5 s.
    IPC* accept(int timeoutMs = 5000)
    {
        // Polling first bounds the wait, so a client that never connects yields null and the
        // script can end instead of hanging the join.
        pollfd p{listener->sd(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return nullptr;
        if (ipcAccept(listener)) return nullptr;
        IPC* c = ipcGetServerClient(listener);
        if (c) {
            c->setReceiveTimeout(5);
            // Kept for deletion in the destructor; scripts use the pointer but never delete it.
            conns.push_back(c);
        }
        return c;
    }
    // The next whole packet (owned by the server from then on), or null.
    dbp_packet* recv(IPC* c)
    {
        // Another round is made only after the "not ready" result, three at most. Any other error,
        // or no packet and no error, ends the wait at once with null.
        for (int i = 0; i < 3; ++i) {
            dbp_packet* p = nullptr;
            const char* e = dbp_receivePacket(c, &p);
            if (p) {
                got.push_back(p);
                return p;
            }
            if (!e || std::strcmp(e, String_IPC_Data_Not_Ready.text) != 0) return nullptr;
        }
        return nullptr;
    }
    void send(IPC* c, char cls, char type, char rc, char rt, int seq, int ack, int connid,
              const std::vector<Arg>& args)
    {
        dbp_packet* p =
            dbp_returnPacket(cls, type, rc, rt, 0, 0, static_cast<unsigned>(args.size()));
        p->sequence = seq;
        p->ack = ack;
        p->connectionId = connid;
        for (const Arg& a : args) {
            if (a.kind == 'I')
                dbp_addIntegerArg(p, a.i);
            else
                dbp_addStringArg(p, a.s.c_str());
        }
        EXPECT_EQ(nullptr, dbp_sendPacket(p, c));
        // A sent packet is freed here, unlike a received one, which stays in got.
        dbp_destroyPacket(p);
    }
    // Success reply to a request, numbered as the server numbers it.
    void reply(IPC* c, const dbp_packet* req, int seq, const std::vector<Arg>& args = {})
    {
        // The request's class and type are echoed so the client can match the answer, and ack
        // names the request expected next: request 2 is answered with ack 3.
        send(c, 'A', 'S', req->packetClass, req->packetType, seq, req->sequence + 1,
             req->connectionId, args);
    }
    // Answers a Connect (plain or challenge form) with connection id `id`.
    dbp_packet* acceptConnect(IPC* c, int id, const std::string& challenge = "server-challenge",
                              const std::string& version = "10.3.0.1")
    {
        dbp_packet* req = recv(c);
        if (!req) return nullptr;
        std::vector<Arg> args{I(id), I(10), I(3), S(version)};
        // Only the challenge form 'a' has a challenge in its answer; the plain form 'A' gets the
        // four common arguments.
        if (req->packetType == 'a') args.push_back(S(challenge));
        // The Connect answer has number 0 and ack 1, so the first request and the first reply
        // after it are both number 1.
        send(c, 'A', 'S', 'A', req->packetType, 0, 1, id, args);
        return req;
    }
    // A connection answered with id `id` and no challenge; null on failure.
    IPC* session(int id, const std::string& version = "10.3.0.1")
    {
        IPC* c = accept();
        // An 'a' request still gets its challenge argument here, but an empty one, and the client
        // then sends no ChallengeResponse. Scripts rely on this: the next packet they receive is
        // the test's own request.
        return c && acceptConnect(c, id, "", version) ? c : nullptr;
    }
    // Session `id` whose first request gets reply 1; its second request
    // (null on failure).  *conn is the connection.
    dbp_packet* secondRequest(int id, IPC** conn)
    {
        IPC* c = session(id);
        *conn = c;
        // A fatal ASSERT needs a function returning void, so the failure is recorded here and null
        // is passed on for the script to assert.
        EXPECT_NE(nullptr, c);
        dbp_packet* first = c ? recv(c) : nullptr;
        EXPECT_NE(nullptr, first);
        if (!first) return nullptr;
        reply(c, first, 1);
        return recv(c);
    }
    // Only the link is dropped; the object stays in conns until the destructor deletes it.
    void cut(IPC* c) { c->disconnect(); }

    IPC* listener = nullptr;
    unsigned short port = 0;
    std::vector<IPC*> conns;
    std::thread worker;
    // Gives the packet list a destructor, so packets returned by recv stay valid as long as the
    // server object and scripts needn't free them.
    struct Owned {
        std::vector<dbp_packet*> v;
        void push_back(dbp_packet* p) { v.push_back(p); }
        ~Owned()
        {
            for (dbp_packet* p : v) dbp_destroyPacket(p);
        }
    } got;
};

std::string str(const dbp_packet* p, unsigned i)
{
    dbp_arg* a = p ? dbp_getArg(p, i) : nullptr;
    // The placeholder keeps a missing or non-string argument distinct from an empty string, which
    // some tests expect.
    return a && a->kind == 'S' && a->value.string ? a->value.string : "<none>";
}
int num(const dbp_packet* p, unsigned i)
{
    // This value remains when the packet is null or the argument can't be read, so the comparison
    // fails visibly.
    int v = -99;
    if (p) dbp_getIntegerArg(p, i, &v);
    return v;
}
// Errors are null on success, and a std::string can't be built from null, so results go through
// here before being compared as text.
std::string text(const char* e) { return e ? e : "<null>"; }

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three tries, 10 ms apart, keep failing reconnects quick; ReconnectGivesUpAndSaysSo
        // derives its minimum duration from these numbers.
        client.setReconnectPolicy(3, 10);
        client.setReceiveTimeout(5);
    }
    const char* connect()
    {
        return client.connect(server.port, "127.0.0.1", "tester", "testhost", -1, nullptr);
    }
    // Declared before client, so it is destroyed after it: the client is gone by the time the
    // server's destructor joins the script.
    FakeServer server;
    DbClient client;
};

// The caller owns the packet. sendPacket leaves it with the caller, while sendAndReceivePacket
// exchanges it for the reply through the pointer; either way the test destroys what it holds
// afterwards.
dbp_packet* request(char cls, char type, const std::string& s)
{
    dbp_packet* p = dbp_returnPacket(cls, type, '0', '0', 0, 0, 1);
    dbp_addStringArg(p, s.c_str());
    return p;
}

}  // namespace

// The challenge form is tried first and the challenge answered with a key of
// the client's own; the answer must be the digest the server will check.
TEST_F(ClientTest, ChallengeConnectAnswersTheHandshake)
{
    std::string key, answer;
    server.run([&](FakeServer& s) {
        IPC* c = s.accept();
        ASSERT_NE(nullptr, c);
        dbp_packet* conn = s.acceptConnect(c, 42, "abc123");
        ASSERT_NE(nullptr, conn);
        EXPECT_EQ('a', conn->packetType);
        EXPECT_EQ("tester", str(conn, 0));
        EXPECT_EQ("testhost", str(conn, 1));
        EXPECT_EQ(KDBP_PROTOCOL_MAJOR, num(conn, 2));
        EXPECT_EQ(KDBP_PROTOCOL_MINOR, num(conn, 3));
        EXPECT_EQ("", str(conn, 4));
        dbp_packet* y = s.recv(c);
        ASSERT_NE(nullptr, y);
        EXPECT_EQ('y', y->packetType);
        // The Connect answer was number 0, so the ChallengeResponse is the first numbered request,
        // and its ack of 1 announces that reply 1 is expected.
        EXPECT_EQ(1, y->sequence);
        EXPECT_EQ(1, y->ack);
        EXPECT_EQ(42, y->connectionId);
        key = str(y, 0);
        answer = str(y, 1);
        s.reply(c, y, 1);
    });
    ASSERT_EQ(nullptr, connect());
    // key and answer are filled by the script's thread and may be read only after this join.
    server.stop();
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(42, client.connectionId());
    EXPECT_EQ(10, client.serverProtocolMajor());
    EXPECT_EQ(3, client.serverProtocolMinor());
    EXPECT_EQ("10.3.0.1", client.serverVersion().getString());
    // The ChallengeResponse and its reply each used up number 1, so the caller's first request
    // will be number 2.
    EXPECT_EQ(1, client.clientSequence());
    EXPECT_EQ(1, client.serverSequence());
    ASSERT_EQ(64u, key.size());
    char expected[1000] = "";
    encodeChallengeStr(expected, sizeof expected, "abc123", key.c_str(), false);
    // Without this check, an encoding that produced nothing could match an empty answer and the
    // comparison below would prove little.
    EXPECT_NE('\0', expected[0]);
    EXPECT_TRUE(handshakeAnswersEqual(expected, answer.c_str()));
}

// A server that refuses the challenge form is connected to plainly, and no
// ChallengeResponse follows: the next packet is the caller's request.
TEST_F(ClientTest, RefusedChallengeFormFallsBackToPlainConnect)
{
    char nextType = 0;
    server.run([&](FakeServer& s) {
        IPC* c = s.accept();
        ASSERT_NE(nullptr, c);
        dbp_packet* first = s.recv(c);
        ASSERT_NE(nullptr, first);
        EXPECT_EQ('a', first->packetType);
        s.send(c, 'A', 'F', 'A', 'a', 0, 1, 0, {S("unknown request")});
        // The fallback comes over a new connection, so the script has to accept again rather than
        // go on reading from c.
        IPC* c2 = s.accept();
        ASSERT_NE(nullptr, c2);
        dbp_packet* plain = s.acceptConnect(c2, 7);
        ASSERT_NE(nullptr, plain);
        EXPECT_EQ('A', plain->packetType);
        // The plain form ends after the protocol numbers; the challenge form in the test above has
        // a fifth argument, an empty string.
        EXPECT_EQ(4u, plain->argCount);
        dbp_packet* next = s.recv(c2);
        ASSERT_NE(nullptr, next);
        nextType = next->packetType;
        s.reply(c2, next, 1, {S("value")});
    });
    ASSERT_EQ(nullptr, connect());
    char* value = nullptr;
    EXPECT_EQ(nullptr, client.getServerOption("someOption", &value));
    server.stop();
    EXPECT_EQ('G', nextType);
    EXPECT_STREQ("value", value);
    // The option value is handed to the caller, who must free it.
    Str_Delete_Ex(nullptr, value);
}

// Connect replies the client must refuse.
TEST_F(ClientTest, FaultyConnectRepliesAreRefused)
{
    // Each row spoils one thing in an otherwise valid answer, so a refusal can be traced to that
    // check. For instance, the first row has id 5 in the header but 6 as its argument.
    struct Case {
        const char* what;
        int headerId, argId;
        const char* version;
        char type;
        int seq;
        const char* expected;
    } cases[] = {
        {"id differs from the header", 5, 6, "10.3", 'A', 0, "database protocol error"},
        {"negative id", -2, -2, "10.3", 'A', 0, "database protocol error"},
        {"version not dotted", 5, 5, "ten", 'A', 0, "database protocol error"},
        {"answers another type", 5, 5, "10.3", 'R', 0, "database protocol error"},
        {"numbered as a later reply", 5, 5, "10.3", 'A', 1, "database protocol error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeServer s;
        s.run([&](FakeServer& f) {
            IPC* c = f.accept();
            ASSERT_NE(nullptr, c);
            ASSERT_NE(nullptr, f.recv(c));
            f.send(c, 'A', 'S', 'A', k.type, k.seq, 1, k.headerId,
                   {I(k.argId), I(10), I(3), S(k.version)});
        });
        // connectOnce makes a single attempt, here in the plain form, which is why a correct
        // answer would carry type 'A'.
        DbClient one;
        EXPECT_EQ(std::string(k.expected), text(one.connectOnce(s.port, "127.0.0.1", "u", "h", -1,
                                                                false, nullptr, nullptr)));
        s.stop();
        EXPECT_FALSE(one.connected());
        EXPECT_EQ(nullptr, one.connection());
    }
    // A failure reply's own message is passed on.
    FakeServer s;
    s.run([&](FakeServer& f) {
        IPC* c = f.accept();
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, f.recv(c));
        f.send(c, 'A', 'F', 'A', 'A', 0, 1, 0,
               {S("Connection refused: Database conversion in progress.")});
    });
    DbClient one;
    EXPECT_EQ(std::string(String_Client_Conversion_In_Progress.text),
              text(one.connectOnce(s.port, "127.0.0.1", "u", "h", -1, false, nullptr, nullptr)));
    s.stop();
}

TEST(ClientNoServer, UnreachableServerIsNotFound)
{
    FakeServer s;  // bound, then closed: nothing listens on the port any more
    unsigned short port = s.port;
    ipcDeleteAndNull(&s.listener);
    DbClient one;
    one.setReconnectPolicy(2, 1);
    EXPECT_EQ(std::string("Server not found"),
              text(one.connect(port, "127.0.0.1", "u", "h", -1, nullptr)));
    // Never connected: nothing to reconnect to.
    dbp_packet* p = request('A', 'G', "x");
    // A client that never had a session has nothing to resume, so sending reports this at once
    // even though a reconnect policy is set.
    EXPECT_EQ(std::string("not connected to database server"), text(one.sendPacket(p, true)));
    dbp_destroyPacket(p);
    EXPECT_EQ(0, one.disconnect());
}

// Replies are accepted only in order, from this connection and after the
// server has seen every request; unsolicited messages in between are skipped.
TEST_F(ClientTest, RepliesAreCheckedForConnectionAndSequence)
{
    // Request 2 on connection 9 is properly answered by number 2, ack 3 and id 9; each faulty row
    // changes one of these. serverSequenceAfter is the last reply number counted as received,
    // which is 1 when reply 2 was not taken.
    struct Case {
        const char* what;
        int seq, ack, connid;
        const char* expected;
        int serverSequenceAfter;
    } cases[] = {
        {"in order", 2, 3, 9, nullptr, 2},
        {"a reply skipped", 3, 3, 9, "out-of-sequence packet received", 1},
        {"a repeated reply", 1, 3, 9, "out-of-sequence packet received", 1},
        // The reply's number was right: it counts as received.
        {"request not yet seen", 2, 2, 9, "out-of-sequence packet received", 2},
        {"another connection", 2, 3, 8, "invalid connection id received", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeServer s;
        s.run([&](FakeServer& f) {
            IPC* c = nullptr;
            dbp_packet* r2 = f.secondRequest(9, &c);
            ASSERT_NE(nullptr, r2);
            // Both unsolicited packets carry number 2, the same as the reply to come. They must
            // not use it up, or the correct reply in the first row would look repeated.
            f.send(c, 'A', 'M', '0', '0', 2, 3, 9, {S("heading"), S("broadcast")});
            f.send(c, 'A', 'K', '0', '0', 2, 3, 9, {S("lock")});
            f.send(c, 'A', 'S', 'A', 'G', k.seq, k.ack, k.connid, {S("v")});
        });
        DbClient one;
        one.setReceiveTimeout(5);
        ASSERT_EQ(nullptr, one.connect(s.port, "127.0.0.1", "u", "h", -1, nullptr));
        for (int i = 0; i < 2; ++i) {
            dbp_packet* p = request('A', 'G', "x");
            const char* e = one.sendAndReceivePacket(&p);
            if (i == 0) {
                EXPECT_EQ(nullptr, e);
            } else {
                EXPECT_EQ(text(k.expected), text(e));
            }
            dbp_destroyPacket(p);
        }
        s.stop();
        // The connection survives exactly when no error is expected. After a wrong number or id
        // the two sides no longer agree on the exchange, so it isn't used further.
        EXPECT_EQ(k.expected == nullptr, one.connection() != nullptr)
            << "a faulty reply drops the connection";
        EXPECT_EQ(k.serverSequenceAfter, one.serverSequence());
    }
}

// Kept unsolicited messages are handed out in order; a reply that arrives
// while waiting for one is held for the next receive.
TEST_F(ClientTest, UnsolicitedMessagesCanBeKeptAndAwaited)
{
    server.run([&](FakeServer& s) {
        IPC* c = s.session(3);
        ASSERT_NE(nullptr, c);
        dbp_packet* r = s.recv(c);
        ASSERT_NE(nullptr, r);
        // This message overtakes the reply, so the client meets it while waiting for "v". The 'O'
        // message follows that reply and has number 2, which the answer to the next request bears
        // as well.
        s.send(c, 'A', 'M', '0', '0', 1, 2, 3, {S("h"), S("first")});
        s.reply(c, r, 1, {S("v")});
        s.send(c, 'A', 'O', '0', '0', 2, 2, 3, {S("h"), S("second"), I(4)});
        dbp_packet* r2 = s.recv(c);
        ASSERT_NE(nullptr, r2);
        s.reply(c, r2, 2, {S("w")});
    });
    // Must be set before the exchange; by default the messages met on the way to a reply are
    // skipped, as the previous test shows.
    client.keepUnsolicited(true);
    ASSERT_EQ(nullptr, connect());
    dbp_packet* p = request('A', 'G', "x");
    // On success p points to the reply, no longer to the request, so the checks and the destroy
    // below concern the reply.
    ASSERT_EQ(nullptr, client.sendAndReceivePacket(&p));
    EXPECT_EQ("v", str(p, 0));
    dbp_destroyPacket(p);
    dbp_packet* m = nullptr;
    ASSERT_EQ(nullptr, client.receiveUnsolicited(&m, 5));
    EXPECT_EQ("first", str(m, 1));
    dbp_destroyPacket(m);
    ASSERT_EQ(nullptr, client.receiveUnsolicited(&m, 5));
    EXPECT_EQ('O', m->packetType);
    EXPECT_EQ("second", str(m, 1));
    dbp_destroyPacket(m);
    // Nothing more: the time-out keeps the connection.
    EXPECT_EQ(std::string(String_IPC_Data_Not_Ready.text), text(client.receiveUnsolicited(&m, 0)));
    EXPECT_NE(nullptr, client.connection());
    p = request('A', 'G', "y");
    ASSERT_EQ(nullptr, client.sendAndReceivePacket(&p));
    EXPECT_EQ("w", str(p, 0));
    dbp_destroyPacket(p);
    server.stop();
}

// The connection is cut under a request: the client reconnects with its
// numbers and the request is sent again only when the server lacks it.
TEST_F(ClientTest, CutConnectionIsResumedByReconnect)
{
    struct Case {
        const char* what;
        bool serverHasRequest;
    } cases[] = {{"request lost", false}, {"reply lost", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        FakeServer s;
        s.run([&](FakeServer& f) {
            IPC* c = nullptr;
            dbp_packet* r2 = f.secondRequest(11, &c);
            ASSERT_NE(nullptr, r2);
            EXPECT_EQ(2, r2->sequence);
            // Cut after request 2 was read but before any answer. What the script says next
            // decides whether the client must take that request as lost.
            f.cut(c);
            IPC* c2 = f.accept();
            ASSERT_NE(nullptr, c2);
            dbp_packet* rc = f.recv(c2);
            ASSERT_NE(nullptr, rc);
            EXPECT_EQ('r', rc->packetType);
            EXPECT_EQ(8u, rc->argCount);
            EXPECT_EQ(11, num(rc, 4));  // old connection id
            EXPECT_EQ(3, num(rc, 5));   // client sequence + 1
            EXPECT_EQ(2, num(rc, 6));   // server sequence + 1
            // The server names the request it expects next: 3 means number 2 has arrived and only
            // its reply is missing, 2 means the request must come again.
            int expectedRequest = k.serverHasRequest ? 3 : 2;
            f.send(c2, 'A', 'S', 'A', 'r', 0, expectedRequest, 11,
                   {I(11), I(expectedRequest), I(2), S("")});
            dbp_packet* again = nullptr;
            // Only a server lacking the request waits for it. The repeat must keep number 2 and
            // its argument, so that it is the same request and not a new one.
            if (!k.serverHasRequest) {
                again = f.recv(c2);
                ASSERT_NE(nullptr, again);
                EXPECT_EQ(2, again->sequence);
                EXPECT_EQ("second", str(again, 0));
            }
            // In both rows this is reply 2 with ack 3, the very reply the client was waiting for
            // before the cut.
            f.send(c2, 'A', 'S', 'A', 'G', 2, 3, 11, {S("answer")});
        });
        DbClient one;
        one.setReconnectPolicy(3, 10);
        ASSERT_EQ(nullptr, one.connect(s.port, "127.0.0.1", "u", "h", -1, nullptr));
        dbp_packet* p = request('A', 'G', "first");
        ASSERT_EQ(nullptr, one.sendAndReceivePacket(&p));
        dbp_destroyPacket(p);
        p = request('A', 'G', "second");
        // The cut, the reconnect and any resend happen inside this one call; the caller sees just
        // the answer.
        ASSERT_EQ(nullptr, one.sendAndReceivePacket(&p));
        EXPECT_EQ("answer", str(p, 0));
        dbp_destroyPacket(p);
        s.stop();
        EXPECT_EQ(11, one.connectionId());
        // Both counters end at 2, as they would without a cut: neither the reconnect nor the
        // resend takes a new number.
        EXPECT_EQ(2, one.clientSequence());
        EXPECT_EQ(2, one.serverSequence());
    }
}

// The callback is a plain function with no context argument, so its count lives in a global. Each
// phase of the test below sets it back to 0 first.
std::atomic<int> unableCalls{0};
void countUnable(const char*) { ++unableCalls; }

// An expired session stops the reconnect at once; a vanished server is
// retried as often as the policy says; both tell the callback.
TEST_F(ClientTest, ReconnectGivesUpAndSaysSo)
{
    std::atomic<int> reconnectAttempts{0};
    server.run([&](FakeServer& s) {
        IPC* c = s.session(5);
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, s.recv(c));
        s.cut(c);
        // The script goes on accepting until 200 ms pass without a connection. With tries 10 ms
        // apart, a client that wrongly continued would be counted here.
        while (IPC* c2 = s.accept(200)) {
            dbp_packet* rc = s.recv(c2);
            if (!rc) break;
            ++reconnectAttempts;
            s.send(c2, 'A', 'F', 'A', rc->packetType, 0, 1, 5,
                   {S("Attempt to reconnect failed: Connection timed out.")});
        }
    });
    unableCalls = 0;
    ASSERT_EQ(nullptr, client.connect(server.port, "127.0.0.1", "u", "h", -1, countUnable));
    dbp_packet* p = request('A', 'G', "x");
    EXPECT_EQ(std::string(String_Client_Reconnect_Timed_Out.text),
              text(client.sendAndReceivePacket(&p)));
    dbp_destroyPacket(p);
    server.stop();
    // One attempt although the policy allows three: the server's time-out message is final, so
    // trying again couldn't help.
    EXPECT_EQ(1, reconnectAttempts.load());
    EXPECT_GE(unableCalls.load(), 1);

    // Now nothing listens: every try fails with "Server not found".
    ipcDeleteAndNull(&server.listener);
    unableCalls = 0;
    p = request('A', 'G', "x");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(std::string("Server not found"), text(client.sendPacket(p, true)));
    auto took = std::chrono::steady_clock::now() - start;
    dbp_destroyPacket(p);
    // Three tries have two pauses between them, so at least 2 x 10 = 20 ms must pass.
    EXPECT_GE(took, std::chrono::milliseconds(20)) << "three tries, 10 ms apart";
    EXPECT_EQ(1, unableCalls.load());
}

// A cached write request is resent after a reconnect with its data read back
// from the streamed file; a request the server acknowledged is dropped.
TEST_F(ClientTest, ReconnectResendsCachedWritesFromTheStreamedFile)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    std::fputs("0123456789abcdef", f);
    // Pushes the text out of the stdio buffer into the file itself, where the client is to read it
    // back.
    std::fflush(f);
    client.setStreamedFile(f);
    std::string resentData;
    int resentSeq = 0;
    server.run([&](FakeServer& s) {
        IPC* c = s.session(21);
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, s.recv(c));  // the write, never answered
        s.cut(c);
        IPC* c2 = s.accept();
        ASSERT_NE(nullptr, c2);
        ASSERT_NE(nullptr, s.recv(c2));
        // The server asks for request 1 and announces reply 1 next: it has not seen the write, so
        // the client must send it again under its old number.
        s.send(c2, 'A', 'S', 'A', 'r', 0, 1, 21, {I(21), I(1), I(1), S("")});
        dbp_packet* w = s.recv(c2);
        ASSERT_NE(nullptr, w);
        resentSeq = w->sequence;
        char* bytes = nullptr;
        int length = 0;
        if (dbp_getDataArgLength(w, 1, &length) && dbp_getDataArgPtr(w, 1, &bytes, 1))
            resentData.assign(bytes, length);
        // Ack 2 tells the client that the write has arrived and request 2 may follow.
        s.send(c2, 'A', 'S', 'F', 'W', 1, 2, 21, {});
    });
    ASSERT_EQ(nullptr, client.connect(server.port, "127.0.0.1", "u", "h", -1, nullptr));
    dbp_packet* w = dbp_returnPacket('F', 'W', '0', '0', 0, 0, 2);
    dbp_addIntegerArg(w, 1);
    char* data = dbp_newData(6);
    std::memcpy(data, "456789", 6);
    dbp_addDataArg(w, 6, data, 1);
    ASSERT_EQ(nullptr, client.sendPacket(w, true));
    // Position 10 is where the data ends, so its 6 bytes start at 10 - 6 = 4 and cover "456789".
    // Once cached, the packet is no longer the test's to destroy, unlike the other requests here.
    ASSERT_TRUE(client.cachePacket(w, 10));  // the data ended at file position 10
    EXPECT_EQ(1, client.cachedCount());
    dbp_packet* reply = nullptr;
    // Receiving meets the cut and reports it without reconnecting. The client only notes the lost
    // link, and the next send acts on it.
    EXPECT_NE(nullptr, client.receivePacket(&reply));  // the cut
    EXPECT_TRUE(client.serverDisconnected());
    // The next request reconnects first, which resends the write.
    dbp_packet* next = request('A', 'G', "x");
    const char* e = client.sendPacket(next, true);
    dbp_destroyPacket(next);
    EXPECT_EQ(nullptr, e);
    server.stop();
    // The write is the first packet after the reconnect and keeps number 1, ahead of the request
    // that triggered it.
    EXPECT_EQ(1, resentSeq);
    EXPECT_EQ("456789", resentData);
    // The resent write stayed number 1, so the new request took number 2.
    EXPECT_EQ(2, client.clientSequence());
    std::fclose(f);
}

// Version gates compare major and minor separately.
TEST(ClientGates, VersionGatesOfTheRequests)
{
    // No single lowest version explains these rows: 9.3 passes though the higher 10.2 does not,
    // and 11.0 passes with a minor of 0. An ordinary ordered comparison would fail one of them.
    struct Case {
        const char* version;
        int major, minor;
        bool challengeResponseSent;
    } cases[] = {{"10.2", 10, 2, false}, {"9.3", 9, 3, true}, {"11.0", 11, 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        FakeServer s;
        std::atomic<bool> sent{false};
        s.run([&](FakeServer& f) {
            IPC* c = f.accept();
            ASSERT_NE(nullptr, c);
            dbp_packet* conn = f.recv(c);
            ASSERT_NE(nullptr, conn);
            f.send(c, 'A', 'S', 'A', 'A', 0, 1, 1, {I(1), I(k.major), I(k.minor), S(k.version)});
            // Answers whatever comes, numbering replies from 1, until receiving yields no packet.
            // That covers the ChallengeResponse, if sent, and the disconnect without the script
            // knowing which to expect.
            for (int seq = 1; dbp_packet* r = f.recv(c); ++seq) {
                if (r->packetType == 'y') sent = true;
                f.reply(c, r, seq);
            }
        });
        DbClient one;
        ASSERT_EQ(nullptr,
                  one.connectOnce(s.port, "127.0.0.1", "u", "h", -1, false, nullptr, nullptr));
        // The plain connect involves no challenge, so any 'y' packet the script sees stems from
        // this call.
        const char* e = one.setChallengeResponse("k", "r");
        if (k.challengeResponseSent) {
            EXPECT_EQ(nullptr, e);
        } else {
            EXPECT_EQ(std::string(String_Client_Not_Supported.text), text(e));
        }
        // Has to come before stop, because the script's loop runs until the client's side closes.
        one.disconnect();  // closes; for the refused case nothing else was sent
        s.stop();
        EXPECT_EQ(k.challengeResponseSent, sent.load());
    }
}

// Authorize: success only with the exact success header; a failure reply's
// message is the error.  Disconnect sends D and then forgets the server.
TEST_F(ClientTest, AuthorizeAndDisconnect)
{
    std::vector<char> types;
    server.run([&](FakeServer& s) {
        IPC* c = s.session(2);
        ASSERT_NE(nullptr, c);
        dbp_packet* a1 = s.recv(c);
        ASSERT_NE(nullptr, a1);
        EXPECT_EQ("secret", str(a1, 0));
        s.reply(c, a1, 1);
        dbp_packet* a2 = s.recv(c);
        ASSERT_NE(nullptr, a2);
        EXPECT_EQ("", str(a2, 0));
        s.send(c, 'A', 'F', 'M', 'A', 2, 3, 2, {S("Authorization failed")});
        dbp_packet* a3 = s.recv(c);
        ASSERT_NE(nullptr, a3);
        // The header reports success but an argument comes with it, where a proper Authorize reply
        // has none; the client treats that as a protocol error.
        s.reply(c, a3, 3, {S("unexpected")});
        dbp_packet* d = s.recv(c);
        ASSERT_NE(nullptr, d);
        types.push_back(d->packetClass);
        types.push_back(d->packetType);
        s.reply(c, d, 4);
    });
    ASSERT_EQ(nullptr, connect());
    EXPECT_EQ(nullptr, client.auth("secret"));
    // A null password is sent as an empty string, which the script checks in a2.
    EXPECT_EQ(std::string("Authorization failed"), text(client.auth(nullptr)));
    EXPECT_EQ(std::string("database protocol error"), text(client.auth("x")));
    // The refused replies before this left the session usable, so the D request still gets through
    // and is answered.
    EXPECT_EQ(0, client.disconnect());
    server.stop();
    EXPECT_EQ((std::vector<char>{'A', 'D'}), types);
    EXPECT_FALSE(client.connected());
    // After a deliberate disconnect no reconnect is tried, in contrast to a cut connection, where
    // the next send would resume the session.
    dbp_packet* p = request('A', 'G', "x");
    EXPECT_EQ(std::string("not connected to database server"), text(client.sendPacket(p, true)));
    dbp_destroyPacket(p);
}

// The process-wide client keeps its state in the globals.
TEST(ProcessClient, GlobalsFollowTheProcessClient)
{
    FakeServer s;
    s.run([&](FakeServer& f) {
        // The product version 9.3.1 is paired with protocol 10.3 on purpose of the checks below:
        // the two are stored separately, so serverproto_major must be 10 and not 9.
        IPC* c = f.session(77, "9.3.1");
        ASSERT_NE(nullptr, c);
        dbp_packet* d = f.recv(c);
        if (d) f.reply(c, d, 1);
    });
    // Holds only while nothing earlier in this process has connected the process-wide client,
    // since the id outlives a disconnect, as the last check shows.
    EXPECT_EQ(-1, client_connid);
    EXPECT_FALSE(db_client_connected());
    ASSERT_EQ(nullptr, db_client_connect(s.port, "127.0.0.1", "u", "h", -1, nullptr));
    EXPECT_TRUE(db_client_connected());
    EXPECT_EQ(77, client_connid);
    EXPECT_EQ(10, serverproto_major);
    EXPECT_EQ("9.3.1", korvadVersionID.getString());
    EXPECT_EQ(0, db_client_disconnect());
    s.stop();
    EXPECT_FALSE(db_client_connected());
    EXPECT_EQ(77, client_connid) << "kept for a later reconnect";
}
