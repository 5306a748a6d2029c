// Hash table, skip list and stack.
#include "general/hash.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "general/skip.h"
#include "general/stack.h"

namespace {

// Casts the pointer itself and copies nothing, so the text must stay alive for as long as a table
// or list holds the key. Where long is narrower than a pointer, the cast does not compile.
long K(const char* text) { return reinterpret_cast<long>(text); }

// ---- hash table ----

TEST(Hash, DefaultsAndTheDefaultHash)
{
    // A bucket count of 0 and two null functions select the defaults checked below: 251 buckets
    // and the text compare and hash functions.
    HASH_TABLE* t = Hash_Create(0, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->buckets, 251);
    EXPECT_EQ(t->compare, &Hash_Compare);
    EXPECT_EQ(t->hash, &Hash_Hash);
    for (int i = 0; i < t->buckets; i++) EXPECT_EQ(t->table[i], nullptr);
    Hash_Delete(t, nullptr, nullptr);

    struct Case {
        const char* text;
        int buckets;
        int bucket;
    };
    // Each character multiplies the running value by 16 and adds its byte, so "ab" gives 97 * 16 +
    // 98 = 1650 and lands in bucket 650 of 1000. For "abcdefgh" the seventh character gives
    // 0x6789ABC7, whose top nibble is folded into bits 4 to 7 and cleared, leaving 0x0789ABA7. The
    // eighth gives 0x789ABAD8, which folds to 0x089ABAA8.
    const std::vector<Case> cases = {
        {"", 251, 0},
        {"", 7, 0},
        {"a", 251, 97 % 251},
        {"ab", 1000, (97 * 16 + 98) % 1000},
        // 8 characters push bits into the top nibble: the folding step runs
        {"abcdefgh", 52021, 0x089ABAA8 % 52021},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hash_Hash(K(c.text), c.buckets), c.bucket) << '"' << c.text << '"';
}

TEST(Hash, CompareOrdersNullFirstThenBytes)
{
    const char* a = "abc";
    std::string copy = "abc";
    EXPECT_EQ(Hash_Compare(K(a), K(a)), 0);
    // The string object has its own storage, so this equality comes from the text and not from the
    // address.
    EXPECT_EQ(Hash_Compare(K(a), K(copy.c_str())), 0);
    EXPECT_EQ(Hash_Compare(0, K(a)), -1);
    EXPECT_EQ(Hash_Compare(K(a), 0), 1);
    // Between two texts only the sign of the result is checked. Null against text is pinned to
    // exactly -1 or 1.
    EXPECT_LT(Hash_Compare(K("abc"), K("abd")), 0);
    EXPECT_GT(Hash_Compare(K("\xff"), K("a")), 0);  // unsigned bytes
}

// Every key in one bucket, so chain order and early stops are exercised.
int oneBucket(long, int) { return 0; }
// Comparing instead of subtracting avoids overflow and the loss of high bits when a long
// difference is narrowed to int. The second comparison yields 1 for greater and 0 for equal.
int intCompare(long a, long b) { return a < b ? -1 : a > b; }

// Lists a bucket's keys in link order, so a test can check where Hash_Put inserted a cell and that
// Hash_DeleteEntry relinked its neighbours.
std::vector<long> chain(HASH_TABLE* t, int bucket)
{
    std::vector<long> keys;
    for (HASH_CELL* c = t->table[bucket]; c; c = c->next) keys.push_back(c->key);
    return keys;
}

TEST(Hash, PutFindDeleteKeepChainsOrdered)
{
    HASH_TABLE* t = Hash_Create(3, intCompare, oneBucket);
    HASH_CELL* cell = nullptr;
    // The order reaches each kind of insertion: 50 into an empty chain, 10 before the head, then
    // 30, 20 and 40 between existing cells. A return of 1 means that a new cell was made.
    for (long k : {50, 10, 30, 20, 40}) {
        EXPECT_EQ(Hash_Put(t, k, k * 100, &cell), 1);
        EXPECT_EQ(cell->key, k);
        EXPECT_EQ(cell->value, k * 100);
    }
    EXPECT_EQ(chain(t, 0), (std::vector<long>{10, 20, 30, 40, 50}));

    // present: the existing cell, value unchanged; callers update through it
    EXPECT_EQ(Hash_Put(t, 30, 999, &cell), 0);
    EXPECT_EQ(cell->value, 3000);
    cell->value = 3001;
    // The cell pointer is optional. The value 0 is dropped because the key exists, which the
    // lookup of 30 below confirms by still finding 3001.
    EXPECT_EQ(Hash_Put(t, 30, 0, nullptr), 0);

    struct Case {
        long key;
        int found;
        long value;
    };
    // The absent keys fall before the first cell (5), between 30 and 40 (35) and after the last
    // cell (60), so the search has to stop correctly at each place.
    const std::vector<Case> cases = {{30, 1, 3001}, {10, 1, 1000}, {50, 1, 5000},
                                     {5, 0, 0},     {35, 0, 0},    {60, 0, 0}};
    for (const Case& c : cases) {
        // Starting from -7 proves that a failed lookup really writes 0 and does not just leave the
        // variable alone.
        long value = -7;
        EXPECT_EQ(Hash_Find(t, c.key, &value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;  // absent stores 0
    }
    EXPECT_EQ(Hash_Find(t, 40, nullptr), 1);

    // Plain numbers own no memory, so both free functions are null. The second attempt returns 0
    // because the key is already gone.
    EXPECT_EQ(Hash_DeleteEntry(t, 30, nullptr, nullptr), 1);
    EXPECT_EQ(Hash_DeleteEntry(t, 30, nullptr, nullptr), 0);
    EXPECT_EQ(Hash_DeleteEntry(t, 10, nullptr, nullptr), 1);  // head of chain
    EXPECT_EQ(Hash_DeleteEntry(t, 50, nullptr, nullptr), 1);  // tail
    EXPECT_EQ(chain(t, 0), (std::vector<long>{20, 40}));
    Hash_Delete(t, nullptr, nullptr);
}

// Global because the free callback receives only the pointer and no context argument. Tests must
// clear it before they count entries.
std::vector<std::string> freed;
// Records a copy of the text and releases nothing, which lets the test store pointers to local
// arrays in the table.
void recordFree(void* p) { freed.push_back(static_cast<const char*>(p)); }

TEST(Hash, FreeFunctionsGetTheStoredKeyAndValue)
{
    freed.clear();
    HASH_TABLE* t = Hash_Create(0, nullptr, nullptr);
    char storedKey[] = "name";
    char storedValue[] = "value";
    char otherKey[] = "other";
    char otherValue[] = "v2";
    ASSERT_EQ(Hash_Put(t, K(storedKey), K(storedValue), nullptr), 1);
    ASSERT_EQ(Hash_Put(t, K(otherKey), K(otherValue), nullptr), 1);

    // identity: only the very pointer that is stored
    std::string equalKey = "name";
    EXPECT_EQ(Hash_Find_Identity(t, K(storedKey)), 1);
    // The default compare would call these two texts equal, but the identity search looks at the
    // address, and equalKey has its own storage.
    EXPECT_EQ(Hash_Find_Identity(t, K(equalKey.c_str())), 0);
    EXPECT_EQ(Hash_Find_Identity(t, K("absent")), 0);

    // deleting by an equal text frees the stored pointers, not the one given
    EXPECT_EQ(Hash_DeleteEntry(t, K(equalKey.c_str()), recordFree, recordFree), 1);
    // The size is asserted because the next two lines index the vector. They also fix the order:
    // key first, then value.
    ASSERT_EQ(freed.size(), 2u);
    EXPECT_EQ(freed[0], "name");
    EXPECT_EQ(freed[1], "value");
    EXPECT_EQ(Hash_Find(t, K("name"), nullptr), 0);

    freed.clear();
    // Deleting the table runs the free functions on the entry that is left. Since "name" was
    // removed earlier, it must not show up a second time.
    Hash_Delete(t, recordFree, recordFree);
    EXPECT_EQ(freed, (std::vector<std::string>{"other", "v2"}));
    Hash_Delete(nullptr, nullptr, nullptr);
}

// The argument must point to at least three longs: the sum of keys, the sum of values and the
// number of calls. They are added to, so the caller has to zero them first.
void sumEntries(long key, long value, void* arg)
{
    long* sums = static_cast<long*>(arg);
    sums[0] += key;
    sums[1] += value;
    sums[2]++;
}

TEST(Hash, ApplyVisitsEveryCellAndPrintSummarises)
{
    // Key modulo 4 spreads 1 to 10 over known bins: 4 and 8 in bin 0; 1, 5 and 9 in bin 1; 2, 6
    // and 10 in bin 2; 3 and 7 in bin 3.
    HASH_TABLE* t = Hash_Create(
        4, intCompare, [](long key, int buckets) { return static_cast<int>(key % buckets); });
    for (long k = 1; k <= 10; k++) Hash_Put(t, k, 2 * k, nullptr);
    long sums[3] = {0, 0, 0};
    Hash_Apply(t, sumEntries, sums);
    EXPECT_EQ(sums[0], 55);
    EXPECT_EQ(sums[1], 110);
    EXPECT_EQ(sums[2], 10);

    // The table's own output and that of the callback both go to stderr, so one capture holds them
    // in their printed order.
    testing::internal::CaptureStderr();
    Hash_Print(t, [](long key, long value) { std::fprintf(stderr, "%ld=%ld", key, value); });
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("bin[    1]\n            1=2\n            5=10\n            9=18\n"),
              std::string::npos)
        << out;
    // buckets of 3, 3, 2 and 2 cells, all chains longer than one
    EXPECT_NE(out.find("\nTotal Entries = 10, Total Clashes = 10, max-depth = 3, empty bins = 0\n"),
              std::string::npos)
        << out;
    Hash_Delete(t, nullptr, nullptr);
}

TEST(HashDeathTest, HashOutsideTheBucketsIsFatal)
{
    // The hash function returns the bucket count, here 5, which is one past the last valid index
    // 4.
    HASH_TABLE* t = Hash_Create(5, intCompare, [](long, int buckets) { return buckets; });
    // The statement runs in a child process that must exit with code 3. The parent's table is
    // untouched by it and still has to be deleted below.
    EXPECT_EXIT(Hash_Put(t, 1, 1, nullptr), testing::ExitedWithCode(3), "internal error");
    Hash_Delete(t, nullptr, nullptr);
}

// ---- skip list ----

std::vector<long> walk(SKIP_Item_* list)
{
    // Level 0 links every cell, so following forward[0] from the header gives the complete key
    // order.
    std::vector<long> keys;
    for (SKIP_Cell* c = list->forward[0]; c; c = c->forward[0]) keys.push_back(c->key);
    return keys;
}

// The highest level any cell is linked at: every non-empty level starts at
// the header, so look at all of the header's links, even unused ones.
int highestLinkedLevel(SKIP_Item_* list)
{
    int top = 0;
    // The bound is inclusive because the header has levelLimit + 1 links. An empty list also gives
    // 0, the same as a list with cells on level 0 only.
    for (int i = 0; i <= list->levelLimit; i++)
        if (list->forward[i]) top = i;
    return top;
}

TEST(Skip, IntegerKeysInOrderWithNegativesFirst)
{
    // Without a compare function the keys are ordered as signed integers. Five levels are numbered
    // 0 to 4, hence the levelLimit of 4.
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->level, 0);
    EXPECT_EQ(list->levelLimit, 4);
    for (long k : {3, 1, 2}) EXPECT_EQ(Skip_Put(list, k, k * 10, nullptr), 1);
    EXPECT_EQ(walk(list), (std::vector<long>{1, 2, 3}));
    for (long k : {-5, 7, -100, 0}) Skip_Put(list, k, k, nullptr);
    EXPECT_EQ(walk(list), (std::vector<long>{-100, -5, 0, 1, 2, 3, 7}));

    SKIP_Cell* cell = nullptr;
    EXPECT_EQ(Skip_Put(list, 2, 999, &cell), 0);
    EXPECT_EQ(cell->value, 20);  // present: unchanged
    cell->value = 21;

    struct Case {
        long key;
        int found;
        long value;
    };
    const std::vector<Case> cases = {{2, 1, 21}, {-100, 1, -100}, {7, 1, 7},
                                     {4, 0, 55}, {-101, 0, 55},   {8, 0, 55}};
    for (const Case& c : cases) {
        // Hash_Find stores 0 for an absent key, but Skip_Find leaves the variable as it was.
        // Callers must test the return value before using it.
        long value = 55;
        EXPECT_EQ(Skip_Find(list, c.key, &value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;  // absent: untouched
    }
    Skip_Delete(list);
    Skip_Delete(nullptr);
}

TEST(Skip, TextKeysDeleteAndApply)
{
    // With the text compare the list order is apple, banana, cherry, fig, pear, whatever the
    // insertion order. That makes apple the first cell and pear the last.
    SKIP_Item_* list = Skip_CreateM(Hash_Compare, 16);
    const char* words[] = {"pear", "apple", "fig", "banana", "cherry"};
    for (const char* w : words) Skip_Put(list, K(w), static_cast<long>(std::strlen(w)), nullptr);
    std::string key = "fig";  // found by an equal text, not the pointer
    long value = 0;
    EXPECT_EQ(Skip_Find(list, K(key.c_str()), &value), 1);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(Skip_DeleteEntry(list, K(key.c_str())), 1);
    EXPECT_EQ(Skip_DeleteEntry(list, K("fig")), 0);
    EXPECT_EQ(Skip_DeleteEntry(list, K("apple")), 1);  // first
    EXPECT_EQ(Skip_DeleteEntry(list, K("pear")), 1);   // last

    std::vector<std::string> seen;
    // The callback is a plain function pointer, so the lambda may not capture anything and gets
    // the result vector through the argument.
    int n = Skip_Apply(
        list,
        [](long k, long, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(
                reinterpret_cast<const char*>(k));
        },
        &seen);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(seen, (std::vector<std::string>{"banana", "cherry"}));
    // A null callback is allowed and turns the call into a count of the cells.
    EXPECT_EQ(Skip_Apply(list, nullptr, nullptr), 2);
    Skip_Delete(list);
}

TEST(Skip, LevelsStayWithinTheLimitAndShrinkOnDelete)
{
    struct Case {
        int maxLevels;
        int highestCellLevel;
    };
    // Cells stay one level below the list's limit, but never below 0: with 5 levels the limit is 4
    // and the highest cell level 3, while 1 and 2 levels both leave only level 0.
    for (Case c : {Case{1, 0}, Case{2, 0}, Case{5, 3}, Case{16, 14}}) {
        SKIP_Item_* list = Skip_CreateM(nullptr, c.maxLevels);
        int previousLevel = 0;
        for (long k = 0; k < 3000; k++) {
            // 7919 shares no factor with 3000, so each key from 0 to 2999 comes up exactly once in
            // scattered order: 0, 1919, 838, 2757 and so on. The size check of 3000 depends on
            // this.
            Skip_Put(list, (k * 7919) % 3000, k, nullptr);
            // the list level rises by at most one per insert
            ASSERT_LE(list->level, previousLevel + 1);
            ASSERT_LE(list->level, c.highestCellLevel);
            previousLevel = list->level;
        }
        int top = highestLinkedLevel(list);
        EXPECT_EQ(top, list->level);
        EXPECT_LE(top, c.highestCellLevel) << "maxLevels " << c.maxLevels;
        if (c.maxLevels == 5) {
            EXPECT_EQ(top, 3);  // 3000 draws reach the limit
        }
        EXPECT_EQ(walk(list).size(), 3000u);

        // deleting everything brings the list level back to 0, and each
        // delete leaves the top level non-empty
        for (long k = 0; k < 3000; k++) {
            ASSERT_EQ(Skip_DeleteEntry(list, k), 1);
            // At level 0 the list may already be empty, so a null header link is an error only
            // above it.
            if (list->level > 0) {
                ASSERT_NE(list->forward[list->level], nullptr);
            }
        }
        EXPECT_EQ(list->level, 0);
        EXPECT_EQ(list->forward[0], nullptr);
        Skip_Delete(list);
    }
}

TEST(Skip, FirstInsertRaisesTheLevelByAtMostOne)
{
    // Levels are drawn at random, so one insert proves little. Each round uses a new list, which
    // starts at level 0 and may therefore reach level 1 at most.
    for (int i = 0; i < 50; i++) {
        SKIP_Item_* list = Skip_CreateM(nullptr, 16);
        Skip_Put(list, i, i, nullptr);
        EXPECT_LE(list->level, 1);
        Skip_Delete(list);
    }
}

TEST(Skip, DebugListing)
{
    SKIP_Item_* list = Skip_CreateM(nullptr, 5);
    for (long k = 1; k <= 3; k++) Skip_Put(list, k, -k, nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The cells are written to stderr and the closing count to stdout, so each stream is captured
    // and compared separately.
    Skip_Debug(list, nullptr, 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "(1,-1) (2,-2)\n(3,-3) ");
    EXPECT_EQ(out, "\n3 cells\n");
    Skip_Delete(list);
}

// ---- stack ----

TEST(Stack, LastInFirstOutAndEmptyGivesZero)
{
    // A null top is a complete empty stack, so no create call is needed.
    STK_ stack{nullptr};
    // An empty stack and a null stack both pop 0, so a caller that pushes 0 cannot tell that value
    // from the end of the stack.
    EXPECT_EQ(Stk_PopMbr(&stack), 0);
    EXPECT_EQ(Stk_PopMbr(nullptr), 0);
    for (long v : {1, 2, 3}) EXPECT_EQ(Stk_PushMbr(&stack, v), 1);
    EXPECT_EQ(Stk_PopMbr(&stack), 3);
    EXPECT_EQ(Stk_PopMbr(&stack), 2);
    // Pushing between pops checks that the new value goes on top of the remaining 1 and leaves it
    // in place.
    EXPECT_EQ(Stk_PushMbr(&stack, 9), 1);
    EXPECT_EQ(Stk_PopMbr(&stack), 9);
    EXPECT_EQ(Stk_PopMbr(&stack), 1);
    EXPECT_EQ(Stk_PopMbr(&stack), 0);
    EXPECT_EQ(stack.top, nullptr);
    EXPECT_EQ(Stk_PushMbr(nullptr, 1), 0);
}

}  // namespace
