// Crash safety of a commit: a forked child commits several files and is
// killed (SIGKILL) before each step in turn.  Whatever step it died at,
// every file is whole, old or new, never empty or missing; a kept backup
// is the old current copy once the new one is in place; item versions
// stay readable.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/sys_if.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;
using korvatest::exists;
using korvatest::readWhole;
using korvatest::writeWhole;

namespace {

using KorvadProtocol::DBFILE;

int killAtStep = 0;
std::vector<std::string> stepsSeen;

void killingHook(int step, const char* what, const char* path)
{
    if (step == killAtStep) kill(getpid(), SIGKILL);
    stepsSeen.push_back(std::string(what) + " " + path);
}

struct FileCase {
    const char* rel;
    cachePolicy policy;
    const char* oldCurrent;  // null: no current copy before the commit
    const char* oldBackup;   // null: no backup before the commit
    const char* fresh;
};

// Large enough that a torn copy could not pass for a whole one.
std::string body(const char* text) { return std::string(text) + std::string(20000, text[0]); }

const FileCase files[] = {
    {"/p/m1/a.dt", DB_POLICY_BACKUP, "old a", "older a", "new a"},
    {"/p/m1/b.dt", DB_POLICY_STAGED, "old b", nullptr, "new b"},
    {"/p/m2/c.dt", DB_POLICY_BACKUP, nullptr, nullptr, "new c"},
    {"/p/m2/views/d.dt", DB_POLICY_STAGED, "old d", nullptr, "new d"},
};

class CommitCrashTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;
    korvatest::TestSessionHooks hooks;
    Process session{1};
    const char* savedDataDir = nullptr;

    void SetUp() override
    {
        savedDataDir = db_data_dir;
        db_data_dir = dir.path().c_str();
        ASSERT_EQ(nullptr, serv_initLockList());
        for (const char* d : {"/p", "/p/m1", "/p/m2", "/p/m2/views"})
            mkdir((dir.path() + d).c_str(), 0700);
    }

    void TearDown() override
    {
        db_set_commit_step_hook(nullptr);
        db_clear_cache_(&session);
        serv_abandonAllLocks(&session);
        serv_disposeLockList();
        db_data_dir = savedDataDir;
    }

    std::string full(const std::string& rel) { return dir.path() + rel; }

    // Names in the record folder and temporary files of the items.
    std::string leftovers()
    {
        std::string names;
        const std::string cmd = "cd " + dir.path() + " && { find " + DB_commit_dir +
                                " -mindepth 1; ls -d p/m1/*.?????? p/m2/version9.ver.*; } "
                                "2>/dev/null";
        if (FILE* out = popen(cmd.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, out)) names += line;
            pclose(out);
        }
        return names;
    }

    // The disk as it was before the commit, and the level staged anew.
    void prepare()
    {
        std::string cmd = "rm -f " + full("/p/m1/") + "* " + full("/p/m2/") + "*.dt* " +
                          full("/p/m2/") + "version9* " + full("/p/m2/views/") + "*";
        // And what a killed run left of the server's temporaries.
        for (const char* dir : {"/p/m1/", "/p/m2/", "/p/m2/views/"})
            cmd += " " + full(dir) + DB_temporary_prefix + "*";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        // The versions start afresh behind this process's back.
        ItemVersion::forgetKnown();
        db_clear_cache_(&session);
        db_init_cache_(&session, 1);
        for (const FileCase& f : files) {
            if (f.oldCurrent) writeWhole(full(f.rel) + "c", body(f.oldCurrent));
            if (f.oldBackup) writeWhole(full(f.rel) + "b", body(f.oldBackup));
            DBFILE* out = nullptr;
            ASSERT_EQ(nullptr,
                      db_fcopen_proc(full(f.rel).c_str(), SWriteBinary, &out, &session, f.policy));
            const std::string data = body(f.fresh);
            int written = 0;
            ASSERT_EQ(nullptr,
                      db_fwrite(out, static_cast<int>(data.size()), data.data(), &written));
            ASSERT_EQ(nullptr, db_fclose(out));
        }
    }

    // Runs the commit in a child killed before step k; true when it
    // finished instead.
    bool commitKilledAt(int k)
    {
        killAtStep = k;
        db_set_commit_step_hook(killingHook);
        pid_t pid = fork();
        if (pid == 0) {
            const char* failed = db_close_cache_(&session, 1, "");
            _exit(failed ? 2 : 0);
        }
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        db_set_commit_step_hook(nullptr);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(SIGKILL, WTERMSIG(status));
            return false;
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "the commit itself failed";
        return true;
    }

    void checkWhole(bool finished)
    {
        for (const FileCase& f : files) {
            SCOPED_TRACE(f.rel);
            const std::string cur = full(f.rel) + "c";
            const bool isNew = exists(cur) && readWhole(cur) == body(f.fresh);
            if (f.oldCurrent)
                EXPECT_TRUE(isNew || readWhole(cur) == body(f.oldCurrent))
                    << "current copy is neither old nor new: " << readWhole(cur).size() << " bytes";
            else
                EXPECT_TRUE(isNew || !exists(cur));
            if (!isNew) {
                // Not committed yet: the new copy is there whole for a retry.
                EXPECT_EQ(body(f.fresh), readWhole(full(f.rel) + "n"));
            }
            if (f.policy == DB_POLICY_BACKUP && f.oldCurrent) {
                const std::string backup = readWhole(full(f.rel) + "b");
                if (isNew)
                    EXPECT_EQ(body(f.oldCurrent), backup) << "the old current copy is the backup";
                else
                    EXPECT_TRUE(backup == body(f.oldCurrent) ||
                                backup == body(f.oldBackup ? f.oldBackup : f.oldCurrent));
            }
            if (finished) {
                EXPECT_TRUE(isNew);
                EXPECT_FALSE(exists(full(f.rel) + "n"));
                EXPECT_FALSE(korvatest::temporaryBeside(full(f.rel)));
            }
        }
        for (const char* item : {"/p/m1", "/p/m2"}) {
            SCOPED_TRACE(item);
            ItemVersion version(item);
            EXPECT_EQ("", version.getLoadError()) << "version file torn";
            const std::string seq = version.getBase16();
            if (finished)
                EXPECT_EQ("00000002", seq);
            else
                EXPECT_TRUE(seq == "00000001" || seq == "00000002") << seq;
        }
    }
};

TEST_F(CommitCrashTest, KilledBeforeAnyStepLeavesEveryFileWhole)
{
    // Learn the steps of one whole commit first.
    prepare();
    stepsSeen.clear();
    killAtStep = 0;
    db_set_commit_step_hook(killingHook);
    {
        pid_t pid = fork();
        if (pid == 0) {
            db_close_cache_(&session, 1, "");
            _exit(static_cast<int>(stepsSeen.size()));
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_GE(WEXITSTATUS(status), 10)
            << "flush, link, backup, rename per file, directories, versions";
    }
    db_set_commit_step_hook(nullptr);

    int k = 1;
    bool finished = false;
    for (; !finished && k < 100; ++k) {
        SCOPED_TRACE("killed before step " + std::to_string(k));
        prepare();
        finished = commitKilledAt(k);
        checkWhole(finished);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(k, 10);
}

// Start-up completes what the killed commit began: all files new, or all
// old; versions bumped when the files are new, else untouched; no record,
// no staged copy, no temporary file left.
TEST_F(CommitCrashTest, StartUpAfterAKillLeavesTheCommitWhollyOldOrWhollyNew)
{
    int k = 1;
    bool finished = false;
    int completed = 0;
    for (; !finished && k < 100; ++k) {
        SCOPED_TRACE("killed before step " + std::to_string(k));
        prepare();
        finished = commitKilledAt(k);
        db_recover_data_directory();
        int fresh = 0;
        for (const FileCase& f : files) {
            SCOPED_TRACE(f.rel);
            const std::string cur = full(f.rel) + "c";
            if (exists(cur) && readWhole(cur) == body(f.fresh)) {
                ++fresh;
            } else if (f.oldCurrent) {
                EXPECT_EQ(body(f.oldCurrent), readWhole(cur));
            } else {
                EXPECT_FALSE(exists(cur));
            }
            EXPECT_FALSE(exists(full(f.rel) + "n")) << "a staged copy is left";
            EXPECT_FALSE(korvatest::temporaryBeside(full(f.rel)));
            const bool isNew = exists(cur) && readWhole(cur) == body(f.fresh);
            if (f.policy == DB_POLICY_BACKUP && f.oldCurrent && isNew) {
                EXPECT_EQ(body(f.oldCurrent), readWhole(full(f.rel) + "b"));
            }
        }
        const int count = static_cast<int>(sizeof files / sizeof files[0]);
        EXPECT_TRUE(fresh == 0 || fresh == count) << fresh << " of " << count << " files new";
        if (fresh == count) ++completed;
        for (const char* item : {"/p/m1", "/p/m2"}) {
            SCOPED_TRACE(item);
            ItemVersion version(item);
            EXPECT_EQ("", version.getLoadError());
            // The commit saves its versions before its first rename, and a
            // kill after its record bumps once more at start-up: the version
            // moves on, or stays, which is all its readers need; it never
            // stays behind files that are new.
            const std::string seq = version.getBase16();
            if (fresh)
                EXPECT_TRUE(seq == "00000002" || seq == "00000003") << seq;
            else
                EXPECT_TRUE(seq == "00000001" || seq == "00000002") << seq;
        }
        const std::string left = leftovers();
        EXPECT_EQ("", left) << "a record or a temporary file is left";
        if (HasFailure()) break;
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(completed, 3) << "kills after the record must be completed at start-up";
}

// A record cut short moves nothing; a new copy that is not the very file
// the record named (written again since) is never moved.
TEST_F(CommitCrashTest, TornRecordsAndForeignCopiesMoveNothing)
{
    std::vector<CommitMove> moves;
    for (const FileCase& f : files) moves.push_back(CommitMove{full(f.rel), false});
    const std::set<std::string> items = {"/p/m1", "/p/m2"};
    for (size_t cut : {size_t(1), size_t(30), size_t(0)}) {
        SCOPED_TRACE(cut);
        prepare();
        std::string record;
        ASSERT_EQ(nullptr, db_write_commit_record(moves, items, record));
        ASSERT_FALSE(record.empty());
        const std::string text = readWhole(record);
        // cut 0: the whole record, but one copy replaced by another file.
        if (cut) {
            writeWhole(record, text.substr(0, text.size() - cut));
        } else {
            const std::string b = full(files[1].rel) + "n";
            ASSERT_EQ(0, std::rename(b.c_str(), (b + ".old").c_str()));
            writeWhole(b, body("intruder"));
        }
        db_recover_data_directory();
        EXPECT_FALSE(exists(record));
        for (const FileCase& f : files) {
            SCOPED_TRACE(f.rel);
            const std::string cur = full(f.rel) + "c";
            const bool moved = exists(cur) && readWhole(cur) == body(f.fresh);
            EXPECT_EQ(cut == 0 && &f != &files[1], moved);
            if (f.oldCurrent && !moved) {
                EXPECT_EQ(body(f.oldCurrent), readWhole(cur));
            }
        }
        EXPECT_NE(body("intruder"), readWhole(full(files[1].rel) + "c"));
        ::unlink((full(files[1].rel) + "n.old").c_str());
    }
}

// A commit of several files that its record cannot name (one lies outside
// the data directory) fails before any rename; its files stay staged.
TEST_F(CommitCrashTest, ACommitItsRecordCannotNameRenamesNothing)
{
    prepare();
    korvatest::TempDir outside;
    const std::string stray = outside.path() + "/stray.dt";
    DBFILE* out = nullptr;
    ASSERT_EQ(nullptr,
              db_fcopen_proc(stray.c_str(), SWriteBinary, &out, &session, DB_POLICY_STAGED));
    int written = 0;
    ASSERT_EQ(nullptr, db_fwrite(out, 5, "stray", &written));
    ASSERT_EQ(nullptr, db_fclose(out));
    EXPECT_STREQ(String_Commit_Record_Failed.text, db_close_cache_(&session, 0, ""));
    for (const FileCase& f : files) {
        SCOPED_TRACE(f.rel);
        EXPECT_EQ(body(f.fresh), readWhole(full(f.rel) + "n")) << "the new copy was moved";
        if (f.oldCurrent) {
            EXPECT_EQ(body(f.oldCurrent), readWhole(full(f.rel) + "c"));
        }
    }
    EXPECT_TRUE(exists(stray + "n"));
    EXPECT_FALSE(exists(stray + "c"));
    EXPECT_EQ(std::string::npos, leftovers().find(".rec")) << "a record is left";
    db_abandon_cache_(&session, 1);
}

// What a commit of files whose handles were closed costs on disk: no new
// copy flushed again (their handles did it), one record for the several
// files, the versions saved anew placed and their directories flushed
// before the first rename, each directory flushed once after the renames.
TEST_F(CommitCrashTest, ACommitFlushesEachDirectoryOnceAndNoClosedCopyAgain)
{
    prepare();
    stepsSeen.clear();
    killAtStep = 0;
    db_set_commit_step_hook(killingHook);
    ASSERT_EQ(nullptr, db_close_cache_(&session, 1, ""));
    db_set_commit_step_hook(nullptr);
    std::map<std::string, int> kinds;
    // Directory flushes before the first rename, and after it.
    std::map<std::string, int> before, after;
    size_t lastVersion = 0, lastPlace = 0;
    size_t firstDirectoryFlush = stepsSeen.size(), firstRename = stepsSeen.size();
    for (size_t i = 0; i < stepsSeen.size(); ++i) {
        const std::string& step = stepsSeen[i];
        const std::string kind = step.compare(0, 15, "flush directory") == 0
                                     ? "flush directory"
                                     : step.substr(0, step.find(' '));
        ++kinds[kind];
        if (kind == "version") lastVersion = i;
        if (kind == "place") lastPlace = i;
        if (kind == "rename") firstRename = std::min(firstRename, i);
        if (kind == "flush directory") {
            ++(firstRename < i ? after : before)[step];
            firstDirectoryFlush = std::min(firstDirectoryFlush, i);
        }
    }
    EXPECT_EQ(0, kinds["flush"]) << "a closed copy was reopened to be flushed";
    EXPECT_EQ(4, kinds["sync"]) << "each copy once, through the descriptor that wrote it";
    EXPECT_EQ(1, kinds["record"]);
    EXPECT_EQ(4, kinds["rename"]);
    EXPECT_EQ(2, kinds["version"]);
    EXPECT_EQ(2, kinds["place"]) << "both versions are saved for the first time";
    EXPECT_LT(lastPlace, firstRename);
    const std::map<std::string, int> versionDirectories = {{"flush directory " + full("/p/m1"), 1},
                                                           {"flush directory " + full("/p/m2"), 1}};
    EXPECT_EQ(versionDirectories, before) << "each version's directory, before the renames";
    EXPECT_EQ(3u, after.size()) << "p/m1, p/m2 and p/m2/views";
    for (const auto& d : after) EXPECT_EQ(1, d.second) << d.first;
    EXPECT_LT(lastVersion, firstDirectoryFlush) << "versions before the directory flushes";

    // One file: no record, and only its directory flushed, once.
    db_init_cache_(&session, 1);
    DBFILE* out = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(full("/p/m1/b.dt").c_str(), SWriteBinary, &out, &session,
                                      DB_POLICY_STAGED));
    int written = 0;
    ASSERT_EQ(nullptr, db_fwrite(out, 3, "one", &written));
    ASSERT_EQ(nullptr, db_fclose(out));
    stepsSeen.clear();
    db_set_commit_step_hook(killingHook);
    ASSERT_EQ(nullptr, db_close_cache_(&session, 1, ""));
    db_set_commit_step_hook(nullptr);
    const std::vector<std::string> expected = {"sync " + full("/p/m1/b.dtn"), "version /p/m1",
                                               "rename " + full("/p/m1/b.dtc"),
                                               "flush directory " + full("/p/m1")};
    EXPECT_EQ(expected, stepsSeen);
}

}  // namespace
