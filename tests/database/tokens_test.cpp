// The token stream format: byte layout, plain and compressed round trips,
// buffer boundaries, bounds on lengths read, nesting and failures.
#include "database/tokens.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <zlib.h>

#include "database/DBFILE.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "general/strings.h"
#include "generic/Message.h"

// Largest single allocation made through operator new while tracking is on:
// shows that a length read from a stream is not trusted for allocation.
namespace {
// Both variables are shared by the replaced allocation functions below. A test resets the maximum
// and turns tracking on just around the call it measures, so its own setup does not count.
bool trackAllocations = false;
size_t largestAllocation = 0;
}  // namespace

namespace {
void* tracked(size_t size) noexcept
{
    if (trackAllocations && size > largestAllocation) {
        largestAllocation = size;
    }
    // operator new must return a usable pointer even for zero bytes, while malloc(0) may return
    // null, so one byte is requested instead.
    return std::malloc(size ? size : 1);
}
}  // namespace

// Replacing the global operator applies to the whole test program, so memory that std::string or
// the stream code takes through new is measured too.
void* operator new(size_t size)
{
    if (void* p = tracked(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    if (void* p = tracked(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return tracked(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return tracked(size); }
// Memory from the operators above comes from malloc and has to go back through free, so the
// matching delete forms are replaced along with them.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// A data file held in memory: what the stream writes is kept in `bytes`,
// reads come from it.  A failure text makes read or write throw it, as a
// real data-file handle does.
class MemoryFile : public ::DBFILE {
public:
    // The string is borrowed. The stream deletes this object when it is closed, while the bytes
    // stay with the test, to be inspected or opened again through another MemoryFile.
    explicit MemoryFile(std::string* store) : ::DBFILE(""), bytes(store) {}
    void read(int count, char* buffer, int* got) override
    {
        if (failWith) throw failWith;
        // Near the end fewer bytes than asked for are delivered, and at the end 0, which is how
        // the reader learns that the file is finished. position must not lie beyond the size, or
        // this subtraction would wrap around.
        size_t n = bytes->size() - position;
        if (n > static_cast<size_t>(count)) n = count;
        std::memcpy(buffer, bytes->data() + position, n);
        position += n;
        *got = static_cast<int>(n);
    }
    void write(int count, const char* buffer, int* written) override
    {
        if (failWith) throw failWith;
        bytes->append(buffer, count);
        *written = count;
    }
    std::string* bytes;
    size_t position = 0;
    // It can be set after the stream has been opened, so that opening succeeds and a later read or
    // write fails.
    const char* failWith = nullptr;
};

// The inflated bytes of a compressed stream: whole (its end must be there),
// or as far as they go.
std::string inflateAll(const std::string& compressed, bool whole = true)
{
    z_stream zs{};
    EXPECT_EQ(Z_OK, inflateInit(&zs));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char chunk[4096];
    int r;
    // In whole mode the loop runs until zlib returns something other than Z_OK: Z_STREAM_END for a
    // complete stream, an error for a cut one, which the check below reports. In the other mode
    // running out of input is the normal end, as a stream that was only flushed has no end mark
    // yet.
    do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        r = inflate(&zs, whole ? Z_NO_FLUSH : Z_SYNC_FLUSH);
        out.append(chunk, sizeof chunk - zs.avail_out);
    } while (r == Z_OK && (whole || zs.avail_in > 0));
    if (whole) {
        EXPECT_EQ(Z_STREAM_END, r);
    }
    inflateEnd(&zs);
    return out;
}

// Header line of a stream written now: "Version:8, Build:93685 <name> <date>\n".
void expectHeaderLine(const std::string& afterSignature, const std::string& name)
{
    const std::string start = "Version:8, Build:93685 " + name + " ";
    ASSERT_EQ(start, afterSignature.substr(0, start.size()));
    const size_t end = afterSignature.find('\n');
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(24u, end - start.size()) << "ctime date of 24 characters and its line feed";
}

// Holds the characters the stream has to escape, next to each other and at the end. Were the last
// backslash written unescaped, it would take the closing '>' into the value.
const std::string Awkward = "a<b>c\\d <> \\\\ end\\";

// Writes a small record set through the procedural interface and the
// classes; `count` repeats the record to cross buffer boundaries.
void writeRecords(int count, int first = 0)
{
    TokenWriter w;  // nothing opened: only the class operations on the current stream
    for (int i = first; i < first + count; ++i) {
        // The helper opens the Lock token and closes it when it goes out of scope at the end of
        // each pass, so the fields must be written within the loop body.
        TokenWriter::Helper record(w, T_Lock);
        w.writeIntegerLn(T_Sequence, i);
        w.writeStringLn(T_Username, Awkward);
        w.writeStringLn(T_Hostname, "");
        // writeText stores a length and the raw bytes without escaping, so the '>' in the text
        // stays as it is. Its enclosing Info token is closed by hand.
        w.write(T_Info);
        w.writeText("line one\n>line two >\n");
        w.writeEndToken();
    }
}

void readRecords(int count)
{
    // Reads the fields in exactly the order writeRecords put them. Sequence is expected to count
    // from 0 over the whole stream, so a stream written in several calls needs a matching first
    // argument.
    TokenReader r;
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(r.is(T_Lock)) << "record " << i;
        TokenReader::Helper record(r, T_Lock);
        EXPECT_EQ(i, r.expectInteger(T_Sequence));
        EXPECT_EQ(Awkward, r.expectString(T_Username));
        EXPECT_EQ("", r.expectString(T_Hostname));
        EXPECT_EQ("line one\n>line two >\n", r.expectText(T_Info));
    }
    EXPECT_FALSE(r.is(T_Lock));
    EXPECT_TRUE(r.eof());
}

TEST(TokenStream, FieldLayoutIsExact)
{
    std::string text;
    // The 0 after the text opens the stream for writing; a 1 in that place opens it for reading.
    ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "N", nullptr, text, 0, 1));
    put_token_integer(1, T_Sequence, 12);
    end_line();
    put_token(0, T_Lock);
    put_string("x<y");
    put_integer(-3);
    end_token(2);
    put_text("ab\n", 3);
    ASSERT_EQ(nullptr, token_close());
    ASSERT_EQ("TXTDATA ", text.substr(0, 8));
    expectHeaderLine(text.substr(8), "N");
    // The number given to put_token_integer or end_token is the count of blanks put before it.
    // Each value is followed by one blank of its own, so end_token(2) leaves three blanks between
    // <-3> and its '>'. The text appears as its length 3, a line feed and the three bytes as they
    // are.
    EXPECT_EQ(" <Sequence <12> > \n<Lock <x\\<y> <-3>   >\n<3> \nab\n",
              text.substr(text.find('\n') + 1));
}

TEST(TokenStream, HeaderWordsAreWrittenInOrderAndVersionIsRead)
{
    std::string text;
    db_ftoken_init("one", nullptr, "three", nullptr, text, 0, 1);
    EXPECT_EQ(8, token_getDataFormatVersion());
    token_close();
    // Null words leave no gap. The 41 characters compared reach up to the blank after "three",
    // just before the date, which differs from run to run.
    EXPECT_EQ("TXTDATA Version:8, Build:93685 one three ", text.substr(0, 41));

    std::string old = "TXTDATA no version here\n<A >";
    db_ftoken_init(nullptr, nullptr, "old", nullptr, old, 1, 1);
    // A header line that names no version is read as format version 5.
    EXPECT_EQ(5, token_getDataFormatVersion());
    EXPECT_TRUE(is_token("A"));
    token_close();
}

TEST(TokenStream, MemoryRoundTripAcrossBufferBoundaries)
{
    for (int count : {1, 200}) {
        std::string text;
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "mem", nullptr, text, 0, 1));
        writeRecords(count);
        ASSERT_EQ(nullptr, token_close());
        // Checks the test itself: unless 200 records exceed 12288 bytes, the text would be too
        // short to cross several buffers.
        if (count > 1) {
            EXPECT_GT(text.size(), 3u * 4096u);
        }
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "mem", nullptr, text, 1, 1));
        readRecords(count);
        EXPECT_EQ(nullptr, token_close());
    }
}

TEST(TokenStream, FileStreamIsCompressedAndRoundTrips)
{
    for (int count : {1, 300}) {
        std::string bytes;
        auto* out = new MemoryFile(&bytes);
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "/x/file", out, 0));
        writeRecords(count);
        ASSERT_EQ(nullptr, token_close());  // closes (deletes) the file too
        ASSERT_EQ("BINDATA ", bytes.substr(0, 8));
        // The eight signature bytes are not compressed. The header line is, so it can only be
        // checked after inflating.
        const std::string plain = inflateAll(bytes.substr(8));
        expectHeaderLine(plain, "/x/file");
        EXPECT_NE(std::string::npos,
                  plain.find("<Username <a\\<b\\>c\\\\d \\<\\> \\\\\\\\ end\\\\> > \n"));

        auto* in = new MemoryFile(&bytes);
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "/x/file", in, 1));
        EXPECT_EQ(8, token_getDataFormatVersion());
        readRecords(count);
        EXPECT_EQ(nullptr, token_close());
    }
}

TEST(TokenStream, CompressionSwitchAndLevels)
{
    // Level 0 turns compression off. The setting is global and stays for streams opened later,
    // which is why tests that change it end by setting level 1 again.
    token_set_compression(0);
    std::string bytes;
    db_ftoken_init(nullptr, nullptr, "p", new MemoryFile(&bytes), 0);
    put_token_integer(0, T_Number, 7);
    token_close();
    EXPECT_EQ("TXTDATA ", bytes.substr(0, 8));

    token_set_compression(42);  // ignored: stays off
    EXPECT_FALSE(CompressData);
    token_set_compression(9);
    EXPECT_TRUE(CompressData);
    EXPECT_EQ(9, CompressLevel);
    // -1 is zlib's own default level. It is accepted as a level and leaves compression switched
    // on, unlike 0.
    token_set_compression(-1);
    EXPECT_EQ(-1, CompressLevel);
    // MemoryFile appends, so without clearing, the old TXTDATA stream would still come first.
    bytes.clear();
    db_ftoken_init(nullptr, nullptr, "p", new MemoryFile(&bytes), 0);
    put_token_integer(0, T_Number, 7);
    token_close();
    EXPECT_EQ("BINDATA ", bytes.substr(0, 8));
    token_set_compression(1);
}

TEST(TokenStream, RealValuesKeepSixDecimalsAndBadOnesAreRefused)
{
    // The values cover rounding and range: 1e-7 vanishes with six decimals, and 1e19 is larger
    // than a signed 64-bit integer can hold, so a conversion by way of such an integer would go
    // wrong.
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.0, "0.000000"},
                 {-1.5, "-1.500000"},
                 {3.25, "3.250000"},
                 {123456.789, "123456.789000"},
                 {1e-7, "0.000000"},
                 {-99999999999.5, "-99999999999.500000"},
                 {1e19, "10000000000000000000.000000"}};
    std::string text;
    ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "reals", nullptr, text, 0, 1));
    for (const auto& c : cases) {
        put_token_real(0, T_Number, c.value);
        end_line();
    }
    // One token with two values, a valid real and a text, lets the read side meet a failed
    // conversion in the middle of a token.
    put_token(0, T_Number);
    put_real(2.5);
    put_string("not a number");
    end_token(0);
    ASSERT_EQ(nullptr, token_close());
    std::string expected;
    for (const auto& c : cases) expected += std::string("<Number <") + c.text + "> > \n";
    expected += "<Number <2.500000> <not a number> >\n";
    EXPECT_EQ(expected, text.substr(text.find('\n') + 1));

    ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "reals", nullptr, text, 1, 1));
    for (const auto& c : cases) {
        ASSERT_EQ(1, get_token(T_Number)) << c.text;
        double got = 42;
        ASSERT_EQ(nullptr, getReal(got)) << c.text;
        // The comparison is with the written text and not the original double, since digits beyond
        // the sixth decimal are lost: 1e-7 comes back as 0.
        EXPECT_DOUBLE_EQ(std::strtod(c.text, nullptr), got) << c.text;
        ASSERT_EQ(1, get_token(T_EndToken));
    }
    ASSERT_EQ(1, get_token(T_Number));
    EXPECT_DOUBLE_EQ(2.5, get_real());
    double got = 42;
    // A failed conversion leaves the value pending, so getReal and get_real can both fail on it
    // before it is read as a string. After that the closing '>' is next and the text changes to
    // "Unable to read data from token stream". None of this marks the stream as failed, so
    // token_close still returns null.
    EXPECT_STREQ("Data is not in a format that can be converted", getReal(got));
    EXPECT_EQ(12345678.0, get_real());          // the value after any failure
    char* kept = get_string_no_string_table();  // nothing was consumed
    EXPECT_STREQ("not a number", kept);
    std::free(kept);
    EXPECT_STREQ("Unable to read data from token stream", getReal(got));
    EXPECT_EQ(nullptr, token_close());
}

// A flush puts what was written so far into the file, compressed or plain,
// before the stream is closed; on an input stream it does nothing.
TEST(TokenStream, FlushWritesOutWhatIsPending)
{
    for (int compress : {1, 0}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        token_set_compression(compress);
        std::string bytes;
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "f", new MemoryFile(&bytes), 0));
        put_token_integer(0, T_Number, 7);
        end_line();
        const size_t before = bytes.size();
        token_flush(Z_SYNC_FLUSH, Z_OK);
        EXPECT_GT(bytes.size(), before);
        // The flushed stream is not finished yet, so inflateAll is told to go only as far as the
        // bytes do; in whole mode it would expect an end mark.
        const std::string soFar = compress ? inflateAll(bytes.substr(8), false) : bytes.substr(8);
        EXPECT_EQ("<Number <7> > \n", soFar.substr(soFar.find('\n') + 1));
        put_token_integer(0, T_Number, 8);
        end_line();
        ASSERT_EQ(nullptr, token_close());
        // The flush does not end the compressed stream: what came before and after it inflates as
        // one, with a single header line.
        const std::string whole = compress ? inflateAll(bytes.substr(8)) : bytes.substr(8);
        EXPECT_EQ("<Number <7> > \n<Number <8> > \n", whole.substr(whole.find('\n') + 1));

        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "f", new MemoryFile(&bytes), 1));
        EXPECT_EQ(0, token_flush(Z_SYNC_FLUSH, Z_OK));
        ASSERT_EQ(1, get_token(T_Number));
        EXPECT_EQ(7, get_integer());
        EXPECT_EQ(nullptr, token_close());
    }
    token_set_compression(1);
}

// Lines are read raw and uncounted; a rewind makes the decoded buffer
// readable again from its start, the header line included.
TEST(TokenStream, LinesAndRewind)
{
    for (int compress : {1, 0}) {
        SCOPED_TRACE(compress ? "compressed" : "plain");
        token_set_compression(compress);
        std::string bytes;
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "l", new MemoryFile(&bytes), 0));
        // token_puts writes its text without escaping, so the angle brackets reach the stream as
        // they are and the last line can be read as a token.
        token_puts("first <line>\n\nthird\n<Number <5> >");
        ASSERT_EQ(nullptr, token_close());

        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "l", new MemoryFile(&bytes), 1));
        char* first = read_line();
        EXPECT_STREQ("first <line>", first);
        Str_Delete_Ex(nullptr, first);
        // The two readers differ on an empty line: read_line returns null and
        // read_line_no_string_table an empty string. Neither tells an empty line from the end of
        // the stream, which is what got_eof is for.
        EXPECT_EQ(nullptr, read_line());  // an empty line
        EXPECT_EQ("third", read_line_no_string_table());
        EXPECT_TRUE(is_token(T_Number));
        token_rewind();
        // The first line after the rewind starts at "Version:", so the signature is not part of
        // what is read again.
        const std::string header = read_line_no_string_table();
        EXPECT_EQ(0u, header.find("Version:8, Build:93685 l ")) << header;
        EXPECT_EQ("first <line>", read_line_no_string_table());
        EXPECT_FALSE(got_eof());
        EXPECT_EQ("", read_line_no_string_table());
        EXPECT_EQ("third", read_line_no_string_table());
        // The last line has no line feed and is still returned whole; the end is reported after
        // it.
        EXPECT_EQ("<Number <5> >", read_line_no_string_table());
        EXPECT_TRUE(got_eof());
        EXPECT_EQ(nullptr, token_close());
    }
    token_set_compression(1);
}

TEST(TokenStream, NameMatchesTokenContinuedByWhiteSpace)
{
    std::string text = "TXTDATA h\n<Deleted By <x> >\n";
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    // A name matches if the stream's token continues with white space after it, so both "Deleted"
    // and "Deleted By" match here. "Delete" does not, because a letter follows, and "deleted"
    // fails on case. Code that has to tell the two names apart must ask for the longer one first.
    EXPECT_TRUE(is_token(T_Deleted));
    EXPECT_TRUE(is_token(T_ShowDeleted));
    EXPECT_TRUE(is_token(T_DeletedBy));
    EXPECT_FALSE(is_token(T_DeletedOn));
    EXPECT_FALSE(is_token("Delete"));
    EXPECT_FALSE(is_token("deleted"));
    EXPECT_FALSE(is_token(T_EndToken));
    EXPECT_TRUE(get_token(T_DeletedBy));
    std::string value;
    EXPECT_TRUE(get_string_value(value));
    EXPECT_EQ("x", value);
    EXPECT_TRUE(is_token(T_EndToken));
    EXPECT_TRUE(get_token(T_EndToken));
    EXPECT_FALSE(is_token(T_EndToken));
    EXPECT_TRUE(got_eof());
    token_close();
}

TEST(TokenStream, IntegerThatIsNotANumberIsAFailureNeverData)
{
    // Trailing letters, nothing, blanks, a number too large for a 32-bit int, and hexadecimal
    // notation.
    for (const char* value : {"12a", "", "  ", "99999999999", "0x10"}) {
        std::string text = std::string("TXTDATA h\n<Number <") + value + "> >";
        db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
        ASSERT_TRUE(get_token(T_Number));
        int n = 0;
        EXPECT_STREQ("Data is not in a format that can be converted", getInteger(n)) << value;
        // get_integer has no way to report a failure and returns 12345678 instead, so callers that
        // must notice bad data need getInteger.
        EXPECT_EQ(12345678, get_integer());
        std::string still;
        EXPECT_TRUE(get_string_value(still)) << "the value stays pending";
        token_close();
    }
    // Blanks around a number are accepted, unlike a value made of blanks alone.
    std::string text = "TXTDATA h\n<Number < -42 > >";
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    get_token(T_Number);
    int n = 0;
    EXPECT_EQ(nullptr, getInteger(n));
    EXPECT_EQ(-42, n);
    token_close();
}

TEST(TokenStream, RawTextLengthIsBoundedBeforeAllocation)
{
    // Lengths far beyond what the stream holds, negative, and beyond the cap.
    for (const char* length : {"2000000000", "-5", "300000000"}) {
        std::string text = std::string("TXTDATA h\n<Info <") + length + "> \nabc>\n";
        db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
        {
            TokenReader r;
            r.expect(T_Info);
            // Reset right before the read, so that building the text and opening the stream are
            // not counted. EXPECT_THROW catches the Message, so tracking is turned off again
            // afterwards.
            largestAllocation = 0;
            trackAllocations = true;
            EXPECT_THROW(r.readText(), Message) << length;
            trackAllocations = false;
            // The ceiling is 1048576 bytes. Reserving room for the claimed 2000000000 or 300000000
            // bytes before looking at the stream would exceed it by far.
            EXPECT_LT(largestAllocation, 1u << 20) << length;
        }
        token_close();
    }
    std::string text = "TXTDATA h\n<Info <300000000> \nabc>\n";
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    get_token(T_Info);
    std::string raw;
    // The procedural call returns false where the reader class throws. The failure stays with the
    // stream, so both token_read_failed and token_close report it.
    EXPECT_FALSE(get_text(get_integer(), raw));
    EXPECT_STREQ("text value is too long", token_read_failed());
    EXPECT_STREQ("text value is too long", token_close());
}

TEST(TokenStream, ShortStreamFailsWithDatabaseError)
{
    std::string text = "TXTDA";
    // Five bytes are fewer than the eight of the signature. The failed stream still becomes the
    // current one, so it must be closed like any other, and closing gives the same text again.
    EXPECT_STREQ("database error", db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1));
    EXPECT_FALSE(is_token(T_Lock));
    EXPECT_STREQ("database error", token_close());

    std::string bytes = "BINDA";
    EXPECT_STREQ("database error",
                 db_ftoken_init(nullptr, nullptr, "f", new MemoryFile(&bytes), 1));
    EXPECT_STREQ("database error", token_close());
}

TEST(TokenStream, CutCompressedStreamIsAReadFailure)
{
    std::string bytes;
    db_ftoken_init(nullptr, nullptr, "f", new MemoryFile(&bytes), 0);
    writeRecords(50);
    token_close();
    // Half of the compressed data is gone, its end mark included. The loops below skip whatever
    // still decodes until the end or a failure is reached, and the failure must then come out at
    // closing, so that a cut file is not taken for a short one.
    bytes.resize(bytes.size() / 2);
    db_ftoken_init(nullptr, nullptr, "f", new MemoryFile(&bytes), 1);
    while (is_token(T_Lock) || is_token(T_EndToken)) skip_token();
    while (!got_eof() && token_read_failed() == nullptr) skip_token();
    EXPECT_STREQ("read failed", token_close());
}

TEST(TokenStream, FileFailuresBecomeTheStreamFailure)
{
    std::string bytes;
    auto* out = new MemoryFile(&bytes);
    db_ftoken_init(nullptr, nullptr, "f", out, 0);
    out->failWith = "disk full";
    // The failure can show only when the stream hands data to the file. A few tokens would stay in
    // its buffers, so 2000 are written to force that.
    for (int i = 0; i < 2000; ++i) {
        put_token_integer(0, T_Number, i);
    }
    EXPECT_STREQ("disk full", token_write_failed());
    EXPECT_EQ(0, put_integer(1)) << "writes are no-ops once the stream has failed";
    EXPECT_STREQ("disk full", token_close());

    bytes = "TXTDATA h\n";
    // Opening reads the first part of the file while it still works. The 10000 blanks make
    // is_token run past that part and go back to the file, which by then fails.
    bytes += std::string(10000, ' ');
    auto* in = new MemoryFile(&bytes);
    db_ftoken_init(nullptr, nullptr, "f", in, 1);
    in->failWith = "medium error";
    EXPECT_FALSE(is_token(T_Lock));
    EXPECT_STREQ("medium error", token_read_failed());
    EXPECT_STREQ("medium error", token_close());
}

TEST(TokenStream, WrongDirectionAndNoStream)
{
    // These checks need an empty stack of streams, so a stream left open by an earlier test would
    // make them fail.
    EXPECT_STREQ("no file is currently open", token_read_failed());
    EXPECT_STREQ("no file is currently open", token_write_failed());
    EXPECT_STREQ("close file failed", token_close());
    std::string text;
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 0, 1);
    EXPECT_STREQ("file is open for output", token_read_failed());
    // Reading from an output stream finds no token, and writing to an input stream below returns
    // 0.
    EXPECT_FALSE(is_token(T_Lock));
    token_close();
    text = "TXTDATA h\n";
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    EXPECT_STREQ("file is open for input", token_write_failed());
    EXPECT_EQ(0, put_integer(1));
    token_close();
    // A file stream opened without a file.
    token_set_compression(0);
    db_ftoken_init(nullptr, nullptr, "none", nullptr, 0);
    EXPECT_STREQ("close file failed", token_close());
    token_set_compression(1);
    // With compression on, the same missing file is reported in other words than for a plain
    // stream.
    db_ftoken_init(nullptr, nullptr, "none", nullptr, 0);
    EXPECT_STREQ("database error", token_close());
}

// The text of a compressed stream after its header line.
std::string bodyOf(const std::string& bytes)
{
    // The header line is cut off because it contains the date, which may differ between two
    // streams that otherwise hold the same records.
    const std::string text = inflateAll(bytes.substr(8));
    return text.substr(text.find('\n'));
}

// Compressors and decompressors are reused from one stream to the next: a
// stream after others, of another level, or nested inside a third, writes
// and reads exactly what a fresh one does.
TEST(TokenStream, ReusedCoderStreamsAreLikeFreshOnes)
{
    // The lambda leaves its stream open. The caller closes it, or first opens another one that is
    // then nested inside it.
    auto write = [](int count, std::string& bytes) {
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "r", new MemoryFile(&bytes), 0));
        writeRecords(count);
    };
    // Going from 1 to 9 and back to 1 means that a coder kept from the previous pass was set up
    // for another level each time.
    for (int level : {1, 9, 1}) {
        SCOPED_TRACE(level);
        token_set_compression(level);
        std::string outer, inner;
        write(3, outer);
        write(40, inner);  // nested: the outer stream holds the kept coder
        ASSERT_EQ(nullptr, token_close());
        // Closing the inner stream has made the outer one current again. The second argument
        // continues its numbering, so records 0 to 2 are followed by 3 and 4 and readRecords(5)
        // accepts them.
        writeRecords(2, 3);
        ASSERT_EQ(nullptr, token_close());
        std::string again;
        write(40, again);
        ASSERT_EQ(nullptr, token_close());
        EXPECT_EQ(bodyOf(inner), bodyOf(again));
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "r", new MemoryFile(&outer), 1));
        readRecords(3 + 2);
        // The outer input stream is still open here, so two decompressors are in use at once and
        // two closes follow.
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "r", new MemoryFile(&inner), 1));
        readRecords(40);
        EXPECT_EQ(nullptr, token_close());
        EXPECT_EQ(nullptr, token_close());
        // A stream left before its end still had input in its decompressor.
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "r", new MemoryFile(&inner), 1));
        // is_token only looks at the first token, so most of the input is unread when the stream
        // is closed. The stream opened next must not see any of it.
        ASSERT_TRUE(is_token(T_Lock));
        EXPECT_EQ(nullptr, token_close());
        ASSERT_EQ(nullptr, db_ftoken_init(nullptr, nullptr, "r", new MemoryFile(&again), 1));
        readRecords(40);
        EXPECT_EQ(nullptr, token_close());
    }
    token_set_compression(1);
}

TEST(TokenStream, NestedStreamLeavesTheOuterOneWhereItWas)
{
    std::string outer = "TXTDATA h\n<Lock <Username <u1> > >\n<Name <after> >";
    std::string inner = "TXTDATA h\n<Path <p> >";
    db_ftoken_init(nullptr, nullptr, "outer", nullptr, outer, 1, 1);
    ASSERT_TRUE(get_token(T_Lock));
    ASSERT_TRUE(is_token(T_Username));  // pending while the inner stream runs

    db_ftoken_init(nullptr, nullptr, "inner", nullptr, inner, 1, 1);
    // Pending tokens belong to their own stream: Username, already looked at in the outer one, is
    // not visible here and is still there after the inner one is closed.
    EXPECT_FALSE(is_token(T_Username));
    ASSERT_TRUE(get_token(T_Path));
    std::string value;
    ASSERT_TRUE(get_string_value(value));
    EXPECT_EQ("p", value);
    EXPECT_EQ(nullptr, token_close());

    ASSERT_TRUE(get_token(T_Username));
    ASSERT_TRUE(get_string_value(value));
    EXPECT_EQ("u1", value);
    // The first end token closes Username and the second closes Lock.
    EXPECT_TRUE(get_token(T_EndToken));
    EXPECT_TRUE(get_token(T_EndToken));
    EXPECT_TRUE(get_token(T_Name));
    ASSERT_TRUE(get_string_value(value));
    EXPECT_EQ("after", value);
    EXPECT_EQ(nullptr, token_close());
    // Each close steps back by one stream; after the outermost there is no current stream left.
    EXPECT_EQ(nullptr, token_current());
}

TEST(TokenStream, LongValuesAndTexts)
{
    const std::string big(2500, 'v');
    std::string text;
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 0, 1);
    put_token_string(0, T_Value, big.c_str());
    put_text("x>", 2);  // a '>' right at the end of a text without line feeds
    end_token(0);
    token_close();
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    get_token(T_Value);
    // The value comes as memory the caller owns and must release with free. At 2500 characters it
    // also shows that long values are not cut.
    char* heap = get_string_no_string_table();
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(big, heap);
    std::free(heap);
    get_token(T_EndToken);
    int length = 0;
    // A text is stored as its length followed by the bytes, so the length is read first and given
    // to get_text. Because exactly two bytes are then taken, the '>' in "x>" is data, and the next
    // '>' is the end token.
    ASSERT_EQ(nullptr, getInteger(length));
    std::string raw;
    ASSERT_TRUE(get_text(length, raw));
    EXPECT_EQ("x>", raw);
    EXPECT_TRUE(get_token(T_EndToken));
    token_close();
}

TEST(TokenNames, TextsAndSharedSpellings)
{
    EXPECT_STREQ(">", T_EndToken);
    EXPECT_STREQ("Deleted", T_Deleted);
    EXPECT_STREQ("Deleted", T_ShowDeleted);
    EXPECT_STREQ("AbsNo", T_AbsNo);
    EXPECT_STREQ("AbsNo", T_Absno);
    EXPECT_STREQ("ExternalLinks", T_ExternalLinks);
    EXPECT_STREQ("ExternalLinks", Tag_ExternalLinks);
    // These texts are what is written to and looked for in streams, so their odd spellings belong
    // to the format. Correcting one would keep streams that already contain it from being
    // recognised.
    EXPECT_STREQ("MesssageOptionEnabled", Tag_MessageOfTheDayOptionEnabled);
    EXPECT_STREQ("AR_OrigionalIndex", T_AROriginalIndex);
    EXPECT_STREQ("RIFMergecompleted", T_RIFMergeCompleted);
    EXPECT_STREQ("RIFMergedisabled", T_RIFMergeDisabled);
    // T_URI and T_Uri differ only in case but stand for different tokens, so mixing them up
    // compiles and yields the wrong field.
    EXPECT_STREQ("UriType", T_URI);
    EXPECT_STREQ("Uri", T_Uri);
    EXPECT_STREQ("IRS", T_InitialiseRelationalStore);
    EXPECT_STREQ("_SizeL", Tag_Size);
    EXPECT_STREQ("DcnAbsnos", T_DcnAbsnos);
    EXPECT_STREQ("true", T_True);
}

}  // namespace
