/*
 * Opens loopback TCP connections, starts a TLS handshake on each and leaves it there, so a server
 * is left holding half-done handshakes. Descriptors from connectPeers go to sendClientHellos, and
 * helloPeersAnswered can then poll them repeatedly.
 */
#include "server/support/tls_hello.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvatest {

struct HelloPeers {
    SSL_CTX* ctx = nullptr;
    std::vector<SSL*> ssls;
};

HelloPeers* sendClientHellos(const std::vector<int>& fds)
{
    HelloPeers* peers = new HelloPeers;
    peers->ctx = SSL_CTX_new(TLS_client_method());
    for (int fd : fds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        SSL* ssl = SSL_new(peers->ctx);
        SSL_set_fd(ssl, fd);
        // On a non-blocking descriptor this returns instead of waiting for the server's reply, so
        // one thread can start many handshakes.
        SSL_connect(ssl);  // the ClientHello goes out; the answer is never read
        peers->ssls.push_back(ssl);
    }
    return peers;
}

void dropHelloPeers(HelloPeers* peers)
{
    if (!peers) return;
    // SSL_set_fd leaves the descriptor open when its SSL is freed, so the caller still has to
    // close it.
    for (SSL* ssl : peers->ssls) SSL_free(ssl);
    SSL_CTX_free(peers->ctx);
    delete peers;
}

int helloPeersAnswered(const std::vector<int>& fds)
{
    int answered = 0;
    for (int fd : fds) {
        char byte;
        // Peeking leaves the byte queued, so repeated calls agree; a closed connection (0) or
        // nothing yet (-1) is not counted.
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++answered;
    }
    return answered;
}

std::vector<int> connectPeers(unsigned short port, int n)
{
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int k = 0; k < n; ++k) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace korvatest
