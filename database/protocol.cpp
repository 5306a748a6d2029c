// Packets in memory and on the wire.  (Being filled in.)
#include "database/protocol.h"

namespace KorvadProtocol {

int KDBP_PROTOCOL_MAJOR = 10;
int KDBP_PROTOCOL_MINOR = 3;

const char* const packetFormat = "P%d,%d,%d,%c%c%c%c,%d,%d,%u\n";
const char* const int64format = "%lld";
const char* const int64ArgDebugFormatString = " L(%lld)";

dbp_packet* dbp_returnPacket(char, char, char, char, int, int, unsigned) { return nullptr; }
dbp_packet* dbp_successPacket(const dbp_packet*, unsigned) { return nullptr; }
dbp_packet* dbp_errorPacket(char, char, const char*) { return nullptr; }
dbp_arg* dbp_addArg(dbp_packet*) { return nullptr; }
int dbp_addIntegerArg(dbp_packet*, int) { return 0; }
int dbp_addInteger64Arg(dbp_packet*, long long) { return 0; }
int dbp_addStringArg(dbp_packet*, const char*) { return 0; }
int dbp_addDataArg(dbp_packet*, int, char*, unsigned) { return 0; }
char* dbp_newData(int length) { return new char[length > 0 ? length : 1]; }
void dbp_disposeData(char* bytes) { delete[] bytes; }
dbp_arg* dbp_getArg(const dbp_packet*, unsigned) { return nullptr; }
int dbp_getIntegerArg(const dbp_packet*, unsigned, int*) { return 0; }
int dbp_getInteger64Arg(const dbp_packet*, unsigned, long long*) { return 0; }
int dbp_getDataArgLength(const dbp_packet*, unsigned, int*) { return 0; }
int dbp_getDataArg(const dbp_packet*, unsigned, char*) { return 0; }
int dbp_getDataArgPtr(const dbp_packet*, unsigned, char**, unsigned) { return 0; }
int dbp_getStringArgCopy(const dbp_packet*, unsigned, char**) { return 0; }
int dbp_getStringArg(const dbp_packet*, unsigned, char**) { return 0; }
char* dbp_stringValue(dbp_arg*) { return nullptr; }
const char* dbp_getErrorMessage(dbp_packet*) { return String_Protocol_Error.text; }
int dbp_integerArgSize(int) { return 13; }
int dbp_stringArgSize(int length) { return length + 14; }
int getMinimumPacketSize() { return 18; }
int dbp_destroyPacket(dbp_packet*) { return 1; }
const char* dbp_sendPacket(dbp_packet*, IPC*) { return String_Protocol_Error.text; }
const char* dbp_receivePacket(IPC*, dbp_packet** out) { if (out) *out = nullptr; return String_Protocol_Error.text; }
const char* dbp_getchar(IPC*, int*, int*) { return String_Protocol_Error.text; }
void dbp_setClientMode(bool) {}
void dbp_getClassAndType(char, char, const char** c, const char** t) { if (c) *c = "Unknown"; if (t) *t = "Unknown"; }
void dbp_printPacket(const dbp_packet*) {}
void dbp_setReplyCacheHooks(dbp_findSessionHook, dbp_endStreamHook) {}
int dbp_cachePacket(dbp_packet*, dbp_packetList**, dbp_packetList**, long long) { return 0; }
void dbp_uncachePackets(int, dbp_packetList**, dbp_packetList**) {}
dbp_packet* dbp_cachedResponse(int, const dbp_packetList*) { return nullptr; }
unsigned hexEncode(const char*, unsigned, char* out, unsigned outSize) { if (out && outSize) *out = 0; return 0; }
int createHandshakeKey(char* out, int outSize) { if (out && outSize > 0) *out = 0; return 0; }
void encodeChallengeStr(char*, unsigned, const char*, const char*, bool) {}
const char* loadHandshakeKeys() { return nullptr; }
bool handshakeAnswersEqual(const char*, const char*) { return false; }
int createAnsweredHandshakeKey(char*, int, const char*, bool, char*, unsigned) { return 0; }

}  // namespace KorvadProtocol
