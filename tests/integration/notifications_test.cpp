// Registration and change notifications with nothing configured: start-up
// succeeds without registering, the error log of the data directory gets
// its lines, and change notifications stay off with summaries that say so.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "database/TokenReader.h"
#include "database/dbbasics.h"
#include "database/support/dcn_request.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"
#include "general/support/test_broker.h"
#include "general/sys_if_unix.h"
#include "integration/AppRegistration.h"
#include "integration/DataChangeNotifications.h"
#include "integration/support/registration_context.h"

namespace {

// The notification state and the settings map are static and outlive a test, so both are emptied
// before and after each one; no test depends on what ran earlier. Each test gets a temporary data
// directory of its own.
class NothingConfiguredTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
        // The data directory is given twice, through db_data_dir and through the context, and both
        // name the same temporary directory.
        korvatest::giveRegistrationContext(dir.path());
        KorvadProtocol::settings.clear();
        DataChangeNotifications::reset();
    }
    void TearDown() override
    {
        KorvadProtocol::settings.clear();
        DataChangeNotifications::reset();
    }
    TempDir dir;
};

// Judged before the commit: only a module-save text that is not XML content
// standing on its own refuses a request; an unreadable stream does not.
TEST_F(NothingConfiguredTest, ARequestIsRefusedOnlyForAModuleSaveTextThatCouldForgeItems)
{
    using korvatest::dcnRequestText;
    // A null result means no objection, and a null or empty request gets the same answer as an
    // acceptable one.
    EXPECT_EQ(DataChangeNotifications::checkDcnRequest(nullptr), nullptr);
    EXPECT_EQ(DataChangeNotifications::checkDcnRequest(""), nullptr);
    // An empty module-save text and a complete element are both acceptable.
    const std::string good =
        dcnRequestText({{"C", "/c", "u", ""}, {"M", "/m", "u", "<abs n=\"1\"/>"}});
    EXPECT_EQ(DataChangeNotifications::checkDcnRequest(good.c_str()), nullptr);
    // The text of '/n' closes an element it did not open and then starts a dc element of its own,
    // which would read as one more item once placed inside the surrounding document. Plain text
    // such as "ok" is fine, so the message has to name '/n' and not '/m'.
    const std::string forged =
        dcnRequestText({{"M", "/m", "u", "ok"}, {"M", "/n", "u", "</dcset><dc uri=\"x\"/>"}});
    const char* refused = DataChangeNotifications::checkDcnRequest(forged.c_str());
    ASSERT_NE(refused, nullptr);
    EXPECT_STREQ(refused,
                 "Data change notification refused: the DcnAbsnos text of '/n' is not "
                 "well-formed XML content");
    // The refusal text belongs to the caller, who releases it.
    Str_Delete_Ex(nullptr, refused);
    EXPECT_EQ(DataChangeNotifications::checkDcnRequest("TXTDATA garbage"), nullptr);
}

TEST_F(NothingConfiguredTest, StartupSucceedsWithoutRegisteringAnything)
{
    // Starts as true so that startup has to clear it.
    bool anotherServerOnline = true;
    EXPECT_TRUE(AppRegistration::startup(anotherServerOnline));
    EXPECT_FALSE(anotherServerOnline);
    // Started and configured are separate states: startup reaches the first without the second,
    // and shutdown takes back only what startup set.
    EXPECT_TRUE(AppRegistration::isStarted());
    EXPECT_FALSE(AppRegistration::isConfigured());
    // There is no result to check; the call stands here, between startup and shutdown, to show
    // that it copes with nothing being configured.
    AppRegistration::updateBaseURL();
    AppRegistration::shutdown();
    EXPECT_FALSE(AppRegistration::isStarted());
    // Nothing was written into the data directory.
    EXPECT_EQ(TempDir::readFile(AppRegistration::errorLogPath()), "");
}

TEST_F(NothingConfiguredTest, LogMessageAppendsStampedLinesToTheErrorLog)
{
    EXPECT_EQ(AppRegistration::errorLogPath(), dir / "error_log.txt");
    // An existing line shows whether the log is appended to or overwritten.
    TempDir::writeFile(dir / "error_log.txt", "earlier line\n");
    AppRegistration::logMessage("Failed to reset legacy-encrypted korvactl password");
    AppRegistration::logMessage("second");
    std::istringstream lines(TempDir::readFile(dir / "error_log.txt"));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "earlier line");
    for (const char* text : {"Failed to reset legacy-encrypted korvactl password", "second"}) {
        ASSERT_TRUE(std::getline(lines, line));
        // The time stamp varies, so only the end of the line is compared and the rest is judged by
        // its length. For "second" the suffix ": second" has 8 characters, and more than 8 others
        // must come before it.
        const std::string suffix = std::string(": ") + text;
        ASSERT_GT(line.size(), suffix.size());
        EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
        EXPECT_GT(line.size() - suffix.size(), 8u) << "no time stamp: " << line;
    }
    // Two calls give exactly two lines, with no blank line after them.
    EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(NothingConfiguredTest, LogMessageWithoutAUsableDirectoryDoesNothing)
{
    // Only db_data_dir is moved to a directory that does not exist; the context from SetUp still
    // names the real one.
    db_data_dir = Str_Save_Ex(nullptr, (dir.path() + "/missing").c_str());
    AppRegistration::logMessage("lost");  // must neither fail nor create the directory
    EXPECT_FALSE(is_unix_directory((dir.path() + "/missing").c_str()));
}

TEST_F(NothingConfiguredTest, UnreachableBrokerLeavesNotificationsOnButCountingLosses)
{
    // No broker answers on this port, so the producer is set up but has no connection to send
    // through.
    const std::string uri = "amqp://127.0.0.1:" + std::to_string(korvatest::freeBrokerPort());
    DataChangeNotifications::createDcnProducer(uri, "korva");
    // Enabled means that notifications were asked for, not that the broker was reached.
    EXPECT_TRUE(DataChangeNotifications::areDcnsEnabled());
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 1);
    // Never reported as sent.
    EXPECT_STREQ(DataChangeNotifications::sendDcn("<change/>"), String_Dcn_Not_Sending_Lost.text);
    // The failed send counts as one loss. The empty and null messages below hold nothing to lose,
    // so they return null and leave the count at 1.
    EXPECT_EQ(DataChangeNotifications::lostNotificationCount(), 1);
    EXPECT_EQ(DataChangeNotifications::sendDcn(""), nullptr);
    EXPECT_EQ(DataChangeNotifications::sendDcn(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(DataChangeNotifications::lostNotificationCount(), 1);
    // Initialising again while the broker is still unreachable must not switch notifications off.
    DataChangeNotifications::initialiseDcnProducer();
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 1);

    // Both flags start as the opposite of what is expected, so a call that leaves them alone
    // fails.
    bool ern = true, dcn = false;
    std::string runningUri, channel;
    DataChangeNotifications::getNotificationSettings(ern, dcn, runningUri, channel);
    EXPECT_FALSE(ern);
    EXPECT_TRUE(dcn);
    EXPECT_EQ(runningUri, uri);
    EXPECT_EQ(channel, "korva");

    // Deleting the producer switches notifications off, forgets the URI and channel, and sets the
    // loss count back to 0, so a later send is not counted as lost.
    DataChangeNotifications::deleteDcnProducer();
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 0);
    EXPECT_EQ(DataChangeNotifications::lostNotificationCount(), 0);
    EXPECT_EQ(DataChangeNotifications::sendDcn("<change/>"), nullptr);  // off: nothing to send
    EXPECT_EQ(DataChangeNotifications::lostNotificationCount(), 0);
    // runningUri and channel still hold the values from the earlier call, so the empty strings
    // below have to be written by this one.
    DataChangeNotifications::getNotificationSettings(ern, dcn, runningUri, channel);
    EXPECT_FALSE(dcn);
    EXPECT_EQ(runningUri, "");
    EXPECT_EQ(channel, "");
}

TEST_F(NothingConfiguredTest, SummariesWithNotificationsOffTellWhatARestartWouldStart)
{
    // The summaries compare what is running with what is stored: the pending line appears when a
    // restart would change the state, and is absent when both agree.
    const std::string disabled = "Data Change Notifications are currently disabled.";
    const std::string pending = "\nThere is a server restart pending.";
    EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(), disabled);
    EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(),
              "External Relationship Notifications are currently disabled.");

    // Stored settings a restart would act on.
    KorvadProtocol::settings["dcnEnabled"] = "True";
    KorvadProtocol::settings["dcnBrokerUri"] = "amqp://b";
    KorvadProtocol::settings["dcnChannelName"] = "c";
    KorvadProtocol::settings["ernEnabled"] = "True";
    EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(), disabled + pending);
    EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(),
              "External Relationship Notifications are currently disabled." + pending);

    // This changes the running state only. It now agrees with the stored "True", so the pending
    // line disappears.
    DataChangeNotifications::enableErns();
    EXPECT_TRUE(DataChangeNotifications::areErnsEnabled());
    EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(),
              "External Relationship Notifications are currently enabled.");
    bool ern = false, dcn = true;
    std::string uri, channel;
    DataChangeNotifications::getNotificationSettings(ern, dcn, uri, channel);
    EXPECT_TRUE(ern);
    EXPECT_FALSE(dcn);

    // The opposite difference: running but stored as off, which a restart would end, so the line
    // is back.
    KorvadProtocol::settings["ernEnabled"] = "False";
    EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(),
              "External Relationship Notifications are currently enabled." + pending);
}

}  // namespace
