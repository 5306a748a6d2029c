#include "general/PlainSocket.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

PlainSocket::PlainSocket(int d) : descriptor(d) {}

PlainSocket::~PlainSocket()
{
    close();
}

void PlainSocket::initialize() {}

int PlainSocket::getRawSocket()
{
    return descriptor;
}

void PlainSocket::close()
{
    if (descriptor != -1) {
        ::close(descriptor);
        descriptor = -1;
    }
}

bool PlainSocket::isDataAvailable(int timeoutMs)
{
    if (timeoutMs < 0)
        return true;
    struct pollfd p;
    p.fd = descriptor;
    p.events = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
    for (;;) {
        p.revents = 0;
        int r = ::poll(&p, 1, timeoutMs);
        if (r > 0)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

int PlainSocket::recv(unsigned char* buffer, int length, int& error, int timeoutMs)
{
    error = EAGAIN;
    if (!isDataAvailable(timeoutMs))
        return -1;
    int n;
    do {
        error = 0;
        n = static_cast<int>(::recv(descriptor, buffer, length, 0));
        if (n == -1)
            error = errno;
    } while (n == -1 && error == EINTR);
    return n;
}

int PlainSocket::send(const unsigned char* data, int length, int& error)
{
    if (length == 0)
        return 0;
    int left = length;
    while (left > 0) {
        ssize_t n = ::send(descriptor, data + (length - left), left, MSG_NOSIGNAL);
        if (n == -1) {
            error = errno;
            if (error == EINTR)
                continue;
            return -1;
        }
        if (n > left)
            return static_cast<int>(n);
        left -= static_cast<int>(n);
    }
    return length;
}

std::string PlainSocket::getTextualDescription()
{
    return "FD: " + std::to_string(getRawSocket());
}
