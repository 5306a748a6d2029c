// The reply cache of a session, with the server core's two back-calls
// supplied by the test.
#include <gtest/gtest.h>
#include <vector>

#include "database/protocol.h"

using namespace KorvadProtocol;

namespace {

// Stands for a session; the cache only passes its address through.
struct FakeSession {
    // The key findSession matches on, the same number a cached reply carries in its connectionId.
    int connectionId;
    // Cleared by the first endStream call, so a later call for the same session changes neither
    // closes nor closedSequences.
    bool streaming;
    int closes;
    std::vector<int> closedSequences;
    FakeSession(int id, bool isStreaming) : connectionId(id), streaming(isStreaming), closes(0) {}
};

// Borrowed pointers to locals of a test body, valid only until that body returns.
std::vector<FakeSession*> sessions;

// Gives the address of the matching FakeSession in the form the cache expects. An id that is not
// in the list gives null, the answer a gone session would give.
Process* findSession(int connectionId)
{
    for (FakeSession* s : sessions) {
        if (s->connectionId == connectionId) return reinterpret_cast<Process*>(s);
    }
    return nullptr;
}

// Turns the address back into the FakeSession that findSession disguised. The sequence is noted so
// that a test can tell which reply's acknowledgement ended the stream.
void endStream(dbp_packet* reply, Process* session)
{
    FakeSession* s = reinterpret_cast<FakeSession*>(session);
    if (!s->streaming) return;
    s->streaming = false;
    s->closes++;
    s->closedSequences.push_back(reply->sequence);
}

class ReplyCache : public ::testing::Test {
protected:
    void SetUp() override { dbp_setReplyCacheHooks(findSession, endStream); }
    void TearDown() override
    {
        // A sequence of -1 empties the whole cache, so replies a test left behind are released
        // before the next test starts.
        dbp_uncachePackets(-1, &head, &tail);
        dbp_setReplyCacheHooks(nullptr, nullptr);
        sessions.clear();
    }

    dbp_packet* cacheReply(int sequence, int connectionId = 1)
    {
        // The times 5 and 6 are not zero so that the append test can see them cleared.
        dbp_packet* p = dbp_returnPacket('A', 'S', 'F', 'O', 5, 6, 1);
        p->sequence = sequence;
        p->connectionId = connectionId;
        dbp_addIntegerArg(p, sequence);
        // From here the list owns the packet. The returned pointer is for inspection and must not
        // be used once the entry has been uncached.
        EXPECT_EQ(1, dbp_cachePacket(p, &head, &tail, 0));
        return p;
    }

    // A File Stream reply whose chunk points into the handler's buffer.
    dbp_packet* cacheStreamReply(int sequence, int chunkBytes, long long position,
                                 int connectionId = 1)
    {
        dbp_packet* p = dbp_returnPacket('A', 'S', 'F', 'S', 5, 6, 1);
        p->sequence = sequence;
        p->connectionId = connectionId;
        // The final 0 leaves the bytes with the fixture. The packet must not free them, since they
        // lie inside the fixture object.
        dbp_addDataArg(p, chunkBytes, handlerBuffer, 0);
        EXPECT_EQ(1, dbp_cachePacket(p, &head, &tail, position));
        return p;
    }

    // Walks from head through next, so it also shows that the links are in order.
    std::vector<int> sequences() const
    {
        std::vector<int> all;
        for (const dbp_packetList* n = head; n; n = n->next) all.push_back(n->packet->sequence);
        return all;
    }

    dbp_packetList* head = nullptr;
    dbp_packetList* tail = nullptr;
    // One full chunk long, so every length the tests declare stays inside it.
    char handlerBuffer[DBP_CHUNK_SIZE] = {};
};

TEST_F(ReplyCache, AppendsInOrderAndClearsTheTimeFields)
{
    EXPECT_EQ(0, dbp_cachePacket(nullptr, &head, &tail, 0));
    dbp_packet* stray = dbp_returnPacket('A', 'S', 'F', 'O', 0, 0, 0);
    EXPECT_EQ(0, dbp_cachePacket(stray, nullptr, &tail, 0));
    // A refused packet stays with the caller, who has to destroy it.
    dbp_destroyPacket(stray);

    dbp_packet* first = cacheReply(3);
    cacheReply(4);
    dbp_packet* last = cacheReply(5);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), sequences());
    EXPECT_EQ(first, head->packet);
    EXPECT_EQ(last, tail->packet);
    EXPECT_EQ(0, first->timeStamp);
    EXPECT_EQ(0, first->timeDelta);
}

TEST_F(ReplyCache, AcknowledgementDropsEverythingBelowIt)
{
    for (int s = 10; s <= 14; ++s) cacheReply(s);
    // The acknowledged number itself stays: 10 removes nothing from 10 to 14, 13 leaves 13 and 14,
    // and 15 empties the list.
    dbp_uncachePackets(10, &head, &tail);
    EXPECT_EQ((std::vector<int>{10, 11, 12, 13, 14}), sequences());
    dbp_uncachePackets(13, &head, &tail);
    EXPECT_EQ((std::vector<int>{13, 14}), sequences());
    dbp_uncachePackets(15, &head, &tail);
    EXPECT_EQ(nullptr, head);
    EXPECT_EQ(nullptr, tail);

    // Appending after emptying starts a fresh list.
    cacheReply(20);
    cacheReply(21);
    dbp_uncachePackets(-1, &head, &tail);
    EXPECT_EQ(nullptr, head);
    EXPECT_EQ(nullptr, tail);
}

TEST_F(ReplyCache, LookupFindsOnlyCachedNumbersAndStopsAtALargerOne)
{
    EXPECT_EQ(nullptr, dbp_cachedResponse(1, nullptr));
    dbp_packet* two = cacheReply(2);
    cacheReply(4);
    cacheReply(9);  // out of order on purpose: the walk must stop at 4
    EXPECT_EQ(two, dbp_cachedResponse(2, head));
    EXPECT_EQ(nullptr, dbp_cachedResponse(3, head));
    EXPECT_EQ(nullptr, dbp_cachedResponse(1, head));
    cacheReply(6);
    // 6 is cached but stands behind 9. The walk reaches 9, sees a larger number and gives up.
    EXPECT_EQ(nullptr, dbp_cachedResponse(6, head));
    EXPECT_EQ(4u, sequences().size());  // lookups leave the cache alone
}

TEST_F(ReplyCache, StreamReplyKeepsOnlyItsPosition)
{
    dbp_packet* p = cacheStreamReply(1, 100, 12345);
    dbp_arg* chunk = dbp_getArg(p, 0);
    EXPECT_EQ(nullptr, chunk->value.data);  // the handler's bytes are not kept, nor freed
    EXPECT_EQ(12345, chunk->position);
    EXPECT_EQ(100, chunk->length);
    EXPECT_EQ(0, p->timeStamp);
    EXPECT_EQ(0, p->timeDelta);
}

TEST_F(ReplyCache, AcknowledgedLastChunkEndsTheStreamOnce)
{
    FakeSession session(1, true);
    sessions.push_back(&session);
    cacheStreamReply(1, DBP_CHUNK_SIZE, DBP_CHUNK_SIZE);
    // One byte short of a full chunk, which marks the end of the file.
    cacheStreamReply(2, DBP_CHUNK_SIZE - 1, 2 * DBP_CHUNK_SIZE - 1);
    cacheReply(3);

    dbp_uncachePackets(2, &head, &tail);  // a full chunk: the stream goes on
    EXPECT_EQ(0, session.closes);
    EXPECT_TRUE(session.streaming);

    dbp_uncachePackets(3, &head, &tail);  // the short one was the last
    EXPECT_EQ(1, session.closes);
    EXPECT_EQ((std::vector<int>{2}), session.closedSequences);
    EXPECT_EQ((std::vector<int>{3}), sequences());
}

TEST_F(ReplyCache, StreamReplyOfAGoneSessionIsSimplyFreed)
{
    FakeSession other(8, true);
    sessions.push_back(&other);
    // No session has id 7, so the reply is freed and session 8 must stay untouched.
    cacheStreamReply(1, 10, 10, /*connectionId=*/7);
    dbp_uncachePackets(-1, &head, &tail);
    EXPECT_EQ(0, other.closes);
    EXPECT_EQ(nullptr, head);

    dbp_setReplyCacheHooks(nullptr, nullptr);  // no server core at all
    // Session 8 is listed and streaming, yet with the hooks removed nothing can reach it.
    cacheStreamReply(1, 10, 10, 8);
    dbp_uncachePackets(-1, &head, &tail);
    EXPECT_EQ(0, other.closes);
}

}  // namespace
