// The tool's string pool: context membership instead of reference counts.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "admin/toolruntime.h"
#include "database/protocol.h"

namespace {

// Checks how long pooled texts live when they belong to contexts instead of being counted. The
// fixture opens a and c with kind 0 and b with kind 1 and notes the pool size; the tests save
// texts, purge contexts and compare the size with that start. Permanent texts outlive their test,
// which is why sizes are relative. TearDown purges all three contexts and expects none left.
// heapCopy supplies malloc'd texts for Str_Store_Ex, which takes them over.
char* heapCopy(const char* text)
{
    char* p = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(p, text);
    return p;
}

class Contexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        Str_Init_Context(&a, 0);
        Str_Init_Context(&b, 1);
        Str_Init_Context(&c, 0);
        before = Str_PoolSize();
    }
    void TearDown() override
    {
        // Many tests have already purged some of these, so this relies on a second purge doing
        // nothing.
        Str_Purge_Context(&a);
        Str_Purge_Context(&b);
        Str_Purge_Context(&c);
        EXPECT_EQ(0, known_contexts);
    }
    StrCtx a{}, b{}, c{};
    long before = 0;
};

TEST_F(Contexts, TextHeldByContextsOfBothKindsLeavesWithTheLast)
{
    char* t = Str_Save_Ex(&a, "held by a and b");
    EXPECT_EQ(t, Str_Save_Ex(&b, "held by a and b"));
    // The kinds differ, so the one pooled text counts as a member of both contexts, and purging a
    // alone leaves it in place.
    EXPECT_EQ(1, a.count);
    EXPECT_EQ(1, b.count);
    EXPECT_EQ(before + 1, Str_PoolSize());
    Str_Purge_Context(&a);
    EXPECT_EQ(before + 1, Str_PoolSize());
    EXPECT_STREQ("held by a and b", t);
    Str_Purge_Context(&b);
    EXPECT_EQ(before, Str_PoolSize());
}

TEST_F(Contexts, TextOfTwoContextsOfOneKindBecomesPermanent)
{
    char* t = Str_Save_Ex(&a, "shared by a and c");
    EXPECT_EQ(t, Str_Save_Ex(&c, "shared by a and c"));
    // Both contexts are of kind 0. The second save ends the membership in a instead of adding one
    // in c, so neither purge removes the text.
    EXPECT_EQ(0, a.count);
    EXPECT_EQ(0, c.count);
    Str_Purge_Context(&a);
    Str_Purge_Context(&c);
    EXPECT_EQ(before + 1, Str_PoolSize());
    EXPECT_EQ(1, Str_PoolCount(t));
}

TEST_F(Contexts, TextStoredWithoutContextStaysPermanent)
{
    char* t = Str_Save_Ex(nullptr, "stored plainly");
    EXPECT_EQ(t, Str_Save_Ex(&a, "stored plainly"));
    EXPECT_EQ(0, a.count);
    Str_Purge_Context(&a);
    EXPECT_EQ(1, Str_PoolCount(t));
    // A context text stored again plainly turns permanent too.
    char* u = Str_Save_Ex(&b, "first in b");
    Str_Save_Ex(nullptr, "first in b");
    EXPECT_EQ(0, b.count);
    Str_Purge_Context(&b);
    EXPECT_EQ(1, Str_PoolCount(u));
}

TEST_F(Contexts, StoringAgainInTheSameContextChangesNothing)
{
    char* t = Str_Save_Ex(&a, "twice in a");
    char* heap = heapCopy("twice in a");
    EXPECT_EQ(t, Str_Store_Ex(&a, heap));  // the handed copy is freed
    Str_Save_Ex(&a, "another in a");
    // Two different texts are held; the repeated one counts once.
    EXPECT_EQ(2, a.count);
    Str_Purge_Context(&a);
    EXPECT_EQ(before, Str_PoolSize());
}

TEST_F(Contexts, PurgingAContextTwiceOrNeverInitialisedDoesNothing)
{
    Str_Save_Ex(&a, "in a");
    Str_Purge_Context(&a);
    long size = Str_PoolSize();
    int live = known_contexts;
    Str_Purge_Context(&a);
    // Zero-filled and never passed to Str_Init_Context, so it must not lower known_contexts.
    StrCtx never{};
    Str_Purge_Context(&never);
    Str_Purge_Context(nullptr);
    EXPECT_EQ(size, Str_PoolSize());
    EXPECT_EQ(live, known_contexts);
    // The remaining contexts are still linked and purge cleanly.
    Str_Save_Ex(&b, "in b");
    Str_Save_Ex(&c, "in c");
    Str_Purge_Context(&c);
    Str_Purge_Context(&b);
    EXPECT_EQ(before, Str_PoolSize());
}

TEST(ToolPool, DeleteFreesNothingAndEmptyTextsAreShared)
{
    char* t = Str_Save_Ex(nullptr, "kept until the pool goes");
    Str_Delete_Ex(nullptr, t);
    Str_Delete_Ex(nullptr, t);
    EXPECT_EQ(1, Str_PoolCount(t));
    EXPECT_STREQ("kept until the pool goes", t);
    EXPECT_EQ(Str_NullStr, Str_Save_Ex(nullptr, ""));
    EXPECT_EQ(Str_NullStr, Str_Store_Ex(nullptr, heapCopy("")));
    char* stored = heapCopy("a fresh heap text");
    // A text new to the pool is adopted as it is: the same pointer comes back, not a copy.
    EXPECT_EQ(stored, Str_Store_Ex(nullptr, stored));
}

TEST(ToolPool, DeletingTheWholePoolReleasesContextTexts)
{
    StrCtx ctx{};
    Str_Init_Context(&ctx, 1);
    Str_Save_Ex(&ctx, "goes with the pool");
    StrTab_Delete();
    EXPECT_EQ(1, ctx.count);  // the links go, the count is left as it was
    EXPECT_EQ(nullptr, ctx.first);
    EXPECT_EQ(0, Str_PoolSize());
    // The context is still registered after the pool has gone; only the purge brings
    // known_contexts down to 0.
    Str_Purge_Context(&ctx);
    EXPECT_EQ(0, known_contexts);
}

TEST(ToolPool, DeleteBeforeAnyPoolIsFatal)
{
    // The statement runs in a process of its own, so deleting the pool there leaves the other
    // tests' pool alone.
    EXPECT_EXIT(
        {
            StrTab_Delete();
            Str_Delete_Ex(nullptr, "never pooled");
        },
        ::testing::ExitedWithCode(2), "No Strings Allocated");
}

TEST(ToolRuntime, InitSwitchesTheProtocolToTheClientBuild)
{
    // Set to false first, so that a true afterwards can only come from the init call.
    KorvadProtocol::dbp_setClientMode(false);
    korvactl_runtime_init();
    EXPECT_TRUE(KorvadProtocol::dbp_getClientMode());
}

}  // namespace
