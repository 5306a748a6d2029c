/*
 * Checks the server clock against a fake system time, and the text forms of dates. Clock tests run
 * with fakeClock installed as the time source, so moving fakeNow and asking for a timestamp shows
 * how the clock bridges a system time that is set back: it holds its value, then runs slower until
 * the offset is gone. The date tests depend on UTC and the C locale, which their suite sets once
 * beforehand.
 */
#include "general/korva_time.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

time_t fakeNow = 0;
time_t fakeClock() { return fakeNow; }

class ServerClock : public ::testing::Test {
protected:
    void SetUp() override { ServerTime::setTimeSource(fakeClock); }
    void TearDown() override { ServerTime::setTimeSource(nullptr); }
    static time_t at(time_t system)
    {
        fakeNow = system;
        return ServerTime::timestamp();
    }
};

TEST_F(ServerClock, SetBackClockHoldsThenCatchesUpAtFourFifthsSpeed)
{
    struct Step {
        time_t system;
        time_t expected;
    };
    const std::vector<Step> steps = {
        {1000, 1000}, {900, 1000},                            // set back by 100 s
        {901, 1001},  {902, 1002}, {903, 1003}, {904, 1004},  // real speed from 1000
        {905, 1004},                                          // first catch-up of 1 s
        {906, 1005},  {910, 1008},
    };
    // All steps share one running clock, so their order matters. From system time 900 to 910 ten
    // seconds pass but only eight are given out, 1000 to 1008, which leaves 98 s of the 100 s
    // offset.
    for (const Step& s : steps) EXPECT_EQ(at(s.system), s.expected) << "system time " << s.system;
}

TEST_F(ServerClock, NeverDecreasesAndWorksOffTheWholeOffset)
{
    at(100000);
    at(99000);  // back by 1000 s
    time_t previous = at(99000);
    for (time_t sys = 99001; sys < 99000 + 6000; sys++) {
        time_t now = at(sys);
        ASSERT_GE(now, previous) << "system time " << sys;
        previous = now;
    }
    // a fifth of real speed is given back, so 5000 s repay 1000 s
    EXPECT_EQ(at(105000), 105000);
    EXPECT_EQ(at(105001), 105001);
}

TEST_F(ServerClock, RepeatedStepsBackAndSparseCallsNeverGoBackwards)
{
    // system times as a server would see them: gaps, two set-backs, a jump
    const std::vector<time_t> systemTimes = {5000, 5001, 5001, 4000, 4003, 4020, 3500,
                                             3501, 3900, 3901, 4400, 9000, 9000, 9007};
    // Offsets add up: at four-fifths speed the second set-back leaves roughly 1500 s to repay,
    // which takes about 7500 s, so even 9007 still falls within the catch-up.
    time_t previous = 0;
    for (time_t sys : systemTimes) {
        time_t now = at(sys);
        EXPECT_GE(now, previous) << "system time " << sys;
        previous = now;
    }
    EXPECT_EQ(at(200000), 200000);  // offset long since repaid
}

TEST_F(ServerClock, SameSecondSameValueAndFreeFunctionAgrees)
{
    // Expects 42 although earlier tests ran the clock far ahead, so no offset may survive a change
    // of time source.
    EXPECT_EQ(at(42), 42);
    EXPECT_EQ(at(42), 42);
    EXPECT_EQ(timestamp(), 42);
    // 64-bit times pass through unchanged (beyond 2038)
    EXPECT_EQ(at(4102444800LL), 4102444800LL);
}

TEST_F(ServerClock, DateTodayIsACalendarDayOfTheClock)
{
    fakeNow = 1772721000;  // a time of day, not midnight
    date d;
    d.flags = DATE_UNDEFINED | DATE_HAS_TIME;
    date_today(&d);
    EXPECT_EQ(d.value, 1772721000);
    EXPECT_EQ(d.flags, 0u);
    date_today(nullptr);  // ignored
}

class DateText : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        // The C library may keep using the old zone after setenv until tzset reads TZ again.
        tzset();
        std::setlocale(LC_TIME, "C");
    }
};

TEST_F(DateText, Forms)
{
    const time_t march5 = 1772721000;  // 2026-03-05 14:30:00 UTC
    struct Case {
        time_t value;
        unsigned flags;
        const char* text;
    };
    // The two range flags shift the year by 66: 2026 becomes 1960 or 2092. Such a date is shown
    // without its time even if DATE_HAS_TIME is set, and DATE_UNDEFINED overrides the time flag
    // too.
    const std::vector<Case> cases = {
        {march5, 0, "05 March 2026"},
        {march5, DATE_HAS_TIME, "03/05/26 14:30:00"},
        {march5, DATE_UNDEFINED, "(not defined)"},
        {march5, DATE_UNDEFINED | DATE_HAS_TIME, "(not defined)"},
        {march5, DATE_BEFORE_1970, "05 March 1960"},
        {march5, DATE_AFTER_2036 | DATE_HAS_TIME, "05 March 2092"},
        {0, 0, "01 January 1970"},
        {1790812800, 0, "01 October 2026"},  // 64-bit value, whole month name
    };
    for (const Case& c : cases) {
        date d;
        d.value = c.value;
        d.flags = c.flags;
        char buffer[DATE_TEXT_SIZE];
        datetostr(buffer, &d);
        EXPECT_STREQ(buffer, c.text) << "flags " << c.flags;
    }
    char buffer[DATE_TEXT_SIZE] = "junk";
    datetostr(buffer, nullptr);
    EXPECT_STREQ(buffer, "");
}

TEST_F(DateText, TimestampStrIsLocalDateAndTime)
{
    char buffer[DATE_TEXT_SIZE];
    // The result is the text length without the terminating null: 8 for the date, 1 blank, 8 for
    // the time.
    EXPECT_EQ(timestamp_str(buffer, 1772721000), 17);
    EXPECT_STREQ(buffer, "03/05/26 14:30:00");
    EXPECT_EQ(timestamp_str(buffer, 4102444800LL), 17);  // 2100, past 32 bits
    EXPECT_STREQ(buffer, "01/01/00 00:00:00");
}

}  // namespace
