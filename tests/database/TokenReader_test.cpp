// The token reader and writer classes over memory texts and real files:
// records, fields, failures thrown with their facility and error number,
// parse error reports and the backup of the file really read.
#include "database/TokenReader.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DBFILE.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/sys_if.h"
#include "generic/Message.h"

namespace {

// Gives each test a private temporary directory, so fixed names such as x.dtc cannot meet
// leftovers of another run; TearDown deletes it with whatever the test, or a backup, put there.
class TokenFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/korva-tokens-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // A file that cannot be opened also gives an empty string, so a test that must tell missing
    // from empty asks exists() first.
    static std::string contents(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string& file)
    {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0;
    }
    std::string dir;
};

// Expects a token failure of the given facility, error number and text.
template <typename Body>
void expectFailure(Body body, int facility, int errorNum, const std::string& text)
{
    // Only a Message is caught; an exception of another type leaves the helper and fails the
    // calling test. The checks are non-fatal, so the caller goes on after a mismatch.
    try {
        body();
        ADD_FAILURE() << "nothing thrown, expected " << text;
    } catch (const Message& m) {
        EXPECT_EQ(facility, m.getEntryFacilityCode(0));
        EXPECT_EQ(errorNum, m.getEntryErrorNum(0));
        EXPECT_EQ(text, m.getEntryText(0));
    }
}

// Builds nested records through helper scopes: the end of a scope writes that record's end token,
// so the braces here decide the layout of the text.
std::string writeSample()
{
    std::string text;
    TokenWriter w(text);
    {
        TokenWriter::Helper lock(w, T_Lock);
        w.writeIntegerLn(T_Shared, 1);
        w.writeStringLn(T_Username, "ann");
        {
            TokenWriter::Helper inner(w, T_Info);
            w.writeBoolLn(T_Disabled, true);
        }
    }
    // Closed by hand because the return value may be taken before w's destructor runs.
    EXPECT_EQ(nullptr, w.close());
    return text;
}

TEST(TokenClasses, HelperRecordLayoutAndRoundTrip)
{
    const std::string text = writeSample();
    // Just the first 45 characters of the header line are compared; the rest of that line is left
    // open, and the body check starts after the first newline.
    EXPECT_EQ("TXTDATA Version:8, Build:93685 Memory Buffer ", text.substr(0, 45));
    // The indent is one space inside Lock and two inside Info. An end token is written before the
    // indent drops, so Info closes with two spaces before its > and Lock with one.
    EXPECT_EQ("<Lock  <Shared <1> > \n <Username <ann> > \n <Info   <Disabled <1> > \n  >\n >\n",
              text.substr(text.find('\n') + 1));

    std::string in = text;
    TokenReader r(in);
    EXPECT_EQ(nullptr, r.getErrorStatus());
    EXPECT_EQ(8, r.getDataFormatVersion());
    {
        TokenReader::Helper lock(r, T_Lock);
        EXPECT_EQ(1, r.expectInteger(T_Shared));
        EXPECT_EQ("ann", r.expectString(T_Username));
        // Shares the scope of lock on purpose: locals are destroyed in reverse order, so Info's
        // end token is consumed before Lock's, as they stand in the text.
        TokenReader::Helper inner(r, T_Info);
        EXPECT_EQ(1, r.expectInteger(T_Disabled));
    }
    EXPECT_TRUE(r.eof() || !r.is(T_Lock));
    EXPECT_EQ(nullptr, r.close());
}

TEST(TokenClasses, FailuresCarryFacilityAndErrorNumber)
{
    std::string text;
    TokenWriter w(text);
    // No helper is open yet, so there is no indent to take back.
    expectFailure([&] { w.removeIndent(); }, 1000, 2, "Bad indent when writing to token file");
    w.writeStringLn(T_Name, "x");
    w.writeIntegerLn(T_Number, 5);
    // One end token more than there are records. Below, the first expectEndToken closes Name, the
    // second Number, the third takes this one, and the fourth finds nothing left.
    w.writeEndTokenWithoutIndent();
    w.close();

    TokenReader r(text);
    // A failed expect does not consume the token: Name is still there for the next call. The
    // failed readText likewise leaves "x" to be read.
    expectFailure([&] { r.expect(T_Lock); }, 1001, 2, "Unexpected Token");
    r.expect(T_Name);
    expectFailure([&] { r.readText(); }, 1001, 4, "Failed to read text");
    EXPECT_EQ("x", r.readString());
    expectFailure([&] { r.readString(); }, 1001, 3, "Failed to read string");
    r.expectEndToken();
    r.expect(T_Number);
    EXPECT_EQ(5, r.readIntegerStrict());
    r.expectEndToken();
    r.expectEndToken();
    expectFailure([&] { r.expectEndToken(); }, 1001, 2, "Unexpected Token");
}

TEST(TokenClasses, NonNumberIsNeverReadAsData)
{
    std::string text = "TXTDATA h\n<Sequence <12x> >";
    TokenReader r(text);
    r.expect(T_Sequence);
    // The lenient read reports 12345678 for the field 12x instead of throwing, and does not
    // consume it, so the strict read meets the same field.
    EXPECT_EQ(12345678, r.readInteger());
    expectFailure([&] { r.readIntegerStrict(); }, 1001, 5, "Failed to read a number");
    // The value stays pending, so the whole-field form fails on its end token.
    expectFailure([&] { r.expectEndToken(); }, 1001, 2, "Unexpected Token");

    std::string again = "TXTDATA h\n<Sequence <> >";
    TokenReader r2(again);
    // An empty field fails too, but as an unexpected token (2), not as the bad number (5) of the
    // strict read.
    expectFailure([&] { r2.expectInteger(T_Sequence); }, 1001, 2, "Unexpected Token");
}

TEST(TokenClasses, TextFieldsRoundTripWithEndTokensInside)
{
    const std::string texts[] = {
        "plain", "x>", "a\nb>", "two\n\nlines >\n>", "", std::string(9000, '>')};
    std::string stream;
    {
        TokenWriter w(stream);
        for (const std::string& t : texts) {
            TokenWriter::Helper field(w, T_Text);
            w.writeText(t);
        }
        // A sentinel: if the last text were read too far or not far enough, this record would not
        // be found.
        w.writeStringLn(T_Name, "after");
    }
    TokenReader r(stream);
    for (const std::string& t : texts) {
        EXPECT_EQ(t, r.expectText(T_Text)) << t.substr(0, 20);
    }
    EXPECT_EQ("after", r.expectString(T_Name));
}

TEST(TokenClasses, ShortMemoryTextIsAnErrorStateWithoutThrowing)
{
    std::string text = "TXT";
    TokenReader r(text);
    EXPECT_TRUE(r.isOpen());
    EXPECT_STREQ("database error", r.getErrorStatus());
    EXPECT_FALSE(r.is(T_Lock));
    EXPECT_FALSE(r.is(T_EndToken));
}

TEST(TokenClasses, HelperWithoutEndTokenLogsInsteadOfThrowing)
{
    // The first > ends the value and the second ends Shared, so Lock has no end token. The helper
    // notices this in its destructor, where an escaping exception would end the program, hence the
    // log.
    std::string text = "TXTDATA h\n<Lock <Shared <1> > ";
    TokenReader r(text);
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW({
        TokenReader::Helper lock(r, T_Lock);
        EXPECT_EQ(1, r.expectInteger(T_Shared));
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Warning: lost exception")) << err;
    EXPECT_NE(std::string::npos,
              err.find("Error while parsing file 'Memory buffer' at line 2: expecting >"))
        << err;
}

TEST(TokenClasses, OutOfOrderCloseLeavesTheOtherStreamAlone)
{
    std::string a = "TXTDATA h\n<Name <a> >";
    std::string b = "TXTDATA h\n<Name <b> >";
    auto* first = new TokenReader(a);
    TokenReader second(b);
    testing::internal::CaptureStderr();
    // The second stream is the current one, so closing the first is refused and the second stays
    // readable.
    EXPECT_STREQ("token stream closed out of order", first->close());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("b", second.expectString(T_Name));
    EXPECT_EQ(nullptr, second.close());
    EXPECT_EQ(nullptr, token_close());  // the first one's stream, now current again
    delete first;
}

TEST_F(TokenFileTest, PathReaderAndWriterRoundTripCompressed)
{
    const std::string file = path("settings.dtc");
    {
        TokenWriter w(file.c_str(), true);
        ASSERT_EQ(nullptr, w.getErrorStatus());
        for (int i = 0; i < 500; ++i) {
            w.writeStringLn(T_OptionName, "name" + std::to_string(i));
            // Lengths run from 0 to 49, so every fiftieth value is an empty string.
            w.writeStringLn(T_OptionVal, std::string(i % 50, 'v'));
        }
    }
    const std::string bytes = contents(file);
    ASSERT_EQ("BINDATA ", bytes.substr(0, 8));
    // The names (3390) and values (12250) alone make 15640 characters, before any token around
    // them.
    EXPECT_LT(bytes.size(), 20000u) << "compressed";

    TokenReader r(file.c_str(), true);
    ASSERT_EQ(nullptr, r.getErrorStatus());
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ("name" + std::to_string(i), r.expectString(T_OptionName));
        ASSERT_EQ(std::string(i % 50, 'v'), r.expectString(T_OptionVal));
    }
    EXPECT_FALSE(r.is(T_OptionName));
    EXPECT_EQ(nullptr, r.close());
}

TEST_F(TokenFileTest, PathThatCannotBeOpened)
{
    // The parent directory does not exist, so neither reading nor creating the file can succeed.
    TokenReader r(path("missing/file").c_str(), true);
    EXPECT_FALSE(r.isOpen());
    EXPECT_NE(nullptr, r.getErrorStatus());
    EXPECT_EQ(nullptr, r.close());
    TokenWriter w(path("missing/file").c_str(), true);
    EXPECT_FALSE(w.isOpen());
    EXPECT_NE(nullptr, w.getErrorStatus());
}

TEST_F(TokenFileTest, WriteFailureOfARealFileIsThrownAfterWriteText)
{
    token_set_compression(0);  // so that the bytes reach the device at once
    TokenWriter w("/dev/full", true);
    // Restored before the assertion, which could leave the test and pass the changed global
    // setting on to later ones.
    token_set_compression(1);
    ASSERT_EQ(nullptr, w.getErrorStatus());
    try {
        // Buffering can hide the first failed writes, so up to 1000000 bytes are sent until one
        // throws.
        for (int i = 0; i < 100; ++i) {
            w.writeText(std::string(10000, 't'));
        }
        ADD_FAILURE() << "nothing thrown";
    } catch (const Message& m) {
        EXPECT_EQ(1000, m.getEntryFacilityCode(0));
        EXPECT_EQ(3, m.getEntryErrorNum(0));
        EXPECT_NE(std::string::npos, m.getEntryText(0).find("No space left on device"));
    }
    // The failure stays with the stream after the throw: both calls still report it.
    EXPECT_NE(nullptr, w.writeFailed());
    EXPECT_NE(nullptr, w.close());
}

TEST_F(TokenFileTest, ParseErrorIsReportedOnceAndBacksUpTheFileReallyRead)
{
    struct Case {
        const char* name;
        KorvadProtocol::cachePolicy policy;
        const char* readFile;  // what the open really reads
    };
    // In the second row the name asked for and the file read differ, so the backup must be
    // lockdtc.bak, not lockdt.bak.
    const Case cases[] = {{"server_settings.dtc", 0, "server_settings.dtc"},
                          {"lockdt", 2, "lockdtc"}};
    for (const Case& c : cases) {
        const std::string real = path(c.readFile);
        {
            TokenWriter w(real.c_str(), true);
            w.writeStringLn(T_Username, "u");
            w.writeStringLn(T_Username, "v");
        }
        KorvadProtocol::DBFILE* file = nullptr;
        ASSERT_EQ(nullptr, db_fcopen_proc(path(c.name).c_str(), SRead, &file, nullptr, c.policy));
        TokenReader r(file, c.name, true);
        testing::internal::CaptureStderr();
        // Works on the current stream, which is r's. A mismatch returns false and leaves the
        // token, so "u" can still be read below.
        EXPECT_FALSE(get_token(T_Lock));
        const std::string first = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, first.find(std::string("Error while parsing file '") + c.name +
                                                "' at line 2: expecting Lock"))
            << first;
        ASSERT_TRUE(exists(real + ".bak")) << c.name;
        EXPECT_EQ(contents(real), contents(real + ".bak"));
        // For policy 0 no c may be added to the name. For lockdt the same expression gives
        // lockdtc.bak, the right backup, hence the policy test.
        EXPECT_FALSE(exists(path(c.name) + "c.bak") && c.policy == 0);

        ::unlink((real + ".bak").c_str());
        testing::internal::CaptureStderr();
        EXPECT_EQ("u", r.expectString(T_Username));
        // A second mismatch, now at "v". With the first backup unlinked, a new one would show.
        EXPECT_FALSE(get_token(T_Lock));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        EXPECT_FALSE(exists(real + ".bak")) << "no second backup on the same stream";
        EXPECT_EQ(nullptr, r.close());
    }
}

TEST_F(TokenFileTest, ExistingBackupIsKept)
{
    const std::string real = path("x.dtc");
    {
        TokenWriter w(real.c_str(), true);
        w.writeStringLn(T_Name, "n");
    }
    {
        std::ofstream old(real + ".bak");
        old << "older backup";
    }
    TokenReader r(real.c_str(), true);
    testing::internal::CaptureStderr();
    // Provokes the parse error that would otherwise create the .bak file.
    EXPECT_FALSE(get_token(T_Lock));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("older backup", contents(real + ".bak"));
}

}  // namespace
