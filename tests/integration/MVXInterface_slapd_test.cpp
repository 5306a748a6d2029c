// The directory adapter in-process against a private slapd and the real
// libqoj: the handshake and session, registration, facility records and
// writes, and ids that could act as filters.
#include <gtest/gtest.h>
#include <string>

#include "database/dbbasics.h"
#include "directory/qoj.h"
#include "directory/support/slapd_fixture.h"
#include "integration/MVXInterface.h"
#include "integration/support/registration_context.h"

using KorvadProtocol::MVXAppRegFacilityRecord;
using KorvadProtocol::MVXInterface;

namespace {

// The suite shares one slapd and the single object behind getInterface(), so entries written by
// one test are still in the directory for the next. Tests that need an entry therefore make their
// own through registered() and address it by the returned id.
class Adapter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        slapd = new korvatest::Slapd();
        slapd->writeSettings();
    }
    static void TearDownTestSuite()
    {
        // getInterface() hands out one object that outlives the suite, so it is reset while the
        // server it was pointed at still exists.
        MVXInterface::getInterface().reset();
        delete slapd;
        slapd = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(slapd->running());
        KorvadProtocol::settings.clear();
        KorvadProtocol::settings["mvxEnabled"] = "False";  // present: configured
        KorvadProtocol::settings["mvxHostName"] = "127.0.0.1";
        KorvadProtocol::settings["mvxPortNumber"] = std::to_string(slapd->port());
        // The context looks options up in the settings map at the time of each call, so it sees
        // the three values above without holding copies of them.
        korvatest::giveRegistrationContext("");
        ASSERT_TRUE(mvx().initialize());
    }
    void TearDown() override { KorvadProtocol::settings.clear(); }
    static MVXInterface& mvx() { return MVXInterface::getInterface(); }
    // A new server entry with a rich-client facility; its id.
    std::string registered(const std::string& url = "korva://h:1/?version=2&prodID=0&urn=")
    {
        std::string id;
        EXPECT_EQ(mvx().registerApplication(id, "d1", "n1"), "");
        // createClientFacility takes no id: the facility lands under the entry registered just
        // before, so the order of these two calls matters. An empty string is success in both.
        EXPECT_EQ(mvx().createClientFacility(url, 36), "");
        return id;
    }

    static korvatest::Slapd* slapd;
};
korvatest::Slapd* Adapter::slapd = nullptr;

TEST_F(Adapter, RegistersUnderANewIdAndReadsItsFacilityBack)
{
    const std::string id = registered();
    ASSERT_FALSE(id.empty());
    // The id is chosen by the adapter and returned through the reference argument; it has to
    // satisfy the adapter's own rule for ids.
    EXPECT_TRUE(MVXInterface::isSafeRepositoryId(id)) << id;
    EXPECT_EQ(mvx().getRepositoryId(), id);
    bool found = false;
    EXPECT_EQ(mvx().isRegistered(id, found), "");
    EXPECT_TRUE(found);

    MVXAppRegFacilityRecord record;
    EXPECT_EQ(mvx().getFacilityRecord(id, record, KorvadProtocol::MVX_FACILITY_RICH_CLIENT), "");
    EXPECT_EQ(record.getFacilityType(), "FACILITY_RICH_CLIENT");
    EXPECT_EQ(record.getBaseURL(), "korva://h:1/?version=2&prodID=0&urn=");
    EXPECT_TRUE(record.facilityOnlineStatus());
    EXPECT_FALSE(record.getFullDN().empty());

    // Both writes below are checked by a separate read, so a setter that reports success without
    // changing the entry would be noticed.
    EXPECT_EQ(
        mvx().setBaseURL(id, "https://x:9/y/?version=2&prodID=0&urn=", "FACILITY_RICH_CLIENT"), "");
    std::string url;
    EXPECT_EQ(mvx().getBaseURL(id, url, "FACILITY_RICH_CLIENT"), "");
    EXPECT_EQ(url, "https://x:9/y/?version=2&prodID=0&urn=");
    EXPECT_EQ(mvx().setFacilityStatus(id, false, "FACILITY_RICH_CLIENT"), "");
    // Starts as the opposite of the expected answer, so the false has to come from the call.
    bool online = true;
    EXPECT_EQ(mvx().getFacilityStatus(id, online, "FACILITY_RICH_CLIENT"), "");
    EXPECT_FALSE(online);

    // The web-access facility, and removal of the whole registration.
    EXPECT_EQ(mvx().createKFPFacility("amqp://b:1", 36), "");
    EXPECT_EQ(mvx().isFacilityRegistered(id, found, "FACILITY_APPLICATION_INTERNAL_1"), "");
    EXPECT_TRUE(found);
    EXPECT_EQ(mvx().unregisterApplication(id), "");
    // found is still true from the facility check, so this call has to clear it.
    EXPECT_EQ(mvx().isRegistered(id, found), "");
    EXPECT_FALSE(found);
}

TEST_F(Adapter, LookupsThatFindNothing)
{
    const std::string id = registered();
    const struct {
        const char* what;
        std::string id, facility;
    } cases[] = {
        {"facility names compare case-sensitively", id, "facility_rich_client"},
        {"unknown id", "no-such-id", "FACILITY_RICH_CLIENT"},
        {"unknown facility", id, "FACILITY_NONE"},
    };
    for (const auto& c : cases) {
        // The outputs start with values that a miss must overwrite: a lookup that finds nothing
        // still returns the empty string for success, and reports the miss through false or an
        // empty URL.
        bool found = true, online = true;
        std::string url = "kept";
        EXPECT_EQ(mvx().isFacilityRegistered(c.id, found, c.facility), "") << c.what;
        EXPECT_FALSE(found) << c.what;
        EXPECT_EQ(mvx().getFacilityStatus(c.id, online, c.facility), "") << c.what;
        EXPECT_FALSE(online) << c.what;
        EXPECT_EQ(mvx().getBaseURL(c.id, url, c.facility), "") << c.what;
        EXPECT_EQ(url, "") << c.what;
        // Writing a facility that does not exist is a modify error.
        EXPECT_EQ(mvx().setBaseURL(c.id, "x", c.facility),
                  std::string(KorvadProtocol::MVX_MODIFY_ERROR) + "32")
            << c.what;
    }
    bool found = true;
    EXPECT_EQ(mvx().isRegistered("no-such-id", found), "");
    EXPECT_FALSE(found);

    // A status written as "on" is not online.
    MVXAppRegFacilityRecord record;
    // The record is fetched for its full DN, because setClientFacilityAttribute addresses the
    // entry by DN and not by id and facility name.
    ASSERT_EQ(mvx().getFacilityRecord(id, record, "FACILITY_RICH_CLIENT"), "");
    EXPECT_EQ(mvx().setClientFacilityAttribute(32, record.getFullDN(), "on"), "");
    bool online = true;
    EXPECT_EQ(mvx().getFacilityStatus(id, online, "FACILITY_RICH_CLIENT"), "");
    EXPECT_FALSE(online);
}

TEST_F(Adapter, IdsThatCouldActAsFiltersAreRefusedBeforeAnySearch)
{
    // A real entry must exist, or a wildcard that got through would have nothing to match and the
    // test would pass for the wrong reason.
    const std::string victim = registered();
    // The values are a bare wildcard, text that closes one filter clause and opens another, 65
    // plain letters where nothing but the length stands out, an inner space, and an existing id
    // with a wildcard added.
    for (const std::string& hostile : {std::string("*"), std::string("x)(objectClass=*"),
                                       std::string(65, 'a'), std::string("a b"), victim + "*"}) {
        bool found = true;
        EXPECT_NE(mvx().isRegistered(hostile, found), "") << hostile;
        EXPECT_FALSE(found);
        EXPECT_NE(mvx().unregisterApplication(hostile), "") << hostile;
        MVXAppRegFacilityRecord record;
        EXPECT_NE(mvx().getFacilityRecord(hostile, record, "FACILITY_RICH_CLIENT"), "");
        EXPECT_EQ(record.getFullDN(), "");
        // registerApplication takes the id by reference and may write to it, so it gets a copy of
        // the loop's const value.
        std::string id = hostile;
        EXPECT_NE(mvx().registerApplication(id, "d", "n"), "") << hostile;
    }
    bool found = false;
    EXPECT_EQ(mvx().isRegistered(victim, found), "");
    EXPECT_TRUE(found) << "the victim's entry was removed";
}

TEST_F(Adapter, TheHandshakeAnswerIsTheLibrarysOwn)
{
    // The handshake takes two calls: the first hands out a challenge and returns 3011, the second
    // takes the answer to it and returns 0. The answer is computed by the adapter and judged by
    // the library.
    char* challenge = nullptr;
    ASSERT_EQ(mvxlib_init(&challenge, nullptr), 3011);
    char* answer = MVXInterface::clientResponse(challenge);
    EXPECT_EQ(mvxlib_init(nullptr, answer), 0) << challenge << " " << answer;
    // The two strings have different owners: the challenge goes back through the library's own
    // release function, the answer through free().
    mvxlib_memfree(challenge);
    free(answer);
}

TEST(AdapterNotConfigured, EveryEntryPointSucceedsWithoutTheLibrary)
{
    // This test does not use the fixture, so it empties the settings itself; without the mvx
    // entries the interface counts as not configured. Starting and stopping then succeed with no
    // LDAP handle, while registering returns a message and not the empty string.
    KorvadProtocol::settings.clear();
    MVXInterface& mvx = MVXInterface::getInterface();
    EXPECT_FALSE(mvx.isMVXConfigured());
    EXPECT_TRUE(mvx.initialize());
    EXPECT_TRUE(mvx.uninitialize());
    EXPECT_EQ(MVXInterface::ldapHandle, nullptr);
    std::string id;
    EXPECT_EQ(mvx.registerApplication(id, "d", "n"), "The KORVA server is not connected to QOJ");
}

}  // namespace
