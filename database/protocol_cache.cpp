// The reply cache of a session: replies sent and not yet acknowledged, kept
// for a resend after a reconnect.
#include "database/protocol.h"

namespace KorvadProtocol {

namespace {

dbp_findSessionHook findSessionHook = nullptr;
dbp_endStreamHook endStreamHook = nullptr;

// A success reply to a File Stream request: its chunk is re-read from the
// file on a resend, so the cache keeps only the position.
bool isStreamReply(const dbp_packet* p)
{
    return p->packetClass == 'A' && p->packetType == 'S' && p->replyClass == 'F' &&
           p->replyType == 'S';
}

}  // namespace

void dbp_setReplyCacheHooks(dbp_findSessionHook findSession, dbp_endStreamHook endStream)
{
    findSessionHook = findSession;
    endStreamHook = endStream;
}

int dbp_cachePacket(dbp_packet* reply, dbp_packetList** head, dbp_packetList** tail,
                    long long position)
{
    if (!reply || !head || !tail) return 0;
    if (isStreamReply(reply)) {
        dbp_arg* chunk = dbp_getArg(reply, 0);
        if (chunk && chunk->kind == 'D' && chunk->value.data) {
            // The bytes belong to the handler; they are not freed here.
            chunk->value.data = nullptr;
            chunk->owned = 0;
            chunk->position = position;
        }
    }
    reply->timeStamp = 0;
    reply->timeDelta = 0;
    dbp_packetList* node = new dbp_packetList{reply, nullptr};
    if (*head) {
        dbp_packetList* last = *tail;
        if (!last)
            for (last = *head; last->next; last = last->next) {}
        last->next = node;
    } else {
        *head = node;
    }
    *tail = node;
    return 1;
}

void dbp_uncachePackets(int ack, dbp_packetList** head, dbp_packetList** tail)
{
    if (!head) return;
    while (*head) {
        dbp_packetList* node = *head;
        dbp_packet* reply = node->packet;
        if (ack >= 0 && reply && reply->sequence >= ack) break;
        if (reply && isStreamReply(reply)) {
            dbp_arg* chunk = dbp_getArg(reply, 0);
            if (chunk && chunk->kind == 'D' && chunk->length < DBP_CHUNK_SIZE && findSessionHook &&
                endStreamHook) {
                // The last chunk of the file has been acknowledged.
                Process* session = findSessionHook(reply->connectionId);
                if (session) endStreamHook(reply, session);
            }
        }
        *head = node->next;
        if (!*head && tail) *tail = nullptr;
        dbp_destroyPacket(reply);
        delete node;
    }
}

dbp_packet* dbp_cachedResponse(int sequence, const dbp_packetList* head)
{
    for (const dbp_packetList* node = head; node; node = node->next) {
        if (!node->packet) continue;
        if (node->packet->sequence == sequence) return node->packet;
        if (node->packet->sequence > sequence) break;
    }
    return nullptr;
}

}  // namespace KorvadProtocol
