#ifndef KORVA_GENERAL_ISOCKET_H
#define KORVA_GENERAL_ISOCKET_H
// A byte channel to a peer: a plain descriptor or a TLS session over one.
// The connection layer (general/ipc.h) talks only through this interface, so
// plain and secure connections behave alike above it.
//
// Time-outs are in milliseconds: negative waits for ever, 0 only looks,
// positive waits at most that long.

#include <string>
#include <sys/uio.h>

class ISocket {
public:
    virtual ~ISocket() {}

    // Makes the channel ready after construction (a TLS handshake for a
    // secure socket; nothing for a plain one).  May throw KorvaException.
    virtual void initialize() = 0;

    // Bytes sent, or -1 with error set to an errno value.
    virtual int send(const unsigned char* data, int length, int& error) = 0;

    // Sends what the channel takes at once, never waiting: bytes sent (0
    // when it takes nothing now), or -1 with error set.
    virtual int sendNow(const unsigned char* data, int length, int& error) = 0;

    // sendNow of pieces in order, as if they were one block: bytes sent
    // (0 when it takes nothing now), or -1 with error set.  The channel
    // takes the bytes from where they are.
    virtual int sendNowGathered(const struct iovec* pieces, int count, int& error)
    {
        int sent = 0;
        for (int i = 0; i < count; ++i) {
            const int length = static_cast<int>(pieces[i].iov_len);
            const int n =
                sendNow(static_cast<const unsigned char*>(pieces[i].iov_base), length, error);
            if (n < 0) return sent > 0 ? sent : -1;
            sent += n;
            if (n < length) break;
        }
        return sent;
    }

    // Bytes taken by sendNow that the channel still holds (a TLS socket's
    // encrypted output); sendNow with length 0 only tries to pass them on.
    virtual bool hasPendingOutput() { return false; }

    // Bytes received (0: the peer closed), or -1 with error set; error 11
    // (EAGAIN) means nothing arrived within the time-out.  Data already
    // there is taken without waiting.
    virtual int recv(unsigned char* buffer, int length, int& error, int timeoutMs) = 0;

    // The underlying descriptor, or -1.
    virtual int getRawSocket() = 0;

    // Closes the channel; harmless when already closed.
    virtual void close() = 0;

    // Whether a recv would find data.
    virtual bool isDataAvailable(int timeoutMs) = 0;

    // A short text for logs.
    virtual std::string getTextualDescription() = 0;
};

#endif
