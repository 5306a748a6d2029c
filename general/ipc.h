#ifndef KORVA_GENERAL_IPC_H
#define KORVA_GENERAL_IPC_H
// Connection end points: the server's listening socket, one accepted client
// connection, or a client's connection to a server.  An IPC owns its socket
// (plain, or TLS once the TLS factory is initialised) and the read buffer
// that the packet receiver fills.  The ipc* functions return null on success
// or an error text (a catalogue text, or a pooled text that the caller may
// release with Str_Delete_Ex); they never throw, except that
// ipcClientSocketNative lets a TLS failure (SecureCommsException) through.

#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <sys/uio.h>

#include "general/KorvaException.h"
#include "general/catalogue.h"

class ISocket;
struct BUF;
namespace SSL {
class SslEnvFactory;
}

KORVA_CATALOGUE(String_IPC_Not_Connected, 2100, "IPC is not connected");
KORVA_CATALOGUE(String_IPC_Already_Accepted, 2101, "IPC already accepted");
KORVA_CATALOGUE(String_IPC_Not_Client, 2102, "IPC is not a client");
KORVA_CATALOGUE(String_IPC_No_Data, 2103, "no data to send");
KORVA_CATALOGUE(String_IPC_Injected_Error, 2104, "IPC Injected Socket Error");
KORVA_CATALOGUE(String_IPC_Data_Not_Ready, 2105, "Data not ready at TCP/IP socket");
KORVA_CATALOGUE(String_IPC_Timed_Out, 2106, "IPC timed out");
KORVA_CATALOGUE(String_IPC_Send_Timed_Out, 2107, "IPC send timed out: peer not reading");
KORVA_CATALOGUE(String_IPC_Kept_Bytes_Gone, 2108,
                "bytes promised to the peer can no longer be read: connection ended");

// Keeps bytes that a connection sends by reference (IpcStableBytes) valid
// while they wait to be sent.
typedef std::shared_ptr<const void> IpcKeeper;
// Bytes of an open file, from offset on, that a connection may read itself
// straight to where they are sent; the file is known by its device and
// inode, so that a descriptor closed and reused in between is never read.
struct IpcFileBytes {
    int descriptor;
    long long offset;
    unsigned long long device;
    unsigned long long inode;
};

// Sizes and limits of a connection.
constexpr int IPC_BUFFER_SIZE = 7168;      // read buffer of a listening IPC
constexpr int IPC_READ_BLOCK = 64 * 1024;  // bytes asked of the socket per receive
constexpr int IPC_KEPT_BUFFER = 4096;      // a drained server read buffer up to this size stays
constexpr int IPC_CLIENT_KEPT_BUFFER = 1 << 20;   // the same for a client's one connection
constexpr int IPC_CORK_LIMIT = 1024 * 1024;       // bytes a corked connection gathers
constexpr size_t IPC_MIN_REFERENCE = 1024;        // fewer bytes are gathered copied
constexpr int IPC_RECEIVE_STRING_SIZE = 2000;     // receiveString's block
constexpr int IPC_SERVER_SEND_TIMEOUT = 30;       // seconds a server-side send may block
constexpr int IPC_MAX_TIMEOUT_SECONDS = 2147483;  // so that milliseconds fit in an int

// A failure while setting up a connection.  Thrown and caught only inside
// the set-up functions, which log it and return its text.  Without an inner
// exception it records the current errno, so its text ends with the
// system's reason.
class IPCException : public KorvaException {
public:
    IPCException(const char* file, int line, const ArgsDef& def,
                 const KorvaException* inner = nullptr);
    IPCException(const IPCException& other) = default;
    ~IPCException() override {}
    KorvaException* clone() const override;

private:
    IPCException(int savedErrno, const char* file, int line, const ArgsDef& def,
                 const KorvaException* inner);
};

enum IpcType { IpcLocalClient = 1, IpcLocalServer = 2, IpcSocketClient = 3, IpcSocketServer = 4 };

class IPC {
public:
    IPC(SSL::SslEnvFactory* factory, IpcType type);
    virtual ~IPC();

    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;

    bool isSocket() const { return type == IpcSocketClient || type == IpcSocketServer; }
    bool isPipe() const { return type == IpcLocalClient || type == IpcLocalServer; }
    bool isClient() const { return type == IpcLocalClient || type == IpcSocketClient; }
    bool isServer() const { return type == IpcLocalServer || type == IpcSocketServer; }

    // TLS is used when a factory is given and it is initialised.
    bool useSecure() const;

    // Listening IPC: accepts one connection into clientSock.
    const char* accept();
    // Listening IPC: moves the accepted connection into a new per-client IPC
    // (null when there is none).  The caller owns the result.
    IPC* getClient();

    // Sends every byte over the active socket (length 0 sends nothing).
    const char* sendDataEvenIfEmpty(int length, const unsigned char* data);

    // One receive of up to length bytes; timeoutSeconds: 0 looks once,
    // negative waits for ever.  Nothing in time: String_IPC_Data_Not_Ready.
    const char* receiveData(int length, unsigned char* buffer, int* received, int timeoutSeconds);
    // One receive of up to 1,999 bytes, returned NUL-terminated as a pooled text.
    const char* receiveString(char** out, int timeoutSeconds);
    // Empties buf, then one receive of up to its capacity - 1 bytes, appended as text.
    const char* receiveBuffer(BUF* buf, int timeoutSeconds);
    // Exactly length bytes (the first receive with the time-out, later ones
    // waiting for ever); buffer must hold length + 1 bytes, NUL written after.
    const char* receiveFixedLengthString(char* buffer, unsigned length, unsigned& received,
                                         int timeoutSeconds);

    // Descriptor of sock / clientSock, -1 when absent.
    int sd() const;
    int sd_client() const;
    bool isAccepted() const { return sd_client() != -1; }

    // sock for the client kinds, clientSock for the server kinds.
    ISocket* activeSocket() const { return isClient() ? sock : clientSock; }

    std::string getTextualDescription() const;
    bool descriptorsValid() const;
    bool shutdownSocket(int how);

    // Deletes the active socket (closing it) and clears its pointer.
    void disconnect();

    // Own receive time-out in seconds (0 at construction: look only).
    void setReceiveTimeout(unsigned seconds) { receiveTimeout = static_cast<int>(seconds); }
    int getReceiveTimeout() const { return receiveTimeout; }

    // Bound on how long one send may block, in seconds (0: no bound).  Server
    // kinds start with IPC_SERVER_SEND_TIMEOUT and pass it on to accepted
    // connections; running out of it breaks the connection.
    void setSendTimeout(int seconds);
    int getSendTimeout() const { return sendTimeout; }

    ISocket* sock;
    ISocket* clientSock;
    IpcType type;
    unsigned connectionReset;  // set when the peer reset/closed or an error was injected
    char* peerName;            // pooled
    char* bufStart;
    char* readPos;
    char* writePos;
    char* bufEnd;
    time_t lastActivity;
    long long bytesReceived;
    SSL::SslEnvFactory* envFactory;  // not owned
    int receiveTimeout;
    int sendTimeout;
    unsigned short port;  // listening IPC: the port bound (learned for port 0)

    // Allocates the read buffer (IPC_BUFFER_SIZE bytes) if there is none.
    void allocateBuffer();

    // The packet receiver's state.  The bytes received and not yet parsed
    // are [readPos, writePos); the buffer holds no more than they need (a
    // drained one of up to IPC_KEPT_BUFFER bytes, IPC_CLIENT_KEPT_BUFFER for
    // client kinds, is kept for the next).
    long long packetLimit;  // largest packet taken, in bytes (0: the protocol's own limit)
    size_t scannedBytes;    // bytes of the partial packet already checked...
    unsigned scannedArgs;   // ...holding its header and this many arguments
    long long scannedTotal;
    size_t scannedText;  // ...whose string texts need this many bytes with their NULs
    bool packetWaiting;  // a whole (or a bad) packet waits in the buffer
    bool hasUnparsed() const { return writePos > readPos; }
    // Appends bytes to the unparsed ones, growing the buffer by what came.
    bool appendUnparsed(const char* data, size_t length);
    // Room for at least length more bytes at writePos (the unparsed bytes
    // moved to the start or the buffer grown); false when memory is short.
    bool reserveUnparsed(size_t length);
    // Drops the parsed bytes; a drained buffer above IPC_KEPT_BUFFER goes.
    void consumeUnparsed(size_t length);
    void clearUnparsed();

    // Server kinds send without blocking: what the socket does not take at
    // once waits here, in order, until it becomes writable (flushUnsent).
    // A peer that takes nothing for the send time-out is given up by the
    // caller (see unsentSince).
    // In order: runs of bytes of its own, and kept bytes of a sender's
    // (by reference, never read here).
    struct UnsentPiece {
        std::string own;
        const char* kept;
        size_t length;
        IpcKeeper keeper;
    };
    std::deque<UnsentPiece> unsent;
    size_t unsentHead;   // bytes of the first piece already sent
    size_t unsentTotal;  // bytes waiting, the first piece's sent ones not counted
    time_t unsentSince;  // when the socket last stopped taking bytes
    long long bytesSent;
    bool hasUnsent() const { return unsentTotal > 0 || socketHoldsOutput(); }
    bool socketHoldsOutput() const;
    // Sends what waits, as far as the socket takes it: null, or the error
    // that broke the connection.
    const char* flushUnsent();
    // While corked, a server connection gathers what it sends (up to
    // IPC_CORK_LIMIT bytes) and sends it in one go when uncorked or full,
    // so that a run of stream chunks costs few system calls.
    void setCorked(bool on);
    // Bytes sent and not yet taken by the socket, gathered ones included.
    size_t unsentBytes() const;
    // While corked with nothing waiting: room for length bytes after the
    // gathered ones, for a sender to write into and then add with
    // gatherCommit (the bytes it wrote).  Null: send the usual way.
    char* gatherRoom(size_t length);
    void gatherCommit(size_t length);
    // Within the room of gatherRoom, for length bytes of data inside the
    // IpcStableBytes of the moment: adds the written bytes, then the data,
    // and says how.  GatherCopy: nothing added, the caller copies them;
    // GatherReferenced: by reference (a plain connection), the next bytes
    // are written where the written ones end; GatherFilled: room left for
    // them, read from their file before the gathered bytes are sent; the
    // next bytes go after them.
    enum GatherOutcome { GatherCopy, GatherReferenced, GatherFilled };
    GatherOutcome gatherReference(size_t written, const char* data, size_t length);
    // Whether a packet of at most packetBytes would now be gathered (what is
    // gathered flushed first when it would not fit), so that kept or file
    // bytes of IpcStableBytes are never copied nor left unread: kept bytes
    // only on a plain connection, file bytes on any.
    bool gathersNow(size_t packetBytes);
    bool corked = false;

private:
    friend void ipcSettleReferences();
    const char* sendSome(const unsigned char* data, int length, int& sent);
    // Sends the pieces in order as far as the socket takes them (the
    // pieces are changed); sent: the bytes taken.
    const char* sendPieces(struct iovec* pieces, int count, size_t& sent);
    // Sends the gathered bytes as far as the socket takes them; the rest
    // waits in unsent.
    const char* flushGathered();
    // Reads the file bytes gathered into their room; a file that no longer
    // has them all ends the connection.
    const char* fillGathered();
    // Logs and ends the connection: bytes a packet header promised are gone.
    const char* endForGoneBytes(int descriptor);
    void keepUnsent(const char* data, size_t length);
    void keepUnsentReference(const char* data, size_t length, const IpcKeeper& keeper);
    void startUnsent();
    void dropUnsent();
    // The pieces of what waits, from the first unsent byte: at most count.
    int unsentPieces(struct iovec* pieces, int count) const;
    void consumeUnsent(size_t length);
};

// While one lives, the bytes from start on may be gathered by reference
// (IPC::gatherReference): their owner keeps them as they are until it calls
// ipcSettleReferences, or until the connection is uncorked.  With a keeper
// they are kept bytes instead: valid while the keeper lives, and never read
// in user space (a file's map, whose pages past a shrunken end would fault);
// what the socket does not take waits as a reference, and a send the kernel
// cannot read them for ends the connection.  With file bytes they are not
// there at all: a connection that copies them anyway (TLS) reads them from
// the file straight into what it gathers.
class IpcStableBytes {
public:
    IpcStableBytes(const char* start, size_t length, IpcKeeper keeper = IpcKeeper());
    IpcStableBytes(const char* start, size_t length, const IpcFileBytes& file);
    ~IpcStableBytes();
    IpcStableBytes(const IpcStableBytes&) = delete;
    IpcStableBytes& operator=(const IpcStableBytes&) = delete;
};
// Before referenced bytes change or go: the corked connection sends what
// its socket takes and copies the rest into what waits to be sent.
void ipcSettleReferences();
// Whether the bytes lie in kept or file bytes of the moment (never to be
// copied).
bool ipcKeptBytes(const char* data, size_t length);

// Hooks of the connection layer for the owner of an event set: called with
// the descriptor before a connection's socket is closed, and when a server
// connection starts keeping unsent bytes.  Null: nothing is called.
typedef void (*ipcDescriptorHook)(int descriptor);
void ipcSetHooks(ipcDescriptorHook beforeClose, ipcDescriptorHook sendBlocked);

// Creating and ending.
const char* ipcServerSocket(SSL::SslEnvFactory* factory, unsigned short port, IPC** out,
                            bool reuseAddress);
// Local named sockets (AF_UNIX stream, never TLS): a listener bound to path
// (made mode 0777) and a client connected to one.
const char* ipcServer(const char* path, IPC** out);
const char* ipcClient(const char* path, IPC** out);
const char* ipcAccept(IPC* ipc);
IPC* ipcGetServerClient(IPC* ipc);
const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, unsigned short port,
                                  const char* host, IPC** out);
const char* ipcClientSocket(SSL::SslEnvFactory* factory, unsigned short port, const char* host,
                            IPC** out);
void ipcDisconnect(IPC* ipc);
void ipcDelete(IPC* ipc);
void ipcDeleteAndNull(IPC** ipc);

// Sending.
const char* ipcSendDataEvenIfEmpty(IPC* ipc, int length, const unsigned char* data);
const char* ipcSendData(IPC* ipc, int length, const unsigned char* data);
const char* ipcSendString(IPC* ipc, int length, const char* data);
const char* ipcSendString(IPC* ipc, const char* text);

// Receiving.  "Own" time-out: the IPC's receiveTimeout.  "Mapped": below 1
// waits for ever, a positive one that expires gives String_IPC_Timed_Out.
const char* ipcReceiveData(IPC* ipc, int length, unsigned char* buffer, int* received);  // own
const char* ipcReceiveString(IPC* ipc, int length, char* buffer, int* received);         // own
const char* ipcReceiveTimeout(IPC* ipc, int timeoutSeconds, unsigned char* buffer,
                              unsigned length);                               // mapped
const char* ipcReceiveString(IPC* ipc, char** out);                           // own
const char* ipcReceiveTimeout(IPC* ipc, char** out, int timeoutSeconds);      // mapped
const char* ipcReceiveBuffer(IPC* ipc, BUF* buf);                             // own
const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buf, int timeoutSeconds);  // mapped
const char* ipcReceiveFixedLengthString(IPC* ipc, char* buffer, unsigned length, int timeoutSeconds,
                                        unsigned& received);  // mapped
const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& out, int length,
                                     unsigned& received);  // own
bool ipcPollReady(IPC* ipc);
// The TLS layer holds decrypted bytes that a poll of the descriptor does
// not show.
bool ipcPendingInput(IPC* ipc);
// A server-side TLS handshake has not finished within its time-out.
bool ipcHandshakeOverdue(IPC* ipc);
// A server-side TLS handshake is still going on: serving the connection
// runs one of its steps.
bool ipcHandshakePending(IPC* ipc);

// Queries.
int ipcGetSocket(IPC* ipc, ISocket** out);
// Stores in *resetFlag (when given) whether error is ECONNRESET; sets errno
// to error and returns its text (pooled).
const char* ipcSocketError(int error, unsigned* resetFlag);
char* ipcAddr(const char* host);        // pooled dotted address, null when unknown
char* ipcHostName(const char* dotted);  // pooled official name, null when unknown
char* getFullHostName();                // pooled official name of this machine

#endif
