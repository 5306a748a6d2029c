// 64-bit counters and item versions: arithmetic, hexadecimal text, and the
// version file of an item directory read, bumped and saved atomically.
#include "database/ItemVersion.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/LongUnsignedInteger.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/korva_time.h"
#include "general/sys_flush.h"

namespace {

using LUI = LongUnsignedInteger;
// The largest value of one 32-bit half, and also the low half that is left when a subtraction
// borrows down to -1.
const unsigned Max = 0xffffffffu;

TEST(LongUnsignedInteger, ArithmeticWrapsModulo64Bits)
{
    struct Case {
        LUI a, b, sum, difference;
    };
    // Constructor arguments run high half, then low half; a single argument sets the low half. The
    // rows force carries and borrows between the halves: (0, Max) + 1 overflows the low half to 0
    // and carries into the high one, giving (1, 0). In (5, 7) - (2, 9) the low half 7 - 9 wraps to
    // Max - 1 and borrows, so the high half is 5 - 2 - 1 = 2.
    const Case cases[] = {
        {LUI(0, Max), LUI(1), LUI(1, 0), LUI(0, Max - 1)},
        {LUI(0), LUI(1), LUI(1), LUI(Max, Max)},
        {LUI(Max, Max), LUI(1), LUI(0), LUI(Max, Max - 1)},
        {LUI(1, 0), LUI(0, Max), LUI(1, Max), LUI(0, 1)},
        {LUI(5, 7), LUI(2, 9), LUI(7, 16), LUI(2, Max - 1)},
    };
    for (const Case& c : cases) {
        // The operands are printed in hexadecimal on failure, since one assertion serves the whole
        // table.
        EXPECT_EQ(c.sum, c.a + c.b) << c.a.getBase16() << " + " << c.b.getBase16();
        EXPECT_EQ(c.difference, c.a - c.b) << c.a.getBase16() << " - " << c.b.getBase16();
    }
    // Starts just below the carry, so the postfix form must return the old (0, Max) while n itself
    // moves to (1, 0). The prefix form then returns the new value, (1, 1).
    LUI n(0, Max);
    EXPECT_EQ(LUI(0, Max), n++);
    EXPECT_EQ(LUI(1, 0), n);
    EXPECT_EQ(LUI(1, 1), ++n);
}

TEST(LongUnsignedInteger, ComparisonsOrderTheHighHalfFirst)
{
    // The smaller number has the larger low half, so a comparison that looked at the low halves
    // first, or at them alone, would order the pair wrongly.
    const LUI small(0, Max), big(1, 0);
    EXPECT_TRUE(small < big);
    EXPECT_TRUE(big > small);
    EXPECT_TRUE(small <= big && small <= small && big >= big);
    EXPECT_FALSE(big < small || big <= small || small >= big);
    EXPECT_TRUE(small != big);
    EXPECT_TRUE(LUI(3, 4) == LUI(3, 4));
}

TEST(LongUnsignedInteger, ShiftRight)
{
    struct Case {
        unsigned n;
        LUI expected;
    };
    // Both halves have their lowest bit set, which makes a lost bit visible. Shifting by 1 moves
    // bit 0 of the high half to the top of the low half: 3 >> 1 is 1, and with 0x80000000 added
    // the low half becomes 0x80000001.
    const LUI start(0x80000001u, 0x00000003u);
    // Counts of 32 and more need care, because C++ leaves a shift of a 32-bit unsigned by its full
    // width or more undefined. The operator has to treat 32 and 33 as a move of the high half into
    // the low one, and give 0 from 64 upwards.
    const Case cases[] = {{0, start},
                          {1, LUI(0x40000000u, 0x80000001u)},
                          {32, LUI(0, 0x80000001u)},
                          {33, LUI(0, 0x40000000u)},
                          {63, LUI(0, 1)},
                          {64, LUI(0)},
                          {200, LUI(0)}};
    for (const Case& c : cases) {
        LUI v = start;
        v >>= c.n;
        EXPECT_EQ(c.expected, v) << c.n;
    }
}

TEST(LongUnsignedInteger, Base16Text)
{
    struct Case {
        LUI value;
        const char* text;
    };
    // The low half is padded to eight digits, and the high half appears only when it is not zero,
    // without leading zeros. So (1, 10) is "1" followed by "0000000a"; without the padding it
    // would read "1a", which is a different number.
    const Case cases[] = {{LUI(0), "00000000"},
                          {LUI(1), "00000001"},
                          {LUI(1, 10), "10000000a"},
                          {LUI(1, 0), "100000000"},
                          {LUI(1, 5), "100000005"},
                          {LUI(Max, Max), "ffffffffffffffff"},
                          {LUI(0xabc, 0xdef), "abc00000def"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.value.getBase16());
        // Reads the text back, so writing and parsing must agree on where the halves divide: the
        // last eight digits are the low half.
        LUI back;
        EXPECT_TRUE(back.setBase16(c.text)) << c.text;
        EXPECT_EQ(c.value, back) << c.text;
    }
    // Parsing accepts more than getBase16() produces: capital digits, and fewer than eight digits.
    EXPECT_EQ(LUI(1, 10), LUI(std::string("10000000A")));
    EXPECT_EQ(LUI(0x12), LUI(std::string("12")));
}

TEST(LongUnsignedInteger, InvalidBase16TextChangesNothing)
{
    // Besides empty text, 17 digits, blanks, signs and a "0x" prefix, the last two entries damage
    // one half only. In "1000000zz" the high half "1" is good and the low half "000000zz" is not;
    // "zz00000001" is the reverse. Both halves must be checked before either is stored.
    const char* bad[] = {"",   "12345678901234567", "12zz",      " 12", "0x12",
                         "-1", "1000000zz",         "zz00000001"};
    testing::internal::CaptureStderr();
    for (const char* text : bad) {
        // Neither half starts at zero, so a half that was cleared or overwritten shows up in the
        // comparison below.
        LUI v(7, 9);
        EXPECT_FALSE(v.setBase16(text)) << text;
        EXPECT_EQ(LUI(7, 9), v) << "a half was set by '" << text << "'";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("Invalid hexString passed to LongUnsignedInteger::set()"));
}

// Gives each test a private data directory with one item in it, "/item", and puts the global
// settings back afterwards. The tests name items relative to db_data_dir.
class ItemVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, not a pointer to a literal: mkdtemp replaces the X characters
        // in place with the name it created.
        char pattern[] = "/tmp/korva-version-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        savedDataDir = db_data_dir;
        // The global points into the buffer of dir, so dir must not be modified or destroyed until
        // TearDown has restored the old pointer.
        db_data_dir = dir.c_str();
        ASSERT_EQ(0, ::mkdir((dir + "/item").c_str(), 0700));
        file = dir + "/item/version9.ver";
    }
    void TearDown() override
    {
        db_data_dir = savedDataDir;
        // Some tests switch to plain text; resetting it here keeps that choice from leaking into
        // the next test, even when an assertion ended the test early.
        CompressData = true;
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    // Returns the raw bytes, read in binary mode so that CR LF pairs stay as stored. A file that
    // cannot be opened yields an empty string.
    static std::string contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Lists the item directory without names that start with a dot. readdir promises no order, so
    // comparing the result with a whole vector is only dependable when one name is expected.
    std::vector<std::string> itemFiles() const
    {
        std::vector<std::string> names;
        DIR* d = opendir((dir + "/item").c_str());
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
        return names;
    }
    // Writes a version file with the given fields through the token writer.
    void writeVersionFile(const std::string& timestamp, const std::string& sequence)
    {
        // The put functions below take no writer argument, so w has to be open before they are
        // called. The file is complete once w is destroyed on return, and callers may read it
        // straight after.
        TokenWriter w(file.c_str(), true);
        // The time stamp is put together from separate tokens because it is passed as text; that
        // lets a test store something that is not a number, such as "12x".
        put_token(0, ItemVersion::T_ServerTimeStamp);
        put_string(timestamp.c_str());
        token_puts("> \n");
        w.writeStringLn(ItemVersion::T_Sequence, sequence);
    }
    std::string dir, file;
    const char* savedDataDir = nullptr;
};

TEST_F(ItemVersionTest, MissingFileStartsAtOneAndTheFirstBumpSavesTwo)
{
    // A missing file is not an error: the item starts at version 1 with time stamp 0.
    ItemVersion v("/item");
    EXPECT_EQ(file, v.getPath());
    EXPECT_EQ(LUI(1), v);
    EXPECT_EQ(0, v.getTimestamp());
    EXPECT_TRUE(v.getLoadError().empty());

    // Taken before the bump, so that the stamp read back later can be bracketed between two clock
    // readings instead of compared with an exact second.
    const time_t before = ServerTime::timestamp();
    // The postfix form returns the version as it was, with both the old number and the old time
    // stamp 0; only v receives the new stamp.
    ItemVersion old = v++;
    EXPECT_EQ(LUI(1), old);
    EXPECT_EQ(0, old.getTimestamp());
    EXPECT_EQ(nullptr, v.save());
    EXPECT_EQ(std::vector<std::string>{"version9.ver"}, itemFiles()) << "no temporary file left";
    // The marker of the compressed form, which is in force because CompressData is left at true
    // here.
    EXPECT_EQ("BINDATA ", contents(file).substr(0, 8));

    ItemVersion again("/item");
    EXPECT_TRUE(again.getLoadError().empty());
    EXPECT_EQ(LUI(2), again);
    EXPECT_GE(again.getTimestamp(), before);
    EXPECT_LE(again.getTimestamp(), ServerTime::timestamp());
}

TEST_F(ItemVersionTest, FileLayoutAndTheHighHalf)
{
    CompressData = false;
    // Nine digits, so the leading 1 belongs to the high half: the value is (1, 4).
    writeVersionFile("1700000000", "100000004");
    ItemVersion v("/item");
    EXPECT_EQ(LUI(1, 4), v);
    EXPECT_EQ(1700000000, v.getTimestamp());
    ++v;
    EXPECT_EQ("100000005", v.getBase16());
    ASSERT_EQ(nullptr, v.save());
    const std::string text = contents(file);
    // The fixed part of the header takes 31 characters and the blank after the path one more,
    // hence 32 plus the length of the path.
    ASSERT_EQ("TXTDATA Version:8, Build:93685 " + file + " ", text.substr(0, 32 + file.size()));
    const std::string fields = "<ServerTimeStamp <" + std::to_string(v.getTimestamp()) +
                               "> > \r\n<Sequence <100000005> > \r\n";
    // The fields start after the first line feed, which ends the header line.
    EXPECT_EQ(fields, text.substr(text.find('\n') + 1, fields.size()))
        << "text mode stores each line feed as CR LF";
    EXPECT_EQ(256u, text.size()) << "padded to a fixed size";
    // Searches from the end of the fields to the end of the file; finding nothing but blanks gives
    // npos.
    EXPECT_EQ(std::string::npos, text.find_first_not_of(' ', text.find('\n') + 1 + fields.size()))
        << "with blanks";

    // The memory form of the File Version reply.
    std::string reply;
    {
        // The inner block destroys the writer before reply is examined. Unlike the file, the
        // memory form keeps a bare line feed without a carriage return.
        TokenWriter w(reply);
        EXPECT_EQ(nullptr, v.save(w));
    }
    EXPECT_NE(std::string::npos, reply.find("<Sequence <100000005> > \n"));
}

TEST_F(ItemVersionTest, DamagedFileIsRebuiltAboveAnyVersionItHeld)
{
    struct Case {
        const char* timestamp;
        const char* sequence;
    };
    // One bad field is enough to make the file damaged: the first two rows have a good sequence
    // with an unusable time stamp, the others the reverse. The last sequence has 17 digits, one
    // more than 64 bits can hold.
    const Case cases[] = {
        {"12x", "00000009"}, {"", "00000009"}, {"5", "zz"}, {"5", ""}, {"5", "12345678901234567"}};
    for (const Case& c : cases) {
        writeVersionFile(c.timestamp, c.sequence);
        testing::internal::CaptureStderr();
        const time_t before = ServerTime::timestamp();
        ItemVersion v("/item");
        EXPECT_FALSE(v.getLoadError().empty()) << c.timestamp << " / " << c.sequence;
        EXPECT_TRUE(v.rebuilt());
        // The rebuilt number has at least the current time in seconds as its high half. An item
        // counted up from 1 would need 2^32 bumps just to reach a high half of 1, so this lies far
        // above it.
        EXPECT_GE(v.MSInteger(), static_cast<unsigned>(before)) << "above any sequence it held";
        ++v;
        EXPECT_EQ(nullptr, v.save());
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find("cannot be read")) << log;
        // The text looked for carries the number v has after the bump, the same one the file must
        // give back below.
        EXPECT_NE(std::string::npos, log.find("rebuilt with sequence " + v.getBase16())) << log;
        ItemVersion again("/item");
        EXPECT_TRUE(again.getLoadError().empty());
        EXPECT_EQ(v, again);
        // The token reader keeps the damaged text beside it as ".bak".
        for (const std::string& name : itemFiles())
            EXPECT_TRUE(name == "version9.ver" || name == "version9.ver.bak") << name;
        ::unlink((file + ".bak").c_str());
    }
    // Fields missing altogether, an empty file, and one cut short.
    {
        // A well-formed token file that lacks both fields, so the complaint comes from the search
        // for the time stamp and not from the token reader.
        TokenWriter w(file.c_str(), true);
        w.writeStringLn(T_Name, "x");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ("No timestamp part found in ItemVersion", ItemVersion("/item").getLoadError());
    std::ofstream(file, std::ios::trunc).close();
    EXPECT_EQ("database error", ItemVersion("/item").getLoadError());
    EXPECT_TRUE(ItemVersion("/item").rebuilt());
    writeVersionFile("1700000000", "00000007");
    const std::string whole = contents(file);
    // Cuts a valid file in half, as an interrupted write might. The rebuilt version must still
    // exceed the 7 that the whole file held.
    std::ofstream(file, std::ios::trunc | std::ios::binary) << whole.substr(0, whole.size() / 2);
    ItemVersion torn("/item");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(torn.rebuilt());
    EXPECT_GT(torn, LUI(7));
}

// The clock the versions read in the cases below.
time_t testNow = 0;
// Reads testNow at call time, so a test can move the server's clock by assigning the variable.
time_t testClock() { return testNow; }

// A version never goes back: a rebuild starts above the last version this
// run knew of the item and above every time stamp it handed out, whatever
// the clock and the replaced file's time say now; so does the version of a
// whole but older file put in its place.
TEST_F(ItemVersionTest, ARebuildNeverGoesBelowTheLastVersion)
{
    // In the first row the last saved version has 2100000000 or more as its high half, so a number
    // made from the new clock, 1500000000, would be lower. In the second the clock stands still:
    // the same second with low half 0 would fall below the three commits already made.
    struct Case {
        const char* what;
        time_t clockBefore, clockAfter;  // around the damage
        time_t damagedFileTime;          // 0: as written
        bool olderWholeFile;             // else garbage
    } cases[] = {
        {"clock stepped back", 2100000000, 1500000000, 0, false},
        {"restore with an old file time, same second", 2000000000, 2000000000, 1000000000, false},
        {"both", 2100000000, 1500000000, 1000000000, false},
        {"restore of an older version file", 2000000000, 2000000000, 1000000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(file.c_str());
        // Drops what earlier rows left in memory; their versions would otherwise be a lower bound
        // for this row's rebuild.
        ItemVersion::forgetKnown();
        testNow = c.clockBefore;
        ServerTime::setTimeSource(testClock);
        testing::internal::CaptureStderr();
        // A rebuild at the first clock, then three commits.
        std::ofstream(file, std::ios::trunc) << "damaged";
        ItemVersion first("/item");
        ASSERT_TRUE(first.rebuilt());
        ASSERT_EQ(nullptr, first.save());
        for (int i = 0; i < 3; ++i) {
            ItemVersion v("/item");
            ++v;
            ASSERT_EQ(nullptr, v.save());
        }
        const ItemVersion last("/item");
        // A rebuild starts with low half 0, and the three bumps raise only the low half, so the
        // last version is the same high half with 3.
        ASSERT_EQ(LUI(first.MSInteger(), 3), last);

        // Damaged behind the server, under the second clock.
        testNow = c.clockAfter;
        ServerTime::setTimeSource(testClock);
        ::unlink(file.c_str());
        if (c.olderWholeFile) {
            CompressData = false;
            // This file parses without fault, but its 5 is below the last known version. Loading
            // it must therefore count as a rebuild too.
            writeVersionFile("1000000000", "00000005");
        } else {
            std::ofstream(file, std::ios::trunc) << "damaged again";
        }
        if (c.damagedFileTime) {
            // Sets access and modification time alike, so the file looks older than the saves that
            // came before it.
            const struct timespec times[2] = {{c.damagedFileTime, 0}, {c.damagedFileTime, 0}};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
        }
        ItemVersion rebuilt("/item");
        ASSERT_TRUE(rebuilt.rebuilt());
        EXPECT_GT(rebuilt, last) << rebuilt.getBase16() << " after " << last.getBase16();
        ASSERT_EQ(nullptr, rebuilt.save());
        ItemVersion next("/item");
        ++next;
        EXPECT_GT(next, rebuilt);
        const std::string log = testing::internal::GetCapturedStderr();
        // The log tells the two situations apart: a readable file with too low a number "went
        // back", an unreadable one "was damaged".
        EXPECT_NE(std::string::npos, log.find(c.olderWholeFile ? "went back" : "was damaged"))
            << log;
    }
    // Takes testClock out again; the source is global, and later tests would otherwise run on a
    // frozen clock.
    ServerTime::setTimeSource(nullptr);
}

// At the highest sequence an increment does not wrap to 0: the version
// stays, and saving it fails with a text that says why.
TEST_F(ItemVersionTest, AVersionAtItsHighestSequenceIsNeverWrapped)
{
    writeVersionFile("1700000000", "ffffffffffffffff");
    const std::string before = contents(file);
    ItemVersion v("/item");
    ASSERT_TRUE(v.getLoadError().empty());
    // Holding the highest number is still a valid state. The flag turns true only once an
    // increment has been refused, and that is what makes the saves below fail.
    EXPECT_FALSE(v.atMaximum());
    ++v;
    EXPECT_TRUE(v.atMaximum());
    EXPECT_EQ(LUI(Max, Max), v);
    testing::internal::CaptureStderr();
    // Runs the refusal through both file forms of save, the plain one first and then the one with
    // a PendingSave. The writer form follows separately.
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
        ItemVersion::PendingSave pending;
        const char* failed = inPlace ? v.save(pending) : v.save();
        ASSERT_NE(nullptr, failed);
        EXPECT_NE(std::string::npos, std::string(failed).find("highest sequence")) << failed;
    }
    std::string memory;
    {
        TokenWriter w(memory);
        EXPECT_NE(nullptr, v.save(w));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("is at its highest sequence")) << log;
    // The refused saves must leave the stored file byte for byte as it was.
    EXPECT_EQ(before, contents(file));
    EXPECT_EQ(LUI(Max, Max), ItemVersion("/item"));
}

TEST_F(ItemVersionTest, FileThatCannotBeOpenedIsNotOverwritten)
{
    // A directory in the file's place: not damage of the file, so nothing
    // is made up in its stead.
    ASSERT_EQ(0, ::mkdir(file.c_str(), 0700));
    testing::internal::CaptureStderr();
    ItemVersion v("/item");
    EXPECT_FALSE(v.getLoadError().empty());
    // A load error alone does not permit a rebuild. Here the version stays unrebuilt, and the save
    // must fail instead of replacing what is at the path.
    EXPECT_FALSE(v.rebuilt());
    ++v;
    EXPECT_NE(nullptr, v.save());
    testing::internal::GetCapturedStderr();
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ItemVersionTest, LaterSavesRewriteTheFileInPlaceAndAChangeBehindIsSeen)
{
    for (bool compressed : {true, false}) {
        CompressData = compressed;
        ::unlink(file.c_str());
        ItemVersion::forgetKnown();
        {
            // The first save has no file to rewrite and creates it with version 2. The inode noted
            // afterwards is the reference for the saves in the loop.
            ItemVersion v("/item");
            ++v;
            ASSERT_EQ(nullptr, v.save());
        }
        struct stat first;
        ASSERT_EQ(0, ::stat(file.c_str(), &first));
        for (int i = 0; i < 20; ++i) {
            ItemVersion v("/item");
            ++v;
            // Every other save leaves its flush to the caller.
            ItemVersion::PendingSave pending;
            // Odd rounds use the plain save, even ones the deferred form. A deferred save in place
            // has no temporary file to rename; it hands over the open descriptor, and the caller
            // flushes that.
            ASSERT_EQ(nullptr, i % 2 ? v.save() : v.save(pending));
            if (i % 2 == 0) {
                EXPECT_TRUE(pending.temporary.empty()) << "in place " << i;
                ASSERT_TRUE(pending.descriptor != nullptr) << i;
                EXPECT_EQ(0, sys_flush_descriptor(*pending.descriptor, FlushScope::Data));
            }
        }
        struct stat later;
        ASSERT_EQ(0, ::stat(file.c_str(), &later));
        // Placing a temporary file by rename would give the path another inode, so an equal number
        // shows that the file was rewritten.
        EXPECT_EQ(first.st_ino, later.st_ino) << "the same file, rewritten in place";
        EXPECT_EQ(std::vector<std::string>{"version9.ver"}, itemFiles());
        // Read back from the file itself, not from memory.
        ItemVersion::forgetKnown();
        // 2 from the first save plus 20 rounds makes 22.
        EXPECT_EQ(LUI(22), ItemVersion("/item")) << compressed;

        // Written behind the server's back (a restore, an editor): read anew.
        CompressData = false;
        // Goes past ItemVersion, so the number remembered in memory is out of date and the next
        // load has to notice. Plain text also lets the digits be found and replaced below.
        writeVersionFile("1700000000", "00000063");
        EXPECT_EQ(LUI(0x63), ItemVersion("/item"));
        std::string replaced = contents(file);
        // Exchanges eight digits for eight, so the new file has the same size as the old one and
        // the size alone cannot reveal the change.
        replaced.replace(replaced.find("00000063"), 8, "00000064");
        ::unlink(file.c_str());
        std::ofstream(file, std::ios::binary) << replaced;
        EXPECT_EQ(LUI(0x64), ItemVersion("/item"));
        ::unlink(file.c_str());
        // Removal differs from damage: although 0x64 was known a moment ago, a missing file starts
        // again at 1.
        EXPECT_EQ(LUI(1), ItemVersion("/item")) << "gone: a fresh item";
    }
}

// Every save writes the file at one size, so that a save in place neither
// truncates nor extends it; a file written unpadded (by an earlier build)
// or longer still reads, and a save over it reads back right.
TEST_F(ItemVersionTest, SavesKeepOneSizeAndFilesOfAnySizeRead)
{
    struct Case {
        const char* what;
        bool compressed;
        // 300 extra bytes push the file past the 256 of a save, so the first save over it must
        // also get rid of the surplus.
        std::string after;  // appended to the file as written unpadded
    } cases[] = {
        {"compressed, unpadded", true, ""},
        {"plain, unpadded", false, ""},
        {"compressed, longer than a save", true, std::string(300, 'x')},
        {"plain, longer than a save", false, std::string(300, ' ')},
    };
    const auto size = [this] {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CompressData = c.compressed;
        ::unlink(file.c_str());
        ItemVersion::forgetKnown();
        writeVersionFile("1700000000", "00000063");
        std::ofstream(file, std::ios::app | std::ios::binary) << c.after;
        const off_t old = size();
        // Makes sure the row starts from another size; otherwise the size check after the first
        // save would prove nothing.
        ASSERT_NE(256, old);
        ItemVersion v("/item");
        EXPECT_TRUE(v.getLoadError().empty()) << v.getLoadError();
        EXPECT_EQ(LUI(0x63), v);
        struct stat before;
        ASSERT_EQ(0, ::stat(file.c_str(), &before));
        // Three saves, 0x64 to 0x66: the first brings the file to 256 bytes from a shorter or
        // longer one, the others must keep it there.
        for (unsigned expected = 0x64; expected < 0x67; ++expected) {
            ItemVersion bumped("/item");
            ++bumped;
            ASSERT_EQ(nullptr, bumped.save());
            EXPECT_EQ(256, size()) << expected;
            // Without this the next load could be answered from memory, and faulty bytes in the
            // file would go unnoticed.
            ItemVersion::forgetKnown();
            EXPECT_EQ(LUI(expected), ItemVersion("/item")) << "read back from the file";
        }
        struct stat after;
        ASSERT_EQ(0, ::stat(file.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "saved in place";

        // A save through a temporary file, placed by a rename, is padded too.
        ::unlink(file.c_str());
        ItemVersion::forgetKnown();
        ItemVersion fresh("/item");
        ++fresh;
        ItemVersion::PendingSave pending;
        // With the file gone there is nothing to rewrite, so the save goes to a temporary file and
        // place() has to move it to the final path.
        ASSERT_EQ(nullptr, fresh.save(pending));
        ASSERT_FALSE(pending.temporary.empty());
        ASSERT_EQ(nullptr, fresh.place(pending));
        EXPECT_EQ(256, size());
        ItemVersion::forgetKnown();
        EXPECT_EQ(LUI(2), ItemVersion("/item"));
    }
}

// Two commits of one item, each saving its version through a temporary
// file that waits for its flush: the second starts from the first's
// number, and whichever order they are placed (or one given up) in, the
// file ends with the highest and no temporary is left.
TEST_F(ItemVersionTest, SavesPlacedLateNeverTakeTheVersionBackwards)
{
    enum Order { FirstThenSecond, SecondThenFirst, FirstAbandoned, SecondAbandoned };
    struct Case {
        // The first commit holds version 2 and the second 3. The file ends at 3 unless the second
        // commit is the one given up.
        Order order;
        unsigned expected;
    } cases[] = {
        {FirstThenSecond, 3}, {SecondThenFirst, 3}, {FirstAbandoned, 3}, {SecondAbandoned, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.order));
        ::unlink(file.c_str());
        ItemVersion::forgetKnown();
        ItemVersion first("/item");
        ++first;
        ItemVersion::PendingSave one;
        ASSERT_EQ(nullptr, first.save(one));
        ASSERT_FALSE(one.temporary.empty()) << "a first save goes through a temporary file";
        ItemVersion second("/item");
        EXPECT_EQ(LUI(2), second) << "starts from the save not yet placed";
        ++second;
        ItemVersion::PendingSave two;
        ASSERT_EQ(nullptr, second.save(two));
        ASSERT_FALSE(two.temporary.empty()) << "the file is not the newest yet: no save in place";
        switch (c.order) {
        case FirstThenSecond:
            EXPECT_EQ(nullptr, first.place(one));
            EXPECT_EQ(nullptr, second.place(two));
            break;
        case SecondThenFirst:
            EXPECT_EQ(nullptr, second.place(two));
            // Placing the older save last must succeed without putting 2 over the 3 already there,
            // and its temporary file must still disappear.
            EXPECT_EQ(nullptr, first.place(one));
            break;
        case FirstAbandoned:
            ItemVersion::abandon(one);
            EXPECT_EQ(nullptr, second.place(two));
            break;
        case SecondAbandoned:
            EXPECT_EQ(nullptr, first.place(one));
            // The second number was already handed out in memory. After this the item must report
            // 2 again, matching the file.
            ItemVersion::abandon(two);
            break;
        }
        EXPECT_EQ(std::vector<std::string>{"version9.ver"}, itemFiles());
        // Checked twice: first with whatever is remembered from the saves, then, after
        // forgetKnown(), from the file alone. The two must agree.
        EXPECT_EQ(LUI(c.expected), ItemVersion("/item"));
        ItemVersion::forgetKnown();
        EXPECT_EQ(LUI(c.expected), ItemVersion("/item")) << "read back from the file";
    }
}

TEST_F(ItemVersionTest, MissingSequenceIsAnError)
{
    TokenWriter w(file.c_str(), true);
    w.writeIntegerLn(ItemVersion::T_ServerTimeStamp, 44);
    // The writer is still in scope when the version is loaded, so it has to be closed explicitly
    // to complete the file first.
    w.close();
    testing::internal::CaptureStderr();
    ItemVersion v("/item");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("No version part found in ItemVersion", v.getLoadError());
}

TEST_F(ItemVersionTest, FailedSaveIsLoggedAndReturned)
{
    // The item directory does not exist, so there is nowhere to write. The failure must reach both
    // the caller, as a text, and the log.
    ItemVersion v("/no-such-item");
    ++v;
    testing::internal::CaptureStderr();
    const char* failure = v.save();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, failure);
    EXPECT_NE(std::string::npos, log.find("Failed to save item version file")) << log;
}

TEST_F(ItemVersionTest, UnboundVersionRefusesToSave)
{
    // A version made without a directory can exist, but save() must refuse it with an error text,
    // as it has no path to write to.
    ItemVersion v;
    testing::internal::CaptureStderr();
    EXPECT_STREQ("null directory name", v.save());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              log.find("Internal error: attempting to save to unbound directory"));
}

}  // namespace
