// Request dispatch, replies and unsolicited messages.
#include "server/protoper.h"

namespace KorvadProtocol {

const char* serverProcessPacket(dbp_packet*, Process*) { return String_Protocol_Error.text; }
const char* db_server_sendPacket(dbp_packet*, Process*, bool) { return String_Not_Connected.text; }
const char* db_server_sendPacket(dbp_packet* packet, Process* session)
{
    return db_server_sendPacket(packet, session, true);
}
const char* serverReturnPacket(dbp_packet* reply, char, char, const char* protocolError,
                               const char*, unsigned, Process*)
{
    dbp_destroyPacket(reply);
    return protocolError;
}
const char* restoreStreamedFileData(dbp_packet*, Process*) { return nullptr; }
const char* db_server_resendCachedPacket(dbp_packet*, Process*, const char*) { return nullptr; }
const char* db_server_broadcastPacket(dbp_packet*, Process*) { return nullptr; }
const char* db_server_sendMessageFrom(const char*, const char*, Process*, Process*) { return nullptr; }
const char* db_server_sendLockAvailableMessage(const char*, int, unsigned, Process*) { return nullptr; }
dbp_packet* serverBadPacket(dbp_packet* prepared, const char* text)
{
    char c = prepared ? prepared->replyClass : '0';
    char t = prepared ? prepared->replyType : '0';
    dbp_destroyPacket(prepared);
    return dbp_errorPacket(c, t, text);
}

} // namespace KorvadProtocol
