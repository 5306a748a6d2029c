// Sessions and request intake over real loopback connections: the checks on
// connection id and sequence, receive errors and the reconnect wait, the
// handshake gate, the deferred work run after a reply (a real file write, a
// real commit that waits for a lock), the storage layer's hooks, the log
// description and temporary directories.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/protocol.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/korvad.h"
#include "server/protoper.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sessions over loopback: each has a client end the test drives and a real
// Process holding the server end.  The log goes to a file the test reads.
class Intake : public korvatest::LoopbackSessionTest {
protected:
    void SetUp() override
    {
        LoopbackSessionTest::SetUp();
        if (HasFatalFailure()) return;
        checkHandshake = false;
        reconnect_timeout = 60;
        installServerSessionHooks();
    }

    void TearDown() override
    {
        LoopbackSessionTest::TearDown();
        checkHandshake = false;
    }

    // A new session in `procs`; *client is its peer.
    Process* newSession(IPC** client, int connId = -1)
    {
        Process* s = sessions.connect(connId, 5, client);
        s->state = PROC_WAIT_INPUT;
        return s;
    }

    // Sends a request as the client; waits until the server end can read it.
    void send(IPC* client, Process* s, char cls, char type, int sequence, int ack, int connId)
    {
        dbp_packet* p = dbp_returnPacket(cls, type, '0', '0', 0, 0, 0);
        p->sequence = sequence;
        p->ack = ack;
        p->connectionId = connId;
        ASSERT_EQ(nullptr, dbp_sendPacket(p, client));
        dbp_destroyPacket(p);
        ASSERT_TRUE(readable(s));
    }

    static bool readable(Process* s)
    {
        pollfd p{s->stream->sd_client(), POLLIN, 0};
        return ::poll(&p, 1, 5000) > 0;
    }

    // True when the client end has a packet within a short wait.
    static bool clientGetsPacket(IPC* client, int waitMs = 200)
    {
        pollfd p{client->sd(), POLLIN, 0};
        return ::poll(&p, 1, waitMs) > 0;
    }
};

std::string text(const char* t) { return t ? t : "(null)"; }

// ---- checks of a received request ----------------------------------------

TEST_F(Intake, FirstPacketThatIsNotAConnectHaltsTheSessionWithoutReply)
{
    IPC* client;
    Process* s = newSession(&client);
    send(client, s, 'D', 'O', 0, 0, 0);
    EXPECT_EQ("First packet must be connection", text(RunProcess(s)));
    EXPECT_EQ(PROC_HALTED, s->state);
    EXPECT_EQ(0, s->expectedRequestSeq);
    EXPECT_FALSE(clientGetsPacket(client));
    EXPECT_NE(std::string::npos, log().find("invalid packet received - exiting process "
                                            "\"First packet must be connection\""))
        << log();
}

TEST_F(Intake, ConnectionlessSessionsAdmitOnlyConnectForms)
{
    // Class and type that get past the connection-id check of a new session.
    struct Case {
        char cls, type;
        bool admitted;
    } cases[] = {{'A', 'C', true},  {'A', 'c', true},  {'A', 'R', true},  {'A', 'r', true},
                 {'A', 'A', true},  {'A', 'a', true},  {'N', 'P', true},  {'N', 'x', true},
                 {'A', 'G', false}, {'A', 'y', false}, {'F', 'O', false}, {'M', 'A', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.cls) + c.type);
        IPC* client;
        Process* s = newSession(&client);
        send(client, s, c.cls, c.type, 0, 0, 0);
        const std::string result = text(RunProcess(s));
        EXPECT_EQ(!c.admitted, result == "First packet must be connection") << result;
        EXPECT_EQ(c.admitted ? 1 : 0, s->expectedRequestSeq);
    }
}

TEST_F(Intake, WrongConnectionIdOfAConnectedSessionWaitsForReconnect)
{
    IPC* client;
    Process* s = newSession(&client, 41);
    send(client, s, 'A', 'G', 0, 0, 42);
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(PROC_WAIT_RECONNECT, s->state);
    EXPECT_EQ(nullptr, s->stream);
    EXPECT_EQ(0, s->expectedRequestSeq);
    EXPECT_NE(std::string::npos, log().find("invalid packet received - exiting process "
                                            "\"invalid connection id received\""));
}

TEST_F(Intake, OutOfSequenceRequestKeepsTheNumberAndDropsTheConnection)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    s->expectedRequestSeq = 3;
    const time_t before = ServerTime::timestamp();
    send(client, s, 'A', 'G', 4, 0, 7);
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(3, s->expectedRequestSeq);
    EXPECT_EQ(PROC_WAIT_RECONNECT, s->state);
    EXPECT_EQ(nullptr, s->stream);
    EXPECT_GE(s->reconnectDeadline, before + 60);
    const std::string l = log();
    EXPECT_NE(std::string::npos,
              l.find("ERROR: Out of sequence packet received.  Expected 3, got 4."));
    EXPECT_NE(std::string::npos, l.find("Moving into WAIT_RECONNECT (Receive error - Stream "
                                        "still connected)"));
}

TEST_F(Intake, OutOfSequenceDuringAFileStreamIsDiscarded)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    s->deferredKind = DeferredFileStream;
    send(client, s, 'F', 'R', 9, 0, 7);
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(PROC_WAIT_INPUT, s->state);
    EXPECT_NE(nullptr, s->stream);
    EXPECT_NE(std::string::npos, log().find("Packet Discarded."));
}

TEST_F(Intake, NothingCompleteYetChangesNothing)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    const std::string half = "P7,0,0,AG00,0,0,0";  // no line end yet
    ASSERT_EQ(nullptr, ipcSendData(client, static_cast<int>(half.size()),
                                   reinterpret_cast<const unsigned char*>(half.data())));
    ASSERT_TRUE(readable(s));
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(PROC_WAIT_INPUT, s->state);
    EXPECT_EQ(0, s->expectedRequestSeq);
}

TEST_F(Intake, ClosedConnectionOfAConnectedSessionGetsAFreshChallenge)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    s->challengeRequired = 1;
    s->challengePending = 0;
    std::snprintf(s->challenge, sizeof s->challenge, "%s", "OLD");
    ipcDisconnect(client);
    ASSERT_TRUE(readable(s));
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(PROC_WAIT_RECONNECT, s->state);
    EXPECT_EQ(nullptr, s->stream);
    EXPECT_EQ(64u, std::strlen(s->challenge));
    EXPECT_EQ(1, s->challengePending);
    EXPECT_NE(std::string::npos,
              log().find("Moving into WAIT_RECONNECT (Stream disconnected, connection exists)"));
}

TEST_F(Intake, ClosedConnectionOfANewSessionHaltsIt)
{
    IPC* client;
    Process* s = newSession(&client);
    ipcDisconnect(client);
    ASSERT_TRUE(readable(s));
    EXPECT_NE(nullptr, RunProcess(s));
    EXPECT_EQ(PROC_HALTED, s->state);
    // A peer that only hung up (a port probe) is no invalid packet.
    EXPECT_EQ(std::string::npos, log().find("invalid packet received")) << log();
}

TEST_F(Intake, SessionWithoutConnection)
{
    Process* s = new Process(nullptr);
    s->state = PROC_WAIT_INPUT;
    procs.append(s);
    EXPECT_EQ("not connected to database server", text(RunProcess(s)));
    EXPECT_EQ(PROC_HALTED, s->state);

    Process* t = new Process(nullptr);
    t->connId = 9;
    t->state = PROC_WAIT_INPUT;
    procs.append(t);
    EXPECT_EQ(nullptr, RunProcess(t));
    EXPECT_EQ(PROC_WAIT_RECONNECT, t->state);
}

// ---- stale requests, resumed sessions, the handshake gate -----------------

TEST_F(Intake, StaleRequestRunsNoHandlerAndReleasesAcknowledgedReplies)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    // Two replies sent earlier, numbers 0 and 1.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(nullptr, serverReturnPacket(dbp_returnPacket('A', 'S', 'A', 'G', 0, 0, 0), 'A',
                                              'G', nullptr, nullptr, 0, s));
    ASSERT_NE(nullptr, s->replyCacheHead);
    // A request of a class without handler acknowledging reply 0 only: it is
    // stale (its ack is below the next reply number) and runs nothing.
    send(client, s, 'F', 'O', 0, 1, 7);
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(1, s->expectedRequestSeq);
    EXPECT_EQ(2, s->nextReplySeq);
    EXPECT_EQ(PROC_WAIT_OUTPUT, s->state);
    ASSERT_NE(nullptr, s->replyCacheHead);
    EXPECT_EQ(1, s->replyCacheHead->packet->sequence);  // reply 0 released
    EXPECT_EQ(s->replyCacheHead, s->replyCacheTail);
}

TEST_F(Intake, UnknownClassEndsTheSession)
{
    // Classes without a handler in this server, letters that name none, and
    // type letters their class does not know.
    for (char cls : {'D', 'M', 'B', 'N', 'Z', 'a'}) {
        SCOPED_TRACE(std::string(1, cls));
        IPC* client;
        Process* s = newSession(&client, 7);
        send(client, s, cls, 'O', 0, 0, 7);
        EXPECT_EQ("database protocol error", text(RunProcess(s)));
        EXPECT_EQ(nullptr, s->parkedRequest);
    }
}

TEST_F(Intake, ResumedSessionWithNothingParkedGoesOnServing)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    s->state = PROC_RUNNING;  // as the Reconnect leaves it
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(PROC_WAIT_INPUT, s->state);
    // Its next request is taken normally.
    s->nextReplySeq = 1;
    send(client, s, 'F', 'O', 0, 0, 7);  // stale: no handler
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(1, s->expectedRequestSeq);
    EXPECT_EQ(PROC_WAIT_OUTPUT, s->state);
}

TEST_F(Intake, HandshakeGate)
{
    struct Case {
        bool serverWide, sessionRequired, failed;
        char cls, type;
        const char* refusal;  // null: passed on to the handler
    } cases[] = {
        {true, false, false, 'A', 'C', "WARNING: Unmodified client connection attempt."},
        {true, false, false, 'A', 'R', "WARNING: Unmodified client connection attempt."},
        {true, false, false, 'A', 'A', "WARNING: Unmodified client connection attempt."},
        {true, false, false, 'A', 'G', "WARNING: Unexpected packet type received"},
        {false, true, false, 'F', 'O', "WARNING: Unexpected packet type received"},
        {false, true, true, 'A', 'y', "ERROR: Incorrect challenge/response"},
        {true, false, false, 'A', 'c', nullptr},
        {false, true, false, 'A', 'y', nullptr},
        {false, false, false, 'A', 'C', nullptr},  // no handshake asked for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.cls) + c.type);
        checkHandshake = c.serverWide;
        IPC* client;
        Process* s = newSession(&client, 7);
        s->challengeRequired = c.sessionRequired;
        s->handshakeFailed = c.failed;
        const size_t logBefore = log().size();
        dbp_packet* request = dbp_returnPacket(c.cls, c.type, '0', '0', 0, 0, 0);
        request->connectionId = 7;
        const std::string result = text(serverProcessPacket(request, s));
        dbp_destroyPacket(request);
        const std::string written = log().substr(logBefore);
        if (c.refusal) {
            EXPECT_EQ("database protocol error", result);
            EXPECT_NE(std::string::npos, written.find(c.refusal)) << written;
        } else {
            EXPECT_EQ(std::string::npos, written.find("WARNING:")) << written;
            EXPECT_EQ(std::string::npos, written.find("ERROR: Incorrect")) << written;
        }
    }
}

TEST_F(Intake, HandshakeAnswer)
{
    Process s(nullptr);
    ASSERT_EQ(64, createHandshakeKey(s.challenge, sizeof s.challenge));
    // A key whose answer is empty in either form is one a client never
    // sends (it draws again): the server refuses an empty answer.
    char key[65];
    for (bool answered = false; !answered;) {
        ASSERT_EQ(64, createHandshakeKey(key, sizeof key));
        char plain[1000] = {0}, other[1000] = {0};
        encodeChallengeStr(plain, sizeof plain, s.challenge, key, false);
        encodeChallengeStr(other, sizeof other, s.challenge, key, true);
        answered = plain[0] != '\0' && other[0] != '\0';
    }
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        s.handshakeKeyMode = mode;
        char right[1000] = {0};
        encodeChallengeStr(right, sizeof right, s.challenge, key, mode == 1);
        char other[1000] = {0};
        encodeChallengeStr(other, sizeof other, s.challenge, key, mode != 1);
        ASSERT_STRNE(right, other);

        s.challengePending = 1;
        s.handshakeFailed = 0;
        EXPECT_FALSE(s.checkHandshakeResponse(s.challenge, key, other));
        EXPECT_EQ(1, s.handshakeFailed);
        EXPECT_EQ(1, s.challengePending);

        s.handshakeFailed = 0;
        EXPECT_TRUE(s.checkHandshakeResponse(s.challenge, key, right));
        EXPECT_EQ(0, s.challengePending);
        EXPECT_EQ(0, s.handshakeFailed);
    }
    // Without a challenge or a key nothing is expected: an empty answer must
    // not pass.
    s.challengePending = 1;
    EXPECT_FALSE(s.checkHandshakeResponse("", key, ""));
    EXPECT_FALSE(s.checkHandshakeResponse(s.challenge, nullptr, ""));
    EXPECT_EQ(1, s.challengePending);
}

// ---- deferred work ---------------------------------------------------------

class Deferred : public Intake {
protected:
    const char* savedDataDir = nullptr;
    std::string dataDir;

    void SetUp() override
    {
        Intake::SetUp();
        dataDir = dir / "data";
        ASSERT_EQ(0, ::mkdir(dataDir.c_str(), 0700));
        savedDataDir = db_data_dir;
        db_data_dir = dataDir.c_str();
        ASSERT_EQ(nullptr, serv_initLockList());
        ASSERT_EQ(nullptr, serv_initFileList());
    }
    void TearDown() override
    {
        for (Process* s = procs.head; s; s = s->next) {
            serv_abandonAllLocks(s);
            db_clear_cache_(s);
        }
        serv_disposeFileList();
        serv_disposeLockList();
        db_data_dir = savedDataDir;
        Intake::TearDown();
    }

    // A stale request: the handler does not run and the result is null, so
    // the deferred work runs.
    void serveStale(IPC* client, Process* s)
    {
        s->nextReplySeq = 5;
        send(client, s, 'F', 'W', s->expectedRequestSeq, 0, s->connId);
    }

    // Session a (7) staged a new copy of base = /f and holds the lock
    // /guard; b (8) holds the lock /f that a's commit, run after its reply
    // with the given notification (null: none), needs.
    void startBlockedCommit(const char* notification)
    {
        IPC* clientA;
        IPC* clientB;
        a = newSession(&clientA, 7);
        b = newSession(&clientB, 8);
        base = dataDir + "/f";
        std::ofstream(base + "n") << "new";
        std::ofstream(base + "c") << "old";
        db_cache_file(a, base.c_str(), DB_POLICY_STAGED);
        ASSERT_EQ(nullptr, serv_addLock(b, "/f", 1));
        ASSERT_EQ(nullptr, serv_addLock(a, "/guard", 1));
        ASSERT_TRUE(serv_heldLock(a, "/guard"));

        SetDeferredCloseCache(a, 1, notification ? Str_Save_Ex(nullptr, notification) : nullptr);
        SetDeferredCacheLockfile(a, "/guard");
        serveStale(clientA, a);
        EXPECT_EQ(nullptr, RunProcess(a));
    }
    Process* a = nullptr;
    Process* b = nullptr;
    std::string base;
};

TEST_F(Deferred, FileWriteRunsAfterTheReply)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    const std::string path = dataDir + "/chunk.txt";
    FileNode node;
    ASSERT_EQ(nullptr, db_sys_file_open(path.c_str(), SWriteBinary, &node.file));
    char* data = dbp_newData(5);
    std::memcpy(data, "hello", 5);
    SetDeferredFileWrite(s, &node, 5, data);

    serveStale(client, s);
    EXPECT_EQ(nullptr, RunProcess(s));
    EXPECT_EQ(DeferredNone, s->deferredKind);
    EXPECT_EQ(nullptr, s->deferredData.data);
    EXPECT_EQ(nullptr, node.pendingWriteError);
    ASSERT_EQ(nullptr, db_fclose(node.file));
    EXPECT_EQ("hello", TempDir::readFile(path));
}

TEST_F(Deferred, HandlerErrorSkipsTheDeferredWrite)
{
    IPC* client;
    Process* s = newSession(&client, 7);
    const std::string path = dataDir + "/chunk.txt";
    FileNode node;
    ASSERT_EQ(nullptr, db_sys_file_open(path.c_str(), SWriteBinary, &node.file));
    SetDeferredFileWrite(s, &node, 3, dbp_newData(3));
    send(client, s, 'F', 'W', 0, 0, 7);  // dispatched: no File handler, an error
    EXPECT_NE(nullptr, RunProcess(s));
    EXPECT_EQ(DeferredFileWrite, s->deferredKind);
    dbp_disposeData(s->deferredData.data);
    s->deferredData.clear();
    ASSERT_EQ(nullptr, db_fclose(node.file));
    EXPECT_EQ("", TempDir::readFile(path));
}

TEST_F(Deferred, CommitWaitsForItsLockAndReleasesTheLockNameOnlyAfterwards)
{
    ASSERT_NO_FATAL_FAILURE(startBlockedCommit(nullptr));
    EXPECT_EQ(PROC_WAIT_LOCK, a->state);
    EXPECT_EQ(DeferredCloseCache, a->deferredKind);
    EXPECT_TRUE(serv_heldLock(a, "/guard")) << "released before the commit ran";
    EXPECT_EQ("old", TempDir::readFile(base + "c"));

    // b gives the lock up: a wakes and its commit runs without a request.
    runnable_procs = 0;
    ASSERT_EQ(nullptr, serv_removeLock(b, "/f", 1, 1));
    EXPECT_EQ(PROC_RUNNING, a->state);
    EXPECT_EQ(1, runnable_procs);
    EXPECT_EQ(nullptr, RunProcess(a));
    EXPECT_EQ(DeferredNone, a->deferredKind);
    EXPECT_EQ(PROC_WAIT_OUTPUT, a->state);
    EXPECT_EQ("new", TempDir::readFile(base + "c"));
    EXPECT_FALSE(serv_heldLock(a, "/guard"));
    EXPECT_EQ(nullptr, a->deferredData.lockName);
}

time_t laterClock() { return ::time(nullptr) + 100; }

TEST_F(Deferred, CommitThatTimesOutEndsTheSessionAndGivesItsLockBack)
{
    ASSERT_NO_FATAL_FAILURE(startBlockedCommit("<changed/>"));
    ASSERT_EQ(PROC_WAIT_LOCK, a->state);

    // The wait runs out: the commit gives up and the client, already told
    // its close went through, loses the session rather than its data quietly.
    ServerTime::setTimeSource(laterClock);
    serv_ProcessLockTimeouts();
    ServerTime::setTimeSource(nullptr);
    EXPECT_EQ(PROC_RUNNING, a->state);
    EXPECT_NE(nullptr, RunProcess(a));
    EXPECT_EQ("old", TempDir::readFile(base + "c"));
    EXPECT_FALSE(serv_heldLock(a, "/guard"));
    EXPECT_EQ(nullptr, a->deferredData.notification);
    EXPECT_NE(std::string::npos, log().find("Deferred commit failed"));
}

TEST_F(Deferred, SettersReplaceWhatTheyHeld)
{
    Process* s = new Process(nullptr);
    procs.append(s);
    SetDeferredCloseCache(s, 1, Str_Save_Ex(nullptr, "<n/>"));
    SetDeferredCacheLockfile(s, "/one");
    EXPECT_STREQ("/one", s->deferredData.lockName);
    // A second close drops the lock name of the first (logged) and its text.
    SetDeferredCloseCache(s, 0, nullptr);
    EXPECT_EQ(nullptr, s->deferredData.lockName);
    EXPECT_EQ(nullptr, s->deferredData.notification);
    EXPECT_EQ(0u, s->deferredData.commitFlag);
    EXPECT_NE(std::string::npos, log().find("Lock name discarded (/one): Connection -1"));
}

// ---- the storage layer's hooks -------------------------------------------------

TEST_F(Intake, HooksReachTheSessions)
{
    IPC* client;
    Process* s = newSession(&client, 12);
    SessionHooks& hooks = sessionHooks();
    EXPECT_EQ(&s->storage, hooks.storage(s));
    EXPECT_EQ(12, hooks.connectionId(s));
    EXPECT_EQ(s, hooks.findProcess(12));
    EXPECT_EQ(nullptr, hooks.findProcess(13));
    EXPECT_EQ(nullptr, hooks.findProcess(-1));

    hooks.blockForLock(s);
    EXPECT_TRUE(hooks.isWaitingForLock(s));
    runnable_procs = 0;
    hooks.unblock(s);
    EXPECT_EQ(PROC_RUNNING, s->state);
    hooks.unblock(s);  // already awake: counted once
    EXPECT_EQ(1, runnable_procs);

    hooks.setDeferredCloseCache(s, true, "<x/>");
    EXPECT_TRUE(hooks.hasDeferredCloseCache(s));
    EXPECT_STREQ("<x/>", s->deferredData.notification);
}

TEST_F(Intake, TimedOutLockWaitAnswersTheParkedRequest)
{
    IPC* client;
    Process* s = newSession(&client, 12);
    SessionHooks& hooks = sessionHooks();
    EXPECT_FALSE(hooks.failParkedRequest(s, "Lock request timed out"));
    s->parkedRequest = dbp_returnPacket('F', 'L', '0', '0', 0, 0, 0);
    s->state = PROC_WAIT_LOCK;
    EXPECT_TRUE(hooks.failParkedRequest(s, "Lock request timed out"));
    EXPECT_EQ(nullptr, s->parkedRequest);
    EXPECT_EQ(PROC_WAIT_OUTPUT, s->state);
    dbp_packet* reply = nullptr;
    ASSERT_EQ(nullptr, dbp_receivePacket(client, &reply));
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ('F', reply->packetType);
    EXPECT_EQ('F', reply->replyClass);
    EXPECT_EQ('L', reply->replyType);
    EXPECT_STREQ("Lock request timed out", dbp_getArg(reply, 0)->value.string);
    dbp_destroyPacket(reply);
}

// ---- description and temporary directories -------------------------------------

TEST_F(Intake, LogDescription)
{
    IPC* client;
    Process* s = newSession(&client, 5);
    s->user = Str_Save_Ex(nullptr, "ann");
    const std::string with = s->getLogDescription();
    EXPECT_EQ(0u, with.find("ann@void[127.0.0.1:")) << with;
    EXPECT_NE(std::string::npos, with.find(", connId:5, PROC_WAIT_INPUT, exp:-1, idle:")) << with;
    EXPECT_NE(std::string::npos, with.find(", bytesRx:0")) << with;

    s->setReconnectState("test");
    const std::string without = s->getLogDescription();
    EXPECT_EQ(0u, without.find("ann@void, void, connId:5, PROC_WAIT_RECONNECT, exp:")) << without;
    EXPECT_NE(std::string::npos, without.find(", no stream info.")) << without;
    s->state = 42;
    EXPECT_NE(std::string::npos, s->getLogDescription().find("UNKNOWN, exp:-1"));
}

TEST_F(Intake, TemporaryDirectoriesGoWithTheSession)
{
    const std::string one = dir / "t1", two = dir / "t2";
    ASSERT_EQ(0, ::mkdir(one.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(two.c_str(), 0700));
    std::ofstream(one + "/inner") << "x";
    {
        Process s(nullptr);
        s.addTmpDir(one.c_str());
        s.addTmpDir(two.c_str());
        s.addTmpDir(two.c_str());  // once only
        EXPECT_EQ(nullptr, s.removeTmpDir(two.c_str()));
        EXPECT_FALSE(isDir(two));
        EXPECT_EQ(nullptr, s.deleteDirectory((dir / "missing").c_str()));
        const char* none = s.deleteDirectory(nullptr);
        EXPECT_STREQ("No directory", none);
        Str_Destroy(none);
        EXPECT_TRUE(isDir(one));
    }
    EXPECT_FALSE(isDir(one));
}

}  // namespace
