// Registration and change notifications with nothing configured: start-up
// succeeds without registering, the error log of the data directory gets
// its lines, and change notifications stay off with summaries that say so.
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "database/TokenReader.h"
#include "database/dbbasics.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"
#include "general/sys_if_unix.h"
#include "integration/AppRegistration.h"
#include "integration/DataChangeNotifications.h"

namespace {

class NothingConfiguredTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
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

TEST_F(NothingConfiguredTest, StartupSucceedsWithoutRegisteringAnything)
{
    bool anotherServerOnline = true;
    EXPECT_TRUE(AppRegistration::startup(anotherServerOnline));
    EXPECT_FALSE(anotherServerOnline);
    EXPECT_TRUE(AppRegistration::isStarted());
    EXPECT_FALSE(AppRegistration::isConfigured());
    AppRegistration::updateBaseURL();
    AppRegistration::shutdown();
    EXPECT_FALSE(AppRegistration::isStarted());
    // Nothing was written into the data directory.
    EXPECT_EQ(TempDir::readFile(AppRegistration::errorLogPath()), "");
}

TEST_F(NothingConfiguredTest, LogMessageAppendsStampedLinesToTheErrorLog)
{
    EXPECT_EQ(AppRegistration::errorLogPath(), dir / "error_log");
    TempDir::writeFile(dir / "error_log", "earlier line\n");
    AppRegistration::logMessage("Failed to reset legacy-encrypted korvactl password");
    AppRegistration::logMessage("second");
    std::istringstream lines(TempDir::readFile(dir / "error_log"));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "earlier line");
    for (const char* text : {"Failed to reset legacy-encrypted korvactl password", "second"}) {
        ASSERT_TRUE(std::getline(lines, line));
        const std::string suffix = std::string(": ") + text;
        ASSERT_GT(line.size(), suffix.size());
        EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
        EXPECT_GT(line.size() - suffix.size(), 8u) << "no time stamp: " << line;
    }
    EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(NothingConfiguredTest, LogMessageWithoutAUsableDirectoryDoesNothing)
{
    db_data_dir = Str_Save_Ex(nullptr, (dir.path() + "/missing").c_str());
    AppRegistration::logMessage("lost");  // must neither fail nor create the directory
    EXPECT_FALSE(is_unix_directory((dir.path() + "/missing").c_str()));
}

TEST_F(NothingConfiguredTest, ChangeNotificationsStayOffEvenWhenAskedFor)
{
    DataChangeNotifications::createDcnProducer("amqp://broker:5672", "korva");
    EXPECT_FALSE(DataChangeNotifications::areDcnsEnabled());
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 0);
    EXPECT_FALSE(DataChangeNotifications::sendDcn("<change/>"));
    std::string text = "";
    TokenReader reader(text);
    EXPECT_FALSE(DataChangeNotifications::sendDcn(reader));
    DataChangeNotifications::initialiseDcnProducer();
    EXPECT_EQ(DataChangeNotifications::getDcnEnableState(), 0);
    EXPECT_EQ(DataChangeNotifications::lostNotificationCount(), 0);

    bool ern = true, dcn = true;
    std::string uri = "x", channel = "y";
    DataChangeNotifications::getNotificationSettings(ern, dcn, uri, channel);
    EXPECT_FALSE(ern);
    EXPECT_FALSE(dcn);
    EXPECT_EQ(uri, "");
    EXPECT_EQ(channel, "");
}

TEST_F(NothingConfiguredTest, SummariesSayWhatRunsAndWhetherARestartIsPending)
{
    const std::string disabled = "Data Change Notifications are currently disabled.";
    const std::string pending = "\nThere is a server restart pending.";
    const std::string noProducer =
        "\nData change notifications cannot be sent: this server has no message broker client";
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

    // What start-up asked for matches the store: nothing pending, and the
    // summary says why nothing is sent.
    DataChangeNotifications::createDcnProducer("amqp://b", "c");
    DataChangeNotifications::enableErns();
    EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(), disabled + noProducer);
    EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(),
              "External Relationship Notifications are currently enabled.");
    bool ern = false, dcn = true;
    std::string uri, channel;
    DataChangeNotifications::getNotificationSettings(ern, dcn, uri, channel);
    EXPECT_TRUE(ern);
    EXPECT_FALSE(dcn);

    KorvadProtocol::settings["dcnChannelName"] = "other";
    KorvadProtocol::settings["ernEnabled"] = "False";
    EXPECT_EQ(DataChangeNotifications::getDcnSettingsSummary(), disabled + noProducer + pending);
    EXPECT_EQ(DataChangeNotifications::getErnSettingsSummary(),
              "External Relationship Notifications are currently enabled." + pending);
}

}  // namespace
