#ifndef KORVA_SERVER_PROTOPER_H
#define KORVA_SERVER_PROTOPER_H
// Request dispatch and everything the server sends.
//
// serverProcessPacket checks a request that passed the intake (stale
// requests, repeated requests answered from the reply cache, the handshake
// gate) and hands it to the handler of its class.  Handlers end every
// request with serverReturnPacket and return its result: null, or a
// protocol-level error text that makes the loop end the session.
//
// Numbering: a reply carries sequence = nextReplySeq, which then grows by
// 1; an unsolicited packet (Message, MessageFrom, LockAvailable, the idle
// probe) carries nextReplySeq without changing it.  Every packet carries
// ack = expectedRequestSeq and connectionId = connId.
//
// Ownership: serverReturnPacket takes the reply (it goes into the reply
// cache, or is released); the texts stay the caller's.  The other senders
// leave the packet with the caller.

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Protocol_Reply_Error, 4100, "protocol reply error");
KORVA_CATALOGUE(String_Bad_Last_Packet_Ack, 4101, "BAD lastPacket->ackNumber!");
KORVA_CATALOGUE(String_Incorrect_Challenge, 4102, "ERROR: Incorrect challenge/response");
KORVA_CATALOGUE(String_Unmodified_Client, 4103, "WARNING: Unmodified client connection attempt.");
KORVA_CATALOGUE(String_Unexpected_Packet, 4104, "WARNING: Unexpected packet type received");
KORVA_CATALOGUE(String_Unknown_Request_Failure, 4105, "request failed: unknown exception");
KORVA_CATALOGUE(String_No_Stream_File, 4106, "no file is being streamed");
KORVA_CATALOGUE(String_Stream_Reread_Short, 4107,
                "streamed file changed: its chunk cannot be read again");

// Whether the reply cache holds the request's reply already (its handler
// ran; serving the request again only sends that reply again).
bool serv_requestAnswered(const dbp_packet* request, const Process* session);

// The request's handler, after the checks.  Null, or an error text that
// ends the session.  An exception that escapes a handler fails only that
// request: the client gets an error reply with its brief text.
const char* serverProcessPacket(dbp_packet* request, Process* session);

// Test seam: called with every request just before its handler, inside the
// handler's guard, so a test can make a handler fail by throwing.  Null
// (the default): nothing is called.
typedef void (*RequestFaultHook)(const dbp_packet* request);
void setRequestFaultHook(RequestFaultHook hook);

// Handler of class 'A' (serveradmin.cpp).
const char* serverProcessAdminPacket(dbp_packet* request, Process* session);

// The send step: the message filter ('A','M' and 'A','O' only to sessions
// whose client option "ReceiveBroadcastMessages" is "True"), then numbering
// and sending.  advance: a reply (nextReplySeq grows).  The packet stays
// the caller's.
const char* db_server_sendPacket(dbp_packet* packet, Process* session, bool advance);
const char* db_server_sendPacket(dbp_packet* packet, Process* session);

// Ends a request: sends reply (error flag 0) or an error reply for the
// request carrying protocolError, else operationError.  The reply is kept
// in the reply cache until acknowledged.  Result: protocolError (the
// session ends), or null.  A failed send moves the session into the
// reconnect wait and gives null.
const char* serverReturnPacket(dbp_packet* reply, char requestClass, char requestType,
                               const char* protocolError, const char* operationError,
                               unsigned errorFlag, Process* session);

// Puts the data bytes back into a cached File Stream reply (the cache keeps
// only the file offset the chunk was read from), read again from the
// session's stream file.
const char* restoreStreamedFileData(dbp_packet* cached, Process* session);

// Sends a cached reply again: its data restored, numbered as the next
// reply, and left in the cache (never cached a second time).  A send
// failure moves the session into the reconnect wait with the reason
// "<reasonPrefix>: <send error>" and gives null; a failure to restore the
// data is returned.
const char* db_server_resendCachedPacket(dbp_packet* cached, Process* session,
                                         const char* reasonPrefix);

// Relays a Broadcast request's two texts as a Message to every other
// session with a connection and a connection id, in list order; the first
// send failure stops the relay and is returned.
const char* db_server_broadcastPacket(dbp_packet* request, Process* sender);
// Unsolicited MessageFrom to target: heading, message, the sender's
// connection id (-1 without a sender).  A target without a connection or
// connection id gets nothing.
const char* db_server_sendMessageFrom(const char* heading, const char* message, Process* sender,
                                      Process* target);
// Unsolicited LockAvailable to target: lock name, item number, lock mode.
const char* db_server_sendLockAvailableMessage(const char* lockName, int itemNumber,
                                               unsigned lockMode, Process* target);

// Turns a prepared reply into a failure reply ('A','F') for the request it
// answers, carrying text.  The prepared reply is released; null when the
// failure reply cannot be built.
dbp_packet* serverBadPacket(dbp_packet* prepared, const char* text);

}  // namespace KorvadProtocol

#endif
