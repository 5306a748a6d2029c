// Packets in memory and their text form on the wire: building and reading
// packets, the sender and the incremental receiver.
#include "database/protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "general/debug.h"
#include "general/error.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/simple_globals.h"
#include "general/strings.h"

namespace KorvadProtocol {

int KDBP_PROTOCOL_MAJOR = 10;
int KDBP_PROTOCOL_MINOR = 3;

const char* const packetFormat = "P%d,%d,%d,%c%c%c%c,%d,%d,%u\n";
const char* const int64format = "%lld";
const char* const int64ArgDebugFormatString = " L(%lld)";

namespace {

const char* const iArgFormat = "%c%d\n";
const char* const i64ArgFormat = "%c%lld\n";  // "%c", int64format, "\n"
const char* const sArgFormat = "%c%d,%s\n";
const char* const dArgFormat = "%c%d\n";

const int kStackBufferSize = 7168;
const int kStackArgsLimit = 7068;  // leaves 100 bytes for the header and the NUL
const int kHeaderRoom = 100;
const int kLineBufferSize = 1000;
const int kHeaderFields = 10;

bool clientMode = false;

unsigned logLevel() { return Debug::Logger::getLogger()->getLevel(); }

// The packet trace is written above level 1, but not at level 5.
bool tracePackets()
{
    unsigned level = logLevel();
    return level > 1 && level != 5;
}

void freeArg(dbp_arg* arg)
{
    if (arg->kind == 'D' && arg->owned) dbp_disposeData(arg->value.data);
}

// The packet's block: the packet, its argument slots, then text room.
constexpr size_t kSlotsOffset =
    (sizeof(dbp_packet) + alignof(dbp_arg) - 1) / alignof(dbp_arg) * alignof(dbp_arg);
// Text room of a packet built here; received packets get what they hold.
constexpr size_t kBuiltTextRoom = 256;
constexpr size_t kTextBlockMin = 16 * 1024;
constexpr size_t kTextBlockMax = 4 * 1024 * 1024;

struct TextBlock {
    TextBlock* next;
    size_t size;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

// Blocks up to this size are one size, and a few freed ones are kept per
// thread for the next packet: most requests and replies fit.
constexpr size_t kSmallBlock = 512;
constexpr int kSpareBlocks = 64;

// Trivially destructible, so that a packet freed late in a thread's end
// still finds it; count -1: the thread is ending, blocks go at once.
struct SpareBlocks {
    void* block[kSpareBlocks];
    int count;
};
thread_local SpareBlocks spareBlocks;

struct SpareBlocksDrain {
    bool armed = false;
    ~SpareBlocksDrain()
    {
        while (spareBlocks.count > 0) ::operator delete(spareBlocks.block[--spareBlocks.count]);
        spareBlocks.count = -1;
    }
};
thread_local SpareBlocksDrain spareBlocksDrain;

void* takeBlock(size_t size)
{
    if (size <= kSmallBlock && spareBlocks.count > 0) return spareBlocks.block[--spareBlocks.count];
    return ::operator new(size <= kSmallBlock ? kSmallBlock : size);
}

void giveBackBlock(void* block, bool small)
{
    if (small && spareBlocks.count >= 0 && spareBlocks.count < kSpareBlocks) {
        if (spareBlocks.count == 0) spareBlocksDrain.armed = true;
        spareBlocks.block[spareBlocks.count++] = block;
        return;
    }
    ::operator delete(block);
}

dbp_packet* newPacket(unsigned argCount, size_t textRoom, unsigned slotCount)
{
    const size_t slots = static_cast<size_t>(slotCount) * sizeof(dbp_arg);
    const size_t size = kSlotsOffset + slots + textRoom;
    char* block = static_cast<char*>(takeBlock(size));
    dbp_packet* p = new (block) dbp_packet();
    p->argCount = argCount;
    p->argSlotCount = slotCount;
    p->argSlots = reinterpret_cast<dbp_arg*>(block + kSlotsOffset);
    p->smallBlock = size <= kSmallBlock;
    p->textNext = block + kSlotsOffset + slots;
    p->textEnd = p->smallBlock ? block + kSmallBlock : p->textNext + textRoom;
    return p;
}

// A further text block of size bytes becomes the packet's free room.
bool newTextBlock(dbp_packet* p, size_t size)
{
    void* raw = std::malloc(sizeof(TextBlock) + size);
    if (!raw) return false;
    TextBlock* block = new (raw) TextBlock{static_cast<TextBlock*>(p->moreText), size};
    p->moreText = block;
    p->textNext = block->bytes();
    p->textEnd = p->textNext + size;
    return true;
}

// Room for n bytes of text in the packet; null when memory is exhausted.
char* packetText(dbp_packet* p, size_t n)
{
    if (static_cast<size_t>(p->textEnd - p->textNext) < n) {
        const TextBlock* last = static_cast<TextBlock*>(p->moreText);
        const size_t size = last ? std::min(last->size * 2, kTextBlockMax) : kTextBlockMin;
        if (!newTextBlock(p, std::max(size, n))) return nullptr;
    }
    char* at = p->textNext;
    p->textNext += n;
    return at;
}

// Appends a string argument holding the n bytes at text.
int addText(dbp_packet* packet, const char* text, size_t n)
{
    if (!packet || packet->argsAdded >= packet->argCount) return 0;
    char* copy = packetText(packet, n + 1);
    if (!copy) return 0;
    if (n) std::memcpy(copy, text, n);
    copy[n] = '\0';
    dbp_arg* arg = dbp_addArg(packet);
    arg->kind = 'S';
    arg->value.string = copy;
    return 1;
}

dbp_arg* argOfKind(const dbp_packet* packet, unsigned i, int kind)
{
    dbp_arg* arg = dbp_getArg(packet, i);
    return (arg && arg->kind == kind) ? arg : nullptr;
}

}  // namespace

void dbp_setClientMode(bool on) { clientMode = on; }
bool dbp_getClientMode() { return clientMode; }

// ---- building -------------------------------------------------------------

dbp_packet* dbp_returnPacket(char packetClass, char packetType, char replyClass, char replyType,
                             int timeStamp, int timeDelta, unsigned argCount)
{
    dbp_packet* p = newPacket(argCount, kBuiltTextRoom, argCount);
    p->packetClass = packetClass;
    p->packetType = packetType;
    p->replyClass = replyClass;
    p->replyType = replyType;
    p->timeStamp = timeStamp;
    p->timeDelta = timeDelta;
    return p;
}

dbp_packet* dbp_successPacket(const dbp_packet* request, unsigned argCount)
{
    if (!request) return nullptr;
    return dbp_returnPacket('A', 'S', request->packetClass, request->packetType, request->timeStamp,
                            request->timeDelta, argCount);
}

dbp_packet* dbp_errorPacket(char requestClass, char requestType, const char* message)
{
    dbp_packet* p = dbp_returnPacket('A', 'F', requestClass, requestType, 0, 0, 1);
    if (!dbp_addStringArg(p, message)) {
        dbp_destroyPacket(p);
        return nullptr;
    }
    return p;
}

dbp_arg* dbp_addArg(dbp_packet* packet)
{
    if (!packet || packet->argsAdded >= packet->argCount) return nullptr;
    // A count raised after the packet was made gets arguments of their own.
    dbp_arg* arg = packet->argsAdded < packet->argSlotCount
                       ? new (&packet->argSlots[packet->argsAdded]) dbp_arg()
                       : new dbp_arg();
    if (packet->argsAdded >= packet->argSlotCount) arg->apart = 1;
    if (packet->lastArg) {
        packet->lastArg->next = arg;
    } else {
        packet->firstArg = arg;
    }
    packet->lastArg = arg;
    packet->argsAdded++;
    return arg;
}

int dbp_addIntegerArg(dbp_packet* packet, int value)
{
    dbp_arg* arg = dbp_addArg(packet);
    if (!arg) return 0;
    arg->kind = 'I';
    arg->value.integer = value;
    return 1;
}

int dbp_addInteger64Arg(dbp_packet* packet, long long value)
{
    dbp_arg* arg = dbp_addArg(packet);
    if (!arg) return 0;
    arg->kind = 'L';
    arg->value.integer64 = value;
    return 1;
}

int dbp_addStringArg(dbp_packet* packet, const char* text)
{
    return addText(packet, text, text ? std::strlen(text) : 0);
}

int dbp_addDataArg(dbp_packet* packet, int length, char* bytes, unsigned owned)
{
    dbp_arg* arg = dbp_addArg(packet);
    if (!arg) return 0;
    arg->kind = 'D';
    arg->value.data = bytes;
    arg->length = length;
    arg->owned = owned & 1;
    return 1;
}

int dbp_reserveText(dbp_packet* packet, size_t bytes)
{
    if (!packet) return 0;
    if (static_cast<size_t>(packet->textEnd - packet->textNext) >= bytes) return 1;
    return newTextBlock(packet, bytes) ? 1 : 0;
}

char* dbp_newData(int length) { return new char[length > 0 ? length : 1]; }

void dbp_disposeData(char* bytes) { delete[] bytes; }

// ---- reading ----------------------------------------------------------------

dbp_arg* dbp_getArg(const dbp_packet* packet, unsigned i)
{
    if (!packet || i >= packet->argCount || i >= packet->argsAdded) return nullptr;
    if (i < packet->argSlotCount) return &packet->argSlots[i];
    const unsigned from = packet->argSlotCount ? packet->argSlotCount - 1 : 0;
    dbp_arg* arg = packet->argSlotCount ? &packet->argSlots[from] : packet->firstArg;
    for (unsigned k = from; arg && k < i; ++k) arg = arg->next;
    return arg;
}

int dbp_getIntegerArg(const dbp_packet* packet, unsigned i, int* out)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'I') : nullptr;
    if (!arg) return 0;
    *out = arg->value.integer;
    return 1;
}

int dbp_getInteger64Arg(const dbp_packet* packet, unsigned i, long long* out)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'L') : nullptr;
    if (!arg) return 0;
    *out = arg->value.integer64;
    return 1;
}

int dbp_getDataArgLength(const dbp_packet* packet, unsigned i, int* out)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'D') : nullptr;
    if (!arg) return 0;
    *out = arg->length;
    return 1;
}

int dbp_getDataArg(const dbp_packet* packet, unsigned i, char* out)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'D') : nullptr;
    if (!arg) return 0;
    if (arg->length > 0 && arg->value.data) std::memcpy(out, arg->value.data, arg->length);
    return 1;
}

int dbp_getDataArgPtr(const dbp_packet* packet, unsigned i, char** out, unsigned keep)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'D') : nullptr;
    if (!arg) return 0;
    *out = arg->value.data;
    arg->owned = keep & 1;
    return 1;
}

int dbp_getStringArgCopy(const dbp_packet* packet, unsigned i, char** out)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'S') : nullptr;
    if (!arg) return 0;
    *out = Str_Save_Ex(nullptr, arg->value.string);
    return 1;
}

int dbp_getStringArg(const dbp_packet* packet, unsigned i, char** out)
{
    dbp_arg* arg = out ? argOfKind(packet, i, 'S') : nullptr;
    if (!arg) return 0;
    *out = dbp_stringValue(arg);
    return 1;
}

char* dbp_stringValue(dbp_arg* arg)
{
    if (!arg || arg->kind != 'S') return nullptr;
    char* copy = Str_Save_Ex(nullptr, arg->value.string);
    arg->value.string = nullptr;
    return copy;
}

const char* dbp_getErrorMessage(dbp_packet* packet)
{
    char* text = nullptr;
    if (packet && packet->packetClass == 'A' && packet->packetType == 'F' &&
        packet->argCount == 1 && dbp_getStringArg(packet, 0, &text) && text) {
        return text;
    }
    return Str_Save_Ex(nullptr, String_Protocol_Error.text);
}

int dbp_integerArgSize(int) { return 13; }
int dbp_stringArgSize(int length) { return length + 14; }
int getMinimumPacketSize() { return 18; }

int dbp_destroyPacket(dbp_packet* packet)
{
    if (!packet) return 1;
    for (dbp_arg* arg = packet->firstArg; arg;) {
        dbp_arg* next = arg->next;
        freeArg(arg);
        if (arg->apart) delete arg;
        arg = next;
    }
    for (TextBlock* b = static_cast<TextBlock*>(packet->moreText); b;) {
        TextBlock* next = b->next;
        std::free(b);
        b = next;
    }
    const bool small = packet->smallBlock;
    packet->~dbp_packet();
    giveBackBlock(packet, small);
    return 1;
}

// ---- numbers on the wire ------------------------------------------------------

namespace {

struct PowersOfTen {
    unsigned long long at[20];
    constexpr PowersOfTen() : at()
    {
        unsigned long long t = 1;
        for (unsigned long long& p : at) {
            p = t;
            t *= 10;  // past 10^19 it wraps, unused
        }
    }
};
constexpr PowersOfTen kPowersOfTen;

}  // namespace

char* dbp_putNumber(char* at, long long v)
{
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    unsigned long long m =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    if (v < 0) *at++ = '-';
    if (m < 10) {
        *at++ = static_cast<char>('0' + m);
        return at;
    }
    // The digits are written from the end, two at a time.
    int n = 2;
    while (n < 20 && m >= kPowersOfTen.at[n]) ++n;
    char* d = at + n;
    while (m >= 100) {
        const unsigned pair = static_cast<unsigned>(m % 100);
        m /= 100;
        d -= 2;
        std::memcpy(d, pairs + 2 * pair, 2);
    }
    if (m >= 10)
        std::memcpy(d - 2, pairs + 2 * m, 2);
    else
        d[-1] = static_cast<char>('0' + m);
    return at + n;
}

bool dbp_readNumber(const char*& p, long long low, long long high, long long& value)
{
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') return false;
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    unsigned long long m = 0;
    // Eighteen digits cannot overflow; only the ones after them are checked.
    for (int n = 0; n < 18 && *q >= '0' && *q <= '9'; ++n, ++q)
        m = m * 10 + static_cast<unsigned>(*q - '0');
    bool over = false;
    for (; *q >= '0' && *q <= '9'; ++q) {
        const unsigned d = static_cast<unsigned>(*q - '0');
        if (!over && m > (limit - d) / 10) over = true;
        if (!over) m = m * 10 + d;
    }
    if (over) return false;
    const long long v = negative ? (m == limit ? LLONG_MIN : -static_cast<long long>(m))
                                 : static_cast<long long>(m);
    if (v < low || v > high) return false;
    p = q;
    value = v;
    return true;
}

// ---- sending ----------------------------------------------------------------

namespace {

// "<kind><number>\n"; the end.
char* putNumberLine(char* at, char kind, long long v)
{
    *at++ = kind;
    at = dbp_putNumber(at, v);
    *at++ = '\n';
    return at;
}

}  // namespace

const char* dbp_sendPacket(dbp_packet* packet, IPC* connection)
{
    if (tracePackets()) {
        Debug::Logger::getLogger()->write(2, " Sending packet: ");
        dbp_printPacket(packet);
    }
    if (!packet || !connection || packet->argsAdded != packet->argCount) {
        return String_Protocol_Error.text;
    }

    // Size the text; a packet the peer would refuse is not sent at all.
    long long estimate = 0;
    dbp_arg* arg = packet->firstArg;
    for (unsigned i = 0; i < packet->argCount && arg; ++i, arg = arg->next) {
        switch (arg->kind) {
        case 'D':
            if (arg->length < 0 || arg->length > DBP_MAX_ARG_LENGTH ||
                (arg->length > 0 && !arg->value.data)) {
                return String_Protocol_Error.text;
            }
            estimate += arg->length + 13;
            break;
        case 'I': estimate += 13; break;
        case 'L': estimate += 22; break;
        case 'S': {
            size_t n = arg->value.string ? std::strlen(arg->value.string) : 0;
            if (n > static_cast<size_t>(DBP_MAX_ARG_LENGTH)) return String_Protocol_Error.text;
            estimate += static_cast<long long>(n) + 14;
            break;
        }
        default:
            Mess_ReportNLS(nullptr, SEV_INTERNAL, "Case analysis failed (%d)", __FILE__, __LINE__,
                           arg->kind);
            return String_Protocol_Error.text;
        }
        if (estimate > DBP_MAX_PACKET_SIZE) return String_Protocol_Error.text;
    }

    // A corked connection takes the text straight into what it gathers.
    char stackBuffer[kStackBufferSize];
    std::unique_ptr<char[]> heapBuffer;
    char* const gather = connection->gatherRoom(static_cast<size_t>(estimate) + kHeaderRoom);
    char* buffer = gather ? gather : stackBuffer;
    if (!gather && estimate > kStackArgsLimit) {
        heapBuffer.reset(new char[static_cast<size_t>(estimate) + kHeaderRoom]);
        buffer = heapBuffer.get();
    }

    // The header: "P%d,%d,%d,%c%c%c%c,%d,%d,%u\n".
    const int stamp =
        (packet->timeStamp != 0 || clientMode) ? static_cast<int>(ServerTime::timestamp()) : 0;
    char* at = buffer;
    *at++ = 'P';
    at = dbp_putNumber(at, packet->connectionId);
    *at++ = ',';
    at = dbp_putNumber(at, packet->sequence);
    *at++ = ',';
    at = dbp_putNumber(at, packet->ack);
    *at++ = ',';
    *at++ = packet->packetClass;
    *at++ = packet->packetType;
    *at++ = packet->replyClass;
    *at++ = packet->replyType;
    *at++ = ',';
    at = dbp_putNumber(at, stamp);
    *at++ = ',';
    at = dbp_putNumber(at, packet->timeDelta);
    *at++ = ',';
    at = dbp_putNumber(at, packet->argCount);
    *at++ = '\n';

    arg = packet->firstArg;
    for (unsigned i = 0; i < packet->argCount && arg; ++i, arg = arg->next) {
        switch (arg->kind) {
        case 'I': at = putNumberLine(at, 'I', arg->value.integer); break;
        case 'L': at = putNumberLine(at, 'L', arg->value.integer64); break;
        case 'S': {
            const char* text = arg->value.string ? arg->value.string : "";
            const size_t n = std::strlen(text);
            *at++ = 'S';
            at = dbp_putNumber(at, static_cast<long long>(n));
            *at++ = ',';
            std::memcpy(at, text, n);
            at += n;
            *at++ = '\n';
            break;
        }
        case 'D':
            at = putNumberLine(at, 'D', arg->length);
            // Bytes the packet does not own may go out from where they are
            // or be read into place (the connection says how).
            if (gather && !arg->owned) {
                const size_t length = static_cast<size_t>(arg->length);
                const IPC::GatherOutcome placed = connection->gatherReference(
                    static_cast<size_t>(at - buffer), arg->value.data, length);
                if (placed == IPC::GatherFilled) at += length;
                if (placed != IPC::GatherCopy) {
                    buffer = at;
                    break;
                }
            }
            // Kept bytes may lie past a shrunken end of their file; file
            // bytes are not there at all.
            if (!arg->owned && ipcKeptBytes(arg->value.data, static_cast<size_t>(arg->length)))
                return String_Protocol_Error.text;
            if (arg->length > 0) {
                std::memcpy(at, arg->value.data, static_cast<size_t>(arg->length));
                at += arg->length;
            }
            break;
        }
    }
    if (gather) {
        connection->gatherCommit(static_cast<size_t>(at - buffer));
        return nullptr;
    }
    return ipcSendString(connection, static_cast<int>(at - buffer), buffer);
}

// ---- receiving --------------------------------------------------------------
//
// A receive takes whatever the socket holds (up to IPC_READ_BLOCK bytes a
// call) and appends it to the connection's unparsed bytes; packets are then
// parsed from there.  Bytes after a packet stay for the next one.  Nothing
// is reserved for bytes that have not arrived: a packet's declared lengths
// are only checked against the limits, and the buffer grows with what came.

namespace {

bool isDigit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0' < 10u; }

// Number conversions as the format's %d / %lld / %u would make them, but
// with range checks in place of silent overflow.  Plain digits, the form
// every header and length has, are read here at once; any other form (blanks,
// a sign, more digits, out of range) by the full reader.
bool convertNumber(const char*& p, long long low, long long high, long long& value)
{
    const char* q = p;
    unsigned long long m = 0;
    for (int n = 0; n < 18 && isDigit(*q); ++n, ++q) m = m * 10 + static_cast<unsigned>(*q - '0');
    const long long v = static_cast<long long>(m);
    if (q == p || isDigit(*q) || v < low || v > high) return dbp_readNumber(p, low, high, value);
    p = q;
    value = v;
    return true;
}

// Receives what the socket holds, once (waiting as the connection's receive
// time-out says only when nothing is there).  Null: bytes were added.  A
// client's buffer, or one with room for a block already, takes the bytes
// straight from the socket; a server's small one only what came.
const char* receiveBlock(IPC* ipc)
{
    static thread_local char block[IPC_READ_BLOCK];
    const bool direct =
        ipc->isClient() || (ipc->bufStart && ipc->bufEnd - ipc->writePos >= IPC_READ_BLOCK / 4);
    if (direct && !ipc->reserveUnparsed(ipc->isClient() ? IPC_READ_BLOCK : IPC_READ_BLOCK / 4))
        return String_Protocol_Error.text;
    char* into = direct ? ipc->writePos : block;
    const int room = direct ? static_cast<int>(ipc->bufEnd - ipc->writePos) : IPC_READ_BLOCK;
    int received = 0;
    const char* error =
        ipcReceiveData(ipc, room, reinterpret_cast<unsigned char*>(into), &received);
    if (error) return error;
    if (received <= 0) return String_IPC_Data_Not_Ready.text;
    if (direct) {
        ipc->writePos += received;
        return nullptr;
    }
    if (!ipc->appendUnparsed(block, static_cast<size_t>(received)))
        return String_Protocol_Error.text;
    return nullptr;
}

}  // namespace

namespace {

struct Header {
    int connectionId, sequence, ack;
    char letters[4];
    int timeStamp, timeDelta;
    unsigned argCount;
    bool argCountTooLarge;
};

// Returns the number of fields converted, as the format's sscanf would.
int parseHeader(const char* line, Header& h)
{
    const char* p = line;
    long long v = 0;
    int fields = 0;
    h.argCountTooLarge = false;
    if (*p++ != 'P') return 0;
    int* ints[3] = {&h.connectionId, &h.sequence, &h.ack};
    for (int* target : ints) {
        if (!convertNumber(p, INT_MIN, INT_MAX, v)) return fields;
        *target = static_cast<int>(v);
        ++fields;
        if (*p++ != ',') return fields;
    }
    for (char& letter : h.letters) {
        if (*p == '\0') return fields;
        letter = *p++;
        ++fields;
    }
    if (*p++ != ',') return fields;
    int* times[2] = {&h.timeStamp, &h.timeDelta};
    for (int* target : times) {
        if (!convertNumber(p, INT_MIN, INT_MAX, v)) return fields;
        *target = static_cast<int>(v);
        ++fields;
        if (*p++ != ',') return fields;
    }
    // %u takes a sign too; any negative count is far above the limit.
    if (!convertNumber(p, -static_cast<long long>(UINT_MAX), UINT_MAX, v)) return fields;
    if (v < 0 || v > static_cast<long long>(DBP_MAX_ARG_COUNT)) {
        h.argCountTooLarge = true;
        h.argCount = 0;
    } else {
        h.argCount = static_cast<unsigned>(v);
    }
    return fields + 1;
}

enum class Outcome { Ok, More, Bad, Error, TooLarge };

// A view of the unparsed bytes.
struct Cursor {
    const char* p;
    const char* end;
    size_t left() const { return static_cast<size_t>(end - p); }
};

// A number field up to ',' or LF.  Bad: longer than its buffer.
Outcome field(Cursor& c, char* line, int& length)
{
    length = 0;
    for (;;) {
        if (c.p >= c.end) return Outcome::More;
        const char ch = *c.p++;
        if (ch == ',' || ch == '\n') break;
        if (length >= kLineBufferSize - 1) return Outcome::Bad;
        line[length++] = ch;
    }
    line[length] = '\0';
    return Outcome::Ok;
}

// The header line at p (bytes up to end), LF and NUL appended.  More: its
// LF has not come yet; Error: longer than its buffer.
Outcome headerLine(const char* p, const char* end, char* line, int& length)
{
    const size_t have = std::min(static_cast<size_t>(end - p), size_t{kLineBufferSize - 1});
    if (have == 0) return Outcome::More;  // an empty buffer may have no bytes at all
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', have));
    if (!lf && have < kLineBufferSize - 1) return Outcome::More;
    length = lf ? static_cast<int>(lf - p) : kLineBufferSize - 2;
    std::memcpy(line, p, static_cast<size_t>(length));
    line[length] = '\n';
    line[length + 1] = '\0';
    return lf ? Outcome::Ok : Outcome::Error;
}

// What a packet may hold in all on this connection.
long long packetLimitOf(const IPC* ipc)
{
    return ipc->packetLimit > 0 && ipc->packetLimit < DBP_MAX_PACKET_SIZE ? ipc->packetLimit
                                                                          : DBP_MAX_PACKET_SIZE;
}

// One argument.  With a packet it adds the argument; without one it only
// checks it.  `total` counts the packet's bytes (declared lengths included
// as soon as they are read, before the bytes arrive).
// How far a data argument that is still arriving has come, for the log of a
// receive that fails inside it.
struct PartialData {
    int read = -1;  // -1: not inside a data argument
    int declared = 0;
};

Outcome readArgument(Cursor& c, dbp_packet* packet, char* line, long long& total, long long limit,
                     size_t& text, PartialData& partial)
{
    if (c.p >= c.end) return Outcome::More;
    const int kind = static_cast<unsigned char>(*c.p++);
    if (kind != 'I' && kind != 'L' && kind != 'S' && kind != 'D') return Outcome::Error;
    int length = 0;
    Outcome o = field(c, line, length);
    if (o != Outcome::Ok) return o;
    total += 2 + length;
    if (total > limit && limit < DBP_MAX_PACKET_SIZE) return Outcome::TooLarge;
    const char* p = line;
    long long v = 0;
    switch (kind) {
    case 'I':
        if (!convertNumber(p, INT_MIN, INT_MAX, v)) return Outcome::Bad;
        if (packet && !dbp_addIntegerArg(packet, static_cast<int>(v))) return Outcome::Bad;
        return Outcome::Ok;
    case 'L':
        if (!convertNumber(p, LLONG_MIN, LLONG_MAX, v)) return Outcome::Bad;
        if (packet && !dbp_addInteger64Arg(packet, v)) return Outcome::Bad;
        return Outcome::Ok;
    case 'S': {
        if (!convertNumber(p, 0, DBP_MAX_ARG_LENGTH, v)) return Outcome::Bad;
        const size_t n = static_cast<size_t>(v);
        total += static_cast<long long>(n) + 1;
        if (total > DBP_MAX_PACKET_SIZE) return Outcome::Bad;
        if (total > limit) return Outcome::TooLarge;
        if (c.left() < n + 1) return Outcome::More;
        const char* bytes = c.p;
        c.p += n;
        if (std::memchr(bytes, '\0', n)) return Outcome::Bad;
        if (*c.p == '\r') {
            ++c.p;
            if (c.p >= c.end) return Outcome::More;
        }
        if (*c.p++ != '\n') return Outcome::Bad;
        text += n + 1;
        if (packet && !addText(packet, bytes, n)) return Outcome::Bad;
        return Outcome::Ok;
    }
    case 'D': {
        if (!convertNumber(p, 0, DBP_MAX_ARG_LENGTH, v)) return Outcome::Bad;
        const int n = static_cast<int>(v);
        total += n;
        if (total > DBP_MAX_PACKET_SIZE) return Outcome::Bad;
        if (total > limit) return Outcome::TooLarge;
        if (c.left() < static_cast<size_t>(n)) {
            partial.read = static_cast<int>(c.left());
            partial.declared = n;
            return Outcome::More;
        }
        char* data = nullptr;
        if (packet && n != 0) {
            data = dbp_newData(n);
            std::memcpy(data, c.p, n);
        }
        c.p += n;
        if (packet && !dbp_addDataArg(packet, n, data, 1)) {
            dbp_disposeData(data);
            return Outcome::Bad;
        }
        return Outcome::Ok;
    }
    }
    return Outcome::Bad;
}

// The packet at the start of the unparsed bytes: checked (packet null) or
// built.  A check resumes after the arguments an earlier check of the same
// partial packet had passed.
// scannedArgs of a packet already checked whole (scannedBytes long).
constexpr unsigned kCheckedWhole = ~0u;

struct Parse {
    Outcome outcome = Outcome::More;
    Header header{};
    int fields = 0;
    bool haveHeader = false;  // line and fields taken already
    size_t length = 0;        // bytes of the whole packet, once Ok
    size_t text = 0;          // bytes its string texts need, once Ok
    char line[kLineBufferSize];
    int lineLength = 0;
    PartialData data;  // of the argument the parse stopped in
};

void parsePacket(IPC* ipc, dbp_packet* packet, Parse& r)
{
    Cursor c{ipc->readPos, ipc->writePos};
    if (!r.haveHeader) {
        r.outcome = headerLine(c.p, c.end, r.line, r.lineLength);
        if (r.outcome != Outcome::Ok) return;
        r.fields = parseHeader(r.line, r.header);
        r.haveHeader = true;
    }
    c.p += r.lineLength + 1;
    if (r.fields < kHeaderFields) {
        r.outcome = Outcome::Error;
        return;
    }
    if (r.header.argCountTooLarge) {
        r.outcome = Outcome::Bad;
        return;
    }
    if (!packet && ipc->scannedArgs == kCheckedWhole) {
        r.outcome = Outcome::Ok;
        r.length = ipc->scannedBytes;
        r.text = ipc->scannedText;
        return;
    }
    const long long limit = packetLimitOf(ipc);
    long long total = r.lineLength + 1;
    if (total > limit) {
        r.outcome = Outcome::TooLarge;
        return;
    }
    unsigned i = 0;
    size_t text = 0;
    if (!packet && ipc->scannedArgs > 0) {
        c.p = ipc->readPos + ipc->scannedBytes;
        i = ipc->scannedArgs;
        total = ipc->scannedTotal;
        text = ipc->scannedText;
    }
    char field[kLineBufferSize];
    for (; i < r.header.argCount; ++i) {
        const char* argStart = c.p;
        const long long totalBefore = total;
        const size_t textBefore = text;
        r.data = PartialData();
        r.outcome = readArgument(c, packet, field, total, limit, text, r.data);
        if (r.outcome == Outcome::More && !packet) {
            ipc->scannedBytes = static_cast<size_t>(argStart - ipc->readPos);
            ipc->scannedArgs = i;
            ipc->scannedTotal = totalBefore;
            ipc->scannedText = textBefore;
        }
        if (r.outcome != Outcome::Ok) return;
    }
    r.outcome = Outcome::Ok;
    r.length = static_cast<size_t>(c.p - ipc->readPos);
    r.text = text;
}

void logBadPacket(IPC* ipc, const char* text, const dbp_packet* partial)
{
    if (!tracePackets()) return;
    Debug::Logger* log = Debug::Logger::getLogger();
    const char* peer = ipc->peerName ? ipc->peerName : "";
    if (text) {
        log->write(2, "Unable to receive packet or bad packet from [%s:%d->%d]: %s\n", peer,
                   ipc->sd(), ipc->sd_client(), text);
    } else {
        log->write(2, "Unable to receive packet or bad packet from [%s:%d->%d]\n", peer, ipc->sd(),
                   ipc->sd_client());
    }
    log->write(2, " Bad packet: ");
    dbp_printPacket(partial);
}

// After a packet is taken: whether the next one already waits whole.  A
// whole one is remembered as checked, so its receive does not check again.
void notePacketWaiting(IPC* ipc)
{
    ipc->packetWaiting = false;
    if (!ipc->hasUnparsed()) return;
    Parse next;
    parsePacket(ipc, nullptr, next);
    ipc->packetWaiting = next.outcome != Outcome::More;
    if (next.outcome == Outcome::Ok) {
        ipc->scannedBytes = next.length;
        ipc->scannedText = next.text;
        ipc->scannedArgs = kCheckedWhole;
    }
}

// An empty packet of the header's kind with room for textRoom bytes of
// texts and slots arguments.
dbp_packet* packetOf(const Header& h, size_t textRoom, unsigned slots)
{
    dbp_packet* packet = newPacket(h.argCount, textRoom, slots);
    packet->packetClass = h.letters[0];
    packet->packetType = h.letters[1];
    packet->replyClass = h.letters[2];
    packet->replyType = h.letters[3];
    packet->timeStamp = h.timeStamp;
    packet->timeDelta = h.timeDelta;
    packet->connectionId = h.connectionId;
    packet->sequence = h.sequence;
    packet->ack = h.ack;
    return packet;
}

// A packet whose bytes after its header fit a small block is built in one
// go, its texts given room for all those bytes: null unless it came whole
// and sound (anything else takes the checked way).
dbp_packet* buildWhereItLies(IPC* ipc, Parse& r)
{
    if (r.fields < kHeaderFields || r.header.argCountTooLarge) return nullptr;
    const long long rest =
        static_cast<long long>(ipc->writePos - ipc->readPos) - (r.lineLength + 1);
    const long long room = static_cast<long long>(kSmallBlock - kSlotsOffset) -
                           static_cast<long long>(r.header.argCount * sizeof(dbp_arg));
    if (rest > room) return nullptr;
    dbp_packet* packet = packetOf(r.header, static_cast<size_t>(room), r.header.argCount);
    parsePacket(ipc, packet, r);
    if (r.outcome == Outcome::Ok) return packet;
    dbp_destroyPacket(packet);
    return nullptr;
}

const char* takePacket(IPC* ipc, const Parse& r, dbp_packet* packet, dbp_packet** out)
{
    if (tracePackets()) {
        Debug::Logger::getLogger()->write(2, "Received packet: ");
        dbp_printPacket(packet);
    }
    ipc->consumeUnparsed(r.length);
    notePacketWaiting(ipc);
    *out = packet;
    return nullptr;
}

}  // namespace

bool dbp_packetWaiting(const IPC* connection) { return connection && connection->packetWaiting; }

const char* dbp_receivePacket(IPC* connection, dbp_packet** out)
{
    if (out) *out = nullptr;
    if (!connection || !out) return String_Protocol_Error.text;
    Debug::Logger* log = Debug::Logger::getLogger();

    if (error_rate > 0 && random() % 1000 < error_rate) {
        log->write(6, "Receive: Injecting socket error into IPC\n");
        ipcDisconnect(connection);
        connection->connectionReset = 1;
        return String_IPC_Injected_Error.text;
    }

    // Check the packet the buffer starts with; receive until it is whole.
    Parse r;
    for (;;) {
        const char* error = nullptr;
        if (!r.haveHeader) {
            // The header is read where it lies, receiving until its LF came.
            r.outcome = headerLine(connection->readPos, connection->writePos, r.line, r.lineLength);
            if (r.outcome == Outcome::More) {
                if (!(error = receiveBlock(connection))) continue;
                if (std::strcmp(error, String_IPC_Data_Not_Ready.text) != 0) {
                    const int held = static_cast<int>(connection->writePos - connection->readPos);
                    log->write(2, "packet header getchar failed, maxbytes=%d",
                               std::max(1, getMinimumPacketSize() - held));
                    logBadPacket(connection, error, nullptr);
                    connection->clearUnparsed();
                }
                return error;
            }
            if (r.outcome == Outcome::Error) break;
            r.fields = parseHeader(r.line, r.header);
            r.haveHeader = true;
            if (dbp_packet* built = buildWhereItLies(connection, r))
                return takePacket(connection, r, built, out);
        }
        parsePacket(connection, nullptr, r);
        if (r.outcome != Outcome::More) break;
        if ((error = receiveBlock(connection))) {
            if (std::strcmp(error, String_IPC_Data_Not_Ready.text) != 0) {
                if (r.data.read >= 0)
                    log->write(2, "DBP_ARG_DATA getchar failed, count/value = %d/%d, maxbytes=%d",
                               r.data.read, r.data.declared,
                               std::max(1, r.data.declared - r.data.read));
                logBadPacket(connection, error, nullptr);
                connection->clearUnparsed();
            }
            return error;
        }
    }

    const Header& h = r.header;
    if (r.outcome == Outcome::Error && r.fields < kHeaderFields) {
        r.line[kLineBufferSize - 1] = '\0';
        log->write(Debug::Logger::LogAlways,
                   "Received unrecognizable packet header from [%s:%d->%d] (%d of %d):[%s]\n",
                   connection->peerName ? connection->peerName : "", connection->sd(),
                   connection->sd_client(), r.fields, kHeaderFields, r.line);
        connection->clearUnparsed();
        return String_Protocol_Error.text;
    }
    if (r.outcome == Outcome::TooLarge) {
        log->write(Debug::Logger::LogAlways,
                   "Packet from [%s:%d->%d] is larger than the %lld bytes allowed on this "
                   "connection: dropping the connection\n",
                   connection->peerName ? connection->peerName : "", connection->sd(),
                   connection->sd_client(), packetLimitOf(connection));
        connection->clearUnparsed();
        return String_Protocol_Packet_Too_Large.text;
    }

    // A bad packet is built only for the log, as far as it goes: no room
    // for all it declares.
    const bool whole = r.outcome == Outcome::Ok;
    dbp_packet* packet = packetOf(h, whole ? r.text : kBuiltTextRoom,
                                  whole ? h.argCount : std::min(h.argCount, 16u));
    Outcome outcome = r.outcome;
    // A whole packet is built; a bad one only for the log, as far as it goes.
    if (outcome == Outcome::Ok || tracePackets()) {
        parsePacket(connection, packet, r);
        if (outcome == Outcome::Ok) outcome = r.outcome;
    }
    if (outcome != Outcome::Ok) {
        const char* text = outcome == Outcome::Error ? String_Protocol_Error.text : nullptr;
        logBadPacket(connection, text, packet);
        connection->clearUnparsed();
        dbp_destroyPacket(packet);
        return text;
    }

    return takePacket(connection, r, packet, out);
}

}  // namespace KorvadProtocol
