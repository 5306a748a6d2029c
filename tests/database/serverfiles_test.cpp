// The server's own files: settings, the administrator password record, the
// one-server record and the counter files.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/lockable.h"
#include "database/tokens.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;
using korvatest::exists;
using korvatest::readWhole;
using korvatest::writeWhole;

namespace {

// The hand-written files below begin with this line. The password record test shows that content
// without such a header is refused.
const char* const kPlainHeader = "TXTDATA Version:8, Build:93685 test Mon Dec 21 10:00:00 2026\n";

// The code under test works on process-wide variables, so each test points them at its own
// temporary directory and empties the settings before and after. The directory is a member of the
// fixture and outlives both the test body and TearDown.
class ServerFilesTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;
    korvatest::TestSessionHooks hooks;
    Process session;
    const char* savedDataDir = nullptr;

    void SetUp() override
    {
        savedDataDir = db_data_dir;
        // Only the pointer is stored, so the path string inside dir must stay unchanged for as
        // long as the variable points to it.
        db_data_dir = dir.path().c_str();
        settings.clear();
        // A pause of one millisecond between lock attempts keeps the tests that meet a held lock
        // short.
        sys_unix_lock_retry_pause_ms = 1;
    }
    void TearDown() override
    {
        // The old pointer is put back before dir is destroyed, or the variable would point into
        // freed memory.
        db_data_dir = savedDataDir;
        settings.clear();
    }
    std::string file(const std::string& name) { return dir.file("/" + name); }

    // No temporary file is ever left behind in the data directory.
    void expectNoLeftovers()
    {
        std::list<std::string> names;
        std::string pattern = dir.path() + "/*tmp*";
        EXPECT_EQ(0, sys_unix_file_count(pattern, names));
    }
};

// ---- settings ----------------------------------------------------------------

TEST_F(ServerFilesTest, SettingsRoundTripAndAreWrittenPrivately)
{
    settings["dcnEnabled"] = "True";
    // The value holds the characters that have a meaning in the token format, so the round trip
    // works only if they are escaped on writing and restored on reading.
    settings["urlPrefix"] = "https://host/<path> \\ with specials";
    settings["empty"] = "";
    const auto written = settings;
    ASSERT_EQ(nullptr, db_saveSettings());
    struct stat st;
    ASSERT_EQ(0, stat(file("server_settings.dtc").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    expectNoLeftovers();

    settings.clear();
    ASSERT_EQ(nullptr, db_readSettings());
    // Whole maps are compared, so a lost, added or changed setting fails the test, the empty value
    // included.
    EXPECT_EQ(written, settings);

    // Saving an empty store leaves a file that reads as no settings.
    settings.clear();
    ASSERT_EQ(nullptr, db_saveSettings());
    settings["stale"] = "x";
    settings.erase("stale");
    ASSERT_EQ(nullptr, db_readSettings());
    EXPECT_TRUE(settings.empty());
}

TEST_F(ServerFilesTest, AFullDiskLeavesTheOldSettingsWhole)
{
    settings["kept"] = "old value";
    ASSERT_EQ(nullptr, db_saveSettings());
    const std::string before = readWhole(file("server_settings.dtc"));
    // The limit is set in a child because it applies to a whole process and, once lowered, would
    // spoil the later tests.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file size limit stands in for a disk that fills up mid-write.
        signal(SIGXFSZ, SIG_IGN);
        // Past 64 bytes a write fails. With the signal ignored the process gets an error from
        // write instead of being killed, which is the path under test.
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Compression would shrink the 100000 equal letters to a small part of their size, so it
        // is switched off to make sure that the write runs into the limit.
        CompressData = false;
        settings["big"] = std::string(100000, 'x');
        // db_saveSettings returns null on success, so the child exits with 0 only if the save
        // reported its failure.
        _exit(db_saveSettings() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the failed save was reported as success";
    EXPECT_EQ(before, readWhole(file("server_settings.dtc")));
    expectNoLeftovers();
    settings.clear();
    ASSERT_EQ(nullptr, db_readSettings());
    EXPECT_EQ("old value", settings["kept"]);
}

TEST_F(ServerFilesTest, MissingSettingsFileMeansNoSettings)
{
    EXPECT_EQ(nullptr, db_readSettings());
    EXPECT_TRUE(settings.empty());
}

TEST_F(ServerFilesTest, ReadingSkipsUnknownTokensAndStopsAtANameWithoutValue)
{
    // The unknown Junk token is passed over and a gets its value 1. The name b is followed by
    // something other than a value, which ends the reading without an error, so c is never reached
    // and one setting remains.
    writeWhole(file("server_settings.dtc"),
               std::string(kPlainHeader) +
                   "<Junk <1> >\n<OptionName <a> > <OptionVal <1> >\n"
                   "<OptionName <b> > <Other <x> >\n<OptionName <c> > <OptionVal <3> >\n");
    ASSERT_EQ(nullptr, db_readSettings());
    ASSERT_EQ(1u, settings.size());
    EXPECT_EQ("1", settings["a"]);
}

TEST_F(ServerFilesTest, InitialiseTakesTheDataDirectoryAndReadsTheSettings)
{
    settings["fromFile"] = "yes";
    ASSERT_EQ(nullptr, db_saveSettings());
    settings.clear();
    // The slashes at the end of the directory must be gone after the start, as the comparison with
    // the plain path shows.
    const std::string withSlashes = dir.path() + "//";
    setenv("SERVERDATA", withSlashes.c_str(), 1);
    setenv("KORVA_ARCHIVE_LOCATION", "/archives", 1);
    const char* savedArchive = db_archive_data_dir;
    // Cleared first, so that the value checked below can only have come from the environment.
    db_archive_data_dir = nullptr;
    EXPECT_EQ(nullptr, db_initialise(nullptr, nullptr));
    EXPECT_EQ(dir.path(), db_data_dir);
    ASSERT_NE(nullptr, db_archive_data_dir);
    EXPECT_STREQ("/archives", db_archive_data_dir);
    EXPECT_EQ("yes", settings["fromFile"]);
    unsetenv("SERVERDATA");
    unsetenv("KORVA_ARCHIVE_LOCATION");
    // TearDown restores the data directory only, so the archive directory and the environment are
    // put back here.
    db_archive_data_dir = savedArchive;
}

TEST_F(ServerFilesTest, SettingValueLookup)
{
    settings["x"] = "1";
    std::string v = "junk";
    EXPECT_TRUE(db_setting_value("x", v));
    EXPECT_EQ("1", v);
    EXPECT_FALSE(db_setting_value("y", v));
    // A failed lookup clears the caller's string, so the value found before cannot be taken for
    // this one.
    EXPECT_EQ("", v);
}

TEST_F(ServerFilesTest, AtomicWriteReplacesWholeOrNotAtAll)
{
    writeWhole(file("f"), "old");
    // The length is given because the content holds a NUL, at which a plain C string would end.
    ASSERT_EQ(nullptr, db_write_atomic(file("f"), std::string("new\0\n", 5)));
    EXPECT_EQ(std::string("new\0\n", 5), readWhole(file("f")));
    // A directory that does not exist: nothing is made and the error said.
    EXPECT_NE(nullptr, db_write_atomic(file("nodir/f"), "x"));
    EXPECT_FALSE(exists(file("nodir")));
    expectNoLeftovers();
}

// ---- password record -------------------------------------------------------------

TEST_F(ServerFilesTest, MissingPasswordRecordMeansNoPassword)
{
    // The 7 shows that the flag is really set to 0. A missing record is no error, unlike a record
    // that is there but cannot be read.
    unsigned ok = 7;
    unsigned legacy = 0;
    EXPECT_EQ(nullptr, db_password_info(1, &ok, &legacy));
    EXPECT_EQ(0u, ok);
    EXPECT_EQ(0u, legacy);
}

TEST_F(ServerFilesTest, PasswordRecordRoundTripsForManySalts)
{
    // The fixed seed gives the same passwords on every run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 150; ++round) {
        std::string password;
        const int length = 1 + static_cast<int>(rng() % 40);
        // The password bytes run from 1 to 255 and include the token characters, but leave out
        // zero.
        for (int i = 0; i < length; ++i) password += static_cast<char>(1 + rng() % 255);
        ASSERT_EQ(nullptr, db_make_password_digest(password));
        // The salt must hold no zero byte.
        EXPECT_EQ(nullptr, std::memchr(dbasepasswdseed, 0, sizeof dbasepasswdseed));
        unsigned char seed[32];
        unsigned char hash[1000];
        std::memcpy(seed, dbasepasswdseed, sizeof seed);
        std::memcpy(hash, dbasepasswdhash, sizeof hash);

        unsigned ok = 0;
        ASSERT_EQ(nullptr, db_password_info(0, &ok, nullptr));
        EXPECT_EQ(1u, ok);
        // The arrays are overwritten so that the right contents can only come from the file. They
        // are compared in full, so the bytes after the 20 of the digest must be restored as well.
        std::memset(dbasepasswdseed, 0xEE, sizeof dbasepasswdseed);
        std::memset(dbasepasswdhash, 0xEE, sizeof dbasepasswdhash);
        unsigned legacy = 0;
        ASSERT_EQ(nullptr, db_password_info(1, &ok, &legacy));
        EXPECT_EQ(1u, ok);
        EXPECT_EQ(0u, legacy);
        ASSERT_EQ(0, std::memcmp(seed, dbasepasswdseed, sizeof seed)) << round;
        ASSERT_EQ(0, std::memcmp(hash, dbasepasswdhash, sizeof hash)) << round;
        // The stored digest checks the password, and only it.
        const std::string digest = db_password_digest(password, dbasepasswdseed);
        EXPECT_EQ(20u, digest.size());
        EXPECT_EQ(0, std::memcmp(digest.data(), dbasepasswdhash, digest.size()));
        EXPECT_NE(digest, db_password_digest(password + "x", dbasepasswdseed));
    }
    struct stat st;
    ASSERT_EQ(0, stat(file("dbdata.dtc").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    expectNoLeftovers();
}

TEST_F(ServerFilesTest, LegacyRecordIsReportedAndReadsNoDigest)
{
    writeWhole(file("dbdata.dtc"), std::string(kPlainHeader) + "<AdmPass <x> >\n");
    // The digest is zeroed first, so its first byte still being 0 at the end shows that nothing
    // was copied from the old kind of record.
    std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    unsigned ok = 0;
    unsigned legacy = 0;
    EXPECT_EQ(nullptr, db_password_info(1, &ok, &legacy));
    EXPECT_EQ(1u, ok);
    EXPECT_EQ(1u, legacy);
    EXPECT_EQ(0, dbasepasswdhash[0]);
}

TEST_F(ServerFilesTest, UnreadablePasswordRecordRefusesRights)
{
    // Each of these is a record that exists but gives no usable digest with its salt. The last
    // digest has 1200 characters, more than the 1000 bytes that the round trip test copies from
    // the array.
    const std::string bad[] = {
        "",                                                    // empty
        "garbage",                                             // no header
        std::string(kPlainHeader) + "<Other <1> >\n",          // nothing usable
        std::string(kPlainHeader) + "<AdmPassHash <abc> >\n",  // digest without salt
        std::string(kPlainHeader) + "<AdmPassHash <",          // cut short
        std::string(kPlainHeader) + "<AdmPassHash <" + std::string(1200, 'a') +
            "> >\n<AdmPassSeed <s> >\n",  // digest too long
    };
    for (const std::string& content : bad) {
        writeWhole(file("dbdata.dtc"), content);
        // The flag starts at 1, so a reader that returned early without setting it would be
        // caught.
        unsigned ok = 1;
        EXPECT_NE(nullptr, db_password_info(1, &ok, nullptr)) << content.substr(0, 60);
        EXPECT_EQ(0u, ok);
    }
    // A record in place that cannot be opened at all.
    ASSERT_EQ(0, unlink(file("dbdata.dtc").c_str()));
    // A directory in the record's place exists but cannot be read as a file, so this must not be
    // taken for a missing record, which would mean that no password is set.
    ASSERT_EQ(0, mkdir(file("dbdata.dtc").c_str(), 0700));
    unsigned ok = 1;
    EXPECT_NE(nullptr, db_password_info(1, &ok, nullptr));
    EXPECT_EQ(0u, ok);
}

// ---- the one-server record ---------------------------------------------------------

// A listening socket on a free loopback port; the port, or -1.
int listenOnFreePort(int* fd)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    // The port is left at zero, which lets the system choose a free one; getsockname then tells
    // which.
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(*fd, 4) != 0 || getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

TEST_F(ServerFilesTest, SecondClaimIsRefusedAndARestartAfterADeadServerSucceeds)
{
    // The child passes its port through the pipe after its claim is made, so the parent's read
    // also waits for the claim.
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first server: listens, claims the directory, then waits.
        int lfd = -1;
        int port = listenOnFreePort(&lfd);
        const char* claimed = port > 0 ? db_exclusive_attempt("127.0.0.1", port) : "no port";
        // A null result means that the claim succeeded. In the other case -1 is sent, and the
        // parent's check for a positive port stops the test.
        int answer = claimed ? -1 : port;
        if (write(fds[1], &answer, sizeof answer) != sizeof answer) _exit(1);
        // The child keeps its listening socket open until it is killed, so to the parent it looks
        // like a running server.
        pause();
        _exit(0);
    }
    // With its own copy of the write end closed, the parent's read ends if the child dies early,
    // instead of waiting for ever.
    close(fds[1]);
    int port = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof port), read(fds[0], &port, sizeof port));
    close(fds[0]);
    ASSERT_GT(port, 0);
    const std::string record = readWhole(file("servdata.dtc"));
    EXPECT_FALSE(record.empty());

    // Our own address while the first server still answers.
    const char* refused = db_exclusive_attempt("127.0.0.1", port);
    ASSERT_NE(nullptr, refused);
    // rfind with position 0 finds the text only at the very start, so this checks the beginning of
    // the message and leaves the rest open.
    EXPECT_EQ(0, std::string(refused).rfind(
                     "Database locked by server " + std::to_string(port) + "@127.0.0.1 on ", 0))
        << refused;
    // Another port is refused whether or not anything answers.
    refused = db_exclusive_attempt("127.0.0.1", port + 1 > 65535 ? 1 : port + 1);
    EXPECT_NE(nullptr, refused);
    // A refused claim must leave the record of the running server as it was.
    EXPECT_EQ(record, readWhole(file("servdata.dtc")));

    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure that its socket is closed before the next claim tests
    // whether anything still answers on that port.
    waitpid(child, &status, 0);

    // The first server died: its record is stale and the claim succeeds.
    EXPECT_EQ(nullptr, db_exclusive_attempt("127.0.0.1", port));
    EXPECT_EQ(nullptr, db_exclusive_quit());
    EXPECT_FALSE(exists(file("servdata.dtc")));
    // No record at all: the claim writes one.
    EXPECT_EQ(nullptr, db_exclusive_attempt("127.0.0.1", port));
    EXPECT_TRUE(exists(file("servdata.dtc")));
    struct stat st;
    ASSERT_EQ(0, stat(file("servdata.dtc").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ServerFilesTest, AnotherServerRunningAtSeesAListener)
{
    int lfd = -1;
    int port = listenOnFreePort(&lfd);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(anotherServerRunningAt("127.0.0.1", port));
    EXPECT_TRUE(anotherServerRunningAt("localhost", port));
    // With the listener closed the same port must count as free, and a null host is answered with
    // false.
    close(lfd);
    EXPECT_FALSE(anotherServerRunningAt("127.0.0.1", port));
    EXPECT_FALSE(anotherServerRunningAt(nullptr, port));
}

// ---- counters ------------------------------------------------------------------------

class CounterTest : public ServerFilesTest {
protected:
    void SetUp() override
    {
        // The base sets the data directory first; the lock and file lists are then started afresh
        // for each test.
        ServerFilesTest::SetUp();
        serv_initLockList();
        serv_initFileList();
    }
    void TearDown() override
    {
        // The session's files and locks are given up while the data directory is still the
        // temporary one, so the base's TearDown must come last.
        db_clear_cache_(&session);
        serv_abandonAllLocks(&session);
        ServerFilesTest::TearDown();
    }
    // The name ends before the suffix. The tests look for dtc as the current file, dtn as the one
    // not yet committed and dtb as the copy before the last commit.
    std::string base() { return file("cnt."); }
    void store(const std::string& body)
    {
        writeWhole(base() + "dtc", std::string(kPlainHeader) + body);
    }
    // An increment of 0 only reads, a positive one draws a number and moves the counter on, and -1
    // stores the number passed in.
    const char* draw(int increment, int* number)
    {
        return db_fget_next_locked_number(base().c_str(), "w1", "w2", "w3", increment, "Count",
                                          "OldCount", number, &session);
    }
};

TEST_F(CounterTest, ReadOnlyGivesTheStoredValueAndWritesNothing)
{
    store("<Count <41> >\n");
    int n = 0;
    ASSERT_EQ(nullptr, draw(0, &n));
    EXPECT_EQ(41, n);
    EXPECT_FALSE(exists(base() + "dtn"));
    // With no Count in the file the value is taken from OldCount, the second name given.
    store("<OldCount <17> >\n");
    ASSERT_EQ(nullptr, draw(0, &n));
    EXPECT_EQ(17, n);
}

TEST_F(CounterTest, AValueThatDoesNotParseIsAnError)
{
    // The third value is a proper number but does not fit in 32 bits. All three must fail in every
    // mode, reading included, and leave the caller's number alone.
    const std::string bad[] = {"<Count <abc> >\n", "<Count <> >\n", "<Count <99999999999> >\n"};
    for (const std::string& body : bad) {
        store(body);
        for (int increment : {0, 1, -1}) {
            int n = 555;
            EXPECT_NE(nullptr, draw(increment, &n)) << body << increment;
            EXPECT_EQ(555, n);
            EXPECT_FALSE(exists(base() + "dtn"));
        }
    }
}

// A file holding neither token name is not this counter: nothing is written
// and the caller's number comes back as it was, whatever the increment.
TEST_F(CounterTest, AFileUnderAnotherNameLeavesTheNumberAsItWas)
{
    for (const std::string body : {"<Other <5> >\n", "<Value <8> >\n", ""}) {
        store(body);
        for (int increment : {0, 1, -1}) {
            int n = 77;
            const char* failed = draw(increment, &n);
            EXPECT_EQ(nullptr, failed) << body << increment << ": " << failed;
            EXPECT_EQ(77, n);
            EXPECT_FALSE(exists(base() + "dtn"));
            EXPECT_EQ(std::string(kPlainHeader) + body, readWhole(base() + "dtc"));
        }
    }
}

TEST_F(CounterTest, MissingCounterIsAnErrorForAnIncrement)
{
    int n = 3;
    EXPECT_NE(nullptr, draw(1, &n));
    EXPECT_EQ(3, n);
    EXPECT_NE(nullptr, draw(0, &n));
}

TEST_F(CounterTest, OverflowIsRefused)
{
    // This is the largest signed 32-bit value, so the next one cannot be held and the draw is
    // refused before a new file is made.
    store("<Count <2147483647> >\n");
    int n = 0;
    EXPECT_NE(nullptr, draw(1, &n));
    EXPECT_FALSE(exists(base() + "dtn"));
}

TEST_F(CounterTest, DrawingTwiceGivesConsecutiveNumbers)
{
    store("<OldCount <41> >\n");
    // A draw hands out the stored value and stores the next: the first gives 41 and leaves 42, the
    // second gives 42 and leaves 43, which the reading at the end finds.
    for (int expected : {41, 42}) {
        int n = 0;
        const char* failed = draw(1, &n);
        ASSERT_EQ(nullptr, failed) << failed;
        EXPECT_EQ(expected, n);
        // The new value is current before anyone is told the number.
        EXPECT_FALSE(session.deferredCloseCache);
        EXPECT_FALSE(exists(base() + "dtn"));
    }
    int n = 0;
    ASSERT_EQ(nullptr, draw(0, &n));
    EXPECT_EQ(43, n);
    EXPECT_TRUE(exists(base() + "dtb"));  // the copy before the last commit
}

TEST_F(CounterTest, StoringNeverLowersTheValue)
{
    store("<Count <41> >\n");
    // The file already holds 41, so storing 30 changes nothing and the caller gets the 41 back.
    // Storing 50 afterwards does raise it.
    int n = 30;
    ASSERT_EQ(nullptr, draw(-1, &n));
    EXPECT_EQ(41, n);
    n = 50;
    ASSERT_EQ(nullptr, draw(-1, &n));
    n = 0;
    ASSERT_EQ(nullptr, draw(0, &n));
    EXPECT_EQ(50, n);
    // A missing counter is created by a store.
    ASSERT_EQ(0, unlink((base() + "dtc").c_str()));
    n = 7;
    ASSERT_EQ(nullptr, draw(-1, &n));
    n = 0;
    ASSERT_EQ(nullptr, draw(0, &n));
    EXPECT_EQ(7, n);
}

TEST_F(CounterTest, ACounterLockedByAnotherSessionIsNotDrawn)
{
    store("<Count <41> >\n");
    Process other(2);
    bool granted = false;
    // The lock goes by the name relative to the data directory and without the last letter of the
    // suffix, so one lock stands for the counter in all its states.
    const std::string lockName = db_relative_name(base() + "dt");
    ASSERT_EQ(nullptr, serv_addLock(&other, lockName.c_str(), QR_EXCLUSIVE, granted));
    ASSERT_TRUE(granted);
    int n = 0;
    EXPECT_NE(nullptr, draw(1, &n));
    EXPECT_FALSE(session.deferredCloseCache);
    EXPECT_FALSE(exists(base() + "dtn"));  // rolled back
    // The other session must give up its lock before the value is read again. The 41 then found
    // shows that the refused draw used up no number.
    serv_abandonAllLocks(&other);
    n = 0;
    ASSERT_EQ(nullptr, draw(0, &n));
    EXPECT_EQ(41, n);
}

}  // namespace
