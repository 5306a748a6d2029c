// End to end: korvad registering itself in a private slapd through the real
// libqoj at start-up, re-attaching on later starts, switching its
// facilities off at stop, and what it does when another server or a
// hostile setting is in the way.  The directory is read with ldapsearch and
// with the adapter in this process.
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "database/dbbasics.h"
#include "directory/support/slapd_fixture.h"
#include "general/strings.h"
#include "general/support/silent_listener.h"
#include "integration/MVXInterface.h"
#include "integration/support/registration_context.h"
#include "support/file_requests.h"
#include "support/korvactl_run.h"
#include "support/korvad_fixture.h"

using KorvadProtocol::MVXAppRegFacilityRecord;
using KorvadProtocol::MVXInterface;
using namespace filetest;

namespace {

const char* const kRich = "FACILITY_RICH_CLIENT";
const char* const kWeb = "FACILITY_APPLICATION_INTERNAL_1";

// Counts matches that may overlap, because the search goes on one character after the last hit:
// "aa" is found twice in "aaa".
int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Each test gets a slapd and a korvad of its own, but the adapter of this process is one shared
// object. SetUp() therefore points it at this test's slapd, and TearDown() resets it so the next
// test does not inherit it.
class Registration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(slapd.running());
        slapd.writeSettings();
        // The adapter of this process reads the same directory.
        KorvadProtocol::settings.clear();
        KorvadProtocol::settings["mvxEnabled"] = "True";
        KorvadProtocol::settings["mvxHostName"] = "127.0.0.1";
        KorvadProtocol::settings["mvxPortNumber"] = std::to_string(slapd.port());
        korvatest::giveRegistrationContext("");
        ASSERT_TRUE(MVXInterface::getInterface().initialize());
    }
    void TearDown() override
    {
        // The server stops first, while slapd is still there to answer what it does at its stop.
        // Both member objects outlive this function.
        server.stop();
        MVXInterface::getInterface().reset();
        KorvadProtocol::settings.clear();
    }

    // A first start stores the settings; the next start registers.
    void configure(const std::vector<std::string>& settings = {})
    {
        // This start runs without any directory settings, so it registers nothing. It is there to
        // give a session that can store them.
        ASSERT_EQ(server.start(), "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        DbClient c;
        ASSERT_EQ(server.connect(c), "");
        std::vector<std::string> all = {"mvxEnabled",    "True",
                                        "mvxHostName",   "127.0.0.1",
                                        "mvxPortNumber", std::to_string(slapd.port()),
                                        "databaseId",    "d1",
                                        "databaseName",  "n1"};
        // The caller's pairs go last and options are sent in order, so a caller can also override
        // one of the defaults above. The list must hold name, value, name, value; a name left over
        // at the end would not be sent.
        all.insert(all.end(), settings.begin(), settings.end());
        for (std::size_t i = 0; i + 1 < all.size(); i += 2)
            ASSERT_EQ(c.setServerOption(all[i].c_str(), all[i + 1].c_str()), nullptr) << all[i];
        c.disconnect();
        // Later starts have to come up on the same port, since ownUrl() and the korvactl target
        // are built from it.
        server.stop();
        server.reusePort();
    }
    // Starts and waits until the loop serves, which is after registration
    // (the port accepts before that).
    std::string boot(const std::vector<std::string>& args = {})
    {
        // Empty means the server is up and serving. Otherwise the text says why not, either from
        // the start itself or from the refused session.
        const std::string failed = server.start(args);
        if (!failed.empty()) return failed;
        DbClient c;
        const std::string refused = server.connect(c);
        if (!refused.empty()) server.stop();  // it exited after registration
        return refused;
    }
    std::string restart(const std::vector<std::string>& args = {})
    {
        // Some tests call restart() when they have already stopped the server, so stopping one
        // that is down has to be harmless.
        server.stop();
        server.reusePort();
        return boot(args);
    }
    std::string option(const char* name)
    {
        // A short session of its own for each read, so the server must be running. The marker
        // returned on failure begins with "<", which one test below relies on.
        DbClient c;
        if (!server.connect(c).empty()) return "<no session>";
        return korvatest::serverOption(c, name);
    }
    MVXAppRegFacilityRecord facility(const std::string& id, const char* type)
    {
        // Asks the directory directly, not korvad, so it also works after the server has gone. If
        // the lookup fails the test is marked failed but goes on with an empty record.
        MVXAppRegFacilityRecord record;
        EXPECT_EQ(MVXInterface::getInterface().getFacilityRecord(id, record, type), "");
        return record;
    }
    std::string file(const char* name) const { return slurp(server.dataDir() + "/" + name); }
    bool has(const char* name) const { return exists(server.dataDir() + "/" + name); }
    std::string ownUrl() const
    {
        char host[256] = {0};
        gethostname(host, sizeof host - 1);
        return "korva://" + std::string(host) + ":" + std::to_string(server.port()) +
               "/?version=2&prodID=0&urn=";
    }
    std::string servers() const
    {
        // With -LLL ldapsearch prints bare LDIF without comments or version line, so the text
        // begins directly with the first "dn: ".
        return slapd.tool(
            "ldapsearch -LLL -b dc=korva,dc=test '(objectClass=mvxApplicationServer)'");
    }

    // Declared before the server, so it is destroyed after it and the directory outlives the
    // process that uses it.
    korvatest::Slapd slapd;
    KorvadServer server;
};

TEST_F(Registration, FirstStartRegistersStopSwitchesOffRestartsReattach)
{
    const std::string broker = "amqp://127.0.0.1:" + std::to_string(korvatest::freeLoopbackPort());
    configure();
    ASSERT_EQ(boot({"-dcnEnable", "-dcnBrokerUri", broker, "-dcnChannelName", "c"}), "");
    const std::string id = option("repositoryId");
    ASSERT_TRUE(MVXInterface::isSafeRepositoryId(id)) << id << server.log();
    const std::string entries = servers();
    // Counting "\ndn: " misses an entry at the very start of the text, so that one is added by
    // hand. A single entry gives 0 + 1 = 1.
    EXPECT_EQ(count(entries, "\ndn: ") + (entries.rfind("dn: ", 0) == 0), 1) << entries;
    EXPECT_NE(entries.find("mvxExtendedJFBAttribute: d1"), std::string::npos) << entries;
    EXPECT_NE(entries.find("mvxExtendedJFBAttribute: n1"), std::string::npos) << entries;
    EXPECT_NE(entries.find("mvxFullyQualifiedObjectId: " + id), std::string::npos) << entries;
    EXPECT_NE(entries.find("mvxJFBToolOID: 1.3.6.1.4.1.32473.9.3"), std::string::npos) << entries;

    MVXAppRegFacilityRecord rich = facility(id, kRich);
    EXPECT_EQ(rich.getBaseURL(), ownUrl());
    EXPECT_TRUE(rich.facilityOnlineStatus());
    MVXAppRegFacilityRecord web = facility(id, kWeb);
    EXPECT_EQ(web.getBaseURL(), broker);
    EXPECT_TRUE(web.facilityOnlineStatus());
    EXPECT_EQ(file("mvx_valid_id.txt"),
              "Only delete this file to register this database with a new repository ID");
    EXPECT_EQ(file("mvx_registered.txt"),
              "Only delete this file to register this database on a new QOJ server\n with its "
              "current repository ID");
    EXPECT_FALSE(has("error_log.txt")) << file("error_log.txt");

    // SIGTERM: both OFF.
    server.stop();
    // The server has exited by now, so OFF can only be what it wrote to the directory on its way
    // out.
    EXPECT_FALSE(facility(id, kRich).facilityOnlineStatus());
    EXPECT_FALSE(facility(id, kWeb).facilityOnlineStatus());

    // Again: the same registration, ON again; a new broker is followed.
    const std::string other = "amqp://127.0.0.1:" + std::to_string(korvatest::freeLoopbackPort());
    // Only the broker is given this time. The web facility is still expected ON below, so the
    // -dcnEnable of the first boot has to be remembered across starts.
    ASSERT_EQ(restart({"-dcnBrokerUri", other}), "");
    EXPECT_EQ(option("repositoryId"), id);
    // A second registration would show up here as a second id, even if the server still reported
    // the old one.
    EXPECT_EQ(count(servers(), "mvxFullyQualifiedObjectId: "), 1);
    EXPECT_TRUE(facility(id, kRich).facilityOnlineStatus());
    web = facility(id, kWeb);
    EXPECT_EQ(web.getBaseURL(), other);
    EXPECT_TRUE(web.facilityOnlineStatus());
    EXPECT_NE(file("error_log.txt").find("Switching KFP broker from " + broker + " to " + other),
              std::string::npos)
        << file("error_log.txt");

    // Notifications off: the web-access facility goes OFF.
    ASSERT_EQ(restart({"-dcnDisable"}), "");
    EXPECT_TRUE(facility(id, kRich).facilityOnlineStatus());
    EXPECT_FALSE(facility(id, kWeb).facilityOnlineStatus());
}

TEST_F(Registration, AnotherLiveServerAtTheRegisteredAddressEndsStartUp)
{
    configure();
    ASSERT_EQ(boot(), "");
    // Read now because option() needs a running server, and the calls below address the
    // registration by this id.
    const std::string id = option("repositoryId");
    server.stop();

    // A plain listener where the registration says this database is served.
    korvatest::SilentListener listener;
    const int q = listener.port();
    ASSERT_NE(q, 0);
    MVXInterface& mvx = MVXInterface::getInterface();
    // The orderly stop left the facility OFF. Setting both the address and ON by hand gives the
    // directory the look of a second server that is serving this database.
    ASSERT_EQ(mvx.setBaseURL(id, "korva://127.0.0.1:" + std::to_string(q) + "/?version=2", kRich),
              "");
    ASSERT_EQ(mvx.setFacilityStatus(id, true, kRich), "");
    server.reusePort();
    // The server may well accept the port at first; boot() reports the failure once no session can
    // be had.
    EXPECT_NE(boot(), "");
    EXPECT_NE(file("error_log.txt")
                  .find("This database is already served at 127.0.0.1:" + std::to_string(q) + "."),
              std::string::npos)
        << file("error_log.txt");
    EXPECT_TRUE(facility(id, kRich).facilityOnlineStatus());  // left as the other set it
    listener.close();

    // Our own address written another way is not another server.
    ASSERT_EQ(mvx.setBaseURL(id, "korva://localhost:" + std::to_string(server.port()) + "/", kRich),
              "");
    ASSERT_EQ(boot(), "") << file("error_log.txt");
    EXPECT_EQ(facility(id, kRich).getBaseURL(), ownUrl());

    // A stored URL without "//" is not probed.
    server.stop();
    // Again ON by hand, so that the malformed address alone decides. Start-up then replaces it
    // with the real one.
    ASSERT_EQ(mvx.setBaseURL(id, "no-address-here", kRich), "");
    ASSERT_EQ(mvx.setFacilityStatus(id, true, kRich), "");
    ASSERT_EQ(restart(), "");
    EXPECT_EQ(facility(id, kRich).getBaseURL(), ownUrl());
}

TEST_F(Registration, UrlPrefixRewritesTheRegisteredAddress)
{
    configure();
    ASSERT_EQ(boot(), "");
    const std::string id = option("repositoryId");
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    ASSERT_EQ(c.setServerOption("urlPrefix", "https://h:9/x"), nullptr);
    EXPECT_EQ(facility(id, kRich).getBaseURL(), "https://h:9/x/?version=2&prodID=0&urn=");
    ASSERT_EQ(c.setServerOption("urlPrefix", ""), nullptr);
    EXPECT_EQ(facility(id, kRich).getBaseURL(), ownUrl());
}

// With the directory frozen, the rewrite after a SetOption of urlPrefix
// costs the server's own bound on it, not an operation time-out per call:
// the answer comes well before one operation time-out has passed.
TEST_F(Registration, UrlPrefixIsAnsweredWellBeforeAnOperationTimeOutOnAFrozenDirectory)
{
    // Has to be written before the server starts. With 20 s per operation and a limit of 10 s
    // below, waiting out even one call fails the test.
    slapd.writeSettings("MVXLIB_OPERATION_TIMEOUT = 20\n");
    configure();
    ASSERT_EQ(boot(), "");
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    // Frozen only once the server is registered and the session is open, so the time measured is
    // that of the option alone.
    slapd.pause();
    const auto start = std::chrono::steady_clock::now();
    const char* refused = c.setServerOption("urlPrefix", "https://h:9/x");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Thawed before anything is checked, so that a failing check does not leave the later server
    // stop facing a frozen directory.
    slapd.resume();
    EXPECT_EQ(refused, nullptr);
    EXPECT_LT(seconds, 10.0);
}

TEST_F(Registration, TheRegistrationStatesOfTheMarkersAndTheDirectory)
{
    configure();
    ASSERT_EQ(boot(), "");
    const std::string first = option("repositoryId");
    server.stop();
    MVXInterface& mvx = MVXInterface::getInterface();

    // mvx_valid_id.txt gone: the old registration goes, a new id comes.
    unlink((server.dataDir() + "/mvx_valid_id.txt").c_str());
    ASSERT_EQ(restart(), "");
    const std::string second = option("repositoryId");
    EXPECT_NE(second, first);
    // Preset to the opposite of what is expected, so a call that leaves it untouched cannot pass.
    bool found = true;
    EXPECT_EQ(mvx.isRegistered(first, found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(count(servers(), "mvxFullyQualifiedObjectId: "), 1);

    // Both markers, an id the directory lost: refused once, nothing changed.
    server.stop();
    // Removes the entry behind the server's back while both marker files stay in the data
    // directory.
    ASSERT_EQ(mvx.unregisterApplication(second), "");
    ASSERT_EQ(restart(), "");
    EXPECT_EQ(count(file("error_log.txt"), "Repository ID not recognized by QOJ."), 1)
        << file("error_log.txt");
    server.stop();
    // Proves that the refused start did not quietly register the id again, which is left to the
    // next step.
    EXPECT_EQ(count(servers(), "mvxFullyQualifiedObjectId: "), 0);

    // Without mvx_registered.txt the same id is made again on this directory.
    unlink((server.dataDir() + "/mvx_registered.txt").c_str());
    ASSERT_EQ(restart(), "");
    EXPECT_EQ(mvx.isRegistered(second, found), "");
    EXPECT_TRUE(found);
    EXPECT_TRUE(has("mvx_registered.txt"));
    EXPECT_TRUE(facility(second, kRich).facilityOnlineStatus());

    // No repositoryId while mvx_valid_id.txt says it is ours.
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    // Deletes the option with a packet built by hand; a reply of type 'S' is taken as success.
    korvatest::Packet deleted =
        korvatest::exchange(c, korvatest::buildPacket('A', 'L', {"repositoryId"}));
    ASSERT_TRUE(deleted && deleted->packetType == 'S');
    c.disconnect();
    // The missing id is reported in the log, yet the server still has to serve.
    ASSERT_EQ(restart(), "");
    EXPECT_NE(file("error_log.txt").find("Failed to find repository ID in server settings."),
              std::string::npos);
}

TEST_F(Registration, HostileRepositoryIdsTouchNoOtherEntry)
{
    MVXInterface& mvx = MVXInterface::getInterface();
    std::string foreign;
    // An entry of another application, made before korvad first registers, is the one that must
    // survive.
    ASSERT_EQ(mvx.registerApplication(foreign, "other-id", "other-name"), "");
    // Put unescaped into a filter such as (attribute=ID), "*" would match any value, and the
    // second text would close the term and add one that is true of all entries.
    for (const char* hostile : {"*", "x)(objectClass=*"}) {
        SCOPED_TRACE(hostile);
        configure({"repositoryId", hostile});
        // Without this marker a start removes the registration of the stored id before it makes a
        // new one. That removal is where a hostile id could hit the foreign entry.
        unlink((server.dataDir() + "/mvx_valid_id.txt").c_str());
        ASSERT_EQ(boot(), "");
        bool found = false;
        EXPECT_EQ(mvx.isRegistered(foreign, found), "");
        EXPECT_TRUE(found) << "the foreign entry was removed";
        server.stop();
    }
}

TEST_F(Registration, ADirectoryThatIsDownOrMissingNeverStopsTheServer)
{
    configure();
    slapd.stop();
    ASSERT_EQ(boot(), "");
    EXPECT_NE(file("error_log.txt").find("Failed to initialise QOJ library"), std::string::npos);
    // option() answers "<no session>" when it cannot connect, so any other first character shows
    // that sessions work without the directory.
    EXPECT_NE(option("dataFormatVersion").substr(0, 1), "<");
    server.stop();
    // No id was obtained, so no marker may claim that there is one.
    EXPECT_FALSE(has("mvx_valid_id.txt"));
}

TEST_F(Registration, EveryOrderlyStopSwitchesTheFacilitiesOff)
{
    configure();
    // Can be built once for both rounds because the port is kept: configure() and the end of each
    // round call reusePort().
    const std::string target = std::to_string(server.port()) + "@127.0.0.1";
    const struct {
        const char* how;
        std::function<void()> stop;
    } stops[] = {
        {"SIGINT", [&] { ::kill(server.pid(), SIGINT); }},
        {"korvactl -killserver",
         [&] {
             EXPECT_EQ(korvactl({"-data", target, "-killserver"}).status, 0);
         }},
    };
    for (const auto& s : stops) {
        SCOPED_TRACE(s.how);
        ASSERT_EQ(boot(), "");
        const std::string id = option("repositoryId");
        ASSERT_TRUE(facility(id, kRich).facilityOnlineStatus());
        s.stop();
        // Neither way of stopping is taken to be finished when its call returns, so the process is
        // polled for up to 200 x 50 ms = 10 s. The directory is read only after it has exited.
        for (int i = 0; i < 200 && server.running(); ++i) usleep(50000);
        ASSERT_FALSE(server.running());
        EXPECT_FALSE(facility(id, kRich).facilityOnlineStatus());
        server.reusePort();
    }
}

TEST_F(Registration, AFrozenDirectoryDelaysStartUpOnlyByTheLibrarysLimits)
{
    configure();
    slapd.pause();
    const auto start = std::chrono::steady_clock::now();
    // Returns when a session is served, which is after registration, so the measured time includes
    // the waits on the directory.
    const std::string booted = boot();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Resumed before the first check that can leave the test, so TearDown() meets a directory that
    // answers.
    slapd.resume();
    ASSERT_EQ(booted, "");
    // The settings give 2 s per call; a handful of calls at most.
    EXPECT_LT(seconds, 12.0);
    EXPECT_NE(file("error_log.txt"), "");
}

TEST_F(Registration, WithoutMvxEnabledNothingIsRegisteredOrWritten)
{
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    // A database id alone must not be enough to trigger registration on the next start.
    ASSERT_EQ(c.setServerOption("databaseId", "d1"), nullptr);
    c.disconnect();
    ASSERT_EQ(restart(), "");
    for (const char* name : {"mvx_valid_id.txt", "mvx_registered.txt", "error_log.txt"})
        EXPECT_FALSE(has(name)) << name;
    EXPECT_EQ(count(servers(), "mvxFullyQualifiedObjectId: "), 0);
}

TEST_F(Registration, OnlyAnAdministratorChangesTheDirectorySettings)
{
    configure();
    ASSERT_EQ(boot(), "");
    // Points the database code linked into this process at the server's data directory, so the
    // password functions below work on that database. It takes a copy because the string returned
    // by dataDir() is not kept.
    db_data_dir = Str_Save_Ex(nullptr, server.dataDir().c_str());
    ASSERT_EQ(db_make_password_digest("secret"), nullptr);
    unsigned ok = 0, legacy = 0;
    ASSERT_EQ(db_password_info(0, &ok, &legacy), nullptr);
    for (const char* name :
         {"mvxEnabled", "mvxHostName", "mvxPortNumber", "mvxSSLOption", "repositoryId"}) {
        DbClient c;
        ASSERT_EQ(server.connect(c), "");
        // configure() could set the first three of these without a password. Now that one exists,
        // the same kind of session is refused before the odd value matters.
        const char* refused = c.setServerOption(name, "elsewhere.example");
        ASSERT_NE(refused, nullptr) << name;
        EXPECT_STREQ(refused, "Only an administrator can carry out this operation");
    }
    // Still the value from configure(), so the refusals were not just words.
    EXPECT_EQ(option("mvxHostName"), "127.0.0.1");
}

}  // namespace
