// Web-session registry: age limit from the server settings, replacement and
// single registration, expiry at lookup.
#include "database/KfpSessionsRegistry.h"

#include <gtest/gtest.h>

#include "database/dbbasics.h"
#include "server/korvad.h"

using KorvadProtocol::KfpSessionsRegistry;

namespace {

// The registry is one object for the whole process and takes its age limit from the tomcatTimeout
// setting. Both are cleared around each test, or a limit or list left by one test would decide the
// expiry in another.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry belongs to the database folder, while these hooks come from the server;
        // they are installed before the registry is first used.
        KorvadProtocol::installServerSessionHooks();
        KorvadProtocol::settings.erase("tomcatTimeout");
        registry().clear();
    }
    void TearDown() override
    {
        KorvadProtocol::settings.erase("tomcatTimeout");
        registry().clear();
    }
    static KfpSessionsRegistry& registry() { return KfpSessionsRegistry::getRegistry(); }
    static void setTimeout(const char* text) { KorvadProtocol::settings["tomcatTimeout"] = text; }

    // A fixed time passed into the calls, so that ages are exact differences and do not depend on
    // the clock.
    const time_t t0 = 1700000000;
};

TEST_F(RegistryTest, OneProcessWideRegistry)
{
    EXPECT_EQ(&KfpSessionsRegistry::getRegistry(), &KfpSessionsRegistry::getRegistry());
}

TEST_F(RegistryTest, TimeoutFromSetting)
{
    // A leading number is used and what follows it is ignored, so "45s" gives 45. Text without a
    // number falls back to 600, like a missing setting. Zero and negative values are returned
    // unchanged, and the registry takes them to mean no limit.
    struct Case {
        const char* text;  // null: no setting
        int expected;
    } cases[] = {{nullptr, 600}, {"0", 0}, {"30", 30}, {"45s", 45}, {"-5", -5}, {"soon", 600}};
    for (const Case& c : cases) {
        if (c.text)
            setTimeout(c.text);
        else
            KorvadProtocol::settings.erase("tomcatTimeout");
        EXPECT_EQ(KfpSessionsRegistry::getTimeout(), c.expected) << (c.text ? c.text : "(none)");
    }
}

TEST_F(RegistryTest, ReplacedListAnswersForItsSessionsOnly)
{
    registry().replaceSessionsList("web1", {"s1", "s2"}, t0);
    registry().replaceSessionsList("web2", {"s3"}, t0);
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s1", "web1", t0));
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s2", "web1", t0));
    // s3 is live, but under web2: a lookup needs the session and the instance to match. An unknown
    // instance such as web3 is simply false.
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s3", "web1", t0));
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s3", "web2", t0));
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s1", "web3", t0));

    // A later list replaces the earlier one entirely.
    registry().replaceSessionsList("web1", {"s9"}, t0 + 10);
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 10));
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s9", "web1", t0 + 10));

    // An empty list keeps the instance registered with no sessions.
    registry().replaceSessionsList("web1", {}, t0 + 20);
    EXPECT_TRUE(registry().hasInstance("web1"));
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s9", "web1", t0 + 20));
}

TEST_F(RegistryTest, DefaultLimitExpiresAndRemovesAtLookup)
{
    registry().replaceSessionsList("web1", {"s1"}, t0);
    // The limit is inclusive: an age of exactly 600 seconds is still accepted, 601 is not.
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 600));
    EXPECT_TRUE(registry().hasInstance("web1"));
    // The lookup itself removes the expired list, instance included, which is why hasInstance is
    // checked both before and after it.
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 601));
    EXPECT_FALSE(registry().hasInstance("web1"));
}

TEST_F(RegistryTest, ZeroOrNegativeLimitNeverExpires)
{
    for (const char* text : {"0", "-1"}) {
        setTimeout(text);
        registry().replaceSessionsList("web1", {"s1"}, t0);
        // Ten years is 315360000 seconds, far beyond the default limit, and t0 plus that still
        // fits in 31 bits.
        EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 10 * 365 * 86400))
            << text;
        // Adding to a list this old must keep s1, as the list does not count as expired.
        registry().registerSession("web1", "s2", t0 + 10 * 365 * 86400);
        EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 10 * 365 * 86400))
            << text;
    }
}

TEST_F(RegistryTest, RegisterSessionAddsToLiveListAndRestampsIt)
{
    setTimeout("100");
    registry().registerSession("web1", "s1", t0);
    // At an age of 90 the list is within its limit of 100, so s2 joins it and the stamp moves to
    // t0 + 90. At t0 + 180 the age is then 90, where the first stamp would give 180; at t0 + 191
    // it is 101 and the list has expired.
    registry().registerSession("web1", "s2", t0 + 90);
    // The second registration renewed the whole list.
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 180));
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s2", "web1", t0 + 180));
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 191));
}

TEST_F(RegistryTest, RegisterSessionOnExpiredListDropsOldSessions)
{
    setTimeout("100");
    registry().replaceSessionsList("web1", {"s1", "s2"}, t0);
    // The list is 101 seconds old with a limit of 100, so it is dropped and a new one starts with
    // s3 alone. The lookups use the same time, so the new list has age 0 and s1 is missing because
    // it was dropped, not because of its age.
    registry().registerSession("web1", "s3", t0 + 101);
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s1", "web1", t0 + 101));
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s2", "web1", t0 + 101));
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s3", "web1", t0 + 101));
}

TEST_F(RegistryTest, SystemClockFormsUseNow)
{
    registry().replaceSessionsList("web1", {"s1"});
    registry().registerSession("web1", "s2");
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s1", "web1"));
    EXPECT_TRUE(registry().sessionIsRegisteredForInstance("s2", "web1"));
    // Seen from far in the future the list has expired.
    EXPECT_FALSE(registry().sessionIsRegisteredForInstance("s1", "web1", std::time(nullptr) + 700));
}

}  // namespace
