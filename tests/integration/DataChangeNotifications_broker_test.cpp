// Data change notifications in-process against a real broker (one per
// program), on the server clock seam: the retry rule and the lost-count
// report, the XML built from a commit's request, refused requests and the
// summaries.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "database/ItemVersion.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/support/dcn_request.h"
#include "database/support/lock_clock.h"
#include "database/tokens.h"
#include "general/KORVAMessaging.h"
#include "general/strings.h"
#include "general/support/shared_broker.h"
#include "general/support/temp_dir.h"
#include "general/sys_if_unix.h"
#include "integration/DataChangeNotifications.h"

namespace {

// The environment has to be registered before the tests are run, which initialising a
// namespace-scope variable achieves. GoogleTest takes ownership of the object, so it is not
// deleted here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new korvatest::SharedBroker);

using Item = korvatest::DcnItem;
using korvatest::dcnRequestText;

// Turns the items into request text and feeds it to sendDcn through a TokenReader, the form in
// which a commit's request arrives. The result is null when there is nothing to complain of,
// including a request without items, and otherwise the text of the failure.
const char* sendRequest(const std::vector<Item>& items)
{
    std::string text = dcnRequestText(items);
    TokenReader reader(text);
    return DataChangeNotifications::sendDcn(reader);
}

// The notification state, the stored settings and the data directory are process-wide, so the
// fixture sets them up afresh for each test. Tests that listen use a channel of their own, which
// keeps one test's messages out of another's subscriber.
class DcnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // a broker.
        ASSERT_EQ(korvatest::SharedBroker::startError(), "");
        broker = korvatest::SharedBroker::broker();
        // Item names such as "/big" are resolved below this directory, so it must be set before an
        // ItemVersion is used.
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        KorvadProtocol::settings.clear();
        DataChangeNotifications::reset();
    }
    void TearDown() override
    {
        // TearDown runs before the fixture's members are destroyed, so the reset happens while the
        // test clock and the temporary directory still exist.
        DataChangeNotifications::reset();
        KorvadProtocol::settings.clear();
    }
    // A subscriber on a channel of its own, and a producer sending to it.
    void startOn(const std::string& channel)
    {
        // The subscriber has to be ready before anything is sent, because a topic does not keep
        // messages for those who join later.
        subscriber.reset(new korvatest::TestSubscriber(broker->uri(), "/topic/" + channel));
        // A failed ASSERT leaves this helper but not the calling test, which is why callers check
        // the enable state for themselves.
        ASSERT_TRUE(subscriber->waitReady());
        DataChangeNotifications::createDcnProducer(broker->uri(), channel);
    }
    // May return fewer bodies than asked for once the time is up;
    // BadRequestsSendNothingAndCountOneLoss relies on that to show that nothing extra arrived.
    std::vector<std::string> bodies(std::size_t count, double seconds = 5)
    {
        std::vector<std::string> out;
        for (const auto& m : subscriber->waitFor(count, seconds)) out.push_back(m.body);
        return out;
    }
    // The item name must begin with a slash, since it is appended directly to the directory path.
    void writeVersion(const std::string& item, unsigned high, unsigned low)
    {
        mkdir((dir.path() + item).c_str(), 0700);
        ItemVersion version(item.c_str());
        // Assigning through the base class replaces just the number, and the object stays tied to
        // its item. The value is high * 2^32 + low, so (1, 4) is 4294967300.
        static_cast<LongUnsignedInteger&>(version) = LongUnsignedInteger(high, low);
        ASSERT_EQ(version.save(), nullptr);
    }

    TempDir dir;
    // Borrowed from the shared environment, not owned by the fixture.
    korvatest::TestBroker* broker = nullptr;
    // Tests move the time on with advance, so the one-minute retry rule is checked without waiting
    // a minute.
    korvatest::TestClock clock;
    std::unique_ptr<korvatest::TestSubscriber> subscriber;
};

// State 1 means a producer exists but is not sending, state 2 that it sends. Counted from the
// creation of the producer, the sends come at 10 s (attempt fails), 20 s (too early to try again)
// and 70 s (60 s after the failed attempt, so it connects).
TEST_F(DcnTest, LostNotificationsAreCountedRetriedOnceAMinuteAndReported)
{
    // startOn does not fit here: the subscriber must connect while the broker answers, and the
    // producer must be created while it does not.
    subscriber.reset(new korvatest::TestSubscriber(broker->uri(), "/topic/retry"));
    ASSERT_TRUE(subscriber->waitReady());

    // Started while the broker hangs: made, not sending.
    ASSERT_TRUE(broker->freeze());
    DataChangeNotifications::createDcnProducer(broker->uri(), "retry");
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 1);
    // Enabled means that a producer was set up, even if it cannot deliver yet.
    EXPECT_TRUE(DataChangeNotifications::areDcnsEnabled());

    // 10 s on, nothing lost yet: one attempt before deciding (it fails).
    clock.advance(10);
    EXPECT_STREQ(DataChangeNotifications::sendDcn("<m1/>"), String_Dcn_Not_Sending_Lost.text);
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, 1);
    // A failed attempt also sets this time, and the minute until the next one is measured from it.
    EXPECT_EQ(DataChangeNotifications::timeOfLastInitialisationAttempt, clock.now());
    broker->thaw();

    // 10 s later with one loss: no attempt, although the broker is back.
    clock.advance(10);
    EXPECT_NE(DataChangeNotifications::sendDcn(std::string("<m2/>")), nullptr);
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, 2);
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 1);
    // A request stream in state 1 is counted without being read.
    std::string garbage = "not a token stream";
    TokenReader unread(garbage);
    EXPECT_NE(DataChangeNotifications::sendDcn(unread), nullptr);
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, 3);
    // A blank text is neither sent nor counted.
    EXPECT_EQ(DataChangeNotifications::sendDcn(" \t"), nullptr);
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, 3);

    // 60 s after the last attempt: connected, the report first, then the message.
    clock.advance(50);
    // Exactly 60 s is enough. The report counts three losses: m1, m2 and the unread stream, but
    // not the blank text. The counter returns to 0 once the report is out.
    EXPECT_EQ(DataChangeNotifications::sendDcn("<m3/>"), nullptr);
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 2);
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, 0);
    EXPECT_EQ(bodies(2), (std::vector<std::string>{
                             "<dcmessage><dcmissed count=\"3\" /></dcmessage>", "<m3/>"}));

    // The same broker and channel keep the producer; another replaces it.
    KORVAMessaging::GenericMessageProducer* kept = DataChangeNotifications::dcnProducer;
    DataChangeNotifications::createDcnProducer(broker->uri(), "retry");
    EXPECT_EQ(DataChangeNotifications::dcnProducer, kept);
    // Both flags start as the opposite of the expected answer, so an output left unwritten fails
    // the test.
    bool ern = true, dcn = false;
    std::string uri, channel;
    DataChangeNotifications::getNotificationSettings(ern, dcn, uri, channel);
    EXPECT_FALSE(ern);
    EXPECT_TRUE(dcn);
    EXPECT_EQ(uri, broker->uri());
    EXPECT_EQ(channel, "retry");
}

TEST_F(DcnTest, ConnectingWhenNothingWasLostYetNeedsNoWait)
{
    subscriber.reset(new korvatest::TestSubscriber(broker->uri(), "/topic/first"));
    ASSERT_TRUE(subscriber->waitReady());
    ASSERT_TRUE(broker->freeze());
    // Creating the producer against the frozen broker leaves it in state 1 with no loss counted.
    // The send 10 s later may then connect at once, where a single earlier loss would have imposed
    // the full minute.
    DataChangeNotifications::createDcnProducer(broker->uri(), "first");
    broker->thaw();
    ASSERT_EQ(DataChangeNotifications::getDcnEnableState(), 1);
    clock.advance(10);
    EXPECT_EQ(DataChangeNotifications::sendDcn("<first/>"), nullptr);
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 2);
    EXPECT_EQ(bodies(1), std::vector<std::string>{"<first/>"});  // no report: nothing lost
}

TEST_F(DcnTest, RequestStreamsBecomeOneMessageWithBumpedVersions)
{
    startOn("xml");
    ASSERT_EQ(DataChangeNotifications::getDcnEnableState(), 2);
    writeVersion("/big", 1, 4);  // 2^32 + 4
    writeVersion("/two", 0, 1);
    writeVersion("/mod", 0, 0x2a);
    // The test clock is not advanced before the send, so the timestamps in the message can be
    // compared exactly.
    const int now = static_cast<int>(clock.now());
    // A "C" item raises the stored version by one and saves it; an "M" item reports the version as
    // it stands, with timestamp 0 and its text as content. "/two" and "//two/" name the same item,
    // so its version goes from 1 to 2 and then 3 within one request. "/never" has no stored
    // version and is reported as 1.
    EXPECT_EQ(sendRequest({{"C", "/big", "urn:big", ""},
                           {"C", "/two", "\"<&>'", ""},
                           {"C", "//two/", "urn:two", ""},
                           {"M", "/mod", "urn:mod", "<abs n=\"1\"/>"},
                           {"M", "/never", "urn:new", "1 &amp; 2"}}),
              nullptr);
    const std::string t = std::to_string(now);
    // Elements keep the order of the request. Sequences are hexadecimal, padded to at least eight
    // digits, so 2^32 + 5 takes nine. The URI is escaped for a double-quoted attribute, which lets
    // the apostrophe stand, whereas the content of a dcset goes in unchanged: "1 &amp; 2" is not
    // escaped again.
    const std::string expected =
        "<dcmessage>"
        "<dc uri=\"urn:big\" uwqSequence=\"100000005\" uwqTimestamp=\"" +
        t +
        "\" ><invalidation name=\"unnamed\" /></dc>"
        "<dc uri=\"&quot;&lt;&amp;&gt;'\" uwqSequence=\"00000002\" uwqTimestamp=\"" +
        t +
        "\" ><invalidation name=\"unnamed\" /></dc>"
        "<dc uri=\"urn:two\" uwqSequence=\"00000003\" uwqTimestamp=\"" +
        t +
        "\" ><invalidation name=\"unnamed\" /></dc>"
        "<dcset uri=\"urn:mod\" uwqSequence=\"0000002a\" uwqTimestamp=\"0\" ><abs "
        "n=\"1\"/></dcset>"
        "<dcset uri=\"urn:new\" uwqSequence=\"00000001\" uwqTimestamp=\"0\" >1 &amp; 2</dcset>"
        "</dcmessage>";
    EXPECT_EQ(bodies(1), std::vector<std::string>{expected});
    // What the subscriber saw is what is stored.
    EXPECT_EQ(ItemVersion("/big").getBase16(), "100000005");
    EXPECT_EQ(ItemVersion("/two").getBase16(), "00000003");
    EXPECT_EQ(ItemVersion("/mod").getBase16(), "0000002a");
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, 0);
}

TEST_F(DcnTest, BadRequestsSendNothingAndCountOneLoss)
{
    startOn("bad");
    ASSERT_EQ(DataChangeNotifications::getDcnEnableState(), 2);
    writeVersion("/ok", 0, 1);
    writeVersion("/unreadable", 0, 1);
    // Replaces the file that writeVersion has just made, so the item's directory exists but its
    // version cannot be parsed.
    TempDir::writeFile(dir / "unreadable/version9.ver", "TXTDATA garbage");
    // A version that cannot be saved: its directory does not exist.
    const struct {
        const char* what;
        std::vector<Item> items;
        // Null where the exact wording is not checked; the request must still return some text.
        const char* text;
    } cases[] = {
        {"out of the data directory",
         {{"C", "/ok", "u", ""}, {"C", "/../korva-dcn-escape", "u", ""}},
         "Data change notification refused: directory '/../korva-dcn-escape' is not inside "
         "the database"},
        {"relative",
         {{"C", "ok", "u", ""}},
         "Data change notification refused: directory 'ok' is not inside the database"},
        {"cannot be saved", {{"C", "/missing", "u", ""}}, nullptr},
        {"cannot be read", {{"M", "/unreadable", "u", "a"}}, nullptr},
        {"a module save that would close its element",
         {{"C", "/ok", "u", ""}, {"M", "/ok", "u", "</dcset><dc uri=\"forged\"/><dcset>"}},
         "Data change notification refused: the DcnAbsnos text of '/ok' is not well-formed XML "
         "content"},
    };
    // Grows by one for each refused request, not for each item: the first case holds two items and
    // counts once.
    int losses = 0;
    for (const auto& c : cases) {
        const char* text = sendRequest(c.items);
        ASSERT_NE(text, nullptr) << c.what;
        if (c.text) {
            EXPECT_STREQ(text, c.text) << c.what;
        }
        EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, ++losses) << c.what;
    }
    // The path with ".." has to be refused before a directory is created for it.
    EXPECT_FALSE(is_unix_directory("/tmp/korva-dcn-escape"));
    // Starts at 1 and is raised by the first and the last case, each time before a later item
    // causes the refusal. The saved versions are not rolled back, so sequence numbers can be used
    // up without being sent.
    EXPECT_EQ(ItemVersion("/ok").getBase16(), "00000003");  // bumped before each refusal
    // A malformed stream: the reader's own text.
    std::string text = dcnRequestText({{"C", "/ok", "u", ""}});
    // The replacement has the same length, so the token name is the one thing wrong in the text.
    text.replace(text.find("Uri"), 3, "Urx");
    TokenReader malformed(text);
    EXPECT_STREQ(DataChangeNotifications::sendDcn(malformed), "Unexpected Token");
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, ++losses);
    // Not a request, or one without items: nothing sent, nothing counted.
    std::string other = dcnRequestText({});
    // A stream with another name is taken as not meant for notifications, hence null and no loss,
    // unlike the right name with a broken body above.
    other.replace(other.find("DcnMessages"), 11, "DcnMassages");
    TokenReader notARequest(other);
    EXPECT_EQ(DataChangeNotifications::sendDcn(notARequest), nullptr);
    EXPECT_EQ(sendRequest({}), nullptr);
    EXPECT_EQ(DataChangeNotifications::numberOfFailedDcns, losses);
    // The producer still sends; none of the above reached the subscriber.
    EXPECT_EQ(DataChangeNotifications::sendDcn("<still/>"), nullptr);
    // Asks for two bodies although one is expected, so the full second passes and a stray message
    // has time to show up.
    EXPECT_EQ(bodies(2, 1.0), std::vector<std::string>{"<still/>"});
}

// The summary describes what is running now and adds the pending sentence when the stored settings
// would give something else after a restart.
TEST_F(DcnTest, SummariesTellTheRunningStateAndAPendingRestart)
{
    const std::string pending = "\nThere is a server restart pending.";
    const std::string running = broker->uri();
    const std::string sending = "Data Change Notifications are currently enabled (Broker URI = '" +
                                running + "', Channel Name = 'sum').";
    const std::string disabled = "Data Change Notifications are currently disabled.";
    // With no producer, a restart is pending only if the stored settings say "True" and name both
    // a broker and a channel; "True" with a URI but no channel still counts as disabled. With a
    // producer, a change to the flag, the URI or the channel is enough.
    const struct {
        bool producer;
        // An empty string in these three columns means that the setting is absent, not that it is
        // stored empty.
        const char* enabled;
        const char* uri;  // "=": the running one
        const char* channel;
        std::string summary;
    } cases[] = {
        {false, "", "", "", disabled},
        {false, "False", "", "", disabled},
        {false, "False", "amqp://kept", "c", disabled},  // -dcnDisable that kept a URI
        {false, "True", "amqp://b", "", disabled},
        {false, "True", "amqp://b", "c", disabled + pending},
        {true, "True", "=", "sum", sending},
        {true, "False", "=", "sum", sending + pending},
        {true, "True", "amqp://other", "sum", sending + pending},
        {true, "True", "=", "other", sending + pending},
    };
    for (const auto& c : cases) {
        if (c.producer)
            DataChangeNotifications::createDcnProducer(running, "sum");
        else
            DataChangeNotifications::deleteDcnProducer();
        // Cleared for each row, so that a setting left out of this row is not inherited from the
        // one before.
        KorvadProtocol::settings.clear();
        if (*c.enabled) KorvadProtocol::settings["dcnEnabled"] = c.enabled;
        if (*c.uri)
            KorvadProtocol::settings["dcnBrokerUri"] = std::string(c.uri) == "=" ? running : c.uri;
        if (*c.channel) KorvadProtocol::settings["dcnChannelName"] = c.channel;
        EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(), c.summary)
            << c.producer << " " << c.enabled << " " << c.uri << " " << c.channel;
    }
    // Not sending: a producer whose broker does not answer.
    DataChangeNotifications::createDcnProducer(
        "amqp://127.0.0.1:" + std::to_string(korvatest::freeBrokerPort()), "sum");
    // Taken from the producer itself so that the stored URI matches it exactly. A difference would
    // add the pending sentence and blur what is checked here, which is the "not sending" wording.
    KorvadProtocol::settings["dcnBrokerUri"] = DataChangeNotifications::dcnProducer->getBrokerUri();
    KorvadProtocol::settings["dcnChannelName"] = "sum";
    KorvadProtocol::settings["dcnEnabled"] = "True";
    EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(),
              "Data Change Notifications are currently enabled but not sending (Broker URI = '" +
                  DataChangeNotifications::dcnProducer->getBrokerUri() +
                  "', Channel Name = 'sum').");

    // A missing setting counts as "False": nothing is pending while the notifications are off, but
    // a restart is pending while they are on.
    const struct {
        bool running;
        const char* stored;
        std::string summary;
    } erns[] = {
        {false, "", "External Relationship Notifications are currently disabled."},
        {false, "False", "External Relationship Notifications are currently disabled."},
        {false, "True", "External Relationship Notifications are currently disabled." + pending},
        {true, "True", "External Relationship Notifications are currently enabled."},
        {true, "False", "External Relationship Notifications are currently enabled." + pending},
        {true, "", "External Relationship Notifications are currently enabled." + pending},
    };
    for (const auto& e : erns) {
        DataChangeNotifications::ernEnabled = e.running;
        KorvadProtocol::settings["ernEnabled"] = e.stored;
        // Removes the entry that the line above has just written, so an empty column tests a
        // missing key and not an empty value.
        if (!*e.stored) KorvadProtocol::settings.erase("ernEnabled");
        EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(), e.summary)
            << e.running << " " << e.stored;
        // Follows the running flag even where the stored setting disagrees.
        EXPECT_EQ(DataChangeNotifications::areErnsEnabled(), e.running);
    }
}

}  // namespace
