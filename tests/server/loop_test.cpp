// The housekeeping of the main loop, the end of a session and the
// session-wide queries, on sessions over real loopback connections.
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "database/filecache.h"
#include "database/protocol.h"
#include "general/SslEnvFactory.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "server/korvad.h"
#include "server/korvad_startup.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

// Sessions over loopback connections; the client ends are kept for reading.
class LoopTest : public ::testing::Test {
protected:
    // The session list, the lock list and the poll interval are state of the whole process, so
    // each test starts by setting them afresh. The hooks go in first, before a session or a lock
    // exists that could need them.
    void SetUp() override
    {
        installServerSessionHooks();
        ASSERT_EQ(sessions.listen(SSL::SslEnvFactory::getInstance()), nullptr);
        ASSERT_EQ(serv_initLockList(), nullptr);
        // An empty list lets tests rely on procs.count and procs.head without counting sessions of
        // an earlier test.
        procs = ProcList();
        inactiveClientPollInterval = 120;
    }
    // The loop ends only if KillProcess takes the head off the list. A session in PROC_WAIT_CHILD
    // keeps its record there, so a test that puts one in that state must set it to PROC_HALTED
    // before it returns, or this would spin forever. Sessions go before the lock list, because
    // ending one gives up its locks.
    void TearDown() override
    {
        while (procs.head) KillProcess(procs.head);
        sessions.close();
        serv_disposeLockList();
    }

    // A new session in procs and its client end.
    Process* addSession(int connId, const char* user = "alice", const char* host = "hostA")
    {
        // Passing -1 as the id makes a session that has no connection yet; tests use positive ids
        // for connected ones.
        Process* p = sessions.connect(connId, 0);
        p->state = PROC_WAIT_INPUT;
        p->user = Str_Save_Ex(nullptr, user);
        p->host = Str_Save_Ex(nullptr, host);
        return p;
    }

    // The next packet the client end of a session receives, or null.
    dbp_packet* received(size_t client, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        dbp_packet* packet = nullptr;
        while (!packet && std::chrono::steady_clock::now() < end) {
            // An error without a packet is retried after 5 ms until the deadline, so a null result
            // means silence or failure alike. A packet that is returned belongs to the caller, who
            // must destroy it.
            if (dbp_receivePacket(sessions.client(client), &packet) && !packet)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return packet;
    }

    // Puts the last activity 1000 back, well beyond the inactiveClientPollInterval of 120 set in
    // SetUp.
    static void makeIdle(Process* p) { p->stream->lastActivity = ServerTime::timestamp() - 1000; }

    // Client ends are numbered in the order of the addSession calls: client(0) is the peer of the
    // first session, whatever its connection id.
    korvatest::LoopbackSessions sessions;
};

TEST_F(LoopTest, AnIdleSessionIsProbedOnlyWhenItTakesMessages)
{
    Process* quiet = addSession(11);
    Process* listening = addSession(12);
    // The option is the only difference between the two sessions, so it alone must decide who is
    // probed.
    listening->setOptionValue("ReceiveBroadcastMessages", "True");
    makeIdle(quiet);
    makeIdle(listening);
    doProcessCleanup();
    dbp_packet* probe = received(1, 2000);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->packetClass, 'A');
    EXPECT_EQ(probe->packetType, 'M');
    EXPECT_EQ(probe->argCount, 0u);
    // The probe carries the id of the session it went to, which shows that client 1 really is the
    // peer of session 12.
    EXPECT_EQ(probe->connectionId, 12);
    dbp_destroyPacket(probe);
    // Silence can only be shown by waiting. The other probe came from the same clean-up pass and
    // has already arrived.
    EXPECT_EQ(received(0, 200), nullptr);
    EXPECT_EQ(quiet->state, PROC_WAIT_INPUT);
    EXPECT_EQ(listening->state, PROC_WAIT_INPUT);
}

TEST_F(LoopTest, ActiveSessionsAreLeftAlone)
{
    Process* p = addSession(-1);
    // Without an id and with a peer that is not local, this session would be halted if idle. Its
    // recent activity is all that keeps it.
    p->stream->peerName = Str_Save_Ex(nullptr, "10.1.2.3");
    p->setOptionValue("ReceiveBroadcastMessages", "True");
    doProcessCleanup();
    EXPECT_EQ(p->state, PROC_WAIT_INPUT);
}

TEST_F(LoopTest, IdleConnectionlessSessionsAreHaltedUnlessLocal)
{
    Process* local = addSession(-1);
    Process* remote = addSession(-1);
    // The session owns its peer name, so the old string is freed before the new one takes its
    // place.
    Str_Delete_Ex(nullptr, remote->stream->peerName);
    remote->stream->peerName = Str_Save_Ex(nullptr, "10.1.2.3");
    // This one has an id, so its halt comes from PROC_SHUTDOWN and not from the missing connection
    // that halts the remote session.
    Process* closing = addSession(13);
    closing->state = PROC_SHUTDOWN;
    for (Process* p : {local, remote, closing}) makeIdle(p);
    doProcessCleanup();
    EXPECT_EQ(local->state, PROC_WAIT_INPUT);
    EXPECT_EQ(remote->state, PROC_HALTED);
    EXPECT_EQ(closing->state, PROC_HALTED);
}

TEST_F(LoopTest, ASessionPastItsReconnectDeadlineIsHalted)
{
    Process* expired = addSession(21);
    Process* waiting = addSession(22);
    expired->setReconnectState("test");
    waiting->setReconnectState("test");
    // Set after setReconnectState, so that the deadlines tested are these and not ones given on
    // entering the wait: one just past, one 100 ahead.
    expired->reconnectDeadline = ServerTime::timestamp() - 1;
    waiting->reconnectDeadline = ServerTime::timestamp() + 100;
    service_periodic_timeout();
    EXPECT_EQ(expired->state, PROC_HALTED);
    EXPECT_EQ(waiting->state, PROC_WAIT_RECONNECT);
}

TEST_F(LoopTest, EndingASessionGivesUpItsLocksAndItsRecord)
{
    Process* holder = addSession(31);
    Process* waiter = addSession(32);
    bool granted = false;
    ASSERT_EQ(serv_addLock(holder, "/proj/a", 1, granted), nullptr);
    ASSERT_TRUE(granted);
    // A lock that is taken is no error: the call returns null, leaves granted false and queues the
    // session.
    ASSERT_EQ(serv_addLock(waiter, "/proj/a", 1, granted), nullptr);
    ASSERT_FALSE(granted);
    EXPECT_EQ(waiter->state, PROC_WAIT_LOCK);

    std::vector<std::string> lines;
    int count = 0;
    serv_LockedFiles(&count, &lines);
    // Waiting requests count as well as held locks, so one file with a holder and a waiter gives
    // two lines, the holder first.
    EXPECT_EQ(count, 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "31:/proj/a:1:1:acquired");
    EXPECT_EQ(lines[1], "32:/proj/a:1:1:pending");

    KillProcess(holder);
    EXPECT_EQ(procs.count, 1);
    EXPECT_EQ(db_proc_from_procid(31), nullptr);
    // The waiter got the lock and runs again.
    ASSERT_NE(serv_findLock("/proj/a"), nullptr);
    EXPECT_TRUE(QueuedResourceHolds(serv_findLock("/proj/a"), waiter));
    EXPECT_EQ(waiter->state, PROC_RUNNING);
    KillProcess(waiter);
    EXPECT_EQ(procs.head, nullptr);
    EXPECT_EQ(serv_findLock("/proj/a"), nullptr);
}

TEST_F(LoopTest, ASessionWaitingForAChildKeepsItsRecord)
{
    Process* p = addSession(41);
    p->state = PROC_WAIT_CHILD;
    p->deferredKind = DeferredChildJob;
    p->deferredData.jobStatus = ChildJobRunning;
    KillProcess(p);
    // The record must outlive the connection because the child's result still has to find it. Only
    // the stream goes, and the job status tells that nobody waits for the answer.
    EXPECT_EQ(db_proc_from_procid(41), p);
    EXPECT_EQ(p->stream, nullptr);
    EXPECT_EQ(p->deferredData.jobStatus, ChildJobClientGone);
    p->state = PROC_HALTED;  // as the child's clean-up leaves it
}

TEST_F(LoopTest, ForcedEndsAndUnlocksReachOnlyTheNamedSession)
{
    Process* a = addSession(51);
    Process* b = addSession(52);
    Process* child = addSession(53);
    child->state = PROC_WAIT_CHILD;
    child->deferredData.jobStatus = ChildJobRunning;
    bool granted = false;
    ASSERT_EQ(serv_addLock(a, "/x", 2, granted), nullptr);
    // Both sessions ask for the same path with mode 2, so a still holding it after b's unlock
    // shows that only b's entry was removed.
    ASSERT_EQ(serv_addLock(b, "/x", 2, granted), nullptr);
    EXPECT_EQ(serv_forceUnlockFile(52, "/x"), 0);
    EXPECT_TRUE(serv_heldLock(a, "/x"));
    EXPECT_FALSE(serv_heldLock(b, "/x"));
    // An unknown id also returns 0, here and for serv_shutdownProcess below. The result does not
    // tell a hit from a miss, so the states are checked instead.
    EXPECT_EQ(serv_forceUnlockFile(99, "/x"), 0);

    EXPECT_EQ(serv_shutdownProcess(51), 0);
    EXPECT_EQ(serv_shutdownProcess(53), 0);
    EXPECT_EQ(serv_shutdownProcess(1234), 0);
    EXPECT_EQ(a->state, PROC_HALTED);
    EXPECT_EQ(b->state, PROC_WAIT_INPUT);
    // A session waiting for its child is not halted at once: only its job status changes.
    EXPECT_EQ(child->state, PROC_WAIT_CHILD);
    EXPECT_EQ(child->deferredData.jobStatus, ChildJobClientGone);
    child->state = PROC_HALTED;
}

TEST_F(LoopTest, TheUserListCountsAnsweredSessions)
{
    Process* admin = addSession(61, "root", "console");
    Process* plain = addSession(62, nullptr, nullptr);
    Process* silent = addSession(63);
    // A session is listed once its nextReplySeq has moved on from the initial value. The third
    // session keeps that value, so the count is 2 of 3.
    admin->nextReplySeq = 3;
    admin->adminLevel = ADMIN_AUTHORISED;
    plain->nextReplySeq = 1;
    (void)silent;
    int count = -1;
    // Null lines ask for the count alone, which lets a caller size its buffers first.
    serv_Users(&count, nullptr);
    ASSERT_EQ(count, 2);
    char first[141], second[141];
    char* lines[] = {first, second};
    serv_Users(&count, lines);
    // A star after the id marks an authorised administrator, a colon anyone else. Missing names
    // read as Unknown.
    EXPECT_STREQ(first, "61*root@console");
    EXPECT_STREQ(second, "62:Unknown@Unknown");
    // Lines are cut to their buffers.
    char tiny[6];
    char* shortLines[] = {tiny, second};
    serv_Users(&count, shortLines, sizeof tiny);
    // Six bytes hold five characters and the terminator, so "61*root@console" is cut to "61*ro".
    EXPECT_STREQ(tiny, "61*ro");
}

}  // namespace
