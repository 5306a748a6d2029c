// Transaction cache: commit and rollback on real files, item version
// bumps, commits that wait for locks, lock order, time-outs, rename
// failures, and the DatabaseCache scope.
#include "database/DatabaseCache.h"

#include <cstdlib>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/skip.h"
#include "general/sys_if.h"
#include "support/lock_clock.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;
using korvatest::exists;
using korvatest::readWhole;
using korvatest::writeWhole;

namespace {

using KorvadProtocol::DBFILE;

class CacheTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;
    korvatest::TestSessionHooks hooks;
    Process a{1}, b{2};
    const char* savedDataDir = nullptr;

    void SetUp() override
    {
        savedDataDir = db_data_dir;
        db_data_dir = dir.path().c_str();
        ASSERT_EQ(nullptr, serv_initLockList());
        hooks.sessions = {&a, &b};
    }

    void TearDown() override
    {
        for (Process* s : {&a, &b}) {
            db_clear_cache_(s);
            serv_abandonAllLocks(s);
        }
        serv_disposeLockList();
        db_data_dir = savedDataDir;
    }

    // The data directory of the test: `dir` unless the test moved it.
    std::string root() const { return db_data_dir; }
    std::string full(const std::string& rel) { return root() + rel; }

    void mkdirs(const std::string& rel)
    {
        std::string path = root();
        size_t start = 1;
        while (start <= rel.size()) {
            size_t end = rel.find('/', start);
            if (end == std::string::npos) end = rel.size();
            path += rel.substr(start - 1, end - start + 1);
            mkdir(path.c_str(), 0700);
            start = end + 1;
        }
    }

    // Writes a new copy of rel through the data-file layer, staged.
    void stage(Process* s, const std::string& rel, const std::string& data,
               cachePolicy policy = DB_POLICY_STAGED)
    {
        const std::string::size_type slash = rel.rfind('/');
        if (slash > 0) mkdirs(rel.substr(0, slash));
        DBFILE* f = nullptr;
        ASSERT_EQ(nullptr, db_fcopen_proc(full(rel).c_str(), SWriteBinary, &f, s, policy));
        int written = 0;
        ASSERT_EQ(nullptr, db_fwrite(f, static_cast<int>(data.size()), data.data(), &written));
        ASSERT_EQ(nullptr, db_fclose(f));
    }

    void current(const std::string& rel, const std::string& data)
    {
        const std::string::size_type slash = rel.rfind('/');
        if (slash > 0) mkdirs(rel.substr(0, slash));
        writeWhole(full(rel) + "c", data);
    }

    std::string c(const std::string& rel) { return readWhole(full(rel) + "c"); }
    bool hasNew(const std::string& rel) { return exists(full(rel) + "n"); }

    // Sequence of an item's version file, "" when it has none.
    std::string version(const std::string& item)
    {
        if (!exists(full(item) + "/version9.ver")) return "";
        ItemVersion v(item.c_str());
        EXPECT_EQ("", v.getLoadError());
        return v.getBase16();
    }

    bool lockTableEmpty() { return LockList->forward[0] == nullptr; }

    // What a File Close does with the lock its handle held.
    void fileClose(Process* s, const char* lock)
    {
        ASSERT_EQ(nullptr, serv_removeLock(s, lock, 1, 1));
        db_cache_share_lock(s, lock);
    }

    // Open for write, stage, close: the level keeps the lock, shared.
    void writeUnderLock(Process* s, const char* lock, const std::string& data)
    {
        ASSERT_EQ(nullptr, serv_addLock(s, lock, 1));
        stage(s, lock, data);
        fileClose(s, lock);
    }

    unsigned depthOf(Process* s) { return count_cache_depth(s->storage.cacheRoot); }
};

TEST_F(CacheTest, CommitMovesNewCopiesAndBumpsTheItemOnce)
{
    current("/p/m/a.dt", "old a");
    db_init_cache_(&a, 1);
    stage(&a, "/p/m/a.dt", "new a");
    stage(&a, "/p/m/b.dt", "new b");
    EXPECT_EQ("old a", c("/p/m/a.dt")) << "staging leaves the current copy alone";

    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, "test"));
    EXPECT_FALSE(db_cache_commit_waiting(&a));
    EXPECT_EQ("new a", c("/p/m/a.dt"));
    EXPECT_EQ("new b", c("/p/m/b.dt"));
    EXPECT_FALSE(hasNew("/p/m/a.dt"));
    EXPECT_FALSE(exists(full("/p/m/a.dt") + "b"));
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    EXPECT_TRUE(lockTableEmpty()) << "the commit gave its locks back";
    EXPECT_TRUE(a.storage.heldLocks.empty());
    EXPECT_EQ("00000002", version("/p/m"));
}

// The data directory moved to a memory file system, where there is one,
// for the life of the object; the flush runner is taken away at its end.
// (Declared before what the test stages, so that it ends after it.)
struct MemoryDataDir {
    char path[32] = "/dev/shm/korva-db-XXXXXX";
    const char* made = nullptr;
    const char* previous = db_data_dir;
    MemoryDataDir()
    {
        made = mkdtemp(path);
        if (made) db_data_dir = made;
    }
    ~MemoryDataDir()
    {
        db_set_flush_runner({});
        db_data_dir = previous;
        if (made) {
            EXPECT_EQ(0, std::system(("rm -rf '" + std::string(made) + "'").c_str()));
        }
    }
};

// A commit of many files, some staged under the session's own lock, some
// keeping a backup: every file new, each item bumped once, every lock given
// back.
TEST_F(CacheTest, CommitOfTwentyThousandFilesIsWholeAndCorrect)
{
    // On a memory file system where there is one: every staged copy is
    // flushed to disk, 20,000 times.
    MemoryDataDir memory;
    const int files = 20000, items = 40;
    auto rel = [](int i) {
        return "/big/i" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".dt";
    };
    for (int k = 0; k < items; ++k) mkdirs("/big/i" + std::to_string(k));
    db_init_cache_(&a, 1);
    for (int i = 0; i < files; ++i) {
        const std::string name = rel(i);
        if (i % 7 == 0) current(name, "old " + std::to_string(i));
        if (i % 100 == 0)
            writeUnderLock(&a, name.c_str(), "new " + std::to_string(i));
        else
            stage(&a, name, "new " + std::to_string(i),
                  i % 7 == 0 ? DB_POLICY_BACKUP : DB_POLICY_STAGED);
    }
    ASSERT_EQ(nullptr, db_close_cache_(&a, 1, "test"));
    int wrong = 0;
    for (int i = 0; i < files; ++i) {
        const std::string name = rel(i);
        if (c(name) != "new " + std::to_string(i) || hasNew(name)) ++wrong;
        if (i % 7 == 0 && i % 100 != 0 && readWhole(full(name) + "b") != "old " + std::to_string(i))
            ++wrong;
    }
    EXPECT_EQ(0, wrong) << "files not committed as staged";
    for (int k = 0; k < items; ++k)
        EXPECT_EQ("00000002", version("/big/i" + std::to_string(k))) << k;
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    EXPECT_TRUE(a.storage.heldLocks.empty());
    EXPECT_TRUE(lockTableEmpty()) << "the commit gave its locks back";
    // Another session takes any of them at once.
    bool granted = false;
    ASSERT_EQ(nullptr, serv_addLock(&b, rel(files - 1).c_str(), 1, granted));
    EXPECT_TRUE(granted);
}

// A Cache Close of many files, its flushes and its renames handed to the
// loop's runner: the renames run in one job of the flush threads, none on
// the loop (a file the commit renames stays locked meanwhile, others are
// free), and the commit ends whole and correct.
TEST_F(CacheTest, CommitOfManyFilesRenamesOffTheLoopAndEndsWhole)
{
    MemoryDataDir memory;
    struct Pending {
        std::vector<std::shared_ptr<FlushJob>> jobs;
        std::function<void()> done;
    };
    std::deque<Pending> queue;  // what the loop would run next
    db_set_flush_runner(
        [&queue](const std::vector<std::shared_ptr<FlushJob>>& jobs, std::function<void()> done) {
            queue.push_back({jobs, std::move(done)});
        });
    const int files = 5000;
    auto rel = [](int i) {
        return "/slices/i" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".dt";
    };
    db_init_cache_(&a, 1);
    for (int i = 0; i < files; ++i) stage(&a, rel(i), "new " + std::to_string(i));
    // The Cache Close as the server runs it: again each time it is resumed,
    // until it answers.
    bool resumed = false;
    bool inFlight = false;
    const char* outcome = nullptr;
    auto closeCache = [&] {
        resumed = false;
        outcome = db_close_cache_async(
            &a, 1, [&resumed] { resumed = true; }, &inFlight);
    };
    closeCache();
    ASSERT_TRUE(inFlight);
    // The newest record is renamed first, the oldest last.
    const std::string first = rel(files - 1), last = rel(0);
    int renamedOff = 0;
    while (inFlight) {
        ASSERT_FALSE(queue.empty()) << "a commit in flight with nothing to resume it";
        Pending next = std::move(queue.front());
        queue.pop_front();
        const bool none = hasNew(first) && hasNew(last);
        for (const std::shared_ptr<FlushJob>& job : next.jobs) db_run_flush(*job);
        const bool all = !hasNew(first) && !hasNew(last);
        if (none && !all && (!hasNew(first) || !hasNew(last)))
            ADD_FAILURE() << "a job renamed some of the files, not all";
        const bool byJob = none && all;
        next.done();
        if (!hasNew(first) && hasNew(last)) ADD_FAILURE() << "the loop renamed files";
        if (resumed) closeCache();
        if (!byJob) continue;
        ++renamedOff;
        ASSERT_TRUE(inFlight);
        bool granted = true;
        EXPECT_EQ(nullptr, serv_tryAddLock(&b, first.c_str(), QR_EXCLUSIVE, granted));
        EXPECT_FALSE(granted) << "a file of the commit is free before its end";
        EXPECT_EQ(nullptr, serv_addLock(&b, "/slices/other.dt", QR_EXCLUSIVE, granted));
        EXPECT_TRUE(granted);
        EXPECT_EQ(nullptr, serv_removeLock(&b, "/slices/other.dt", QR_EXCLUSIVE, 1));
    }
    EXPECT_EQ(nullptr, outcome);
    EXPECT_EQ(1, renamedOff) << "the renames were not done off the loop";
    int wrong = 0;
    for (int i = 0; i < files; ++i)
        if (c(rel(i)) != "new " + std::to_string(i) || hasNew(rel(i))) ++wrong;
    EXPECT_EQ(0, wrong) << "files not committed as staged";
    for (int k = 0; k < 10; ++k) EXPECT_EQ("00000002", version("/slices/i" + std::to_string(k)));
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    EXPECT_TRUE(a.storage.heldLocks.empty());
    EXPECT_TRUE(lockTableEmpty()) << "the commit gave its locks back";
}

TEST_F(CacheTest, BackupPolicyKeepsTheOldCurrentCopy)
{
    current("/p/m/a.dt", "old a");
    writeWhole(full("/p/m/a.dt") + "b", "older a");
    db_init_cache_(&a, 1);
    stage(&a, "/p/m/a.dt", "new a", DB_POLICY_BACKUP);
    stage(&a, "/p/m/fresh.dt", "new f", DB_POLICY_BACKUP);  // no current copy yet
    ASSERT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("new a", c("/p/m/a.dt"));
    EXPECT_EQ("old a", readWhole(full("/p/m/a.dt") + "b"));
    EXPECT_EQ("new f", c("/p/m/fresh.dt"));
    EXPECT_FALSE(exists(full("/p/m/fresh.dt") + "b"));
    EXPECT_FALSE(korvatest::temporaryBeside(full("/p/m/a.dt")));
}

TEST_F(CacheTest, AbandonRemovesOnlyTheNewCopies)
{
    current("/p/m/a.dt", "old a");
    writeWhole(full("/p/m/a.dt") + "b", "older a");
    db_init_cache_(&a, 1);
    stage(&a, "/p/m/a.dt", "new a", DB_POLICY_BACKUP);
    mkdirs("/p/made/sub");
    writeWhole(full("/p/made/sub/x"), "x");
    db_cache_dir(&a, full("/p/made").c_str());
    ASSERT_TRUE(hasNew("/p/m/a.dt"));

    db_abandon_cache_(&a, 1);
    EXPECT_FALSE(hasNew("/p/m/a.dt"));
    EXPECT_EQ("old a", c("/p/m/a.dt"));
    EXPECT_EQ("older a", readWhole(full("/p/m/a.dt") + "b"));
    EXPECT_FALSE(exists(full("/p/made"))) << "a directory record takes its tree";
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    EXPECT_EQ("", version("/p/m"));
}

TEST_F(CacheTest, EmptyLevelsAndNoStack)
{
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));  // nothing at all
    db_abandon_cache_(&a, 1);
    db_init_cache_(&a, 1);
    db_init_cache_(&a, 1);
    EXPECT_EQ(2u, depthOf(&a));
    EXPECT_TRUE(db_cache_is_empty(&a));
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ(1u, depthOf(&a));
    EXPECT_TRUE(lockTableEmpty());
    EXPECT_EQ(nullptr, db_close_cache_(&a, 0, ""));
    EXPECT_EQ(1u, depthOf(&a)) << "without pop the level stays";
}

TEST_F(CacheTest, NestedLevelsCommitOnlyTheTop)
{
    db_init_cache_(&a, 1);
    stage(&a, "/p/outer.dt", "outer");
    db_init_cache_(&a, 1);
    stage(&a, "/p/inner.dt", "inner");
    EXPECT_FALSE(db_cache_is_empty(&a));
    ASSERT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("inner", c("/p/inner.dt"));
    EXPECT_TRUE(hasNew("/p/outer.dt"));
    EXPECT_EQ(1u, depthOf(&a));
    ASSERT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("outer", c("/p/outer.dt"));
}

TEST_F(CacheTest, LevelCountZeroDiscardsRecordsButNotFiles)
{
    db_init_cache_(&a, 1);
    stage(&a, "/p/a.dt", "new");
    db_init_cache_(&a, 0);
    EXPECT_TRUE(db_cache_is_empty(&a));
    EXPECT_TRUE(hasNew("/p/a.dt"));
    EXPECT_EQ(1u, depthOf(&a));
}

TEST_F(CacheTest, FileStagedTwiceIsCommittedOnce)
{
    current("/p/a.dt", "old");
    db_init_cache_(&a, 1);
    stage(&a, "/p/a.dt", "first");
    stage(&a, "/p/a.dt", "second", DB_POLICY_BACKUP);
    ASSERT_NE(nullptr, a.storage.cacheRoot->entries);
    EXPECT_EQ(nullptr, a.storage.cacheRoot->entries->next) << "one record";
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, "")) << "no failure for a second record";
    EXPECT_EQ("second", c("/p/a.dt"));
    EXPECT_EQ("old", readWhole(full("/p/a.dt") + "b"));
}

struct VersionCase {
    const char* file;  // relative name staged and committed alone
    const char* item;  // the item whose version it bumps, "" for none
};

const VersionCase versionCases[] = {
    {"/v1/m/data.dt", "/v1/m"},
    {"/v2/m/current.ver/data.dt", "/v2/m"},
    {"/v3/m/views/v1.dt", "/v3/m"},
    {"/v4/m/lock.dt", ""},
    {"/v5/m/absno.dt", ""},
    {"/v6/m/version.dt", ""},
    {"/v7/m/treedatalock.dt", ""},
    {"/v8/m/sess.dt", ""},
    {"/v9/m/s1000000.dt", ""},
    {"/v10/m/l1000000.dt", ""},
    {"/v11/m/s10000000.dt", "/v11/m"},  // 12 characters
    {"/v12/m/sa000000.dt", "/v12/m"},   // letter in second place
    {"/v13/m/treedata.dt", "/v13/m"},
};

TEST_F(CacheTest, WhichCommitsBumpAnItemVersion)
{
    for (const VersionCase& vc : versionCases) {
        SCOPED_TRACE(vc.file);
        db_init_cache_(&a, 1);
        stage(&a, vc.file, "x");
        ASSERT_EQ(nullptr, db_close_cache_(&a, 1, ""));
        const std::string file = vc.file;
        const std::string parent = file.substr(0, file.rfind('/'));
        const std::string grand = parent.substr(0, parent.rfind('/'));
        if (*vc.item) {
            EXPECT_EQ("00000002", version(vc.item));
        }
        for (const std::string& other : {parent, grand}) {
            if (other != vc.item) {
                EXPECT_EQ("", version(other)) << other;
            }
        }
    }
}

TEST_F(CacheTest, CommitWaitsForALockThenCommitsEverything)
{
    current("/p/a.dt", "old a");
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/a.dt", 2));  // b reads it
    db_init_cache_(&a, 1);
    stage(&a, "/p/a.dt", "new a");
    stage(&a, "/p/b.dt", "new b");

    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_TRUE(db_cache_commit_waiting(&a));
    EXPECT_TRUE(a.waitingForLock);
    EXPECT_EQ("old a", c("/p/a.dt")) << "nothing renamed while waiting";
    EXPECT_TRUE(hasNew("/p/a.dt"));
    EXPECT_TRUE(hasNew("/p/b.dt"));
    EXPECT_EQ(nullptr, serv_findLock("/p/b.dt")) << "later locks are not taken while waiting";

    ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/a.dt", 2, 1));
    EXPECT_FALSE(a.waitingForLock);
    EXPECT_EQ(1, a.unblocked);
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_FALSE(db_cache_commit_waiting(&a));
    EXPECT_EQ("new a", c("/p/a.dt"));
    EXPECT_EQ("new b", c("/p/b.dt"));
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    EXPECT_TRUE(lockTableEmpty());
}

TEST_F(CacheTest, CommitNeedsTheSameLockAsTheClientsSpellingOfThePath)
{
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p//./a.dt", 1));
    db_init_cache_(&a, 1);
    stage(&a, "/p/a.dt", "new a");
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_TRUE(db_cache_commit_waiting(&a)) << "one file, one lock name";
    ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/a.dt", 1, 1));
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("new a", c("/p/a.dt"));
}

TEST_F(CacheTest, FilesOutsideTheDataDirectoryBumpNoVersion)
{
    korvatest::TempDir other;
    db_init_cache_(&a, 1);
    DBFILE* f = nullptr;
    const std::string name = other.path() + "/x.dt";
    ASSERT_EQ(nullptr, db_fcopen_proc(name.c_str(), SWriteBinary, &f, &a, DB_POLICY_STAGED));
    ASSERT_EQ(nullptr, db_fclose(f));
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_TRUE(exists(name + "c"));
    EXPECT_FALSE(exists(other.path() + "/version9.ver"));
    EXPECT_FALSE(exists(full(other.path()) + "/version9.ver"));
}

TEST_F(CacheTest, WaitingCommitHoldsNoLaterLockSoOthersGoOn)
{
    // a holds /p/x.  b commits x and y and waits for x.  Had b taken y
    // meanwhile, a asking for y would wait for b while b waits for a.
    ASSERT_EQ(nullptr, serv_addLock(&a, "/p/x.dt", 1));
    db_init_cache_(&b, 1);
    stage(&b, "/p/y.dt", "b's y");
    stage(&b, "/p/x.dt", "b's x");
    EXPECT_EQ(nullptr, db_close_cache_(&b, 1, ""));
    EXPECT_TRUE(db_cache_commit_waiting(&b));

    bool granted = false;
    ASSERT_EQ(nullptr, serv_addLock(&a, "/p/y.dt", 1, granted));
    EXPECT_TRUE(granted);
    ASSERT_EQ(nullptr, serv_removeLock(&a, "/p/y.dt", 1, 1));
    ASSERT_EQ(nullptr, serv_removeLock(&a, "/p/x.dt", 1, 1));

    EXPECT_EQ(1, b.unblocked);
    EXPECT_EQ(nullptr, db_close_cache_(&b, 1, ""));
    EXPECT_FALSE(db_cache_commit_waiting(&b));
    EXPECT_EQ("b's x", c("/p/x.dt"));
    EXPECT_EQ("b's y", c("/p/y.dt"));
    EXPECT_TRUE(lockTableEmpty());
}

TEST_F(CacheTest, CommitsWaitingForEachOthersHeldLocksTimeOut)
{
    korvatest::TestClock clock;
    current("/p/x.dt", "old x");
    current("/p/y.dt", "old y");
    // Each session reads one file and has staged the other.
    ASSERT_EQ(nullptr, serv_addLock(&a, "/p/x.dt", 2));
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/y.dt", 2));
    db_init_cache_(&a, 1);
    stage(&a, "/p/y.dt", "new y");
    db_init_cache_(&b, 1);
    stage(&b, "/p/x.dt", "new x");
    for (Process* s : {&a, &b}) {
        EXPECT_EQ(nullptr, db_close_cache_(s, 1, ""));
        EXPECT_TRUE(db_cache_commit_waiting(s));
    }
    clock.advance(LOCK_WAIT_SECONDS + 1);
    serv_ProcessLockTimeouts();
    for (Process* s : {&a, &b}) {
        EXPECT_FALSE(db_cache_commit_waiting(s));
        EXPECT_EQ(1, s->unblocked) << "woken to see its commit fail";
        EXPECT_STREQ(String_Commit_Lock_Timeout.text, db_close_cache_(s, 1, ""));
        EXPECT_EQ(1u, depthOf(s)) << "the level stays for a retry or an abandon";
    }
    EXPECT_EQ("old x", c("/p/x.dt"));
    EXPECT_EQ("old y", c("/p/y.dt"));
    EXPECT_TRUE(serv_heldLock(&a, "/p/x.dt")) << "locks held before the commit stay";
    EXPECT_TRUE(serv_heldLock(&b, "/p/y.dt"));
    EXPECT_FALSE(serv_heldLock(&a, "/p/y.dt"));
    // Once b lets y go, a's retry commits; b gives its level up.
    ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/y.dt", 2, 1));
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("new y", c("/p/y.dt"));
    db_abandon_cache_(&b, 1);
    EXPECT_EQ(nullptr, b.storage.cacheRoot);
    EXPECT_EQ("old x", c("/p/x.dt"));
    EXPECT_FALSE(hasNew("/p/x.dt"));
}

// A write staged under the file's exclusive lock keeps that lock with the
// session after the handle closes, until the level ends: no other session
// can write the same new copy (name+"n") in between, and an abandon never
// removes another session's copy.
TEST_F(CacheTest, StagedFileKeepsItsLockUntilTheLevelEnds)
{
    current("/p/x.dt", "old");
    auto openWriteClose = [&](Process* s, const std::string& data) {
        ASSERT_EQ(nullptr, serv_addLock(s, "/p/x.dt", 1));  // File Open
        stage(s, "/p/x.dt", data);
        fileClose(s, "/p/x.dt");
    };
    enum class End { Commit, Abandon, SessionEnd, Discard };
    for (End end : {End::Commit, End::Abandon, End::SessionEnd, End::Discard}) {
        SCOPED_TRACE(static_cast<int>(end));
        writeWhole(full("/p/x.dt") + "c", "old");
        db_init_cache_(&a, 1);
        openWriteClose(&a, "A data");
        EXPECT_TRUE(serv_heldLock(&a, "/p/x.dt"));
        bool granted = true;
        ASSERT_EQ(nullptr, serv_tryAddLock(&b, "/p/x.dt", 1, granted));
        EXPECT_FALSE(granted) << "another writer is kept out of the staged file";
        EXPECT_EQ("A data", readWhole(full("/p/x.dt") + "n"));
        ASSERT_EQ(nullptr, serv_tryAddLock(&b, "/p/x.dt", 2, granted));
        EXPECT_TRUE(granted) << "a reader is let in";
        ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/x.dt", 2, 1));

        switch (end) {
        case End::Commit:
            EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
            EXPECT_EQ("A data", c("/p/x.dt"));
            break;
        case End::Abandon:
            db_abandon_cache_(&a, 1);
            EXPECT_FALSE(hasNew("/p/x.dt"));
            break;
        case End::SessionEnd: db_clear_cache_(&a); break;
        case End::Discard:
            db_init_cache_(&a, 0);  // a level count of 0 drops the records
            db_abandon_cache_(&a, 1);
            break;
        }
        EXPECT_FALSE(serv_heldLock(&a, "/p/x.dt")) << "the level gave its hold back";
        EXPECT_TRUE(lockTableEmpty());

        // Now b may write the file, and its copy is its own.
        db_init_cache_(&b, 1);
        openWriteClose(&b, "B");
        EXPECT_EQ(nullptr, db_close_cache_(&b, 1, ""));
        EXPECT_EQ("B", c("/p/x.dt"));
        EXPECT_TRUE(lockTableEmpty());
        sys_unix_unlink((full("/p/x.dt") + "n").c_str());
    }
}

// After the handle closes, the level's hold of the staged file is shared:
// readers come in beside it, writers do not, and the commit upgrades it,
// at once when the session is the only sharer, else once the readers went.
TEST_F(CacheTest, ClosedStagedFileIsReadableUntilTheCommitUpgrades)
{
    current("/p/x.dt", "old");
    db_init_cache_(&a, 1);
    writeUnderLock(&a, "/p/x.dt", "new");
    EXPECT_EQ(2, serv_heldLockMode(&a, "/p/x.dt"));
    bool granted = false;
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/x.dt", 2, granted));
    EXPECT_TRUE(granted);
    EXPECT_EQ("old", c("/p/x.dt")) << "the reader sees the current copy";

    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_TRUE(db_cache_commit_waiting(&a)) << "the commit waits for the reader";
    EXPECT_EQ("old", c("/p/x.dt"));
    ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/x.dt", 2, 1));  // the reader closes
    EXPECT_EQ(1, a.unblocked);
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_FALSE(db_cache_commit_waiting(&a));
    EXPECT_EQ("new", c("/p/x.dt"));
    EXPECT_TRUE(a.storage.heldLocks.empty());
    EXPECT_TRUE(lockTableEmpty());

    // Alone with its shared hold, the commit needs no wait.
    db_init_cache_(&a, 1);
    writeUnderLock(&a, "/p/x.dt", "newer");
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_FALSE(db_cache_commit_waiting(&a));
    EXPECT_EQ("newer", c("/p/x.dt"));
    EXPECT_TRUE(lockTableEmpty());
}

// Only the level's own holds go down to shared: a lock the client took
// itself, or a second handle still open, keeps the file exclusive.
TEST_F(CacheTest, OtherHoldsKeepTheStagedFileExclusive)
{
    db_init_cache_(&a, 1);
    ASSERT_EQ(nullptr, serv_addLock(&a, "/p/x.dt", 1));  // File Lock
    writeUnderLock(&a, "/p/x.dt", "new");
    EXPECT_EQ(1, serv_heldLockMode(&a, "/p/x.dt"));
    bool granted = true;
    ASSERT_EQ(nullptr, serv_tryAddLock(&b, "/p/x.dt", 2, granted));
    EXPECT_FALSE(granted);
    // The commit keeps the client's lock and gives back only the level's.
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("new", c("/p/x.dt"));
    EXPECT_EQ(1, serv_heldLockCount(&a, "/p/x.dt"));
    EXPECT_EQ(1, serv_heldLockMode(&a, "/p/x.dt"));
    ASSERT_EQ(nullptr, serv_removeLock(&a, "/p/x.dt", 1, 1));

    db_init_cache_(&a, 1);
    ASSERT_EQ(nullptr, serv_addLock(&a, "/p/y.dt", 1));  // a second handle
    writeUnderLock(&a, "/p/y.dt", "y");
    EXPECT_EQ(1, serv_heldLockMode(&a, "/p/y.dt"));
    fileClose(&a, "/p/y.dt");
    EXPECT_EQ(2, serv_heldLockMode(&a, "/p/y.dt")) << "shared once the last handle closed";
    db_abandon_cache_(&a, 1);
    EXPECT_TRUE(lockTableEmpty());
}

// A commit whose upgrade times out fails as a whole and the level keeps
// its shared hold: writers stay out of the staged copy until the abandon.
TEST_F(CacheTest, TimedOutUpgradeOfACommitKeepsTheLevelsHold)
{
    korvatest::TestClock clock;
    current("/p/x.dt", "old");
    db_init_cache_(&a, 1);
    writeUnderLock(&a, "/p/x.dt", "new");
    stage(&a, "/p/y.dt", "y");
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/x.dt", 2));
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    ASSERT_TRUE(db_cache_commit_waiting(&a));
    EXPECT_EQ(nullptr, serv_findLock("/p/y.dt")) << "later locks wait for the upgrade";

    clock.advance(LOCK_WAIT_SECONDS + 1);
    serv_ProcessLockTimeouts();
    EXPECT_STREQ(String_Commit_Lock_Timeout.text, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("old", c("/p/x.dt"));
    EXPECT_EQ(1, serv_heldLockCount(&a, "/p/x.dt"));
    EXPECT_EQ(2, serv_heldLockMode(&a, "/p/x.dt"));
    ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/x.dt", 2, 1));
    bool granted = true;
    ASSERT_EQ(nullptr, serv_tryAddLock(&b, "/p/x.dt", 1, granted));
    EXPECT_FALSE(granted) << "the staged copy is still a's";
    db_abandon_cache_(&a, 1);
    EXPECT_FALSE(hasNew("/p/x.dt"));
    EXPECT_TRUE(lockTableEmpty());
}

// A commit whose rename fails keeps the record but gives the lock back; a
// retry takes it again, an abandon has no hold left to give.
TEST_F(CacheTest, FailedRenameOfAFileStagedUnderItsLockGivesTheLockBack)
{
    db_init_cache_(&a, 1);
    ASSERT_EQ(nullptr, serv_addLock(&a, "/p/bad.dt", 1));
    stage(&a, "/p/bad.dt", "bad");
    ASSERT_EQ(nullptr, serv_removeLock(&a, "/p/bad.dt", 1, 1));
    mkdirs("/p/bad.dtc/inside");
    EXPECT_STREQ(String_Commit_Rename_Failed.text, db_close_cache_(&a, 1, ""));
    ASSERT_NE(nullptr, a.storage.cacheRoot);
    EXPECT_TRUE(lockTableEmpty());
    EXPECT_STREQ(String_Commit_Rename_Failed.text, db_close_cache_(&a, 0, ""));
    EXPECT_TRUE(lockTableEmpty()) << "the retry gave back what it took";
    db_abandon_cache_(&a, 1);
    EXPECT_TRUE(lockTableEmpty());
    EXPECT_TRUE(a.storage.heldLocks.empty());
    EXPECT_FALSE(hasNew("/p/bad.dt"));
}

TEST_F(CacheTest, TimedOutCommitGivesBackTheLocksItTook)
{
    korvatest::TestClock clock;
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/b.dt", 1));
    db_init_cache_(&a, 1);
    stage(&a, "/p/a.dt", "new a");
    stage(&a, "/p/b.dt", "new b");
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    ASSERT_TRUE(db_cache_commit_waiting(&a));
    EXPECT_TRUE(serv_heldLock(&a, "/p/a.dt"));

    clock.advance(LOCK_WAIT_SECONDS + 5);
    serv_ProcessLockTimeouts();
    EXPECT_EQ(nullptr, serv_findLock("/p/a.dt")) << "the attempt's own lock is given back";
    EXPECT_TRUE(a.storage.heldLocks.empty());
    EXPECT_STREQ(String_Commit_Lock_Timeout.text, db_close_cache_(&a, 1, ""));
    EXPECT_FALSE(exists(full("/p/a.dt") + "c")) << "a failed commit renames nothing";
    EXPECT_TRUE(hasNew("/p/a.dt"));
    EXPECT_TRUE(hasNew("/p/b.dt"));

    // A retry once the lock is free commits all of it.
    ASSERT_EQ(nullptr, serv_removeLock(&b, "/p/b.dt", 1, 1));
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("new a", c("/p/a.dt"));
    EXPECT_EQ("new b", c("/p/b.dt"));
}

TEST_F(CacheTest, RenameFailureKeepsThatFilesRecordAndNewCopy)
{
    db_init_cache_(&a, 1);
    stage(&a, "/p/good.dt", "good");
    stage(&a, "/p/bad.dt", "bad");
    // The current copy's name is taken by a directory that is not empty.
    mkdirs("/p/bad.dtc/inside");
    EXPECT_STREQ(String_Commit_Rename_Failed.text, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("good", c("/p/good.dt"));
    EXPECT_TRUE(hasNew("/p/bad.dt"));
    ASSERT_NE(nullptr, a.storage.cacheRoot) << "the level stays for a retry or an abandon";
    ASSERT_NE(nullptr, a.storage.cacheRoot->entries);
    EXPECT_EQ(full("/p/bad.dt"), a.storage.cacheRoot->entries->name);
    EXPECT_EQ(nullptr, a.storage.cacheRoot->entries->next);
    EXPECT_TRUE(lockTableEmpty());
    EXPECT_EQ("00000002", version("/p")) << "only what was committed bumps";
    db_abandon_cache_(&a, 1);
    EXPECT_FALSE(hasNew("/p/bad.dt"));
}

TEST_F(CacheTest, MissingNewCopyFailsWithoutStickingInTheLevel)
{
    db_init_cache_(&a, 1);
    stage(&a, "/p/gone.dt", "x");
    ASSERT_EQ(0, ::unlink((full("/p/gone.dt") + "n").c_str()));
    EXPECT_NE(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    // Saved before the renames: bumped for nothing at most, which only
    // makes its readers look again.
    const std::string v = version("/p");
    EXPECT_TRUE(v == "" || v == "00000002") << v;
}

// ---- DatabaseCache scopes ----------------------------------------------

struct Recorder : DatabaseCache::Command {
    std::vector<int>* log;
    int id;
    Recorder(std::vector<int>* l, int i) : log(l), id(i) {}
    void run() override { log->push_back(id); }
};

TEST_F(CacheTest, ScopeRollsBackUnlessTold)
{
    {
        DatabaseCache scope("t", __FILE__, __LINE__, true, &a);
        stage(&a, "/p/a.dt", "new");
        EXPECT_EQ(&scope, DatabaseCache::getDBCache());
    }
    EXPECT_FALSE(hasNew("/p/a.dt"));
    EXPECT_FALSE(exists(full("/p/a.dtc")));
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
    EXPECT_EQ(nullptr, DatabaseCache::getDBCache());
    {
        DatabaseCache scope("t", __FILE__, __LINE__, true, &a);
        stage(&a, "/p/a.dt", "new");
        scope.success();
    }
    EXPECT_EQ("new", c("/p/a.dt"));
    EXPECT_EQ(nullptr, a.storage.cacheRoot);
}

TEST_F(CacheTest, ScopeCommandsRunAfterCommitLastFirst)
{
    std::vector<int> ran;
    {
        DatabaseCache scope("t", __FILE__, __LINE__, true, &a);
        scope.attach(new Recorder(&ran, 1));
        scope.attach(new Recorder(&ran, 2));
        scope.close();
        EXPECT_EQ((std::vector<int>{2, 1}), ran);
    }
    ran.clear();
    {
        DatabaseCache scope("t", __FILE__, __LINE__, true, &a);
        scope.attach(new Recorder(&ran, 1));
        scope.abandon();
    }
    EXPECT_TRUE(ran.empty()) << "a rollback deletes commands unrun";
}

TEST_F(CacheTest, DeferredScopeHoldsItsLocksForTheLaterCommit)
{
    {
        DatabaseCache scope("t", __FILE__, __LINE__, true, &a);
        stage(&a, "/p/count.dt", "42");
        EXPECT_TRUE(scope.defer());
    }
    EXPECT_TRUE(a.deferredCloseCache);
    EXPECT_TRUE(a.deferredPop);
    EXPECT_TRUE(hasNew("/p/count.dt")) << "neither committed nor rolled back";
    EXPECT_TRUE(serv_heldLock(&a, "/p/count.dt")) << "taken before the reply";
    // Another session cannot slip in before the deferred commit.
    bool granted = true;
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/count.dt", 1, granted));
    EXPECT_FALSE(granted);
    EXPECT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_FALSE(db_cache_commit_waiting(&a));
    EXPECT_EQ("42", c("/p/count.dt"));
    EXPECT_EQ(1, b.unblocked);
}

TEST_F(CacheTest, ScopeThatCannotGetItsLockLeavesNoOrphanLevel)
{
    current("/p/client.dt", "old client");
    current("/p/scoped.dt", "old scoped");
    db_init_cache_(&a, 1);
    stage(&a, "/p/client.dt", "client's own");
    cache_list* clientLevel = a.storage.cacheRoot;
    ASSERT_EQ(nullptr, serv_addLock(&b, "/p/scoped.dt", 2));
    const char* result = nullptr;
    {
        DatabaseCache scope("t", __FILE__, __LINE__, true, &a);
        stage(&a, "/p/scoped.dt", "scoped");
        EXPECT_FALSE(scope.defer()) << "the lock is taken: no deferred commit";
        EXPECT_FALSE(a.deferredCloseCache);
        scope.success();
        scope.shutdown();
        result = scope.result();
    }
    EXPECT_STREQ(String_Commit_Locks_Busy.text, result);
    EXPECT_FALSE(a.waitingForLock) << "a scope never parks the session";
    EXPECT_FALSE(hasNew("/p/scoped.dt"));
    EXPECT_EQ("old scoped", c("/p/scoped.dt"));
    EXPECT_EQ(clientLevel, a.storage.cacheRoot) << "the client's level is on top again";
    ASSERT_NE(nullptr, clientLevel->entries);
    EXPECT_EQ(nullptr, clientLevel->entries->next);
    QueuedResource* q = serv_findLock("/p/scoped.dt");
    ASSERT_NE(nullptr, q);
    EXPECT_FALSE(QueuedResourceIsWaiting(q, &a));
    EXPECT_FALSE(serv_heldLock(&a, "/p/scoped.dt"));

    // The client's Close commits its own file and only that.
    ASSERT_EQ(nullptr, db_close_cache_(&a, 1, ""));
    EXPECT_EQ("client's own", c("/p/client.dt"));
    EXPECT_EQ("old scoped", c("/p/scoped.dt"));
}

TEST_F(CacheTest, ScopeWithoutPopWorksOnTheCurrentLevel)
{
    db_init_cache_(&a, 1);
    stage(&a, "/p/earlier.dt", "earlier");
    cache_list* level = a.storage.cacheRoot;
    {
        DatabaseCache scope("t", __FILE__, __LINE__, false, &a);
        EXPECT_EQ(level, a.storage.cacheRoot);
        EXPECT_EQ(nullptr, level->entries) << "its records were discarded";
        stage(&a, "/p/now.dt", "now");
        scope.success();
    }
    EXPECT_EQ(level, a.storage.cacheRoot) << "the level stays";
    EXPECT_EQ("now", c("/p/now.dt"));
    EXPECT_TRUE(hasNew("/p/earlier.dt"));
}

TEST_F(CacheTest, ScopesEndingOutOfOrderStillUnwind)
{
    DatabaseCache* outer = new DatabaseCache("o", __FILE__, __LINE__, true, &a);
    DatabaseCache* inner = new DatabaseCache("i", __FILE__, __LINE__, true, &a);
    EXPECT_EQ(inner, DatabaseCache::getDBCache());
    delete outer;  // logs the assertion
    EXPECT_EQ(inner, DatabaseCache::getDBCache()) << "no pointer to the ended scope";
    delete inner;
    EXPECT_EQ(nullptr, a.storage.cacheRoot);

    DatabaseCache idle("n", __FILE__, __LINE__, true);
    EXPECT_FALSE(idle.isActive());
    idle.acquire();  // no session: stays idle
    EXPECT_FALSE(idle.isActive());
}

TEST(CacheNames, SessionAndSectionLockLeaves)
{
    EXPECT_TRUE(isSessionFile("sess.dt"));
    EXPECT_TRUE(isSessionFile("s1000000.dt"));
    EXPECT_TRUE(isSessionFile("s9xxxxxx.dt"));
    EXPECT_FALSE(isSessionFile("s10000000.dt"));
    EXPECT_FALSE(isSessionFile("sa000000.dt"));
    EXPECT_FALSE(isSessionFile("x1000000.dt"));
    EXPECT_TRUE(isSectionLockFile("l1000000.dt"));
    EXPECT_FALSE(isSectionLockFile("lx000000.dt"));
    EXPECT_FALSE(isSectionLockFile("l100000.dt"));
    EXPECT_FALSE(isSectionLockFile(""));
}

}  // namespace
