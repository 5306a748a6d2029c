#ifndef KORVA_DATABASE_PROTOCOL_H
#define KORVA_DATABASE_PROTOCOL_H
// The packet protocol: packets in memory, their text form on the wire, the
// sender and the incremental receiver, the log form of a packet, the reply
// cache of a session and the helpers of the challenge-response handshake.
//
// Ownership: a packet owns its arguments.  A string argument's text belongs
// to its packet (one block holds the packet, its argument slots and the
// first texts; texts that do not fit go to further blocks of the packet);
// it lives until the packet is destroyed.  A data argument owns its bytes only
// while its `owned` bit is set.  Data blocks come from dbp_newData and go back
// through dbp_disposeData.  A packet belongs to whoever made it until it is
// sent; sending never changes it.  Packets handed to the reply cache belong to
// the cache from then on.

#include <cstddef>

#include "general/catalogue.h"

class IPC;

namespace KorvadProtocol {

class Process;  // a session of the server core

KORVA_CATALOGUE(String_Protocol_Error, 2001, "database protocol error");
KORVA_CATALOGUE(String_Protocol_Packet_Too_Large, 2003,
                "packet larger than this connection allows");
KORVA_CATALOGUE(String_Protocol_HandshakeKey1Bad, 2601,
                "The environment variable KORVAHANDSHAKEKEY1 is refused: it must hold "
                "exactly 64 hexadecimal digits (32 bytes, none of them zero)");
KORVA_CATALOGUE(String_Protocol_HandshakeKey2Bad, 2602,
                "The environment variable KORVAHANDSHAKEKEY2 is refused: it must hold "
                "exactly 64 hexadecimal digits (32 bytes, none of them zero)");

// Protocol version of this program (10.3): sent and compared by the
// connection handshake.
extern int KDBP_PROTOCOL_MAJOR;
extern int KDBP_PROTOCOL_MINOR;

// Formats of the wire and of the log.
extern const char* const packetFormat;               // "P%d,%d,%d,%c%c%c%c,%d,%d,%u\n"
extern const char* const int64format;                // "%lld"
extern const char* const int64ArgDebugFormatString;  // " L(%lld)"

// Receive limits, the same on server and client side.  A packet that declares
// more is refused before anything is allocated for it.
const int DBP_MAX_ARG_LENGTH = 64 * 1024 * 1024;            // one string or data argument
const unsigned DBP_MAX_ARG_COUNT = 1048576;                 // arguments of one packet
const long long DBP_MAX_PACKET_SIZE = 256LL * 1024 * 1024;  // one packet in all

// Chunk size of the file protocol: a shorter chunk is the last one.
const int DBP_CHUNK_SIZE = 6144;

struct dbp_arg {
    int kind;  // 'I', 'L', 'S' or 'D'
    union {
        int integer;          // 'I'
        long long integer64;  // 'L'
        char* string;         // 'S': the packet's own copy of the text
        char* data;           // 'D': the byte block
    } value;
    long long position;  // 'D': file position kept by the reply cache in place of the bytes
    int length;          // 'D': byte count
    unsigned owned : 1;  // 'D': the packet frees the bytes
    unsigned apart : 1;  // allocated on its own (beyond the packet's slots)
    dbp_arg* next;
};

struct dbp_packet {
    int sequence;
    int ack;
    int connectionId;
    char packetClass;
    char packetType;
    char replyClass;  // '0' in a packet that answers nothing
    char replyType;
    int timeStamp;  // received: the header's value; sending: non-zero stamps the server clock
    int timeDelta;
    unsigned argCount;   // declared
    unsigned argsAdded;  // added so far
    dbp_arg* firstArg;
    dbp_arg* lastArg;
    // Storage, kept by the functions below only.
    dbp_arg* argSlots;  // argSlotCount slots in the packet's own block
    unsigned argSlotCount;
    bool smallBlock;  // its block is of the reused small size
    char* textNext;   // free room for string texts
    char* textEnd;
    void* moreText;  // further text blocks
};

// One node of a session's reply cache (ascending sequence numbers).
struct dbp_packetList {
    dbp_packet* packet;  // owned
    dbp_packetList* next;
};

// ---- numbers on the wire -----------------------------------------------------
// Decimal text of v at `at` (at most 20 bytes, no NUL); the end.
char* dbp_putNumber(char* at, long long v);
// Reads a decimal number at p as strtoll with base 10 would (leading white
// space, a sign, digits; what follows is left), refusing an overflow and a
// value outside [low, high]: false and p unchanged then.
bool dbp_readNumber(const char*& p, long long low, long long high, long long& value);

// ---- building -------------------------------------------------------------
dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType,
                             int timeStamp, int timeDelta, unsigned argCount);
dbp_packet* dbp_successPacket(const dbp_packet* request, unsigned argCount);
dbp_packet* dbp_errorPacket(char requestClass, char requestType, const char* message);
dbp_arg* dbp_addArg(dbp_packet* packet);
int dbp_addIntegerArg(dbp_packet* packet, int value);
int dbp_addInteger64Arg(dbp_packet* packet, long long value);
int dbp_addStringArg(dbp_packet* packet, const char* text);
int dbp_addDataArg(dbp_packet* packet, int length, char* bytes, unsigned owned);
// Room for `bytes` of string texts (each with its NUL) in one block, for a
// caller that knows their sum before adding them; 0 when memory is short.
int dbp_reserveText(dbp_packet* packet, size_t bytes);

char* dbp_newData(int length);
void dbp_disposeData(char* bytes);

// ---- reading (0-based; 0 and the out value untouched when absent or of another kind)
dbp_arg* dbp_getArg(const dbp_packet* packet, unsigned i);
int dbp_getIntegerArg(const dbp_packet* packet, unsigned i, int* out);
int dbp_getInteger64Arg(const dbp_packet* packet, unsigned i, long long* out);
int dbp_getDataArgLength(const dbp_packet* packet, unsigned i, int* out);
int dbp_getDataArg(const dbp_packet* packet, unsigned i, char* out);
// keep bit 0 set: the bytes stay with the packet; clear: the caller takes them.
int dbp_getDataArgPtr(const dbp_packet* packet, unsigned i, char** out, unsigned keep);
// A new pooled copy; the argument keeps its own.
int dbp_getStringArgCopy(const dbp_packet* packet, unsigned i, char** out);
// Moves the text out (dbp_stringValue); the caller releases it.
int dbp_getStringArg(const dbp_packet* packet, unsigned i, char** out);
char* dbp_stringValue(dbp_arg* arg);
// The message of a failure reply, else "database protocol error".  Either way
// the result is a pooled text the caller releases with Str_Delete_Ex.
const char* dbp_getErrorMessage(dbp_packet* packet);

int dbp_integerArgSize(int value);  // 13
int dbp_stringArgSize(int length);  // length + 14
int getMinimumPacketSize();         // 18

int dbp_destroyPacket(dbp_packet* packet);

// ---- transport ----------------------------------------------------------
// Null on success, else an error text (a catalogue text or the connection's).
const char* dbp_sendPacket(dbp_packet* packet, IPC* connection);
// Null and *out set: one whole packet.  A text and *out null: nothing usable
// ("Data not ready at TCP/IP socket": not complete yet, call again).  Null and
// *out null: a malformed packet was dropped.  The caller owns the packet.
const char* dbp_receivePacket(IPC* connection, dbp_packet** out);
// Whether a whole packet (or a bad one) already waits in the connection's
// buffer, so that the next receive needs no bytes from the socket.
bool dbp_packetWaiting(const IPC* connection);

// The administration tool's build: the header always carries the clock, and
// Notify packets have no names in the log.
void dbp_setClientMode(bool on);
bool dbp_getClientMode();

// ---- names and printing ----------------------------------------------------
void dbp_getClassAndType(char classLetter, char typeLetter, const char** className,
                         const char** typeName);
void dbp_printPacket(const dbp_packet* packet);

// ---- reply cache ----------------------------------------------------------
// Back-calls into the server core: find a session by connection id, and end
// the file stream of a session once the last chunk of the stream has been
// acknowledged.  The second one checks that the session still streams a file;
// if so it closes the file, clears the session's stream state and frees a held
// File Stream request.  Unset hooks mean: no session found.
typedef Process* (*dbp_findSessionHook)(int connectionId);
typedef void (*dbp_endStreamHook)(dbp_packet* reply, Process* session);
void dbp_setReplyCacheHooks(dbp_findSessionHook findSession, dbp_endStreamHook endStream);

int dbp_cachePacket(dbp_packet* reply, dbp_packetList** head, dbp_packetList** tail,
                    long long position);
void dbp_uncachePackets(int ack, dbp_packetList** head, dbp_packetList** tail);
dbp_packet* dbp_cachedResponse(int sequence, const dbp_packetList* head);

// ---- handshake ----------------------------------------------------------
// Uppercase hex of `length` bytes and a NUL; throws KorvaException when
// 2 x length does not fit below outSize.
unsigned hexEncode(const char* data, unsigned length, char* out, unsigned outSize);
// 32 random bytes as 64 hex digits; outSize at least 65.
int createHandshakeKey(char* out, int outSize);
// The answer to a challenge: hex of the HMAC-SHA1 of challenge + key under the
// built-in key chosen by mode (false: the first).  Nothing is written when
// challenge or key is null.
void encodeChallengeStr(char* out, unsigned outSize, const char* challenge, const char* key,
                        bool mode);
// Reads the overrides of the two built-in keys from KORVAHANDSHAKEKEY1 and
// KORVAHANDSHAKEKEY2.  Null when both are absent or well formed; else the
// catalogue text of the refused one, and the keys are left unusable, so that
// encodeChallengeStr throws.  Call once at start-up; encodeChallengeStr calls
// it on first use otherwise.  Key values are never logged.
const char* loadHandshakeKeys();
// Compares two answers over their whole text in time independent of where
// they differ.
bool handshakeAnswersEqual(const char* expected, const char* given);
// For a program that answers a challenge with a key of its own: draws keys
// until the answer is not empty.  Writes the key (64 hex digits) and its
// answer; returns the key's length.
int createAnsweredHandshakeKey(char* key, int keySize, const char* challenge, bool mode,
                               char* answer, unsigned answerSize);

}  // namespace KorvadProtocol

#endif
