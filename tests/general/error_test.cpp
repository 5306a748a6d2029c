/*
 * Checks how reports are worded, where they are written and how the process ends for each severity
 * or signal. Severities that return are tested in this process through an error log file. Those
 * that end the process run in death-test children, where the exit status or signal and the whole
 * standard error text are compared. Each child calls Mess_Init itself, because the program name
 * and the signal handling have to be in place before anything is reported.
 */
#include "general/error.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "general/support/temp_dir.h"

namespace {

// Fatal signals would leave core files behind in the death-test children.
void noCoreFiles()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

class ReportTest : public ::testing::Test {
protected:
    // In this style the child runs the test binary afresh instead of continuing from a bare fork,
    // so threads of the parent cannot disturb it.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(ReportTest, ErrorGoesToTheErrorLogAndReturns)
{
    TempDir tmp;
    std::string path = tmp / "errors.log";
    // The old line must be gone at the end, which shows that the first report truncates the file.
    TempDir::writeFile(path, "left from an earlier run\n");
    errorLogFile = nullptr;
    EXPECT_FALSE(errorCheckLog(nullptr));

    Mess_Init("KORVACTL");
    errorLogFile = strdup(path.c_str());
    Mess_ReportNLS(nullptr, SEV_ERROR, "cannot open %s (%d)", __FILE__, __LINE__, "db", 5);
    // The percent sign travels as an argument, so it is printed and not read as a conversion.
    Mess_ReportNLS(nullptr, SEV_INFO, "%s", __FILE__, __LINE__, "100% done");
    Mess_ReportNLS(nullptr, SEV_WARNING, "careful", __FILE__, __LINE__);
    // Text handed over directly is written without severity letter or program name.
    EXPECT_TRUE(errorCheckLog("free text\n"));
    // Opened once, truncating; reports after it keep appending.
    EXPECT_EQ(TempDir::readFile(path),
              "-E- KORVACTL: cannot open db (5)\n-I- KORVACTL: 100% done\n-W- KORVACTL: careful\n"
              "free text\n");
}

TEST_F(ReportTest, FatalExitsWithTwoInternalWithThree)
{
    EXPECT_EXIT(
        {
            Mess_Init("KORVA_DB_SERVER");
            Mess_ReportNLS(nullptr, SEV_FATAL, "no data directory %s", __FILE__, __LINE__, "/x");
        },
        ::testing::ExitedWithCode(2), "^-F- KORVA_DB_SERVER: no data directory /x\n$");
    // An internal error hides its own message: "secret detail 1" must not appear, and the anchored
    // pattern leaves no room for it.
    EXPECT_EXIT(
        {
            Mess_Init("KORVA_DB_SERVER");
            Mess_ReportNLS(nullptr, SEV_INTERNAL, "secret detail %d", __FILE__, __LINE__, 1);
        },
        ::testing::ExitedWithCode(3),
        "^-F- KORVA_DB_SERVER: internal error, please submit a problem report\n$");
}

TEST_F(ReportTest, UnopenableErrorLogFallsBackToStandardError)
{
    // Status 5 would mean that errorCheckLog() claimed a usable log after the failed open. The
    // second report shows that the fallback lasts.
    EXPECT_EXIT(
        {
            Mess_Init("prog");
            errorLogFile = "/nonexistent-dir/errors.log";
            Mess_ReportNLS(nullptr, SEV_ERROR, "first", __FILE__, __LINE__);
            if (errorCheckLog(nullptr)) _exit(5);
            Mess_ReportNLS(nullptr, SEV_FATAL, "second", __FILE__, __LINE__);
        },
        ::testing::ExitedWithCode(2), "^-E- prog: first\n-F- prog: second\n$");
}

TEST_F(ReportTest, DumpCoreSeverityAborts)
{
    EXPECT_EXIT(
        {
            noCoreFiles();
            Mess_Init("prog");
            Mess_ReportNLS(nullptr, SEV_FATAL_DUMP_CORE, "giving up", __FILE__, __LINE__);
        },
        ::testing::KilledBySignal(SIGABRT), "^-F- prog: giving up\n$");
}

TEST_F(ReportTest, FatalSignalWritesItsLineAndKeepsTheDefaultAction)
{
    const struct {
        int sig;
        const char* line;
    } cases[] = {
        {SIGQUIT, "^-F- KORVA_DB_SERVER: Caught UNIX signal Quit\n$"},
        {SIGSEGV, "^-F- KORVA_DB_SERVER: Caught UNIX signal Segmentation fault\n$"},
        {SIGBUS, "^-F- KORVA_DB_SERVER: Caught UNIX signal Bus error\n$"},
    };
    // The process must die by the signal itself and not by an exit call, so that a parent still
    // sees the real cause.
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                noCoreFiles();
                Mess_Init("KORVA_DB_SERVER");
                raise(c.sig);
                _exit(0);  // not reached: the signal ends the process
            },
            ::testing::KilledBySignal(c.sig), c.line)
            << c.sig;
    }
}

TEST_F(ReportTest, SighupIsNotedAndTheProcessGoesOn)
{
    // By default either signal would end the process, so reaching "after" proves both are handled.
    // The text goes out through write() because _exit() does not flush stdio buffers.
    EXPECT_EXIT(
        {
            Mess_Init("prog");
            raise(SIGHUP);
            raise(SIGPIPE);  // ignored
            (void)!write(2, "after\n", 6);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^Got SIGHUP\nafter\n$");
}
