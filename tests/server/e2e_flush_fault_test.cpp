// End to end: a korvad whose flushes fail.  A shim preloaded into the
// server (tests/server/fault_shim) fails chosen fsync and fdatasync calls
// with EIO, as a failing disk does, and records every flush and rename
// with the thread that made it.  The fault is injected below the server's
// code, so a flush the server forgets is not there to fail and its commit
// would answer a success.
//
// Each flush of a commit fails in turn: no commit is answered as a
// success; before the renames nothing is renamed and a retry succeeds once
// the fault has cleared (a new copy whose flush failed must be written
// anew: flushing it again proves nothing); after the renames the files are
// in place, the reply says their flush failed, and the next start
// completes the commit from its record.  And the flushes of the item
// versions run off the loop thread, before any file is renamed, in place
// for items in use.
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "support/file_session.h"

using namespace filetest;

namespace {

// One call the shim recorded.
struct Call {
    long thread = 0;
    std::string call;  // fsync, fdatasync, rename
    int error = 0;
    std::string path;
    std::string to;  // of a rename
    bool flush() const { return call == "fsync" || call == "fdatasync"; }
};

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class FailingDisk : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start(), ""); }

    std::string start()
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The shim comes before the sanitizer's runtime in the preload order.
        const std::string asanOptions =
            std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
        std::string started = server.start(
            {}, {"LD_PRELOAD=" KORVA_FLUSH_SHIM, asanOptions, "KORVA_TEST_FLUSH_FAULTS=" + rules(),
                 "KORVA_TEST_FLUSH_LOG=" + calls()});
        if (started.empty()) started = server.setCurrentDataFormat();
        return started;
    }
    std::string rules() const { return server.home() + "/flush-faults"; }
    std::string calls() const { return server.home() + "/flush-calls"; }
    void fail(const std::string& rule) { spit(rules(), rule + "\n"); }
    void clearFaults() { spit(rules(), ""); }
    void forgetCalls() { spit(calls(), ""); }
    std::vector<Call> recorded() const
    {
        std::vector<Call> out;
        std::istringstream lines(slurp(calls()));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            Call c;
            std::string thread, error;
            std::getline(fields, thread, '\t');
            std::getline(fields, c.call, '\t');
            std::getline(fields, error, '\t');
            std::getline(fields, c.path, '\t');
            std::getline(fields, c.to, '\t');
            c.thread = std::atol(thread.c_str());
            c.error = std::atoi(error.c_str());
            out.push_back(c);
        }
        return out;
    }
    bool failedFlushOf(const std::string& text) const
    {
        for (const Call& c : recorded())
            if (c.flush() && c.error == EIO && c.path.find(text) != std::string::npos) return true;
        return false;
    }
    std::string data(const std::string& relative) const { return server.dataDir() + relative; }
    std::vector<std::string> records() const
    {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(data("/.commits").c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (endsWith(e->d_name, ".rec")) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
    std::vector<std::string> temporaries(const std::string& dir) const
    {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(data(dir).c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (std::string(e->d_name).find("korvad-tmp") != std::string::npos)
                    out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
    // One transaction writing a.dt and b.dt of the item.
    void stage(DbClient& c, const std::string& item, const std::string& content)
    {
        putFile(c, item + "/a.dt", "a " + content, 1, 1);
        putFile(c, item + "/b.dt", "b " + content, -1, 1);
    }

    KorvadServer server;
};

TEST_F(FailingDisk, EachFlushOfACommitFailsInTurnAndNoneIsAnsweredAsASuccess)
{
    struct Case {
        const char* what;
        std::string rule;   // %s: the item directory's full path
        bool firstVersion;  // the item has no version file yet
        bool rewrite;       // the retry must write the copy anew
        bool afterRenames;
        // The retry renames the version into place again and flushes its
        // directory before the renames (the failed flush is not believed).
        bool versionPlacedAgain;
    } cases[] = {
        {"new copy", "%s/a.dtn$ 0 1", false, true, false, false},
        {"version file", "%s/version9.ver$ 0 1", false, false, false, false},
        {"version file's temporary", "%s/.korvad-tmp-version. 0 1", true, false, false, true},
        // A commit of several files flushes its copies' folder first, before
        // its record; then the folder of a version placed anew; then, after
        // the renames, the folder again.
        {"copies' directory", "%s$ 0 1", false, false, false, false},
        {"version file's directory", "%s$ 1 1", true, false, false, true},
        {"commit record", "/.commits/ 0 1", false, false, false, false},
        {"commit record's directory", "/.commits$ 0 1", false, false, false, false},
        {"directory after the renames", "%s$ 1 1", false, false, true, false},
        {"every flush", "/ 0 -1", false, true, false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string item = "/item" + std::to_string(++n);
        ::mkdir(data(item).c_str(), 0700);
        DbClient client;
        ASSERT_EQ(server.connect(client), "");
        if (!c.firstVersion) {
            stage(client, item, "old");
            ASSERT_TRUE(cache(client, 'C', 1).ok());
        }
        const std::string oldA = c.firstVersion ? "" : "a old";
        const unsigned long long before = versionSequence(server.dataDir(), item);

        std::string rule = c.rule;
        const size_t at = rule.find("%s");
        if (at != std::string::npos) rule.replace(at, 2, data(item));
        forgetCalls();
        fail(rule);
        stage(client, item, "new");
        Reply failed = cache(client, 'C', 1);
        clearFaults();
        ASSERT_TRUE(failedFlushOf(rule.substr(0, rule.find_first_of("$ "))))
            << "the fault was never met: " << slurp(calls());
        EXPECT_TRUE(failed.failed())
            << "a commit whose flush failed was answered " << failed.describe();
        if (!failed.failed()) continue;
        EXPECT_EQ(failed.text().compare(0, 14, "commit failed:"), 0) << failed.text();

        if (c.afterRenames) {
            EXPECT_EQ(failed.text(), KorvadProtocol::String_Commit_Unflushed.text);
            EXPECT_EQ(slurp(data(item + "/a.dtc")), "a new");
            EXPECT_EQ(slurp(data(item + "/b.dtc")), "b new");
            EXPECT_NE(server.log().find("Cache directory flush error: " + data(item)),
                      std::string::npos)
                << server.log();
            ASSERT_EQ(records().size(), 1u) << "the record must stay for the next start";
            client.disconnect();
            server.stop();
            ASSERT_EQ(start(), "");
            EXPECT_NE(server.log().find("Completed an interrupted commit"), std::string::npos)
                << server.log();
            EXPECT_TRUE(records().empty());
            EXPECT_EQ(slurp(data(item + "/a.dtc")), "a new");
            EXPECT_GT(versionSequence(server.dataDir(), item), before);
            continue;
        }
        // Nothing renamed, nothing of the commit's own left behind.
        EXPECT_EQ(exists(data(item + "/a.dtc")) ? slurp(data(item + "/a.dtc")) : "", oldA);
        EXPECT_TRUE(exists(data(item + "/a.dtn")));
        EXPECT_TRUE(exists(data(item + "/b.dtn")));
        EXPECT_TRUE(records().empty());
        EXPECT_TRUE(temporaries(item).empty());

        if (c.rewrite) {
            Reply again = cache(client, 'C', 1);
            EXPECT_TRUE(again.failed())
                << "a copy whose flush failed was flushed again and believed: " << again.describe();
            EXPECT_EQ(exists(data(item + "/a.dtc")) ? slurp(data(item + "/a.dtc")) : "", oldA);
            putFile(client, item + "/a.dt", "a new", -1, 1);
            putFile(client, item + "/b.dt", "b new", -1, 1);
        }
        forgetCalls();
        Reply retried = cache(client, 'C', 1);
        ASSERT_TRUE(retried.ok()) << retried.describe();
        if (c.versionPlacedAgain) {
            bool placed = false, flushed = false;
            for (const Call& call : recorded()) {
                if (call.call == "rename" && endsWith(call.to, ".dtc")) break;
                if (call.call == "rename" && call.to == data(item + "/version9.ver")) placed = true;
                if (placed && call.flush() && call.path == data(item) && call.error == 0)
                    flushed = true;
            }
            EXPECT_TRUE(placed && flushed) << "the version's directory was not flushed again "
                                              "before the renames: "
                                           << slurp(calls());
        }
        EXPECT_EQ(slurp(data(item + "/a.dtc")), "a new");
        EXPECT_EQ(slurp(data(item + "/b.dtc")), "b new");
        EXPECT_FALSE(exists(data(item + "/a.dtn")));
        EXPECT_GT(versionSequence(server.dataDir(), item), before);
    }
}

TEST_F(FailingDisk, TheVersionsOfABigCommitAreFlushedOffTheLoopBeforeAnyRenameAndInPlaceOnceInUse)
{
    constexpr int kItems = 70;
    const auto item = [](int i) { return "/many/i" + std::to_string(i); };
    ::mkdir(data("/many").c_str(), 0700);
    for (int i = 0; i < kItems; ++i) ::mkdir(data(item(i)).c_str(), 0700);
    const auto isVersion = [](const std::string& path) {
        return path.find("version9.ver") != std::string::npos ||
               path.find(".korvad-tmp-version.") != std::string::npos;
    };
    struct Round {
        const char* what;
        bool firstSaves;  // the items have no version files yet
        bool restart;     // the server starts afresh first: versions only read
    } rounds[] = {
        {"first commit", true, false},
        {"second commit", false, false},
        {"after a restart", false, true},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        if (round.restart) {
            server.stop();
            ASSERT_EQ(start(), "");
        }
        DbClient c;
        ASSERT_EQ(server.connect(c), "");
        forgetCalls();
        for (int i = 0; i < kItems; ++i)
            putFile(c, item(i) + "/f.dt", std::string("content of ") + round.what, i == 0 ? 1 : -1,
                    1);
        Reply committed = cache(c, 'C', 1);
        ASSERT_TRUE(committed.ok()) << committed.describe();
        EXPECT_EQ(slurp(data(item(kItems - 1) + "/f.dtc")),
                  std::string("content of ") + round.what);

        const std::vector<Call> made = recorded();
        size_t firstCopyRename = made.size();
        for (size_t i = 0; i < made.size() && firstCopyRename == made.size(); ++i)
            if (made[i].call == "rename" && endsWith(made[i].to, ".dtc")) firstCopyRename = i;
        ASSERT_LT(firstCopyRename, made.size()) << slurp(this->calls());
        int versionFlushes = 0, temporaryRenames = 0;
        std::set<std::string> placed;  // version directories renamed into
        for (size_t i = 0; i < made.size(); ++i) {
            const Call& call = made[i];
            if (call.flush() && call.path.find(data("/many")) == 0) {
                EXPECT_NE(call.thread, server.pid()) << "flushed on the loop thread: " << call.path;
            }
            if (call.flush() && isVersion(call.path)) {
                ++versionFlushes;
                EXPECT_LT(i, firstCopyRename)
                    << "a version flushed after the renames: " << call.path;
            }
            if (call.call == "rename" &&
                call.path.find(".korvad-tmp-version.") != std::string::npos) {
                ++temporaryRenames;
                EXPECT_LT(i, firstCopyRename);
                placed.insert(call.to.substr(0, call.to.rfind('/')));
            }
            // The directory of a version renamed into place is flushed
            // before the first copy is renamed.
            if (call.flush() && placed.count(call.path) && i < firstCopyRename)
                placed.erase(call.path);
        }
        EXPECT_TRUE(placed.empty())
            << "version directories not flushed before the renames: " << placed.size();
        EXPECT_EQ(versionFlushes, kItems);
        EXPECT_EQ(temporaryRenames, round.firstSaves ? kItems : 0)
            << "versions in use saved through a temporary file";
    }
}

}  // namespace
