/*
 * Checks the text buffers and the formatting and string helpers around them. A buffer from NewBuf
 * grows as text is appended, while one from MkBuf keeps its size and cuts or drops what does not
 * fit. Both count bytes without the closing NUL, which must be present after every change. Strings
 * that leave a buffer as copies belong to a pool and go back through Str_Delete_Ex, so several
 * tests compare the pool size before and after.
 */
#include "general/buffer.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Lets a unique_ptr release a buffer through BufDelete, also when an ASSERT leaves the test early.
struct BufDeleter {
    void operator()(BUF* b) const { BufDelete(b); }
};
using BufPtr = std::unique_ptr<BUF, BufDeleter>;

// Checks the rule that holds for every buffer: the length never exceeds the capacity, and a NUL
// follows the text. A full buffer therefore needs one byte beyond its capacity. The length is
// asserted first, since the second check uses it as an index.
void expectTerminated(const BUF* b)
{
    ASSERT_LE(b->byteLen, b->capacity);
    EXPECT_EQ(b->text[b->byteLen], '\0');
}

TEST(Buf, GrowsOnceToFitAnAppend)
{
    BufPtr b(NewBuf());
    EXPECT_EQ(b->getCapacity(), 20);
    std::string hundred(100, 'x');
    BufCat(b.get(), hundred.c_str());
    // The expected capacities agree with growing by half, and adding the new length only if that
    // is too little. From 20, half more is 30, which is enough for 25. It is too little for 35,
    // giving 30 + 15 = 45, and for 100, giving 30 + 100 = 130.
    EXPECT_EQ(b->getCapacity(), 130);
    EXPECT_EQ(b->getByteLen(), 100);
    expectTerminated(b.get());

    struct Case {
        int fill;
        int add;
        int capacity;
    };
    const Case cases[] = {{20, 5, 30}, {20, 15, 45}};
    for (const Case& c : cases) {
        BufPtr g(NewBuf());
        BufCat(g.get(), std::string(static_cast<size_t>(c.fill), 'a').c_str());
        BufCat(g.get(), std::string(static_cast<size_t>(c.add), 'b').c_str());
        EXPECT_EQ(g->getCapacity(), c.capacity);
        EXPECT_EQ(g->getByteLen(), c.fill + c.add);
        expectTerminated(g.get());
    }
}

TEST(Buf, FixedBufferCutsWithDots)
{
    BufPtr b(MkBuf(10));
    // 16 characters do not fit in 10, so 7 are kept and three dots fill the rest.
    BufCat(b.get(), "abcdefghijklmnop");
    EXPECT_STREQ(b->getContent(), "abcdefg...");
    EXPECT_EQ(b->getByteLen(), 10);
    // A full buffer ignores further text, so the dots are not added a second time.
    BufCat(b.get(), "q");
    EXPECT_STREQ(b->getContent(), "abcdefg...");
    expectTerminated(b.get());

    BufPtr c(MkBuf(10));
    BufCat(c.get(), "abcdefgh");
    // Text already in the buffer is not given up for the dots: 8 of 10 are used, so only two dots
    // fit.
    BufCat(c.get(), "xyz");
    EXPECT_STREQ(c->getContent(), "abcdefgh..");
    EXPECT_EQ(c->getByteLen(), 10);

    BufPtr tiny(MkBuf(2));
    BufCat(tiny.get(), "long text");
    EXPECT_STREQ(tiny->getContent(), "..");
    expectTerminated(tiny.get());
}

TEST(Buf, SelfAppendSurvivesGrowth)
{
    BufPtr b(NewBuf());
    BufCat(b.get(), "0123456789abcdef");
    // The source is the buffer's own text. 16 + 16 = 32 exceeds the capacity of 20, so the text
    // moves during the append and the source must not be read from the old block.
    BufCat(b.get(), b->getContent());
    EXPECT_STREQ(b->getContent(), "0123456789abcdef0123456789abcdef");
    BufCatBinary(b.get(), b->getContent(), b->getByteLen());
    EXPECT_EQ(b->getByteLen(), 64);
    BufCatRange(b.get(), b.get(), 0, 3);
    EXPECT_EQ(std::string(b->getContent()).substr(64), "0123");
}

TEST(Buf, BinaryAppends)
{
    BufPtr b(NewBuf());
    BufCatBinary(b.get(), "abc", 0);
    BufCatBinary(b.get(), "abc", -4);
    EXPECT_EQ(b->getByteLen(), 0);
    const char data[] = {'a', '\0', 'b'};
    BufCatBinary(b.get(), data, 3);
    EXPECT_EQ(b->getByteLen(), 3);
    // This length stops at the first NUL, so it is 1 although 3 bytes are stored.
    EXPECT_EQ(b->getUnicodeLength(), 1);
    EXPECT_EQ(std::memcmp(b->getContent(), data, 3), 0);
    expectTerminated(b.get());

    BufPtr fixed(MkBuf(4));
    BufCatBinary(fixed.get(), "abcde", 5);  // does not fit: dropped whole
    EXPECT_EQ(fixed->getByteLen(), 0);
    // Exactly the capacity still fits, as the closing NUL is not counted in it.
    BufCatBinary(fixed.get(), "abcd", 4);
    EXPECT_STREQ(fixed->getContent(), "abcd");
}

TEST(Buf, RangesAndSelections)
{
    BufPtr src(NewBuf());
    BufCat(src.get(), "hello");
    struct Case {
        int start;
        int end;
        const char* want;
    };
    // Both ends are inclusive and count from 0. An end past the text is clipped, while a negative
    // start, a start past the text or an end before the start appends nothing.
    const Case appends[] = {{1, 3, "ell"}, {1, 99, "ello"}, {3, 1, ""}, {5, 9, ""}, {-1, 2, ""}};
    for (const Case& c : appends) {
        BufPtr dst(NewBuf());
        BufCatRange(dst.get(), src.get(), c.start, c.end);
        EXPECT_STREQ(dst->getContent(), c.want) << c.start << ".." << c.end;
        expectTerminated(dst.get());
    }

    struct Sel {
        int start;
        int end;
        int flags;
        const char* want;
    };
    // The flags say which bound counts, and the other is ignored: with BUF_RANGE_ALL, 3 and 1
    // still give the whole text. No flags at all mean the same.
    const Sel sels[] = {
        {3, 1, BUF_RANGE_ALL, "hello"},
        {1, 0, BUF_RANGE_START, "ello"},
        {0, 2, BUF_RANGE_END, "hel"},
        {1, 3, BUF_RANGE_START | BUF_RANGE_END, "ell"},
        {2, 50, BUF_RANGE_START | BUF_RANGE_END, "llo"},
        {5, 0, BUF_RANGE_START, ""},
        {-1, 0, BUF_RANGE_START, ""},
        {0, 0, 0, "hello"},
    };
    long before = Str_PoolSize();
    for (const Sel& s : sels) {
        char* got = BufGetString(src.get(), s.start, s.end, s.flags);
        EXPECT_STREQ(got, s.want) << s.flags << ":" << s.start << ".." << s.end;
        Str_Delete_Ex(nullptr, got);

        BufPtr dst(MkBuf(3));
        // Earlier text shows that the copy replaces and does not append, and that a piece that is
        // too long leaves the buffer empty. "hel" needs 4 bytes with its NUL, more than the 3
        // there are.
        BufCat(dst.get(), "zz");
        CopyBufToBuf(dst.get(), src.get(), s.start, s.end, s.flags);
        // A fixed buffer takes the piece only when it fits whole.
        std::string want = std::strlen(s.want) + 1 <= 3 ? s.want : "";
        EXPECT_STREQ(dst->getContent(), want.c_str());
        expectTerminated(dst.get());

        BufPtr grow(NewBuf());
        CopyBufToBuf(grow.get(), src.get(), s.start, s.end, s.flags);
        EXPECT_STREQ(grow->getContent(), s.want);
    }
    // Compared by address: the shared empty string is returned, not a new one from the pool.
    EXPECT_EQ(BufGetString(nullptr, 0, 0, BUF_RANGE_ALL), Str_NullStr);
    EXPECT_EQ(Str_PoolSize(), before);
}

TEST(Buf, ReadingAndShortening)
{
    BufPtr b(NewBuf());
    EXPECT_EQ(BufGetTempString(b.get()), Str_NullStr);
    BufCat(b.get(), "abc");
    // No copy is made. The pointer is the buffer's own text, so it must not be deleted and can go
    // stale when the buffer grows.
    EXPECT_EQ(BufGetTempString(b.get()), b->getContent());
    EXPECT_EQ(BufGetChar(b.get(), 2), 'c');
    EXPECT_EQ(BufGetChar(b.get(), 3), 0);
    EXPECT_EQ(BufGetChar(b.get(), -1), 0);
    BufCatChar(b.get(), 'd');
    // A NUL is not appended, which keeps the text and its length in step.
    BufCatChar(b.get(), '\0');
    EXPECT_STREQ(b->getContent(), "abcd");
    BufDel(b.get(), 5);  // more than there is: nothing
    BufDel(b.get(), -2);
    EXPECT_STREQ(b->getContent(), "abcd");
    BufDel(b.get(), 2);
    EXPECT_STREQ(b->getContent(), "ab");
    BufUpperCase(b.get());
    EXPECT_STREQ(b->getContent(), "AB");
    BufLowerCase(b.get());
    EXPECT_STREQ(b->getContent(), "ab");

    long before = Str_PoolSize();
    char* joined = BufConcatStr(b.get(), "-tail");
    EXPECT_STREQ(joined, "ab-tail");
    EXPECT_STREQ(b->getContent(), "ab");
    Str_Delete_Ex(nullptr, joined);
    EXPECT_EQ(Str_PoolSize(), before);

    char* empty = BufEmpty(b.get());
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(b->getByteLen(), 0);
    EXPECT_EQ(BufConcatStr(b.get(), nullptr), Str_NullStr);

    // A plain pointer, because BufSaveDelete deletes the buffer itself and a BufPtr would delete
    // it again.
    BUF* saved = NewBuf();
    BufCat(saved, "saved text");
    char* pooled = BufSaveDelete(saved);
    EXPECT_STREQ(pooled, "saved text");
    Str_Delete_Ex(nullptr, pooled);
    EXPECT_EQ(Str_PoolSize(), before);
}

TEST(Formatting, AppendsTheCompleteText)
{
    std::string s = "a";
    StringSprl(s, "%d", 7);
    EXPECT_EQ(s, "a7");
    StringSprlNLS(s, "-%s-", "x");
    EXPECT_EQ(s, "a7-x-");

    // Texts far longer than any simple estimate must come out whole.
    const std::string big(10000, 'q');
    std::string t;
    StringSprl(t, "%.25e %s %.40g", -9.87654321e299, big.c_str(), 1.0 / 7.0);
    char expect[20000];
    // snprintf gives the reference. Its buffer of 20000 has ample room for the 10000 letters and
    // both numbers.
    int n = std::snprintf(expect, sizeof expect, "%.25e %s %.40g", -9.87654321e299, big.c_str(),
                          1.0 / 7.0);
    EXPECT_EQ(t, std::string(expect, static_cast<size_t>(n)));

    char* heap = StrSprl("%s:%05d", "id", 42);
    EXPECT_STREQ(heap, "id:00042");
    // This text comes from the C heap and not from the pool, so it goes back through free and not
    // Str_Delete_Ex.
    std::free(heap);

    BufPtr b(NewBuf());
    BufSprl(b.get(), "%s=%d;", "k", 1);
    BufSpr(b.get(), "%.30e", 1.5e300);
    std::snprintf(expect, sizeof expect, "k=1;%.30e", 1.5e300);
    EXPECT_STREQ(b->getContent(), expect);
    expectTerminated(b.get());

    BufPtr fixed(MkBuf(8));
    // Formatted text is cut like any other append: 5 characters and three dots make 8.
    BufSprl(fixed.get(), "%s", "0123456789");
    EXPECT_STREQ(fixed->getContent(), "01234...");

    long before = Str_PoolSize();
    char* pooled = Str_Spr("%s-%s", big.c_str(), big.c_str());
    EXPECT_EQ(std::strlen(pooled), 2 * big.size() + 1);
    Str_Delete_Ex(nullptr, pooled);
    EXPECT_EQ(Str_PoolSize(), before);
}

TEST(Formatting, ReplaceChars)
{
    std::string s = "a.b.c";
    replaceChars(s, '.', "..");
    EXPECT_EQ(s, "a..b..c");
    std::string t = "xx";
    // The replacement contains the character sought, so the search must go on behind the inserted
    // text, or it would never end.
    replaceChars(t, 'x', "yxy");
    EXPECT_EQ(t, "yxyyxy");
    std::string u = "abc";
    replaceChars(u, 'b', "");
    EXPECT_EQ(u, "ac");
}

TEST(StringStreamTest, BuildsAndKeepsItsText)
{
    StringStream ss;
    ss << "FD: " << 12 << ' ' << -5L << ' ' << 7u << ' ' << std::string("s")
       << static_cast<size_t>(9);
    const char* first = ss.str();
    EXPECT_STREQ(first, "FD: 12 -5 7 s9");
    ss << "+more";
    const char* second = ss.str();
    EXPECT_STREQ(first, "FD: 12 -5 7 s9");             // still valid
    EXPECT_EQ(std::string(second), "FD: 12 -5 7 s9");  // NUL written before "+more"
    // Steps over the 14 characters and the NUL that the first str() left in the text, to the 5
    // characters of "+more".
    EXPECT_EQ(std::strlen(second + std::strlen(second) + 1), 5u);
    StringStream empty;
    EXPECT_STREQ(empty.str(), "");
}

TEST(VrnStringTest, OwnsACopy)
{
    char src[] = "path//x";
    VrnString v(src);
    // Changing the source afterwards proves that the text was copied.
    src[0] = 'X';
    EXPECT_STREQ(v.c_str(), "path//x");
    EXPECT_EQ(v.getLength(), 7);
    // The conversion gives the object's own text, so writing through it changes what c_str()
    // returns.
    char* raw = v;
    raw[0] = 'P';
    EXPECT_STREQ(v.c_str(), "Path//x");
    VrnString fromString(std::string("abc"));
    EXPECT_EQ(fromString.getLength(), 3);
    // The cast selects the constructor for C strings, which turns null into an empty text.
    VrnString none(static_cast<const char*>(nullptr));
    EXPECT_STREQ(none.c_str(), "");
}

}  // namespace
