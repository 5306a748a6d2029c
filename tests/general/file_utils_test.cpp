/*
 * Covers temporary names, whole-file reading and writing, digests, random bytes and the list of
 * exit functions. File tests get a fresh directory from the fixture and note what they create in
 * made, so that cleanup can empty the directory before removing it. Digest tests compare with
 * known texts or with the raw HMAC bytes for the same input. Exit-function tests record their
 * calls in a shared vector and take their arguments from one array, which makes the address order
 * predictable.
 */
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "general/KORVACrypt.h"
#include "general/destructor.h"
#include "general/strings.h"

namespace {

class FileUtils : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the six X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/korva_fu_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        // rmdir() removes only an empty directory, so the files go first. A test that creates a
        // file without file() has to add its path to made.
        for (const std::string& f : made) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string file(const std::string& name, const std::string& contents)
    {
        std::string p = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the path is returned. Binary mode keeps "\r\n" as given.
        std::ofstream(p, std::ios::binary) << contents;
        made.push_back(p);
        return p;
    }
    std::string slurp(const std::string& p)
    {
        // A file that cannot be opened gives an empty string, just as an empty file does.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
    std::vector<std::string> made;
};

// ---- temporary names

bool endsInSixNameCharacters(const std::string& name, size_t prefixLen)
{
    if (name.size() != prefixLen + 6) return false;
    // isalnum() is undefined for negative values, hence the cast from plain char.
    for (size_t i = prefixLen; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

TEST_F(FileUtils, TempFileNameForms)
{
    // A missing slash after the directory is added, a null prefix becomes KORVA, and flag 1 or a
    // null directory leads to /tmp. So "/data/" with "ar" starts "/data/ar", but "/tmp/ar" with
    // the flag set.
    struct Case {
        const char* dir;
        const char* prefix;
        unsigned flag;
        std::string start;
    } cases[] = {
        {"/data/", "ar", 0, "/data/ar"},       {"/data", "sa", 0, "/data/sa"},
        {"/data/", "ar", 1, "/tmp/ar"},        {nullptr, nullptr, 0, "/tmp/KORVA"},
        {"/data/", nullptr, 0, "/data/KORVA"},
    };
    for (const Case& c : cases) {
        char* name = TempFileName(c.dir, c.prefix, c.flag);
        ASSERT_NE(name, nullptr);
        std::string n(name);
        EXPECT_EQ(n.compare(0, c.start.size(), c.start), 0) << n;
        EXPECT_TRUE(endsInSixNameCharacters(n, c.start.size())) << n;
        // Names are released through Str_Delete_Ex, unlike the text from read_file(), which goes
        // to free().
        Str_Delete_Ex(nullptr, name);
    }
}

TEST_F(FileUtils, TempFileNamesAreFreshAndNotCreated)
{
    std::string first;
    for (int i = 0; i < 20; ++i) {
        char* name = TempFileName(dir.c_str(), "ar", 0);
        struct stat st;
        EXPECT_NE(lstat(name, &st), 0) << "the name must not exist yet: " << name;
        // The first pass compares with an empty string; later passes compare with the first name,
        // which is copied before its storage is released.
        EXPECT_NE(first, name);
        if (i == 0) first = name;
        Str_Delete_Ex(nullptr, name);
    }
}

TEST_F(FileUtils, TempFileNameSafe)
{
    char out[4096] = "untouched";
    // Null means success here, and the name arrives in out. A failure returns the message instead
    // and leaves out alone. The 3 counts the characters of "/ar".
    EXPECT_EQ(TempFileNameSafe(dir.c_str(), "ar", out, 0), nullptr);
    EXPECT_EQ(std::string(out).compare(0, dir.size() + 3, dir + "/ar"), 0) << out;

    // A directory too long for the name buffer gives no name.
    std::string longDir(5000, 'd');
    std::strcpy(out, "untouched");
    EXPECT_STREQ(TempFileNameSafe(longDir.c_str(), "ar", out, 0), "unable to get a temporary file");
    EXPECT_STREQ(out, "untouched");
}

// ---- whole files

TEST_F(FileUtils, ReadFileConvertsLineEnds)
{
    // Only a carriage return directly before a newline, or at the very end, is dropped. In
    // "x\r\r\ny" the first one stays and the second joins the newline, giving "x\r\ny".
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"crlf", std::string("a\r\nb\rc"), "a\nb\rc"},
        {"final_cr", "line\r", "line"},
        {"cr_crlf", "x\r\r\ny", "x\r\ny"},
        {"empty", "", ""},
        {"lf_only", "p\nq\n", "p\nq\n"},
    };
    for (const Case& c : cases) {
        char* text = read_file(file(c.name, c.in).c_str(), 1);
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(std::string(text), c.out) << c.name;
        std::free(text);
    }
}

TEST_F(FileUtils, ReadFileFailures)
{
    EXPECT_EQ(read_file((dir + "/missing").c_str(), 0), nullptr);
    EXPECT_EQ(read_file(dir.c_str(), 1), nullptr);  // not a regular file
    // A file whose size is not what can be read (procfs reports 0) is refused.
    EXPECT_EQ(read_file("/proc/self/status", 0), nullptr);
}

TEST_F(FileUtils, WriteFileReplacesContentsWithPrivateMode)
{
    std::string p = dir + "/out";
    made.push_back(p);
    // With the mask cleared, the mode seen is the one write_file() asked for. A mask of 077 would
    // make even 0666 look like 0600.
    mode_t old = umask(0);
    EXPECT_TRUE(write_file((dir + "//out").c_str(), "first, longer text", 0));
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Six characters replace eighteen, so a file that was not truncated would show the tail of the
    // longer text.
    EXPECT_TRUE(write_file(p.c_str(), "second"));
    EXPECT_EQ(slurp(p), "second");
    EXPECT_TRUE(write_file(p.c_str(), ""));
    EXPECT_EQ(slurp(p), "");

    EXPECT_FALSE(write_file((dir + "/no/such/dir/f").c_str(), "x"));
    EXPECT_FALSE(write_file(p.c_str(), nullptr));
}

TEST_F(FileUtils, Utf8Header)
{
    std::string p = dir + "/bom";
    made.push_back(p);
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(WriteUTF8Header(f), 3u);
    // The three bytes may still sit in the stdio buffer, so the file is closed before it is read
    // back.
    std::fclose(f);
    EXPECT_EQ(slurp(p), "\xEF\xBB\xBF");
    EXPECT_STREQ(UTF8_HBOM, "//utf-8");
}

// ---- digests and random bytes

TEST(Digests, CryptStringCuts)
{
    // The MD5 of empty input. A length from 0 to 32 cuts the text there; a negative or larger one
    // gives all 32 characters.
    const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
    struct Case {
        int n;
        std::string out;
    } cases[] = {
        {8, md5.substr(0, 8)}, {0, ""}, {31, md5.substr(0, 31)}, {32, md5}, {-1, md5}, {40, md5},
    };
    for (const Case& c : cases) EXPECT_EQ(cryptString("", c.n), c.out) << c.n;
    EXPECT_EQ(cryptString("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(cryptString(std::string("a\0b", 3)).size(), 32u);  // bytes, not a C text
}

// Gives the full 20-byte digest, zero bytes included, as the reference for hmacText(). The casts
// are needed because the interface takes non-const pointers.
std::string rawHmac(const std::string& data, const std::string& key)
{
    unsigned char out[20];
    int len = 20;
    KORVACrypt::getInstance()->HMAC_SHA1(
        reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
        static_cast<int>(data.size()),
        reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
        static_cast<int>(key.size()), out, len);
    return std::string(reinterpret_cast<char*>(out), 20);
}

std::string hmacText(const std::string& data, const std::string& key)
{
    return cryptString_hmacSHA1(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                                static_cast<int>(data.size()),
                                reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                                static_cast<int>(key.size()));
}

TEST(Digests, HmacTextIsCutAtTheFirstZeroByte)
{
    // RFC 2202 case 2 has no zero byte: all 20 bytes.
    EXPECT_EQ(hmacText("what do ya want for nothing?", "Jefe"),
              rawHmac("what do ya want for nothing?", "Jefe"));
    EXPECT_EQ(hmacText("what do ya want for nothing?", "Jefe").size(), 20u);

    // Find digests with a zero byte inside and at the start.
    bool inside = false, atStart = false;
    // A given byte is zero once in 256 digests on average, so 20000 inputs are ample for both
    // cases. The inputs are fixed, so each run finds the same ones.
    for (int i = 0; i < 20000 && !(inside && atStart); ++i) {
        std::string data = "challenge " + std::to_string(i);
        std::string raw = rawHmac(data, "key");
        size_t zero = raw.find('\0');
        if (zero == std::string::npos) continue;
        // A zero byte at index 5 leaves five bytes of text; one at index 0 leaves none.
        EXPECT_EQ(hmacText(data, "key"), raw.substr(0, zero)) << data;
        if (zero == 0)
            atStart = true;
        else
            inside = true;
    }
    EXPECT_TRUE(inside);
    EXPECT_TRUE(atStart);
}

TEST(Digests, RandBytes)
{
    randBytes(nullptr, 8);  // nothing happens
    unsigned char a[32] = {0}, b[32] = {0};
    randBytes(a, sizeof a);
    randBytes(b, sizeof b);
    // Two equal 32-byte results are practically impossible by chance, while buffers left unfilled
    // would both still be zero and compare equal.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// ---- exit functions

std::vector<std::string> calls;
void record(void* arg) { calls.push_back(static_cast<const char*>(arg)); }
// The tag tells which function ran when two are registered with the same argument.
void recordOther(void* arg)
{
    calls.push_back(std::string("other:") + static_cast<const char*>(arg));
}

char slots[4][8] = {"s0", "s1", "s2", "s3"};  // ascending addresses

// Adds an entry from inside a running exit function. Its argument has a higher address than
// slots[0], where this one is registered.
void registersMore(void* arg)
{
    calls.push_back(static_cast<const char*>(arg));
    AddDestructor(record, slots[3]);
}

TEST(ExitFunctions, OrderedByArgumentOnceEach)
{
    calls.clear();
    RunDestructors();  // empty list: nothing
    EXPECT_TRUE(calls.empty());

    Destructors* a = AddDestructor(record, slots[2]);
    EXPECT_EQ(AddDestructor(record, slots[2]), a);  // same pair: the same node
    AddDestructor(record, slots[0]);
    // Registration order is s2, s0, other:s2, s1; the run order follows the argument addresses,
    // and equal arguments keep their registration order.
    AddDestructor(recordOther, slots[2]);  // same arg: after the first
    AddDestructor(record, slots[1]);
    AddDestructor(record, slots[3]);
    RemoveDestructor(record, slots[3]);
    // Function and argument must both match. record is registered with slots[0], recordOther is
    // not, so "s0" still runs.
    RemoveDestructor(recordOther, slots[0]);  // not there: nothing
    RunDestructors();
    EXPECT_EQ(calls, (std::vector<std::string>{"s0", "s1", "s2", "other:s2"}));

    calls.clear();
    // The first run emptied the list, so a second one calls nothing.
    RunDestructors();
    EXPECT_TRUE(calls.empty());
}

TEST(ExitFunctions, FunctionsRegisteredWhileRunningRunToo)
{
    calls.clear();
    AddDestructor(registersMore, slots[0]);
    RunDestructors();
    EXPECT_EQ(calls, (std::vector<std::string>{"s0", "s3"}));
}

}  // namespace
