/*
 * Carries bytes over TCP and local sockets, plain or in TLS, for clients that may block while
 * sending and for a server thread that must not. A listening IPC accepts a peer into clientSock,
 * and getClient() moves that socket into an IPC of its own; a client IPC works on sock. Server
 * output is gathered in a shared buffer while corked, then offered to the socket by sendPieces(),
 * and what is left joins the connection's unsent queue, drained later by flushUnsent(). While that
 * queue holds bytes, new output goes behind them, which keeps the stream in order. The gathered
 * buffer, corkedConnection and the stable range are file-wide state, so one connection at a time
 * can be corked. Sending and receiving return null for success and an error text otherwise.
 */
#include "general/ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "general/ISocket.h"
#include "general/KorvaException.h"
#include "general/PlainSocket.h"
#include "general/SecureSocket.h"
#include "general/SslEnvFactory.h"
#include "general/buffer.h"
#include "general/debug.h"
#include "general/korva_time.h"
#include "general/simple_globals.h"
#include "general/strings.h"
#include "general/sys_if_unix.h"

namespace {

KORVA_CATALOGUE(String_IPC_Socket_Failed, 2110, "socket() failed");
KORVA_CATALOGUE(String_IPC_Bind_Failed, 2111, "bind() failed");
KORVA_CATALOGUE(String_IPC_Getsockname_Failed, 2112, "getsockname() failed");
KORVA_CATALOGUE(String_IPC_Listen_Failed, 2113, "listen() failed");
KORVA_CATALOGUE(String_IPC_Client_Bind_Failed, 2114, "bind");
KORVA_CATALOGUE(String_IPC_Connect_Failed, 2115, "connect() failed");
KORVA_CATALOGUE(String_IPC_Accept_No_Failure, 2116,
                "Internal error: ipcSocketError does not indicate failure");
KORVA_CATALOGUE(String_IPC_Local_Connect_Failed, 2118, "connect failed");
KORVA_CATALOGUE(String_IPC_Path_Too_Long, 2119, "local socket path too long");

// Called while the descriptor is still open, so that whoever keeps records by descriptor number
// can drop them before the kernel hands the same number out again.
ipcDescriptorHook beforeCloseHook = nullptr;
// Called by startUnsent() when output starts to wait, with the descriptor that has to become
// writable before flushUnsent() can make progress.
ipcDescriptorHook sendBlockedHook = nullptr;

// Unsent bytes a server connection may keep: beyond this the peer is taken
// for one that does not read, and the connection breaks.
constexpr size_t MAX_UNSENT = 512u * 1024 * 1024;

// What the corked connection gathers (one at a time: the server has one
// thread); kept between runs so that gathering allocates nothing.  Room is
// handed out unfilled, so that a packet is written there in one copy.  A
// plain connection may also gather bytes of the caller's by reference: they
// go to the kernel from where they are.
struct Gathered {
    // room() may move this block when it grows, so pieces and holes store offsets into it, and
    // addresses are worked out when the bytes are sent or filled.
    std::unique_ptr<char[]> bytes;
    // Own bytes committed so far; at most capacity. Referenced bytes are not in here, so total can
    // be larger than used.
    size_t used = 0;
    size_t capacity = 0;
    // In order: the bytes' own runs (outside null, offset into bytes) and
    // the referenced ones.
    struct Piece {
        // Set for bytes that stay where they are; offset then has no meaning. Null for a run of
        // the own bytes starting at offset.
        const char* outside;
        size_t offset;
        size_t length;
        IpcKeeper keeper;  // set: kept bytes
    };
    std::vector<Piece> pieces;
    // Room within the own bytes still to be read from a file.
    struct Hole {
        // Where in the own bytes the file's data belongs. That room is already committed and
        // counted in total, so fillGathered() has to run before the pieces are sent.
        size_t offset;
        size_t length;
        IpcFileBytes file;
    };
    std::vector<Hole> holes;
    size_t total = 0;
    // Referenced bytes without a keeper. While this is above zero, the caller's memory must stay
    // unchanged; ipcSettleReferences() looks at it to decide whether a flush is needed.
    size_t referenced = 0;
    size_t size() const { return total; }
    bool empty() const { return total == 0; }
    // Keeps the block and its capacity for the next run. Clearing the pieces also lets go of their
    // keepers.
    void clear()
    {
        used = total = referenced = 0;
        pieces.clear();
        holes.clear();
    }
    const char* at(const Piece& p) const { return p.outside ? p.outside : bytes.get() + p.offset; }
    // Returns space for n bytes at the end of the own bytes without claiming it; commit() does
    // that. Capacity doubles until the request fits: with 65536 allocated and 60000 used, asking
    // for 10000 leaves 5536 free, so the block grows to 131072. An earlier pointer into the block
    // is invalid after such a move.
    char* room(size_t n)
    {
        if (capacity - used < n) {
            size_t grown = capacity ? capacity : 64 * 1024;
            while (grown - used < n) grown *= 2;
            std::unique_ptr<char[]> moved(new char[grown]);
            if (used) std::memcpy(moved.get(), bytes.get(), used);
            bytes = std::move(moved);
            capacity = grown;
        }
        return bytes.get() + used;
    }
    // Claims n bytes already written, or promised by a hole, in the room last handed out.
    // Adjoining own runs merge, so a new piece starts only at the beginning or after a referenced
    // one. Committing 40, referring 5000 and committing 10 gives three pieces, with used at 50 and
    // total at 5050. Capacity is not checked here.
    void commit(size_t n)
    {
        if (n == 0) return;
        Piece* last = pieces.empty() ? nullptr : &pieces.back();
        if (last && !last->outside && last->offset + last->length == used)
            last->length += n;
        else
            pieces.push_back(Piece{nullptr, used, n, IpcKeeper()});
        used += n;
        total += n;
    }
    // Adds bytes in stream order without copying them; used stays as it is, so the next commit()
    // opens a new own piece behind this one.
    void refer(const char* data, size_t n, const IpcKeeper& keeper)
    {
        pieces.push_back(Piece{data, 0, n, keeper});
        total += n;
        if (!keeper) referenced += n;
    }
    void append(const char* data, size_t n)
    {
        std::memcpy(room(n), data, n);
        commit(n);
    }
} gathered;

// The corked connection, and the bytes its sender may gather by reference.
IPC* corkedConnection = nullptr;
// Set for the lifetime of an IpcStableBytes object. gatherReference() accepts data by reference or
// from the file only if it lies wholly inside this range.
const char* stableStart = nullptr;
size_t stableLength = 0;
IpcKeeper stableKeeper;
bool stableFromFile = false;
IpcFileBytes stableFile;

// An owned run of unsent bytes grows up to this much; then a new one
// starts, so that sent runs are freed as the socket drains.
constexpr size_t kUnsentRun = 1u << 20;

// Pieces handed to the kernel in one call, and the bytes: the kernel's
// bound, and one that keeps a count in an int.
constexpr int kMaxPieces = 1024;
// Pieces of what waits handed to the kernel in one call.
constexpr int kMaxUnsentPieces = 256;
constexpr size_t kMaxGatheredSend = 0x40000000u;

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Steps the pieces from first on over taken bytes: first moves past the
// pieces taken whole, and one taken in part starts later.
void stepOver(struct iovec* pieces, int count, int& first, size_t taken)
{
    // With pieces of 100, 50 and 30 bytes and 120 taken, first moves to 1 and that piece starts 20
    // bytes later with 30 left. The loop after this one passes over empty pieces, so that a caller
    // looping on first does not offer a zero-length piece and take the resulting 0 for a full
    // socket or the end of a file.
    for (; taken > 0 && first < count; ++first) {
        if (taken < pieces[first].iov_len) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + taken;
            pieces[first].iov_len -= taken;
            return;
        }
        taken -= pieces[first].iov_len;
    }
    while (first < count && pieces[first].iov_len == 0) ++first;
}

bool logAt(unsigned level) { return logger()->getLevel() >= level; }

// The exception reads errno while it is built, so IPC_THROW must directly follow the failed system
// call; any call in between could replace the error.
[[noreturn]] void throwIpc(const char* file, int line, const ::KorvadProtocol::CatalogueText& text)
{
    throw IPCException(file, line, KorvaException::ArgsDef(text.name, text.text));
}

#define IPC_THROW(text) throwIpc(__FILE__, __LINE__, text)

// A plain socket, in TLS once the factory is initialised.  A server-side
// TLS socket does its handshake in steps as the peer's bytes arrive.
ISocket* wrapSocket(IPC& ipc, int descriptor, bool serverSide, const char* expectedPeer)
{
    // TLS is decided once per connection, here. A factory initialised later affects new
    // connections, while those already wrapped stay plain.
    PlainSocket* plain = new PlainSocket(descriptor);
    if (!ipc.useSecure()) return plain;
    return new SSL::SecureSocket(*ipc.envFactory, plain, serverSide,
                                 expectedPeer ? expectedPeer : "");
}

SSL::SecureSocket* secureSocketOf(IPC* ipc)
{
    if (!ipc || !ipc->useSecure()) return nullptr;
    // The cast is checked because useSecure() describes the factory now, not when this connection
    // was made: a socket wrapped before the factory was initialised is plain and gives null here.
    return dynamic_cast<SSL::SecureSocket*>(ipc->activeSocket());
}

// Requests and replies are small and answered at once: no waiting for more
// bytes to fill a segment.
void setNoDelay(int descriptor)
{
    int one = 1;
    // The result is ignored on purpose of use: without the option the connection still works, with
    // the kernel's default delay.
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setSendTimeoutOn(int descriptor, int seconds)
{
    if (descriptor < 0) return;
    struct timeval tv;
    // Zero means no limit to the kernel, so zero and negative values both switch the time-out off.
    // When a limit runs out, a blocking send fails with EAGAIN, which the client loop in
    // sendDataEvenIfEmpty() reports as timed out.
    tv.tv_sec = seconds > 0 ? seconds : 0;
    tv.tv_usec = 0;
    setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Below 1: wait for ever; a positive time-out that runs out is reported as
// String_IPC_Timed_Out instead of the not-ready text.
int mappedTimeout(int timeoutSeconds) { return timeoutSeconds < 1 ? -1 : timeoutSeconds; }

// Compares the pointer, not the characters, so it depends on receiveData() returning the
// catalogue's own text. With a time-out of 5 the not-ready text becomes the timed-out one; a
// request of 0 was mapped to -1 and passes unchanged.
const char* mapTimeoutReturn(const char* result, int mapped)
{
    if (mapped > 0 && result == String_IPC_Data_Not_Ready.text) return String_IPC_Timed_Out.text;
    return result;
}

// IPv4 addresses of a host name or dotted text (free with freeaddrinfo);
// null when it does not resolve.
struct addrinfo* lookupIPv4(const char* host, int flags)
{
    if (!host || !*host) return nullptr;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return nullptr;
    return res;
}

// An IPv4 socket address of the given address (network order) and port.
sockaddr_in ipv4Address(in_addr_t address, unsigned short port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

// First IPv4 address of a host name or dotted text.
bool resolveIPv4(const char* host, in_addr* out)
{
    // On failure *out keeps its old value. ipcClientSocketNative() relies on that to leave its
    // invalid address in place.
    struct addrinfo* res = lookupIPv4(host, 0);
    if (!res) return false;
    *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

char* dottedText(const in_addr& a)
{
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return nullptr;
    return Str_Save_Ex(nullptr, text);
}

}  // namespace

// errno is read as an argument here, before the base class is built, because building it may make
// calls that change errno.
IPCException::IPCException(const char* file, int line, const ArgsDef& def,
                           const KorvaException* inner)
    : IPCException(errno, file, line, def, inner)
{}

IPCException::IPCException(int savedErrno, const char* file, int line, const ArgsDef& def,
                           const KorvaException* inner)
    : KorvaException(file, line, def, inner)
{
    // With an inner exception the errno seen here is not recorded, and the code stays as the base
    // class left it.
    if (!inner) setErrorCode(savedErrno);
}

KorvaException* IPCException::clone() const { return new IPCException(*this); }

// ---- IPC ----

IPC::IPC(SSL::SslEnvFactory* factory, IpcType t)
    : sock(nullptr),
      clientSock(nullptr),
      type(t),
      connectionReset(0),
      peerName(nullptr),
      bufStart(nullptr),
      readPos(nullptr),
      writePos(nullptr),
      bufEnd(nullptr),
      lastActivity(0),
      bytesReceived(0),
      envFactory(factory),
      receiveTimeout(0),
      sendTimeout(isServer() ? IPC_SERVER_SEND_TIMEOUT : 0),
      port(0),
      packetLimit(0),
      scannedBytes(0),
      scannedArgs(0),
      scannedTotal(0),
      scannedText(0),
      packetWaiting(false),
      unsentHead(0),
      unsentTotal(0),
      unsentSince(0),
      bytesSent(0)
{}

IPC::~IPC()
{
    Str_Delete_Ex(nullptr, peerName);
    std::free(bufStart);
    // The hook must run before the sockets are deleted below, while their descriptors are still
    // valid numbers. Both are reported, since a listening IPC can hold an accepted peer that
    // getClient() has not taken.
    if (beforeCloseHook && clientSock && clientSock->getRawSocket() >= 0)
        beforeCloseHook(clientSock->getRawSocket());
    if (beforeCloseHook && sock && sock->getRawSocket() >= 0) beforeCloseHook(sock->getRawSocket());
    // Without this, ipcSettleReferences() would call into a deleted connection, and gathered bytes
    // would outlive the connection they were meant for.
    if (corkedConnection == this) {
        corkedConnection = nullptr;
        gathered.clear();
    }
    delete clientSock;
    delete sock;
}

void ipcSetHooks(ipcDescriptorHook beforeClose, ipcDescriptorHook sendBlocked)
{
    beforeCloseHook = beforeClose;
    sendBlockedHook = sendBlocked;
}

// Makes room for length more bytes after writePos, keeping the unparsed bytes between readPos and
// writePos. It uses the free end, else slides the kept bytes to the front, else allocates. In a
// 1000-byte buffer with 300 bytes kept at 600 to 900, asking for 200 slides them, and asking for
// 800 grows it to 2000. Either move invalidates pointers into the buffer. If allocation fails, the
// buffer and its contents stay unchanged.
bool IPC::reserveUnparsed(size_t length)
{
    const size_t kept = static_cast<size_t>(writePos - readPos);
    const size_t size = static_cast<size_t>(bufEnd - bufStart);
    if (bufStart && static_cast<size_t>(bufEnd - writePos) >= length) return true;
    if (bufStart && readPos != bufStart && kept + length <= size) {
        // Source and target can overlap, so memcpy would not do here.
        std::memmove(bufStart, readPos, kept);
    } else if (kept + length > size) {
        // Grows with what came: at most double what is held, and never by
        // more than 16 MiB at a time.
        size_t grown = size < 256 ? 256 : size;
        while (grown < kept + length) grown += grown < (16u << 20) ? grown : (16u << 20);
        char* moved = static_cast<char*>(std::malloc(grown));
        if (!moved) return false;
        if (kept) std::memcpy(moved, readPos, kept);
        std::free(bufStart);
        bufStart = moved;
        bufEnd = moved + grown;
    }
    readPos = bufStart;
    writePos = bufStart + kept;
    return true;
}

bool IPC::appendUnparsed(const char* data, size_t length)
{
    if (length == 0) return true;
    if (!reserveUnparsed(length)) return false;
    std::memcpy(writePos, data, length);
    writePos += length;
    return true;
}

// The length must not exceed what is unparsed. The scan counters describe the packet that began at
// the old readPos, so they are reset even if bytes remain behind it.
void IPC::consumeUnparsed(size_t length)
{
    readPos += length;
    scannedBytes = 0;
    scannedArgs = 0;
    scannedTotal = 0;
    scannedText = 0;
    packetWaiting = false;
    if (readPos < writePos) return;
    // Once empty, a buffer grown for a large packet is given back instead of staying with an idle
    // connection. reserveUnparsed() starts again from null pointers when more bytes come.
    if (bufEnd - bufStart > (isClient() ? IPC_CLIENT_KEPT_BUFFER : IPC_KEPT_BUFFER)) {
        std::free(bufStart);
        bufStart = bufEnd = nullptr;
    }
    readPos = writePos = bufStart;
}

void IPC::clearUnparsed() { consumeUnparsed(static_cast<size_t>(writePos - readPos)); }

void IPC::allocateBuffer()
{
    if (bufStart) return;
    bufStart = static_cast<char*>(std::malloc(IPC_BUFFER_SIZE));
    if (!bufStart) throw std::bad_alloc();
    readPos = writePos = bufStart;
    bufEnd = bufStart + IPC_BUFFER_SIZE;
}

bool IPC::socketHoldsOutput() const
{
    ISocket* s = activeSocket();
    return s && s->hasPendingOutput();
}

bool IPC::useSecure() const { return envFactory != nullptr && envFactory->isInitialised(); }

int IPC::sd() const { return sock ? sock->getRawSocket() : -1; }

int IPC::sd_client() const { return clientSock ? clientSock->getRawSocket() : -1; }

void IPC::disconnect()
{
    // A reference, so that the right member is deleted and cleared. On a server it is the accepted
    // peer; the listening socket stays open and can accept again.
    ISocket*& s = isClient() ? sock : clientSock;
    if (beforeCloseHook && s && s->getRawSocket() >= 0) beforeCloseHook(s->getRawSocket());
    dropUnsent();
    // The buffer is shared, so it is emptied only when this connection is the corked one;
    // otherwise another connection's output would be lost.
    if (corked) gathered.clear();
    corked = false;
    if (corkedConnection == this) corkedConnection = nullptr;
    delete s;
    s = nullptr;
}

void IPC::setSendTimeout(int seconds)
{
    // Remembered as well as applied, since accept() puts it on new sockets and getClient() passes
    // it to the IPC it creates.
    sendTimeout = seconds > 0 ? seconds : 0;
    ISocket* s = activeSocket();
    if (s) setSendTimeoutOn(s->getRawSocket(), sendTimeout);
}

const char* IPC::accept()
{
    if (isClient()) {
        vrn_assert_fn("!NLS_(\"Usage: cannot accept on a client socket\")", __FILE__, __LINE__);
        return String_IPC_Not_Client.text;
    }
    // One accepted peer is held at a time; getClient() has to take it, or disconnect() drop it,
    // before the next one can be accepted.
    if (clientSock) return String_IPC_Already_Accepted.text;
    // A per-client IPC has no listening socket to accept on.
    if (!sock) return String_IPC_Not_Connected.text;

    sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int fd;
    for (;;) {
        if (type == IpcSocketServer) {
            socklen_t len = sizeof peer;
            // Close-on-exec is set in the same call, so no program started in between can inherit
            // the descriptor.
            fd = ::accept4(sd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        } else {
            fd = ::accept4(sd(), nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd >= 0) break;
        // A signal interrupted the wait and no connection was lost, so accept again.
        if (errno == EINTR) continue;
        const char* text = ipcSocketError(errno, nullptr);
        if (!text || !*text) return String_IPC_Accept_No_Failure.text;
        return text;
    }

    if (type == IpcSocketServer) {
        Str_Delete_Ex(nullptr, peerName);
        peerName = dottedText(peer.sin_addr);
        logger()->writeLn(3, "Accepted socket %i from %s", fd, peerName ? peerName : "");
    }
    if (sendTimeout > 0) setSendTimeoutOn(fd, sendTimeout);
    if (type == IpcSocketServer) setNoDelay(fd);

    try {
        // Assigned before initialize(), so that if that throws, disconnect() finds the socket in
        // clientSock and deletes it together with its descriptor's records.
        clientSock = wrapSocket(*this, fd, true, "");
        clientSock->initialize();
    } catch (const KorvaException& e) {
        disconnect();
        connectionReset = 1;
        // Copied because the exception, and the text it owns, ends with this handler.
        return Str_Save_Ex(nullptr, e.what(logger()->getLevel() <= Debug::Logger::LogMinimal));
    }
    return nullptr;
}

// Moves the accepted socket into a new IPC, which the caller owns. The new IPC keeps the server
// type but has no listening socket, so its output takes the non-blocking path. Clearing clientSock
// here prevents two owners and frees this IPC for the next accept().
IPC* IPC::getClient()
{
    if (!isServer() || !clientSock) return nullptr;
    // No read buffer until bytes arrive: an idle connection costs little.
    IPC* client = new IPC(envFactory, type);
    client->clientSock = clientSock;
    clientSock = nullptr;
    client->peerName = Str_Save_Ex(nullptr, peerName);
    client->sendTimeout = sendTimeout;
    client->lastActivity = timestamp();
    return client;
}

const char* IPC::sendDataEvenIfEmpty(int length, const unsigned char* data)
{
    ISocket* s = activeSocket();
    if (!s) return String_IPC_Not_Connected.text;
    // The rate is in thousandths: at 5, remainders 0 to 4 fail, about one send in 200. The
    // connection is really dropped, so callers see what a true failure would leave behind.
    if (error_rate > 0 && random() % 1000 < error_rate) {
        logger()->write(6, "Send: Injecting socket error into IPC\n");
        disconnect();
        connectionReset = 1;
        return String_IPC_Injected_Error.text;
    }
    int fd = s->getRawSocket();
    if (logAt(20)) logger()->writeLn(20, "Doing ISocket::send() of %d bytes on %d", length, fd);
    if (isServer()) {
        // The one thread never waits for a peer: what the socket does not
        // take now waits behind what is already waiting.
        if (length <= 0) return nullptr;
        // Gathering is possible only while nothing waits; otherwise these bytes would have to go
        // behind the queue, which the code below does.
        if (corked && !hasUnsent()) {
            // Flushing first keeps the gathered bytes within the limit, except when a single send
            // is larger than the limit by itself: it is then gathered alone.
            if (gathered.size() + static_cast<size_t>(length) > IPC_CORK_LIMIT) {
                if (const char* e = flushGathered()) return e;
            }
            // The flush may have left bytes waiting. Gathering now would put this data in a
            // different place from the queue it must follow, so it falls through instead.
            if (!hasUnsent()) {
                gathered.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
                return nullptr;
            }
        }
        int sent = 0;
        if (!hasUnsent()) {
            if (const char* e = sendSome(data, length, sent)) return e;
            // All bytes taken is not enough if hasUnsent() still says yes. keepUnsent() is then
            // called with length 0 and starts the wait if the socket holds output of its own.
            if (sent == length && !hasUnsent()) return nullptr;
        }
        const size_t waiting = unsentTotal;
        // The limit is 536870912 bytes. With 536870000 waiting and 1000 more left over, the sum of
        // 536871000 passes it and the connection ends; with 900 more it would be kept.
        if (waiting + static_cast<size_t>(length - sent) > MAX_UNSENT) {
            logger()->writeLn(Debug::Logger::LogMinimal,
                              "Peer on %d reads nothing: %zu bytes wait to be sent; disconnecting",
                              fd, waiting);
            disconnect();
            connectionReset = 1;
            return String_IPC_Send_Timed_Out.text;
        }
        keepUnsent(reinterpret_cast<const char*>(data) + sent, static_cast<size_t>(length - sent));
        return nullptr;
    }

    // Client side: the loop blocks until the socket has taken the whole length or fails, so
    // nothing is queued here.
    int left = length;
    const unsigned char* p = data;
    while (left > 0) {
        int error = 0;
        int n = s->send(p, left, error);
        if (n == -1) {
            if (error == EINTR) {
                logger()->writeLn(20, "ISocket::send() returned ERR_INTERRUPT on %d (continuing)",
                                  fd);
                continue;
            }
            if (error == EAGAIN) {
                // The peer stopped reading for longer than the send time-out.
                // Close the connection so that no half-sent packet stays on it.
                logger()->writeLn(Debug::Logger::LogMinimal,
                                  "ISocket::send() timed out after %d seconds on %d: disconnecting",
                                  sendTimeout, fd);
                disconnect();
                connectionReset = 1;
                return String_IPC_Send_Timed_Out.text;
            }
            if (error == EPIPE) logger()->writeLn(20, "ISocket::send() generated EPIPE on %d", fd);
            return ipcSocketError(error, &connectionReset);
        }
        if (logAt(20)) logger()->writeLn(20, "ISocket::send() sent %d bytes", n);
        // Subtracting this count would make left negative and move p past the data, so the loop
        // ends and the send counts as complete.
        if (n > left) {
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Unexpected: ISocket::send() sent more than requested: %d bytes", n);
            break;
        }
        left -= n;
        p += n;
    }
    if (logAt(20)) logger()->writeLn(20, "ISocket::send() sent %d bytes on %d", length, fd);
    lastActivity = timestamp();
    return nullptr;
}

const char* IPC::sendSome(const unsigned char* data, int length, int& sent)
{
    struct iovec piece;
    piece.iov_base = const_cast<unsigned char*>(data);
    piece.iov_len = static_cast<size_t>(length);
    size_t taken = 0;
    const char* e = sendPieces(&piece, 1, taken);
    sent = static_cast<int>(taken);
    return e;
}

// Offers the pieces in order until they are all taken or the socket is full. A short count in sent
// is not an error: null is returned and the caller must keep the rest. The pieces are changed in
// place by stepOver(), so the array cannot be reused to find what was left; callers work that out
// from sent.
const char* IPC::sendPieces(struct iovec* pieces, int count, size_t& sent)
{
    sent = 0;
    ISocket* s = activeSocket();
    if (!s) return String_IPC_Not_Connected.text;
    // Output the socket already holds comes earlier in the stream, so it is pushed on before new
    // bytes. This call hands over no data, and only its failure matters.
    if (s->hasPendingOutput()) {
        int error = 0;
        if (s->sendNow(nullptr, 0, error) < 0) return ipcSocketError(error, &connectionReset);
    }
    int first = 0;
    while (first < count) {
        int error = 0;
        const int n = count - first == 1
                          ? s->sendNow(static_cast<const unsigned char*>(pieces[first].iov_base),
                                       static_cast<int>(pieces[first].iov_len), error)
                          : s->sendNowGathered(pieces + first, count - first, error);
        if (n < 0) {
            if (error == EPIPE)
                logger()->writeLn(20, "ISocket::send() generated EPIPE on %d", s->getRawSocket());
            // Kept bytes the kernel cannot read: their file shrank after a
            // packet header promised them.
            if (error == EFAULT) return endForGoneBytes(s->getRawSocket());
            return ipcSocketError(error, &connectionReset);
        }
        // The socket takes nothing more for now; trying again at once would only spin.
        if (n == 0) break;
        sent += static_cast<size_t>(n);
        stepOver(pieces, count, first, static_cast<size_t>(n));
    }
    if (sent > 0) {
        bytesSent += static_cast<long long>(sent);
        lastActivity = timestamp();
    }
    return nullptr;
}

// Must run before bytes are queued: it acts only on the step from nothing waiting to something
// waiting, and it empties the queue. Later additions find unsentTotal above zero and leave the
// start time and the hook alone.
void IPC::startUnsent()
{
    if (unsentTotal > 0) return;
    dropUnsent();
    unsentSince = timestamp();
    if (sendBlockedHook) {
        ISocket* s = activeSocket();
        if (s) sendBlockedHook(s->getRawSocket());
    }
}

void IPC::dropUnsent()
{
    // Swapping with an empty queue returns its memory, which clear() need not do, and releases the
    // keepers of referenced pieces.
    std::deque<UnsentPiece>().swap(unsent);
    unsentHead = 0;
    unsentTotal = 0;
}

void IPC::keepUnsent(const char* data, size_t length)
{
    // What the socket itself still holds (a TLS socket's encrypted output)
    // needs the writable event as much as bytes kept here.
    if (length == 0 && !socketHoldsOutput()) return;
    startUnsent();
    if (length == 0) return;
    // A run can be extended only if it is an owned one at the end of the queue and still below 1
    // MiB. A run of 1048575 bytes therefore takes one more append of whatever size, and the append
    // after that starts a new run.
    if (unsent.empty() || unsent.back().keeper || unsent.back().own.size() >= kUnsentRun)
        unsent.push_back(UnsentPiece{std::string(), nullptr, 0, IpcKeeper()});
    unsent.back().own.append(data, length);
    unsent.back().length += length;
    unsentTotal += length;
}

void IPC::keepUnsentReference(const char* data, size_t length, const IpcKeeper& keeper)
{
    if (length == 0) return;
    startUnsent();
    // The piece holds its own copy of the keeper, so the bytes remain after the caller's copy is
    // gone. unsentPieces() reads kept instead of own when a keeper is set, so an unkept pointer
    // must not be queued this way.
    unsent.push_back(UnsentPiece{std::string(), data, length, keeper});
    unsentTotal += length;
}

// Describes the start of the queue for one send without changing it. unsentHead applies to the
// first piece alone: pieces of 100 and 50 with a head of 30 give 70 bytes from offset 30 and then
// all 50. Addresses are taken afresh on each call because appending can move an owned run.
int IPC::unsentPieces(struct iovec* pieces, int count) const
{
    int n = 0;
    size_t skip = unsentHead;
    for (const UnsentPiece& p : unsent) {
        if (n == count) break;
        const char* at = p.keeper ? p.kept : p.own.data();
        pieces[n].iov_base = const_cast<char*>(at + skip);
        pieces[n].iov_len = p.length - skip;
        skip = 0;
        ++n;
    }
    return n;
}

// The length must not exceed unsentTotal, which would wrap around. With pieces of 100 and 50, a
// head of 30 and 90 bytes sent, the first piece's remaining 70 go and it is freed, then the head
// moves to 20 in the second, leaving 30 waiting.
void IPC::consumeUnsent(size_t length)
{
    unsentTotal -= length;
    while (length > 0 && !unsent.empty()) {
        const size_t left = unsent.front().length - unsentHead;
        if (length < left) {
            unsentHead += length;
            return;
        }
        length -= left;
        unsent.pop_front();
        unsentHead = 0;
    }
}

void IPC::setCorked(bool on)
{
    // Flushing comes before corked is cleared, because flushGathered() does nothing for an
    // uncorked connection.
    if (!on && corked) {
        // A failed send shows again at the connection's next use.
        const char* failed = flushGathered();
        // An error text may be allocated or a constant; the pool count decides whether this one is
        // to be destroyed.
        if (failed && Str_PoolCount(failed) > 0) Str_Destroy(failed);
    }
    corked = on;
    // The buffer is shared, so corking discards whatever it still holds. Uncork the previous
    // connection first, which sends its bytes.
    gathered.clear();
    if (on)
        corkedConnection = this;
    else if (corkedConnection == this)
        corkedConnection = nullptr;
}

// The gathered bytes count only while corked, since otherwise they belong to another connection.
size_t IPC::unsentBytes() const { return unsentTotal + (corked ? gathered.size() : 0); }

// Hands out space for a packet to be built in place; null tells the caller to use the ordinary
// send. Injected errors and level 20 tracing also refuse it, since those are handled in
// sendDataEvenIfEmpty(). Nothing is claimed until gatherCommit() or gatherReference(), and what
// they commit must fit in the length asked for.
char* IPC::gatherRoom(size_t length)
{
    if (!corked || hasUnsent() || error_rate > 0 || logAt(20) || !activeSocket()) return nullptr;
    if (gathered.size() + length > IPC_CORK_LIMIT && (flushGathered() || hasUnsent()))
        return nullptr;
    return gathered.room(length);
}

void IPC::gatherCommit(size_t length) { gathered.commit(length); }

// Ends a packet whose first written bytes are in the room from gatherRoom() and whose rest is
// data. GatherCopy means nothing was committed and the caller must copy and commit itself.
// GatherFilled means room for the data is committed and will be read from the file at the flush.
// GatherReferenced means the data will be sent from where it lies.
IPC::GatherOutcome IPC::gatherReference(size_t written, const char* data, size_t length)
{
    if (!corked || !data || data < stableStart || data + length > stableStart + stableLength)
        return GatherCopy;
    if (stableFromFile) {
        // The order matters: after this commit, used is the place where the file's bytes belong,
        // which the hole records before the next commit moves past it. The room must cover written
        // plus length, as commit() does not grow the block.
        gathered.commit(written);
        if (length > 0) gathered.holes.push_back(Gathered::Hole{gathered.used, length, stableFile});
        gathered.commit(length);
        return GatherFilled;
    }
    // TLS puts the bytes into its records anyway; small runs cost less
    // copied than as pieces of their own (kept bytes are never copied).
    if ((length < IPC_MIN_REFERENCE && !stableKeeper) || useSecure() ||
        gathered.pieces.size() + 2 > static_cast<size_t>(kMaxPieces))
        return GatherCopy;
    // The written bytes come first in the stream, so they are committed before the reference is
    // added.
    gathered.commit(written);
    gathered.refer(data, length, stableKeeper);
    return GatherReferenced;
}

// Lets a caller find out beforehand whether a packet can be gathered. It is not a mere query: to
// make the packet fit it may flush, which can leave bytes waiting or end the connection, and then
// it answers no.
bool IPC::gathersNow(size_t packetBytes)
{
    // What gatherRoom and gatherReference will ask of the packet.
    if (!corked || hasUnsent() || error_rate > 0 || logAt(20) || !activeSocket()) return false;
    if (gathered.size() + packetBytes > IPC_CORK_LIMIT) {
        const char* failed = flushGathered();
        if (failed) {
            if (Str_PoolCount(failed) > 0) Str_Destroy(failed);
            return false;
        }
        if (hasUnsent()) return false;
    }
    // Two more pieces may be needed, one for the written bytes after an earlier reference and one
    // for the new reference. With 1022 pieces there is still room; with 1023 there is not.
    return gathered.pieces.size() + 2 <= static_cast<size_t>(kMaxPieces);
}

const char* IPC::endForGoneBytes(int descriptor)
{
    // The packet whose header promised them cannot be finished here.
    logger()->writeLn(Debug::Logger::LogAlways,
                      "Send on %d: bytes promised to the peer are gone (their file shrank while "
                      "it was sent); ending the connection",
                      descriptor);
    // This deletes the active socket and clears the gathered bytes, so callers must return at once
    // without touching a socket pointer or hole they held before.
    disconnect();
    connectionReset = 1;
    return String_IPC_Kept_Bytes_Gone.text;
}

// Reads the promised file bytes into their room just before the send. Neighbouring holes in the
// file are apart in memory, with packet headers between them, so one preadv() scatters them.
const char* IPC::fillGathered()
{
    // Runs of holes from one file at offsets that follow on are read with
    // one call each.
    const std::vector<Gathered::Hole>& holes = gathered.holes;
    for (size_t first = 0; first < holes.size();) {
        const IpcFileBytes& file = holes[first].file;
        struct stat st;
        // The descriptor number could by now stand for another file, so device and inode must
        // match those recorded with the hole.
        bool whole = ::fstat(file.descriptor, &st) == 0 &&
                     static_cast<unsigned long long>(st.st_dev) == file.device &&
                     static_cast<unsigned long long>(st.st_ino) == file.inode;
        struct iovec pieces[kMaxUnsentPieces];
        int count = 0;
        size_t last = first;
        // Where the next hole must begin in the file to join this run. After a hole of 8192 at
        // offset 0 one at 8192 joins, while one at 32768 starts a run of its own.
        long long next = file.offset;
        for (; last < holes.size() && count < kMaxUnsentPieces; ++last) {
            const Gathered::Hole& h = holes[last];
            if (h.file.descriptor != file.descriptor || h.file.offset != next) break;
            // The address is computed now because the block may have moved since the hole was
            // recorded.
            pieces[count++] = iovec{gathered.bytes.get() + h.offset, h.length};
            next += static_cast<long long>(h.length);
        }
        int at = 0;
        long long offset = file.offset;
        while (whole && at < count) {
            // A read may return less than asked, so the loop goes on from where it stopped. A
            // return of 0 is the end of the file: it is shorter than the header promised. The
            // offset is passed explicitly, so the descriptor's own position does not move.
            const ssize_t n = ::preadv(file.descriptor, pieces + at, count - at, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                whole = false;
                break;
            }
            offset += n;
            stepOver(pieces, count, at, static_cast<size_t>(n));
        }
        // Disconnecting empties the list that holes and file refer to, so nothing may be read from
        // them after this.
        if (!whole) return endForGoneBytes(sd_client());
        first = last;
    }
    gathered.holes.clear();
    return nullptr;
}

// Sends what the corked connection gathered and queues what the socket refuses. If older output is
// still waiting, nothing is offered to the socket and everything goes behind that output. The
// buffer is empty afterwards, on failure too.
const char* IPC::flushGathered()
{
    if (!corked || gathered.empty()) return nullptr;
    if (!gathered.holes.empty()) {
        if (const char* e = fillGathered()) return e;
    }
    size_t sent = 0;
    const char* e = nullptr;
    if (!hasUnsent()) {
        // Static to keep its memory between calls, which is possible because one thread sends.
        static std::vector<struct iovec> pieces;
        pieces.clear();
        size_t bytes = 0;
        for (const Gathered::Piece& p : gathered.pieces) {
            // The kernel takes at most kMaxPieces pieces a call.
            if (pieces.size() == static_cast<size_t>(kMaxPieces) ||
                bytes + p.length > kMaxGatheredSend)
                break;
            // Pieces past the limits are left out here; the loop below treats them as not sent and
            // queues them.
            pieces.push_back(iovec{const_cast<char*>(gathered.at(p)), p.length});
            bytes += p.length;
        }
        e = sendPieces(pieces.data(), static_cast<int>(pieces.size()), sent);
    }
    if (!e) {
        // What the socket did not take waits, copied (referenced bytes may
        // change once this returns), or by reference when kept.
        bool kept = false;
        // Walks the pieces with sent as the count still to be skipped. For pieces of 50, 5000 and
        // 10 with 2050 sent, the first is skipped, the second is queued from offset 2000 with 3000
        // left, and the third is queued whole.
        for (const Gathered::Piece& p : gathered.pieces) {
            if (sent >= p.length) {
                sent -= p.length;
                continue;
            }
            if (p.keeper)
                keepUnsentReference(gathered.at(p) + sent, p.length - sent, p.keeper);
            else
                keepUnsent(gathered.at(p) + sent, p.length - sent);
            sent = 0;
            kept = true;
        }
        // The socket took everything, but may still hold output of its own; the empty call starts
        // the wait in that case and does nothing otherwise.
        if (!kept) keepUnsent("", 0);
    }
    gathered.clear();
    return e;
}

// Opens the range for the object's lifetime. The state is global and not stacked, so a second
// object inside the first would replace its range and leave none when it ends. A null start gives
// an empty range without a keeper.
IpcStableBytes::IpcStableBytes(const char* start, size_t length, IpcKeeper keeper)
{
    stableStart = start;
    stableLength = start ? length : 0;
    stableKeeper = start ? std::move(keeper) : IpcKeeper();
}

IpcStableBytes::IpcStableBytes(const char* start, size_t length, const IpcFileBytes& file)
{
    stableStart = start;
    stableLength = start ? length : 0;
    stableFromFile = start != nullptr;
    stableFile = file;
}

// Closes the range to new references but does not send those already gathered. Bytes with a keeper
// stay held by their pieces; others must stay unchanged until a flush or ipcSettleReferences().
IpcStableBytes::~IpcStableBytes()
{
    stableStart = nullptr;
    stableLength = 0;
    stableKeeper.reset();
    stableFromFile = false;
}

// True when the data overlaps the range at all, whereas gatherReference() needs it wholly inside.
// For a range from 1000 to 1500, 20 bytes at 1490 count here but would not be taken by reference
// there.
bool ipcKeptBytes(const char* data, size_t length)
{
    return (stableKeeper || stableFromFile) && length > 0 && data + length > stableStart &&
           data < stableStart + stableLength;
}

// Call before memory gathered by reference, or a file behind holes, may change. References with a
// keeper alone need no flush, as they are not counted in referenced.
void ipcSettleReferences()
{
    if (!corkedConnection || (gathered.referenced == 0 && gathered.holes.empty())) return;
    // A failed send shows again at the connection's next use.
    const char* failed = corkedConnection->flushGathered();
    if (failed && Str_PoolCount(failed) > 0) Str_Destroy(failed);
}

// Makes one attempt with up to 256 queued pieces; what remains waits for a later call. Bytes still
// gathered are flushed first, and they join the end of the queue if it is not empty, so the order
// holds.
const char* IPC::flushUnsent()
{
    if (const char* e = flushGathered()) return e;
    if (!hasUnsent()) return nullptr;
    struct iovec pieces[kMaxUnsentPieces];
    const int count = unsentPieces(pieces, kMaxUnsentPieces);
    size_t sent = 0;
    // A TLS socket holding output of its own is given the chance to pass
    // it on even when nothing waits here.
    if (const char* e = sendPieces(pieces, count, sent)) return e;
    if (sent > 0) {
        consumeUnsent(sent);
        // Moved forward on progress, so it measures how long the peer has taken nothing rather
        // than how long the queue has existed.
        unsentSince = timestamp();
    }
    if (unsentTotal == 0) dropUnsent();
    return nullptr;
}

const char* IPC::receiveData(int length, unsigned char* buffer, int* received, int timeoutSeconds)
{
    if (received) *received = 0;
    // A server IPC without a peer accepts one first, and that wait is not covered by the time-out
    // passed in.
    if (isServer() && !clientSock) {
        const char* e = accept();
        if (e) return e;
    }
    ISocket* s = activeSocket();
    if (!s) return String_IPC_Not_Connected.text;
    int fd = s->getRawSocket();
    if (logAt(20)) logger()->writeLn(20, "Doing ISocket::recv(%i) of %d bytes", fd, length);
    // A receive of nothing would read as the peer's close.
    if (length <= 0) return nullptr;

    // Capped before the conversion to milliseconds below, where an int would overflow above
    // 2147483 seconds.
    int seconds =
        timeoutSeconds > IPC_MAX_TIMEOUT_SECONDS ? IPC_MAX_TIMEOUT_SECONDS : timeoutSeconds;
    int error = 0;
    int n = s->recv(buffer, length, error, seconds < 0 ? -1 : seconds * 1000);
    if (n > 0) {
        if (logAt(20)) logger()->writeLn(20, "ISocket::recv(%i) returned %d bytes", fd, n);
        if (received) *received = n;
        lastActivity = timestamp();
        bytesReceived += n;
        return nullptr;
    }
    if (n == 0) {
        logger()->write(3, "recv(%i) returned 0: disconnecting\n", fd);
        disconnect();
        // The peer closed the stream. It is reported as ECONNRESET, so that connectionReset
        // becomes 1 and callers handle it like a broken connection.
        return ipcSocketError(ECONNRESET, &connectionReset);
    }
    if (error != EAGAIN) return ipcSocketError(error, &connectionReset);
    if (logAt(20))
        logger()->writeLn(20,
                          "ISocket::recv(%i, timeout=%i) returned SOCKET_ERROR, ERR_WOULDBLOCK. "
                          "Returning",
                          fd, seconds);
    // Nothing arrived in time and the connection stays usable. mapTimeoutReturn() recognises this
    // very pointer.
    return String_IPC_Data_Not_Ready.text;
}

// Takes what a single receive brings, which may be part of a message or several. One byte of the
// buffer is left for the terminator, and a zero byte in the data ends the string early. *out is
// null on failure, otherwise an allocated copy.
const char* IPC::receiveString(char** out, int timeoutSeconds)
{
    if (out) *out = nullptr;
    char buffer[IPC_RECEIVE_STRING_SIZE];
    int n = 0;
    const char* e = receiveData(IPC_RECEIVE_STRING_SIZE - 1,
                                reinterpret_cast<unsigned char*>(buffer), &n, timeoutSeconds);
    if (e) return e;
    buffer[n] = '\0';
    if (out) *out = Str_Save_Ex(nullptr, buffer);
    return nullptr;
}

const char* IPC::receiveBuffer(BUF* buf, int timeoutSeconds)
{
    if (!buf) return String_IPC_No_Data.text;
    BufEmpty(buf);
    // One byte is left for the terminator. With a capacity of 1 or less there is no room,
    // receiveData() is asked for nothing, and buf ends up empty without an error.
    int room = buf->getCapacity() - 1;
    std::vector<unsigned char> block(room > 0 ? room + 1 : 1);
    int n = 0;
    const char* e = receiveData(room, block.data(), &n, timeoutSeconds);
    if (e) return e;
    block[n] = '\0';
    BufCat(buf, reinterpret_cast<const char*>(block.data()));
    return nullptr;
}

// Gathers several receives until length bytes are there. The buffer needs length + 1 bytes, since
// a terminator is written both on success and on failure. After a failure, received tells how many
// bytes came before it.
const char* IPC::receiveFixedLengthString(char* buffer, unsigned length, unsigned& received,
                                          int timeoutSeconds)
{
    received = 0;
    int timeout = timeoutSeconds;
    while (received < length) {
        int n = 0;
        unsigned missing = length - received;
        int ask = missing > 0x7fffffffu ? 0x7fffffff : static_cast<int>(missing);
        const char* e =
            receiveData(ask, reinterpret_cast<unsigned char*>(buffer + received), &n, timeout);
        timeout = -1;
        if (e == String_IPC_Data_Not_Ready.text || e == String_IPC_Timed_Out.text) continue;
        received += static_cast<unsigned>(n);
        if (e) {
            buffer[received] = '\0';
            return e;
        }
    }
    buffer[received] = '\0';
    return nullptr;
}

std::string IPC::getTextualDescription() const
{
    ISocket* s = activeSocket();
    return s ? s->getTextualDescription() : std::string("void");
}

bool IPC::descriptorsValid() const
{
    sockaddr_in a;
    socklen_t len;
    auto check = [&](int fd, const char* format) {
        // getsockname() overwrites the length, so it is set before each call. A local socket's
        // address does not fit this structure and is cut off, which does no harm as only success
        // counts.
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) return true;
        const char* text = ipcSocketError(errno, nullptr);
        logger()->write(3, format, fd, text);
        Str_Delete_Ex(nullptr, text);
        return false;
    };
    if (isClient()) return check(sd(), "Suspicious sd (%d) on client IPC: %s\n");
    // A per-client IPC has no listening socket, so -1 is accepted here and not reported.
    if (sd() != -1 && !check(sd(), "Suspicious sd (%d) on server IPC: %s\n")) return false;
    if (isAccepted() &&
        !check(sd_client(), "Suspicious sd_client (%d) on accepted client IPC: %s\n"))
        return false;
    return true;
}

// Ends one or both directions of the connection but leaves the descriptor open and owned by its
// socket object; disconnect() is still needed.
bool IPC::shutdownSocket(int how)
{
    int fd = isClient() ? sd() : sd_client();
    if (fd == -1) return false;
    if (::shutdown(fd, how) == 0) return true;
    const char* text = ipcSocketError(errno, nullptr);
    logger()->write(Debug::Logger::LogMinimal, "IPC shutdown failed: %s\n", text);
    Str_Delete_Ex(nullptr, text);
    return false;
}

// ---- creating and ending ----

const char* ipcServerSocket(SSL::SslEnvFactory* factory, unsigned short port, IPC** out,
                            bool reuseAddress)
{
    *out = nullptr;
    IPC* ipc = new IPC(factory, IpcSocketServer);
    // Owned by this function while it is not -1. After PlainSocket takes it over it is reset, so
    // that the handler does not close a descriptor the IPC's destructor also disposes of.
    int fd = -1;
    unsigned short bound = port;
    try {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) IPC_THROW(String_IPC_Socket_Failed);
        sockaddr_in a = ipv4Address(htonl(INADDR_ANY), port);
        if (reuseAddress) {
            int one = 1;
            // Has to be set before bind() to take effect: it allows the port to be bound while old
            // connections on it are still in their closing wait.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
            IPC_THROW(String_IPC_Bind_Failed);
        // For port 0 the kernel picks a free one, and it is read back so that ipc->port tells
        // where peers can connect.
        if (port == 0) {
            socklen_t len = sizeof a;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0)
                IPC_THROW(String_IPC_Getsockname_Failed);
            bound = ntohs(a.sin_port);
        }
        ipc->port = bound;
        if (::listen(fd, SOMAXCONN) < 0) IPC_THROW(String_IPC_Listen_Failed);
        // The listening socket is never TLS: TLS starts per accepted connection.
        ipc->sock = new PlainSocket(fd);
        fd = -1;
        ipc->sock->initialize();
        ipc->peerName = Str_Save_Ex(nullptr, "");
        ipc->allocateBuffer();
    } catch (const KorvaException& e) {
        logger()->writeLn(Debug::Logger::LogAlways, "IPC failure: ipcServerSocket(%d): %s", bound,
                          e.what());
        if (fd != -1) ::close(fd);
        delete ipc;
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

const char* ipcAccept(IPC* ipc) { return ipc ? ipc->accept() : nullptr; }

IPC* ipcGetServerClient(IPC* ipc) { return ipc ? ipc->getClient() : nullptr; }

const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, unsigned short port,
                                  const char* host, IPC** out)
{
    *out = nullptr;
    IPC* ipc = new IPC(factory, IpcSocketClient);
    ipc->peerName = Str_Save_Ex(nullptr, host);
    int fd = -1;
    int logFd = -1;
    try {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Kept for the log line, because fd is back to -1 once a socket object owns it.
        logFd = fd;
        if (fd < 0) IPC_THROW(String_IPC_Socket_Failed);
        sockaddr_in a = ipv4Address(htonl(INADDR_ANY), 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
            IPC_THROW(String_IPC_Client_Bind_Failed);
        // An unknown name leaves an invalid address and connect fails.
        sockaddr_in server = ipv4Address(INADDR_NONE, port);
        // Dotted text is tried first, which avoids a name lookup; anything else goes to the
        // resolver.
        if (host && inet_pton(AF_INET, host, &server.sin_addr) != 1)
            resolveIPv4(host, &server.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) < 0)
            IPC_THROW(String_IPC_Connect_Failed);
        setNoDelay(fd);
        int taken = fd;
        // Given up before wrapSocket(), so a failed TLS handshake in the lines below does not lead
        // to a second close of the same descriptor here.
        fd = -1;
        ipc->sock = wrapSocket(*ipc, taken, false, host ? host : "");
        ipc->sock->initialize();
    } catch (const KorvaException& e) {
        logger()->writeLn(Debug::Logger::LogMinimal, "IPC failure: ipcClientSocket(%s:%d.%i): %s",
                          host ? host : "", port, logFd, e.what());
        if (fd != -1) ::close(fd);
        delete ipc;
        // TLS failures go on as exceptions so that a caller can tell them apart; ipcClientSocket()
        // turns them into texts. The IPC is deleted before and *out is already null.
        if (dynamic_cast<const SecureCommsException*>(&e)) throw;
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

const char* ipcClientSocket(SSL::SslEnvFactory* factory, unsigned short port, const char* host,
                            IPC** out)
{
    try {
        return ipcClientSocketNative(factory, port, host, out);
    } catch (const SecureCommsException& e) {
        return Str_Save_Ex(nullptr, e.what(true));
    }
}

namespace {

bool localAddress(const char* path, sockaddr_un& a)
{
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The terminator must fit too: where sun_path has 108 bytes, as on Linux, 107 characters pass
    // and 108 are refused.
    if (!path || std::strlen(path) >= sizeof a.sun_path) return false;
    std::strcpy(a.sun_path, path);
    return true;
}

// A local socket on path: the listening end (bound, mode 0777, listening)
// or a client end connected to it.
const char* localSocket(const char* path, IpcType type, IPC** out)
{
    *out = nullptr;
    const bool server = type == IpcLocalServer;
    // Without a factory useSecure() is false, so local connections are not wrapped in TLS.
    IPC* ipc = new IPC(nullptr, type);
    ipc->peerName = Str_Save_Ex(nullptr, server || !path ? "" : path);
    int fd = -1;
    try {
        sockaddr_un a;
        if (!localAddress(path, a)) {
            // No system call failed here, so errno is set by hand for the exception to record.
            errno = ENAMETOOLONG;
            IPC_THROW(String_IPC_Path_Too_Long);
        }
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) IPC_THROW(String_IPC_Socket_Failed);
        sockaddr* address = reinterpret_cast<sockaddr*>(&a);
        if (server) {
            // Fails if something already exists at the path; a socket file left by an earlier run
            // is not removed here.
            if (::bind(fd, address, sizeof a) < 0) IPC_THROW(String_IPC_Bind_Failed);
            // bind() creates the file with the umask applied, so the mode is widened afterwards,
            // and before listen() so that no peer can be turned away by the narrower mode once
            // connections are accepted.
            chmod(path, 0777);
            if (::listen(fd, 5) < 0) IPC_THROW(String_IPC_Listen_Failed);
        } else if (::connect(fd, address, sizeof a) < 0) {
            IPC_THROW(String_IPC_Local_Connect_Failed);
        }
        ipc->sock = new PlainSocket(fd);
        fd = -1;
    } catch (const KorvaException& e) {
        if (server)
            logger()->writeLn(Debug::Logger::LogAlways, "IPC failure: ipcServer(%s): %s",
                              path ? path : "", e.what());
        else
            logger()->write(Debug::Logger::LogMinimal, "IPC failure: ipcClient(%s) %s\n",
                            path ? path : "", e.what());
        if (fd != -1) ::close(fd);
        delete ipc;
        return Str_Save_Ex(nullptr, e.what());
    }
    *out = ipc;
    return nullptr;
}

}  // namespace

const char* ipcServer(const char* path, IPC** out)
{
    return localSocket(path, IpcLocalServer, out);
}

const char* ipcClient(const char* path, IPC** out)
{
    return localSocket(path, IpcLocalClient, out);
}

void ipcDisconnect(IPC* ipc)
{
    if (ipc) ipc->disconnect();
}

void ipcDelete(IPC* ipc) { delete ipc; }

void ipcDeleteAndNull(IPC** ipc)
{
    if (ipc) {
        delete *ipc;
        *ipc = nullptr;
    }
}

// ---- sending ----

const char* ipcSendDataEvenIfEmpty(IPC* ipc, int length, const unsigned char* data)
{
    if (!ipc || !data) return String_IPC_No_Data.text;
    return ipc->sendDataEvenIfEmpty(length, data);
}

const char* ipcSendData(IPC* ipc, int length, const unsigned char* data)
{
    // An empty send is an error here, whereas ipcSendDataEvenIfEmpty() passes it on. The test
    // comes before the pointer checks.
    if (length < 1) return String_IPC_No_Data.text;
    return ipcSendDataEvenIfEmpty(ipc, length, data);
}

const char* ipcSendString(IPC* ipc, int length, const char* data)
{
    return ipcSendData(ipc, length, reinterpret_cast<const unsigned char*>(data));
}

const char* ipcSendString(IPC* ipc, const char* text)
{
    if (!text || !*text) return String_IPC_No_Data.text;
    // The terminator is not counted, so the peer receives the characters without a final zero
    // byte.
    return ipcSendString(ipc, static_cast<int>(std::strlen(text)), text);
}

// ---- receiving ----

const char* ipcReceiveData(IPC* ipc, int length, unsigned char* buffer, int* received)
{
    if (!ipc) {
        if (received) *received = 0;
        return String_IPC_Not_Connected.text;
    }
    // The connection's own time-out is passed unmapped: running out is reported as not ready
    // rather than timed out, and 0 does not become waiting for ever as it does in mappedTimeout().
    return ipc->receiveData(length, buffer, received, ipc->receiveTimeout);
}

const char* ipcReceiveString(IPC* ipc, int length, char* buffer, int* received)
{
    return ipcReceiveData(ipc, length, reinterpret_cast<unsigned char*>(buffer), received);
}

const char* ipcReceiveTimeout(IPC* ipc, int timeoutSeconds, unsigned char* buffer, unsigned length)
{
    if (!ipc) return String_IPC_Not_Connected.text;
    int t = mappedTimeout(timeoutSeconds);
    int ask = length > 0x7fffffffu ? 0x7fffffff : static_cast<int>(length);
    // The number of bytes received is not passed back by this variant; success means that at least
    // one came, unless length was 0.
    return mapTimeoutReturn(ipc->receiveData(ask, buffer, nullptr, t), t);
}

const char* ipcReceiveString(IPC* ipc, char** out)
{
    if (!ipc) return String_IPC_Not_Connected.text;
    return ipc->receiveString(out, ipc->receiveTimeout);
}

const char* ipcReceiveTimeout(IPC* ipc, char** out, int timeoutSeconds)
{
    if (!ipc) return String_IPC_Not_Connected.text;
    int t = mappedTimeout(timeoutSeconds);
    return mapTimeoutReturn(ipc->receiveString(out, t), t);
}

const char* ipcReceiveBuffer(IPC* ipc, BUF* buf)
{
    if (!ipc) return String_IPC_Not_Connected.text;
    return ipc->receiveBuffer(buf, ipc->receiveTimeout);
}

const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buf, int timeoutSeconds)
{
    if (!ipc) return String_IPC_Not_Connected.text;
    int t = mappedTimeout(timeoutSeconds);
    return mapTimeoutReturn(ipc->receiveBuffer(buf, t), t);
}

const char* ipcReceiveFixedLengthString(IPC* ipc, char* buffer, unsigned length, int timeoutSeconds,
                                        unsigned& received)
{
    received = 0;
    if (!ipc) return String_IPC_Not_Connected.text;
    int t = mappedTimeout(timeoutSeconds);
    return mapTimeoutReturn(ipc->receiveFixedLengthString(buffer, length, received, t), t);
}

// out is taken as text and ends at the first zero byte, while received counts all bytes: for five
// bytes with a zero in third place, out holds two characters and received is 5. After a failure
// out holds what had arrived. A negative length counts as 0.
const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& out, int length, unsigned& received)
{
    received = 0;
    if (!ipc) return String_IPC_Not_Connected.text;
    unsigned n = length > 0 ? static_cast<unsigned>(length) : 0;
    std::vector<char> block(static_cast<size_t>(n) + 1);
    const char* e = ipc->receiveFixedLengthString(block.data(), n, received, ipc->receiveTimeout);
    out.assign(block.data());
    return e;
}

// Bytes already read into a TLS socket no longer make the descriptor readable, so a loop that
// waits on descriptors has to ask this too. Plain connections answer false.
bool ipcPendingInput(IPC* ipc)
{
    SSL::SecureSocket* s = secureSocketOf(ipc);
    return s && s->hasPendingData();
}

bool ipcHandshakeOverdue(IPC* ipc)
{
    SSL::SecureSocket* s = secureSocketOf(ipc);
    return s && s->handshakeOverdue();
}

bool ipcHandshakePending(IPC* ipc)
{
    SSL::SecureSocket* s = secureSocketOf(ipc);
    return s && !s->isInitialized();
}

bool ipcPollReady(IPC* ipc)
{
    if (!ipc) return false;
    // A pipe is reported ready without being asked, so the receive that follows may still find
    // nothing.
    if (ipc->isPipe()) return true;
    ISocket* s = ipc->activeSocket();
    return s ? s->isDataAvailable(0) : false;
}

// ---- queries ----

int ipcGetSocket(IPC* ipc, ISocket** out)
{
    // The socket remains the IPC's own: it must not be deleted by the caller and is gone after
    // disconnect().
    ISocket* s = ipc ? ipc->activeSocket() : nullptr;
    if (out) *out = s;
    return s ? s->getRawSocket() : -1;
}

const char* ipcSocketError(int error, unsigned* resetFlag)
{
    // Written on every call, so any error other than ECONNRESET clears a flag set earlier. Pass
    // null to leave the connection's state alone.
    if (resetFlag) *resetFlag = (error == ECONNRESET) ? 1 : 0;
    // sys_unix_err_mess() takes no argument, so the error is handed to it through errno.
    errno = error;
    return sys_unix_err_mess();
}

char* ipcAddr(const char* host)
{
    in_addr a;
    if (!resolveIPv4(host, &a)) return nullptr;
    return dottedText(a);
}

char* ipcHostName(const char* dotted)
{
    if (!dotted) return nullptr;
    sockaddr_in a = ipv4Address(0, 0);
    // Only dotted text is accepted; a host name gives null rather than being looked up first.
    if (inet_pton(AF_INET, dotted, &a.sin_addr) != 1) return nullptr;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return nullptr;
    return Str_Save_Ex(nullptr, name);
}

char* getFullHostName()
{
    char host[256];
    if (gethostname(host, sizeof host) != 0) return nullptr;
    // A name that was cut to fit may come back without a terminator, so one is put at the end.
    host[sizeof host - 1] = '\0';
    struct addrinfo* res = lookupIPv4(host, AI_CANONNAME);
    if (!res) return nullptr;
    // Copied before the list is freed, as the canonical name belongs to it. If the resolver gave
    // none, the plain host name is used.
    char* name = Str_Save_Ex(nullptr, res->ai_canonname ? res->ai_canonname : host);
    freeaddrinfo(res);
    return name;
}
