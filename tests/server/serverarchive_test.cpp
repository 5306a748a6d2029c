// The exclusion wildcards of archive requests as one regular expression.
#include "server/serverarchive.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <set>
#include <string>

#include "database/dbbasics.h"

using KorvadProtocol::db_exclusion_expression;

namespace {

bool matches(const std::string& expression, const std::string& path)
{
    regex_t re;
    if (regcomp(&re, expression.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    const bool hit = regexec(&re, path.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

TEST(ArchiveExclusions, WildcardsBecomeOneExpression)
{
    const struct {
        const char* wildcards;
        const char* expression;
    } cases[] = {
        {"lock.dtc *.lck", "^lock\\.dtc$|/lock\\.dtc$|^.*\\.lck$|/.*\\.lck$"},
        {"tmp/*.*", "^tmp"},
        {"sub/x?.dt", "^sub/x.\\.dt$"},
        {"a\\b", "^a/b$"},
        {"", ""},
        {"a+(b)|c", "^a\\+\\(b\\)\\|c$|/a\\+\\(b\\)\\|c$"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(db_exclusion_expression(c.wildcards), c.expression) << c.wildcards;
}

TEST(ArchiveExclusions, TheExpressionSelectsThePathsItNames)
{
    const std::string e = db_exclusion_expression("lock.dtc *.lck tmp/*.* a+b");
    EXPECT_TRUE(matches(e, "lock.dtc"));
    EXPECT_TRUE(matches(e, "sub/lock.dtc"));
    EXPECT_FALSE(matches(e, "sub/lockXdtc"));
    EXPECT_TRUE(matches(e, "x/y.lck"));
    EXPECT_TRUE(matches(e, "tmp/anything/deep"));
    EXPECT_TRUE(matches(e, "a+b"));
    EXPECT_FALSE(matches(e, "aab"));
    EXPECT_FALSE(matches(e, "keep.txt"));
}

// Missing names are refused before any program is started (no session is
// needed to get that far).
TEST(ArchiveEntryPoints, NullNamesAreRefusedByName)
{
    using namespace KorvadProtocol;
    EXPECT_STREQ(db_do_restore(nullptr, "/d", 0, nullptr, nullptr, 0, false), "null file name");
    EXPECT_STREQ(db_do_restore("/a.zip", nullptr, 0, nullptr, nullptr, 0, false),
                 "null directory name");
    EXPECT_STREQ(db_do_archive(nullptr, "/d", "", "", "", nullptr, nullptr, 0), "null file name");
    EXPECT_STREQ(db_do_archive("/a.zip", nullptr, "", "", "", nullptr, nullptr, 0),
                 "null directory name");
}

// A job's failure names paths as the client does, from the data directory's
// top; other paths and look-alikes stay.
TEST(ArchiveJobs, FailuresNamePathsFromTheTopOfTheDatabase)
{
    using KorvadProtocol::db_job_message_for_client;
    const char* saved = db_data_dir;
    db_data_dir = "/srv/data";
    EXPECT_EQ(db_job_message_for_client("unzip: cannot open archive /srv/data/x.zip"),
              "unzip: cannot open archive /x.zip");
    EXPECT_EQ(db_job_message_for_client("/srv/data/srv/data/a and /srv/data/b"),
              "/srv/data/a and /b");
    EXPECT_EQ(db_job_message_for_client("/srv/database/x /etc/x"), "/srv/database/x /etc/x");
    db_data_dir = saved;
}

// A job's answer is all a notify connection shows: never short enough to
// guess, never the same twice.
TEST(ArchiveJobs, AnswersAreLongAndFresh)
{
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string answer = KorvadProtocol::db_new_job_answer();
        ASSERT_GE(answer.size(), 32u) << answer;
        EXPECT_TRUE(seen.insert(answer).second) << answer;
    }
}

}  // namespace
