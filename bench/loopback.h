#ifndef KORVA_BENCH_LOOPBACK_H
#define KORVA_BENCH_LOOPBACK_H
// Loopback sockets of the benchmarks' anchors (no project headers, so that
// OpenSSL's may stand beside it).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchloopback {

// A listening socket on a free loopback port (the port in *port), or -1.
inline int listener(int backlog, unsigned short* port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A connection to a loopback port, or -1.
inline int connectTo(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected pair: [0] reads, [1] writes.
inline bool pair(int fds[2])
{
    unsigned short port = 0;
    const int l = listener(1, &port);
    if (l < 0) return false;
    fds[0] = connectTo(port);
    fds[1] = fds[0] >= 0 ? ::accept(l, nullptr, nullptr) : -1;
    ::close(l);
    return fds[1] >= 0;
}

}  // namespace benchloopback

#endif
