// Index files: numbering, lookup, rename, delete, the cache, and rewrites
// that never leave a directory without a current index.
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "database/dbbasics.h"
#include "general/skip.h"
#include "general/strings.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;
using korvatest::exists;
using korvatest::readWhole;
using korvatest::writeWhole;

namespace {

// Each test works on the index "project" in a temporary directory that is also the data directory.
// The db_index calls return null on success and an error text otherwise; the helpers turn their
// results into strings that a test can compare in one step.
class IndexTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;
    const char* savedDataDir = nullptr;
    std::string d;  // the directory holding the index

    void SetUp() override
    {
        savedDataDir = db_data_dir;
        // The pointer is borrowed from the TempDir member, so TearDown has to put the old one back
        // before that member is destroyed.
        db_data_dir = dir.path().c_str();
        d = dir.path();
        // The cache is global and outlives a test; marking the directory dirty makes the first
        // call read the disk.
        db_index_set_dirty(d.c_str());
    }
    void TearDown() override
    {
        db_index_write_hook = nullptr;
        db_data_dir = savedDataDir;
    }
    std::string file() { return d + "/project.ixc"; }

    std::string create(const char* name)
    {
        char* number = nullptr;
        const char* failed = db_index_create(d.c_str(), "project", name, &number);
        EXPECT_EQ(nullptr, failed) << (failed ? failed : "");
        std::string out = number ? number : "";
        Str_Delete_Ex(nullptr, number);
        return out;
    }
    std::string lookup(const char* name, const char* number)
    {
        char* out = nullptr;
        const char* failed = db_index_get(d.c_str(), "project", name, number, &out);
        // A leading ! marks an error text, so one comparison covers both outcomes. Without an
        // error, out must not be null.
        std::string text = failed ? std::string("!") + failed : out;
        Str_Delete_Ex(nullptr, out);
        return text;
    }
    std::map<std::string, std::string> entries()
    {
        std::map<std::string, std::string> out;
        EXPECT_EQ(nullptr, db_index_list(d.c_str(), "project", out, dbi_map));
        return out;
    }
    // The lines after the header.
    std::vector<std::string> lines(const std::string& path)
    {
        std::vector<std::string> out;
        const std::string all = readWhole(path);
        size_t at = all.find('\n');
        while (at != std::string::npos && at + 1 < all.size()) {
            size_t end = all.find('\n', at + 1);
            // If the last line has no LF, end is npos; substr then takes the rest of the text and
            // the loop stops. A final LF gives no empty line, because at + 1 then equals the size.
            out.push_back(all.substr(at + 1, end - at - 1));
            at = end;
        }
        return out;
    }
};

TEST_F(IndexTest, FirstCreateNumbersFromOneMillionHex)
{
    EXPECT_EQ("1000000", create("alpha"));
    const std::string all = readWhole(file());
    ASSERT_GE(all.size(), 26u);
    // The header has a fixed width: 7 + 1 + 8 + 1 + 8 characters, so its LF stands at offset 25.
    EXPECT_EQ('\n', all[25]);
    unsigned next = 0, flags = 0, time = 0;
    ASSERT_EQ(3, std::sscanf(all.c_str(), "%7x %8x %8x", &next, &flags, &time));
    EXPECT_EQ(0x1000001u, next);
    // The low four bits of flags, 0 to 15, choose one of bits 16 to 31, and that bit has to be
    // clear. Low bits of 3, for example, select bit 19.
    EXPECT_EQ(0u, flags & (1u << (16 + (flags & 0xF))));
    EXPECT_EQ(std::vector<std::string>{"1000000 alpha"}, lines(file()));
    EXPECT_EQ("1000001", create("beta"));
    EXPECT_EQ((std::vector<std::string>{"1000000 alpha", "1000001 beta"}), lines(file()));
}

TEST_F(IndexTest, CreatingAnExistingNameChangesNothing)
{
    create("alpha");
    const std::string before = readWhole(file());
    char* number = nullptr;
    EXPECT_EQ(nullptr, db_index_create(d.c_str(), "project", "alpha", &number));
    EXPECT_EQ(nullptr, number);
    EXPECT_EQ(before, readWhole(file()));
}

TEST_F(IndexTest, NamesThatCannotBeOneLineAreRefused)
{
    const std::string bad[] = {"a\nb", "a\rb", "\n", std::string(1000, 'n')};
    for (const std::string& name : bad) {
        char* number = nullptr;
        EXPECT_STREQ(String_Bad_Index_Name.text,
                     db_index_create(d.c_str(), "project", name.c_str(), &number));
        EXPECT_EQ(nullptr, number);
    }
    create("ok");
    EXPECT_STREQ(String_Bad_Index_Name.text,
                 db_index_rename_entry(d.c_str(), "project", "ok", "o\nk"));
    // The .ixb file holds the copy that a rewrite replaced. The first create had nothing to
    // replace, so the file would be here only if the refused rename had written.
    EXPECT_FALSE(exists(d + "/project.ixb"));
    EXPECT_EQ("1000001", create(std::string(999, 'n').c_str()));  // the longest name
}

TEST_F(IndexTest, RenameMovesTheEntryToTheEndAndKeepsItsNumber)
{
    create("a");
    create("x");
    create("y");
    ASSERT_EQ(nullptr, db_index_rename_entry(d.c_str(), "project", "a", "b"));
    EXPECT_EQ((std::vector<std::string>{"1000001 x", "1000002 y", "1000000 b"}), lines(file()));
    // Three lines mean that the copy was taken just before the rename; the index from before y was
    // added had two.
    EXPECT_EQ(3u, lines(d + "/project.ixb").size());  // the previous copy
    // Renaming a name that is not there changes nothing.
    const std::string before = readWhole(file());
    EXPECT_EQ(nullptr, db_index_rename_entry(d.c_str(), "project", "zzz", "q"));
    EXPECT_EQ(before, readWhole(file()));
    // Numbers are never reused after a rename.
    EXPECT_EQ("1000003", create("c"));
}

TEST_F(IndexTest, LookupByNameOrNumber)
{
    create("a");
    create("b");
    EXPECT_EQ("1000001", lookup("b", nullptr));
    EXPECT_EQ("b", lookup(nullptr, "1000001"));
    // Giving both finds nothing, although b does have the number 1000001; a lookup takes one or
    // the other.
    EXPECT_EQ(std::string("!") + String_Index_Not_Found.text, lookup("b", "1000001"));
    EXPECT_EQ(std::string("!") + String_Index_Not_Found.text, lookup("zz", nullptr));
    EXPECT_EQ(std::string("!") + String_Internal_Usage.text, lookup(nullptr, nullptr));
    // Starting from a non-null pointer shows that a refused call still sets the output to null and
    // leaves the caller no address it might free.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_STREQ(String_Internal_Usage.text, db_index_get(nullptr, "project", "a", nullptr, &out));
    EXPECT_EQ(nullptr, out);
}

TEST_F(IndexTest, DeleteRemovesEntriesAndTheirDataFiles)
{
    create("a");
    create("b");
    create("c");
    writeWhole(d + "/m1000000.dtc", "A");
    writeWhole(d + "/m1000000.dtb", "A old");
    writeWhole(d + "/m1000001.dtc", "B");
    // The name nothere is passed over without stopping the others, and b having no .dtb file is no
    // failure either.
    ASSERT_EQ(nullptr, db_index_delete(d.c_str(), "project", {"a", "b", "nothere"}, "m"));
    EXPECT_EQ(std::vector<std::string>{"1000002 c"}, lines(file()));
    EXPECT_FALSE(exists(d + "/m1000000.dtc"));
    EXPECT_FALSE(exists(d + "/m1000000.dtb"));
    EXPECT_FALSE(exists(d + "/m1000001.dtc"));
    // Nothing named: nothing written.
    const std::string before = readWhole(file());
    EXPECT_EQ(nullptr, db_index_delete(d.c_str(), "project", {"zz"}, nullptr));
    EXPECT_EQ(before, readWhole(file()));
    // Deleted numbers stay used up: c had 1000002, so the next entry gets 1000003 and not 1000000.
    EXPECT_EQ("1000003", create("d"));
}

TEST_F(IndexTest, DeleteWithAPrefixStaysInsideTheDataDirectory)
{
    create("a");
    // This directory lies inside the data directory, so it takes two steps up to get out:
    // sub/../../x is beside the data directory, not in it.
    ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0700));
    const std::string outside = d + "/../victim1000000.dtc";
    const std::string before = readWhole(file());
    EXPECT_STREQ(String_Bad_Path.text, db_index_delete(d.c_str(), "project", {"a"}, "../victim"));
    EXPECT_STREQ(String_Bad_Path.text,
                 db_index_delete((d + "/sub").c_str(), "project", {"a"}, "../../x"));
    EXPECT_EQ(before, readWhole(file()));
    EXPECT_EQ("1000000", lookup("a", nullptr));
}

TEST_F(IndexTest, ListsInEachMode)
{
    create("a");
    create("b");
    std::map<std::string, std::string> byName;
    ASSERT_EQ(nullptr, db_index_list(d.c_str(), "project", byName, dbi_map));
    EXPECT_EQ((std::map<std::string, std::string>{{"a", "1000000"}, {"b", "1000001"}}), byName);
    std::map<std::string, std::string> numbers;
    ASSERT_EQ(nullptr, db_index_list(d.c_str(), "project", numbers, dbi_numbers));
    EXPECT_EQ((std::map<std::string, std::string>{{"0", "1000000"}, {"1", "1000001"}}), numbers);

    static std::vector<std::string> seen;
    seen.clear();
    ASSERT_EQ(nullptr,
              db_index_list(
                  d.c_str(), "project", [](char* t) { seen.push_back(t); }, nullptr, dbi_names));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), seen);

    SKIP_Item_* list = Skip_CreateM(nullptr, 16);
    ASSERT_EQ(nullptr, db_index_list(d.c_str(), "project", nullptr, list, dbi_numbers));
    long value = 0;
    ASSERT_TRUE(Skip_Find(list, 1, &value));
    EXPECT_STREQ("1000001", reinterpret_cast<const char*>(value));
    // The strings belong to the caller. Level 0 links all cells, so this walk frees each string
    // while the cells that hold the addresses still exist.
    for (SKIP_Cell* c = list->forward[0]; c; c = c->forward[0])
        Str_Delete_Ex(nullptr, reinterpret_cast<const char*>(c->value));
    Skip_Delete(list);
}

TEST_F(IndexTest, CacheIsReadAgainOnlyAfterItIsMarkedDirty)
{
    create("a");
    // Written past the cache: the header still names 1000001 as next while an entry already uses
    // 1000007.
    writeWhole(file(), readWhole(file()) + "1000007 outside\n");
    EXPECT_EQ(std::string("!") + String_Index_Not_Found.text, lookup("outside", nullptr));
    EXPECT_EQ(nullptr, db_index_set_dirty(nullptr));
    EXPECT_EQ(nullptr, db_index_set_dirty((d + "/other").c_str()));
    EXPECT_EQ(std::string("!") + String_Index_Not_Found.text, lookup("outside", nullptr));
    EXPECT_EQ(nullptr, db_index_set_dirty(d.c_str()));
    EXPECT_EQ("1000007", lookup("outside", nullptr));
    // A number already in use is never handed out, even when the header lags.
    EXPECT_EQ("1000008", create("next"));
}

TEST_F(IndexTest, AFailedWriteLeavesTheCacheAsOnDisk)
{
    create("a");
    const std::string before = readWhole(file());
    ASSERT_EQ(0, mkdir((d + "/project.ixn").c_str(), 0700));  // the new copy cannot be made
    char* number = nullptr;
    EXPECT_STREQ(String_Write_Failed.text, db_index_create(d.c_str(), "project", "b", &number));
    EXPECT_EQ(nullptr, number);
    EXPECT_EQ(before, readWhole(file()));
    // The entry must not stay in memory after its write failed, or lookups would give a number
    // that is not on disk.
    EXPECT_EQ(std::string("!") + String_Index_Not_Found.text, lookup("b", nullptr));
    EXPECT_STREQ(String_Write_Failed.text, db_index_rename_entry(d.c_str(), "project", "a", "z"));
    EXPECT_EQ("1000000", lookup("a", nullptr));
    ASSERT_EQ(0, rmdir((d + "/project.ixn").c_str()));
    EXPECT_EQ("1000001", create("b"));
}

TEST_F(IndexTest, DamagedOrUnreadableIndexIsNotTakenAsNew)
{
    // A header that does not parse has to be an error. Taken for an empty index, the file would be
    // written over and entry a lost.
    writeWhole(file(), "garbage\n1000000 a\n");
    char* number = nullptr;
    EXPECT_NE(nullptr, db_index_create(d.c_str(), "project", "b", &number));
    EXPECT_EQ(nullptr, number);
    EXPECT_EQ("garbage\n1000000 a\n", readWhole(file()));

    ASSERT_EQ(0, unlink(file().c_str()));
    // A directory in this place exists but cannot be read as a file. That differs from a missing
    // index, where create begins a new one.
    ASSERT_EQ(0, mkdir(file().c_str(), 0700));
    db_index_set_dirty(d.c_str());
    EXPECT_NE(nullptr, db_index_create(d.c_str(), "project", "b", &number));
    EXPECT_EQ(nullptr, number);
}

// Index files edited by hand: a header shorter than ours, a damaged number,
// a last line without its LF.  Adding and renaming keep every entry.
TEST_F(IndexTest, UnusualButReadableIndexKeepsItsEntriesWhenChanged)
{
    struct Case {
        const char* name;
        std::string text;
        std::string made;  // number of the new entry "new"
        std::map<std::string, std::string> after;
    };
    // In the first case the header gives 1000000 as next although a has it, so the new entry moves
    // on to 1000001. In the second, -000001 is kept as text and does not disturb the counter. In
    // the third, b is no entry, yet its 1000001 is not handed out because the header says 1000002.
    const Case cases[] = {
        {"short header",
         "1000000 1 1\n1000000 a\n",
         "1000001",
         {{"a", "1000000"}, {"new", "1000001"}}},
        {"damaged number",
         "1000001 0 0\n-000001 x\n",
         "1000001",
         {{"x", "-000001"}, {"new", "1000001"}}},
        // The unended line is no entry, before or after.
        {"last line without LF",
         "1000002 0 0\n1000000 a\n1000001 b",
         "1000002",
         {{"a", "1000000"}, {"new", "1000002"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeWhole(file(), c.text);
        db_index_set_dirty(d.c_str());
        EXPECT_EQ(c.made, create("new"));
        EXPECT_EQ(c.after, entries());
        unsigned next = 0;
        EXPECT_EQ(1, std::sscanf(readWhole(file()).c_str(), "%7x", &next));
        EXPECT_GT(next, std::stoul(c.made, nullptr, 16));
    }

    // The last case's file: entries go before the unended line, which keeps its bytes.
    const std::string all = readWhole(file());
    EXPECT_EQ("\n1000000 a\n1000002 new\n1000001 b", all.substr(all.find('\n')));
    EXPECT_EQ(nullptr, db_index_rename_entry(d.c_str(), "project", "a", "z"));
    EXPECT_EQ((std::map<std::string, std::string>{{"new", "1000002"}, {"z", "1000000"}}),
              entries());
    const std::string renamed = readWhole(file());
    EXPECT_EQ("\n1000002 new\n1000000 z\n1000001 b", renamed.substr(renamed.find('\n')));
}

TEST_F(IndexTest, ARewriteCutAtAnyStepLeavesAReadableIndexWithNoNumberReused)
{
    create("first");
    create("second");
    for (int cut = 0; cut <= 4; ++cut) {
        const std::string name = "cut" + std::to_string(cut);
        // The child shares the directory on disk but has its own copy of memory, so the hook and
        // cache it changes do not reach the parent.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int stopAt;
            stopAt = cut;
            db_index_write_hook = [](int s) {
                // _exit runs no destructors, so the child leaves the temporary directory in place
                // and the files as they are at that step.
                if (s == stopAt) _exit(0);
            };
            char* number = nullptr;
            db_index_create(d.c_str(), "project", name.c_str(), &number);
            _exit(3);  // the rewrite was not cut
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        // Status 0 comes from the hook. If step cut is never reached, the child ends with 3 and
        // the test stops here.
        ASSERT_EQ(0, WEXITSTATUS(status)) << "cut " << cut;

        // Whatever the moment, the current index is there and whole.
        ASSERT_TRUE(exists(file())) << "cut " << cut;
        db_index_set_dirty(d.c_str());
        const auto seen = entries();
        // Up to step 3 the current index is still the old one; at step 4 the new one has taken its
        // place.
        EXPECT_EQ(cut == 4, seen.count(name) == 1) << "cut " << cut;
        ASSERT_TRUE(seen.count("first") && seen.count("second"));
        std::set<std::string> numbers;
        for (const auto& e : seen) EXPECT_TRUE(numbers.insert(e.second).second) << e.second;
        // The next number handed out is new.
        const std::string fresh = create(("after" + std::to_string(cut)).c_str());
        EXPECT_EQ(0u, numbers.count(fresh));
        // Numbers are seven hex digits, so comparing them as text gives the numeric order, and
        // rbegin is the highest in use. The create above also runs on whatever the cut write left
        // behind, which must not block it.
        EXPECT_GT(fresh, *numbers.rbegin());
    }
}

}  // namespace
