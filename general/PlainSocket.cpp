/*
 * Moves bytes over one owned socket descriptor and reports failures through return codes and errno
 * values. send keeps going until the whole buffer is handed over, while sendNow and
 * sendNowGathered do not wait and may take just part of the data. recv tries to read first and
 * turns to isDataAvailable when nothing was there. Reads, writes and waits interrupted by a signal
 * are started again.
 */
#include "general/PlainSocket.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "general/debug.h"

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

}  // namespace

PlainSocket::PlainSocket(int d) : descriptor(d) {}

PlainSocket::~PlainSocket() { close(); }

void PlainSocket::initialize() {}

int PlainSocket::getRawSocket() { return descriptor; }

void PlainSocket::close()
{
    // The -1 makes a second close harmless, such as the destructor's after an explicit one;
    // closing the old number again could hit a descriptor opened since.
    if (descriptor != -1) {
        ::close(descriptor);
        descriptor = -1;
    }
}

bool PlainSocket::isDataAvailable(int timeoutMs)
{
    // A negative timeout means wait without limit, and that waiting is left to the blocking
    // ::recv.
    if (timeoutMs < 0) return true;
    struct pollfd p;
    p.fd = descriptor;
    p.events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    for (;;) {
        p.revents = 0;
        int r = ::poll(&p, 1, timeoutMs);
        // Also true on a hang-up or socket error, which the following read then reports.
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

int PlainSocket::recv(unsigned char* buffer, int length, int& error, int timeoutMs)
{
    // Data already there is taken at once; only an empty socket is waited on.
    int n;
    // With a timeout of 0 the wait counts as already done, so an empty socket returns -1 with
    // EAGAIN at once. With 500, an empty socket is polled for up to 500 ms and read once more.
    for (bool waited = timeoutMs == 0;;) {
        n = static_cast<int>(::recv(descriptor, buffer, length, timeoutMs < 0 ? 0 : MSG_DONTWAIT));
        // Saved before the wait, which may change errno; after a timeout the caller therefore sees
        // EAGAIN. A result of 0 with error 0 means the peer closed the connection.
        error = n == -1 ? errno : 0;
        if (n == -1 && error == EINTR) continue;
        if (n != -1 || error != EAGAIN || waited) break;
        waited = true;
        if (!isDataAvailable(timeoutMs)) break;
    }
    if (logger()->getLevel() >= 20)
        logger()->writeLn(20, "PlainSocket::recv() read %d bytes, errcode=%i", n, error);
    return n;
}

int PlainSocket::sendNow(const unsigned char* data, int length, int& error)
{
    for (;;) {
        ssize_t n = ::send(descriptor, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        error = errno;
        if (error == EINTR) continue;
        // A full send buffer is not a failure: 0 tells the caller to try again later, though error
        // is set.
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        return -1;
    }
}

int PlainSocket::sendNowGathered(const struct iovec* pieces, int count, int& error)
{
    struct msghdr message = {};
    // The cast is needed because msghdr holds a non-const pointer; sendmsg does not modify the
    // pieces. A short count may end inside a piece, so the caller must work out where to resume.
    message.msg_iov = const_cast<struct iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        const ssize_t n = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        return -1;
    }
}

int PlainSocket::send(const unsigned char* data, int length, int& error)
{
    if (length == 0) return 0;
    int left = length;
    while (left > 0) {
        // MSG_NOSIGNAL: a closed peer is reported as EPIPE even where
        // SIGPIPE has not been ignored (tests, the administration tool).
        ssize_t n = ::send(descriptor, data + (length - left), left, MSG_NOSIGNAL);
        if (n == -1) {
            error = errno;
            if (error == EINTR) {
                logger()->writeLn(20, "send() returned ERR_INTERRUPT on %d (continuing)",
                                  descriptor);
                continue;
            }
            if (error == EPIPE) logger()->writeLn(20, "send() generated EPIPE on %d", descriptor);
            return -1;
        }
        logger()->writeLn(20, "send() sent %d bytes", static_cast<int>(n));
        if (n > left) {
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Unexpected: send() sent more than requested: %d bytes",
                              static_cast<int>(n));
            return static_cast<int>(n);
        }
        // With 1000 bytes to send and 600 taken, left becomes 400 and the next round starts at
        // data + 600. A later failure returns -1 without telling how much had gone out.
        left -= static_cast<int>(n);
    }
    return length;
}

std::string PlainSocket::getTextualDescription() { return "FD: " + std::to_string(getRawSocket()); }
