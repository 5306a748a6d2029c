/*
 * Exercises Logger against a file in a temporary directory, with the clock pinned and the zone set
 * to UTC, so that whole log texts can be compared byte for byte. The fixture installs the fixed
 * time source and the zone before a test body opens the log, and puts both back afterwards because
 * they are process-wide. Tests drive a logger through start, some writes and stop, then compare
 * the file with lines built by prefix(). The assertion test uses the shared logger instead, since
 * vrn_assert_fn takes no logger argument.
 */
#include "general/debug.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>

#include "general/korva_time.h"
#include "general/support/temp_dir.h"

using Debug::Logger;

namespace {

// 2026-01-01 00:00:00 UTC.
time_t fixedClock() { return 1767225600; }

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pointer refers to the environment itself, which setZone() overwrites a few lines on,
        // so the text has to be copied first.
        const char* tz = std::getenv("TZ");
        savedTz = tz ? tz : "";
        hadTz = tz != nullptr;
        ServerTime::setTimeSource(fixedClock);
        setZone("UTC0");
        logPath = tmp / "server.log";
    }
    void TearDown() override
    {
        ServerTime::setTimeSource(nullptr);
        if (hadTz)
            setZone(savedTz.c_str());
        else {
            // An unset TZ is not the same as an empty one, which is why hadTz is kept beside the
            // saved text.
            unsetenv("TZ");
            tzset();
        }
    }
    static void setZone(const char* zone)
    {
        // Setting the variable alone is not enough: tzset() makes the C library read the zone
        // again.
        setenv("TZ", zone, 1);
        tzset();
    }
    std::string log() const { return TempDir::readFile(logPath); }
    std::string prefix(const char* when) const
    {
        return std::string(when) + " (PID " + std::to_string(getpid()) + "): ";
    }

    TempDir tmp;
    std::string logPath;
    std::string savedTz;
    bool hadTz = false;
};

}  // namespace

TEST_F(LoggerTest, LinePrefixIsLocalDateTimeAndPid)
{
    Logger logger;
    ASSERT_EQ(logger.start(logPath.c_str(), 5), nullptr);
    logger.writeLn(3, "hello %d", 7);
    setZone("EST5");  // local time follows the zone: five hours behind
    logger.writeLn(3, "%s", "east");
    logger.stop();
    // The fixed time is midnight UTC on January 1, so five hours back is 19:00 on December 31 and
    // the year changes too. The closing line is written while EST5 is still in force and carries
    // the same earlier time.
    EXPECT_EQ(log(), prefix("01/01/26 00:00:00") + "hello 7\n" + prefix("12/31/25 19:00:00") +
                         "east\n" + prefix("12/31/25 19:00:00") + "Logging stopped\n");
}

TEST_F(LoggerTest, PartsOfALineJoinWithoutSecondPrefix)
{
    Logger logger;
    ASSERT_EQ(logger.start(logPath.c_str(), 1), nullptr);
    logger.write(1, "a=%d", 1);
    // Continued parts are appended as they are. No call adds a newline for write(), so the last
    // part has to bring it.
    logger.writeContinued(1, ", b=%s", "two");
    logger.writeContinued(1, "\n");
    logger.writeLn(2, "dropped");  // above the level
    logger.stop();
    EXPECT_EQ(log(), prefix("01/01/26 00:00:00") + "a=1, b=two\n" + prefix("01/01/26 00:00:00") +
                         "Logging stopped\n");
}

TEST_F(LoggerTest, LevelsDecideWhatIsWritten)
{
    Logger logger;
    ASSERT_EQ(logger.start(logPath.c_str(), 0), nullptr);
    EXPECT_EQ(logger.getLevel(), 0u);
    logger.writeLn(Logger::LogMinimal, "minimal at 0");
    logger.writeLn(Logger::LogAlways, "always at 0");
    // The level rises from 0 to 1 before the message is logged. At the old level a level 1 line
    // would have been dropped, as "minimal at 0" was.
    logger.setLevel(1);  // its own line is at level 1, so it shows
    logger.writeLn(Logger::LogMinimal, "minimal at 1");
    logger.writeLn(20, "twenty at 1");
    // The logged text shows the value passed in, -1, while getLevel() reports 1. The next line, at
    // level 2, is therefore dropped.
    logger.setLevel(Logger::LogAlways);
    EXPECT_EQ(logger.getLevel(), 1u);
    logger.writeLn(2, "two at 1");
    logger.setLevel(20);
    logger.writeLn(20, "twenty at 20");
    // Starting again on the file already open keeps what was written and changes the level from 20
    // without logging a line about it.
    EXPECT_EQ(logger.start(logPath.c_str(), Logger::LogAlways), nullptr);
    EXPECT_EQ(logger.getLevel(), 1u);
    logger.stop();

    std::string p = prefix("01/01/26 00:00:00");
    EXPECT_EQ(log(), p + "always at 0\n" + p + "Logging level set to 1\n" + p + "minimal at 1\n" +
                         p + "Logging level set to -1\n" + p + "Logging level set to 20\n" + p +
                         "twenty at 20\n" + p + "Logging stopped\n");
}

TEST_F(LoggerTest, WithoutAFileLinesGoToStandardError)
{
    Logger logger;
    ASSERT_EQ(logger.start(logPath.c_str(), 1), nullptr);
    logger.writeLn(1, "to file");
    EXPECT_EQ(logger.start(nullptr, 1), nullptr);  // closes the file
    testing::internal::CaptureStderr();
    logger.writeLn(1, "to stderr");
    logger.stop();  // no file: nothing to say
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, prefix("01/01/26 00:00:00") + "to stderr\n");
    EXPECT_EQ(log(), prefix("01/01/26 00:00:00") + "to file\n");

    // Opening fails because the parent directories do not exist. The returned message holds the
    // path on a line of its own, and later lines still go to standard error.
    std::string bad = tmp / "no/such/dir/log";
    char* failure = logger.start(bad.c_str(), 1);
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(std::string(failure).find("\n" + bad), std::string::npos);
    testing::internal::CaptureStderr();
    logger.writeLn(1, "still stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              prefix("01/01/26 00:00:00") + "still stderr\n");
}

TEST_F(LoggerTest, AssertionsAreLoggedLiterallyAndReturn)
{
    Logger* shared = Logger::getLogger();
    EXPECT_EQ(shared, Logger::getLogger());
    ASSERT_EQ(shared->start(logPath.c_str(), 0), nullptr);
    // The text contains percent signs on purpose: used as a format, "%s" would fetch an argument
    // that does not exist. The logger runs at level 0, so assertions get through even there.
    vrn_assert_fn("width % 100%s == 0", "table.cpp", 42);
    vrn_assert_fn(nullptr, "other.cpp", 7);
    int n = 3;
    vrn_assert(n == 4);
    // The shared logger outlives this test, so its file is closed before the fixture removes the
    // directory.
    shared->stop();
    std::string p = prefix("01/01/26 00:00:00");
    std::string text = log();
    std::string first = p + "ASSERTION FAILED, Line 42, table.cpp: width % 100%s == 0\n" + p +
                        "ASSERTION FAILED, Line 7, other.cpp: No information available.\n";
    // The first two lines are known exactly. The third gets its line number and path from the
    // macro, so it is matched by pattern.
    ASSERT_EQ(text.substr(0, first.size()), first);
    EXPECT_TRUE(
        std::regex_match(text.substr(first.size()),
                         std::regex(".*: ASSERTION FAILED, Line [0-9]+, .*debug_test.cpp: n == 4\n"
                                    ".*: Logging stopped\n")))
        << text;
}
