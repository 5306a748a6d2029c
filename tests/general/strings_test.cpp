/*
 * Tests the shared string pool, the plain heap texts and the text helpers built around them. The
 * pool keeps one counted copy per distinct text: saving or storing adds a reference, releasing
 * takes one away, and the text leaves the pool with its last reference. The pool belongs to the
 * whole process, so tests note its size at the start, release what they obtained and expect that
 * size again. The later tests cover escaping, bounded copying, command line splitting, length
 * estimates and comparisons, mostly through tables of cases.
 */
#include "general/strings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "general/sys_if.h"
#include "general/sys_if_unix.h"

namespace {

// ---------------------------------------------------------------- pool

TEST(StringPool, NullAndEmptyGiveTheSharedEmptyText)
{
    // The size is compared with its earlier value and not with zero, since other code in the
    // process may already hold pooled texts.
    long before = Str_PoolSize();
    EXPECT_EQ(Str_Save_Ex(nullptr, nullptr), Str_NullStr);
    EXPECT_EQ(Str_Save_Ex(nullptr, ""), Str_NullStr);
    EXPECT_EQ(Str_Store_Ex(nullptr, nullptr), Str_NullStr);
    char* heapEmpty = static_cast<char*>(std::malloc(1));
    heapEmpty[0] = '\0';
    EXPECT_EQ(Str_Store_Ex(nullptr, heapEmpty), Str_NullStr);  // freed (ASan would tell)
    Str_Delete_Ex(nullptr, Str_NullStr);
    Str_Delete_Ex(nullptr, "");
    Str_Delete_Ex(nullptr, nullptr);
    EXPECT_EQ(Str_PoolSize(), before);
    EXPECT_EQ(Str_PoolCount(Str_NullStr), 0);
}

TEST(StringPool, CountsReturnToWhereTheyStarted)
{
    long before = Str_PoolSize();
    char text[] = "pool-abc";
    char* a = Str_Save_Ex(nullptr, text);
    ASSERT_NE(a, text);  // never the caller's pointer
    EXPECT_STREQ(a, "pool-abc");
    char* b = Str_Save_Ex(nullptr, "pool-abc");
    EXPECT_EQ(a, b);
    EXPECT_EQ(Str_PoolCount(a), 2);

    // A copy at another address is not the pooled text: nothing changes.
    Str_Delete_Ex(nullptr, text);
    EXPECT_EQ(Str_PoolCount(a), 2);

    Str_Delete_Ex(nullptr, a);
    EXPECT_EQ(Str_PoolCount(a), 1);
    // Str_Destroy gives back one reference just as Str_Delete_Ex does. This was the last one, so
    // the text leaves the pool, and saving it again below starts at a count of 1.
    Str_Destroy(b);
    EXPECT_EQ(Str_PoolSize(), before);

    char* again = Str_Save_Ex(nullptr, "pool-abc");
    EXPECT_EQ(Str_PoolCount(again), 1);
    Str_Delete_Ex(nullptr, again);
    EXPECT_EQ(Str_PoolSize(), before);
}

TEST(StringPool, StoreTakesOverOrFreesTheHeapText)
{
    long before = Str_PoolSize();
    // Storing hands ownership of the heap text to the pool. It either becomes the pooled copy or
    // is freed because an equal text is there already, so the caller must not free or use the
    // argument afterwards, except through the returned pointer.
    char* heap = Str_Allocate("pool-store");
    char* pooled = Str_Store_Ex(nullptr, heap);
    EXPECT_EQ(pooled, heap);  // the argument itself became the pooled copy
    EXPECT_EQ(Str_PoolCount(pooled), 1);

    char* second = Str_Allocate("pool-store");
    EXPECT_EQ(Str_Store_Ex(nullptr, second), pooled);  // second is freed
    EXPECT_EQ(Str_PoolCount(pooled), 2);
    Str_Delete_Ex(nullptr, pooled);
    Str_Delete_Ex(nullptr, pooled);
    EXPECT_EQ(Str_PoolSize(), before);
}

// The pool's own listing counts its cells one by one: the size asked for
// must agree with it after texts come and go by every route.
TEST(StringPool, SizeAgreesWithTheTableListing)
{
    // Reads the entry count out of the listing on stderr. The 16 is the length of "Total Entries =
    // ", and -1 for a missing line can never equal a pool size.
    auto listed = [] {
        ::testing::internal::CaptureStderr();
        StrTabDebug();
        std::string out = ::testing::internal::GetCapturedStderr();
        size_t at = out.find("Total Entries = ");
        return at == std::string::npos ? -1L : std::atol(out.c_str() + at + 16);
    };
    char* a = Str_Save_Ex(nullptr, "size-a");
    char* b = Str_Store_Ex(nullptr, Str_Allocate("size-b"));
    char* b2 = Str_Store_Ex(nullptr, Str_Allocate("size-b"));  // freed, b counted twice
    char* c = Str_Spr("size-%d", 3);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(Str_PoolSize(), listed());
    long full = Str_PoolSize();
    // Takes away only one of the two references to size-b, so the number of texts stays the same.
    // The loop below then releases the last reference of each of the three texts.
    Str_Delete_Ex(nullptr, b);
    EXPECT_EQ(Str_PoolSize(), full);
    for (char* p : {a, b2, c}) Str_Delete_Ex(nullptr, p);
    EXPECT_EQ(Str_PoolSize(), full - 3);
    EXPECT_EQ(Str_PoolSize(), listed());
}

// While the table grows, a text lives in the old table or the new one, and
// every save, store, lookup and release must find it in either: saved again
// it keeps its one copy, released it goes, and a new text goes in once.
TEST(StringPool, SavesLookupsAndReleasesWhileTheTableGrowsMidway)
{
    const long before = Str_PoolSize();
    std::vector<char*> texts;  // by number; null once released for good
    std::vector<long> counts;
    auto nameOf = [](size_t i) { return "midway-" + std::to_string(i); };
    // Saves the next numbered text and records one reference for it. The index in texts and counts
    // is also the number in the name, so nameOf can rebuild any text later.
    auto add = [&]() {
        const std::string name = nameOf(texts.size());
        texts.push_back(Str_Save_Ex(nullptr, name.c_str()));
        counts.push_back(1);
        ASSERT_STREQ(name.c_str(), texts.back());
    };
    // Fills the pool just until a growth starts, whatever size triggers it. The limit turns a
    // table that never grows into a failure instead of an endless loop.
    while (!Str_PoolGrowing()) {
        ASSERT_LT(texts.size(), 4000000u) << "the table never grew";
        add();
    }
    // Midway: each kind of call in turn, on texts all over both tables.
    enum Op { SaveAgain, StoreAgain, Release, Lookup, SaveNew };
    // One round adds four references, two of them for new texts, and takes two away, so texts keep
    // arriving while some existing ones lose their last reference.
    const Op ops[] = {SaveAgain, Release, Lookup, SaveNew, StoreAgain, Release, SaveNew};
    size_t callsWhileGrowing = 0;
    size_t k = 0;
    for (size_t step = 0; Str_PoolGrowing(); ++step) {
        ASSERT_LT(step, 10000000u) << "the growth never ended";
        ++callsWhileGrowing;
        // Jumps through the texts instead of walking them in order, so that old and recent ones
        // are mixed. With 10000 texts, for example, k would go 7919, 5838, 3757.
        k = (k + 7919) % texts.size();
        const Op op = ops[step % (sizeof ops / sizeof ops[0])];
        if (op == SaveNew) {
            add();
            continue;
        }
        // A text whose references are all gone has no valid pointer any more, so this step does
        // nothing.
        if (!texts[k]) continue;
        const std::string name = nameOf(k);
        switch (op) {
        case SaveAgain:
            ASSERT_EQ(texts[k], Str_Save_Ex(nullptr, name.c_str())) << name;
            ++counts[k];
            break;
        case StoreAgain: {
            // Needs a heap block of its own, because the pool takes it over. An equal text is
            // already pooled, so the pool frees this block and returns the old pointer.
            char* heap = static_cast<char*>(std::malloc(name.size() + 1));
            std::strcpy(heap, name.c_str());
            ASSERT_EQ(texts[k], Str_Store_Ex(nullptr, heap)) << name;
            ++counts[k];
            break;
        }
        case Release:
            Str_Delete_Ex(nullptr, texts[k]);
            // At zero the pool has dropped the text. Clearing the entry keeps the later steps and
            // the final clean-up from using the stale pointer.
            if (--counts[k] == 0) texts[k] = nullptr;
            break;
        case Lookup: ASSERT_EQ(counts[k], Str_PoolCount(texts[k])) << name; break;
        // Handled before the switch; the case is listed so that every value of Op appears.
        case SaveNew: break;
        }
    }
    EXPECT_GT(callsWhileGrowing, 1000u) << "the growth was not spread over calls";
    // After it: every text once, with its count; released ones start anew.
    long live = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string name = nameOf(i);
        // Saving again tells both states apart: a text still held returns its old pointer with one
        // more reference, while one that was released comes back with a count of 1. Either way the
        // extra reference is given back at once, so counts stays right for the clean-up.
        char* again = Str_Save_Ex(nullptr, name.c_str());
        if (texts[i]) {
            ASSERT_EQ(texts[i], again) << name;
            ASSERT_EQ(counts[i] + 1, Str_PoolCount(again)) << name;
            ++live;
            Str_Delete_Ex(nullptr, again);
        } else {
            ASSERT_EQ(1, Str_PoolCount(again)) << name;
            Str_Delete_Ex(nullptr, again);
        }
    }
    EXPECT_EQ(before + live, Str_PoolSize());
    // Gives back every reference still recorded, so a text with a count of 3 is released three
    // times.
    for (size_t i = 0; i < texts.size(); ++i)
        for (; texts[i] && counts[i] > 0; --counts[i]) Str_Delete_Ex(nullptr, texts[i]);
    EXPECT_EQ(before, Str_PoolSize());
}

TEST(StringPool, MoreThanAMillionTextsStayDistinctCountedAndFindable)
{
    // Far more texts than the table's first buckets: it grows under them,
    // and every text keeps its one copy, its count and its release.
    const int n = 1200000;
    const long before = Str_PoolSize();
    std::vector<char*> first(n);
    char name[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(name, sizeof name, "grow-%d", i);
        // The same name buffer is overwritten in each round, so the pool has to keep a copy of its
        // own.
        first[i] = Str_Save_Ex(nullptr, name);
        ASSERT_STREQ(name, first[i]);
    }
    EXPECT_EQ(before + n, Str_PoolSize());
    // Samples about 1200 of the texts. The extra reference must be given back here, because the
    // full pass below expects a count of exactly 1 for each text.
    for (int i = 0; i < n; i += 997) {
        std::snprintf(name, sizeof name, "grow-%d", i);
        char* again = Str_Save_Ex(nullptr, name);
        ASSERT_EQ(first[i], again);
        EXPECT_EQ(2, Str_PoolCount(again));
        Str_Delete_Ex(nullptr, again);
    }
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(1, Str_PoolCount(first[i])) << i;
        Str_Delete_Ex(nullptr, first[i]);
    }
    EXPECT_EQ(before, Str_PoolSize());
    char* fresh = Str_Save_Ex(nullptr, "grow-7");
    EXPECT_EQ(1, Str_PoolCount(fresh));
    Str_Delete_Ex(nullptr, fresh);
}

TEST(StringPool, FormattingHelpersHandBackPooledTexts)
{
    long before = Str_PoolSize();
    // Collects each returned text once per call, so the loop at the end gives back as many
    // references as were handed out. "n=42" is in the list twice with the same pointer and is
    // released twice.
    std::vector<char*> held;
    held.push_back(Str_Spr("%s=%d", "n", 42));
    EXPECT_STREQ(held.back(), "n=42");
    held.push_back(Str_SprNLS("%s=%d", "n", 42));
    EXPECT_EQ(held.back(), held.front());
    held.push_back(Str_Spr_Ctx(nullptr, "%.3e|%s", 1.0e300, std::string(300, 'x').c_str()));
    // The part before the x characters is 11 long, so the whole text has 311 characters and must
    // arrive uncut.
    EXPECT_EQ(std::strlen(held.back()), std::strlen("1.000e+300|") + 300);
    held.push_back(itos(-7));
    EXPECT_STREQ(held.back(), "-7");
    held.push_back(Str_Cat_Ex(nullptr, "ab", "cd"));
    EXPECT_STREQ(held.back(), "abcd");
    held.push_back(str_justify(JUST_LEFT_RIGHT));
    EXPECT_STREQ(held.back(), "Left and Right");
    char id[] = "Can't (open) a/b \"x\".";
    held.push_back(generateICUStringID(id));
    // Characters that are not letters become underscores one by one, without merging neighbours:
    // the blank and the bracket before "open" give two. The closing quote and full stop together
    // give only one.
    EXPECT_STREQ(held.back(), "String_Auto_Can_t__open__a_b__x_");
    for (char* p : held) EXPECT_GT(Str_PoolCount(p), 0);
    for (char* p : held) Str_Delete_Ex(nullptr, p);
    EXPECT_EQ(Str_PoolSize(), before);
}

TEST(StringPool, SubStrings)
{
    struct Case {
        const char* text;
        int from;
        int to;
        const char* want;
    };
    // Both positions count from 0 and the end is included, so 1 to 3 takes 3 characters, "ell".
    // The length is worked out before a negative start is moved to 0: -2 to 1 gives 4 characters
    // from the beginning. In the last case to - from + 1 exceeds the int range and must still
    // yield the whole text.
    const Case cases[] = {
        {"hello", 1, 3, "ell"},
        {"hello", 3, 1, ""},
        {"hello", 2, 99, "llo"},
        {"hello", 9, 12, ""},
        {"hello", 0, 0, "h"},
        {"hello", -2, 1, "hell"},  // negative start still takes to - from + 1
        {nullptr, 0, 3, ""},
        {"hello", -5, 2147483647, "hello"},
    };
    long before = Str_PoolSize();
    for (const Case& c : cases) {
        char* got = Str_SubStr_Ex(nullptr, c.text, c.from, c.to);
        EXPECT_STREQ(got, c.want) << c.from << ".." << c.to;
        if (*c.want == '\0') {
            // An empty result has to be the shared empty text itself, not merely another text of
            // length zero.
            EXPECT_EQ(got, Str_NullStr);
        }
        Str_Delete_Ex(nullptr, got);
    }
    EXPECT_EQ(Str_PoolSize(), before);
}

// Outcome texts are either pooled or fixed catalogue texts, and callers give
// both back with Str_Delete_Ex: a fixed text must change nothing, also when
// it comes back before the pool exists (a failure early in start-up).
TEST(StringPoolDeath, ReleasingAFixedTextChangesNothingWithOrWithoutAPool)
{
    // The statement runs in a child process, so deleting the pool there leaves the one used by the
    // other tests alone. Exit code 3 means an unexpected outcome text, and 4 that the pool or the
    // fixed text was changed.
    EXPECT_EXIT(
        {
            StrTab_Delete();
            char* outcome = sys_unix_open_file(nullptr, SRead, nullptr, 0);
            if (outcome != Error_Null_File_Name.text) std::_Exit(3);
            Str_Delete_Ex(nullptr, outcome);
            Str_Destroy(Error_Open_File_Failed.text);
            Str_Delete_Ex(nullptr, "never pooled");
            if (Str_PoolSize() != 0 || std::strcmp(outcome, "null file name") != 0) std::_Exit(4);
            std::fprintf(stderr, "still running\n");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "still running");

    // With a pool holding an equal text, the fixed text is still not it.
    long before = Str_PoolSize();
    char* pooled = Str_Save_Ex(nullptr, Error_Null_File_Name.text);
    ASSERT_NE(pooled, Error_Null_File_Name.text);
    Str_Delete_Ex(nullptr, Error_Null_File_Name.text);
    Str_Destroy(Error_Null_File_Name.text);
    EXPECT_EQ(Str_PoolCount(pooled), 1);
    EXPECT_STREQ(Error_Null_File_Name.text, "null file name");
    Str_Delete_Ex(nullptr, pooled);
    EXPECT_EQ(Str_PoolSize(), before);
}

TEST(HeapTexts, AllocateAndFree)
{
    EXPECT_EQ(Str_Allocate(nullptr), Str_NullStr);
    EXPECT_EQ(Str_Allocate(""), Str_NullStr);
    // A negative length is refused with a null pointer, unlike a null or empty text, which gives
    // the shared empty text.
    EXPECT_EQ(Str_AllocateLen(-1), nullptr);
    char* p = Str_Allocate("heap");
    EXPECT_STREQ(p, "heap");
    Str_Deallocate(p);
    Str_Deallocate(Str_NullStr);  // never freed
    Str_Deallocate(nullptr);
    Str_TabDeallocate(Str_NullStr);
    EXPECT_EQ(Str_WcharAllocateLen(-1), nullptr);
    wchar_t* w = Str_WcharAllocateLen(3);
    ASSERT_NE(w, nullptr);
    Str_WcharDeallocate(w);
}

// ---------------------------------------------------------------- helpers

TEST(TextHelpers, IsVoid)
{
    EXPECT_TRUE(isvoid(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(isvoid(""));
    EXPECT_TRUE(isvoid(" \t\r\n\v\f"));
    EXPECT_FALSE(isvoid(" x "));
    EXPECT_FALSE(isvoid("\xA0"));  // no-break space is not of the space class
    EXPECT_TRUE(isvoid(std::string("  ")));
    EXPECT_FALSE(isvoid(std::string(" .")));
}

TEST(TextHelpers, QuotesAndEscapes)
{
    EXPECT_EQ(withoutSurroundingQuotes("\"a\""), "a");
    // Quotes are removed only as a pair with something between them, so a text of just two quotes
    // stays as it is.
    EXPECT_EQ(withoutSurroundingQuotes("\"\""), "\"\"");
    EXPECT_EQ(withoutSurroundingQuotes("\""), "\"");
    EXPECT_EQ(withoutSurroundingQuotes("\"ab"), "\"ab");

    EXPECT_EQ(Str_Escaped("a;b\\c", "\\;"), "a\\;b\\\\c");
    EXPECT_EQ(Str_Unescaped("a\\;b\\\\c", '\\'), "a;b\\c");
    EXPECT_EQ(Str_Escaped("abc", ""), "abc");
    EXPECT_EQ(Str_Unescaped("ab\\", '\\'), "ab");
    // The round trip works only because the backslash itself is among the characters to escape.
    // Otherwise unescaping would swallow the backslashes of the original text. A lone escape at
    // the very end is dropped, as the case above shows.
    const std::string awkward = "\\;;\\x\\";
    EXPECT_EQ(Str_Unescaped(Str_Escaped(awkward, "\\;"), '\\'), awkward);
}

TEST(TextHelpers, CaseConversion)
{
    char text[] = "Ab\xE9z1";
    // The conversion happens in place and returns its argument, so it needs a writable array and
    // not a literal.
    EXPECT_EQ(Str_UpperCase(text), text);
    EXPECT_STREQ(text, "AB\xE9Z1");  // accented letters stay as they are
    EXPECT_STREQ(Str_LowerCase(text), "ab\xE9z1");
    char empty[] = "";
    EXPECT_STREQ(Str_UpperCase(empty), "");
    EXPECT_EQ(makeLower("MiXeD \xC9"), "mixed \xC9");
}

TEST(TextHelpers, BoundedCopyNeverSplitsUtf8)
{
    struct Case {
        const char* src;
        int size;
        const char* want;
    };
    // The size includes the terminating null: size 4 leaves 3 bytes, which hold "a" and two thirds
    // of the euro sign, so only "a" remains. Some literals are written in two pieces because a
    // following "b" would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"ab\xC3\xA9", 4, "ab"},  // lone lead byte cut
        {"abc", 4, "abc"},
        {"abcdef", 4, "abc"},
        {"x", 1, ""},
        {"ab\xC3\xA9", 5, "ab\xC3\xA9"},  // fits exactly
        {"a\xE2\x82\xAC"
         "b",
         4, "a"},  // 3-byte euro sign, 2 of its bytes fit
        {"a\xE2\x82\xAC"
         "b",
         5, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80"},
        {"\x80\x80\x80\x80", 3, "\x80\x80"},  // only continuation bytes: left alone
    };
    for (const Case& c : cases) {
        char dst[16];
        // The filler makes a write beyond the bound visible: the byte at index size must still be
        // '#' after the copy.
        std::memset(dst, '#', sizeof dst);
        EXPECT_EQ(vrn_strncpy(dst, c.src, c.size), dst);
        EXPECT_STREQ(dst, c.want) << "size " << c.size;
        EXPECT_EQ(dst[c.size], '#') << "wrote past the bound";
    }
}

TEST(TextHelpers, SplitsCommandLines)
{
    long before = Str_PoolSize();
    struct Case {
        const char* line;
        const char* first;
        std::vector<std::string> args;
    };
    // A word loses its quotes only if they surround it entirely; quotes inside a word stay but
    // still protect blanks. The first word is also returned separately as it was written, so it
    // keeps the quotes that argv[0] loses.
    const Case cases[] = {
        {"prog  \"a b\" c", "prog", {"prog", "a b", "c"}},
        {"\tzip -r \"my dir/x.zip\" \"\" \"q\"", "zip", {"zip", "-r", "my dir/x.zip", "", "q"}},
        {"one", "one", {"one"}},
        {"a b  ", "a", {"a", "b"}},
        {"x pre\"mid dle\"post", "x", {"x", "pre\"mid dle\"post"}},
        {"\"my prog\" x", "\"my prog\"", {"my prog", "x"}},
    };
    for (const Case& c : cases) {
        std::string copy = c.line;
        char* first = nullptr;
        char* argv[16];
        int n = strFileArgs(&copy[0], &first, argv);
        ASSERT_EQ(n, static_cast<int>(c.args.size())) << c.line;
        for (int i = 0; i < n; ++i) EXPECT_STREQ(argv[i], c.args[i].c_str()) << c.line << " #" << i;
        // The list ends with a null pointer, so argv needs one slot more than there are words.
        EXPECT_EQ(argv[n], nullptr);
        EXPECT_STREQ(first, c.first) << c.line;
        // The first word carries a reference of its own besides the one in argv[0], and both must
        // be released.
        Str_Delete_Ex(nullptr, first);
        for (int i = 0; i < n; ++i) Str_Delete_Ex(nullptr, argv[i]);
    }
    EXPECT_EQ(Str_PoolSize(), before);

    // Without any words the list still gets its closing null, but the variable for the first word
    // is not touched.
    char* untouched = Str_NullStr;
    char* none[1] = {Str_NullStr};
    EXPECT_EQ(strFileArgs(nullptr, &untouched, none), 0);
    EXPECT_EQ(none[0], nullptr);
    char empty[] = "";
    none[0] = Str_NullStr;
    EXPECT_EQ(strFileArgs(empty, &untouched, none), 0);
    EXPECT_EQ(none[0], nullptr);
    EXPECT_EQ(untouched, Str_NullStr);
    EXPECT_EQ(Str_PoolSize(), before);
}

// Wraps its arguments in a va_list for vprint_buf_size. The va_start and va_end calls have to be
// paired within the same function.
int sizeOf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vprint_buf_size(format, args);
    va_end(args);
    return n;
}

TEST(TextHelpers, LengthEstimate)
{
    // The result may be larger than needed, since this text prints only 3 characters, and it
    // leaves out the terminating null: "hello!" counts as 6.
    EXPECT_EQ(print_buf_size("x=%d", 5), 25);
    EXPECT_EQ(print_buf_size("%s!", "hello"), 6);
    EXPECT_EQ(print_buf_size("%5.2f", 3.14), 11);
    EXPECT_EQ(print_buf_size("%%"), 1);
    EXPECT_EQ(print_buf_size("%10s", "ab"), 10);
    EXPECT_EQ(integer64Length(99), 20);
}

TEST(TextHelpers, LengthEstimateIsNeverShort)
{
    const std::string longText(5000, 'y');
    struct Probe {
        const char* name;
        int estimate;
        int actual;
    };
    char buf[8192];
    std::vector<Probe> probes;
// Uses the arguments twice, once for the estimate and once for the real snprintf, so they must
// have no side effects. The text of the arguments serves as the name in a failure message.
#define PROBE(...)    \
    probes.push_back( \
        {#__VA_ARGS__, print_buf_size(__VA_ARGS__), std::snprintf(buf, sizeof buf, __VA_ARGS__)})
    PROBE("%.20e", -1.234567e300);
    PROBE("%.30g", 1.0 / 3.0);
    PROBE("%a", -1.7976931348623157e308);
    // The volatile keeps the compiler from seeing at compile time that the pointer is null.
    const char* volatile nullText = nullptr;  // glibc prints "(null)"
    PROBE("%s|%s", nullText, "after");
    // The size of the value matters here and not just the precision: 301 digits before the point
    // and 3 characters after them make 304.
    PROBE("%.2f", 1e300);
    PROBE("%3.1f", 123456.7);
    PROBE("%40.1f", 3.0);
    PROBE("%zu %s", static_cast<size_t>(12345678901234ULL), longText.c_str());
    PROBE("%lld %ld %hhd %jd %td %s", -1234567890123456789LL, -123456789012345L, 65,
          static_cast<intmax_t>(-1), static_cast<ptrdiff_t>(-9), "tail");
    // A negative width taken from an argument means left-justified, so this prints 12 + 1 + 30 =
    // 43 characters. An estimate that used the sign as it stands would fall short.
    PROBE("%-*.*s|%*d", -12, 3, "abcdef", -30, 7);
    PROBE("%#o %#x %+d % d", 0777777777u, 0xffffffffu, 5, 6);
    PROBE("%2$s %1$s", "first", "second");
    PROBE("%lc%ls", static_cast<wint_t>(L'x'), L"wide");
    PROBE("%Lf", 1e30L);
    PROBE("%p", static_cast<void*>(buf));
#undef PROBE
    for (const Probe& p : probes) EXPECT_GE(p.estimate, p.actual) << p.name;

    // The caller's list is not consumed: it can still be used afterwards.
    EXPECT_GE(sizeOf("%s %d", "abc", 12), 6);
}

TEST(TextHelpers, PathStrippedAndJustify)
{
    char path[] = "/a/b/c.txt";
    // The result points into the argument. With true an escaped slash belongs to the name; with
    // false every slash separates.
    EXPECT_STREQ(path_stripped(path, false), "c.txt");
    char escaped[] = "/a/b\\/c";
    EXPECT_STREQ(path_stripped(escaped, true), "b\\/c");
    EXPECT_STREQ(path_stripped(escaped, false), "c");
    char plain[] = "name";
    EXPECT_EQ(path_stripped(plain, false), plain);

    char dst[32];
    EXPECT_EQ(strjust(dst, "ab", 5, JUST_LEFT), 5);
    EXPECT_STREQ(dst, "ab   ");
    // Three blanks are left over; when centring, the odd one goes to the left. Text longer than
    // the width is cut to it.
    EXPECT_EQ(strjust(dst, "ab", 5, JUST_CENTER), 5);
    EXPECT_STREQ(dst, "  ab ");
    EXPECT_EQ(strjust(dst, "ab", 5, JUST_RIGHT), 5);
    EXPECT_STREQ(dst, "   ab");
    EXPECT_EQ(strjust(dst, "abcdefgh", 4, JUST_LEFT), 4);
    EXPECT_STREQ(dst, "abcd");
    EXPECT_EQ(strjust(dst, nullptr, 2, JUST_LEFT_RIGHT), 2);
    EXPECT_STREQ(dst, "  ");
}

// ---------------------------------------------------------------- comparison

TEST(Compare, CaseInsensitiveThreeWay)
{
    struct Case {
        const char* a;
        const char* b;
        int plain;
        int agent;
    };
    // Both functions put null first and compare letters without regard to case. They differ when
    // only case distinguishes the texts: cistrcmp returns 0, while agentStringsCompare goes by the
    // first such letter and puts lower case first.
    const Case cases[] = {
        {"abc", "ABD", -1, -1},
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"ABC", "abc", 0, 1},  // 'A' sorts after 'a'
        {"abc", "ABC", 0, -1},
        {"a", "A", 0, -1},
        {"", "", 0, 0},
        {nullptr, "a", -1, -1},
        {"a", nullptr, 1, 1},
        {"x\xE9y", "X\xE9Y", 0, -1},
        {"x\xE9", "x\xE9z", -1, -1},
        {"x\xE9"
         "b",
         "x\xE9"
         "a",
         1, 1},
        {"[", "a", -1, -1},  // '[' (0x5B) below 'a' (0x61), though above 'A'
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cistrcmp(c.a, c.b), c.plain)
            << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
        EXPECT_EQ(agentStringsCompare(c.a, c.b), c.agent)
            << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    }
    const char* same = "Same";
    EXPECT_EQ(cistrcmp(same, same), 0);
    EXPECT_TRUE(caseInsensitiveMatch("Korva", "kORVA"));
    EXPECT_FALSE(caseInsensitiveMatch("Korva", "Korv"));
}

TEST(Compare, PrefixMatch)
{
    struct Case {
        const char* a;
        const char* b;
        unsigned exact;
        bool want;
    };
    // With exact 0 the first text has to be a prefix of the second, not the other way round; with
    // 1 the lengths must agree too. Null matches nothing, while an empty text is a prefix of any
    // text.
    const Case
        cases
            [] =
                {
                    {"ab", "ABC", 0, true},     {"ab", "ABC", 1, false},
                    {"abc", "ab", 0, false},    {"ABC", "abc", 1, true},
                    {"", "x", 0, true},         {"", "x", 1, false},
                    {"", "", 1, true},          {nullptr, "x", 0, false},
                    {"x", nullptr, 0, false},   {"\xE9t", "\xE9T", 1, true},
                    {"\xE9", "\xC9", 0, false},  // Latin-1 letters: only ASCII case folds
                    {"a-", "A_", 0, false},
                };
    for (const Case& c : cases)
        EXPECT_EQ(cistrmatch(c.a, c.b, c.exact), c.want)
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
}

TEST(Compare, OtherCompares)
{
    // Blank text ranks like null or empty text. The last argument of strcomp switches case
    // sensitivity on: with 1, "B" (0x42) sorts before "a" (0x61), and with 0, "B" equals "b".
    EXPECT_EQ(strcomp("  ", nullptr, 1), 0);
    EXPECT_EQ(strcomp(" ", "a", 1), -1);
    EXPECT_EQ(strcomp("a", "", 0), 1);
    EXPECT_LT(strcomp("B", "a", 1), 0);
    EXPECT_EQ(strcomp("B", "b", 0), 0);

    EXPECT_EQ(vcistrcmp("abc", "ABC"), 0);
    EXPECT_EQ(vcistrcmp("ab", "ABc"), -1);
    EXPECT_EQ(vcistrcmp("b", "A"), 1);
    EXPECT_EQ(vcistrcmp(nullptr, "A"), -1);

    EXPECT_TRUE(issubstring("Lo W", "hello world", 0));
    EXPECT_FALSE(issubstring("Lo W", "hello world", 1));
    EXPECT_TRUE(issubstring("lo w", "hello world", 1));
    // A blank search text is not found even though the other text contains a blank.
    EXPECT_FALSE(issubstring(" ", "hello world", 0));
    EXPECT_FALSE(issubstring("x", "", 0));
}

}  // namespace
