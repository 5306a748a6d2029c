// Item-lock annotations and their conflicts, and the bookkeeping of lock
// requests and lock-available notices.
#include "database/dblocks.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "database/LockRequest.h"
#include "support/session_fixture.h"

namespace {

using namespace KorvadProtocol;

// The first tests check plain values: annotation texts taken apart and put together, the conflict
// rule, and the sort order of requests and items. The rest drive the notice path. addLockRequest
// queues a waiting connection under an item, flagLockAvailable marks the item if someone waits for
// it, and sendAllLockAvailableMessages passes the marked items to the session hook, which here
// records the texts. Queue and marks are static tables shared by the whole process, so the fixture
// empties them around each test.
TEST(StructuredAnnotation, ParsesAndComposes)
{
    // After C++ unescaping the text holds a\:b and s\\1. A backslash protects the character after
    // it, giving a:b and s\1, while the unescaped second colon in t:9 stays part of the value.
    const StructuredAnnotation full("Obj:12 Attr:a\\:b Session:s\\\\1 Tomcat:t:9");
    EXPECT_EQ(full.objNumber(), 12);
    EXPECT_EQ(full.attrName(), "a:b");
    EXPECT_EQ(full.sessionID(), "s\\1");
    EXPECT_EQ(full.tomcatID(), "t:9");
    EXPECT_TRUE(full.isObjectLock() && full.isAttributeLock() && full.isSessionLock());

    // The empty fourth value leaves no Tomcat part in the text, and parsing that text again gives
    // the empty value back.
    const StructuredAnnotation made(12, "a:b", "s\\1", "");
    EXPECT_EQ(made.getString(), "Obj:12 Attr:a\\:b Session:s\\\\1");
    const StructuredAnnotation back(made.getString());
    EXPECT_EQ(back.attrName(), "a:b");
    EXPECT_EQ(back.sessionID(), "s\\1");
    EXPECT_EQ(back.tomcatID(), "");

    const StructuredAnnotation plain("any text at all");
    EXPECT_FALSE(plain.isObjectLock() || plain.isAttributeLock() || plain.isSessionLock());
    // A number that cannot be read becomes 0, and the conflict table below shows that object 0
    // conflicts with nothing, not even itself.
    EXPECT_EQ(StructuredAnnotation("Obj:x").objNumber(), 0);
}

TEST(StructuredAnnotation, Conflicts)
{
    // A lock on a whole object collides with a lock on one of its attributes, whichever came
    // first. Two attribute locks collide only on the same attribute, and differing sessions do not
    // prevent that.
    struct Case {
        const char* existing;
        const char* requested;
        bool conflict;
    } cases[] = {
        {"Obj:12", "Obj:12 Attr:Text", true},
        {"Obj:12 Attr:Text", "Obj:12", true},
        {"Obj:12", "Obj:12", true},
        {"Obj:12 Attr:Text", "Obj:12 Attr:Text", true},
        {"Obj:12 Attr:Text", "Obj:12 Attr:Title", false},
        {"Obj:12", "Obj:13", false},
        {"Obj:12 Attr:Text Session:a", "Obj:12 Attr:Text Session:b", true},
        {"Obj:0", "Obj:0", false},
        {"free text", "free text", false},
        {"Obj:12", "free text", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(objectAttrLockConflict(c.existing, c.requested), c.conflict)
            << c.existing << " / " << c.requested;
}

TEST(LockRequestOrder, ModeZeroFirstAndOtherModesOne)
{
    std::set<LockRequest> set;
    set.insert(LockRequest(1, 7));
    set.insert(LockRequest(2, 7));  // equal to the mode-1 request: kept out
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(set.begin()->mode(), 1u);
    // Mode 0 is a separate entry for the same connection, so one connection can wait in mode 0 and
    // in one other mode at once.
    set.insert(LockRequest(0, 7));
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.begin()->mode(), 0u);
    // The display name is no part of an item's identity. The path decides before the number: /a
    // with 9 sorts before /ab with 0.
    EXPECT_TRUE(LockIndex("/a", 1, "x") == LockIndex("/a", 1, "other name"));
    EXPECT_TRUE(LockIndex("/a", 9, "") < LockIndex("/ab", 0, ""));
    EXPECT_TRUE(LockIndex("/a", 1, "") < LockIndex("/a", 2, ""));
}

// Records the notices sent; sends to the connection ids in `broken` fail.
class NoticeHooks : public korvatest::TestSessionHooks {
public:
    std::vector<std::string> sent;
    std::vector<int> broken;
    const char* sendLockAvailable(const char* name, int item, unsigned mode,
                                  Process* target) override
    {
        // A failing send returns before the recording, so `sent` holds delivered notices only.
        for (int id : broken)
            if (target->connId == id) return "send failed";
        sent.push_back(std::to_string(target->connId) + ":" + name + ":" + std::to_string(item) +
                       ":" + std::to_string(mode));
        return nullptr;
    }
};

class Notices : public ::testing::Test {
protected:
    void SetUp() override
    {
        LockRequest::getRequests().clear();
        LockIndex::getAvailableRequestedLocks().clear();
        // Only connections 1 to 3 exist; a request from another id has no session to be told.
        hooks.sessions = {&s1, &s2, &s3};
    }
    void TearDown() override
    {
        LockRequest::getRequests().clear();
        LockIndex::getAvailableRequestedLocks().clear();
    }
    NoticeHooks hooks;
    Process s1{1}, s2{2}, s3{3};
    LockIndex item{"/data/item.", 0, "Item"};
};

TEST_F(Notices, FlagsOnlyWhereSomebodyWaits)
{
    item.flagLockAvailable(true, 0);
    EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
    LockRequest(0, 1).addLockRequest(item);
    // False means partly available, which is enough here because the waiter asked for mode 0.
    item.flagLockAvailable(false, 0);
    EXPECT_EQ(LockIndex::getAvailableRequestedLocks().size(), 1u);
    item.flagLockUnavailable();
    EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
    EXPECT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_TRUE(hooks.sent.empty());
}

TEST_F(Notices, PartialAvailabilityTellsModeZeroOnly)
{
    LockRequest(0, 1).addLockRequest(item);
    LockRequest(2, 2).addLockRequest(item);
    item.flagLockAvailable(false, 0);
    EXPECT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(hooks.sent, std::vector<std::string>{"1:Item:0:0"});
    // Connection 1 is not told again, because its request was used up by the first notice. Full
    // availability now reaches the mode 2 waiter, and the item's entry goes with its last request.
    item.flagLockAvailable(true, 0);
    EXPECT_EQ(LockIndex::sendAllLockAvailableMessages(), nullptr);
    EXPECT_EQ(hooks.sent, (std::vector<std::string>{"1:Item:0:0", "2:Item:0:2"}));
    EXPECT_TRUE(LockRequest::getRequests().empty());
}

TEST_F(Notices, AvailableToOneSessionTellsOnlyIt)
{
    LockRequest(0, 1).addLockRequest(item);
    LockRequest(1, 2).addLockRequest(item);
    // The second argument limits the notice to one connection id; the 0 used elsewhere addresses
    // every waiter.
    item.flagLockAvailable(true, 2);
    LockIndex::sendAllLockAvailableMessages();
    EXPECT_EQ(hooks.sent, std::vector<std::string>{"2:Item:0:1"});
    EXPECT_EQ(LockRequest::getRequests().at(item).size(), 1u);
}

TEST_F(Notices, EndedAndBrokenWaitersDoNotHoldBackOthers)
{
    LockIndex other{"/data/other.", 4, "Other"};
    LockRequest(0, 1).addLockRequest(item);
    LockRequest(0, 9).addLockRequest(item);  // no such session: dropped
    LockRequest(0, 1).addLockRequest(other);
    LockRequest(0, 3).addLockRequest(other);
    hooks.broken = {1};
    item.flagLockAvailable(true, 0);
    other.flagLockAvailable(true, 0);
    // The failure is still returned after the remaining notices have gone out.
    EXPECT_STREQ(LockIndex::sendAllLockAvailableMessages(), "send failed");
    // The broken session's requests are gone, the others were told.
    EXPECT_EQ(hooks.sent, std::vector<std::string>{"3:Other:4:0"});
    EXPECT_TRUE(LockRequest::getRequests().empty());
    EXPECT_TRUE(LockIndex::getAvailableRequestedLocks().empty());
}

}  // namespace
