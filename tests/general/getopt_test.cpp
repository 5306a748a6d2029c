/*
 * Tests the command-line scanner together with the settings lookup that reads what it stored.
 * getOpt() keeps its place and the values it found between calls, so the fixture resets both
 * around each test. scan() calls it until -1 and returns the code and value pairs, while setting()
 * asks getEnvLiteral(), where a stored option wins over the environment. The death tests cover the
 * scans that end the process: ambiguous names, unknown options and help.
 */
#include "general/getopt.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "general/simple_globals.h"
#include "general/strings.h"

namespace {

// Options without a letter have codes from 1000 up, beyond the range of a character, so they
// cannot collide with a letter code.
enum { LOGLEVEL = 1000, CERTDB = 1001, VERBOSE = 'v' };

// The last column is 1 when the option takes a value, and the row with a null name ends the table.
// "Verbose" has a capital because names match in either case; the usage text prints it in small
// letters.
const getOptTable serverTable[] = {
    {'p', "port", 1},      {'l', "logfile", 1},     {LOGLEVEL, "loglevel", 1},
    {CERTDB, "certdb", 1}, {VERBOSE, "Verbose", 0}, {0, nullptr, 0},
};

// Owns the argument texts for one scan.
struct Args {
    std::vector<std::string> texts;
    // Points into texts, so a copied Args would still refer to the strings of the original.
    std::vector<char*> argv;
    explicit Args(std::vector<std::string> words) : texts(std::move(words))
    {
        // The program name goes in before any address is taken, since inserting later could move
        // the strings. The closing null is not counted by argc().
        texts.insert(texts.begin(), "korvad");
        for (std::string& t : texts) argv.push_back(&t[0]);
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(texts.size()); }
};

struct Seen {
    int code;
    std::string value;  // "(null)" when no value
    bool operator==(const Seen& o) const { return code == o.code && value == o.value; }
};
// Lets a failed comparison print readable pairs such as "112:5000" for 'p'.
std::ostream& operator<<(std::ostream& os, const Seen& s) { return os << s.code << ":" << s.value; }

class GetOpt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This name appears in messages and is also the prefix for settings: "port" is looked up
        // as "KORVAport" first.
        pident = "KORVA";
        getOptRestart();
        endOpts();
    }
    void TearDown() override
    {
        getOptRestart();
        endOpts();
    }

    // Scans the whole vector, then once more to see that the end stays.
    static std::vector<Seen> scan(Args& args, const getOptTable* table = serverTable,
                                  unsigned lenient = 1)
    {
        std::vector<Seen> seen;
        // Bounds the loop in case the scanner does not reach its end.
        for (int guard = 0; guard < 20; guard++) {
            // Starts as a non-null marker that must not be read, so "(null)" appears only when
            // getOpt() itself cleared the pointer.
            char* value = reinterpret_cast<char*>(1);
            int code = getOpt(args.argc(), args.argv.data(), pident, table, &value, lenient);
            seen.push_back({code, value ? value : "(null)"});
            if (code == -1) break;
        }
        char* value = nullptr;
        EXPECT_EQ(getOpt(args.argc(), args.argv.data(), pident, table, &value, lenient), -1);
        return seen;
    }

    static std::string setting(const char* name, unsigned literal = 0)
    {
        // The caller owns the returned text, so it is copied before being released.
        char* text = getEnvLiteral(name, literal);
        std::string result = text ? text : "(null)";
        Str_Delete_Ex(nullptr, text);
        return result;
    }
};

TEST_F(GetOpt, ScansOptionsByLetterAndByCaseInsensitivePrefix)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<Seen> expected;
    };
    const Seen end{-1, "(null)"};
    // "-logf" fits only logfile, and "-po" fits port but has no value after it, which ends the
    // scan. In the "-zz" case "-P" is unknown and takes no value, so the word "2" stops the scan
    // after two zero codes.
    const std::vector<Case> cases = {
        {{"-p", "5000", "extra", "-l", "x"}, {{'p', "5000"}, end}},  // a word ends the scan
        {{"-logf", "a.log", "-LOGLEVEL", "3"}, {{'l', "a.log"}, {LOGLEVEL, "3"}, end}},
        {{"/port", "1", "-v", "-verb"},
         {{'p', "1"}, {VERBOSE, "(null)"}, {VERBOSE, "(null)"}, end}},
        {{"-po"}, {end}},           // value missing
        {{"-", "-p", "1"}, {end}},  // a lone "-" ends it
        {{"/", "-p", "1"}, {end}},
        // lenient: unknown options are consumed; letters are case-sensitive
        {{"-zz", "-P", "2"}, {{0, "(null)"}, {0, "(null)"}, end}},
        {{}, {end}},
    };
    for (const Case& c : cases) {
        // The scanner remembers its position, which belongs to the argument vector of the previous
        // case.
        getOptRestart();
        Args args(c.args);
        EXPECT_EQ(scan(args), c.expected) << "args[0] " << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST_F(GetOpt, ExactNameWinsOverLongerNamesWithThatPrefix)
{
    const getOptTable table[] = {
        {'l', "logfile", 1}, {LOGLEVEL, "loglevel", 1}, {'g', "log", 0}, {0, nullptr, 0}};
    // "log" also begins logfile and loglevel, yet the exact name wins in either case. "-logl" is
    // no full name and fits only loglevel.
    Args args({"-LOG", "-logl", "9", "-log"});
    EXPECT_EQ(
        scan(args, table),
        (std::vector<Seen>{{'g', "(null)"}, {LOGLEVEL, "9"}, {'g', "(null)"}, {-1, "(null)"}}));
}

TEST_F(GetOpt, LaterValueReplacesAndReleasesTheEarlierOne)
{
    // Holding a reference of its own keeps the pooled text alive, so its count can be read both
    // before and after the scan.
    char* one = Str_Save_Ex(nullptr, "first-value");
    long before = Str_PoolCount(one);
    Args args({"-p", "first-value", "-port", "second-value"});
    std::vector<Seen> seen = scan(args);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(Str_PoolCount(one), before);  // the store gave its reference back
    EXPECT_EQ(setting("port"), "second-value");
    // Values are stored under the prefix and the option name in capitals, whether "-p" or "-port"
    // was typed.
    EXPECT_EQ(setting("KORVAPORT", 1), "second-value");  // the stored key, exactly
    Str_Delete_Ex(nullptr, one);
}

TEST_F(GetOpt, SettingsComeFromOptionsThenEnvironment)
{
    setenv("KORVAport", "6000", 1);
    setenv("port", "7000", 1);
    setenv("loglevel", "4", 1);
    EXPECT_EQ(setting("port"), "6000");       // prefixed name first
    EXPECT_EQ(setting("KORVAport"), "6000");  // prefix given already
    EXPECT_EQ(setting("loglevel"), "4");      // then the plain name
    EXPECT_EQ(setting("port", 1), "7000");    // literal: exactly that name
    EXPECT_EQ(setting("nosuchsetting"), "(null)");

    Args args({"-p", "5000"});
    // Only the side effect matters here: the scan stores 5000 for the lookups below.
    scan(args);
    EXPECT_EQ(setting("port"), "5000");  // the command line wins
    EXPECT_EQ(setting("PORT"), "5000");
    EXPECT_EQ(setting("port", 1), "7000");  // literal keys are not prefixed

    pident = nullptr;  // no prefix: literal lookup
    EXPECT_EQ(setting("port"), "7000");
    pident = "KORVA";
    unsetenv("KORVAport");
    unsetenv("port");
    unsetenv("loglevel");
}

TEST_F(GetOpt, CertificateDatabaseFallsBackToHome)
{
    // Copied because setenv() may invalidate the pointer that getenv() returned.
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", "/some/home", 1);
    char* text = getCertDBEnvLiteral();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/some/home");
    Str_Delete_Ex(nullptr, text);

    Args args({"-certdb", "/keys"});
    scan(args);
    text = getCertDBEnvLiteral();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "/keys");
    Str_Delete_Ex(nullptr, text);
    setenv("HOME", home.c_str(), 1);
}

TEST_F(GetOpt, LocalDataDefaultsToTheLocalTempDirectoryAndIsExported)
{
    // A real directory is needed, since the lookup creates the default path below HOME.
    char dir[] = "/tmp/korva-getopt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", dir, 1);
    // A value under either name would be found before the default is tried.
    unsetenv("LOCALDATA");
    unsetenv("KORVALOCALDATA");

    const std::string expected = std::string(dir) + "/Sarnoval/KORVA/Temp";
    EXPECT_EQ(setting("LOCALDATA"), expected);
    struct stat st;
    EXPECT_EQ(stat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The lookup also put its result into the environment, so it has to be unset again before
    // later tests.
    ASSERT_NE(getenv("LOCALDATA"), nullptr);
    EXPECT_EQ(std::string(getenv("LOCALDATA")), expected);

    unsetenv("LOCALDATA");
    setenv("HOME", home.c_str(), 1);
    // The innermost directory goes first because rmdir() refuses one that is not empty.
    rmdir(expected.c_str());
    rmdir((std::string(dir) + "/Sarnoval/KORVA").c_str());
    rmdir((std::string(dir) + "/Sarnoval").c_str());
    rmdir(dir);
}

using GetOptDeathTest = GetOpt;

TEST_F(GetOptDeathTest, AmbiguousPrefixEndsWithStatusOne)
{
    // "log" begins two names in the table and equals neither, so there is no exact match to settle
    // it.
    Args args({"-log", "x"});
    EXPECT_EXIT(scan(args), testing::ExitedWithCode(1),
                "-E- KORVA: command line parameter \"-log\" is ambiguous \\(loglevel/logfile\\)");
}

TEST_F(GetOptDeathTest, UnknownOptionEndsWithStatusOneUnlessLenient)
{
    // The zero passed to scan() turns leniency off; with the default, "-zz" would just give code
    // 0.
    Args args({"-zz"});
    EXPECT_EXIT(scan(args, serverTable, 0), testing::ExitedWithCode(1),
                "-E- KORVA: unknown command line parameter \"-zz\"");
}

TEST_F(GetOptDeathTest, HelpPrintsTheUsageAndEndsWithStatusZero)
{
    // Brackets are escaped because this is a regular expression. Options with a numeric code show
    // no letter form, and the final anchor rules out further output.
    const char* usage =
        "-I- KORVA: legal command line parameters:\n"
        "\t-p -port \\[string\\]\n"
        "\t-l -logfile \\[string\\]\n"
        "\t-loglevel \\[string\\]\n"
        "\t-certdb \\[string\\]\n"
        "\t-v -verbose \n$";
    // Any beginning of "help" works, in either case and with a slash too. The scan ends there, so
    // "-p" is not reached.
    for (const char* help : {"-h", "-he", "-HEL", "-help", "/Help"}) {
        getOptRestart();
        Args args({help, "-p", "1"});
        EXPECT_EXIT(scan(args), testing::ExitedWithCode(0), usage) << help;
    }
}

}  // namespace
