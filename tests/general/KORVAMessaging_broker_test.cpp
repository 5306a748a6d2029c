// The message producer against a real broker (one per program), a closed
// port, a peer that never answers, a frozen broker and URIs it refuses.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "general/KORVAMessaging.h"
#include "general/debug.h"
#include "general/support/shared_broker.h"
#include "general/support/silent_listener.h"
#include "general/support/temp_dir.h"

using KORVAMessaging::GenericMessageProducer;

namespace {

const auto* const environment = ::testing::AddGlobalTestEnvironment(new korvatest::SharedBroker);

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process logger writes into a file of the test for its lifetime.
class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(korvatest::SharedBroker::startError(), "");
        broker = korvatest::SharedBroker::broker();
        logPath = dir / "producer.log";
        ASSERT_EQ(Debug::Logger::getLogger()->start(logPath.c_str(), 20), nullptr);
    }
    void TearDown() override { Debug::Logger::getLogger()->stop(); }
    std::string log() const { return TempDir::readFile(logPath); }

    TempDir dir;
    std::string logPath;
    korvatest::TestBroker* broker = nullptr;
};

TEST_F(ProducerTest, LiveBrokerGetsTheMessageOnceNotDurableAndCounted)
{
    korvatest::TestSubscriber subscriber(broker->uri(), "/topic/live");
    ASSERT_TRUE(subscriber.waitReady());
    GenericMessageProducer producer(broker->uri(), "live", true, "Tests");
    ASSERT_TRUE(producer.isEnabled()) << log();
    EXPECT_TRUE(producer.getUsingTopic());
    EXPECT_FALSE(producer.getUsingQueue());
    EXPECT_EQ(producer.sendTextMessage("<a/>"), nullptr);
    EXPECT_EQ(producer.getNumberOfTextMessages(), 1);
    // Blank texts are not sent and not counted.
    EXPECT_EQ(producer.sendTextMessage("  \n"), nullptr);
    EXPECT_EQ(producer.getNumberOfTextMessages(), 1);
    auto arrived = subscriber.waitFor(2, 1.0);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].body, "<a/>");
    EXPECT_TRUE(arrived[0].bodyIsString);
    EXPECT_FALSE(arrived[0].durable);
    // Enabling an enabled producer does nothing.
    EXPECT_EQ(producer.setEnabled(true), nullptr);
    EXPECT_EQ(producer.setEnabled(false), nullptr);
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_EQ(producer.setEnabled(false), nullptr);
    EXPECT_EQ(producer.sendTextMessage("<b/>"), nullptr);  // not enabled: nothing sent
    EXPECT_EQ(producer.getNumberOfTextMessages(), 1);
    EXPECT_EQ(producer.setEnabled(true), nullptr);
    EXPECT_EQ(producer.sendTextMessage("<c/>"), nullptr);
    arrived = subscriber.waitFor(2);
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[1].body, "<c/>");
    EXPECT_NE(log().find("Initialising message producer 'Tests' (broker='" + broker->uri() +
                         "', channel='live')"),
              std::string::npos)
        << log();
}

TEST_F(ProducerTest, PercentSignsAreLoggedUnchanged)
{
    GenericMessageProducer producer(broker->uri(), "percent", true, "");
    ASSERT_TRUE(producer.isEnabled());
    EXPECT_EQ(producer.sendTextMessage("<a v=\"100%s%d%n\"/>"), nullptr);
    EXPECT_NE(log().find("<a v=\"100%s%d%n\"/>\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Initialising message producer (broker="), std::string::npos);
}

TEST_F(ProducerTest, LoginFromTheEnvironmentNeverReachesTheLog)
{
    setenv("KORVADCNUSER", "guest", 1);
    setenv("KORVADCNPASSWORD", "guest", 1);
    {
        GenericMessageProducer producer(broker->uri(), "login", true, "Login");
        EXPECT_TRUE(producer.isEnabled()) << log();
        EXPECT_EQ(producer.sendTextMessage("<x/>"), nullptr);
        // A wrong password is refused by the broker.
        setenv("KORVADCNPASSWORD", "wrong-secret", 1);
        GenericMessageProducer refused(broker->uri(), "login", true, "Login");
        EXPECT_FALSE(refused.isEnabled());
        // Not in the clear to another host.
        GenericMessageProducer remote("amqp://192.0.2.1:5672", "login", true, "Login");
        EXPECT_FALSE(remote.isEnabled());
    }
    unsetenv("KORVADCNUSER");
    unsetenv("KORVADCNPASSWORD");
    const std::string text = log();
    EXPECT_EQ(text.find("guest"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("a broker login is sent only over amqps:// or to the loopback address"),
              std::string::npos)
        << text;
}

TEST_F(ProducerTest, ClosedPortLeavesTheProducerMadeButNotEnabled)
{
    const std::string uri = "amqp://127.0.0.1:" + std::to_string(korvatest::freeBrokerPort());
    const auto start = std::chrono::steady_clock::now();
    GenericMessageProducer producer(uri, "closed", true, "Closed");
    EXPECT_LT(secondsSince(start), 2.5);
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_EQ(producer.sendTextMessage("<a/>"), nullptr);
    EXPECT_EQ(producer.getNumberOfTextMessages(), 0);
    const char* again = producer.setEnabled(true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(
        std::string(again).rfind("A CMS exception occurred initialising a message producer: '", 0),
        0u)
        << again;
    EXPECT_EQ(producer.getBrokerUri(), uri);
    EXPECT_EQ(producer.getChannelName(), "closed");
}

TEST_F(ProducerTest, SilentPeerIsGivenUpWithinTheLimit)
{
    korvatest::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(silent.port());
    const auto start = std::chrono::steady_clock::now();
    GenericMessageProducer producer(uri, "silent", true, "Silent");
    EXPECT_LT(secondsSince(start), 2.5);
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_NE(log().find("A CMS exception occurred initialising a message producer"),
              std::string::npos);
}

TEST_F(ProducerTest, UrisThatCannotBeReachedFailEnablingWithTheirText)
{
    const struct {
        const char* uri;
        const char* text;
    } cases[] = {
        {"http://127.0.0.1:5672",
         "A CMS exception occurred initialising a message producer: 'unsupported broker URI "
         "'http://127.0.0.1:5672''"},
        {"127.0.0.1:5672",
         "A CMS exception occurred initialising a message producer: 'unsupported broker URI "
         "'127.0.0.1:5672''"},
        {"amqp://",
         "A CMS exception occurred initialising a message producer: 'unsupported broker URI "
         "'amqp://''"},
        {"http://user:secret@host",
         "A CMS exception occurred initialising a message producer: 'unsupported broker URI "
         "'http://user:****@host''"},
    };
    for (const auto& c : cases) {
        GenericMessageProducer producer(c.uri, "x", true, "Bad");
        EXPECT_FALSE(producer.isEnabled());
        const char* text = producer.setEnabled(true);
        ASSERT_NE(text, nullptr) << c.uri;
        EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

TEST_F(ProducerTest, OtherUriFormsReachTheBroker)
{
    const std::string hostPort = broker->uri().substr(7);
    const std::string closed = "127.0.0.1:" + std::to_string(korvatest::freeBrokerPort());
    for (const std::string& uri :
         {"tcp://" + hostPort + "?wireFormat.maxInactivityDuration=0&socket.tcpNoDelay=true",
          "failover:(tcp://" + closed + ",tcp://" + hostPort + ")?randomize=false",
          "amqp://" + hostPort}) {
        GenericMessageProducer producer(uri, "forms", false, "Forms");
        EXPECT_TRUE(producer.isEnabled()) << uri << "\n" << log();
        EXPECT_EQ(producer.sendTextMessage("<q/>"), nullptr) << uri;
        EXPECT_EQ(producer.getBrokerUri(), uri);  // kept as given
    }
}

TEST(MaskedUri, OnlyThePasswordIsHidden)
{
    EXPECT_EQ(KORVAMessaging::maskedUri("amqp://u:p@h:1"), "amqp://u:****@h:1");
    EXPECT_EQ(KORVAMessaging::maskedUri("failover:(tcp://u:p@a:1,tcp://b:2)"),
              "failover:(tcp://u:****@a:1,tcp://b:2)");
    EXPECT_EQ(KORVAMessaging::maskedUri("amqp://u@h:1/x:y"), "amqp://u@h:1/x:y");
    EXPECT_EQ(KORVAMessaging::maskedUri("amqp://h:1"), "amqp://h:1");
}

// Runs last: the broker is frozen and thawed again.
TEST_F(ProducerTest, ZFrozenBrokerFailsTheSendWithinTheLimit)
{
    GenericMessageProducer producer(broker->uri(), "frozen", true, "Frozen");
    ASSERT_TRUE(producer.isEnabled());
    ASSERT_EQ(producer.sendTextMessage("<before/>"), nullptr);
    ASSERT_TRUE(broker->freeze());
    const auto start = std::chrono::steady_clock::now();
    const char* text = producer.sendTextMessage("<during/>");
    EXPECT_LT(secondsSince(start), 2.5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind("A CMS exception occurred sending a text message: '", 0), 0u)
        << text;
    EXPECT_FALSE(producer.isEnabled());
    EXPECT_EQ(producer.getNumberOfTextMessages(), 1);
    // Enabling against the frozen broker is bounded too.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_NE(producer.setEnabled(true), nullptr);
    EXPECT_LT(secondsSince(again), 2.5);
    broker->thaw();
    EXPECT_EQ(producer.setEnabled(true), nullptr);
    EXPECT_EQ(producer.sendTextMessage("<after/>"), nullptr);
    EXPECT_EQ(producer.getNumberOfTextMessages(), 2);
}

}  // namespace
