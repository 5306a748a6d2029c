/*
 * Carries one TLS connection over a plain socket by driving a security-kit handle whose reads and
 * writes come back through callbackRecv and callbackSend. The constructor ties the handle to the
 * socket; a client then calls initialize, while a server's handshake advances inside recv. Until
 * finishHandshake has fetched both certificates and set initialized, send and sendNow throw.
 * recvTimeoutMs and queueOutput steer the callbacks: a method sets them before a kit call and the
 * callback reads them during it. Ciphertext that sendNow could not pass on stays in cipherOut, and
 * the next send or sendNow drains it first.
 */
#include "general/SecureSocket.h"

#include <cerrno>
#include <cstring>
#include <time.h>

#include "general/KorvaException.h"
#include "general/PlainSocket.h"
#include "general/SslCertificate.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/SslEnvironment.h"
#include "general/SslError.h"
#include "general/debug.h"

KORVA_CATALOGUE(String_Secure_Not_Initialized, 2450,
                "Usage: not yet initialized.  Call initialize().");
KORVA_CATALOGUE(String_Secure_Already_Initialized, 2451, "Usage: already initialized.");
KORVA_CATALOGUE(String_Secure_Handshake_Timed_Out, 2452,
                "The TLS handshake did not finish within the receive time-out");

namespace SSL {

namespace {

// The monotonic clock keeps the handshake deadline from moving when the wall clock is set. 12 s
// and 345678901 ns give 12345.
long long nowMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

[[noreturn]] void usage(const ::KorvadProtocol::CatalogueText& text)
{
    throw SecureCommsException(__FILE__, __LINE__, KorvaException::ArgsDef(text.name, text.text));
}

SecureSocket* owner(void* userData)
{
    // The user data holds the bytes of a SecureSocket pointer, stored by the constructor under
    // attribute 200, not the object itself. memcpy reads them without relying on their alignment.
    if (!userData) return nullptr;
    SecureSocket* self = nullptr;
    std::memcpy(&self, userData, sizeof self);
    return self;
}

}  // namespace

int SecureSocket::HCNHandleHelper::create(hcn_handle environment)
{
    return kit->hcn_secure_soc_open(environment, &handle);
}

void SecureSocket::HCNHandleHelper::close()
{
    if (handle) kit->hcn_secure_soc_close(&handle);
    // A null handle makes a second close do nothing, which matters because SecureSocket::close,
    // its destructor and the helper's destructor can all get here.
    handle = nullptr;
}

SecureSocket::SecureSocket(SslEnvFactory& factory, PlainSocket* plain, bool server,
                           const std::string& expected)
    : plainSocket(plain),
      recvTimeoutMs(5000),
      expectedPeerName(expected),
      initialized(false),
      isServer(server),
      localCertificate(nullptr),
      partnerCertificate(nullptr),
      kit(SslHcnWrapper::getInstance()),
      handshakeDeadlineMs(0),
      lastInitCode(0),
      queueOutput(false),
      cipherHead(0)
{
    try {
        if (SslConfiguration* config = factory.getConfiguration())
            recvTimeoutMs = config->getRecvTimeout();
        SslEnvironment* env =
            isServer ? factory.getServerEnvironment() : factory.getClientEnvironment();
        if (!env) SslError::internalError(904, __FILE__, __LINE__);
        hcnErrorHelper(handle.create(env->getEnvironmentHandle()), "SocOpen");
        hcnErrorHelper(kit->hcn_attribute_set_numeric_value(handle.getHandle(), 300,
                                                            plainSocket->getRawSocket()),
                       "SetHandle");
        const HcnKit::hcn_io_callbacks callbacks = {&SecureSocket::callbackRecv,
                                                    &SecureSocket::callbackSend,
                                                    {nullptr, nullptr, nullptr, nullptr}};
        hcnErrorHelper(kit->hcn_attribute_set_callback(handle.getHandle(), 800, &callbacks),
                       "SocCallBack");
        SecureSocket* self = this;
        // Hands over the pointer's own bytes, hence the address of self and the size of a pointer;
        // owner reverses this in the callbacks.
        hcnErrorHelper(kit->hcn_attribute_set_buffer(handle.getHandle(), 200, &self, sizeof self),
                       "SetUserData");
        if (!expectedPeerName.empty())
            hcnErrorHelper(
                kit->hcn_attribute_set_buffer(handle.getHandle(), 205, expectedPeerName.c_str(), 0),
                "SetPeerName");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the plain socket taken over by
        // this object has to be deleted here. The kit handle is closed before the socket its
        // callbacks use.
        handle.close();
        delete plainSocket;
        plainSocket = nullptr;
        throw;
    }
    // With the default 5000, a server socket set up at 20000 is still in time at 25000 and overdue
    // at 25001. Later changes to recvTimeoutMs do not move the deadline.
    handshakeDeadlineMs = nowMs() + recvTimeoutMs;
}

SecureSocket::~SecureSocket()
{
    // Closes the kit handle while plainSocket still exists, since the callbacks reach through this
    // object to it.
    close();
    delete localCertificate;
    delete partnerCertificate;
    delete plainSocket;
}

void SecureSocket::hcnErrorHelper(int code, const char* action)
{
    if (code == 0) return;
    const char* text = isServer ? kit->hcn_strerror(code) : SslError::hcnErrorString(code);
    throw SecureCommsException(__FILE__, __LINE__,
                               KorvaException::ArgsDef(Error_HCNIT_Soc.name, Error_HCNIT_Soc.text,
                                                       "ACTION", action, "STRERROR", text));
}

bool SecureSocket::retrieve(int id, SslCertificate*& into)
{
    hcn_cert_data_elem_t* elements = nullptr;
    int count = 0;
    if (kit->hcn_attribute_get_cert_info(handle.getHandle(), id, &elements, &count) != 0)
        return false;
    // Built before the old certificate is deleted: if the SslCertificate constructor throws on a
    // bad field, the pointer held by the caller stays valid and is still freed once.
    SslCertificate* made = new SslCertificate(elements, count);
    delete into;
    into = made;
    return true;
}

// The outcome of the kit's handshake: the certificates and their checks.
void SecureSocket::finishHandshake(int code)
{
    // For this code, a missing local certificate is reported as 903 in place of the general
    // SocInit error. The probe is only a test and is deleted at once, leaving localCertificate
    // untouched.
    if (code == 406) {
        SslCertificate* probe = nullptr;
        const bool local = retrieve(701, probe);
        delete probe;
        if (!local) SslError::internalError(903, __FILE__, __LINE__);
    }
    hcnErrorHelper(code, "SocInit");
    if (!retrieve(701, localCertificate)) SslError::internalError(903, __FILE__, __LINE__);
    if (!retrieve(700, partnerCertificate)) SslError::internalError(901, __FILE__, __LINE__);
    if (!localCertificate || !partnerCertificate) SslError::internalError(901, __FILE__, __LINE__);
    if (!expectedPeerName.empty()) {
        std::string actual;
        int alternative = 0;
        // The name passes if either test does: the subject matches, or the kit returns a non-zero
        // value for attribute 721. The kit is asked only after the subject has failed to match.
        if (!partnerCertificate->certSubjectValid(expectedPeerName, actual) &&
            (kit->hcn_attribute_get_data(handle.getHandle(), 721, &alternative) != 0 ||
             !alternative))
            SslError::internalError(902, __FILE__, __LINE__);
    }
    // Set last, so a failed certificate or name check leaves the socket refusing to send.
    initialized = true;
}

void SecureSocket::initialize()
{
    if (initialized) usage(String_Secure_Already_Initialized);
    // The server's handshake runs in steps from recv.
    if (isServer) return;
    finishHandshake(kit->hcn_secure_soc_init(handle.getHandle()));
}

bool SecureSocket::advanceHandshake()
{
    if (initialized) return true;
    if (handshakeOverdue()) usage(String_Secure_Handshake_Timed_Out);
    const int saved = recvTimeoutMs;
    // With a time-out of 0, callbackRecv does not wait for the peer during this step. The old
    // value is put back right after the kit call.
    recvTimeoutMs = 0;
    const int code = kit->hcn_secure_soc_init(handle.getHandle());
    recvTimeoutMs = saved;
    // Recorded before finishHandshake can throw, because recv looks at it in its catch block to
    // decide whether to log.
    lastInitCode = code;
    if (code == 502) return false;
    finishHandshake(code);
    return true;
}

bool SecureSocket::handshakeOverdue() const
{
    return isServer && !initialized && nowMs() > handshakeDeadlineMs;
}

// On an unfinished server handshake this runs one step first and turns failure into ECONNRESET and
// an unfinished step into EAGAIN, both with -1. Otherwise it returns the count the kit reports.
int SecureSocket::recv(unsigned char* buffer, int length, int& error, int timeoutMs)
{
    error = 0;
    if (!initialized) {
        if (!isServer) usage(String_Secure_Not_Initialized);
        try {
            if (!advanceHandshake()) {
                error = EAGAIN;
                return -1;
            }
        } catch (const KorvaException& e) {
            // A peer that only connected and hung up leaves no line.
            if (lastInitCode != 420)
                Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways,
                                                    "TLS accept failed on FD %d: %s",
                                                    getRawSocket(), e.what(true));
            error = ECONNRESET;
            return -1;
        }
        // Application data may have come with the peer's last flight.
        if (!hasPendingData() && !plainSocket->isDataAvailable(0)) {
            error = EAGAIN;
            return -1;
        }
    }
    recvTimeoutMs = timeoutMs;
    int count = 0;
    const int code = kit->hcn_secure_soc_read(handle.getHandle(), buffer, length, &count);
    if (code == 0) return count;
    error = getErrorCode(code);
    return -1;
}

int SecureSocket::send(const unsigned char* data, int length, int& error)
{
    if (!initialized) usage(String_Secure_Not_Initialized);
    error = 0;
    // What sendNow left waits ahead of this.
    if (hasPendingOutput()) {
        const int left = static_cast<int>(cipherOut.size() - cipherHead);
        // TLS records must reach the peer in the order they were encrypted, so the leftover goes
        // out whole before the kit makes a new record.
        if (plainSocket->send(reinterpret_cast<const unsigned char*>(cipherOut.data() + cipherHead),
                              left, error) != left)
            return -1;
        cipherOut.clear();
        cipherHead = 0;
    }
    int count = 0;
    const int code = kit->hcn_secure_soc_write(handle.getHandle(), data, length, &count);
    if (code == 0) return count;
    error = getErrorCode(code);
    return -1;
}

// Returns 0 both when everything went out and when the descriptor is full, so callers ask
// hasPendingOutput to tell these apart. If 600 of 1000 queued bytes are taken, cipherHead becomes
// 600 and the next call offers the remaining 400.
int SecureSocket::flushCipher(int& error)
{
    while (cipherOut.size() > cipherHead) {
        const size_t left = cipherOut.size() - cipherHead;
        const int n = plainSocket->sendNow(
            reinterpret_cast<const unsigned char*>(cipherOut.data() + cipherHead),
            left > 0x40000000u ? 0x40000000 : static_cast<int>(left), error);
        if (n < 0) return -1;
        if (n == 0) break;
        cipherHead += static_cast<size_t>(n);
    }
    if (cipherOut.size() <= cipherHead) {
        cipherOut.clear();
        cipherHead = 0;
    }
    return 0;
}

int SecureSocket::sendNow(const unsigned char* data, int length, int& error)
{
    if (!initialized) usage(String_Secure_Not_Initialized);
    error = 0;
    if (flushCipher(error) < 0) return -1;
    // While older ciphertext waits, nothing new is encrypted and 0 is returned; the caller offers
    // the same data again later. This keeps cipherOut from growing with each call.
    if (hasPendingOutput() || length <= 0) return 0;
    // 16384 bytes is the most plaintext a TLS record carries. For 40000 bytes the first call takes
    // at most 16384 and the caller comes back with the rest.
    const int chunk = length > 16384 ? 16384 : length;
    int count = 0;
    // Makes callbackSend append to cipherOut and report full success, so the kit never sees a full
    // descriptor in the middle of this write.
    queueOutput = true;
    const int code = kit->hcn_secure_soc_write(handle.getHandle(), data, chunk, &count);
    queueOutput = false;
    if (code != 0) {
        error = getErrorCode(code);
        return -1;
    }
    if (flushCipher(error) < 0) return -1;
    // Counts plaintext the kit accepted, even if its ciphertext is still queued; the caller must
    // not send those bytes again.
    return count;
}

int SecureSocket::getErrorCode(int code)
{
    if (code == 502) return EAGAIN;
    if (code == 420) return ECONNRESET;
    return EIO;
}

bool SecureSocket::hasPendingData()
{
    if (!initialized) return false;
    int count = 0;
    // A read of length 0 takes nothing and only asks how many decrypted bytes the kit holds.
    return kit->hcn_secure_soc_read(handle.getHandle(), nullptr, 0, &count) == 0 && count > 0;
}

bool SecureSocket::isDataAvailable(int timeoutMs)
{
    if (timeoutMs < 0) return true;
    if (!initialized) return plainSocket && plainSocket->isDataAvailable(timeoutMs);
    int count = 0;
    // The kit is asked before the descriptor: if a caller has read 40 bytes of a 100-byte record,
    // the other 60 are already off the descriptor and polling it could wait in vain.
    if (kit->hcn_secure_soc_read(handle.getHandle(), nullptr, 0, &count) != 0) return false;
    if (count > 0) return true;
    return plainSocket->isDataAvailable(timeoutMs);
}

int SecureSocket::getRawSocket() { return plainSocket ? plainSocket->getRawSocket() : -1; }

void SecureSocket::close()
{
    // plainSocket is closed but not deleted, so later calls can still go through the pointer until
    // the destructor runs.
    handle.close();
    if (plainSocket) plainSocket->close();
}

std::string SecureSocket::getTextualDescription()
{
    if (!initialized || !partnerCertificate) return "Uninitialised";
    return partnerCertificate->getTextualDescription(getRawSocket());
}

// Waits as long as recvTimeoutMs says at that moment: the caller's value in recv, 0 in a server
// handshake step, the configured time in a client's handshake. A failure is passed to the kit
// through errno.
int SecureSocket::callbackRecv(int, void* buffer, int length, void* userData)
{
    SecureSocket* self = owner(userData);
    if (!self || !self->plainSocket) return -1;
    int error = 0;
    const int n = self->plainSocket->recv(static_cast<unsigned char*>(buffer), length, error,
                                          self->recvTimeoutMs);
    if (n == -1) errno = error;
    return n;
}

int SecureSocket::callbackSend(int, void* buffer, int length, void* userData)
{
    SecureSocket* self = owner(userData);
    if (!self || !self->plainSocket) return -1;
    if (self->queueOutput) {
        self->cipherOut.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
        // Claims the whole length as sent; flushCipher does the real sending after the kit's write
        // returns.
        return length;
    }
    int error = 0;
    const int n = self->plainSocket->send(static_cast<unsigned char*>(buffer), length, error);
    if (n == -1) errno = error;
    return n;
}

}  // namespace SSL
