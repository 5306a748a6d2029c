// The open-file table: registration under the handle number, refusal of a
// number in use and of another session's handle, and clean-up when the
// session ends.
#include "database/filecache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "database/dbbasics.h"
#include "general/skip.h"
#include "general/sys_if.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;

namespace {

using KorvadProtocol::DBFILE;

// Real files are opened, registered under their handle number for one of two sessions, and
// followed through lookup, removal and the end of the session. The table refers to the caller's
// DBFILE objects: removing an entry leaves the file open for the caller to close, whereas ending
// the session closes the files still registered to it. The file and lock lists are process-wide,
// so they are set up and disposed around each test. The last test leaves the fixture aside and
// checks the ordered lists by themselves.
class FileTableTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;
    korvatest::TestSessionHooks hooks;
    Process a{1}, b{2};

    void SetUp() override
    {
        ASSERT_EQ(nullptr, serv_initFileList());
        ASSERT_EQ(nullptr, serv_initLockList());
    }

    void TearDown() override
    {
        // The sessions are ended before the lists are disposed, because the entries tell which
        // files are still to be closed. Tests that stop with files registered rely on this.
        serv_abandonAllLocks(&a);
        serv_abandonAllLocks(&b);
        serv_disposeFileList();
        serv_disposeLockList();
    }

    // The file is opened but not registered, so until serv_addFile succeeds the caller has to
    // close it.
    DBFILE* open(const std::string& name)
    {
        korvatest::writeWhole(dir.file(name), "data");
        DBFILE* f = nullptr;
        EXPECT_EQ(nullptr, db_fcopen_proc(dir.file(name).c_str(), SReadBinary, &f, nullptr,
                                          DB_POLICY_DIRECT));
        return f;
    }

    // Asking for the descriptor flags changes nothing and fails with -1 once the descriptor is
    // closed.
    static bool fdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(FileTableTest, RegisterLookUpAndRemove)
{
    DBFILE* f = open("/one");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(nullptr, serv_addFile("/one", f, &a));
    FileNode* node = nullptr;
    ASSERT_EQ(nullptr, serv_lookupFile(f->getHandle(), &node));
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(f, node->file);
    EXPECT_STREQ("/one", node->name);
    EXPECT_EQ(&a, node->session);
    EXPECT_EQ(nullptr, node->pendingWriteError);
    EXPECT_EQ(std::vector<int>{f->getHandle()}, serv_openHandles(&a));

    // The number is saved because it is still needed after db_fclose, when f can no longer be
    // used.
    const int handle = f->getHandle();
    EXPECT_EQ(nullptr, serv_removeFile(handle, &a));
    EXPECT_STREQ(String_Protocol_Argument_Error.text, serv_lookupFile(handle, &node));
    // A failed lookup also clears the result, which until now pointed to the entry just removed.
    EXPECT_EQ(nullptr, node);
    EXPECT_TRUE(serv_openHandles(&a).empty());
    EXPECT_TRUE(fdOpen(handle)) << "removing the entry does not close the file";
    EXPECT_EQ(nullptr, db_fclose(f));
    // Unknown numbers are not an error for a removal.
    EXPECT_EQ(nullptr, serv_removeFile(handle, &a));
}

TEST_F(FileTableTest, NumberInUseIsRefusedAndTheOldNodeStays)
{
    DBFILE* f = open("/one");
    ASSERT_EQ(nullptr, serv_addFile("/one", f, &a));
    // A second handle object claiming the same number.
    DBFILE twin(SReadBinary, nullptr, dir.file("/twin"));
    // The number is set by hand, as two open files cannot share one. The refusal matters for the
    // clean-up too: a registered twin, being a local object, would be gone by the time TearDown
    // ends the sessions.
    twin.handle = f->getHandle();
    EXPECT_STREQ(String_Duplicate_Handle.text, serv_addFile("/twin", &twin, &b));
    FileNode* node = nullptr;
    ASSERT_EQ(nullptr, serv_lookupFile(f->getHandle(), &node));
    EXPECT_EQ(f, node->file);
    EXPECT_TRUE(serv_openHandles(&b).empty());
}

TEST_F(FileTableTest, AnotherSessionsHandleIsRefused)
{
    DBFILE* f = open("/one");
    ASSERT_EQ(nullptr, serv_addFile("/one", f, &a));
    FileNode* node = nullptr;
    // Ownership is checked only when a session is passed; the lookups without one find any
    // session's entry.
    EXPECT_STREQ(String_Not_Your_Handle.text, serv_lookupFile(f->getHandle(), &node, &b));
    EXPECT_EQ(nullptr, node);
    EXPECT_EQ(nullptr, serv_lookupFile(f->getHandle(), &node, &a));
    EXPECT_EQ(f, node->file);
}

TEST_F(FileTableTest, EndingSessionClosesItsFilesOnly)
{
    DBFILE* f1 = open("/one");
    DBFILE* f2 = open("/two");
    DBFILE* g = open("/three");
    // Ending the session closes f1 and f2, so their numbers are taken beforehand.
    const int h1 = f1->getHandle(), h2 = f2->getHandle(), hg = g->getHandle();
    ASSERT_EQ(nullptr, serv_addFile("/one", f1, &a));
    ASSERT_EQ(nullptr, serv_addFile("/two", f2, &a));
    ASSERT_EQ(nullptr, serv_addFile("/three", g, &b));
    EXPECT_EQ((std::vector<int>{h2, h1}), serv_openHandles(&a)) << "newest first";

    EXPECT_EQ(nullptr, serv_abandonAllLocks(&a));
    FileNode* node = nullptr;
    EXPECT_NE(nullptr, serv_lookupFile(h1, &node));
    EXPECT_NE(nullptr, serv_lookupFile(h2, &node));
    // These checks hold only while no new file is opened after the close, since the system hands
    // out freed numbers again.
    EXPECT_FALSE(fdOpen(h1));
    EXPECT_FALSE(fdOpen(h2));
    EXPECT_EQ(nullptr, serv_lookupFile(hg, &node));
    EXPECT_EQ(g, node->file);
    EXPECT_TRUE(fdOpen(hg));
    // The entry is removed before the file is closed; otherwise TearDown would close the same file
    // again when it ends session b.
    serv_removeFile(hg, &b);
    db_fclose(g);
}

TEST_F(FileTableTest, WithoutTablesNothingIsRegistered)
{
    serv_disposeFileList();
    DBFILE* f = open("/one");
    EXPECT_NE(nullptr, serv_addFile("/one", f, &a));
    FileNode* node = nullptr;
    EXPECT_STREQ(String_Protocol_Argument_Error.text, serv_lookupFile(f->getHandle(), &node));
    db_fclose(f);
    // Starts as true so that the check below proves the failing call set it to false.
    bool granted = true;
    serv_disposeLockList();
    EXPECT_NE(nullptr, serv_addLock(&a, "/x", 1, granted));
    EXPECT_FALSE(granted);
}

}  // namespace

namespace {

// The two kinds of table: text keys in strcmp order, integer keys in signed
// order; disposing empties the slot, and a slot that holds a list keeps it.
TEST(TableLists, KeysAreOrderedByTheirKindAndDisposingEmptiesTheSlot)
{
    SKIP_Item_* texts = nullptr;
    serv_genInitListString(&texts);
    ASSERT_NE(texts, nullptr);
    SKIP_Item_* kept = texts;
    // A second initialisation of a filled slot must return the same list, or the entries of the
    // first would be lost.
    serv_genInitListString(&texts);
    EXPECT_EQ(texts, kept);
    // Keys compare by their text, not their address.
    const std::string b = "b", a1 = "a", a2 = "a";
    EXPECT_EQ(Skip_Put(texts, reinterpret_cast<long>(b.c_str()), 2, nullptr), 1);
    EXPECT_EQ(Skip_Put(texts, reinterpret_cast<long>(a1.c_str()), 1, nullptr), 1);
    // a2 has the same text as a1 at another address, so it is refused with 0 and the value 1
    // stays. The keys are stored as addresses, which is why the strings have to outlive the list.
    EXPECT_EQ(Skip_Put(texts, reinterpret_cast<long>(a2.c_str()), 3, nullptr), 0);
    EXPECT_EQ(texts->forward[0]->value, 1);
    EXPECT_EQ(texts->forward[0]->forward[0]->value, 2);
    serv_genDisposeList(&texts);
    EXPECT_EQ(texts, nullptr);
    // Disposing a slot that is already empty is allowed.
    serv_genDisposeList(&texts);

    SKIP_Item_* numbers = nullptr;
    serv_genInitListInteger(&numbers);
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(Skip_Put(numbers, 7, 7, nullptr), 1);
    // Compared as unsigned, -3 would be a huge number and sort after 7.
    EXPECT_EQ(Skip_Put(numbers, -3, -3, nullptr), 1);
    EXPECT_EQ(numbers->forward[0]->key, -3);
    EXPECT_EQ(numbers->forward[0]->forward[0]->key, 7);
    serv_genDisposeList(&numbers);
    EXPECT_EQ(numbers, nullptr);
}

}  // namespace
