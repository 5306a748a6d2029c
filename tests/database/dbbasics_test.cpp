// The path helper that keeps client paths inside the data directory, lock
// name normalisation.
#include "database/dbbasics.h"

#include <gtest/gtest.h>
#include <string>

using namespace KorvadProtocol;

namespace {

// The verdict and the result share one field: an accepted name that reduces to nothing expects "",
// while a refused name expects null, so the two can't be confused.
struct PathCase {
    std::string name;  // as the client sent it (may hold NUL)
    bool allowEmpty;
    const char* normalised;  // null: refused
};

TEST(PathHelper, GoodAndHostileNames)
{
    const PathCase cases[] = {
        {"/a", false, "/a"},
        {"/a/b.dtc", false, "/a/b.dtc"},
        {"//a", false, "/a"},
        {"/a//b///c", false, "/a/b/c"},
        {"/a/./b", false, "/a/b"},
        {"/./a", false, "/a"},
        {"/a/.", false, "/a"},
        {"/a/", false, "/a"},
        {"/a/.//./b/", false, "/a/b"},
        {"/.hidden", false, "/.hidden"},
        {"/a..b", false, "/a..b"},
        {"/...", false, "/..."},
        {"/a/b..", false, "/a/b.."},
        {"/..a", false, "/..a"},
        {"\\a\\b", false, "/a/b"},
        {"", true, ""},
        {"/", true, ""},
        {"//./", true, ""},
        // hostile
        {"", false, nullptr},
        {"/", false, nullptr},
        {"a", false, nullptr},
        {"a/b", true, nullptr},
        {"..", true, nullptr},
        {"../a", true, nullptr},
        {"/..", true, nullptr},
        {"/../a", false, nullptr},
        {"/a/..", false, nullptr},
        {"/a/../b", false, nullptr},
        {"/a/../../etc/passwd", false, nullptr},
        {"/a/..//b", false, nullptr},
        {"/a/./../b", false, nullptr},
        {"//..", false, nullptr},
        {"/a/b/..", false, nullptr},
        {"/a\\..\\..\\etc", false, nullptr},
        {"\\..", true, nullptr},
        {std::string("/a\0b", 4), false, nullptr},
        {std::string("/a/\0/../x", 9), false, nullptr},
        {std::string("\0", 1), true, nullptr},
    };
    for (const PathCase& c : cases) {
        // A marker, not an empty string, because "" is a legitimate result when allowEmpty is set;
        // only a marker can show that a refusal leaves the output untouched.
        std::string out = "unchanged";
        // The size goes along because a plain C string would stop at the first NUL: "/a\0b" has 4
        // bytes but would be read as "/a", which is an accepted name.
        const char* refused =
            db_confine_path(c.name.data(), out, c.allowEmpty, static_cast<long>(c.name.size()));
        if (c.normalised) {
            EXPECT_EQ(nullptr, refused) << "'" << c.name << "'";
            EXPECT_EQ(c.normalised, out) << "'" << c.name << "'";
        } else {
            EXPECT_STREQ(String_Bad_Path.text, refused) << "'" << c.name << "'";
            EXPECT_EQ("unchanged", out) << "'" << c.name << "'";
        }
    }
    std::string out;
    EXPECT_STREQ(String_Bad_Path.text, db_confine_path(nullptr, out, true));
}

TEST(PathHelper, FullPathIsTheDataDirectoryFollowedByTheName)
{
    // The directory is a global, so the old value is put back at the end. The checks in between
    // are EXPECT ones, which carry on after a failure and so still reach that line.
    const char* saved = db_data_dir;
    db_data_dir = "/srv/data";
    std::string full = "unchanged";
    EXPECT_EQ(nullptr, db_client_full_path("/p//q/./r", full));
    EXPECT_EQ("/srv/data/p/q/r", full);
    EXPECT_EQ(nullptr, db_client_full_path("", full, true));
    EXPECT_EQ("/srv/data", full);
    // Refused, so full must still hold the result of the previous call.
    EXPECT_NE(nullptr, db_client_full_path("/p/../../x", full));
    EXPECT_EQ("/srv/data", full);
    EXPECT_EQ("/p/q", db_relative_name("/srv/data/p/q"));
    EXPECT_EQ("", db_relative_name("/srv/data"));
    // A shared prefix is not enough: "/srv/database/x" starts with "/srv/data", but no separator
    // follows there, so the name comes back whole.
    EXPECT_EQ("/srv/database/x", db_relative_name("/srv/database/x"));
    db_data_dir = saved;
}

TEST(LockNames, AreNormalisedButNeverRefused)
{
    EXPECT_EQ("/a/b", db_normalise_name("/a//./b/"));
    EXPECT_EQ("module lock", db_normalise_name("module lock"));
    // Here ".." passes through as ordinary text, whereas db_confine_path refuses it.
    EXPECT_EQ("x/../y", db_normalise_name("x/../y"));
    // The lock a File Open takes and the one its commit needs agree.
    std::string path;
    ASSERT_EQ(nullptr, db_confine_path("//proj/./m1000000.dt", path));
    EXPECT_EQ(db_normalise_name("//proj/./m1000000.dt"), path);
    // Normalising twice must change nothing, or a name taken from an earlier result would denote
    // another lock.
    EXPECT_EQ(path, db_normalise_name(path));
}

}  // namespace
