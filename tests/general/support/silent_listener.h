#ifndef KORVA_TESTS_GENERAL_SILENT_LISTENER_H
#define KORVA_TESTS_GENERAL_SILENT_LISTENER_H
// A loopback port that accepts connections (in the kernel) and never says a
// word: a peer that hangs, or "another server" answering at an address.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvatest {

class SilentListener {
public:
    SilentListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(fd_, 8) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // 0 when no port could be opened.
    int port() const { return port_; }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace korvatest

#endif
