// Data-file handles: text translation, the end of a file, seeking, closing,
// open and delete under each cache policy, and query handles.
#include "database/DBFILE.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/relational_query.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "generic/Message.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;
using korvatest::exists;
using korvatest::readWhole;
using korvatest::writeWhole;

namespace {

using KorvadProtocol::DBFILE;

// Exercises data-file handles against real files in a temporary directory, then query handles
// against a canned store. The fixture supplies the directory, a session and hooks that record
// forked jobs; writeThrough and readThrough open, use and close a handle in one step, while
// readWhole and writeWhole from the test support work on the stored file. Comparing the two routes
// shows what a handle translates or leaves alone. Staged and backup policies are checked through
// sibling files whose names add "c" for the current copy, "n" for the new one and "b" for the
// backup.
class DataFileTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;
    korvatest::TestSessionHooks hooks;
    Process session;

    std::string base(const std::string& name) { return dir.file("/" + name); }

    // Writes through a handle opened directly (policy 0) with the type.
    void writeThrough(const std::string& path, const char* type, const std::string& bytes)
    {
        DBFILE* f = nullptr;
        ASSERT_EQ(nullptr, db_fcopen_proc(path.c_str(), type, &f, nullptr, DB_POLICY_DIRECT));
        int written = -1;
        ASSERT_EQ(nullptr, db_fwrite(f, static_cast<int>(bytes.size()), bytes.data(), &written));
        // The count is in the caller's bytes, not those on disk: in text mode four bytes may be
        // stored as seven and still count as 4.
        EXPECT_EQ(static_cast<int>(bytes.size()), written);
        ASSERT_EQ(nullptr, db_fclose(f));
    }

    std::string readThrough(const std::string& path, const char* type)
    {
        DBFILE* f = nullptr;
        const char* failed = db_fcopen_proc(path.c_str(), type, &f, nullptr, DB_POLICY_DIRECT);
        EXPECT_EQ(nullptr, failed);
        // ASSERT macros need a void function, so a failed open is reported by hand and marked in
        // the returned text.
        if (failed) return "<open failed>";
        std::string out;
        // Three bytes are few enough that stored two-byte sequences can fall across two reads,
        // which tests the state kept between calls.
        char buffer[3];
        int got = 0;
        do {
            EXPECT_EQ(nullptr, db_fread(f, sizeof buffer, buffer, &got));
            // A count below three ends the loop: 256 bytes take 85 full reads and one of a single
            // byte. When the length is a multiple of three, one more read returns 0.
            out.append(buffer, got);
        } while (got == static_cast<int>(sizeof buffer));
        EXPECT_EQ(nullptr, db_fclose(f));
        return out;
    }
};

TEST_F(DataFileTest, TextModeTranslatesOnTheWayOutAndBack)
{
    const std::string path = base("t.dt");
    writeThrough(path, SWrite, std::string("\x0A\x1A\x01\x41", 4));
    // On the way out 0A becomes 0D 0A, 1A becomes 01 02, 01 becomes 01 01, and 41 stays, so four
    // bytes are stored as seven.
    EXPECT_EQ(std::string("\x0D\x0A\x01\x02\x01\x01\x41", 7), readWhole(path));
    EXPECT_EQ(std::string("\x0A\x1A\x01\x41", 4), readThrough(path, SRead));
    EXPECT_EQ(std::string("\x0D\x0A\x01\x02\x01\x01\x41", 7), readThrough(path, SReadBinary));
}

TEST_F(DataFileTest, BinaryWriteKeepsEveryByte)
{
    const std::string path = base("b.dt");
    std::string all;
    // Every byte value occurs once, including those that text mode rewrites, so any translation
    // would show as a difference.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    writeThrough(path, SWriteBinary, all);
    EXPECT_EQ(all, readWhole(path));
    EXPECT_EQ(all, readThrough(path, SReadBinary));
}

TEST_F(DataFileTest, LoneEscapeBytesReadAsThemselves)
{
    // Lengths are given explicitly, and the literals are split because "\x01A" would be read as
    // one hexadecimal escape.
    struct Case {
        std::string stored, read;
    } cases[] = {
        {std::string("ab\x0D", 3), std::string("ab\x0D", 3)},  // CR at the end
        {std::string("\x01"
                     "A",
                     2),
         std::string("\x01"
                     "A",
                     2)},  // 01 before 'A'
        {std::string("\x0D"
                     "A",
                     2),
         std::string("\x0D"
                     "A",
                     2)},                                    // CR before 'A'
        {std::string("x\x01", 2), std::string("x\x01", 2)},  // 01 at the end
        {std::string("\x0D\x0D\x0A", 3), std::string("\x0D\x0A", 2)},
    };
    // Only a complete pair is translated back. In 0D 0D 0A the first 0D is not followed by 0A and
    // stays, while the second joins the 0A, so three stored bytes read as two.
    for (const Case& c : cases) {
        const std::string path = base("e.dt");
        writeWhole(path, c.stored);
        EXPECT_EQ(c.read, readThrough(path, SRead)) << "stored " << c.stored.size() << " bytes";
    }
}

TEST_F(DataFileTest, EndOfFileIsReportedAgainAndSeekResumesAKeptOpenFile)
{
    const std::string path = base("s.dt");
    writeWhole(path, "hello");
    DBFILE* f = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(path.c_str(), SRead, &f, nullptr, DB_POLICY_DIRECT));
    // Without this flag the handle gives up its file on reaching the end, and the seek below would
    // have nothing to work on.
    f->flags |= DBFILE::F_KEEP_OPEN;
    char buffer[16];
    int got = 0;
    ASSERT_EQ(nullptr, db_fread(f, sizeof buffer, buffer, &got));
    EXPECT_EQ(5, got);
    ASSERT_EQ(nullptr, db_fread(f, sizeof buffer, buffer, &got));
    // The end is not a failure: the call succeeds with a count of 0, and db_fgetchar likewise
    // succeeds and gives -1.
    EXPECT_EQ(0, got);
    int c = 0;
    EXPECT_EQ(nullptr, db_fgetchar(f, &c));
    EXPECT_EQ(-1, c);
    ASSERT_EQ(nullptr, db_fseek(f, 3));
    ASSERT_EQ(nullptr, db_fread(f, sizeof buffer, buffer, &got));
    // Offset 3 in "hello" leaves "lo". The seek also clears the end reached before, or this read
    // would return nothing.
    EXPECT_EQ("lo", std::string(buffer, got));
    EXPECT_STREQ(String_Database_Error.text, db_fseek(f, -1));
    EXPECT_EQ(nullptr, db_fclose(f));
}

TEST_F(DataFileTest, FileClosedAtItsEndUnlessKeptOpen)
{
    const std::string path = base("c.dt");
    writeWhole(path, "x");
    DBFILE* f = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(path.c_str(), SRead, &f, nullptr, DB_POLICY_DIRECT));
    char buffer[4];
    int got = 0;
    // Four bytes are asked of a one-byte file, so this first read already meets the end and closes
    // the file underneath the handle.
    ASSERT_EQ(nullptr, db_fread(f, sizeof buffer, buffer, &got));
    EXPECT_TRUE(f->flags & DBFILE::F_CLOSED_AT_EOF);
    EXPECT_FALSE(f->getIsFile());
    EXPECT_STREQ(String_Database_Error.text, db_fseek(f, 0));  // nothing open to seek
    // The handle itself still exists after its file was closed and has to be closed by the caller,
    // which succeeds.
    EXPECT_EQ(nullptr, db_fclose(f));
}

TEST_F(DataFileTest, MisuseIsRefusedWithDatabaseError)
{
    const std::string path = base("m.dt");
    writeWhole(path, "abc");
    DBFILE* reader = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(path.c_str(), SRead, &reader, nullptr, DB_POLICY_DIRECT));
    char buffer[4];
    // Starts at a value no call here would give, so the 0 below proves that the refused write set
    // the count.
    int n = 7;
    EXPECT_STREQ(String_Database_Error.text, db_fwrite(reader, 1, "a", &n));
    EXPECT_EQ(0, n);
    EXPECT_STREQ(String_Database_Error.text, db_fread(reader, 0, buffer, &n));
    EXPECT_STREQ(String_Database_Error.text, db_fread(reader, 1, nullptr, &n));
    EXPECT_STREQ(String_Database_Error.text, db_fread(nullptr, 1, buffer, &n));
    EXPECT_STREQ(String_Database_Error.text, db_fputchar(reader, 'a'));
    EXPECT_EQ(nullptr, db_fclose(reader));

    DBFILE* writer = nullptr;
    ASSERT_EQ(nullptr,
              db_fcopen_proc(base("w.dt").c_str(), SWrite, &writer, nullptr, DB_POLICY_DIRECT));
    EXPECT_STREQ(String_Database_Error.text, db_fwrite(writer, -1, "a", &n));
    // Writing nothing is allowed, unlike the read of zero bytes refused above.
    EXPECT_EQ(nullptr, db_fwrite(writer, 0, "", &n));
    int c = 0;
    EXPECT_STREQ(String_Database_Error.text, db_fgetchar(writer, &c));
    EXPECT_STREQ(String_Database_Error.text, db_fseek(writer, 0));
    EXPECT_EQ(nullptr, db_fclose(writer));

    // An equal text is not one of the file types: refused, nothing made.
    char ownText[] = "w";
    DBFILE* none = nullptr;
    // The type is recognised by its address, not its characters, so callers have to pass the S
    // constants themselves.
    EXPECT_STREQ(String_Database_Error.text,
                 db_fcopen_proc(base("x.dt").c_str(), ownText, &none, nullptr, DB_POLICY_DIRECT));
    EXPECT_EQ(nullptr, none);
    EXPECT_FALSE(exists(base("x.dt")));
}

TEST_F(DataFileTest, WriteFailureIsReported)
{
    DBFILE* f = nullptr;
    // On Linux every write to /dev/full fails with "no space left on device", while opening it
    // succeeds.
    ASSERT_EQ(nullptr, db_sys_file_open("/dev/full", SWriteBinary, &f));
    std::string big(70000, 'a');
    int written = 0;
    const char* failed = db_fwrite(f, static_cast<int>(big.size()), big.data(), &written);
    const char* closed = db_fclose(f);
    // Whether the error appears at the write or only at the close depends on the stream's
    // buffering, so either is accepted.
    EXPECT_TRUE(failed != nullptr || closed != nullptr);
}

// A write short enough to stay in the stream's buffer fails only when the
// close pushes it out: on a full disk that close is a failure, whatever the
// handle's flush mode.
TEST_F(DataFileTest, ACloseThatCannotPushOutTheLastWriteIsAFailure)
{
    for (DBFILE::SyncMode mode : {DBFILE::SyncNone, DBFILE::SyncReport}) {
        SCOPED_TRACE(static_cast<int>(mode));
        DBFILE* f = nullptr;
        ASSERT_EQ(nullptr, db_sys_file_open("/dev/full", SWriteBinary, &f));
        f->syncOnClose = mode;
        int written = 0;
        ASSERT_EQ(nullptr, db_fwrite(f, 10, "0123456789", &written));
        EXPECT_NE(nullptr, db_fclose(f)) << "a write lost on a full disk was answered as a success";
    }
}

TEST_F(DataFileTest, ReadingADirectoryIsAnErrorNotAnEmptyFile)
{
    DBFILE* f = nullptr;
    // Linux lets a directory be opened for reading and fails only the reads, so the refusal has to
    // come from a check made during the open.
    EXPECT_NE(nullptr, db_fcopen_proc(dir.path().c_str(), SRead, &f, nullptr, DB_POLICY_DIRECT));
    EXPECT_EQ(nullptr, f);
}

TEST_F(DataFileTest, StagedReadsAndAppendsUseTheCurrentCopy)
{
    const std::string b = base("f.dt");
    // Only the copy with the "c" suffix exists. The direct policy takes the path literally and so
    // needs the suffix; the staged policy is given the plain name and finds the copy itself.
    writeWhole(b + "c", "current");
    EXPECT_EQ("current", readThrough(b + "c", SRead));
    DBFILE* f = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(b.c_str(), SRead, &f, &session, DB_POLICY_STAGED));
    char buffer[16];
    int got = 0;
    ASSERT_EQ(nullptr, db_fread(f, sizeof buffer, buffer, &got));
    EXPECT_EQ("current", std::string(buffer, got));
    // The handle reports the name the caller used, without the suffix of the copy it reads.
    EXPECT_EQ(b, f->getFullFilename());
    EXPECT_EQ(dir.path(), f->getFilePath());
    ASSERT_EQ(nullptr, db_fclose(f));

    // An append changes the current copy in place and makes no new copy, unlike a staged write.
    ASSERT_EQ(nullptr, db_fcopen_proc(b.c_str(), SAppend, &f, &session, DB_POLICY_STAGED));
    int written = 0;
    ASSERT_EQ(nullptr, db_fwrite(f, 1, "!", &written));
    ASSERT_EQ(nullptr, db_fclose(f));
    EXPECT_EQ("current!", readWhole(b + "c"));
    EXPECT_FALSE(exists(b + "n"));
}

TEST_F(DataFileTest, StagedWriteMakesTheNewCopyAndLeavesTheCurrentAlone)
{
    const std::string b = base("g.dt");
    writeWhole(b + "c", "old");
    DBFILE* f = nullptr;
    // Without a session no commit could ever move the new copy in.
    EXPECT_NE(nullptr, db_fcopen_proc(b.c_str(), SWrite, &f, nullptr, DB_POLICY_STAGED));
    EXPECT_EQ(nullptr, f);
    EXPECT_FALSE(exists(b + "n"));

    db_init_cache_(&session, 1);  // the level a File Open makes
    const char* failed = db_fcopen_proc(b.c_str(), SWrite, &f, &session, DB_POLICY_STAGED);
    ASSERT_EQ(nullptr, failed);
    int written = 0;
    ASSERT_EQ(nullptr, db_fwrite(f, 3, "new", &written));
    ASSERT_EQ(nullptr, db_fclose(f));
    // After the close both copies exist side by side; the old content stays in force as long as
    // nothing moves the new copy in.
    EXPECT_EQ("new", readWhole(b + "n"));
    EXPECT_EQ("old", readWhole(b + "c"));
    EXPECT_NE(nullptr, session.storage.cacheRoot);
    db_clear_cache_(&session);
}

TEST_F(DataFileTest, DeleteFollowsThePolicy)
{
    // Each row says which of the three files is missing afterwards: direct removes the plain file,
    // staged the current copy, backup the current copy and then the backup. In the last row the
    // current copy counts as gone because it was never made.
    struct Case {
        cachePolicy policy;
        bool makeCurrent;
        bool plainGone, currentGone, backupGone;
        bool fails;
    } cases[] = {
        {DB_POLICY_DIRECT, true, true, false, false, false},
        {DB_POLICY_STAGED, true, false, true, false, false},
        {DB_POLICY_BACKUP, true, false, true, true, false},
        // A missing current copy is an error and the backup stays.
        {DB_POLICY_BACKUP, false, false, true, false, true},
    };
    int i = 0;
    for (const Case& c : cases) {
        // i is raised here, so the first case uses d0.dt while its failure messages say 1.
        const std::string b = base("d" + std::to_string(i++) + ".dt");
        writeWhole(b, "plain");
        if (c.makeCurrent) writeWhole(b + "c", "current");
        writeWhole(b + "b", "backup");
        DBFILE* f = nullptr;
        const char* result = db_fcopen_proc(b.c_str(), SDelete, &f, &session, c.policy);
        EXPECT_EQ(c.fails, result != nullptr) << i;
        // Deleting goes through the open call but yields no handle, so there is nothing to close.
        EXPECT_EQ(nullptr, f);
        EXPECT_EQ(c.plainGone, !exists(b)) << i;
        EXPECT_EQ(c.currentGone, !exists(b + "c")) << i;
        EXPECT_EQ(c.backupGone, !exists(b + "b")) << i;

        // db_fcdelete does the same job.
        writeWhole(b, "plain");
        if (c.makeCurrent) writeWhole(b + "c", "current");
        writeWhole(b + "b", "backup");
        result = db_fcdelete(b.c_str(), c.policy);
        EXPECT_EQ(c.fails, result != nullptr) << i;
        EXPECT_EQ(c.plainGone, !exists(b)) << i;
        EXPECT_EQ(c.currentGone, !exists(b + "c")) << i;
        EXPECT_EQ(c.backupGone, !exists(b + "b")) << i;
    }
}

TEST_F(DataFileTest, ExistenceWithTheDirectoryFlag)
{
    writeWhole(base("r.dt"), "x");
    // 7 is neither answer, so a call that left the result untouched would be noticed.
    unsigned e = 7;
    EXPECT_EQ(nullptr, db_fexists(base("r.dt").c_str(), 0, e));
    EXPECT_EQ(1u, e);
    // A file asked about as a directory: nothing exists, and no failure.
    e = 7;
    EXPECT_EQ(nullptr, db_fexists(base("r.dt").c_str(), 1, e));
    EXPECT_EQ(0u, e);
    e = 7;
    EXPECT_EQ(nullptr, db_fexists((base("r.dt") + "/").c_str(), 1, e));
    EXPECT_EQ(0u, e);
    // Without the flag a path through a file is still an access failure.
    const char* through = db_fexists((base("r.dt") + "/x").c_str(), 0, e);
    EXPECT_NE(nullptr, through);
    sys_release_outcome(through);
    // This form returns the answer itself, so a file asked about as a directory is simply 0.
    EXPECT_EQ(0u, db_fexists(base("r.dt").c_str(), 1));
    EXPECT_EQ(1u, db_fexists(dir.path().c_str(), 1));
    EXPECT_EQ(1u, db_fexists((dir.path() + "/").c_str(), 1));
    EXPECT_EQ(0u, db_fexists(base("missing").c_str(), 0));
}

TEST_F(DataFileTest, EmptyDatabaseUntilTheHierarchyDirectoryExists)
{
    // db_data_dir is shared by the whole process, so the old value is put back before the
    // temporary directory goes.
    const char* saved = db_data_dir;
    db_data_dir = dir.path().c_str();
    EXPECT_TRUE(db_emptyDatabase());
    ASSERT_EQ(nullptr, db_fmkdir(base("hierarchy").c_str()));
    EXPECT_FALSE(db_emptyDatabase());
    db_data_dir = saved;
}

// ---- directory jobs ---------------------------------------------------------

TEST_F(DataFileTest, DirectoryCopyRunsInAChildAndReportsFailure)
{
    ASSERT_EQ(nullptr, db_fmkdir(base("src").c_str()));
    ASSERT_EQ(nullptr, db_fmkdir(base("src/sub").c_str()));
    writeWhole(base("src/a.dtc"), "A");
    writeWhole(base("src/sub/b.dtc"), "B");
    // A link that leads out of the tree: the copy has to leave it out, as checked below, rather
    // than follow it or make it again.
    ASSERT_EQ(0, symlink("/etc", base("src/link").c_str()));

    ASSERT_EQ(nullptr, db_fcopy_dir(base("src").c_str(), base("dst").c_str(), &session));
    // The whole tree is one job: the subdirectory does not cause a second fork.
    EXPECT_EQ(1, hooks.forks);
    EXPECT_EQ("", hooks.lastChildResult);
    EXPECT_EQ("A", readWhole(base("dst/a.dtc")));
    EXPECT_EQ("B", readWhole(base("dst/sub/b.dtc")));
    EXPECT_FALSE(exists(base("dst/link")));

    // A target that cannot be made fails the job.
    writeWhole(base("blocker"), "file");
    // The call returns null because the job was started; that the target lies below a plain file
    // shows only in the child's result.
    ASSERT_EQ(nullptr, db_fcopy_dir(base("src").c_str(), base("blocker/x").c_str(), &session));
    EXPECT_NE("", hooks.lastChildResult);

    // A name of blanks only counts as no name. This and the overlong path are refused by the call
    // itself, not through the child's result.
    EXPECT_STREQ(Error_Null_Directory_Name.text, db_fcopy_dir("  ", base("d").c_str(), &session));
    EXPECT_STREQ(String_Path_Too_Long.text,
                 db_fcopy_dir(std::string(5000, 'a').c_str(), base("d").c_str(), &session));
    hooks.failFork = true;
    EXPECT_STREQ("Too many processes",
                 db_fcopy_dir(base("src").c_str(), base("d2").c_str(), &session));
}

TEST_F(DataFileTest, DirectoryDeleteRunsInAChild)
{
    ASSERT_EQ(nullptr, db_fmkdir(base("gone").c_str()));
    writeWhole(base("gone/a"), "A");
    ASSERT_EQ(nullptr, db_fdeletedir_proc(base("gone").c_str(), &session));
    EXPECT_EQ("", hooks.lastChildResult);
    EXPECT_FALSE(exists(base("gone")));
    // A missing directory does not stop the job from starting; the child reports the failure.
    ASSERT_EQ(nullptr, db_fdeletedir_proc(base("gone").c_str(), &session));
    EXPECT_NE("", hooks.lastChildResult);
}

// A directory deleted and made again must not show the old directory's
// index from the server's cache.
TEST_F(DataFileTest, DirectoryDeleteForgetsTheCachedIndexesUnderIt)
{
    const char* savedDataDir = db_data_dir;
    db_data_dir = dir.path().c_str();
    const std::string d = base("proj");
    auto create = [&](const char* name) {
        char* number = nullptr;
        const char* failed = db_index_create(d.c_str(), "project", name, &number);
        EXPECT_EQ(nullptr, failed) << (failed ? failed : "");
        std::string out = number ? number : "";
        // The number belongs to the caller, so it is copied into a string and then released.
        Str_Delete_Ex(nullptr, number);
        return out;
    };
    ASSERT_EQ(nullptr, db_fmkdir(d.c_str()));
    EXPECT_EQ("1000000", create("old"));
    ASSERT_EQ(nullptr, db_fdeletedir_proc(d.c_str(), &session));
    ASSERT_EQ("", hooks.lastChildResult);

    ASSERT_EQ(nullptr, db_fmkdir(d.c_str()));
    // The numbering starts afresh. Had the old index stayed in the cache, "new" would get a later
    // number and the list below would still contain "old".
    EXPECT_EQ("1000000", create("new"));
    std::map<std::string, std::string> names;
    EXPECT_EQ(nullptr, db_index_list(d.c_str(), "project", names, dbi_map));
    EXPECT_EQ((std::map<std::string, std::string>{{"new", "1000000"}}), names);
    db_index_set_dirty(dir.path().c_str());
    db_data_dir = savedDataDir;
}

TEST(DataFileNoServer, DirectoryJobsNeedTheServerCore)
{
    // This test runs outside the fixture, so no session hooks are installed and the job has
    // nothing to fork through.
    EXPECT_STREQ(String_No_Server_Core.text, db_fdeletedir_proc("/tmp/whatever", nullptr));
}

// ---- query handles ------------------------------------------------------------

class CannedQuery : public relationaldb::Query {
public:
    CannedQuery(std::string text, int* deleted)
        : relationaldb::Query(nullptr), text_(std::move(text)), deleted_(deleted)
    {}
    // The counter lives in the store, which therefore has to outlive its queries.
    ~CannedQuery() override { ++*deleted_; }
    Transaction* beginTransaction() override { return nullptr; }
    Message executeSql(const std::string&) override { return Message(); }
    Message executeInsertSql(const std::string&, int&) override { return Message(); }
    Message executeConditionalInsertSql(const std::string&, int&) override { return Message(); }
    Message fillBuffer(int size, char* buffer, int* count) override
    {
        ++runs;
        // at_ never passes the end of the text, so the subtraction cannot wrap. Once everything is
        // handed out, n is 0 and so is the count.
        const size_t n = std::min(static_cast<size_t>(size), text_.size() - at_);
        std::memcpy(buffer, text_.data() + at_, n);
        at_ += n;
        *count = static_cast<int>(n);
        return Message();
    }
    int runs = 0;

private:
    std::string text_;
    size_t at_ = 0;
    int* deleted_;
};

class CannedStore : public relationaldb::Store {
public:
    int queriesDeleted = 0;
    int commandsDisposed = 0;
    const char* createCommand(std::string& text, relationaldb::Command** out) override
    {
        // Looking for the prefix at position 0 only makes this a test for how the text begins.
        if (text.rfind("TXTDATA", 0) != 0) return "The token is not valid command";
        *out = reinterpret_cast<relationaldb::Command*>(new std::string(text));
        return nullptr;
    }
    relationaldb::Query* createQuery(const relationaldb::Command* command) override
    {
        // The command is really a heap string behind a cast pointer and is never used as a
        // Command. createCommand allocates it, and either this method or disposeCommand frees it,
        // so a command must go to just one of them.
        auto* text = reinterpret_cast<const std::string*>(command);
        auto* q = new CannedQuery("result of " + *text, &queriesDeleted);
        delete text;
        return q;
    }
    void disposeCommand(relationaldb::Command* command) override
    {
        ++commandsDisposed;
        delete reinterpret_cast<std::string*>(command);
    }
};

TEST(QueryHandle, WithoutAStoreACommandCannotBeOpened)
{
    // The store is global to the process, so whatever an earlier test installed is removed first.
    relationaldb::installStore(nullptr);
    std::string text = "TXTDATA <Discussion >";
    DBFILE* f = nullptr;
    EXPECT_STREQ(relationaldb::String_No_Relational_Store.text, db_open_relational(text, &f));
    EXPECT_EQ(nullptr, f);
}

TEST(QueryHandle, ReadsTheResultThroughItsQueryAndFreesItOnClose)
{
    CannedStore store;
    relationaldb::installStore(&store);
    std::string bad = "garbage";
    DBFILE* f = nullptr;
    EXPECT_STREQ("The token is not valid command", db_open_relational(bad, &f));
    EXPECT_EQ(nullptr, f);

    std::string text = "TXTDATA <Discussion >";
    ASSERT_EQ(nullptr, db_open_relational(text, &f));
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(db_fisquery(f));
    EXPECT_TRUE(db_fisread(f));
    EXPECT_EQ(0x83, f->flags);
    EXPECT_EQ("", f->getFilePath());
    // Query handles are numbered from 0x80000000 upwards, which is negative as an int, hence the
    // cast before comparing.
    const unsigned first = static_cast<unsigned>(f->getHandle());
    EXPECT_GE(first, 0x80000000u);

    // Query handles are never read through the file operations.
    char buffer[8];
    int got = 0;
    EXPECT_STREQ(String_Database_Error.text, db_fread(f, sizeof buffer, buffer, &got));
    EXPECT_STREQ(String_Database_Error.text, db_fseek(f, 0));

    std::string result;
    do {
        // A short count ends the loop, as with files: the 31-character result arrives in pieces of
        // 8, 8, 8 and 7.
        Message m = f->getQuery()->fillBuffer(sizeof buffer, buffer, &got);
        ASSERT_TRUE(m.success());
        result.append(buffer, got);
    } while (got == static_cast<int>(sizeof buffer));
    EXPECT_EQ("result of " + text, result);

    DBFILE* g = nullptr;
    ASSERT_EQ(nullptr, db_open_relational(text, &g));
    // Handles opened one after the other get consecutive numbers while the first is still open.
    EXPECT_EQ(first + 1, static_cast<unsigned>(g->getHandle()));

    EXPECT_EQ(nullptr, db_fclose(f));
    // Closing one handle deletes its own query only; the other stays until its own close.
    EXPECT_EQ(1, store.queriesDeleted);
    EXPECT_EQ(nullptr, db_fclose(g));
    EXPECT_EQ(2, store.queriesDeleted);
    EXPECT_FALSE(db_fisquery(nullptr));
    EXPECT_FALSE(db_fisread(nullptr));
    // The store is a local object, so the global pointer to it is cleared before it goes out of
    // scope.
    relationaldb::installStore(nullptr);
}

TEST(TokenLayerHandle, ReadAndWriteThrowTheFailureText)
{
    KorvadProtocol::DBFILE reader(SRead, nullptr, "/x/y");
    ::DBFILE& base = reader;
    char buffer[4];
    int got = 0;
    int written = 0;
    // The exact type matters to callers: a handler for char* would not catch a thrown const char*.
    EXPECT_THROW(base.read(0, buffer, &got), char*);
    EXPECT_THROW(base.write(1, "a", &written), char*);
    EXPECT_FALSE(DBFILE_isFile(&base));
    EXPECT_EQ("/x", DBFILE_filePath(&base));
    EXPECT_EQ("/x/y", DBFILE_fullFilename(&base));
    // No stream was given to this handle, so there is no descriptor to report and the answer is
    // -1.
    EXPECT_EQ(-1, reader.getHandle());
}

}  // namespace
