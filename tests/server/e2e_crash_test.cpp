// End to end: korvad killed with SIGKILL at random moments while several
// clients commit transactions of one to three files, and started again on
// the same data directory.  Each client keeps an oracle of what its Cache
// Close replies acknowledged.  After every restart: every acknowledged
// commit is there, every interrupted transaction is wholly old or wholly
// new, no file is torn or empty, and nothing temporary is left.  Commits
// of files at the top of the data directory are killed at each of their
// renames in turn (the server traced from outside, its system calls
// stopped one by one).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/dbbasics.h"
#include "support/file_requests.h"
#include "support/syscall_tracer.h"

using namespace filetest;

namespace {

constexpr int kClients = 3;
constexpr int kFiles = 3;  // per client
constexpr int kKills = 30;

std::string content(int client, int transaction, int file)
{
    const std::string head = "client " + std::to_string(client) + " transaction " +
                             std::to_string(transaction) + " file " + std::to_string(file) + "\n";
    // Long enough to span several writes and blocks: a torn copy shows.
    return head + pattern(20000 + 997 * file, static_cast<unsigned>(transaction)) + head;
}

std::string fileName(int client, int file)
{
    return "/crash/c" + std::to_string(client) + "/f" + std::to_string(file) + ".dt";
}

// One client's view: what its acknowledged commits left, and the
// transaction a kill interrupted, if any.
struct Oracle {
    std::map<int, std::string> committed;  // file -> content
    std::map<int, std::string> interrupted;
    int transactions = 0;
    int acknowledged = 0;
};

// A client committing transactions one request at a time, so that several
// of them interleave on one thread (the client side of the protocol is not
// made for threads).
class Client {
public:
    Client(int id, Oracle& oracle, unsigned seed) : id_(id), oracle_(oracle), random_(seed) {}

    bool connect(unsigned short port)
    {
        c_.setReconnectPolicy(0, 0);
        const std::string user = "crash" + std::to_string(id_);
        return !c_.connect(port, "127.0.0.1", user.c_str(), "localhost", -1, nullptr);
    }

    // The next request; false once the server has gone.
    bool step()
    {
        if (files_.empty()) begin();
        if (next_ < files_.size()) {
            const int file = files_[next_];
            const std::string& bytes = oracle_.interrupted[file];
            Reply o = open(c_, fileName(id_, file), "wb", next_ == 0 ? 1 : -1, 1 + (file % 2));
            if (!o.ok()) return false;
            const size_t half = bytes.size() / 2;
            if (!write(c_, o.integer(0), bytes.substr(0, half)).ok() ||
                !closeHandle(c_, o.integer(0), bytes.substr(half)).ok())
                return false;
            ++next_;
            return true;
        }
        if (!cache(c_, 'C', 1).ok()) return false;
        for (const auto& f : oracle_.interrupted) oracle_.committed[f.first] = f.second;
        oracle_.interrupted.clear();
        ++oracle_.acknowledged;
        files_.clear();
        return true;
    }

private:
    void begin()
    {
        const int t = ++oracle_.transactions;
        const int count = 1 + static_cast<int>(random_() % 3);
        for (int i = 0; i < count; ++i) {
            const int file = static_cast<int>(random_() % kFiles);
            bool seen = false;
            for (int f : files_) seen = seen || f == file;
            if (!seen) files_.push_back(file);
        }
        next_ = 0;
        // From here on a kill may have committed any of them.
        oracle_.interrupted.clear();
        for (int f : files_) oracle_.interrupted[f] = content(id_, t, f);
    }

    int id_;
    Oracle& oracle_;
    std::mt19937 random_;
    DbClient c_;
    std::vector<int> files_;
    size_t next_ = 0;
};

// Names under the data directory that a started server must not have left.
void leftovers(const std::string& dir, const std::string& relative, std::vector<std::string>& out)
{
    DIR* d = ::opendir((dir + relative).c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        const std::string leaf = e->d_name;
        if (leaf == "." || leaf == "..") continue;
        const std::string rel = relative + "/" + leaf;
        struct stat st;
        if (::lstat((dir + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            leftovers(dir, rel, out);
            continue;
        }
        const bool staged = rel.compare(0, 7, "/crash/") == 0 && leaf.back() == 'n';
        if (staged || KorvadProtocol::db_is_temporary_leaf(leaf) ||
            rel.compare(0, 10, "/.commits/") == 0)
            out.push_back(rel);
    }
    ::closedir(d);
}

void killHard(KorvadServer& server)
{
    ::kill(server.pid(), SIGKILL);
    for (int i = 0; i < 500 && server.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The state the restarted server offers, against the oracle of one client.
// An interrupted transaction found new counts as committed from now on.
void check(const std::string& data, int client, Oracle& oracle, int* interrupted, int* completed)
{
    int fresh = 0;
    for (const auto& f : oracle.interrupted)
        if (slurp(data + fileName(client, f.first) + "c") == f.second) ++fresh;
    if (!oracle.interrupted.empty()) {
        ++*interrupted;
        EXPECT_TRUE(fresh == 0 || fresh == static_cast<int>(oracle.interrupted.size()))
            << "client " << client << ": " << fresh << " of " << oracle.interrupted.size()
            << " files of one transaction new";
        if (fresh) {
            ++*completed;
            for (const auto& f : oracle.interrupted) oracle.committed[f.first] = f.second;
        }
        oracle.interrupted.clear();
    }
    for (int f = 0; f < kFiles; ++f) {
        const std::string path = data + fileName(client, f) + "c";
        auto known = oracle.committed.find(f);
        if (known == oracle.committed.end()) {
            EXPECT_FALSE(exists(path)) << path;
            continue;
        }
        const std::string now = slurp(path);
        EXPECT_EQ(now.size(), known->second.size()) << path;
        EXPECT_TRUE(now == known->second) << path << " is not the committed content";
    }
}

TEST(CrashSafety, KilledServerKeepsEveryAcknowledgedCommitAndNoHalfTransaction)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    server.reusePort();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    ::mkdir((data + "/crash").c_str(), 0700);
    for (int c = 0; c < kClients; ++c)
        ::mkdir((data + "/crash/c" + std::to_string(c)).c_str(), 0700);

    std::vector<Oracle> oracles(kClients);
    std::mt19937 random(20261226);
    int interrupted = 0;
    int completed = 0;
    for (int round = 0; round <= kKills; ++round) {
        SCOPED_TRACE("after kill " + std::to_string(round));
        if (round > 0) {
            ASSERT_EQ(server.start(), "") << server.log();
        }
        for (int c = 0; c < kClients; ++c) check(data, c, oracles[c], &interrupted, &completed);
        std::vector<std::string> left;
        leftovers(data, "", left);
        EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
        if (HasFailure() || round == kKills) break;

        // The kill comes from another thread at a random moment; the
        // clients go on until the server has gone.
        const int pid = server.pid();
        const auto delay = std::chrono::milliseconds(20 + random() % 150);
        std::thread killer([pid, delay] {
            std::this_thread::sleep_for(delay);
            ::kill(pid, SIGKILL);
        });
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<bool> alive;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back(new Client(c, oracles[c], static_cast<unsigned>(random())));
            alive.push_back(clients.back()->connect(server.port()));
        }
        for (bool any = true; any;) {
            any = false;
            for (int c = 0; c < kClients; ++c) {
                if (alive[c]) alive[c] = clients[c]->step();
                any = any || alive[c];
            }
        }
        killer.join();
        killHard(server);
    }
    int acknowledged = 0;
    for (const Oracle& o : oracles) acknowledged += o.acknowledged;
    EXPECT_GT(acknowledged, 0) << "the clients committed nothing";
    EXPECT_GT(interrupted, 0);
    std::printf("%d acknowledged commits, %d interrupted transactions (%d found committed)\n",
                acknowledged, interrupted, completed);
}

// ---- kills at chosen renames -------------------------------------------------

// Traces every thread of a korvad and kills it (SIGKILL) on entry to the
// killAt-th system call that renames, links or removes a name under the data
// directory: that call and everything after it never happen.  The tracing
// runs on a thread of its own (ptrace answers only the thread that attached).
class RenameKiller {
public:
    RenameKiller(int pid, const std::string& dataDir, int killAt)
        : pid_(pid),
          prefix_(dataDir + "/"),
          killAt_(killAt),
          tracer_(pid, [this](int tid, const __ptrace_syscall_info& info) {
              return info.op != PTRACE_SYSCALL_INFO_ENTRY || !killsAt(tid, info);
          })
    {}
    ~RenameKiller() { finish(); }

    bool attached() const { return tracer_.attached(); }
    // Ends the tracing; true when the server was killed.
    bool finish()
    {
        tracer_.finish();
        return killed_;
    }
    int calls() const { return calls_; }

private:
    // The name a call moves or removes, "" for other calls.
    std::string nameOf(int tid, const __ptrace_syscall_info& info)
    {
        const auto& a = info.entry.args;
        switch (info.entry.nr) {
        case SYS_rename:
        case SYS_link:
        case SYS_unlink: return korvatest::SyscallTracer::text(tid, a[0]);
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_linkat:
        case SYS_unlinkat: return korvatest::SyscallTracer::text(tid, a[1]);
        default: return std::string();
        }
    }

    // Kills the server (the tracees go with the tracer's thread) at the
    // chosen call.
    bool killsAt(int tid, const __ptrace_syscall_info& info)
    {
        const std::string name = nameOf(tid, info);
        if (name.compare(0, prefix_.size(), prefix_) != 0 || ++calls_ != killAt_) return false;
        ::kill(pid_, SIGKILL);
        killed_ = true;
        return true;
    }

    int pid_;
    std::string prefix_;
    int killAt_;
    std::atomic<bool> killed_{false};
    std::atomic<int> calls_{0};
    korvatest::SyscallTracer tracer_;
};

struct TopCase {
    const char* label;
    std::vector<std::string> spelled;  // as the client names them
    std::vector<std::string> stored;   // the files they are, under the data directory
};

// What the transactions below leave in the record folder or beside the files.
std::vector<std::string> topLeftovers(const std::string& data, const TopCase& c)
{
    std::vector<std::string> left;
    leftovers(data, "", left);
    for (const std::string& name : c.stored)
        if (exists(data + name + "n")) left.push_back(name + "n");
    return left;
}

std::string oldBody(const std::string& name) { return "old " + name + pattern(30000, 1); }
std::string newBody(const std::string& name) { return "new " + name + pattern(30000, 2); }

// Stages the new content of every file in one transaction; empty when done.
std::string stage(DbClient& c, const TopCase& t)
{
    for (size_t i = 0; i < t.spelled.size(); ++i) {
        const std::string bytes = newBody(t.stored[i]);
        Reply o = open(c, t.spelled[i], "wb", i == 0 ? 1 : -1, 1);
        if (!o.ok()) return t.spelled[i] + ": " + o.describe();
        Reply w = closeHandle(c, o.integer(0), bytes);
        if (!w.ok()) return t.spelled[i] + ": " + w.describe();
    }
    return std::string();
}

// How many of the files hold their new content; -1 when one is neither.
int freshCount(const std::string& data, const TopCase& t)
{
    int fresh = 0;
    for (const std::string& name : t.stored) {
        const std::string now = slurp(data + name + "c");
        if (now == newBody(name))
            ++fresh;
        else if (now != oldBody(name))
            return -1;
    }
    return fresh;
}

const TopCase topCases[] = {
    {"two files at the top", {"/top1.dt", "/top2.dt"}, {"/top1.dt", "/top2.dt"}},
    {"one at the top, one in a folder", {"/top3.dt", "/sub/in3.dt"}, {"/top3.dt", "/sub/in3.dt"}},
    {"other spellings", {"//top4.dt", "/./sub//in4.dt/"}, {"/top4.dt", "/sub/in4.dt"}},
};

class TopOfDataDirectory : public ::testing::TestWithParam<bool> {};

// Killed before each rename, link or removal of its commit in turn, the
// restarted server shows the transaction wholly old or wholly new; the
// kills after its record are completed at start-up.  With the parameter the
// data directory is named with trailing slashes.
TEST_P(TopOfDataDirectory, KilledAtEachRenameCommitsBothFilesOrNeither)
{
    KorvadServer server;
    const std::string data = server.dataDir();
    const std::vector<std::string> spelling =
        GetParam() ? std::vector<std::string>{"-s", data + "//"} : std::vector<std::string>{};
    ASSERT_EQ(server.start(spelling), "");
    server.reusePort();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    server.stop();
    ::mkdir((data + "/sub").c_str(), 0700);

    for (const TopCase& t : topCases) {
        SCOPED_TRACE(t.label);
        int completed = 0;
        bool finished = false;
        int k = 1;
        for (; !finished && k < 60; ++k) {
            SCOPED_TRACE("killed at call " + std::to_string(k));
            for (const std::string& name : t.stored) spit(data + name + "c", oldBody(name));
            // Each commit saves its versions anew, through a rename (a version
            // in use is saved in place): the same calls to kill at each time.
            for (const char* item : {"/version9.ver", "/sub/version9.ver"})
                ::unlink((data + item).c_str());
            ASSERT_EQ(server.start(spelling), "") << server.log();
            DbClient c;
            ASSERT_EQ(server.connect(c), "");
            ASSERT_EQ(stage(c, t), "");
            bool killed = false;
            {
                RenameKiller killer(server.pid(), data, k);
                ASSERT_TRUE(killer.attached()) << "the server cannot be traced";
                ASSERT_EQ(postCacheClose(c, 1), "");
                Reply r = await(c, 30);
                killed = killer.finish();
                if (!killed) {
                    EXPECT_TRUE(r.ok()) << r.describe();
                    finished = true;
                }
            }
            // What start-up makes of the data directory, after the kill or
            // after the finished commit.
            c.disconnect();
            if (killed)
                killHard(server);
            else
                server.stop();
            ASSERT_EQ(server.start(spelling), "") << server.log();
            const int fresh = freshCount(data, t);
            EXPECT_TRUE(fresh == 0 || fresh == static_cast<int>(t.stored.size()))
                << fresh << " of " << t.stored.size() << " files new";
            if (killed && fresh > 0) ++completed;
            if (finished) {
                EXPECT_EQ(fresh, static_cast<int>(t.stored.size()));
            }
            const std::vector<std::string> left = topLeftovers(data, t);
            EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
            // No item version is left torn: the top's nor the folder's.
            for (const char* item : {"/version9.ver", "/sub/version9.ver"})
                if (exists(data + item)) {
                    EXPECT_NE("", slurp(data + item)) << item;
                }
            server.stop();
            if (HasFailure()) return;
        }
        EXPECT_TRUE(finished);
        // Two renames, two version saves and the record's removal at least.
        EXPECT_GE(k, 5);
        EXPECT_GE(completed, 3) << "kills after the record must be completed at start-up";
    }
}

INSTANTIATE_TEST_SUITE_P(DataDirectorySpelling, TopOfDataDirectory, ::testing::Bool());

// Names that are not the data directory's own spelling of a top-level file
// are refused; every spelling that is one stages that one file.
TEST(TopOfDataDirectoryNames, OnlyAbsoluteSpellingsNameATopLevelFile)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    for (const char* refused : {"a.dt", "./a.dt", "../a.dt", "/../a.dt", "/"}) {
        Reply o = open(c, refused, "wb", -1, 1);
        EXPECT_TRUE(o.failed()) << refused << ": " << o.describe();
    }
    // "/a.dt" and "//a.dt" stage one file: the second write is the one kept.
    Reply first = open(c, "/a.dt", "wb", 1, 1);
    ASSERT_TRUE(first.ok()) << first.describe();
    ASSERT_TRUE(closeHandle(c, first.integer(0), "first").ok());
    Reply second = open(c, "//./a.dt", "wb", -1, 1);
    ASSERT_TRUE(second.ok()) << second.describe();
    ASSERT_TRUE(closeHandle(c, second.integer(0), "second").ok());
    Reply b = open(c, "/b.dt", "wb", -1, 1);
    ASSERT_TRUE(b.ok()) << b.describe();
    ASSERT_TRUE(closeHandle(c, b.integer(0), "b").ok());
    Reply committed = cache(c, 'C', 1);
    EXPECT_TRUE(committed.ok()) << committed.describe();
    EXPECT_EQ("second", slurp(data + "/a.dtc"));
    EXPECT_EQ("b", slurp(data + "/b.dtc"));
    EXPECT_FALSE(exists(data + "a.dtc")) << "a name outside the data directory";
}

// A commit whose record cannot be written fails before any rename, with
// the level kept: once the record can be written the same commit goes
// through.
TEST(TopOfDataDirectoryNames, ACommitWithoutItsRecordRenamesNothing)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    const TopCase t = topCases[1];
    ::mkdir((data + "/sub").c_str(), 0700);
    for (const std::string& name : t.stored) spit(data + name + "c", oldBody(name));
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    ASSERT_EQ(stage(c, t), "");
    // The record folder is a plain file: no record can go there.
    korvatest::removeTree(data + "/.commits");
    spit(data + "/.commits", "in the way");
    Reply refused = cache(c, 'C', 1);
    EXPECT_TRUE(refused.failed()) << refused.describe();
    EXPECT_EQ("commit failed: its record could not be written to disk, nothing was committed",
              refused.text());
    EXPECT_EQ(0, freshCount(data, t)) << "a file was renamed";
    for (const std::string& name : t.stored) EXPECT_TRUE(exists(data + name + "n")) << name;
    ::unlink((data + "/.commits").c_str());
    Reply retried = cache(c, 'C', 1);
    EXPECT_TRUE(retried.ok()) << retried.describe();
    EXPECT_EQ(2, freshCount(data, t));
}

// ---- a stop or a kill while a commit waits for its flushes ---------------------

// A commit record in the record folder, flushed or not.
bool recordOnDisk(const std::string& data)
{
    bool found = false;
    if (DIR* d = ::opendir((data + "/.commits").c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string leaf = e->d_name;
            found = found || (leaf.size() > 4 && leaf.compare(leaf.size() - 4, 4, ".rec") == 0);
        }
        ::closedir(d);
    }
    return found;
}

// Whether the process has ended, without waiting for it: while it is
// traced a wait would take the tracer's events.
bool ended(int pid)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const std::string::size_type close = stat.rfind(") ");
    return close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

enum class EndOfSession { Stop, KillProcess };

// A two-file commit has written its record and waits for its flushes when
// the server is told to stop, or an administrator kills its session; the
// server is then killed at each later rename, link or removal in turn.
// After the start both files are new or both old, and nothing is left
// staged or recorded.
TEST(CrashSafety, AStopOrAKillWhileACommitWaitsForItsFlushesLeavesItWhole)
{
    const TopCase& t = topCases[1];  // one at the top, one in a folder
    for (const EndOfSession end : {EndOfSession::Stop, EndOfSession::KillProcess}) {
        const bool stop = end == EndOfSession::Stop;
        SCOPED_TRACE(stop ? "stop" : "Management Kill Process");
        KorvadServer server;
        const std::string data = server.dataDir();
        const std::string hold = server.home() + "/hold-flushes";
        const std::vector<std::string> env{"KORVAD_TEST_FLUSH_HOLD=" + hold};
        ASSERT_EQ(server.start({}, env), "");
        server.reusePort();
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        server.stop();
        ::mkdir((data + "/sub").c_str(), 0700);

        bool finished = false;
        int k = 1;
        for (; !finished && k < 40; ++k) {
            SCOPED_TRACE("killed at call " + std::to_string(k));
            for (const std::string& name : t.stored) spit(data + name + "c", oldBody(name));
            ASSERT_EQ(server.start({}, env), "") << server.log();
            DbClient c, admin;
            ASSERT_EQ(server.connect(c, "writer"), "");
            ASSERT_EQ(server.connect(admin, "admin"), "");
            c.setReconnectPolicy(0, 0);
            ASSERT_EQ(stage(c, t), "");
            // Only the record's flushes are held: the record is on disk.
            spit(hold, "only /.commits");
            ASSERT_EQ(postCacheClose(c, 1), "");
            ASSERT_TRUE(waitFor([&] { return recordOnDisk(data); })) << server.log();
            const size_t logged = server.log().size();
            const int pid = server.pid();
            bool killed = false;
            {
                RenameKiller killer(server.pid(), data, k);
                ASSERT_TRUE(killer.attached()) << "the server cannot be traced";
                if (stop) {
                    ::kill(server.pid(), SIGTERM);
                } else {
                    Request kill('M', 'T', 1);
                    kill.i(c.connectionId());
                    ASSERT_TRUE(call(admin, kill).ok());
                }
                // The end has been taken in hand before the flushes go on.
                waitFor([&] {
                    const std::string log = server.log();
                    return log.find("Process exiting", logged) != std::string::npos ||
                           log.find("Stopping: waiting", logged) != std::string::npos ||
                           log.find("ends once its commit", logged) != std::string::npos ||
                           ended(pid);
                });
                ::unlink(hold.c_str());
                if (stop) {
                    EXPECT_TRUE(waitFor([&] { return ended(pid); })) << server.log();
                } else {
                    waitFor([&] {
                        return ended(pid) || (!recordOnDisk(data) && !exists(data + "/top3.dtn") &&
                                              !exists(data + "/sub/in3.dtn") &&
                                              server.log().find("Process exiting writer", logged) !=
                                                  std::string::npos);
                    });
                }
                killed = killer.finish();
                if (!killed) {
                    finished = true;
                    // The client of a stopped server is told the commit
                    // happened; that of a killed session hears nothing more.
                    Reply r = await(c, 1);
                    if (stop)
                        EXPECT_TRUE(r.ok()) << r.describe();
                    else
                        EXPECT_FALSE(r.p) << r.describe();
                }
            }
            killHard(server);
            ASSERT_EQ(server.start({}, env), "") << server.log();
            const int fresh = freshCount(data, t);
            EXPECT_TRUE(fresh == 0 || fresh == static_cast<int>(t.stored.size()))
                << fresh << " of " << t.stored.size() << " files new";
            if (finished) {
                EXPECT_EQ(fresh, static_cast<int>(t.stored.size()));
            }
            const std::vector<std::string> left = topLeftovers(data, t);
            EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left.front();
            server.stop();
            if (HasFailure()) return;
        }
        EXPECT_TRUE(finished);
        // Both renames and the record's removal at least.
        EXPECT_GE(k, 5);
    }
}

// ---- kills while commits share their flushes -------------------------------------

// Client processes commit side by side (their flushes grouped), files at the
// top of the data directory and in a folder; each logs what it began and
// what was acknowledged.  The server is killed at random; after each start
// every acknowledged commit is there, every interrupted one is whole or
// absent, and no version file was left damaged.
constexpr int kGroupClients = 6;
constexpr int kGroupFiles = 4;  // two at the top, two in /grp
constexpr int kGroupKills = 12;

std::string groupName(int client, int file)
{
    const std::string leaf = "g" + std::to_string(client) + "-" + std::to_string(file) + ".dt";
    return file < 2 ? "/" + leaf : "/grp/" + leaf;
}

void logLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
}

// One client process: transactions until the server has gone.
void groupClient(unsigned short port, int client, int firstTransaction, const std::string& log)
{
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    DbClient c;
    c.setReconnectPolicy(0, 0);
    const std::string user = "group" + std::to_string(client);
    if (fd < 0 || c.connect(port, "127.0.0.1", user.c_str(), "localhost", -1, nullptr)) _exit(0);
    std::mt19937 random(static_cast<unsigned>(client * 7919 + firstTransaction));
    for (int t = firstTransaction;; ++t) {
        std::vector<int> files;
        for (int f = 0; f < kGroupFiles; ++f)
            if (random() % 2) files.push_back(f);
        if (files.empty()) files.push_back(static_cast<int>(random() % kGroupFiles));
        std::string begun = "b " + std::to_string(t);
        for (int f : files) begun += " " + std::to_string(f);
        logLine(fd, begun);
        for (size_t i = 0; i < files.size(); ++i) {
            const int f = files[i];
            const std::string bytes = content(client, t, f);
            Reply o = open(c, groupName(client, f), "wb", i == 0 ? 1 : -1, 1 + (f % 2));
            if (!o.ok() || !write(c, o.integer(0), bytes).ok() ||
                !closeHandle(c, o.integer(0)).ok())
                _exit(0);
        }
        if (!cache(c, 'C', 1).ok()) _exit(0);
        logLine(fd, "a " + std::to_string(t));
    }
}

struct GroupOracle {
    std::map<int, int> committed;  // file -> transaction
    int next = 1;
    int acknowledged = 0;
};

TEST(CrashSafety, CommitsSharingTheirFlushesStayWholeAcrossKills)
{
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    server.reusePort();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    ::mkdir((data + "/grp").c_str(), 0700);
    std::vector<GroupOracle> oracles(kGroupClients);
    std::mt19937 random(20261227);
    int interrupted = 0;
    for (int round = 0; round < kGroupKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0) {
            ASSERT_EQ(server.start(), "") << server.log();
        }
        std::vector<pid_t> children;
        for (int k = 0; k < kGroupClients; ++k) {
            const std::string log = server.home() + "/group-" + std::to_string(k);
            const pid_t pid = ::fork();
            if (pid == 0) groupClient(server.port(), k, oracles[k].next, log);
            children.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 300));
        killHard(server);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        ASSERT_EQ(server.start(), "") << server.log();
        EXPECT_EQ(std::string::npos, server.log().find("was damaged")) << server.log();

        for (int k = 0; k < kGroupClients; ++k) {
            GroupOracle& o = oracles[k];
            std::istringstream lines(slurp(server.home() + "/group-" + std::to_string(k)));
            std::map<int, std::vector<int>> begun;
            int last = 0;
            std::set<int> acked;
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::string kind;
                int t = 0;
                words >> kind >> t;
                if (kind == "b") {
                    for (int f; words >> f;) begun[t].push_back(f);
                    last = t;
                } else if (kind == "a") {
                    acked.insert(t);
                    for (int f : begun[t]) o.committed[f] = t;
                    ++o.acknowledged;
                }
            }
            // The transaction the kill interrupted: wholly new or wholly old.
            if (last && !acked.count(last)) {
                ++interrupted;
                int fresh = 0;
                for (int f : begun[last])
                    if (slurp(data + groupName(k, f) + "c") == content(k, last, f)) ++fresh;
                EXPECT_TRUE(fresh == 0 || fresh == static_cast<int>(begun[last].size()))
                    << "client " << k << ": " << fresh << " of " << begun[last].size();
                if (fresh)
                    for (int f : begun[last]) o.committed[f] = last;
            }
            for (int f = 0; f < kGroupFiles; ++f) {
                const std::string path = data + groupName(k, f) + "c";
                auto known = o.committed.find(f);
                if (known == o.committed.end())
                    EXPECT_FALSE(exists(path)) << path;
                else
                    EXPECT_TRUE(slurp(path) == content(k, known->second, f))
                        << path << " is not the committed content";
            }
            o.next = std::max(o.next, last + 1);
        }
        // Each item a commit has reached has a readable version (under load
        // the first kill can come before any commit).
        bool reached[2] = {false, false};
        for (const GroupOracle& o : oracles)
            for (const auto& file : o.committed) reached[file.first < 2 ? 0 : 1] = true;
        for (const std::string item : {"/", "/grp"}) {
            if (!reached[item == "/" ? 0 : 1]) continue;
            const std::string text = slurp(data + (item == "/" ? "" : item) + "/version9.ver");
            EXPECT_NE(text, "") << item;
            EXPECT_NE(text, "<missing>") << item;
        }
        server.stop();
        if (HasFailure()) return;
    }
    int acknowledged = 0;
    for (const GroupOracle& o : oracles) acknowledged += o.acknowledged;
    EXPECT_GT(acknowledged, kGroupClients) << "the clients committed almost nothing";
    std::printf("%d acknowledged commits side by side, %d interrupted\n", acknowledged,
                interrupted);
}

}  // namespace
