// Admin requests in process, over loopback connections: the numbering of a
// Reconnect and of the replies it sends again, the state a resumed session
// takes, the handshake answer that releases a held replay, who may change
// the settings that weaken the server's checks, and type letters that are
// not requests.
#include "server/serveradmin.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "server/korvad.h"
#include "server/korvad_options.h"
#include "server/support/korvad_fixture.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

using korvatest::Received;

dbp_packet* request(char type, const std::vector<std::string>& args)
{
    return korvatest::buildPacket('A', type, args);
}

class AdminInProcess : public korvatest::LoopbackSessionTest {
protected:
    void SetUp() override
    {
        LoopbackSessionTest::SetUp();
        if (HasFatalFailure()) return;
        setenv("SERVERDATA", dir.path().c_str(), 1);
        ASSERT_EQ(db_initialise(nullptr, nullptr), nullptr);
        installServerSessionHooks();
    }
    void TearDown() override
    {
        LoopbackSessionTest::TearDown();
        unsetenv("SERVERDATA");
    }

    // Serves an Admin request of the given type and arguments on session s;
    // the handler's result.
    static const char* serve(Process* s, char type, const std::vector<std::string>& args)
    {
        dbp_packet* r = request(type, args);
        const char* result = serverProcessAdminPacket(r, s);
        dbp_destroyPacket(r);
        return result;
    }

    // A key of our own and the right answer to challenge with it.
    struct Answer {
        std::string key, answer;
    };
    static Answer answerTo(const char* challenge)
    {
        char key[1000];
        char answer[1000] = "";
        createAnsweredHandshakeKey(key, sizeof key, challenge, false, answer, sizeof answer);
        return {key, answer};
    }

    // Takes the session out of `procs` and frees what the tests gave it.
    static void removeSession(Process* s)
    {
        procs.unlink(s);
        korvatest::LoopbackSessions::destroy(s);
    }

    // A session in `procs`; with a connection, *client is its peer.
    Process* session(int connId, bool connected, IPC** client = nullptr)
    {
        if (connected) return sessions.connect(connId, 2, client);
        Process* s = new Process(nullptr);
        s->connId = connId;
        procs.append(s);
        return s;
    }

    // The broken session's Reconnect (form 'R', or 'r' with the challenge
    // form's extra text) served on a new connection, carrying the client's
    // numbers fromClient and lastReply; *client is the connection's peer.
    Process* reconnect(char form, int fromClient, int lastReply, IPC** client)
    {
        Process* fresh = newConnection(client);
        std::vector<std::string> args = {"u",
                                         "h",
                                         "I:10",
                                         "I:3",
                                         "I:42",
                                         "I:" + std::to_string(fromClient),
                                         "I:" + std::to_string(lastReply)};
        if (form == 'r') args.push_back("");
        EXPECT_EQ(serve(fresh, form, args), nullptr);
        return fresh;
    }

    // A broken session of user u@h with cached replies numbered 5, 6, 7.
    Process* brokenSession()
    {
        Process* b = session(42, false);
        b->user = Str_Save_Ex(nullptr, "u");
        b->host = Str_Save_Ex(nullptr, "h");
        b->peerAddress = "127.0.0.1";  // where the test's connections come from
        b->state = PROC_WAIT_RECONNECT;
        b->expectedRequestSeq = 8;
        b->nextReplySeq = 8;
        createHandshakeKey(b->challenge, sizeof b->challenge);
        for (int seq = 5; seq <= 7; ++seq) {
            dbp_packet* r = dbp_returnPacket('A', 'S', 'A', 'X', 0, 0, 1);
            dbp_addStringArg(r, ("reply " + std::to_string(seq)).c_str());
            r->sequence = seq;
            dbp_cachePacket(r, &b->replyCacheHead, &b->replyCacheTail, 0);
        }
        return b;
    }

    // The short-lived session of a new connection after the intake took
    // its Reconnect (request 0).
    Process* newConnection(IPC** client)
    {
        Process* s = session(-1, true, client);
        s->expectedRequestSeq = 1;
        s->state = PROC_RUNNING;
        return s;
    }

    static bool receive(IPC* client, Received& got, int waitMs = 1000)
    {
        return korvatest::receiveWithin(client, got, waitMs);
    }

    static std::vector<int> cachedNumbers(const Process* s)
    {
        return korvatest::cachedSequences(s);
    }
};

TEST_F(AdminInProcess, ReconnectResendsFromTheNumberTheClientExpects)
{
    Process* broken = brokenSession();
    IPC* client = nullptr;
    Process* fresh = reconnect('R', 9, 6, &client);

    EXPECT_EQ(fresh->state, PROC_HALTED);
    EXPECT_EQ(fresh->stream, nullptr);
    EXPECT_EQ(fresh->connId, -1);
    ASSERT_NE(broken->stream, nullptr);
    // Nothing was parked: the resumed session waits for the next request.
    EXPECT_EQ(broken->state, PROC_WAIT_INPUT);

    Received reply;
    ASSERT_TRUE(receive(client, reply));
    EXPECT_EQ(reply.p->packetType, 'S');
    EXPECT_EQ(reply.p->replyType, 'R');
    EXPECT_EQ(reply.p->sequence, 0);  // the new connection's numbering
    EXPECT_EQ(reply.p->ack, 1);
    EXPECT_EQ(reply.p->connectionId, 42);
    ASSERT_EQ(reply.p->argCount, 3u);
    EXPECT_EQ(reply.i(0), 42);
    EXPECT_EQ(reply.i(1), 8);  // the lower of the client's 9 and the server's 8
    EXPECT_EQ(reply.i(2), 6);

    // Reply 5 was acknowledged; 6 and 7 follow under their numbers.
    for (int seq = 6; seq <= 7; ++seq) {
        Received again;
        ASSERT_TRUE(receive(client, again)) << seq;
        EXPECT_EQ(again.p->sequence, seq);
        EXPECT_EQ(again.s(0), "reply " + std::to_string(seq));
        EXPECT_EQ(again.p->connectionId, 42);
    }
    Received extra;
    EXPECT_FALSE(receive(client, extra, 200));
    EXPECT_EQ(cachedNumbers(broken), (std::vector<int>{6, 7}));
    EXPECT_EQ(broken->nextReplySeq, 8);
    EXPECT_EQ(broken->expectedRequestSeq, 8);
    EXPECT_EQ(std::string(broken->user), "u");
    EXPECT_NE(log().find("process 42 recovered (u@h)"), std::string::npos);
}

TEST_F(AdminInProcess, ChallengeReconnectHoldsTheReplayUntilTheAnswer)
{
    Process* broken = brokenSession();
    broken->challengeRequired = 1;
    broken->challengePending = 1;
    IPC* client = nullptr;
    reconnect('r', 8, 6, &client);

    Received reply;
    ASSERT_TRUE(receive(client, reply));
    EXPECT_EQ(reply.p->replyType, 'r');
    ASSERT_EQ(reply.p->argCount, 4u);
    EXPECT_EQ(reply.s(3), std::string(broken->challenge));
    Received early;
    EXPECT_FALSE(receive(client, early, 200)) << "replayed before the answer";

    // The answer's reply comes first, under the number the client expects;
    // the held replies follow it.
    const Answer right = answerTo(broken->challenge);
    EXPECT_EQ(serve(broken, 'y', {right.key, right.answer}), nullptr);
    EXPECT_EQ(broken->challengePending, 0);

    Received answered;
    ASSERT_TRUE(receive(client, answered));
    EXPECT_EQ(answered.p->replyType, 'y');
    EXPECT_EQ(answered.p->sequence, 6);
    for (int seq = 7; seq <= 8; ++seq) {
        Received again;
        ASSERT_TRUE(receive(client, again)) << seq;
        EXPECT_EQ(again.p->sequence, seq);
        EXPECT_EQ(again.s(0), "reply " + std::to_string(seq - 1));
    }
    Received extra;
    EXPECT_FALSE(receive(client, extra, 200));
    // The cache stays in ascending order, each reply once.
    EXPECT_EQ(cachedNumbers(broken), (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(broken->nextReplySeq, 9);

    // A later answer replays nothing again.
    EXPECT_EQ(serve(broken, 'y', {right.key, right.answer}), nullptr);
    Received second;
    ASSERT_TRUE(receive(client, second));
    EXPECT_EQ(second.p->sequence, 9);
    Received none;
    EXPECT_FALSE(receive(client, none, 200));
}

TEST_F(AdminInProcess, WhenTheChallengeReconnectReplays)
{
    enum When { AfterAnswer, Never };
    struct Case {
        bool required;   // connected with a challenge form
        bool challenge;  // the session has a challenge to send
        bool rightAnswer;
        When when;
    } cases[] = {
        {true, true, true, AfterAnswer},
        {true, true, false, Never},         // refused at its next request
        {false, true, false, AfterAnswer},  // the handshake is not enforced here
        {false, false, true, AfterAnswer},  // a session without one gets a fresh challenge
    };
    for (const Case& c : cases) {
        Process* broken = brokenSession();
        broken->challengeRequired = c.required;
        broken->challengePending = c.required;
        if (!c.challenge) broken->challenge[0] = '\0';
        IPC* client = nullptr;
        Process* fresh = reconnect('r', 8, 7, &client);
        Received reply;
        ASSERT_TRUE(receive(client, reply));
        EXPECT_EQ(reply.p->replyType, 'r');
        Received early;
        const bool replayedEarly = receive(client, early, 200);
        EXPECT_FALSE(replayedEarly);
        EXPECT_EQ(reply.s(3), std::string(broken->challenge));
        EXPECT_EQ(reply.s(3).size(), 64u);
        {
            const Answer right = answerTo(broken->challenge);
            EXPECT_EQ(serve(broken, 'y', {right.key, c.rightAnswer ? right.answer : "0BAD"}),
                      nullptr);
            Received answered;
            ASSERT_TRUE(receive(client, answered));
            EXPECT_EQ(answered.p->replyType, 'y');
            Received late;
            EXPECT_EQ(receive(client, late, 200), c.when == AfterAnswer);
        }
        // Remove this round's sessions.
        removeSession(broken);
        removeSession(fresh);
    }
}

TEST_F(AdminInProcess, ResumedSessionMustAnswerWhereTheHandshakeIsRequired)
{
    struct Case {
        char type;
        bool required;
        int pending;  // afterwards
    } cases[] = {{'r', true, 1}, {'r', false, 0}, {'R', false, 0}};
    for (const Case& c : cases) {
        // A live session that answered its challenge long ago.
        Process* broken = brokenSession();
        broken->state = PROC_WAIT_INPUT;
        broken->challengeRequired = c.required;
        broken->challengePending = 0;
        const std::string before = broken->challenge;
        IPC* client = nullptr;
        Process* fresh = reconnect(c.type, 8, 8, &client);
        EXPECT_EQ(broken->challengePending, c.pending) << c.type << c.required;
        if (c.type == 'r') {
            EXPECT_NE(std::string(broken->challenge), before) << "the old challenge was kept";
        }
        removeSession(broken);
        removeSession(fresh);
    }
}

TEST_F(AdminInProcess, PlainReconnectOfASessionThatNeedsTheHandshakeIsRefused)
{
    // The plain form brings no challenge: the session stays as it is, on
    // its own connection, for a challenge-form Reconnect.
    Process* broken = brokenSession();
    broken->state = PROC_WAIT_INPUT;
    broken->challengeRequired = 1;
    broken->challengePending = 0;
    IPC* client = nullptr;
    Process* fresh = newConnection(&client);
    EXPECT_STREQ(serve(fresh, 'R', {"u", "h", "I:10", "I:3", "I:42", "I:8", "I:8"}),
                 String_Unmodified_Client.text);
    EXPECT_EQ(fresh->state, PROC_HALTED);
    EXPECT_EQ(broken->state, PROC_WAIT_INPUT);
    EXPECT_EQ(broken->challengePending, 0);
    Received got;
    ASSERT_TRUE(receive(client, got));
    EXPECT_EQ(got.s(0), String_Unmodified_Client.text);
    removeSession(broken);
    removeSession(fresh);
}

TEST_F(AdminInProcess, ResumedSessionWithParkedWorkRunsAgain)
{
    Process* broken = brokenSession();
    broken->parkedRequest = request('X', {"note"});
    IPC* client = nullptr;
    const int runnableBefore = runnable_procs;
    reconnect('R', 8, 8, &client);
    EXPECT_EQ(broken->state, PROC_RUNNING);
    EXPECT_EQ(runnable_procs, runnableBefore + 1);
    runnable_procs = runnableBefore;
}

TEST_F(AdminInProcess, ResumedSessionWhoseParkedRequestWasAnsweredSendsThatReplyOnce)
{
    // The reply to the parked request is cached as 7: sending it broke the
    // connection.  The take-over replays it; the request is not served again.
    Process* broken = brokenSession();
    broken->parkedRequest = request('X', {"note"});
    broken->parkedRequest->ack = 7;
    IPC* client = nullptr;
    const int runnableBefore = runnable_procs;
    reconnect('R', 8, 7, &client);
    EXPECT_EQ(broken->state, PROC_WAIT_INPUT);
    EXPECT_EQ(broken->parkedRequest, nullptr);
    EXPECT_EQ(runnable_procs, runnableBefore);
    Received reply;
    ASSERT_TRUE(receive(client, reply));
    EXPECT_EQ(reply.p->replyType, 'R');
    Received again;
    ASSERT_TRUE(receive(client, again));
    EXPECT_EQ(again.p->sequence, 7);
    Received extra;
    EXPECT_FALSE(receive(client, extra, 200));
}

TEST_F(AdminInProcess, ReconnectRefusals)
{
    struct Case {
        std::vector<std::string> args;
        const char* text;
        int freshState;
    } cases[] = {
        {{"u", "h", "I:10", "I:3", "I:43", "I:8", "I:6"},
         "Attempt to reconnect failed: Connection timed out.",
         PROC_HALTED},
        {{"u", "other", "I:10", "I:3", "I:42", "I:8", "I:6"},
         "Attempt to reconnect failed: Connection timed out.",
         PROC_HALTED},
        {{"u", "h", "I:9", "I:3", "I:42", "I:8", "I:6"},
         "Database protocol version mismatch: check that\nyour server and client are the same "
         "version.",
         PROC_WAIT_RECONNECT},
        {{"u", "h", "I:10", "I:3", "S:42", "I:8", "I:6"},
         "protocol argument error",
         PROC_WAIT_RECONNECT},
        {{"u", "h", "I:10", "I:3", "I:42", "I:8"}, "protocol argument error", PROC_WAIT_RECONNECT},
    };
    Process* broken = brokenSession();
    for (const Case& c : cases) {
        IPC* client = nullptr;
        Process* fresh = newConnection(&client);
        EXPECT_STREQ(serve(fresh, 'R', c.args), c.text);
        EXPECT_EQ(fresh->state, c.freshState) << c.text;
        Received reply;
        ASSERT_TRUE(receive(client, reply)) << c.text;
        EXPECT_EQ(reply.p->packetType, 'F');
        EXPECT_EQ(reply.s(0), c.text);
        // The broken session keeps waiting, untouched.
        EXPECT_EQ(broken->state, PROC_WAIT_RECONNECT);
        EXPECT_EQ(broken->stream, nullptr);
        EXPECT_EQ(cachedNumbers(broken), (std::vector<int>{5, 6, 7}));
    }
}

TEST_F(AdminInProcess, TypeLettersThatAreNotRequests)
{
    Process* s = session(7, false);
    for (char type : {'M', 'O', 'K', 'I', 'b', 'z', '@', '~', 'H'}) {
        EXPECT_STREQ(serve(s, type, {}), "database protocol error") << type;
    }
    for (char type : {'F', 'S'}) {
        EXPECT_STREQ(serve(s, type, {}), "protocol argument error") << type;
    }
    EXPECT_STREQ(serverProcessAdminPacket(nullptr, s), "database protocol error");
}

TEST_F(AdminInProcess, WhoCountsAsAdministrator)
{
    Process* s = session(8, false);
    EXPECT_TRUE(adminOnlySetting("useCardAuthentication"));
    EXPECT_TRUE(adminOnlySetting("challengeResponse"));
    EXPECT_FALSE(adminOnlySetting("ChallengeResponse"));  // not a name the server reads
    EXPECT_TRUE(adminOnlySetting("dataFormatVersion"));
    EXPECT_FALSE(adminOnlySetting("DataFormatVersion"));  // not a name the server reads
    // The next start's notifications: where they go and with what login.
    for (const char* name :
         {"dcnEnabled", "dcnBrokerUri", "dcnChannelName", "ernEnabled", "mvxEnabled", "mvxHostName",
          "mvxPortNumber", "mvxSSLOption", "repositoryId"})
        EXPECT_TRUE(adminOnlySetting(name)) << name;

    // No password record: everybody.
    EXPECT_TRUE(sessionIsAdministrator(s));

    ASSERT_EQ(db_make_password_digest("secret"), nullptr);
    unsigned ok = 0, legacy = 0;
    ASSERT_EQ(db_password_info(0, &ok, &legacy), nullptr);
    EXPECT_FALSE(sessionIsAdministrator(s));
    s->adminLevel = ADMIN_REFUSED;
    EXPECT_FALSE(sessionIsAdministrator(s));
    s->adminLevel = ADMIN_AUTHORISED;
    EXPECT_TRUE(sessionIsAdministrator(s));

    // A record that cannot be read counts as a password set.
    s->adminLevel = ADMIN_NOT_AUTHORISED;
    ASSERT_EQ(std::remove((std::string(db_data_dir) + "/" + DB_data_file + "." + DB_data_ext +
                           DB_current_suffix)
                              .c_str()),
              0);
    ASSERT_EQ(mkdir((std::string(db_data_dir) + "/" + DB_data_file + "." + DB_data_ext +
                     DB_current_suffix)
                        .c_str(),
                    0700),
              0);
    unsigned okNow = 1, legacyNow = 0;
    ASSERT_NE(db_password_info(1, &okNow, &legacyNow), nullptr);
    EXPECT_FALSE(sessionIsAdministrator(s));
}

}  // namespace
