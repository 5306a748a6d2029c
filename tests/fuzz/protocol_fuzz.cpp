// Fuzzes the packet receiver with bytes arriving over a real local socket.
//
// Input: byte 0 picks the log level (0, 3, 4 or 2 by its low bits; with the
// packet trace on, bad packets are read a second time for the log), byte 1 the size of the
// pieces the bytes arrive in (0: all at once); the rest is what the peer
// sends.  Every packet received is sent again and must come back with the
// same fields and arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "database/protocol.h"
#include "general/PlainSocket.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/strings.h"

using namespace KorvadProtocol;

namespace {

// A connected pair: `reader` is the receiving IPC, `peer` the raw other end.
struct Pair {
    IPC* reader = nullptr;
    int peer = -1;

    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
        reader = new IPC(nullptr, IpcSocketClient);
        reader->sock = new PlainSocket(fds[0]);
        reader->allocateBuffer();
        peer = fds[1];
    }
    ~Pair()
    {
        ipcDelete(reader);
        if (peer != -1) ::close(peer);
    }
    void send(const uint8_t* data, size_t size)
    {
        while (size > 0) {
            ssize_t n = ::write(peer, data, size);
            if (n <= 0) std::abort();
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    void hangUp()
    {
        ::close(peer);
        peer = -1;
    }
};

bool notReady(const char* e) { return e && std::strcmp(e, String_IPC_Data_Not_Ready.text) == 0; }

[[noreturn]] void mismatch(const char* what)
{
    std::fprintf(stderr, "round trip changed the packet: %s\n", what);
    std::abort();
}

void expectSame(const dbp_packet* a, const dbp_packet* b)
{
    if (a->connectionId != b->connectionId || a->sequence != b->sequence || a->ack != b->ack ||
        a->packetClass != b->packetClass || a->packetType != b->packetType ||
        a->replyClass != b->replyClass || a->replyType != b->replyType ||
        a->timeDelta != b->timeDelta || a->argCount != b->argCount ||
        a->argsAdded != b->argsAdded) {
        mismatch("header");
    }
    const dbp_arg* x = a->firstArg;
    const dbp_arg* y = b->firstArg;
    for (; x && y; x = x->next, y = y->next) {
        if (x->kind != y->kind) mismatch("argument kind");
        switch (x->kind) {
        case 'I':
            if (x->value.integer != y->value.integer) mismatch("integer");
            break;
        case 'L':
            if (x->value.integer64 != y->value.integer64) mismatch("64-bit integer");
            break;
        case 'S':
            if (std::strcmp(x->value.string ? x->value.string : "",
                            y->value.string ? y->value.string : "") != 0) {
                mismatch("string");
            }
            break;
        case 'D':
            if (x->length != y->length ||
                (x->length > 0 && std::memcmp(x->value.data, y->value.data, x->length) != 0)) {
                mismatch("data");
            }
            break;
        default: mismatch("unknown kind");
        }
    }
    if (x || y) mismatch("argument count");
}

// Reads every argument the way the request handlers do.
void useArguments(dbp_packet* p)
{
    for (unsigned i = 0; i < p->argCount + 1; ++i) {
        int n = 0;
        long long l = 0;
        char* s = nullptr;
        dbp_getIntegerArg(p, i, &n);
        dbp_getInteger64Arg(p, i, &l);
        if (dbp_getStringArgCopy(p, i, &s)) Str_Delete_Ex(nullptr, s);
        if (dbp_getDataArgLength(p, i, &n) && n > 0) {
            std::string copy(static_cast<size_t>(n), '\0');
            dbp_getDataArg(p, i, &copy[0]);
        }
    }
    const char* message = dbp_getErrorMessage(p);
    Str_Delete_Ex(nullptr, const_cast<char*>(message));
}

void roundTrip(const dbp_packet* p)
{
    Pair pair;
    IPC sender(nullptr, IpcSocketClient);
    sender.sock = new PlainSocket(pair.peer);
    pair.peer = -1;  // the sender owns it now
    if (const char* e = dbp_sendPacket(const_cast<dbp_packet*>(p), &sender)) {
        std::fprintf(stderr, "sending a received packet failed: %s\n", e);
        std::abort();
    }
    dbp_packet* again = nullptr;
    for (int i = 0; i < 100000 && !again; ++i) {
        const char* e = dbp_receivePacket(pair.reader, &again);
        if (!again && !notReady(e)) {
            std::fprintf(stderr, "a sent packet was refused: %s\n", e ? e : "(dropped)");
            std::abort();
        }
    }
    if (!again) mismatch("never arrived");
    expectSame(p, again);
    dbp_destroyPacket(again);
}

// Receives until the receiver has nothing more to give.
void drain(Pair& pair)
{
    for (int calls = 0; calls < 1000000; ++calls) {
        dbp_packet* p = nullptr;
        const char* e = dbp_receivePacket(pair.reader, &p);
        if (p) {
            if (e) std::abort();  // a packet comes with no error text
            useArguments(p);
            roundTrip(p);
            dbp_destroyPacket(p);
            continue;
        }
        if (e == nullptr) continue;                     // a bad packet was dropped
        if (e == String_Protocol_Error.text) continue;  // an unreadable header
        return;                                         // not ready, or the connection
    }
    std::fprintf(stderr, "receiver does not come to rest\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Debug::Logger::getLogger()->start("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Inputs stay below what a local socket holds unread.
    if (size < 2 || size > 64 * 1024) return 0;
    static const unsigned levels[4] = {0, 3, 4, 2};
    Debug::Logger::getLogger()->setLevel(levels[data[0] & 3]);
    const size_t piece = data[1] ? data[1] : size;
    data += 2;
    size -= 2;

    Pair pair;
    for (size_t at = 0; at < size; at += piece) {
        pair.send(data + at, piece < size - at ? piece : size - at);
        drain(pair);
    }
    drain(pair);
    pair.hangUp();
    drain(pair);
    return 0;
}
