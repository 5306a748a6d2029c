// The store's LIKE against SQLite's own on the same cases, its pattern
// bound, and a single match over a long text stopped by the command clock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>

#include "database/Query.h"
#include "database/SQLiteLike.h"

using namespace relationaldb;

namespace {

// Each test gets two separate in-memory databases: plain keeps SQLite's built-in LIKE, while ours
// has it replaced through installLike. Running the same statement on both and comparing the
// answers as strings makes SQLite itself the source of the expected results.
class LikeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &plain));
        ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &ours));
        ASSERT_TRUE(installLike(ours));
    }
    void TearDown() override
    {
        sqlite3_close(plain);
        sqlite3_close(ours);
        // The limit is static and so outlives a test. Without putting it back, the 100
        // milliseconds set by one test would still hold for those run after it.
        CommandClock::setLimit(COMMAND_TIME_LIMIT_MS);
    }
    // "1", "0", "NULL" or "error: <text>" for `text LIKE pattern [ESCAPE escape]`.
    static std::string like(sqlite3* db, const std::string& text, const std::string& pattern,
                            const char* escape = nullptr)
    {
        // The operands are bound rather than pasted into the SQL, so quotes and bytes that are no
        // UTF-8 reach LIKE unchanged.
        const std::string sql = escape ? "SELECT ?1 LIKE ?2 ESCAPE ?3" : "SELECT ?1 LIKE ?2";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return std::string("error: ") + sqlite3_errmsg(db);
        sqlite3_bind_text(st, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, pattern.data(), static_cast<int>(pattern.size()),
                          SQLITE_TRANSIENT);
        // With length -1 SQLite reads up to the terminating zero, so an escape of "" is bound as
        // an empty string and not as NULL.
        if (escape) sqlite3_bind_text(st, 3, escape, -1, SQLITE_TRANSIENT);
        std::string answer;
        const int rc = sqlite3_step(st);
        // The LIKE function runs inside the step, so a failure it raises shows up here as a result
        // other than SQLITE_ROW. Its text is fetched before the statement is finalized.
        if (rc == SQLITE_ROW)
            answer = sqlite3_column_type(st, 0) == SQLITE_NULL
                         ? "NULL"
                         : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        else
            answer = std::string("error: ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return answer;
    }
    sqlite3* plain = nullptr;
    sqlite3* ours = nullptr;
};

TEST_F(LikeTest, MatchesAsSQLiteDoes)
{
    struct Case {
        const char* text;
        const char* pattern;
        const char* escape;
    };
    const Case cases[] = {
        {"", "", nullptr},
        {"", "%", nullptr},
        {"", "_", nullptr},
        {"abc", "abc", nullptr},
        {"abc", "ABC", nullptr},
        {"ABC", "a_c", nullptr},
        {"abc", "ab", nullptr},
        {"abc", "abcd", nullptr},
        {"abc", "%", nullptr},
        {"abc", "%%%", nullptr},
        {"abc", "a%", nullptr},
        {"abc", "%c", nullptr},
        {"abc", "%b%", nullptr},
        {"abc", "%d%", nullptr},
        {"abc", "___", nullptr},
        {"abc", "____", nullptr},
        {"abc", "_%_", nullptr},
        {"abcabcabd", "%abd", nullptr},
        {"aaaaaaab", "%a%a%b", nullptr},
        {"aaaaaaaa", "%a%a%b", nullptr},
        {"mississippi", "m%ss%pi", nullptr},
        {"mississippi", "m%ss%pix", nullptr},
        {"O'Brien", "%O''%", nullptr},
        {"O'Brien", "%'Br%", nullptr},
        {"\xc3\xa9t\xc3\xa9", "_t_", nullptr},  // one '_' per character
        {"\xc3\xa9t\xc3\xa9", "__t__", nullptr},
        {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9", nullptr},  // no case folding beyond ASCII
        {"\xc3\xa9", "\xc3\xa9", nullptr},
        {"\xff\xfe", "__", nullptr},  // bytes that are no UTF-8
        {"100%", "100!%", "!"},
        {"1000", "100!%", "!"},
        {"a_b", "a!_b", "!"},
        {"axb", "a!_b", "!"},
        {"a!b", "a!!b", "!"},
        {"abc", "abc!", "!"},  // an escape at the end
        {"a%c", "a%%c", "%"},  // the escape is no wildcard
        {"abc", "a%%c", "%"},
        {"a_c", "a__c", "_"},
        {"abc", "a__c", "_"},
        {"abc", "%B%", "\xc3\xa9"},
        {"abc", "abc", "xy"},  // not one character
        {"abc", "abc", ""},
    };
    // The table holds no expected answers. Error texts are compared too, so an escape such as "xy"
    // must be refused by both databases in the same words.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " LIKE " + c.pattern +
                     (c.escape ? std::string(" ESCAPE ") + c.escape : std::string()));
        EXPECT_EQ(like(plain, c.text, c.pattern, c.escape),
                  like(ours, c.text, c.pattern, c.escape));
    }
    // NULL on either side gives NULL.
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(ours, "SELECT NULL LIKE 'a', 'a' LIKE NULL", -1, &st, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_EQ(SQLITE_NULL, sqlite3_column_type(st, 0));
    EXPECT_EQ(SQLITE_NULL, sqlite3_column_type(st, 1));
    sqlite3_finalize(st);
}

TEST_F(LikeTest, APatternOverTheBoundIsRefusedWithItsOwnText)
{
    const std::string text(5000, 'a');
    // A pattern of exactly the bound still has to work; one '%' more, 1001 bytes, is refused.
    const std::string longest(MAX_LIKE_PATTERN_BYTES, '%');
    EXPECT_EQ("1", like(ours, text, longest));
    EXPECT_EQ("error: The Like pattern is longer than the limit of 1000 bytes",
              like(ours, text, longest + "%"));
    // Counted in bytes, not characters.
    std::string wide;
    while (wide.size() < 1002) wide += "\xc3\xa9";
    // The loop stops at 501 two-byte characters, which are 1002 bytes. A bound that counted
    // characters would let this pattern through.
    EXPECT_EQ("error: The Like pattern is longer than the limit of 1000 bytes",
              like(ours, text, wide));
}

TEST_F(LikeTest, OneMatchOverALongTextStopsAtTheCommandsTimeLimit)
{
    // Each of the pattern's characters is tried at every position of the
    // text: far more work than the limit allows.
    const std::string text(4 << 20, 'a');
    // One '%', 998 times 'a' and a 'b' make exactly 1000 bytes, so the pattern bound does not
    // refuse it first. The text has no 'b', so no position can end the search early with a match.
    const std::string pattern = "%" + std::string(MAX_LIKE_PATTERN_BYTES - 2, 'a') + "b";
    CommandClock::setLimit(100);
    // The clock object lives to the end of the test, so the match runs while a command is being
    // timed.
    CommandClock clock;
    EXPECT_EQ("error: The command was stopped at its time limit of 100 milliseconds",
              like(ours, text, pattern));
}

TEST_F(LikeTest, WithoutARunningCommandALongMatchFinishes)
{
    // No CommandClock exists here, so the match has to run to its real answer. With 65536 times
    // 'a' the final 'b' is not found and the result is 0; with a 'b' appended, the last 201 bytes
    // match and it is 1.
    const std::string text(64 * 1024, 'a');
    const std::string pattern = "%" + std::string(200, 'a') + "b";
    EXPECT_EQ("0", like(ours, text, pattern));
    EXPECT_EQ("1", like(ours, text + "b", pattern));
}

}  // namespace
