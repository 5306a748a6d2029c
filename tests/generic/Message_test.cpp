/*
 * Exercises a message value that is either a success or a failure carrying entries of text, error
 * number and facility code. A default-made value is a success; constructing one with a text, or
 * storing into a success, gives a failure. Copies of a failure share its entries, so a store
 * through one copy shows in the others, while a store on a success must leave other successes
 * alone. The last test changes a process-wide table of facility names, which outlives the test.
 */
#include "generic/Message.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <type_traits>

#include "general/strings.h"

namespace {

TEST(Message, DefaultIsTheSharedSuccess)
{
    Message m;
    EXPECT_TRUE(m.success());
    EXPECT_FALSE(m.failure());
    EXPECT_TRUE(static_cast<bool>(m));
    EXPECT_FALSE(!m);
    EXPECT_EQ(m.getEntryCount(), 1);
    EXPECT_EQ(m.getText(), "Operation completed successfully\n");
    EXPECT_EQ(m.getEntryErrorNum(0), 0);
    EXPECT_EQ(m.getEntryFacilityCode(0), 0);
    EXPECT_TRUE(Message::getSucceeded().success());
    // A success converts to a null pointer, so there is no pooled text to release, unlike the
    // failure in PooledTextOfAFailure.
    EXPECT_EQ(static_cast<char*>(m), nullptr);
}

// The pooled text must be asked for: a Message never turns into a char*
// (and so into a text the caller must release) behind the caller's back.
static_assert(!std::is_convertible<Message, char*>::value, "char* conversion must be explicit");
// is_convertible looks at implicit conversions alone, so the static_cast and the ! used in these
// tests still compile.
static_assert(!std::is_convertible<Message, bool>::value, "bool conversion must be explicit");

// Code that runs while the process winds down (exit handlers, destructors of
// statics) still makes, copies and tests successes.
TEST(Message, SuccessBodyOutlivesExitHandlers)
{
    // A fresh process, so that the body is first made after the handler is
    // registered: a body destroyed at exit would then go before it runs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                Message late;
                Message copy = late;
                // This runs in the child process of the death test, where the parent sees just the
                // exit status and stderr. The verdict is therefore printed for EXPECT_EXIT to
                // match.
                std::fprintf(stderr, "%s",
                             copy.success() && late.getEntryCount() == 1 ? "late success\n"
                                                                         : "late failure\n");
            });
            Message first;
            (void)first;
            std::exit(0);
        },
        testing::ExitedWithCode(0), "late success");
}

TEST(Message, AnyConstructedMessageIsAFailure)
{
    // Number 0 and facility 0 are also what a success reports, so neither value can be used to
    // tell a success from a failure.
    Message m("not really wrong", 0, 0);
    EXPECT_TRUE(m.failure());
    EXPECT_FALSE(static_cast<bool>(m));
    EXPECT_EQ(m.getEntryCount(), 1);
}

TEST(Message, StoreOnASuccessMakesAFailureOfItsOwn)
{
    Message shared;
    Message m(shared);
    // m starts as a copy of a success. The store must give it entries of its own, and the count of
    // 1 shows that the success text is not kept as a first entry.
    m.store("disk full", 28, 1000);
    EXPECT_TRUE(m.failure());
    EXPECT_EQ(m.getEntryCount(), 1);
    EXPECT_EQ(m.getEntryText(0), "disk full");
    EXPECT_TRUE(shared.success());
    EXPECT_TRUE(Message().success());
    EXPECT_EQ(Message().getEntryCount(), 1);
}

TEST(Message, CopiesShareEntriesOfAFailure)
{
    Message a("first", 1, 801);
    Message b(a);
    Message c;
    c = b;
    // Stored through b alone, in a chain, yet a and c must see both new entries, oldest first.
    b.store("second", 2, 801).store("third", 3, 443);
    for (const Message* m : {&a, &b, &c}) {
        EXPECT_EQ(m->getEntryCount(), 3);
        EXPECT_EQ(m->getText(), "first\nsecond\nthird\n");
    }
    c = Message();  // reassigning one copy leaves the others
    EXPECT_TRUE(c.success());
    EXPECT_EQ(a.getEntryCount(), 3);
}

TEST(Message, EntryIndexOutOfRangeGivesTheLast)
{
    // An index outside 0 to 1 falls back to the last entry, here B. That makes -1 a handy way to
    // ask for the newest entry without knowing the count.
    Message m("A", 10, 1000);
    m.store("B", 20, 1001);
    struct Case {
        int index;
        const char* text;
        int num;
        int fac;
    } cases[] = {
        {0, "A", 10, 1000}, {1, "B", 20, 1001}, {-1, "B", 20, 1001},
        {2, "B", 20, 1001}, {7, "B", 20, 1001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.getEntryText(c.index), c.text) << c.index;
        EXPECT_EQ(m.getEntryErrorNum(c.index), c.num) << c.index;
        EXPECT_EQ(m.getEntryFacilityCode(c.index), c.fac) << c.index;
    }
    Message one("only", 5, 0);
    EXPECT_EQ(one.getEntryText(7), "only");
    EXPECT_EQ(one.getEntryText(-1), "only");
}

TEST(Message, PooledTextOfAFailure)
{
    Message m("A", 1, 0);
    m.store("B", 2, 0);
    // The caller owns this text and has to give it back with Str_Delete_Ex.
    char* text = static_cast<char*>(m);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "A\nB\n");
    EXPECT_GT(Str_PoolCount(text), 0);
    Str_Delete_Ex(nullptr, text);
}

TEST(Message, FacilityMessagesAreThrownAndCaughtAsMessage)
{
    try {
        // The facility code comes from the template argument, so the constructor takes just a text
        // and an error number.
        throw FacilityMessage<1001>("bad token", 17);
    } catch (const Message& m) {
        EXPECT_TRUE(m.failure());
        EXPECT_EQ(m.getEntryFacilityCode(-1), 1001);
        EXPECT_EQ(m.getEntryErrorNum(-1), 17);
        EXPECT_EQ(m.getText(), "bad token\n");
    }
    FacilityMessage<801> f("x", 1);
    // Copying into a plain Message drops the derived type but keeps the shared entries, so the
    // store through copy raises the count of f to 2.
    Message copy = f;
    copy.store("y", 2, 801);
    EXPECT_EQ(f.getEntryCount(), 2);
}

TEST(Message, FacilityRegistry)
{
    EXPECT_EQ(Message::GetFacilityName(1000), "TokenWriter");
    EXPECT_EQ(Message::GetFacilityName(1001), "TokenReader");
    EXPECT_EQ(Message::GetFacilityName(0), "Not specified");
    // Using 443 or 801 in a stored entry, as tests above do, does not name them: a code without a
    // registered name gets this fallback text, while 0 has a text of its own.
    EXPECT_EQ(Message::GetFacilityName(443), "Unknown facility code");
    EXPECT_EQ(Message::GetFacilityName(801), "Unknown facility code");

    EXPECT_TRUE(Message::RegisterFacilityCode("Test facility", 4242));
    EXPECT_EQ(Message::GetFacilityName(4242), "Test facility");
    // A second name for the code is an assertion report; the first stays.
    testing::internal::CaptureStderr();
    // The refusal returns false and lets the process go on, so the report has to be captured from
    // stderr around this call.
    EXPECT_FALSE(Message::RegisterFacilityCode("Other name", 4242));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("ASSERTION FAILED, Line 183, Message: Other name"), std::string::npos)
        << report;
    EXPECT_EQ(Message::GetFacilityName(4242), "Test facility");
}

}  // namespace
