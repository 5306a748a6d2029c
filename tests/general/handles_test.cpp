/*
 * Tests the two counts behind counted_ptr and generic_reference: handles keep the shared block
 * alive, and strong references decide when the object goes, or the last handle does if no strong
 * reference was ever taken. Tracked counts live instances, so a test can see the exact step at
 * which its object is deleted, and TearDown checks that none is left or deleted twice. Near the
 * end the global allocation functions are replaced for the whole program, so that a single
 * allocation can be made to fail.
 */
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>

#include "general/counted_ptr.h"

namespace {

// Counts live instances so that a test sees exactly when one goes.
struct Tracked {
    static int alive;
    int value;
    explicit Tracked(int v) : value(v) { ++alive; }
    ~Tracked() { --alive; }
};
int Tracked::alive = 0;

using Ptr = arg::counted_ptr<Tracked>;

class Handles : public ::testing::Test {
protected:
    // The counter is static, so a leak in one test would otherwise carry over into the next.
    void SetUp() override { Tracked::alive = 0; }
    void TearDown() override { EXPECT_EQ(Tracked::alive, 0) << "an object leaked"; }
};

TEST_F(Handles, LastCopyDeletesTheObject)
{
    // The handles live on the heap so that the test decides when each one ends.
    Ptr* a = new Ptr(new Tracked(7));
    Ptr* b = new Ptr(*a);
    EXPECT_EQ(a->handle_references(), 2);
    EXPECT_EQ(a->strong_references(), 2);
    EXPECT_EQ(a->get(), b->get());
    delete a;
    EXPECT_EQ(Tracked::alive, 1);
    EXPECT_EQ((*b)->value, 7);
    EXPECT_EQ(b->handle_references(), 1);
    EXPECT_EQ(b->strong_references(), 1);
    delete b;
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(Handles, SelfAssignmentKeepsCountsAndObject)
{
    Ptr a(new Tracked(1));
    Ptr b(a);
    // Both names mean one handle, so an assignment that released its target before reading the
    // source would read an emptied handle.
    Ptr& alias = a;
    a = alias;
    EXPECT_EQ(a.handle_references(), 2);
    EXPECT_EQ(a.strong_references(), 2);
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(a->value, 1);
    // Assigning a copy of the same object changes nothing either.
    a = b;
    EXPECT_EQ(a.strong_references(), 2);
    EXPECT_EQ(Tracked::alive, 1);
}

TEST_F(Handles, AssignmentReleasesTheOldObjectAndSharesTheNew)
{
    Ptr a(new Tracked(1));
    Ptr b(new Tracked(2));
    a = b;
    EXPECT_EQ(Tracked::alive, 1);  // the first object went with its only reference
    EXPECT_EQ(a->value, 2);
    EXPECT_EQ(b.handle_references(), 2);
    EXPECT_EQ(b.strong_references(), 2);
}

TEST_F(Handles, StrongReleaseWhileAHandleRemains)
{
    // Declared outside the block because this handle must outlive the owner.
    arg::generic_reference* plain;
    {
        Ptr owner(new Tracked(3));
        plain = new arg::generic_reference(owner);  // a handle with no strong reference
        EXPECT_EQ(owner.handle_references(), 2);
        EXPECT_EQ(owner.strong_references(), 1);
    }
    // The owner went: the object is gone, the block stays for the handle.
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_EQ(plain->get(), nullptr);
    EXPECT_EQ(plain->handle_references(), 1);
    delete plain;  // deletes the block; the deleter sees null
}

TEST_F(Handles, DecrementToZeroNullsEveryHandle)
{
    Ptr a(new Tracked(4));
    arg::generic_reference other(a);
    // The only strong reference goes while two handles remain. Both read the pointer from the
    // shared block, so both see null, and their destructors must not delete the object again.
    a.decrement_strong_references();
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(other.get(), nullptr);
    EXPECT_EQ(a.strong_references(), 0);
}

TEST_F(Handles, PlainHandleKeepsObjectUntilLastHandle)
{
    auto* h = new arg::generic_reference(new Tracked(5), &arg::typed_reference<Tracked>::do_delete);
    auto* copy = new arg::generic_reference(*h);
    delete h;
    EXPECT_EQ(Tracked::alive, 1);
    delete copy;
    EXPECT_EQ(Tracked::alive, 0);
}

TEST_F(Handles, SwapChangesNoCounts)
{
    Ptr a(new Tracked(1));
    // The extra handle gives the first object a count of 2 against 1 for the other, so the checks
    // after the swap show that counts stay with their objects.
    Ptr a2(a);
    Ptr b(new Tracked(2));
    Tracked* pa = a.get();
    Tracked* pb = b.get();
    a.swap(b);
    EXPECT_EQ(a.get(), pb);
    EXPECT_EQ(b.get(), pa);
    EXPECT_EQ(a.handle_references(), 1);
    EXPECT_EQ(b.handle_references(), 2);
    EXPECT_EQ(b.strong_references(), 2);
}

TEST_F(Handles, ResetReplacesTheObject)
{
    Ptr a(new Tracked(1));
    a.reset(new Tracked(2));
    EXPECT_EQ(Tracked::alive, 1);
    EXPECT_EQ(a->value, 2);
    a.reset();
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_FALSE(a);
}

TEST_F(Handles, EmptyHandleIsSafe)
{
    Ptr empty;
    Ptr copy(empty);
    EXPECT_EQ(copy.get(), nullptr);
    // The address serves only for ordering and is not dereferenced; an empty handle sorts before
    // it.
    EXPECT_TRUE(empty.less(reinterpret_cast<void*>(1)));
}

}  // namespace

// Replace global new so that one allocation can be made to fail.
namespace {
bool failNextNew = false;
}
// Serves all plain new expressions in the program. The flag is cleared before throwing, so only
// one allocation fails and the test framework can allocate again. A size of zero asks for one byte
// because malloc(0) may return null.
void* operator new(std::size_t n)
{
    if (failNextNew) {
        failNextNew = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc(), so both forms of delete have to hand it to free().
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
TEST_F(Handles, BlockAllocationFailureDestroysTheObject)
{
    // Allocated before the flag is set, or this allocation would be the one to fail.
    Tracked* t = new Tracked(9);
    failNextNew = true;  // the control block's allocation
    // The pointer owns the object even when its constructor throws, so the test must not delete t
    // itself.
    EXPECT_THROW(Ptr p(t), std::bad_alloc);
    EXPECT_EQ(Tracked::alive, 0);
}
}  // namespace
