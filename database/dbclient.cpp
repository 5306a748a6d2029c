// The client end of the packet protocol (first cut: connection set-up not yet wired).
#include "database/dbclient.h"

#include "general/ProductVersionID.h"
#include "general/ipc.h"

int client_connid = -1;
int serverproto_major = 0;
int serverproto_minor = 0;

namespace KorvadProtocol {

bool isAdminMessagePacket(const dbp_packet* p) {
    return p && p->packetClass == 'A' &&
           (p->packetType == 'M' || p->packetType == 'O' || p->packetType == 'K');
}
void db_client_setTlsSetup(ClientTlsSetup*) {}

DbClient::DbClient()
    : ownVersion_(new ProductVersionID()), connid_(&ownConnid_), protoMajor_(&ownProtoMajor_),
      protoMinor_(&ownProtoMinor_), version_(ownVersion_) {}
DbClient::DbClient(ProcessTag)
    : connid_(&::client_connid), protoMajor_(&::serverproto_major),
      protoMinor_(&::serverproto_minor), version_(&::korvadVersionID) {}
DbClient::~DbClient() { closeConnection(); delete ownVersion_; }
DbClient& DbClient::process() { static DbClient* p = new DbClient(ProcessTag{}); return *p; }
void DbClient::closeConnection() { ipcDeleteAndNull(&ipc_); }
bool DbClient::usable() const { return false; }
const char* DbClient::connect(unsigned short, const char*, const char*, const char*, int,
                              UnableToReconnectFn) { return String_Client_Server_Not_Found.text; }
const char* DbClient::connectOnce(unsigned short, const char*, const char*, const char*, int, bool,
                                  UnableToReconnectFn, char**) { return String_Client_Server_Not_Found.text; }
bool DbClient::connected() const { return false; }
int DbClient::disconnect() { return 0; }
const char* DbClient::sendPacket(dbp_packet*, bool) { return String_Client_Not_Connected.text; }
const char* DbClient::receivePacket(dbp_packet** out) { if (out) *out = nullptr; return String_Client_Not_Connected.text; }
const char* DbClient::receivePacket(dbp_packet** out, unsigned) { return receivePacket(out); }
const char* DbClient::getResponse(dbp_packet**) { return String_Client_Not_Connected.text; }
const char* DbClient::sendAndReceivePacket(dbp_packet**) { return String_Client_Not_Connected.text; }
const char* DbClient::takeUnsolicited(dbp_packet** out) { if (out) *out = nullptr; return nullptr; }
const char* DbClient::receiveUnsolicited(dbp_packet** out, int) { if (out) *out = nullptr; return String_Client_Not_Connected.text; }
bool DbClient::cachePacket(dbp_packet*, long long) { return false; }
void DbClient::uncachePackets(int) {}
void DbClient::cacheCleanup() {}
int DbClient::cachedCount() const { return 0; }
const char* DbClient::auth(const char*) { return String_Client_Not_Connected.text; }
const char* DbClient::fullAuth(const std::string&) { return String_Client_Not_Connected.text; }
const char* DbClient::getServerOption(const char*, char**) { return String_Client_Not_Connected.text; }
const char* DbClient::setServerOption(const char*, const char*) { return String_Client_Not_Connected.text; }
const char* DbClient::setChallengeResponse(const char*, const char*) { return String_Client_Not_Connected.text; }
const char* DbClient::setClientOption(const char*, bool) { return String_Client_Not_Connected.text; }
const char* DbClient::sendBroadcastMessage(const char*) { return String_Client_Not_Connected.text; }
const char* DbClient::sendLockRequest(const char*, const char*, const char*, int, unsigned, const char*, unsigned) { return String_Client_Not_Connected.text; }
const char* DbClient::getNotificationSettings(bool&, bool&, std::string&, std::string&) { return String_Client_Not_Connected.text; }
const char* DbClient::unableToReconnect(const char* e) { return e; }
const char* DbClient::reconnectLoop(bool) { return String_Client_Not_Connected.text; }
const char* DbClient::resendCached() { return nullptr; }
const char* DbClient::readOne(dbp_packet** out, bool) { *out = nullptr; return String_Client_Not_Connected.text; }

}  // namespace KorvadProtocol
