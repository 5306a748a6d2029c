// The read gate: the version other sessions are answered changes only when
// a commit's renames have ended, and then to a number never answered
// before; readers wait while renames are under way, and changes and
// commits' renames wait while a listing reads the directory.
#include "database/readgate.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;

namespace {

class ReadGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        dataDir = dir.path() + "/";
        db_data_dir = dataDir.c_str();
        ::mkdir(dir.file("/item").c_str(), 0700);
        ItemVersion::forgetKnown();
        db_gate_reset();
        hooks.sessions = {&reader, &changer};
    }
    void TearDown() override
    {
        db_gate_reset();
        ItemVersion::forgetKnown();
        db_data_dir = nullptr;
    }
    static unsigned long long sequence(const ItemVersion& v)
    {
        return (static_cast<unsigned long long>(v.MSInteger()) << 32) | v.LSInteger();
    }
    // What a reader is answered for the item now.
    static unsigned long long answered()
    {
        ItemVersion v("/item");
        db_gate_published_version("/item", v);
        return sequence(v);
    }
    // A commit's bump of the item, saved as a commit saves it.
    static void bump(GateId commit)
    {
        ItemVersion v("/item");
        const ItemVersion before = v;
        ++v;
        ASSERT_EQ(v.save(), nullptr);
        db_gate_commit_bumped(commit, "/item", before, v);
    }

    korvatest::TempDir dir;
    std::string dataDir;
    korvatest::TestSessionHooks hooks;
    Process reader{1};
    Process changer{2};
};

TEST_F(ReadGate, EachNewContentOfAnItemIsAnsweredWithANumberNeverAnsweredBefore)
{
    // Two commits bump the item one after the other (to 2, then 3) and end
    // in some order, renamed or not.  The numbers answered after each end,
    // starting from 1.
    struct Case {
        const char* what;
        bool firstEndsFirst;
        bool firstRenamed, secondRenamed;
        std::vector<unsigned long long> answers;  // after the first end, after the second
    };
    const Case cases[] = {
        {"in order", true, true, true, {2, 3}},
        {"out of order: the last end takes a number above all", false, true, true, {3, 4}},
        {"the first renamed nothing", true, false, true, {1, 3}},
        {"the second renamed nothing: same contents, a second number", true, true, false, {2, 3}},
        {"out of order, the first renamed nothing", false, false, true, {3, 3}},
        {"neither renamed", true, false, false, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(dir.file("/item/version9.ver").c_str());
        ItemVersion::forgetKnown();
        db_gate_reset();
        const GateId first = db_gate_commit_start();
        bump(first);
        const GateId second = db_gate_commit_start();
        bump(second);
        EXPECT_EQ(answered(), 1u) << "answered before any renames ended";
        std::vector<unsigned long long> answers;
        const GateId ends[] = {c.firstEndsFirst ? first : second,
                               c.firstEndsFirst ? second : first};
        for (GateId end : ends) {
            ASSERT_TRUE(db_gate_renames_begin(end, {"/item"}, nullptr));
            db_gate_commit_end(end, end == first ? c.firstRenamed : c.secondRenamed);
            answers.push_back(answered());
        }
        EXPECT_EQ(answers, c.answers);
        // Once no commit is pending, the file itself is answered.
        ItemVersion onDisk("/item");
        EXPECT_EQ(sequence(onDisk), answers.back());
    }
}

TEST_F(ReadGate, AVersionToldOutsideACommitIsAnsweredAndNotReusedForNewContents)
{
    const GateId commit = db_gate_commit_start();
    bump(commit);  // 2 on disk, 1 answered
    // A change notification bumps the item and tells the world 3.
    ItemVersion told("/item");
    ++told;
    ASSERT_EQ(told.save(), nullptr);
    db_gate_version_told("/item", told);
    EXPECT_EQ(answered(), 3u);
    ASSERT_TRUE(db_gate_renames_begin(commit, {"/item"}, nullptr));
    db_gate_commit_end(commit, true);
    EXPECT_EQ(answered(), 4u) << "the commit's files under the number told before them";
}

TEST_F(ReadGate, ReadersWaitWhileRenamesAreUnderWayAndListingsHoldChangesBack)
{
    const GateId commit = db_gate_commit_start();
    bump(commit);
    ASSERT_TRUE(db_gate_renames_begin(commit, {"/item/current.ver"}, nullptr));
    // Readers of the renamed directory and of the item wait; others not.
    EXPECT_TRUE(db_gate_reader_waits(&reader, "/item/current.ver/"));
    EXPECT_TRUE(db_gate_reader_waits(&reader, "//item"));
    EXPECT_FALSE(db_gate_reader_waits(&changer, "/other"));
    EXPECT_EQ(db_gate_listing_begin(&changer, "/item", true), 0u) << "a tree holding renames";
    EXPECT_TRUE(reader.waitingForLock && changer.waitingForLock);
    db_gate_commit_end(commit, true);
    EXPECT_FALSE(reader.waitingForLock || changer.waitingForLock) << "woken at the end";

    // A tree listing of /item: changes in it wait, and so does a commit's
    // rename there, until the listing ends.
    const GateId listing = db_gate_listing_begin(&reader, "/item", true);
    ASSERT_NE(listing, 0u);
    struct Change {
        const char* directory;
        bool tree;
        bool waits;
    };
    const Change changes[] = {
        {"/item", false, true},   {"/item/deep/er", false, true},
        {"/items", false, false}, {"", false, false},
        {"", true, true},         {"/other", true, false},
    };
    for (const Change& c : changes) {
        changer.waitingForLock = false;
        EXPECT_EQ(db_gate_change_waits(&changer, c.directory, c.tree), c.waits)
            << c.directory << (c.tree ? " (tree)" : "");
        EXPECT_EQ(changer.waitingForLock, c.waits);
    }
    // A second listing that would hold the parked changes back waits
    // behind them.
    Process third{3};
    hooks.sessions.push_back(&third);
    EXPECT_EQ(db_gate_listing_begin(&third, "/item/deep/er", false), 0u);
    EXPECT_TRUE(third.waitingForLock);
    bool resumed = false;
    const GateId held = db_gate_commit_start();
    EXPECT_FALSE(db_gate_renames_begin(held, {"/item/deep"}, [&] { resumed = true; }));
    EXPECT_FALSE(resumed);
    db_gate_listing_end(listing);
    EXPECT_TRUE(resumed);
    EXPECT_FALSE(changer.waitingForLock || third.waitingForLock);
    EXPECT_TRUE(db_gate_renames_begin(held, {"/item/deep"}, [] {}));
    db_gate_commit_end(held, true);
}

}  // namespace
