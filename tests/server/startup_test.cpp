// korvad started as a real process: command line, exit statuses, the claim
// of the data directory, secure mode, data format, settings merged from the
// command line, the log header and the orderly stop.
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "database/dbbasics.h"
#include "general/strings.h"
#include "general/support/text_contains.h"
#include "server/korvad_options.h"
#include "server/support/korvad_fixture.h"

using korvatest::contains;
using korvatest::freeLoopbackPort;
using korvatest::KorvadServer;

namespace {

// The settings file of a data directory, read with the server's own code.
std::map<std::string, std::string> storedSettings(const std::string& dataDir)
{
    // The settings code works on two globals, the data directory and the settings map. The map is
    // cleared before reading so that only the file's entries are seen, and again afterwards so
    // that nothing leaks into a later test.
    db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    KorvadProtocol::settings.clear();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(KorvadProtocol::db_readSettings(), nullptr);
    std::map<std::string, std::string> copy = KorvadProtocol::settings;
    KorvadProtocol::settings.clear();
    return copy;
}

// Tests call this before the server starts, so that start-up finds the values. A failed ASSERT
// leaves only this helper, not the test that called it.
void storeSettings(const std::string& dataDir, const std::map<std::string, std::string>& values)
{
    db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    KorvadProtocol::settings.clear();
    for (const auto& entry : values) KorvadProtocol::settings[entry.first] = entry.second;
    ASSERT_EQ(KorvadProtocol::db_saveSettings(), nullptr);
    KorvadProtocol::settings.clear();
}

// Makes the database look as if it held data (not empty).
void makeNonEmpty(const std::string& dataDir)
{
    // An empty directory under the hierarchy's name is enough for the start-up check to treat the
    // database as holding data.
    ASSERT_EQ(::mkdir((dataDir + "/" + DB_hierarchy_file).c_str(), 0700), 0);
}

// Builds the arguments for a run on the server's data directory, with extra options last: port
// 5000 and {"-secure", "on"} give -s, the directory, -p, 5000, -secure, on.
std::vector<std::string> on(const KorvadServer& server, unsigned short port,
                            std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"-s", server.dataDir(), "-p", std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

}  // namespace

TEST(StartupTest, CommandLineErrorsPrintTheUsageAndExitZero)
{
    // The two enable and disable pairs are given in opposite orders, so a conflict has to be
    // noticed whichever option comes first.
    const std::vector<std::vector<std::string>> cases = {
        {"-S"},
        {"-ernEnable", "-ernDisable"},
        {"-dcnDisable", "-dcnEnable"},
        {"-v", "not-a-version"},
        {"-u", "9.x"},
        {"-inactiveClientPoll", "ten"},
        {"-w", "3"},  // the delay needs -debug first
        {"-noSuchOption"},
    };
    KorvadServer server;
    for (const auto& args : cases) {
        std::string output;
        std::vector<std::string> all = on(server, freeLoopbackPort());
        // The faulty option goes in front of a valid directory and port, so nothing else in the
        // command line can be the cause of the error.
        all.insert(all.begin(), args.begin(), args.end());
        // The status is 0 even for a wrong command line, so only the printed text tells this
        // outcome from a good one.
        EXPECT_EQ(server.runToExit(all, 20, &output), 0) << args[0];
        EXPECT_TRUE(contains(output, "Error in command line parameters."))
            << args[0] << ": " << output;
        EXPECT_TRUE(contains(output, "legal command line parameters")) << args[0];
    }
}

// Help needs neither a port nor a data directory. It exits 0 just as a command line error does, so
// the missing error line is what sets them apart.
TEST(StartupTest, HelpPrintsTheUsage)
{
    KorvadServer server;
    std::string output;
    EXPECT_EQ(server.runToExit({"-h"}, 20, &output), 0);
    EXPECT_TRUE(contains(output, "-p -portnumber")) << output;
    EXPECT_TRUE(contains(output, "-dcnbrokeruri")) << output;
    EXPECT_FALSE(contains(output, "Error in command line parameters."));
}

// A missing port is not treated as a usage error: the status is 2, where a malformed option gives
// 0.
TEST(StartupTest, WithoutAPortTheServerExitsTwo)
{
    KorvadServer server;
    std::string output;
    EXPECT_EQ(server.runToExit({"-s", server.dataDir()}, 20, &output), 2);
    EXPECT_TRUE(contains(output, "server port number not specified")) << output;
}

TEST(StartupTest, APortThatIsNoPortNumberExitsTwoNamingIt)
{
    KorvadServer server;
    // 0 and 65536 lie just outside the range 1 to 65535. "12x" begins with valid digits, so the
    // whole text has to be checked, not just its start.
    for (const char* port : {"abc", "0", "65536", "12x"}) {
        std::string output;
        EXPECT_EQ(server.runToExit({"-s", server.dataDir(), "-p", port}, 20, &output), 2) << port;
        EXPECT_TRUE(contains(output, std::string("server port number '") + port +
                                         "' is not a number from 1 to 65535"))
            << output;
    }
}

TEST(StartupTest, ADelayIsAcceptedAfterDebug)
{
    KorvadServer server;
    // This server holds the claim on the directory, which gives the second run a known end. Status
    // 3 proves that -debug -w 1 was accepted, since a usage error would have exited 0.
    ASSERT_EQ(server.start({}, {}), "");
    std::string output;
    // Accepted, so the run goes on to the claim, which the first server holds.
    EXPECT_EQ(server.runToExit({"-debug", "-w", "1", "-s", server.dataDir(), "-p",
                                std::to_string(freeLoopbackPort())},
                               20, &output),
              3)
        << output;
}

TEST(StartupTest, ASecondServerOnTheSameDataDirectoryExitsThree)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    // Tried with a free port and with the port already in use. Both end with status 3, so the
    // claim on the directory is what refuses the second server, whichever port it asks for.
    for (unsigned short port : {freeLoopbackPort(), server.port()}) {
        std::string output;
        EXPECT_EQ(server.runToExit(on(server, port), 20, &output), 3);
        EXPECT_TRUE(
            contains(output, "Error getting exclusive lock on data: Database locked by server "))
            << output;
    }
    // The refused attempts must not disturb the server that holds the claim.
    EXPECT_TRUE(server.running());
}

TEST(StartupTest, AStoppedServerReleasesTheDataDirectory)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    const unsigned short first = server.port();
    EXPECT_EQ(server.stop(), 0);  // SIGTERM asks for the orderly stop
    struct stat st;
    // stat has to fail here: an orderly stop leaves no servdata.dtc in the data directory.
    EXPECT_NE(::stat((server.dataDir() + "/servdata.dtc").c_str(), &st), 0);
    // Another port on the same directory: only a released claim lets it start.
    ASSERT_EQ(server.start(), "");
    EXPECT_NE(server.port(), first);
    EXPECT_EQ(server.stop(), 0);
}

TEST(StartupTest, SecureModeWithoutItsKeyDatabaseIsRefusedWithStatusTwoAndNoClaim)
{
    KorvadServer server;
    // The quoted upper-case "ON" is understood as on and gets as far as looking for the keyring,
    // while "yes" is rejected as malformed. Both end with status 2 under the same headline, so the
    // reason is checked separately.
    for (const char* mode : {"on", "\"ON\"", "yes"}) {
        std::string output;
        EXPECT_EQ(server.runToExit(on(server, freeLoopbackPort(), {"-secure", mode}), 20, &output),
                  2)
            << mode;
        EXPECT_TRUE(contains(output, "Secure mode could not be set up")) << output;
        EXPECT_TRUE(contains(output, std::string(mode) == "yes"
                                         ? "The command line option was incorrectly formed"
                                         : "The keyring file could not be found."))
            << output;
    }
    // "off" is plain mode, and the refusals left the directory unclaimed.
    ASSERT_EQ(server.start({"-secure", "off"}), "");
}

// The last argument of runToExit holds NAME=value settings for the server's environment. A value
// that is too short stops start-up with status 2, while the 64-digit one is accepted, even when
// both variables carry the same value.
TEST(StartupTest, ARefusedHandshakeKeyStopsStartUp)
{
    KorvadServer server;
    std::string output;
    EXPECT_EQ(
        server.runToExit(on(server, freeLoopbackPort()), 20, &output, {"KORVAHANDSHAKEKEY2=00ff"}),
        2);
    EXPECT_TRUE(contains(output, "KORVAHANDSHAKEKEY2 is refused")) << output;
    const std::string good(64, 'a');
    ASSERT_EQ(server.start({}, {"KORVAHANDSHAKEKEY1=" + good, "KORVAHANDSHAKEKEY2=" + good}), "");
}

TEST(StartupTest, DataFormatOfANonEmptyDatabaseIsChecked)
{
    // An empty format means that no settings are stored at all, which is refused for a database
    // holding data. Of the others, 5 and 10 are refused, while 6, 9 and 8+ start.
    struct Case {
        const char* format;
        bool starts;
    } cases[] = {{"5", false}, {"", false}, {"10", false}, {"6", true}, {"9", true}, {"8+", true}};
    for (const Case& c : cases) {
        // A new server for each case gives a fresh data directory; a second mkdir in the same one
        // would fail.
        KorvadServer server;
        makeNonEmpty(server.dataDir());
        if (*c.format) storeSettings(server.dataDir(), {{"dataFormatVersion", c.format}});
        if (c.starts) {
            EXPECT_EQ(server.start(), "") << c.format;
            // The log shows the stored text unchanged, so "8+" keeps its plus sign.
            EXPECT_TRUE(contains(server.log(), "formatVersionString=" + std::string(c.format)));
        } else {
            std::string output;
            // Status 1 marks a database that could not be initialized, apart from 2 for refused
            // settings and 3 for a directory already claimed.
            EXPECT_EQ(server.runToExit(on(server, freeLoopbackPort()), 20, &output), 1) << c.format;
            EXPECT_TRUE(contains(
                output, "Error failed to initialize database: Incompatible database format"))
                << output;
        }
    }
}

TEST(StartupTest, CommandLineSettingsAreStoredAndLogged)
{
    KorvadServer server;
    // Stored before the start so that the merge has something to work on: the broker address is
    // given again on the command line and must be replaced, while the channel name and ernEnabled
    // are not mentioned there and must survive.
    storeSettings(
        server.dataDir(),
        {{"dcnBrokerUri", "amqp://old"}, {"dcnChannelName", "kept"}, {"ernEnabled", "True"}});
    ASSERT_EQ(
        server.start({"-dcnBrokerUri", "amqp://new", "-v", "9.1", "-u", "9.3.0.12", "-dcnDisable"}),
        "");
    const std::string log = server.log();
    // The server is stopped before its settings file is read, so the file is no longer in use.
    EXPECT_EQ(server.stop(), 0);
    const auto stored = storedSettings(server.dataDir());
    // at() throws when a key is missing, so a setting that was never written fails the test too.
    // The option -v ends up as minClientVersion and -u as maxClientVersion.
    EXPECT_EQ(stored.at("dcnBrokerUri"), "amqp://new");
    EXPECT_EQ(stored.at("dcnChannelName"), "kept");
    EXPECT_EQ(stored.at("dcnEnabled"), "False");
    EXPECT_EQ(stored.at("ernEnabled"), "True");
    EXPECT_EQ(stored.at("minClientVersion"), "9.1");
    EXPECT_EQ(stored.at("maxClientVersion"), "9.3.0.12");

    EXPECT_TRUE(contains(log, "KORVAD v9.3.0.12.93685 (")) << log;
    EXPECT_TRUE(contains(log, "KORVAHOME=" + server.home())) << log;
    EXPECT_TRUE(contains(log, "minClientVersion=9.1")) << log;
    EXPECT_TRUE(contains(log, "maxClientVersion=9.3.0.12")) << log;
    EXPECT_TRUE(contains(log, "File descriptors limit set to ")) << log;
    EXPECT_TRUE(contains(log, "Connections limited to ")) << log;
    EXPECT_TRUE(contains(log, "via port " + std::to_string(server.port()))) << log;
}

TEST(StartupTest, PasswordGivenOnTheCommandLineIsNotShownInTheProcessList)
{
    KorvadServer server;
    const std::string secret = "pw-on-the-command-line-71";
    ASSERT_EQ(server.start({"-R", secret}), "");
    // Arguments in /proc cmdline are separated by NUL bytes. Appending by length keeps them, so
    // the search covers the whole command line and not just the program name.
    std::string cmdline;
    {
        FILE* f = std::fopen(("/proc/" + std::to_string(server.pid()) + "/cmdline").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cmdline.append(buf, n);
        std::fclose(f);
    }
    EXPECT_FALSE(contains(cmdline, secret));
    // The option itself is still listed, which proves that the command line was really read and
    // that only the value after it is hidden.
    EXPECT_TRUE(contains(cmdline, "-R"));
    EXPECT_EQ(server.stop(), 0);
}
