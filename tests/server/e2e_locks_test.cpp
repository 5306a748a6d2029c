// End to end: tree locks (ModuleLock, LockQuery), lock requests with their
// LockAvailable notices, and GetLockedNumber, against a real korvad; a
// waiter whose connection breaks comes back for its lock.
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/file_requests.h"
#include "support/shared_server.h"

namespace {

using namespace filetest;
using korvatest::ConnectedKorvadTest;
using korvatest::Packet;

struct LockReply {
    bool ok = false;
    std::string id, holderUser, holderHost, text, error;
};

// A session connected as user from host.
std::unique_ptr<DbClient> session(const KorvadServer& server, const char* user, const char* host)
{
    auto c = std::make_unique<DbClient>();
    const char* e = c->connect(server.port(), "127.0.0.1", user, host, -1, nullptr);
    EXPECT_EQ(e ? std::string(e) : std::string(), "") << user;
    c->keepUnsolicited(true);
    return c;
}

// ModuleLock on the record file base (item name "Mod" in the header).
LockReply moduleLock(DbClient& c, const std::string& base, const std::string& user, int mode,
                     int release, const std::string& id = "", const std::string& annotation = "",
                     int item = 0, int web = 0)
{
    Request r('D', 'T', 12);
    r.s("/locks/mod.lck").s(base).s("w1").s("Mod").s("w3").s(id).s(annotation).s(user);
    r.i(item).i(mode).i(release).i(web);
    Reply reply = call(c, r);
    LockReply out;
    out.ok = reply.ok();
    if (!reply.ok()) {
        out.error = reply.describe();
        return out;
    }
    out.id = korvatest::stringArg(reply.p, 0);
    out.holderUser = korvatest::stringArg(reply.p, 1);
    out.holderHost = korvatest::stringArg(reply.p, 2);
    out.text = korvatest::stringArg(reply.p, 3);
    return out;
}

Reply lockQuery(DbClient& c, const std::string& base, const std::string& annotation,
                const std::string& id)
{
    Request r('D', 'Q', 3);
    r.s(base).s(annotation).s(id);
    return call(c, r);
}

Reply lockRequest(DbClient& c, const std::string& base, int mode, int notify,
                  const std::string& message = "", int item = 0)
{
    Request r('D', 'R', 8);
    r.s(base).s("").s("claimed-name").s("Mod").i(item).i(mode).s(message).i(notify);
    return call(c, r);
}

Reply draw(DbClient& c, int number, int increment)
{
    Request r('D', 'L', 8);
    r.s("/cnt.").i(number).i(increment).s("Count").s("OldCount").s("w1").s("w2").s("w3");
    return call(c, r);
}

// The next unsolicited packet within seconds, "" when none came.
std::string notice(DbClient& c, int seconds)
{
    dbp_packet* p = nullptr;
    if (c.receiveUnsolicited(&p, seconds) || !p) return "";
    std::string text = korvatest::letters(p) + " " + korvatest::stringArg(p, 0);
    if (p->packetType == 'K')
        text += " " + std::to_string(korvatest::intArg(p, 1)) + " " +
                std::to_string(korvatest::intArg(p, 2));
    else
        text += " | " + korvatest::stringArg(p, 1);
    dbp_destroyPacket(p);
    return text;
}

const std::string kNotice = "A,K,0,0 Mod 0 0";

class LocksE2E : public ConnectedKorvadTest {
protected:
    void SetUp() override
    {
        ConnectedKorvadTest::SetUp();
        ::mkdir((data + "/locks").c_str(), 0700);
    }
    bool exists(const std::string& relative) const { return filetest::exists(data + relative); }
    // Waits until the server has ended the session of a client that left.
    void settle() const { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
};

TEST_F(LocksE2E, SharedAndExclusiveTakesAndReleases)
{
    const std::string base = "/locks/item1.";
    auto u1 = session(*server, "u1", "h1");
    auto u2 = session(*server, "u2", "h2");
    auto u3 = session(*server, "u3", "h3");

    LockReply a = moduleLock(*u1, base, "u1", 2, 0);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.id.rfind("u1-h1-", 0), 0u) << a.id;
    EXPECT_EQ(a.holderUser + a.holderHost + a.text, "");
    LockReply b = moduleLock(*u2, base, "u2", 2, 0);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.id.rfind("u2-h2-", 0), 0u) << b.id;
    EXPECT_TRUE(exists(base + "c"));

    // A second shared take with the same name and date gets a dot.
    LockReply again = moduleLock(*u1, base, "u1", 2, 0);
    ASSERT_TRUE(again.ok) << again.error;
    if (again.id.compare(0, a.id.size(), a.id) == 0) {
        EXPECT_EQ(again.id, a.id + ".");
    }
    ASSERT_TRUE(moduleLock(*u1, base, "u1", 2, 1, again.id).ok);

    // An exclusive take is refused by the two sharers, newest first.
    LockReply c = moduleLock(*u3, base, "u3", 0, 0);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.holderUser, "2,u2,h2,u1,h1");
    EXPECT_EQ(c.text, "Item Mod locked (shared) by 2 users");

    // u1's session cannot release u2's record by naming it.
    ASSERT_TRUE(moduleLock(*u1, base, "u2", 2, 1, b.id).ok);
    Reply held = lockQuery(*u3, base, "", b.id);
    ASSERT_TRUE(held.ok()) << held.describe();
    EXPECT_EQ(held.integer(0), 1);

    // Once u2's session has ended, its record goes at the next take.
    u2->disconnect();
    settle();
    EXPECT_EQ(lockQuery(*u3, base, "", b.id).integer(0), 0);
    LockReply one = moduleLock(*u3, base, "u3", 0, 0);
    EXPECT_EQ(one.holderUser, "1,u1,h1");
    EXPECT_EQ(one.text, "Item Mod locked (shared) by 1 user");

    // The last release deletes the record file and its backup.
    ASSERT_TRUE(moduleLock(*u1, base, "u1", 2, 1, a.id).ok);
    EXPECT_FALSE(exists(base + "c"));
    EXPECT_FALSE(exists(base + "b"));
}

TEST_F(LocksE2E, AnExclusiveHolderRefusesEveryone)
{
    const std::string base = "/locks/item2.";
    auto u1 = session(*server, "u1", "h1");
    auto u2 = session(*server, "u2", "h2");
    LockReply held = moduleLock(*u1, base, "u1", 0, 0);
    ASSERT_TRUE(held.ok) << held.error;
    EXPECT_EQ(held.holderUser + held.text, "");
    for (int mode : {0, 1, 2, 3}) {
        for (DbClient* c : {u1.get(), u2.get()}) {
            LockReply r = moduleLock(*c, base, c == u1.get() ? "u1" : "u2", mode, 0);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.holderUser, "u1");
            EXPECT_EQ(r.holderHost, "h1");
            EXPECT_FALSE(r.text.empty());
        }
    }
    // The unannotated record of this session is what a blank query finds.
    EXPECT_EQ(lockQuery(*u1, base, "", "").integer(0), 1);
    EXPECT_EQ(lockQuery(*u2, base, "", "").integer(0), 0);
    ASSERT_TRUE(moduleLock(*u1, base, "u1", 0, 1).ok);
    EXPECT_FALSE(exists(base + "c"));
}

TEST_F(LocksE2E, ItemLockAnnotations)
{
    const std::string base = "/locks/item3.";
    auto u1 = session(*server, "u1", "h1");
    auto u2 = session(*server, "u2", "h2");
    LockReply whole = moduleLock(*u1, base, "u1", 2, 0, "", "Obj:12", 5);
    ASSERT_TRUE(whole.ok) << whole.error;
    LockReply other = moduleLock(*u1, base, "u1", 2, 0, "", "Obj:13 Attr:Text", 5);
    ASSERT_TRUE(other.ok) << other.error;

    // Overlapping item locks: refused without a holder, as an error.
    LockReply mine = moduleLock(*u1, base, "u1", 2, 0, "", "Obj:12 Attr:Text", 5);
    EXPECT_FALSE(mine.ok);
    EXPECT_NE(mine.error.find("Duplicate lock annotation"), std::string::npos) << mine.error;
    LockReply theirs = moduleLock(*u2, base, "u2", 2, 0, "", "Obj:12 Attr:Text", 5);
    EXPECT_NE(theirs.error.find("Lock is held by another session"), std::string::npos);
    EXPECT_TRUE(moduleLock(*u2, base, "u2", 2, 0, "", "Obj:13 Attr:Title", 5).ok);

    EXPECT_EQ(lockQuery(*u2, base, "Obj:12", "").integer(0), 1);
    EXPECT_EQ(lockQuery(*u2, base, "Obj:14", "").integer(0), 0);
    EXPECT_EQ(lockQuery(*u2, base, "", whole.id).integer(0), 1);
}

TEST_F(LocksE2E, AModuleLockWaitsForItsNamedLock)
{
    const std::string base = "/locks/item9.";
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    ASSERT_TRUE(lock(*a, 'L', "/locks/mod.lck", 1).ok());
    Request r('D', 'T', 12);
    r.s("/locks/mod.lck").s(base).s("w1").s("Mod").s("w3").s("").s("").s("b");
    r.i(0).i(0).i(0).i(0);
    ASSERT_EQ(post(*b, r), "");
    EXPECT_FALSE(await(*b, 1).p);  // parked while a holds the lock
    ASSERT_TRUE(lock(*a, 'U', "/locks/mod.lck", 1).ok());
    Reply granted = await(*b, 5);
    ASSERT_TRUE(granted.ok()) << granted.describe();
    EXPECT_EQ(korvatest::stringArg(granted.p, 3), "");
    // Taken once: a's exclusive take is refused by b's record.
    EXPECT_EQ(moduleLock(*a, base, "a", 0, 0).holderUser, "b");
}

TEST_F(LocksE2E, AWaiterWhoseConnectionBreaksGetsItsLockAfterReconnecting)
{
    // b waits for the named lock a holds; the network breaks; b comes back
    // and is told to try again until its wait has ended, then gets the reply.
    const std::string base = "/locks/item10.";
    korvatest::CuttingProxy proxy(server->port());
    auto a = session(*server, "a", "ha");
    DbClient b;
    b.setReconnectPolicy(600, 50);
    ASSERT_EQ(b.connect(proxy.port(), "127.0.0.1", "b", "hb", -1, nullptr), nullptr);
    const int id = b.connectionId();
    ASSERT_TRUE(lock(*a, 'L', "/locks/mod.lck", 1).ok());
    LockReply granted;
    std::thread waiter([&] { granted = moduleLock(b, base, "b", 0, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    proxy.cutAll();
    const std::string refusal = "Reconnect to process " + std::to_string(id) + " deferred";
    for (int i = 0; i < 400 && server->log().find(refusal) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_NE(server->log().find(refusal), std::string::npos) << server->log();
    ASSERT_TRUE(lock(*a, 'U', "/locks/mod.lck", 1).ok());
    waiter.join();
    EXPECT_TRUE(granted.ok) << granted.error << "\n" << server->log();
    EXPECT_EQ(b.connectionId(), id);
    // Taken once, by b.
    EXPECT_EQ(moduleLock(*a, base, "a", 0, 0).holderUser, "b");
    b.disconnect();
}

TEST_F(LocksE2E, WebSessionLocks)
{
    const std::string base = "/locks/web.";
    auto web = session(*server, "tomcat", "hw");
    auto plain = session(*server, "u1", "h1");
    const std::string mine = "Obj:7 Session:s1 Tomcat:t1";
    LockReply shared = moduleLock(*web, base, "alice", 2, 0, "", mine, 5, 1);
    ASSERT_TRUE(shared.ok) << shared.error;
    // A web request that overlaps is told the holder.
    LockReply overlap = moduleLock(*web, base, "bob", 2, 0, "", "Obj:7 Session:s2 Tomcat:t1", 5, 1);
    ASSERT_TRUE(overlap.ok) << overlap.error;
    EXPECT_EQ(overlap.holderUser, "alice");
    EXPECT_EQ(overlap.holderHost, "hw");
    LockReply exclusive = moduleLock(*web, "/locks/webx.", "alice", 0, 0, "x-1", "", 5, 1);
    ASSERT_TRUE(exclusive.ok) << exclusive.error;

    // Neither the web server's own session nor another ends them.
    web->disconnect();
    EXPECT_EQ(lockQuery(*plain, base, "", shared.id).integer(0), 1);
    EXPECT_TRUE(moduleLock(*plain, base, "alice", 2, 1, shared.id).ok);
    EXPECT_EQ(lockQuery(*plain, base, "", shared.id).integer(0), 1);

    // The web server's list no longer holds s1: the shared lock is stale.
    Packet listed = korvatest::exchange(*plain, korvatest::buildPacket('A', 'T', {"S:t1", "S:s9"}));
    ASSERT_TRUE(listed);
    EXPECT_EQ(lockQuery(*plain, base, "", shared.id).integer(0), 0);
    // An exclusive web lock is never stale; a web release removes it.
    EXPECT_EQ(lockQuery(*plain, "/locks/webx.", "", "x-1").integer(0), 1);
    EXPECT_TRUE(moduleLock(*plain, "/locks/webx.", "alice", 0, 1, "x-1", "", 5, 1).ok);
    EXPECT_FALSE(exists("/locks/webx.c"));
}

TEST_F(LocksE2E, ARefusedPathIsAnOperationError)
{
    LockReply r = moduleLock(client, "/../escape.", "u", 2, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("invalid path name"), std::string::npos) << r.error;
    EXPECT_TRUE(lockQuery(client, "/ok.", "", "").ok());  // the session goes on
    // Records or counters on the server's own files would replace or delete
    // them (a release of no record deletes the file).
    ASSERT_EQ(client.setServerOption("lockTestSetting", "kept"), nullptr);
    for (const char* own : {"/server_settings.dt", "//server_settings.dt", "/dbdata.dt"}) {
        LockReply release = moduleLock(client, own, "u", 2, 1);
        EXPECT_NE(release.error.find("server's own files"), std::string::npos) << own;
    }
    Request counter('D', 'L', 8);
    counter.s("/server_settings.").i(5).i(-1).s("Count").s("OldCount").s("w1").s("w2").s("w3");
    EXPECT_TRUE(call(client, counter).failed());
    EXPECT_TRUE(exists("/server_settings.dtc"));
    EXPECT_EQ(korvatest::serverOption(client, "lockTestSetting"), "kept");
    // Unknown type letters end the session.
    Request bad('D', 'Z', 0);
    EXPECT_NE(call(client, bad).describe().find("database protocol error"), std::string::npos);
}

TEST_F(LocksE2E, AWaiterIsToldWhenTheLockIsReleased)
{
    const std::string base = "/locks/item4.";
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    // Nothing locked: told at once, with or without notify.
    ASSERT_TRUE(lockRequest(*b, base, 0, 0).ok());
    EXPECT_EQ(notice(*b, 1), kNotice);

    ASSERT_EQ(a->setClientOption("ReceiveBroadcastMessages", true), nullptr);
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 0).ok);
    ASSERT_TRUE(lockRequest(*b, base, 0, 1, "please let go").ok());
    // The holder hears who asks, as that session connected.
    EXPECT_EQ(notice(*a, 2), "A,O,0,0 Lock request message from b@hb: | please let go");
    EXPECT_EQ(notice(*b, 0), "");
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 1).ok);
    EXPECT_EQ(notice(*b, 10), kNotice);
    EXPECT_EQ(notice(*b, 6), "");  // told once
}

TEST_F(LocksE2E, ASharedTakeTellsOnlyModeZeroWaiters)
{
    const std::string base = "/locks/item5.";
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    auto c = session(*server, "c", "hc");
    auto d = session(*server, "d", "hd");
    LockReply first = moduleLock(*a, base, "a", 2, 0);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(lockRequest(*b, base, 0, 1).ok());
    ASSERT_TRUE(lockRequest(*c, base, 2, 1).ok());
    LockReply second = moduleLock(*d, base, "d", 2, 0);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(notice(*b, 10), kNotice);
    EXPECT_EQ(notice(*c, 1), "");
    ASSERT_TRUE(moduleLock(*a, base, "a", 2, 1, first.id).ok);
    ASSERT_TRUE(moduleLock(*d, base, "d", 2, 1, second.id).ok);
    EXPECT_EQ(notice(*c, 10), "A,K,0,0 Mod 0 2");
}

TEST_F(LocksE2E, AnExclusiveTakeBeforeThePassCancelsTheNotice)
{
    const std::string base = "/locks/item6.";
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 0).ok);
    ASSERT_TRUE(lockRequest(*b, base, 0, 1).ok());
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 1).ok);
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 0).ok);
    EXPECT_EQ(notice(*b, 7), "");
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 1).ok);
    EXPECT_EQ(notice(*b, 10), kNotice);
}

TEST_F(LocksE2E, AFailedSaveTellsNobodyAndKeepsTheRecords)
{
    const std::string base = "/locks/item7.";
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    auto d = session(*server, "d", "hd");
    LockReply held = moduleLock(*a, base, "a", 2, 0);
    ASSERT_TRUE(held.ok);
    ASSERT_TRUE(lockRequest(*b, base, 0, 1).ok());
    // The new copy cannot be written where a directory stands.
    ASSERT_EQ(::mkdir((data + base + "n").c_str(), 0700), 0);
    LockReply failed = moduleLock(*d, base, "d", 2, 0);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(lockQuery(*b, base, "", held.id).integer(0), 1);
    EXPECT_EQ(notice(*b, 7), "");
    ASSERT_EQ(::rmdir((data + base + "n").c_str()), 0);
    ASSERT_TRUE(moduleLock(*d, base, "d", 2, 0).ok);
    EXPECT_EQ(notice(*b, 10), kNotice);
}

TEST_F(LocksE2E, ABrokenWaiterDoesNotHoldBackAnother)
{
    const std::string base = "/locks/item8.";
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    auto c = session(*server, "c", "hc");
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 0).ok);
    ASSERT_TRUE(lockRequest(*b, base, 0, 1).ok());
    ASSERT_TRUE(lockRequest(*c, base, 0, 1).ok());
    b.reset();  // gone without a Disconnect
    ASSERT_TRUE(moduleLock(*a, base, "a", 0, 1).ok);
    EXPECT_EQ(notice(*c, 10), kNotice);
}

TEST_F(LocksE2E, LockedNumbersFromTwoSessions)
{
    auto a = session(*server, "a", "ha");
    auto b = session(*server, "b", "hb");
    Reply stored = draw(*a, 41, -1);
    ASSERT_TRUE(stored.ok()) << stored.describe();
    Reply first = draw(*a, 0, 1);
    Reply second = draw(*b, 0, 1);
    ASSERT_TRUE(first.ok() && second.ok()) << first.describe() << second.describe();
    EXPECT_EQ(first.integer(0), 41);
    EXPECT_EQ(second.integer(0), 42);
    // Committed before the reply: the file already holds the next number.
    EXPECT_FALSE(exists("/cnt.dtn"));
    EXPECT_EQ(draw(*a, 0, 0).integer(0), 43);
    // Increment -1 never lowers the stored value.
    EXPECT_EQ(draw(*a, 10, -1).integer(0), 43);
}

// A counter file under another token name is neither read nor replaced:
// the client's number comes back as it sent it.
TEST_F(LocksE2E, ACounterUnderAnotherNameAnswersTheNumberSent)
{
    ::mkdir((data + "/cnt").c_str(), 0700);
    const std::string held =
        "TXTDATA Version:8, Build:93685 a b c Mon Dec 21 10:00:00 2026\n<Value <8> >\n";
    {
        std::ofstream out(data + "/cnt/c.dtc", std::ios::binary);
        out << held;
    }
    auto a = session(*server, "a", "ha");
    Request r('D', 'L', 8);
    r.s("/cnt/c.").i(77).i(1).s("Other").s("").s("a").s("b").s("c");
    Reply reply = call(*a, r);
    ASSERT_TRUE(reply.ok()) << reply.describe();
    EXPECT_EQ(reply.integer(0), 77);
    EXPECT_FALSE(exists("/cnt/c.dtn"));
    std::ifstream in(data + "/cnt/c.dtc", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), held);
}

// A server killed right after handing out numbers gives out only higher
// ones after its restart.
TEST(LockedNumbersCrash, NoNumberTwiceAfterAKill)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    int highest = 0;
    {
        DbClient c;
        ASSERT_EQ(server.connect(c), "");
        ASSERT_TRUE(draw(c, 100, -1).ok());
        for (int i = 0; i < 5; ++i) {
            Reply r = draw(c, 0, 1);
            ASSERT_TRUE(r.ok()) << r.describe();
            highest = r.integer(0);
        }
        ::kill(server.pid(), SIGKILL);
        server.stop();
    }
    server.reusePort();
    ASSERT_EQ(server.start(), "") << server.log();
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    Reply next = draw(c, 0, 1);
    ASSERT_TRUE(next.ok()) << next.describe();
    EXPECT_GT(next.integer(0), highest);
}

}  // namespace
