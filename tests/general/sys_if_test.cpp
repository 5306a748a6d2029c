/*
 * Exercises the path, file, lock, counter and environment helpers against the real file system and
 * real processes. Most of these calls return null on success and otherwise an error text, usually
 * the strerror text and the path on separate lines, which the tests compare in full. Output
 * arguments start with values no call would produce, so a result that was not written shows up.
 * Locking needs a second process, because a process does not conflict with its own lockf locks.
 * Tests that change the umask, pident or the alarm handler put the old one back before they end.
 */
#include "general/sys_if.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "general/debug.h"
#include "general/simple_globals.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"

namespace {

// Building a std::string from a null pointer is undefined, so an unexpected success is turned into
// a visible text that fails the comparison.
std::string text(const char* outcome) { return outcome ? outcome : "(null)"; }

// Gives the permission bits with setuid, setgid and sticky, without the file type; 0 also stands
// for a path that stat cannot reach.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(Slasher, NormalisesSlashesInBothForms)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a//b///c/", "a/b/c"}, {"\\a\\\\b\\", "/a/b"}, {"/", ""}, {"///", ""}, {"", ""},
        {"/data/x", "/data/x"}, {"a\\/b", "a/b"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        slasher(s);
        EXPECT_EQ(s, c.out) << c.in;
        // slasher edits in place, so it needs a writable copy and not the literal.
        char buf[32];
        std::strcpy(buf, c.in);
        slasher(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

// Differs from POSIX dirname, which would give "/" for "/a" and "." for "plain": here the first is
// empty and a name without a slash comes back whole.
TEST(Dirname, PartBeforeTheLastSlash)
{
    EXPECT_EQ(dirname("/a/b/c"), "/a/b");
    EXPECT_EQ(dirname("/a"), "");
    EXPECT_EQ(dirname("plain"), "plain");
}

TEST(FullErrorMess, JoinsMessageAndName)
{
    char* joined = sys_full_error_mess("bad", "/p");
    EXPECT_STREQ(joined, "bad\n/p");
    // The joined text is allocated and has to be released. With no name to add, the very same
    // pointer comes back, as the next check compares addresses, so there is nothing to release.
    Str_Delete_Ex(nullptr, joined);
    const char* alone = "alone";
    EXPECT_EQ(sys_full_error_mess(alone, nullptr), alone);
    EXPECT_STREQ(sys_full_error_mess(nullptr, "/name"), "/name");
    // The form with two names reads "message old to new" and drops the newline at the end of the
    // last name.
    EXPECT_STREQ(sys_full_error_mess("rename failed", "a", "b\n"), "rename failed a to b");
    // Null parts count as empty but keep their separators: an empty message, a space, an empty
    // name and " to b" make two leading spaces.
    EXPECT_STREQ(sys_full_error_mess(nullptr, nullptr, "b"), "  to b");
}

// googletest builds a new fixture object for each test, so no test sees another's files.
class SysFiles : public ::testing::Test {
protected:
    TempDir tmp;
};

TEST_F(SysFiles, OpenReadChecksTheTypeOnlyForTheSReadPointer)
{
    // Starts out non-null, so the check below proves that a failed open resets the handle.
    FILE* f = reinterpret_cast<FILE*>(1);
    char* err = sys_unix_open_file(tmp.path().c_str(), SRead, &f, 1);
    EXPECT_EQ(text(err), "illegal file type\n" + tmp.path());
    EXPECT_EQ(f, nullptr);

    static const char ownRead[] = "r";  // equal text, other pointer: no check
    // fopen can open a directory for reading on Linux, and only a later read fails. That is why
    // the type check matters, and why it is seen to be skipped here: SRead is recognised by its
    // address, not by its text.
    ASSERT_EQ(sys_unix_open_file(tmp.path().c_str(), ownRead, &f, 1), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sys_unix_close_file(f), nullptr);

    err = sys_unix_open_file((tmp / "missing").c_str(), SRead, &f, 1);
    EXPECT_EQ(text(err), std::string(std::strerror(ENOENT)) + "\n" + (tmp / "missing"));
    EXPECT_EQ(f, nullptr);

    EXPECT_STREQ(sys_unix_open_file(nullptr, SRead, &f, 0), "null file name");
    EXPECT_STREQ(sys_unix_open_file("x", SRead, nullptr, 0), "null file handle");
    EXPECT_STREQ(sys_unix_close_file(nullptr), "null file handle");
}

TEST_F(SysFiles, OpenedStreamsAreCloseOnExecAndPathsAreNormalised)
{
    FILE* f = nullptr;
    ASSERT_EQ(sys_unix_open_file((tmp.path() + "//new.txt").c_str(), SWrite, &f, 0), nullptr);
    // Without this flag the descriptor would stay open in every program started from this process.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(sys_unix_close_file(f), nullptr);
    EXPECT_TRUE(normal_unix_file((tmp / "new.txt").c_str()));
    EXPECT_TRUE(is_unix_directory((tmp.path() + "/").c_str()));
    EXPECT_FALSE(is_unix_directory((tmp / "new.txt").c_str()));
}

TEST_F(SysFiles, FileExistsTellsMissingFromUnreadable)
{
    TempDir::writeFile(tmp / "file", "x");
    unsigned exists = 7;
    EXPECT_EQ(sys_unix_file_exists((tmp / "missing").c_str(), 0, exists), nullptr);
    EXPECT_EQ(exists, 0u);
    EXPECT_EQ(sys_unix_file_exists((tmp / "file").c_str(), 0, exists), nullptr);
    EXPECT_EQ(exists, 1u);
    // A plain file stands where a directory is needed, so the lookup fails with something other
    // than "no such file". That is reported as an error, while a merely missing file gives null
    // and 0.
    EXPECT_STREQ(sys_unix_file_exists((tmp / "file/below").c_str(), 0, exists),
                 "file access failed");
    EXPECT_EQ(exists, 0u);
    EXPECT_EQ(sys_unix_file_exists(nullptr, 0, exists), nullptr);
    // The form without the output argument returns the flag alone, so a failed access cannot be
    // told from a missing file.
    EXPECT_EQ(sys_unix_file_exists((tmp / "file").c_str(), 0), 1u);
    EXPECT_EQ(sys_unix_file_exists((tmp / "file/below").c_str(), 0), 0u);
}

TEST_F(SysFiles, CreateDirectoryReadsTheModeAsOctal)
{
    // With a umask of 077 the requested 0755 would end up as 0700, so it is cleared while the
    // modes are compared.
    mode_t old = umask(0);
    // Digits are octal with or without a leading zero. "000", a null or empty mode and "9x", which
    // has no octal digit, all end as 0700.
    const struct {
        const char* name;
        const char* mode;
        mode_t want;
    } cases[] = {
        {"a", "0755", 0755},  {"b", "755", 0755}, {"c", "000", 0700},
        {"d", nullptr, 0700}, {"e", "", 0700},    {"f", "9x", 0700},
    };
    for (const auto& c : cases) {
        std::string p = tmp / c.name;
        EXPECT_EQ(sys_unix_create_directory(p.c_str(), c.mode, 0), nullptr) << c.name;
        EXPECT_EQ(modeOf(p), c.want) << c.name;
    }
    umask(old);
    char* err = sys_unix_create_directory((tmp / "a").c_str(), nullptr, 0);
    EXPECT_EQ(text(err), std::string(std::strerror(EEXIST)) + "\n" + (tmp / "a"));
    EXPECT_STREQ(sys_unix_create_directory(nullptr, nullptr, 0), "null directory name");
}

TEST_F(SysFiles, FileLengthIsSixtyFourBits)
{
    std::string p = tmp / "sparse";
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // 3221225472 bytes is above 2147483647, the largest signed 32-bit value. ftruncate sets the
    // length without writing data, so the file takes almost no disk space.
    const int64_t big = int64_t(3) << 30;  // 3 GiB, sparse
    ASSERT_EQ(ftruncate(fd, big), 0);
    ::close(fd);
    EXPECT_EQ(sys_unix_file_length(p.c_str()), big);
    EXPECT_EQ(sys_unix_file_length((tmp / "missing").c_str()), -1);
    EXPECT_EQ(sys_unix_file_length(nullptr), 0);

    // Seeking past 4 GiB reaches the byte written there.
    const int64_t far = (int64_t(5) << 30) + 7;
    FILE* f = nullptr;
    ASSERT_EQ(sys_unix_open_file(p.c_str(), "r+b", &f, 0), nullptr);
    ASSERT_EQ(sys_fseek(f, far), 0);
    ASSERT_EQ(std::fputc('z', f), 'z');
    // C requires a seek between writing and reading on one stream; moving away and back also makes
    // the read depend on the second long seek.
    ASSERT_EQ(sys_fseek(f, 0), 0);
    ASSERT_EQ(sys_fseek(f, far), 0);
    EXPECT_EQ(sys_unix_fgetc(f), 'z');
    EXPECT_EQ(sys_unix_close_file(f), nullptr);
    // This catches an offset cut to 32 bits: both seeks would then land on 1 GiB + 7 and still
    // find the 'z', but the file would keep its 3 GiB instead of growing to 5368709128 bytes.
    EXPECT_EQ(sys_unix_file_length(p.c_str()), far + 1);
}

// The last component is taken as a file name and is not created; all before it is made with mode
// 0700, doubled slashes included. Running it again over existing directories is no error.
TEST_F(SysFiles, ParentDirectoriesAreMadeOutermostFirst)
{
    std::string file = tmp / "a//b/c/file.txt";
    EXPECT_EQ(createParentDirectory(file), nullptr);
    EXPECT_TRUE(is_unix_directory((tmp / "a/b/c").c_str()));
    EXPECT_FALSE(is_unix_directory((tmp / "a/b/c/file.txt").c_str()));
    EXPECT_EQ(modeOf(tmp / "a/b"), 0700u);
    EXPECT_EQ(createParentDirectory(file), nullptr);  // all there already

    std::string plain = "file.txt";
    EXPECT_STREQ(createParentDirectory(plain), "Empty parent directory name");
    TempDir::writeFile(tmp / "f", "");
    std::string under = tmp / "f/x/y";  // a file stands in the way
    // EEXIST is forgiven only when a directory is there. The message names the component that
    // blocked the way, not the full path asked for.
    char* err = createParentDirectory(under);
    EXPECT_EQ(text(err), std::string(std::strerror(EEXIST)) + "\n" + (tmp / "f"));
    Str_Delete_Ex(nullptr, err);
}

TEST_F(SysFiles, RenameAndDeleteNameTheOldPath)
{
    TempDir::writeFile(tmp / "one", "1");
    EXPECT_EQ(sys_unix_rename_file((tmp / "one").c_str(), (tmp / "two").c_str(), 0), nullptr);
    EXPECT_EQ(TempDir::readFile(tmp / "two"), "1");
    // The missing source is what failed, so its path and not the target's is in the message.
    char* err = sys_unix_rename_file((tmp / "one").c_str(), (tmp / "three").c_str(), 0);
    EXPECT_EQ(text(err), std::string(std::strerror(ENOENT)) + "\n" + (tmp / "one"));
    EXPECT_EQ(sys_unix_delete_file((tmp / "two").c_str(), 0), nullptr);
    err = sys_unix_delete_file((tmp / "two").c_str(), 0);
    EXPECT_EQ(text(err), std::string(std::strerror(ENOENT)) + "\n" + (tmp / "two"));
    EXPECT_STREQ(sys_unix_rename_file(nullptr, "x", 0), "null file name");
}

// ------------------------------------------------------------------ copy

TEST_F(SysFiles, CopyKeepsEveryByte)
{
    std::string data;
    // Since 7 and 256 share no factor, each run of 256 steps yields every byte value once, so zero
    // bytes, newlines and 0xFF are all copied.
    for (int i = 0; i < 200000; ++i) data += static_cast<char>(i * 7);
    TempDir::writeFile(tmp / "src", data);
    TempDir::writeFile(tmp / "dst", "old longer content that must go away entirely");
    EXPECT_EQ(sys_unix_copy_file((tmp / "src").c_str(), (tmp / "dst").c_str(), 0, 0), nullptr);
    EXPECT_EQ(TempDir::readFile(tmp / "dst"), data);
}

TEST_F(SysFiles, CopyFromMissingSourceLeavesTheTargetAlone)
{
    TempDir::writeFile(tmp / "dst", "precious");
    char* err = sys_unix_copy_file((tmp / "missing").c_str(), (tmp / "dst").c_str(), 0, 0);
    std::string src = tmp / "missing";
    // The source path appears twice in this message, and the comparison pins that exact form.
    EXPECT_EQ(text(err), std::string(std::strerror(ENOENT)) + "\n" + src + "\n" + src);
    EXPECT_EQ(TempDir::readFile(tmp / "dst"), "precious");
}

TEST_F(SysFiles, CopyOntoItselfFailsWithoutTruncating)
{
    TempDir::writeFile(tmp / "same", "content");
    // The doubled slash makes the two names differ as text although they mean one file. Opening it
    // for writing first would empty the source before it is read.
    char* err = sys_unix_copy_file((tmp / "same").c_str(), (tmp.path() + "//same").c_str(), 0, 0);
    EXPECT_NE(err, nullptr);
    EXPECT_EQ(TempDir::readFile(tmp / "same"), "content");
}

// The message names the side that failed: the target for a write, the source for a read.
TEST_F(SysFiles, CopyReportsReadAndWriteFailures)
{
    TempDir::writeFile(tmp / "src", std::string(100000, 'x'));
    // Writes to /dev/full fail with ENOSPC.
    char* err = sys_unix_copy_file((tmp / "src").c_str(), "/dev/full", 0, 0);
    EXPECT_EQ(text(err), std::string(std::strerror(ENOSPC)) + "\n/dev/full");
    // A directory opens for reading, but reading it fails.
    err = sys_unix_copy_file(tmp.path().c_str(), (tmp / "dst").c_str(), 0, 0);
    EXPECT_EQ(text(err), std::string(std::strerror(EISDIR)) + "\n" + tmp.path());
    EXPECT_STREQ(sys_unix_copy_file(nullptr, "x", 0, 0), "null file name");
}

// ------------------------------------------------------------ tree delete

TEST_F(SysFiles, DirDeleteRemovesLinksWithoutFollowingThem)
{
    TempDir outside;
    TempDir::writeFile(outside / "keep", "k");
    std::string tree = tmp / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
    TempDir::writeFile(tree + "/sub/f", "f");
    TempDir::writeFile(tree + "/g", "g");
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/link").c_str()), 0);

    EXPECT_EQ(sys_unix_dir_delete(tree.c_str()), nullptr);
    EXPECT_FALSE(is_unix_directory(tree.c_str()));
    // readFile gives an empty string for a file that is gone, so "k" shows that the link was
    // removed without touching what it led to.
    EXPECT_EQ(TempDir::readFile(outside / "keep"), "k");

    char* err = sys_unix_dir_delete(tree.c_str());
    EXPECT_EQ(text(err), std::string(std::strerror(ENOENT)) + "\n" + tree);
}

// ------------------------------------------------------------------ locks

namespace {

// A child process that holds the lock on path until told to go.
struct LockHolder {
    pid_t pid = -1;
    // The child blocks reading this pipe, and so keeps its lock, until release() writes a byte.
    int go[2] = {-1, -1};
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        // On failure pid stays -1, so holding() is false and release() does nothing.
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The child opens and locks the file itself, because lockf locks are not inherited
            // across fork.
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            char c = (fd >= 0 && lockf(fd, F_LOCK, 0) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1);
            // _exit skips the exit handlers and stdio buffers copied from the test program; ending
            // the process also drops the lock.
            _exit(0);
        }
        // The read waits for the child's report, so once the constructor returns the lock is
        // either held or given up. No report leaves 0, which counts as failure like 'n'.
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
        ::close(ready[1]);
        if (c != 'y') release();
    }
    bool holding() const { return pid > 0; }
    void release()
    {
        if (pid > 0) {
            (void)!::write(go[1], "x", 1);
            // Waiting for the child's end guarantees that its lock is gone when release() returns.
            waitpid(pid, nullptr, 0);
            // Makes a second call harmless, since the destructor calls release() again.
            pid = -1;
        }
    }
    ~LockHolder()
    {
        release();
        ::close(go[0]);
        ::close(go[1]);
    }
};

}  // namespace

TEST_F(SysFiles, LockIsExclusiveBetweenProcessesAndNeverBlocks)
{
    std::string path = tmp / "server.lock";
    // Keeps the retries short: five tries have four pauses between them, about 160 ms in all.
    sys_unix_lock_retry_pause_ms = 40;
    {
        LockHolder holder(path);
        ASSERT_TRUE(holder.holding());
        int fd = 12345;
        auto begin = std::chrono::steady_clock::now();
        char* err = sys_unix_lock_file(path.c_str(), &fd);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
        EXPECT_EQ(fd, -1);
        ASSERT_NE(err, nullptr);
        std::string t = err;
        // POSIX allows either errno for a lock held by another process.
        EXPECT_TRUE(t == std::string(std::strerror(EAGAIN)) + "\n" + path ||
                    t == std::string(std::strerror(EACCES)) + "\n" + path)
            << t;
        // The lower bound is 155 ms, four pauses less 5 ms for timer rounding; the upper one shows
        // that the call gives up instead of waiting for the holder.
        EXPECT_GE(ms, 4 * 40 - 5);  // five tries, paused between them
        EXPECT_LT(ms, 2000);
    }
    // The holder went out of scope above, so the lock is free again; the other spelling of the
    // path must reach the same file.
    int fd = -1;
    ASSERT_EQ(sys_unix_lock_file((tmp.path() + "//server.lock").c_str(), &fd), nullptr);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(modeOf(path), 0600u);
    {
        // Another process cannot get it while we hold it.
        int probe = ::open(path.c_str(), O_RDWR);
        // lockf ignores locks of the calling process, so F_TEST has to run in a child; exit status
        // 1 means it found the file locked. Closing any descriptor of a file drops the closing
        // process's lockf locks on it, so probe stays open here until the child has answered.
        pid_t p = fork();
        if (p == 0) _exit(lockf(probe, F_TEST, 0) == 0 ? 0 : 1);
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        ::close(probe);
        EXPECT_EQ(sys_unix_unlock_file(fd), nullptr);
    }
    EXPECT_NE(sys_unix_unlock_file(-1), nullptr);
    sys_unix_lock_retry_pause_ms = 1000;
}

TEST_F(SysFiles, LockOfAnUnopenablePathGivesMinusOne)
{
    int fd = 99;
    char* err = sys_unix_lock_file((tmp / "no/such/dir").c_str(), &fd);
    // Even when no file could be opened, the descriptor is overwritten, so a caller never keeps
    // the old 99.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(text(err), std::string(std::strerror(ENOENT)) + "\n" + (tmp / "no/such/dir"));
    EXPECT_STREQ(sys_unix_lock_file(nullptr, &fd), "null file name");
    EXPECT_EQ(fd, -1);
}

// --------------------------------------------------------------- counters

TEST_F(SysFiles, NewIndexCountsUpInTheFileName)
{
    // The counter lives in a file name made of the prefix, the next number and ".0". The first
    // call finds none, returns 1 and leaves seq2.0; two more calls return 2 and 3 and leave seq4.0
    // in place of the earlier names.
    std::string prefix = tmp / "seq";
    TempDir::writeFile(tmp / "seqother", "");  // matches the prefix but is no counter
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 1);
    EXPECT_TRUE(normal_unix_file((prefix + "2.0").c_str()));
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 2);
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 3);
    EXPECT_TRUE(normal_unix_file((prefix + "4.0").c_str()));
    EXPECT_FALSE(normal_unix_file((prefix + "3.0").c_str()));
    // Counting starts at 1, so 0 is free to report that the directory is missing.
    EXPECT_EQ(sys_unix_get_newIndex((tmp / "missing/seq").c_str()), 0);
}

TEST_F(SysFiles, FileCountMatchesTheLastComponent)
{
    for (const char* n : {"a.txt", "b.txt", "c.dat"}) TempDir::writeFile(tmp / n, "");
    std::string pattern = tmp.path() + "//*.txt";
    std::list<std::string> names;
    EXPECT_EQ(sys_unix_file_count(pattern, names), 2);
    // Directory entries come in no fixed order, so they are sorted before comparing.
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"a.txt", "b.txt"}));
    // The caller's pattern is normalised in place, while the collected names are bare, without
    // their directory.
    EXPECT_EQ(pattern, tmp.path() + "/*.txt");
    std::string none = tmp / "missing/*";
    EXPECT_EQ(sys_unix_file_count(none, names), 0);
}

// ------------------------------------------------------------ environment

TEST(SysEnv, PrefixedNameIsTriedFirst)
{
    const char* savedIdent = pident;
    // The prefix put before a requested name, so TESTVAR is looked up as KORVATESTVAR first.
    pident = "KORVA";
    setenv("KORVATESTVAR", "prefixed", 1);
    setenv("TESTVAR", "plain", 1);
    EXPECT_STREQ(sys_unix_get_env("TESTVAR"), "prefixed");
    EXPECT_STREQ(sys_unix_get_env("KORVATESTVAR"), "prefixed");
    unsetenv("KORVATESTVAR");
    EXPECT_STREQ(sys_unix_get_env("TESTVAR"), "plain");
    // It works the other way too: a name that already carries the prefix falls back to the name
    // without it.
    EXPECT_STREQ(sys_unix_get_env("KORVATESTVAR"), "plain");
    unsetenv("TESTVAR");
    EXPECT_EQ(sys_unix_get_env("TESTVAR"), nullptr);
    pident = savedIdent;

    sys_unix_put_env("KORVA_PUT_TEST", "v=1");
    // Only the first "=" separates name from value, so the value may contain another.
    EXPECT_STREQ(getenv("KORVA_PUT_TEST"), "v=1");
    EXPECT_STREQ(sys_unix_get_env_literal("KORVA_PUT_TEST"), "v=1");
}

// ------------------------------------------------------------ interrupted

namespace {
// Does nothing, but has to be installed: by default SIGALRM ends the process, and an ignored
// signal would not interrupt the read.
void onAlarm(int) {}
}  // namespace

TEST(SysInterrupted, FgetcWaitsThroughInterruptions)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);

    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onAlarm;  // no SA_RESTART: the blocked read fails with EINTR
    sigaction(SIGALRM, &sa, &old);

    sigset_t alarmOnly, previous;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    // Blocked before the thread starts, because a new thread copies the mask of its creator;
    // blocking it inside the thread would leave a gap in which an alarm could hit the writer.
    pthread_sigmask(SIG_BLOCK, &alarmOnly, &previous);
    std::thread writer([&] {  // inherits the blocked mask: alarms hit the reader
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        (void)!::write(fds[1], "x", 1);
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    TempDir logDir;
    const std::string log = logDir / "fgetc.log";
    Debug::Logger::getLogger()->start(log.c_str(), 1);
    // Alarms every 5 ms during the writer's 150 ms delay make roughly 30 interruptions,
    // comfortably more than the ten needed for a log entry.
    struct itimerval every5ms = {{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every5ms, nullptr);
    int c = sys_unix_fgetc(in);
    // A zero interval stops the timer. This comes before the old handler is restored, since a late
    // alarm under the default action would end the test program.
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    writer.join();
    sigaction(SIGALRM, &old, nullptr);
    Debug::Logger::getLogger()->stop();
    Debug::Logger::getLogger()->setLevel(0);

    EXPECT_EQ(c, 'x');
    // Every tenth interruption is logged with the stream's path.
    EXPECT_NE(std::string::npos,
              TempDir::readFile(log).find("} Interrupted 10 - setting errno to 0."))
        << TempDir::readFile(log);
    ::close(fds[1]);
    // The only byte was read and the write end is closed, so the read returns at once with no
    // data; that must end the call and not be retried like an interruption.
    EXPECT_EQ(sys_unix_fgetc(in), EOF);  // a real end of file
    fclose(in);
}
