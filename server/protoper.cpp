// Request dispatch, replies and unsolicited messages.
#include "server/protoper.h"

#include <cstring>
#include <exception>
#include <string>

#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/KorvaException.h"
#include "general/debug.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "generic/Message.h"
#include "server/serverarchive.h"
#include "server/servercache.h"
#include "server/serverdata.h"
#include "server/serverfile.h"
#include "server/serverindex.h"
#include "server/servermgmt.h"
#include "server/servernotify.h"

namespace KorvadProtocol {

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// strchr also finds the terminating NUL of the list, so without the first test a packet type of
// zero would count as a member of every list.
bool typeIn(char type, const char* letters)
{
    return type != '\0' && std::strchr(letters, type) != nullptr;
}

int serverClock() { return static_cast<int>(ServerTime::timestamp()); }

// What the reply cache keeps of a stream reply in place of its chunk: the
// file offset the chunk was read from (in a text-mode stream it is not the
// count of bytes streamed before it).  Lacking one, that count.
long long chunkOffset(const dbp_packet* reply, const Process* session)
{
    // Worked case for the fallback: with position at 12288 after a 4096-byte chunk, the chunk is
    // recorded at 8192. A reply whose first argument is not of kind 'D' subtracts nothing and
    // records the position itself.
    const long long offset = serverStreamChunkOffset(session);
    if (offset >= 0) return offset;
    const dbp_arg* chunk = dbp_getArg(reply, 0);
    return session->deferredData.position - (chunk && chunk->kind == 'D' ? chunk->length : 0);
}

// "<prefix>: <error>" as the reason of a reconnect wait.
void moveToReconnect(Process* session, const char* prefix, const char* error)
{
    std::string reason = std::string(prefix ? prefix : "") + ": " + (error ? error : "");
    session->setReconnectState(reason.c_str());
}

// The cached reply that a request's ack names, if any.
dbp_packet* cachedReplyFor(const dbp_packet* request, const Process* session)
{
    // The newest cached reply is tried first, which settles most of the range without a search.
    // With its sequence at 12, an ack of 13 names no cached reply, 12 names the tail, and 9 goes
    // on to dbp_cachedResponse. A missing tail, or one without a packet, goes there directly.
    if (session->replyCacheTail && session->replyCacheTail->packet) {
        const dbp_packet* last = session->replyCacheTail->packet;
        if (request->ack > last->sequence) return nullptr;
        if (request->ack == last->sequence) return session->replyCacheTail->packet;
    }
    return dbp_cachedResponse(request->ack, session->replyCacheHead);
}

// The handler of the request's class.  Classes whose handlers this server
// does not have yet are refused like unknown ones.
const char* dispatchByClass(dbp_packet* request, Process* session)
{
    // The handler's result is passed back unchanged: null keeps the session, a text ends it. An
    // unknown class therefore ends the session without any reply being sent from here.
    switch (request->packetClass) {
    case 'A': return serverProcessAdminPacket(request, session);
    case 'B': return serverProcessArchivePacket(request, session);
    case 'N': return serverProcessNotifyPacket(request, session);
    case 'C': return serverProcessCachePacket(request, session);
    case 'D': return serverProcessDataPacket(request, session);
    case 'F': return serverProcessFilePacket(request, session);
    case 'I': return serverProcessIndexPacket(request, session);
    case 'M': return serverProcessMgmtPacket(request, session);
    default: return String_Protocol_Error.text;
    }
}

RequestFaultHook requestFaultHook = nullptr;

// Runs the handler; an exception that escapes it fails only this request.
const char* runHandler(dbp_packet* request, Process* session)
{
    // Both texts are copied into strings declared outside the try block, because a caught
    // exception object, and the text it owns, may be gone once its catch clause ends, while the
    // log line and the error reply below still need them.
    std::string brief;
    std::string full;
    try {
        if (requestFaultHook) requestFaultHook(request);
        return dispatchByClass(request, session);
    } catch (const KorvaException& e) {
        brief = e.what(true);
        full = e.what(false);
    } catch (const std::exception& e) {
        brief = full = e.what();
    } catch (const Message& m) {
        brief = full = m.getText();
    } catch (const char* text) {
        brief = full = text ? text : "";
    } catch (...) {
        brief = full = String_Unknown_Request_Failure.text;
    }
    // Keeps the client's error reply from carrying a blank reason when the exception had no text.
    if (brief.empty()) brief = String_Unknown_Request_Failure.text;
    logger()->write(Debug::Logger::LogAlways, "Exception in request %c%c: %s; %s\n",
                    request->packetClass, request->packetType, full.c_str(),
                    session->getLogDescription().c_str());
    // The text goes in as operationError with protocolError null, so the client gets an error
    // reply and the result is null: the session goes on to its next request.
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr,
                              brief.c_str(), 1, session);
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------

void setRequestFaultHook(RequestFaultHook hook) { requestFaultHook = hook; }

// Applies the same test that serverProcessPacket uses before resending: the ack must name a cached
// reply and that reply must answer the same packet type. A null request or session counts as not
// answered.
bool serv_requestAnswered(const dbp_packet* request, const Process* session)
{
    if (!request || !session) return false;
    const dbp_packet* cached = cachedReplyFor(request, session);
    return cached && cached->replyType == request->packetType;
}

// The order of the checks matters: stale requests are dropped first, repeated ones are answered
// from the cache next, and only what remains meets the handshake gate and then the handler. With
// nextReplySeq at 8, a request with ack 7 is dropped silently, while ack 8 goes on.
const char* serverProcessPacket(dbp_packet* request, Process* session)
{
    if (!request || !session) return String_Protocol_Error.text;

    // Stale: the client has already had the reply this request would get.
    if (request->ack < session->nextReplySeq) return nullptr;

    // Repeated: answered from the reply cache, the handler does not run again.
    dbp_packet* cached = cachedReplyFor(request, session);
    // The type must agree as well as the ack; a request whose ack names a reply to another type is
    // treated as new.
    if (cached && cached->replyType == request->packetType)
        return db_server_resendCachedPacket(cached, session, "serverReturnPacket()");

    // While a challenge is pending, only the 'N' and 'A' types listed here get through, and a
    // failed handshake refuses even those because it is tested first. Case counts: 'A' with 'c'
    // passes, 'A' with 'C' is refused.
    if ((checkHandshake || session->challengeRequired) && session->challengePending) {
        const char* refusal = nullptr;
        if (session->handshakeFailed)
            refusal = String_Incorrect_Challenge.text;
        else if (request->packetClass == 'N' && typeIn(request->packetType, "SACP"))
            refusal = nullptr;
        else if (request->packetClass == 'A' && typeIn(request->packetType, "ycra"))
            refusal = nullptr;
        else if (request->packetClass == 'A' && typeIn(request->packetType, "CRA"))
            refusal = String_Unmodified_Client.text;
        else
            refusal = String_Unexpected_Packet.text;
        // The specific reason goes to the log only; the caller gets the general protocol error,
        // which ends the session.
        if (refusal) {
            logger()->writeLn(Debug::Logger::LogAlways, "%s", refusal);
            return String_Protocol_Error.text;
        }
    }
    return runHandler(request, session);
}

// ---- sending ----------------------------------------------------------------

const char* db_server_sendPacket(dbp_packet* packet, Process* session, bool advance)
{
    if (!packet) return String_Protocol_Error.text;
    // This filter comes before the connection check, so a message that the session did not ask for
    // is dropped as a success, not reported as unconnected. A missing option means no, and the
    // comparison is exact: "true" does not pass.
    if (packet->packetClass == 'A' && (packet->packetType == 'M' || packet->packetType == 'O')) {
        if (!session) return nullptr;
        auto it = session->clientOptions.find("ReceiveBroadcastMessages");
        if (it == session->clientOptions.end() || it->second != "True") return nullptr;
    }
    if (!session || !session->stream) return String_Not_Connected.text;
    // Numbers are stamped at each send, so one packet can go to several sessions or be sent again.
    // With nextReplySeq at 7, a reply leaves as 7 and the counter becomes 8; an unsolicited packet
    // then leaves as 8, and so does the next reply. The counter grows before dbp_sendPacket, so a
    // failed send uses up its number too.
    packet->sequence = session->nextReplySeq;
    if (advance) session->nextReplySeq++;
    packet->ack = session->expectedRequestSeq;
    packet->connectionId = session->connId;
    return dbp_sendPacket(packet, session->stream);
}

const char* db_server_sendPacket(dbp_packet* packet, Process* session)
{
    return db_server_sendPacket(packet, session, true);
}

const char* serverReturnPacket(dbp_packet* reply, char requestClass, char requestType,
                               const char* protocolError, const char* operationError,
                               unsigned errorFlag, Process* session)
{
    // Without a session nothing can be sent, but the reply is still released, as ownership was
    // handed over, and the result is never null.
    if (!session) {
        dbp_destroyPacket(reply);
        return protocolError ? protocolError : String_Protocol_Error.text;
    }
    if (errorFlag == 0 && reply) {
        // Sending must precede caching, because the send stamps the sequence under which the
        // cached reply is later looked up. The reply is cached even when the send failed, so that
        // it can be sent again after a reconnect.
        const char* sent = db_server_sendPacket(reply, session, true);
        dbp_cachePacket(reply, &session->replyCacheHead, &session->replyCacheTail,
                        chunkOffset(reply, session));
        if (sent) {
            moveToReconnect(session, "serverReturnPacket()", sent);
            return nullptr;
        }
        if (session->deferredKind == DeferredFileStream && session->pushStream &&
            session->parkedRequest) {
            // The next pushed chunk must pass the stale-request check.
            if (session->parkedRequest->ack == reply->sequence) {
                // Example: the chunk just sent had sequence 7, so nextReplySeq is now 8. The
                // parked request still has ack 7 and would be dropped as stale when served again;
                // raised to 8 it passes.
                session->parkedRequest->ack++;
                return nullptr;
            }
            return String_Bad_Last_Packet_Ack.text;
        }
        return nullptr;
    }
    // Reached with error flag 0 only when there is no reply to send. The general text replaces
    // whatever the caller passed, so the session ends.
    if (errorFlag == 0) protocolError = String_Protocol_Reply_Error.text;

    dbp_destroyPacket(reply);
    // protocolError wins over operationError in the reply, and it alone decides the result: with
    // only operationError set, the client is told of the failure and the session continues.
    dbp_packet* failure =
        dbp_errorPacket(requestClass, requestType, protocolError ? protocolError : operationError);
    if (!failure) return protocolError;
    const char* sent = db_server_sendPacket(failure, session, true);
    dbp_cachePacket(failure, &session->replyCacheHead, &session->replyCacheTail,
                    session->deferredData.position);
    // A failed send takes precedence over protocolError: null is returned, so the session stays in
    // the reconnect wait instead of being ended.
    if (sent) {
        moveToReconnect(session, "serverReturnPacket error packet failed", sent);
        return nullptr;
    }
    return protocolError;
}

const char* restoreStreamedFileData(dbp_packet* cached, Process* session)
{
    if (!cached || !session) return nullptr;
    // Only a File Stream reply needs its bytes read back; for other packets null means there is
    // nothing to restore, not a failure.
    if (!(cached->packetClass == 'A' && cached->packetType == 'S' && cached->replyClass == 'F' &&
          cached->replyType == 'S'))
        return nullptr;
    dbp_arg* chunk = dbp_getArg(cached, 0);
    if (!chunk || chunk->kind != 'D') return nullptr;
    if (chunk->owned && chunk->value.data) return nullptr;  // restored before and still whole
    DBFILE* file = session->deferredData.streamFile;
    if (!file) return String_No_Stream_File.text;
    const int length = chunk->length;
    if (const char* error = db_fseek(file, chunk->position)) return error;
    char* data = dbp_newData(length);
    int got = 0;
    if (const char* error = db_fread(file, length, data, &got)) {
        dbp_disposeData(data);
        return error;
    }
    // The chunk's length was fixed when it was first sent, so fewer bytes cannot stand in for it.
    // The buffer is still this function's own here and must be released.
    if (got != length) {
        dbp_disposeData(data);
        return String_Stream_Reread_Short.text;
    }
    // The packet takes over the buffer only after a complete read, so a failure above leaves the
    // cached reply as it was. Marking it owned also lets the next resend skip the file.
    chunk->value.data = data;
    chunk->owned = 1;
    return nullptr;
}

const char* db_server_resendCachedPacket(dbp_packet* cached, Process* session,
                                         const char* reasonPrefix)
{
    if (!cached || !session) return String_Protocol_Error.text;
    if (const char* error = restoreStreamedFileData(cached, session)) return error;
    // The cached packet is stamped afresh, so its sequence in the cache changes to the new number,
    // which cachedReplyFor compares from then on. A restore error returns before this point and
    // uses up no number.
    const char* sent = db_server_sendPacket(cached, session, true);
    if (sent)
        moveToReconnect(session, reasonPrefix ? reasonPrefix : "resend of a cached reply", sent);
    return nullptr;
}

// ---- unsolicited packets ------------------------------------------------------

const char* db_server_broadcastPacket(dbp_packet* request, Process* sender)
{
    // Both start null so that the failure path can pass heading to Str_Destroy whichever of the
    // two copies failed.
    char* heading = nullptr;
    char* message = nullptr;
    if (!dbp_getStringArgCopy(request, 0, &heading) ||
        !dbp_getStringArgCopy(request, 1, &message)) {
        Str_Destroy(heading);
        return String_Protocol_Argument_Error.text;
    }
    dbp_packet* packet = dbp_returnPacket('A', 'M', '0', '0', serverClock(), 0, 2);
    bool built = dbp_addStringArg(packet, heading) && dbp_addStringArg(packet, message);
    Str_Destroy(heading);
    Str_Destroy(message);
    if (!built) {
        dbp_destroyPacket(packet);
        return String_Protocol_Argument_Error.text;
    }
    const char* result = nullptr;
    for (Process* p = procs.head; p && !result; p = p->next) {
        if (p == sender || !p->stream || p->connId == -1) continue;
        // One packet serves all targets, since each send overwrites its numbers and connection id.
        // Sessions that did not opt in to messages give null here, so they do not stop the relay.
        result = db_server_sendPacket(packet, p, false);
    }
    dbp_destroyPacket(packet);
    return result;
}

// A null result does not prove delivery: the target may have no connection, or the send step may
// have filtered the message out by the client's option.
const char* db_server_sendMessageFrom(const char* heading, const char* message, Process* sender,
                                      Process* target)
{
    if (!target || !target->stream || target->connId == -1) return nullptr;
    dbp_packet* packet = dbp_returnPacket('A', 'O', '0', '0', serverClock(), 0, 3);
    if (!dbp_addStringArg(packet, heading) || !dbp_addStringArg(packet, message) ||
        !dbp_addIntegerArg(packet, sender ? sender->connId : -1)) {
        dbp_destroyPacket(packet);
        return String_Protocol_Argument_Error.text;
    }
    const char* result = db_server_sendPacket(packet, target, false);
    dbp_destroyPacket(packet);
    return result;
}

// Type 'K' is not covered by the message filter, so the notice is sent whatever the target's
// "ReceiveBroadcastMessages" option says. It is sent without advancing nextReplySeq and is not
// cached, so it is not resent.
const char* db_server_sendLockAvailableMessage(const char* lockName, int itemNumber,
                                               unsigned lockMode, Process* target)
{
    if (!target || !target->stream || target->connId == -1) return nullptr;
    dbp_packet* packet = dbp_returnPacket('A', 'K', '0', '0', serverClock(), 0, 3);
    if (!dbp_addStringArg(packet, lockName) || !dbp_addIntegerArg(packet, itemNumber) ||
        !dbp_addIntegerArg(packet, static_cast<int>(lockMode))) {
        dbp_destroyPacket(packet);
        return String_Protocol_Argument_Error.text;
    }
    const char* result = db_server_sendPacket(packet, target, false);
    dbp_destroyPacket(packet);
    return result;
}

dbp_packet* serverBadPacket(dbp_packet* prepared, const char* text)
{
    if (!prepared) return nullptr;
    // Class and type must be copied out before the prepared reply is destroyed; the failure reply
    // needs them to name the request it answers.
    const char requestClass = prepared->replyClass;
    const char requestType = prepared->replyType;
    dbp_destroyPacket(prepared);
    return dbp_errorPacket(requestClass, requestType, text);
}

}  // namespace KorvadProtocol
