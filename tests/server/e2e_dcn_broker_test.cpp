// End to end: korvad with data change notifications on, against a private
// broker (one per program, a second one for the test that freezes it).
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/support/dcn_request.h"
#include "general/strings.h"
#include "general/support/shared_broker.h"
#include "support/file_session.h"
#include "support/korvactl_run.h"

using namespace filetest;

namespace {

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// so that the registration runs during static initialization, before the first test starts. A
// broker that fails to start shows up later, through startError().
const auto* const environment = ::testing::AddGlobalTestEnvironment(new korvatest::SharedBroker);

// Each flag is followed by its value. The channel is the last part of the topic the tests
// subscribe to: "korva" here is read back from "/topic/korva".
std::vector<std::string> dcnArgs(const korvatest::TestBroker& broker, const char* channel)
{
    return {"-dcnEnable", "-dcnBrokerUri", broker.uri(), "-dcnChannelName", channel};
}

// Lower-case hex, padded to at least eight digits: 26 gives "0000001a". Above 32 bits the upper
// half goes in front without padding and the lower half keeps its eight digits, so 0x100000002
// gives "100000002".
std::string hex8(unsigned long long sequence)
{
    char text[32];
    if (sequence >> 32)
        snprintf(text, sizeof text, "%llx%08llx", sequence >> 32, sequence & 0xffffffffULL);
    else
        snprintf(text, sizeof text, "%08llx", sequence);
    return text;
}

// A commit of one written file whose Close carries a notification request.
Reply commitWithNotice(DbClient& c, const std::string& file, const std::string& notice)
{
    // Each step that fails returns its own reply at once, so the caller's describe() shows the
    // first failure and no notice is requested for a file that was not written.
    Reply o = open(c, file, "wb", 1, 2);
    if (!o.ok()) return o;
    Reply w = write(c, o.integer(0), std::string(4096, 'x'));
    if (!w.ok()) return w;
    Reply cl = closeHandle(c, o.integer(0));
    if (!cl.ok()) return cl;
    // The third argument matches the number of values added below: one integer and one string.
    Request close('C', 'C', 2);
    close.i(1).s(notice);
    return call(c, close);
}

// The list starts at the subscriber's first message, not at what came since the last call, so
// count is a total. When the time runs out, fewer than count come back; tests use this to show
// that nothing more was sent.
std::vector<std::string> bodies(korvatest::TestSubscriber& s, std::size_t count, double seconds = 5)
{
    std::vector<std::string> out;
    for (const auto& m : s.waitFor(count, seconds)) out.push_back(m.body);
    return out;
}

// One server serves the whole suite, while each test gets its own subscriber. What a test changes
// in the server or its data is still there for the tests after it.
class DcnServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without a broker no server is made and startError stays empty; SetUp() therefore looks
        // at the broker's own error first.
        if (!korvatest::SharedBroker::startError().empty()) return;
        server = new KorvadServer;
        startError = server->start(dcnArgs(*korvatest::SharedBroker::broker(), "korva"));
        // The data format is set only on a server that started, so the first error is the one
        // kept.
        if (startError.empty()) startError = server->setCurrentDataFormat();
    }
    static void TearDownTestSuite()
    {
        // Global environments are torn down after all suites, so the shared broker is still there
        // while this server goes. Deleting a null server is harmless.
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        // This has to come before the check of startError: after a broker failure startError is
        // empty and server is null, and the test would run on into a null pointer.
        ASSERT_EQ(korvatest::SharedBroker::startError(), "");
        ASSERT_EQ(startError, "") << (server ? server->log() : "");
        broker = korvatest::SharedBroker::broker();
        subscriber.reset(new korvatest::TestSubscriber(broker->uri(), "/topic/korva"));
        // A topic delivers to those subscribed at the time, so a notice sent before the
        // subscription stands would be missed.
        ASSERT_TRUE(subscriber->waitReady());
    }
    std::string data(const std::string& relative) const { return server->dataDir() + relative; }

    inline static KorvadServer* server = nullptr;
    inline static std::string startError;
    // Borrowed from the shared environment; the fixture does not delete it.
    korvatest::TestBroker* broker = nullptr;
    std::unique_ptr<korvatest::TestSubscriber> subscriber;
};

TEST_F(DcnServer, ACommitsNoticeArrivesWithTheStoredVersion)
{
    ::mkdir(data("/proj").c_str(), 0700);
    DbClient a;
    ASSERT_EQ(server->connect(a, "alice"), "");
    Reply committed = commitWithNotice(
        a, "/proj/F.dt", korvatest::dcnRequestText({{"C", "/proj", "urn:korva:proj", ""}}));
    ASSERT_TRUE(committed.ok()) << committed.describe();
    const auto arrived = bodies(*subscriber, 1);
    ASSERT_EQ(arrived.size(), 1u) << server->log();
    const unsigned long long sequence = versionSequence(server->dataDir(), "/proj");
    const int stamp = ItemVersion("/proj").getTimestamp();
    // The sequence is written in hex and the time stamp in decimal. Both are read from the stored
    // version of /proj, which no other commit has changed since the notice was sent.
    EXPECT_EQ(arrived[0], "<dcmessage><dc uri=\"urn:korva:proj\" uwqSequence=\"" + hex8(sequence) +
                              "\" uwqTimestamp=\"" + std::to_string(stamp) +
                              "\" ><invalidation name=\"unnamed\" /></dc></dcmessage>");

    // Without a request, or with a blank text, nothing is sent.
    Reply plain = commitWithNotice(a, "/proj/G.dt", "");
    ASSERT_TRUE(plain.ok()) << plain.describe();
    // Asking for two messages makes the call wait the full second, time enough for an unwanted
    // notice to show up. The one message found is the first commit's.
    EXPECT_EQ(bodies(*subscriber, 2, 1.0).size(), 1u);
}

TEST_F(DcnServer, NotificationSettingsAreTheRunningOnes)
{
    DbClient c;
    ASSERT_EQ(server->connect(c), "");
    bool ern = false, dcn = false;  // the reply only ever sets them
    std::string uri, channel;
    // A null return means success. The broker and channel must be the ones passed on the command
    // line; ern stays false because no argument turned it on.
    ASSERT_EQ(c.getNotificationSettings(ern, dcn, uri, channel), nullptr);
    EXPECT_FALSE(ern);
    EXPECT_TRUE(dcn);
    EXPECT_EQ(uri, broker->uri());
    EXPECT_EQ(channel, "korva");
}

TEST_F(DcnServer, ASecondServerOnTheSameDataExitsCleanly)
{
    KorvadServer second;
    std::string output;
    // The second server shares the data directory but gets a free port of its own, so it is the
    // lock on the data that stops it and not a port in use.
    std::vector<std::string> args = {"-s", server->dataDir(), "-p",
                                     std::to_string(korvatest::freeLoopbackPort())};
    for (const std::string& a : dcnArgs(*broker, "korva")) args.push_back(a);
    EXPECT_EQ(second.runToExit(args, 30, &output), 3) << output;
    EXPECT_NE(output.find("Database locked by server"), std::string::npos) << output;
    // In a sanitizer build, a memory error or undefined behaviour on this early way out would
    // leave one of these two texts in the output.
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error"), std::string::npos) << output;
}

TEST_F(DcnServer, SendDcnGoesOutVerbatimAndABlankOneNotAtAll)
{
    DbClient c;
    ASSERT_EQ(server->connect(c), "");
    const std::string text = "<client's own=\"text\" & more/>\n";
    // All three requests must be answered with success; only the first may reach the broker, with
    // its markup and newline unescaped.
    for (const std::string& sent : {text, std::string(" \t\n"), std::string()}) {
        Request r('D', 'D', 1);
        r.s(sent);
        Reply reply = call(c, r);
        EXPECT_TRUE(reply.ok()) << reply.describe();
    }
    EXPECT_EQ(bodies(*subscriber, 2, 1.0), std::vector<std::string>{text});
}

// Last of the suite: from here on a password is set.
TEST_F(DcnServer, ZOnlyAnAdministratorChangesTheNotificationSettings)
{
    DbClient c;
    ASSERT_EQ(server->connect(c), "");
    // The password is written by this process, not by korvad, so the database code linked into the
    // test must first be pointed at the server's data directory.
    db_data_dir = Str_Save_Ex(nullptr, server->dataDir().c_str());
    ASSERT_EQ(db_make_password_digest("secret"), nullptr);
    unsigned ok = 0, legacy = 0;
    ASSERT_EQ(db_password_info(0, &ok, &legacy), nullptr);  // written where korvad reads it
    for (const char* name : {"dcnBrokerUri", "dcnChannelName", "dcnEnabled", "ernEnabled"}) {
        // The same value is sent for all four names, because the refusal must depend on who asks
        // and not on whether the value fits the option.
        const char* refused = c.setServerOption(name, "amqp://elsewhere:5672");
        ASSERT_NE(refused, nullptr) << name;
        EXPECT_STREQ(refused, "Only an administrator can carry out this operation");
        ASSERT_EQ(server->connect(c), "");  // the refusal may end the session
    }
    // The refused calls must have left the broker the server was started with.
    EXPECT_EQ(korvatest::serverOption(c, "dcnBrokerUri"), broker->uri());
    // An option outside the four is accepted from the same session, so the refusals above come
    // from the names and not from a general ban.
    EXPECT_EQ(c.setServerOption("somethingElse", "x"), nullptr);
}

// A broker of its own: it is stopped, started again and frozen.
TEST(DcnBrokerOutage, LossesAreCountedReportedOnReconnectingAndNeverHoldTheServer)
{
    korvatest::TestBroker own;
    ASSERT_EQ(own.start(), "");
    KorvadServer server;
    ASSERT_EQ(server.start(dcnArgs(own, "outage")), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string target = std::to_string(server.port()) + "@127.0.0.1";
    ::mkdir((server.dataDir() + "/proj").c_str(), 0700);
    // Client a commits, and b is the bystander that shows whether the server still answers others.
    DbClient a, b;
    ASSERT_EQ(server.connect(a, "alice"), "");
    ASSERT_EQ(server.connect(b, "bob"), "");
    const std::string notice = korvatest::dcnRequestText({{"C", "/proj", "urn:p", ""}});

    // Stopped: two commits are lost.
    own.stop();
    // Both commits must succeed although their notices cannot be delivered. These two losses are
    // the count="2" expected in the report below.
    for (int i = 0; i < 2; ++i) {
        Reply committed = commitWithNotice(a, "/proj/F.dt", notice);
        ASSERT_TRUE(committed.ok()) << committed.describe();
    }
    ToolRun info = korvactl({"-data", target, "-dcnInfo"});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("Data Change Notifications are currently enabled but not sending "
                               "(Broker URI = '" +
                               own.uri() + "', Channel Name = 'outage')."),
              std::string::npos)
        << info.output;

    // Back, and connected at once on request: the report comes first.
    ASSERT_EQ(own.start(), "");
    // Subscribed before -dcnInit, since the report of the losses would otherwise go out with
    // nobody listening.
    korvatest::TestSubscriber subscriber(own.uri(), "/topic/outage");
    ASSERT_TRUE(subscriber.waitReady());
    ToolRun init = korvactl({"-data", target, "-dcnInit"});
    EXPECT_EQ(init.status, 0) << init.output;
    Reply committed = commitWithNotice(a, "/proj/F.dt", notice);
    ASSERT_TRUE(committed.ok()) << committed.describe();
    const auto arrived = bodies(subscriber, 2);
    ASSERT_EQ(arrived.size(), 2u) << server.log();
    EXPECT_EQ(arrived[0], "<dcmessage><dcmissed count=\"2\" /></dcmessage>");
    // rfind() from position 0 is a test for the beginning of the text; the sequence and time stamp
    // that follow are left open.
    EXPECT_EQ(arrived[1].rfind("<dcmessage><dc uri=\"urn:p\" uwqSequence=\"", 0), 0u) << arrived[1];
    info = korvactl({"-data", target, "-dcnInfo"});
    // The bracket directly after "enabled" rules out the "but not sending" form seen while the
    // broker was down.
    EXPECT_NE(info.output.find("Data Change Notifications are currently enabled (Broker URI"),
              std::string::npos)
        << info.output;

    // Frozen: every commit's reply comes, and another client is answered
    // within 3 s.
    ASSERT_TRUE(own.freeze());
    for (int i = 0; i < 2; ++i) {
        Reply frozen = commitWithNotice(a, "/proj/F.dt", notice);
        ASSERT_TRUE(frozen.ok()) << frozen.describe();
        // Only b's question is timed, right after a's commit. The steady clock is not moved by
        // changes to the system time.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(korvatest::serverOption(b, "dataFormatVersion").substr(0, 1), "9");
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  3.0)
            << "commit " << i;
    }
    // Thawed while the server still runs: at the end of the scope the server is destroyed before
    // the broker, which was declared first.
    own.thaw();
}

// A commit that has ended, its session runnable but not yet served (held
// for the test), when an administrator kills the session or the server is
// told to stop: the commit happened, so its notice goes out all the same.
TEST(DcnCommitEnded, TheNoticeOfACommitWhoseSessionEndsBeforeItsReplyIsSent)
{
    ASSERT_EQ(korvatest::SharedBroker::startError(), "");
    korvatest::TestBroker& broker = *korvatest::SharedBroker::broker();
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "Management Kill Process");
        KorvadServer server;
        const std::string hold = server.home() + "/hold-resumed";
        // The variable names a file that does not exist yet, so the start and the preparations
        // below run unheld. The hold begins when the file is written.
        ASSERT_EQ(server.start(dcnArgs(broker, "ended"), {"KORVAD_TEST_RESUME_HOLD=" + hold}), "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        korvatest::TestSubscriber subscriber(broker.uri(), "/topic/ended");
        ASSERT_TRUE(subscriber.waitReady());
        ::mkdir((server.dataDir() + "/proj").c_str(), 0700);
        DbClient a, admin;
        ASSERT_EQ(server.connect(a, "alice"), "");
        ASSERT_EQ(server.connect(admin, "admin"), "");
        // Client a must not come back with a new session once its own has been ended.
        a.setReconnectPolicy(0, 0);
        Reply o = open(a, "/proj/F.dt", "wb", 1, 1);
        ASSERT_TRUE(o.ok()) << o.describe();
        ASSERT_TRUE(closeHandle(a, o.integer(0), "new").ok());
        spit(hold, "held");
        // The search below starts here, so a hold logged earlier cannot be taken for this one.
        const size_t mark = server.log().size();
        Request close('C', 'C', 2);
        close.i(1).s(korvatest::dcnRequestText({{"C", "/proj", "urn:korva:ended", ""}}));
        // Posted without waiting for the reply, which cannot come while the session is held;
        // call() would block here.
        ASSERT_EQ(post(a, close), "");
        ASSERT_TRUE(waitFor([&] {
            return server.log().find("Test hold: process", mark) != std::string::npos;
        })) << server.log();
        // The new content is already in place although the reply is still outstanding: the commit
        // has happened.
        EXPECT_EQ(slurp(server.dataDir() + "/proj/F.dtc"), "new");
        if (stop) {
            ::kill(server.pid(), SIGTERM);
            // The hold file is left in place, so the server has to shut down with the session
            // still held.
            EXPECT_TRUE(waitFor([&] { return !server.running(); })) << server.log();
        } else {
            // The session is marked for killing while it is held; removing the file afterwards
            // lets it run on and meet its end.
            Request kill('M', 'T', 1);
            kill.i(a.connectionId());
            ASSERT_TRUE(call(admin, kill).ok());
            ::unlink(hold.c_str());
        }
        const auto arrived = bodies(subscriber, 1);
        EXPECT_EQ(arrived.size(), 1u) << server.log();
    }
}

}  // namespace
