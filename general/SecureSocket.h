#ifndef KORVA_GENERAL_SECURESOCKET_H
#define KORVA_GENERAL_SECURESOCKET_H
// The socket of a TLS connection: a security-kit secure socket over the
// plain socket of an accepted or connected descriptor.  The kit moves its
// bytes through the two static callbacks below.
//
// A client runs the whole handshake in initialize, each read waiting up to
// the receive time-out.  A server never waits for a peer: its handshake
// advances in steps from recv, whenever the descriptor has something, and
// fails once the receive time-out has passed since the accept.

#include <string>

#include "general/ISocket.h"
#include "general/SslHcnWrapper.h"

class PlainSocket;

namespace SSL {

class SslCertificate;
class SslEnvFactory;

class SecureSocket : public ISocket {
public:
    // Takes the plain socket; throws SecureCommsException (destroying it)
    // when the kit socket cannot be set up.
    SecureSocket(SslEnvFactory& factory, PlainSocket* plain, bool isServer,
                 const std::string& expectedPeerName);
    ~SecureSocket() override;

    SecureSocket(const SecureSocket&) = delete;
    SecureSocket& operator=(const SecureSocket&) = delete;

    void initialize() override;
    int send(const unsigned char* data, int length, int& error) override;
    // Encrypts up to one record's worth and passes on what the descriptor
    // takes now; the rest waits here (hasPendingOutput) for the next call.
    int sendNow(const unsigned char* data, int length, int& error) override;
    bool hasPendingOutput() override { return cipherOut.size() > cipherHead; }
    int recv(unsigned char* buffer, int length, int& error, int timeoutMs) override;
    int getRawSocket() override;
    void close() override;
    bool isDataAvailable(int timeoutMs) override;
    std::string getTextualDescription() override;

    // 502 (would block) gives EAGAIN, 420 (the peer reset or closed)
    // ECONNRESET, every other code EIO.
    static int getErrorCode(int code);

    // Server side: one step of the handshake without waiting.  True once
    // it is done; throws SecureCommsException when it failed or ran out of
    // time.
    bool advanceHandshake();
    // Server side: the handshake has not finished in time.
    bool handshakeOverdue() const;
    // Decrypted bytes wait that no poll of the descriptor would show.
    bool hasPendingData();
    bool isInitialized() const { return initialized; }

    static int callbackRecv(int descriptor, void* buffer, int length, void* userData);
    static int callbackSend(int descriptor, void* buffer, int length, void* userData);

    // Owns one kit secure-socket handle.
    class HCNHandleHelper {
    public:
        HCNHandleHelper() : handle(nullptr), kit(SslHcnWrapper::getInstance()) {}
        ~HCNHandleHelper() { close(); }
        int create(hcn_handle environment);
        hcn_handle getHandle() const { return handle; }
        void close();

    private:
        hcn_handle handle;
        SslHcnWrapper* kit;
    };

private:
    void hcnErrorHelper(int code, const char* action);
    void finishHandshake(int code);
    bool retrieve(int id, SslCertificate*& into);

    PlainSocket* plainSocket;
    HCNHandleHelper handle;
    int recvTimeoutMs;
    std::string expectedPeerName;
    bool initialized;
    bool isServer;
    SslCertificate* localCertificate;
    SslCertificate* partnerCertificate;
    SslHcnWrapper* kit;
    long long handshakeDeadlineMs;  // server side
    int lastInitCode;               // the kit's latest handshake answer
    bool queueOutput;               // sendNow: the kit's output goes to cipherOut
    std::string cipherOut;          // encrypted bytes the descriptor has not taken
    size_t cipherHead;
    // Passes on what the descriptor takes of cipherOut; -1 on failure.
    int flushCipher(int& error);
};

}  // namespace SSL

#endif
