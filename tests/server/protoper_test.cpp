// Replies, numbering and unsolicited packets, received by real clients on
// loopback: what each packet carries, the message filter, the reply cache
// kept through failed sends, error replies, broadcast order and its first
// failure, resending a cached stream chunk re-read from its file.
#include "server/protoper.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/korvad.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

using korvatest::Received;

// Each test calls the server's functions directly on a Process and reads what really went out at
// the other end of that session's loopback connection. Sessions share the list `procs`, so the
// order in which a test creates them matters to the broadcast tests.
class Replies : public korvatest::LoopbackSessionTest {
protected:
    // A connected session in `procs`; *client is its peer (null: not kept).
    Process* session(int connId, IPC** client = nullptr, const char* broadcastOption = "True")
    {
        Process* s = sessions.connect(connId, 5, client);
        s->state = PROC_RUNNING;
        // A null option leaves the entry unset, which is a different case from an empty string;
        // the filter test covers both.
        if (broadcastOption) s->clientOptions["ReceiveBroadcastMessages"] = broadcastOption;
        return s;
    }

    // Waits up to waitMs for one packet. False means none came in time, which tests use to show
    // silence; they then pass 100 so that a passing run does not wait the full two seconds.
    static bool gets(IPC* client, Received& r, int waitMs = 2000)
    {
        const char* e = nullptr;
        const bool got = korvatest::receiveWithin(client, r, waitMs, &e);
        // EXPECT and not ASSERT, because gtest's fatal assertions only compile in functions
        // returning void. The text is streamed only on failure, when e is not null.
        EXPECT_EQ(nullptr, e) << e;
        return got;
    }

    // Builds the success reply to a request of class cls and type type. The last count given to
    // dbp_returnPacket must match the arguments added after it: 1 with a text, 0 without.
    static dbp_packet* success(char cls, char type, const char* text = nullptr)
    {
        dbp_packet* p = dbp_returnPacket('A', 'S', cls, type, 0, 0, text ? 1 : 0);
        if (text) dbp_addStringArg(p, text);
        return p;
    }

    static int cached(const Process* s)
    {
        return static_cast<int>(korvatest::cachedSequences(s).size());
    }
};

// ---- numbering ------------------------------------------------------------

TEST_F(Replies, RepliesAdvanceUnsolicitedPacketsDoNot)
{
    IPC* client;
    Process* s = session(7, &client);
    // Two different start values, so that a packet with sequence and ack swapped would be noticed.
    // The first reply must go out as 3 with ack 5, and the second as 4.
    s->nextReplySeq = 3;
    s->expectedRequestSeq = 5;

    ASSERT_EQ(nullptr,
              serverReturnPacket(success('A', 'G', "v"), 'A', 'G', nullptr, nullptr, 0, s));
    // The third argument is the sending session; its connId, here 7, arrives as argument 2 of the
    // message.
    ASSERT_EQ(nullptr, db_server_sendMessageFrom("Message from ann@h:", "hi", s, s));
    ASSERT_EQ(nullptr, db_server_sendLockAvailableMessage("/p/m", 12, 2, s));
    ASSERT_EQ(nullptr, serverReturnPacket(success('A', 'X'), 'A', 'X', nullptr, nullptr, 0, s));

    Received r1, m, k, r2;
    ASSERT_TRUE(gets(client, r1));
    ASSERT_TRUE(gets(client, m));
    ASSERT_TRUE(gets(client, k));
    ASSERT_TRUE(gets(client, r2));
    EXPECT_EQ(3, r1.p->sequence);
    EXPECT_EQ(5, r1.p->ack);
    EXPECT_EQ(7, r1.p->connectionId);
    EXPECT_EQ("v", r1.s(0));
    // Both unsolicited packets carry the number of the next reply.
    EXPECT_EQ(4, m.p->sequence);
    EXPECT_EQ(4, k.p->sequence);
    EXPECT_EQ(4, r2.p->sequence);
    // Two replies move the counter from 3 to 5; the message and the lock notice between them leave
    // it at 4.
    EXPECT_EQ(5, s->nextReplySeq);
    // Only the replies are kept.
    EXPECT_EQ(2, cached(s));
    // The cache runs from the oldest reply at the head to the newest at the tail.
    EXPECT_EQ(3, s->replyCacheHead->packet->sequence);
    EXPECT_EQ(4, s->replyCacheTail->packet->sequence);

    EXPECT_EQ('O', m.p->packetType);
    EXPECT_EQ('0', m.p->replyClass);
    EXPECT_NE(0, m.p->timeStamp);
    EXPECT_EQ("Message from ann@h:", m.s(0));
    EXPECT_EQ("hi", m.s(1));
    EXPECT_EQ(7, m.i(2));
    EXPECT_EQ('K', k.p->packetType);
    EXPECT_EQ("/p/m", k.s(0));
    EXPECT_EQ(12, k.i(1));
    EXPECT_EQ(2, k.i(2));
}

TEST_F(Replies, MessagesOnlyReachSessionsThatAskedForThem)
{
    // The option must equal "True" exactly: other case, a trailing space, an empty value and a
    // missing entry all count as no.
    struct Case {
        const char* option;
        bool gets;
    } cases[] = {{"True", true}, {"true", false}, {"", false}, {nullptr, false}, {"True ", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "(no option)");
        IPC* client;
        Process* s = session(7, &client, c.option);
        dbp_packet* probe = dbp_returnPacket('A', 'M', '0', '0', 0, 0, 0);
        EXPECT_EQ(nullptr, db_server_sendPacket(probe, s, false));
        // The test still owns the probe after the send and has to destroy it itself.
        dbp_destroyPacket(probe);
        EXPECT_EQ(nullptr, db_server_sendMessageFrom("h", "m", nullptr, s));
        // A lock notice is no message: it always goes out.
        EXPECT_EQ(nullptr, db_server_sendLockAvailableMessage("/l", 1, 1, s));
        Received first;
        // Packets arrive in the order sent, so a lock notice arriving first proves that both
        // earlier messages were dropped, without waiting for a timeout.
        ASSERT_TRUE(gets(client, first));
        if (c.gets) {
            EXPECT_EQ('M', first.p->packetType);
            Received from, lock;
            ASSERT_TRUE(gets(client, from));
            EXPECT_EQ('O', from.p->packetType);
            // With no sending session there is no connection id to report, and the message carries
            // -1 in its place.
            EXPECT_EQ(-1, from.i(2));
            ASSERT_TRUE(gets(client, lock));
        } else {
            EXPECT_EQ('K', first.p->packetType);
        }
    }
}

TEST_F(Replies, TargetsWithoutConnectionOrIdGetNothing)
{
    IPC* client;
    // This session has a working stream but the id -1, while `gone` below has an id but no stream.
    // Either lack alone is enough to suppress the packet, and neither is reported as an error.
    Process* s = session(-1, &client);
    EXPECT_EQ(nullptr, db_server_sendMessageFrom("h", "m", nullptr, s));
    EXPECT_EQ(nullptr, db_server_sendLockAvailableMessage("/l", 1, 1, s));
    Process gone(nullptr);
    gone.connId = 3;
    EXPECT_EQ(nullptr, db_server_sendLockAvailableMessage("/l", 1, 1, &gone));
    Received r;
    EXPECT_FALSE(gets(client, r, 100));
}

// ---- replies and error replies ------------------------------------------

TEST_F(Replies, ErrorReplies)
{
    // The cases fix the precedence. A protocol error wins over both the operation error and a
    // prepared reply, and is also returned. An operation error is only sent, with a null result.
    // With no reply and no error at all, "protocol reply error" is both sent and returned.
    struct Case {
        const char* protocolError;
        const char* operationError;
        bool withReply;
        unsigned flag;
        const char* sent;    // text of the failure packet
        const char* result;  // null: the session goes on
    } cases[] = {
        {nullptr, "cannot open", false, 1, "cannot open", nullptr},
        {"protocol argument error", "ignored", true, 1, "protocol argument error",
         "protocol argument error"},
        {nullptr, nullptr, false, 0, "protocol reply error", "protocol reply error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        IPC* client;
        Process* s = session(7, &client);
        const char* result = serverReturnPacket(c.withReply ? success('F', 'O') : nullptr, 'F', 'O',
                                                c.protocolError, c.operationError, c.flag, s);
        EXPECT_STREQ(c.result, result);
        Received r;
        ASSERT_TRUE(gets(client, r));
        EXPECT_EQ('A', r.p->packetClass);
        EXPECT_EQ('F', r.p->packetType);
        EXPECT_EQ('F', r.p->replyClass);
        EXPECT_EQ('O', r.p->replyType);
        EXPECT_EQ(c.sent, r.s(0));
        EXPECT_EQ(1, cached(s));  // error replies are kept like replies
        // Every round has a new session whose numbering starts at 0, so one error reply brings the
        // counter to 1.
        EXPECT_EQ(1, s->nextReplySeq);
    }
}

// A handler that throws ends only its request: the client gets a failure
// reply with the exception's text, and the session serves its next request.
int faultKind = 0;
// Runs as the request fault hook and throws according to faultKind: a standard exception, a C
// string, or a type that carries no text. Kind 0 returns normally, so the request goes on to its
// real handler.
void throwingHandler(const dbp_packet*)
{
    switch (faultKind) {
    case 1: throw std::runtime_error("injected fault");
    case 2: throw "thrown text";
    case 3: throw 42;
    default: break;
    }
}

TEST_F(Replies, AHandlerThatThrowsEndsOnlyItsRequest)
{
    IPC* client;
    Process* s = session(7, &client);
    setRequestFaultHook(throwingHandler);
    const struct {
        int kind;
        const char* text;
    } cases[] = {{1, "injected fault"},
                 {2, "thrown text"},
                 {3, "request failed: unknown exception"},
                 {0, nullptr}};
    // All four requests go to one session, so their numbers must rise: 0, 1, 2, 3. The ack rises
    // in step because each request gets exactly one reply; after the failure reply numbered 0, the
    // next request acknowledges up to 1.
    int sequence = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        faultKind = c.kind;
        dbp_packet* request = dbp_returnPacket('F', 'L', '0', '0', 0, 0, 2);
        request->connectionId = 7;
        request->sequence = sequence;
        request->ack = sequence;
        ++sequence;
        dbp_addStringArg(request, "/fault/lock");
        dbp_addIntegerArg(request, 0);
        const char* result = serverProcessPacket(request, s);
        dbp_destroyPacket(request);
        Received r;
        ASSERT_TRUE(gets(client, r));
        EXPECT_EQ('L', r.p->replyType);
        if (c.text) {
            // A null result means the session goes on, even though the client was sent a failure
            // packet.
            EXPECT_EQ(nullptr, result);
            EXPECT_EQ('F', r.p->packetType);
            EXPECT_EQ(c.text, r.s(0));
        } else {
            // The handler itself answers (here without a data directory).
            EXPECT_NE("injected fault", r.s(0));
            EXPECT_NE("request failed: unknown exception", r.s(0));
        }
        EXPECT_EQ(s, procs.head);
        EXPECT_NE(nullptr, s->stream);
    }
    // The hook and faultKind outlive this test, so both are reset; otherwise requests in later
    // tests would still pass through the throwing handler.
    setRequestFaultHook(nullptr);
    faultKind = 0;
}

TEST_F(Replies, FailedSendKeepsTheReplyAndWaitsForReconnect)
{
    Process* s = session(7);
    // Takes the connection away before the reply is sent. The result is still null: the failed
    // send shows only in the state, the cache and the log.
    ipcDeleteAndNull(&s->stream);
    EXPECT_EQ(nullptr,
              serverReturnPacket(success('A', 'G', "kept"), 'A', 'G', nullptr, nullptr, 0, s));
    EXPECT_EQ(PROC_WAIT_RECONNECT, s->state);
    ASSERT_EQ(1, cached(s));
    EXPECT_EQ(0, s->replyCacheHead->packet->sequence);
    EXPECT_NE(std::string::npos,
              log().find("(serverReturnPacket(): not connected to database server)"));

    // After a reconnect the kept reply goes out again, numbered as the next
    // reply, and stays in the cache once.
    IPC* client;
    Process* fresh = session(8, &client);
    s->stream = fresh->stream;
    // The stream now belongs to s. Clearing it here keeps two sessions from owning, and later
    // deleting, the same connection.
    fresh->stream = nullptr;
    // The kept reply was numbered 0. Setting the counter to 4 shows that the resend gives it a new
    // number and then moves the counter to 5.
    s->nextReplySeq = 4;
    EXPECT_EQ(nullptr, db_server_resendCachedPacket(s->replyCacheHead->packet, s, "resend"));
    Received r;
    ASSERT_TRUE(gets(client, r));
    EXPECT_EQ(4, r.p->sequence);
    EXPECT_EQ("kept", r.s(0));
    EXPECT_EQ(1, cached(s));
    EXPECT_EQ(5, s->nextReplySeq);
}

TEST_F(Replies, PushedStreamMovesTheParkedRequestsAck)
{
    Process* s = session(7);
    s->deferredKind = DeferredFileStream;
    s->pushStream = 1;
    s->nextReplySeq = 6;
    s->parkedRequest = dbp_returnPacket('F', 'S', '0', '0', 1, 0, 0);
    // The ack equals the next reply number, 6, which is the agreement the server checks. Sending
    // reply 6 of the pushed stream moves both to 7, since the client sends no new request to
    // acknowledge it.
    s->parkedRequest->ack = 6;
    EXPECT_EQ(nullptr, serverReturnPacket(success('F', 'S'), 'F', 'S', nullptr, nullptr, 0, s));
    EXPECT_EQ(7, s->parkedRequest->ack);

    s->parkedRequest->ack = 3;  // out of step with the replies
    const char* result = serverReturnPacket(success('F', 'S'), 'F', 'S', nullptr, nullptr, 0, s);
    EXPECT_STREQ("BAD lastPacket->ackNumber!", result);
}

TEST_F(Replies, CachedStreamChunkIsReadAgainFromItsFile)
{
    IPC* client;
    Process* s = session(7, &client);
    const std::string path = dir / "streamed";
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before it is opened for reading below.
    std::ofstream(path) << "0123456789ABCDEF";
    KorvadProtocol::DBFILE* file = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(path.c_str(), SReadBinary, &file));
    s->deferredKind = DeferredFileStream;
    s->deferredData.streamFile = file;

    // The chunk "6789" was sent; the stream stood at 10 after it.
    char* bytes = dbp_newData(4);
    std::memcpy(bytes, "6789", 4);
    dbp_packet* reply = dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 1);
    dbp_addDataArg(reply, 4, bytes, 1);
    // The position is the one after the chunk, so its start is found by subtracting the length: 10
    // - 4 = 6, and bytes 6 to 9 of the file are "6789".
    s->deferredData.position = 10;
    ASSERT_EQ(nullptr, serverReturnPacket(reply, 'F', 'S', nullptr, nullptr, 0, s));
    Received first;
    ASSERT_TRUE(gets(client, first));
    dbp_disposeData(bytes);  // the cache keeps only the position

    dbp_packet* kept = s->replyCacheHead->packet;
    EXPECT_EQ(nullptr, dbp_getArg(kept, 0)->value.data);
    // Moves to the end of the 16 bytes. A resend that read from the current position, without
    // seeking back to 6, would find nothing.
    ASSERT_EQ(nullptr, db_fseek(file, 16));  // the stream has moved on
    EXPECT_EQ(nullptr, db_server_resendCachedPacket(kept, s, "resend"));
    Received again;
    ASSERT_TRUE(gets(client, again));
    dbp_arg* chunk = dbp_getArg(again.p, 0);
    ASSERT_EQ('D', chunk->kind);
    // The chunk has no terminating zero, so the string is built with its length.
    EXPECT_EQ("6789", std::string(chunk->value.data, chunk->length));

    // Without the stream file the chunk cannot be restored.
    s->deferredData.streamFile = nullptr;
    // Empties the argument again after the resend, as it was in the cache, so that the restore
    // below has to go to the file and fails for lack of one.
    dbp_disposeData(dbp_getArg(kept, 0)->value.data);
    dbp_getArg(kept, 0)->value.data = nullptr;
    dbp_getArg(kept, 0)->owned = 0;
    EXPECT_STREQ("no file is being streamed", restoreStreamedFileData(kept, s));
    EXPECT_EQ(nullptr, db_fclose(file));
}

// ---- broadcast --------------------------------------------------------------

TEST_F(Replies, BroadcastGoesToEveryOtherSessionInListOrder)
{
    IPC *cs, *c1, *c2, *c3;
    Process* sender = session(1, &cs);
    // Of the three other sessions, only this one has both the option and a valid id, so it alone
    // gets the message. The sender is left out although it also has the option.
    session(2, &c1);
    session(3, &c2, nullptr);  // never asked for messages
    session(-1, &c3);          // not connected yet
    dbp_packet* request = dbp_returnPacket('A', 'B', '0', '0', 0, 0, 2);
    dbp_addStringArg(request, "From ann@h");
    dbp_addStringArg(request, "lunch");
    EXPECT_EQ(nullptr, db_server_broadcastPacket(request, sender));
    Received r;
    ASSERT_TRUE(gets(c1, r));
    // The request of type 'B' reaches the others as a message of type 'M', with its two strings
    // unchanged.
    EXPECT_EQ('M', r.p->packetType);
    EXPECT_EQ("From ann@h", r.s(0));
    EXPECT_EQ("lunch", r.s(1));
    Received none1, none2, none3;
    EXPECT_FALSE(gets(cs, none1, 100));
    EXPECT_FALSE(gets(c2, none2, 100));
    EXPECT_FALSE(gets(c3, none3, 100));
    dbp_destroyPacket(request);

    dbp_packet* bad = dbp_returnPacket('A', 'B', '0', '0', 0, 0, 1);
    // A broadcast needs two strings, sender line and text; with one it is refused with an error.
    dbp_addStringArg(bad, "only one");
    EXPECT_STREQ("protocol argument error", db_server_broadcastPacket(bad, sender));
    dbp_destroyPacket(bad);
}

TEST_F(Replies, BroadcastStopsAtTheFirstFailedSend)
{
    IPC *cs, *before, *after;
    Process* sender = session(1, &cs);
    session(2, &before);
    Process* broken = session(3);
    ipcDelete(broken->stream);
    // The stream is replaced and not just cleared, so the session still has a connection object
    // and it is the send on it that fails.
    broken->stream = new IPC(nullptr, IpcSocketServer);  // a connection with no socket
    // Created after the broken session and so behind it in the list: the loop has returned before
    // reaching it, while session 2 already has its copy.
    session(4, &after);
    dbp_packet* request = dbp_returnPacket('A', 'B', '0', '0', 0, 0, 2);
    dbp_addStringArg(request, "h");
    dbp_addStringArg(request, "m");
    const char* result = db_server_broadcastPacket(request, sender);
    EXPECT_STREQ(String_IPC_Not_Connected.text, result);
    dbp_destroyPacket(request);
    Received got, none;
    EXPECT_TRUE(gets(before, got));
    EXPECT_FALSE(gets(after, none, 100));
}

// ---- failure replies of child jobs --------------------------------------------

TEST_F(Replies, BadPacketAnswersTheRequestThePreparedReplyWasFor)
{
    // Class 'B' and type 'A' name the request being answered. The failure packet takes over these
    // two letters, and the prepared text gives way to the error text.
    dbp_packet* prepared = success('B', 'A', "would have been");
    dbp_packet* bad = serverBadPacket(prepared, "unzip failed");
    ASSERT_NE(nullptr, bad);
    EXPECT_EQ('A', bad->packetClass);
    EXPECT_EQ('F', bad->packetType);
    EXPECT_EQ('B', bad->replyClass);
    EXPECT_EQ('A', bad->replyType);
    EXPECT_STREQ("unzip failed", dbp_getArg(bad, 0)->value.string);
    dbp_destroyPacket(bad);
    // Without a prepared reply there is no request to take the letters from, so no packet is
    // built.
    EXPECT_EQ(nullptr, serverBadPacket(nullptr, "x"));
}

}  // namespace
