// Codepage renaming without a server: the plan of one directory (order,
// cycles, refusals) and the renaming of a real tree.
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "server/serverfile_codepage.h"
#include "server/support/loopback_sessions.h"

using namespace KorvadProtocol;

namespace {

// Applies a plan to a directory of names -> contents and fails the test
// when a step would replace an entry or move one that is not there.
std::map<std::string, std::string> applySteps(std::map<std::string, std::string> entries,
                                              const std::vector<CodepageStep>& steps)
{
    for (const CodepageStep& step : steps) {
        // Both checks come before the move, so each step is judged against the directory as the
        // earlier steps left it. That makes the order of a plan count, and not just its final
        // result.
        EXPECT_EQ(entries.count(step.from), 1u) << "moves a missing " << step.from;
        EXPECT_EQ(entries.count(step.to), 0u) << "replaces " << step.to;
        entries[step.to] = entries[step.from];
        entries.erase(step.from);
    }
    return entries;
}

// One directory and the plan expected for it. temporaries is the number of steps that move a file
// to a passing name, which is one for each cycle; for a refused plan it is not looked at.
struct PlanCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> renames;  // in listing order
    std::vector<std::string> unlisted;                         // other entries now there
    bool refused;
    int temporaries;
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

// Builds the directory as a map of names to contents, asks for a plan, plays the steps on the map
// and compares the outcome with the renames asked for. No file is touched.
TEST_P(PlanTest, EveryFileEndsUnderItsNewNameWithoutReplacingAnother)
{
    const PlanCase& c = GetParam();
    CodepageTable table;
    std::list<std::string> files;
    std::map<std::string, std::string> entries;
    // Everything now in the directory, listed or not: the planner needs it to see that a new name
    // is taken by an entry outside the listing.
    std::vector<std::string> present = c.unlisted;
    int unchanged = 0;
    for (const auto& r : c.renames) {
        table[r.first] = r.second;
        files.push_back(r.first);
        entries[r.first] = "content of " + r.first;
        present.push_back(r.first);
        // Counts the names that map to themselves, which the planner must report in kept.
        unchanged += r.first == r.second;
    }
    for (const std::string& other : c.unlisted) entries[other] = "unlisted " + other;

    std::vector<CodepageStep> steps;
    // Not a possible count, so the planner has to set it.
    int kept = -1;
    const char* refused = planDirectoryRenames("/conf/", files, table, present, steps, kept);
    if (c.refused) {
        ASSERT_NE(refused, nullptr) << c.what;
        // A refused plan leaves no steps behind, so a caller cannot carry out half of it.
        EXPECT_TRUE(steps.empty()) << c.what;
        return;
    }
    // The message is streamed only when the assertion fails, and then refused is not null.
    ASSERT_EQ(refused, nullptr) << c.what << ": " << refused;
    EXPECT_EQ(kept, unchanged) << c.what;
    int temporaries = 0;
    for (const CodepageStep& step : steps) temporaries += step.temporary;
    EXPECT_EQ(temporaries, c.temporaries) << c.what;

    const std::map<std::string, std::string> after = applySteps(entries, steps);
    std::map<std::string, std::string> expected;
    // The content carries the old name, so the comparison shows which file ended where. For a swap
    // of a and b, b must hold "content of a".
    for (const auto& r : c.renames) expected[r.second] = "content of " + r.first;
    for (const std::string& other : c.unlisted) expected[other] = "unlisted " + other;
    EXPECT_EQ(after, expected) << c.what;
}

// A chain needs no temporary name because its last target is free: with a to b and b to d, moving
// b first makes room for a. A cycle has no free target, so one member steps aside first. If the
// usual temporary name is taken, another one is used and the count stays 1. Refusals cover targets
// that collide and names that are not plain file names, where ".." inside a name is enough. The
// version file's name is compared with case, so "Version9.ver" is an ordinary name.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    ::testing::Values(
        PlanCase{"a chain: b first, then a", {{"a", "b"}, {"b", "d"}}, {}, false, 0},
        PlanCase{"a long chain listed backwards",
                 {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "e"}},
                 {},
                 false,
                 0},
        PlanCase{"two names swapped", {{"a", "b"}, {"b", "a"}}, {}, false, 1},
        PlanCase{"a cycle of three", {{"a", "b"}, {"b", "c"}, {"c", "a"}}, {}, false, 1},
        PlanCase{"two cycles and a chain beside them",
                 {{"a", "b"}, {"b", "a"}, {"c", "d"}, {"d", "c"}, {"e", "f"}, {"x", "e"}},
                 {},
                 false,
                 2},
        PlanCase{"a cycle whose temporary name is taken already",
                 {{"a", "b"}, {"b", "a"}},
                 {"~korva-codepage-1"},
                 false,
                 1},
        PlanCase{"every name kept", {{"a", "a"}, {"b", "b"}}, {}, false, 0},
        PlanCase{
            "new names of other bytes", {{"caf\xe9", "caf\xc3\xa9"}, {"x", "y"}}, {}, false, 0},
        PlanCase{"two files to one name", {{"a", "c"}, {"b", "c"}}, {}, true, 0},
        PlanCase{"onto a file that keeps its name", {{"a", "b"}, {"b", "b"}}, {}, true, 0},
        PlanCase{"onto an entry made after the listing", {{"a", "z"}}, {"z"}, true, 0},
        PlanCase{"an empty name", {{"a", ""}}, {}, true, 0},
        PlanCase{"a dot", {{"a", "."}}, {}, true, 0},
        PlanCase{"a slash", {{"a", "x/y"}}, {}, true, 0},
        PlanCase{"up a level", {{"a", ".."}}, {}, true, 0},
        PlanCase{"dots inside", {{"a", "b..c"}}, {}, true, 0},
        PlanCase{"a backslash", {{"a", "x\\y"}}, {}, true, 0},
        PlanCase{"a line end", {{"a", "x\ny"}}, {}, true, 0},
        PlanCase{"a temporary's name", {{"a", ".korvad-tmp-a"}}, {}, true, 0},
        PlanCase{"onto an item's version file", {{"a", "version9.ver"}}, {}, true, 0},
        PlanCase{"an item's version file away", {{"version9.ver", "v"}}, {}, true, 0},
        PlanCase{"an item's version file kept, a client's file of another case renamed",
                 {{"version9.ver", "version9.ver"}, {"a", "Version9.ver"}},
                 {},
                 false,
                 0}));

// The file is listed and present, but the table has no entry for it. That is refused, not taken as
// a name to keep.
TEST(PlanTest, NameMissingFromTheTableIsRefused)
{
    CodepageTable table;
    std::vector<CodepageStep> steps;
    int kept = 0;
    const std::list<std::string> files{"lost"};
    const std::vector<std::string> present{"lost"};
    EXPECT_NE(planDirectoryRenames("/conf/", files, table, present, steps, kept), nullptr);
}

// ---- a real tree ---------------------------------------------------------------

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/korva-codepage-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        data = root + "/data";
        outside = root + "/outside";
        ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        savedDataDir = db_data_dir;
        // db_data_dir only borrows the buffer of data, so data must not change during a test, and
        // TearDown puts the old pointer back before the fixture goes.
        db_data_dir = data.c_str();
    }
    void TearDown() override
    {
        db_data_dir = savedDataDir;
        std::string command = "rm -rf '" + root + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // relative starts with a slash and counts from the data directory, as in "/conf/a".
    void write(const std::string& relative, const std::string& text)
    {
        std::ofstream(data + relative) << text;
    }
    void makeDir(const std::string& relative)
    {
        ASSERT_EQ(mkdir((data + relative).c_str(), 0700), 0);
    }
    std::string read(const std::string& relative)
    {
        std::ifstream in(data + relative);
        std::stringstream s;
        s << in.rdbuf();
        // The stream is in a failed state if the file could not be opened, so a missing file reads
        // as "<missing>" and an empty one as "".
        return in ? s.str() : "<missing>";
    }
    bool exists(const std::string& path)
    {
        struct stat st;
        // lstat looks at the entry itself, so a link counts as existing whatever it points to.
        return lstat(path.c_str(), &st) == 0;
    }

    // outside lies beside data and holds what a listing of the data directory must not reach.
    std::string root, data, outside;
    const char* savedDataDir = nullptr;

    // The names below /conf/ listed into table and directories.
    int listConf() { return listCodepageNames(table, directories, "/conf/", listed); }
    // Keyed by bare name, not by path: a name has one new name wherever it occurs. The tests
    // overwrite the values after listing.
    CodepageTable table;
    // One element per directory with the names still to be handled in it; renaming uses these
    // lists up.
    CodepageDirectories directories;
    int listed = 0;
};

TEST_F(TreeTest, ListingGoesDeepestFirstAndDoesNotFollowLinks)
{
    makeDir("/conf");
    write("/conf/a", "A");
    write("/conf/b", "B");
    makeDir("/conf/x");
    write("/conf/x/c", "C");
    std::ofstream(outside + "/secret") << "S";
    ASSERT_EQ(symlink(outside.c_str(), (data + "/conf/link").c_str()), 0);

    listed = 3;  // the count runs on across listings
    // The listing adds five names, a, b, c, link and x, to the 3 already counted.
    EXPECT_EQ(listConf(), 8);
    EXPECT_EQ(listed, 8);
    std::vector<std::string> names;
    for (const auto& entry : table) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "link", "x"}));
    ASSERT_EQ(directories.size(), 2u);
    // The deeper directory comes first, so its files are handled while the path leading to them
    // still has its old name.
    EXPECT_EQ(directories.front().directory, "/conf/x/");
    EXPECT_EQ(directories.front().files, std::list<std::string>{"c"});
    EXPECT_EQ(directories.back().directory, "/conf/");
    // Compared as sets, since a directory is read in no particular order. The link is listed as a
    // name but has no element in directories, and secret behind it does not appear.
    EXPECT_EQ(
        std::set<std::string>(directories.back().files.begin(), directories.back().files.end()),
        (std::set<std::string>{"a", "b", "link", "x"}));

    CodepageTable emptyTable;
    CodepageDirectories none;
    int count = 0;
    // A missing directory is not an error here: the count stays as it was and no directory is
    // added.
    EXPECT_EQ(listCodepageNames(emptyTable, none, "/missing/", count), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(TreeTest, RenamesSwapsAndDirectoriesThenUsesUpTheList)
{
    makeDir("/conf");
    write("/conf/a", "A");
    write("/conf/b", "B");
    makeDir("/conf/x");
    write("/conf/x/c", "C");
    ASSERT_EQ(listConf(), 4);
    table["a"] = "b";
    table["b"] = "a";
    table["c"] = "c2";
    // The directory is renamed after its contents: c becomes c2 below /conf/x/, and only then does
    // x become y, which is why the file is read as /conf/y/c2 further down.
    table["x"] = "y";

    // The counter belongs to the process and is not reset between tests, so only the difference is
    // meaningful.
    const int before = codepageState().renamed;
    const char* failed = renameFiles(table, directories, nullptr);
    ASSERT_EQ(failed, nullptr) << failed;
    EXPECT_EQ(read("/conf/a"), "B");
    EXPECT_EQ(read("/conf/b"), "A");
    EXPECT_EQ(read("/conf/y/c2"), "C");
    EXPECT_FALSE(exists(data + "/conf/x"));
    // a, b, c and x count once each. The swap needs a third move through a temporary name, and
    // that one is not counted.
    EXPECT_EQ(codepageState().renamed - before, 4);
    // Each handled name leaves its list, and this is what lets a renaming go on later without
    // doing a file twice.
    for (const DirectoryContents& contents : directories)
        EXPECT_TRUE(contents.files.empty()) << contents.directory;
    std::vector<std::string> left;
    for (const char* dir : {"/conf", "/conf/y"}) {
        DIR* d = opendir((data + dir).c_str());
        ASSERT_NE(d, nullptr);
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find("~korva") == 0) left.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_TRUE(left.empty()) << "a temporary name was left behind";

    // A second renaming finds nothing left to rename.
    EXPECT_EQ(renameFiles(table, directories, nullptr), nullptr);
    // The table still says that a and b swap. Only the emptied lists keep the second call from
    // swapping them back.
    EXPECT_EQ(read("/conf/a"), "B");
}

TEST_F(TreeTest, ARenamingGoesOnSliceBySliceFromWhereItStopped)
{
    makeDir("/conf");
    for (const char* name : {"a", "b", "c", "d"}) write(std::string("/conf/") + name, name);
    makeDir("/conf/x");
    write("/conf/x/e", "e");
    ASSERT_EQ(listConf(), 6);
    table["a"] = "b";  // a and b swap: three renames through a temporary name
    table["b"] = "a";
    table["c"] = "c";  // kept
    table["d"] = "d2";
    table["e"] = "e2";
    table["x"] = "x";

    CodepageRun run;
    // Plans every directory in this one call; the renames themselves are left to continueRenaming.
    ASSERT_EQ(beginRenaming(table, directories, run), nullptr);
    EXPECT_TRUE(exists(data + "/conf/a")) << "planning renamed something";
    // A budget of nothing still renames one file per slice.
    int slices = 0;
    for (bool finished = false; !finished; ++slices) {
        // Ends the test if the slices stop making progress, where it would otherwise loop for
        // ever.
        ASSERT_LT(slices, 20);
        ASSERT_EQ(continueRenaming(run, nullptr, nullptr, 0, finished), nullptr);
    }
    // One slice per rename, the temporary one included; c and x keep their names and take no
    // slice.
    EXPECT_EQ(slices, 5);  // e2; then a aside, b, a; then d2
    EXPECT_FALSE(run.active);
    EXPECT_EQ(read("/conf/a"), "b");
    EXPECT_EQ(read("/conf/b"), "a");
    EXPECT_EQ(read("/conf/c"), "c");
    EXPECT_EQ(read("/conf/d2"), "d");
    EXPECT_EQ(read("/conf/x/e2"), "e");
    for (const DirectoryContents& contents : directories)
        EXPECT_TRUE(contents.files.empty()) << contents.directory;
}

// Planning goes on slice by slice too: with a budget of nothing a long
// chain and a cycle take many slices to plan, nothing is renamed until
// every directory is planned, and a refusal found late renames nothing.
TEST_F(TreeTest, PlanningOfManyNamesSpansSlicesBeforeAnyRename)
{
    const int n = 2000;
    auto name = [](int i) {
        char text[16];
        // Names run from f00000 up. The last target, f02000, does not exist, so the chain has a
        // free end to start from.
        std::snprintf(text, sizeof text, "f%05d", i);
        return std::string(text);
    };
    // Each round builds the whole tree anew: the table, the directory list and the count are
    // emptied below, and the tree is deleted at the end of the round.
    for (const bool refuseLast : {false, true}) {
        SCOPED_TRACE(refuseLast ? "the last name refused" : "every name fine");
        makeDir("/conf");
        for (int i = 0; i < n; ++i) write("/conf/" + name(i), name(i));
        makeDir("/conf/x");
        write("/conf/x/p", "p");
        write("/conf/x/q", "q");
        table.clear();
        directories.clear();
        listed = 0;
        // The 2000 files of the chain plus x, p and q.
        ASSERT_EQ(listConf(), n + 3);
        for (int i = 0; i < n; ++i) table[name(i)] = name(i + 1);  // each onto the next
        table["p"] = "q";                                          // p and q swap
        table["q"] = "p";
        // x is a name in /conf/, which is planned after /conf/x/. The refusal therefore comes when
        // the swap of p and q is already planned, and must still leave it undone.
        table["x"] = refuseLast ? "x/y" : "x";

        CodepageRun run;
        // Unlike beginRenaming, this leaves the planning to continueRenaming, so planning can be
        // watched slice by slice.
        startRenaming(table, directories, run);
        int slices = 0;
        bool finished = false;
        const char* failed = nullptr;
        // Runs until planning is complete or refused. The limit on slices keeps a plan that never
        // completes from hanging the test.
        while (!finished && !failed && run.active && !run.planned) {
            ASSERT_LT(slices, 10 * n);
            failed = continueRenaming(run, nullptr, nullptr, 0, finished);
            ++slices;
            // The first names of both directories are looked at only while planning is unfinished;
            // once planned is set, renames are allowed.
            if (!run.planned) {
                EXPECT_EQ(read("/conf/" + name(0)), name(0)) << "renamed while planning";
                EXPECT_EQ(read("/conf/x/p"), "p") << "renamed while planning";
            }
        }
        // With a budget of nothing, planning has to give way many times; finishing in a few slices
        // would mean that the budget is ignored.
        EXPECT_GT(slices, 10);
        if (refuseLast) {
            ASSERT_NE(failed, nullptr);
            // The message names the new name that was refused, and the run is no longer active, so
            // it cannot be continued by mistake.
            EXPECT_NE(std::string(failed).find("x/y"), std::string::npos) << failed;
            EXPECT_FALSE(run.active);
            EXPECT_EQ(read("/conf/" + name(0)), name(0));
            EXPECT_EQ(read("/conf/x/q"), "q");
        } else {
            ASSERT_EQ(failed, nullptr) << failed;
            while (!finished)
                ASSERT_EQ(continueRenaming(run, nullptr, nullptr, -1, finished), nullptr);
            // Every file moved on by one: f00001 holds the text "f00000", and so on up to f02000,
            // which leaves f00000 unused.
            for (int i = 0; i < n; ++i) ASSERT_EQ(read("/conf/" + name(i + 1)), name(i));
            EXPECT_FALSE(exists(data + "/conf/" + name(0)));
            EXPECT_EQ(read("/conf/x/p"), "q");
            EXPECT_EQ(read("/conf/x/q"), "p");
        }
        std::string command = "rm -rf '" + data + "/conf'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
}

TEST_F(TreeTest, OneRefusedNameRenamesNothingAnywhere)
{
    makeDir("/conf");
    write("/conf/a", "A");
    makeDir("/conf/x");
    write("/conf/x/c", "C");
    write("/conf/x/d", "D");
    ASSERT_EQ(listConf(), 4);
    table["c"] = "c2";       // fine, and planned first
    table["d"] = "../../d";  // leads out
    table["a"] = "a2";
    table["x"] = "x";
    // Directories are planned before any is renamed. Were /conf/x/ renamed as soon as its own
    // names were checked, or file by file, c would already be c2 when the bad name stops the run.
    const char* failed = renameFiles(table, directories, nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(std::string(failed).find("../../d"), std::string::npos) << failed;
    EXPECT_EQ(read("/conf/x/c"), "C");
    EXPECT_EQ(read("/conf/x/d"), "D");
    EXPECT_EQ(read("/conf/a"), "A");
    EXPECT_FALSE(exists(root + "/d"));
}

TEST_F(TreeTest, AnEntryMadeAfterTheListingIsNeverReplaced)
{
    makeDir("/conf");
    write("/conf/a", "A");
    ASSERT_EQ(listConf(), 1);
    table["a"] = "late";
    write("/conf/late", "L");
    // The entries present are looked up when the plan is made, not taken from the listing, so late
    // is seen although it was created afterwards. The call fails and both files keep their
    // contents.
    EXPECT_NE(renameFiles(table, directories, nullptr), nullptr);
    EXPECT_EQ(read("/conf/late"), "L");
    EXPECT_EQ(read("/conf/a"), "A");
}

TEST_F(TreeTest, ProgressRepliesAreNumberedAndNotKept)
{
    makeDir("/conf");
    for (const char* name : {"a", "b", "c"}) write(std::string("/conf/") + name, name);
    ASSERT_EQ(listConf(), 3);
    table["a"] = "a1";
    table["b"] = "b";
    table["c"] = "c1";

    korvatest::LoopbackSessions sessions;
    ASSERT_EQ(sessions.listen(), nullptr);
    IPC* client = nullptr;
    // Gives the server's side as session and the other end as client, where the progress packets
    // are read.
    Process* session = sessions.connect(7, 5, &client);
    // Both numbers are arbitrary but distinct, so that they can be recognised in the packets
    // below.
    session->nextReplySeq = 40;
    session->expectedRequestSeq = 12;

    // The last report was a while ago: the first file handled is reported.
    const int before = codepageState().renamed;
    // Five seconds back, so a report is due at once; otherwise a renaming this short could end
    // without sending one.
    codepageState().lastProgress = static_cast<long>(std::time(nullptr)) - 5;
    ASSERT_EQ(renameFiles(table, directories, session), nullptr);
    EXPECT_EQ(read("/conf/a1"), "a");
    EXPECT_EQ(read("/conf/c1"), "c");

    std::vector<dbp_packet*> progress;
    pollfd p{client->sd(), POLLIN, 0};
    // Reads until nothing arrives for 200 milliseconds, as the number of reports is not known
    // beforehand.
    while (::poll(&p, 1, 200) > 0) {
        dbp_packet* packet = nullptr;
        if (dbp_receivePacket(client, &packet) || !packet) break;
        progress.push_back(packet);
    }
    ASSERT_FALSE(progress.empty());
    // Normally one; a second boundary crossed while renaming adds one more.
    EXPECT_LE(progress.size(), 2u);
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i]->packetClass, 'A');
        EXPECT_EQ(progress[i]->packetType, 'S');
        EXPECT_EQ(progress[i]->replyClass, 'F');
        EXPECT_EQ(progress[i]->replyType, 'P');
        // Each report takes the next reply number, 40 and then 41, while ack stays at 12 because
        // no request is received in between.
        EXPECT_EQ(progress[i]->sequence, 40 + static_cast<int>(i));
        EXPECT_EQ(progress[i]->ack, 12);
        EXPECT_EQ(progress[i]->connectionId, 7);
        ASSERT_EQ(progress[i]->argCount, 1u);
    }
    int count = 0;
    dbp_getIntegerArg(progress[0], 0, &count);
    // The report carries the running total of the process, taken after the first file, and not a
    // count for this renaming alone.
    EXPECT_EQ(count, before + 1);
    // Three, although b keeps its name: a kept file counts as handled too.
    EXPECT_EQ(codepageState().renamed, before + 3);
    // The session's next number moves on by one per report, so a later reply does not reuse a
    // number.
    EXPECT_EQ(session->nextReplySeq, 40 + static_cast<int>(progress.size()));
    // Progress reports leave the reply cache empty even though they use up reply numbers.
    EXPECT_EQ(session->replyCacheHead, nullptr);

    // The received packets belong to the test, which releases them after the last check that reads
    // them.
    for (dbp_packet* packet : progress) dbp_destroyPacket(packet);
}

}  // namespace
