// The TLS anchor of the stream benchmark: OpenSSL on both ends of one
// loopback connection, one thread writing 64 KiB blocks, the other reading.

#include "bench/stream_tls_anchor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/loopback.h"

namespace benchstream {

// Bytes are counted at the reading end, and rate leaves -1 only when got reaches size. A
// certificate or key that does not load, a failed SSL_connect and a stream cut short therefore all
// give the same result.
double rawOpenSsl(const std::string& certificate, const std::string& key, size_t size)
{
    int fds[2];
    if (!benchloopback::pair(fds)) return -1;
    SSL_CTX* serverCtx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
    double rate = -1;
    if (SSL_CTX_use_certificate_file(serverCtx, certificate.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(serverCtx, key.c_str(), SSL_FILETYPE_PEM) == 1) {
        SSL* server = SSL_new(serverCtx);
        SSL* client = SSL_new(clientCtx);
        SSL_set_fd(server, fds[1]);
        SSL_set_fd(client, fds[0]);
        // SSL_accept and SSL_connect each wait for the other end's handshake messages, so they
        // need two threads. The join comes before the sending thread starts to use server.
        std::thread accepting([server] { SSL_accept(server); });
        const bool connected = SSL_connect(client) == 1;
        accepting.join();
        if (connected) {
            const auto start = std::chrono::steady_clock::now();
            std::thread sending([server, size] {
                std::vector<char> block(64 * 1024, 's');
                for (size_t sent = 0; sent < size;) {
                    // The last block is cut to what remains: 100 KiB goes out as 64 KiB and then
                    // 36 KiB.
                    const int n = SSL_write(server, block.data(),
                                            static_cast<int>(std::min(block.size(), size - sent)));
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            });
            std::vector<char> buffer(64 * 1024);
            size_t got = 0;
            // The count ends this loop, not an end of stream: the writer leaves the connection
            // open, so one more SSL_read after size bytes would wait for data that never comes.
            while (got < size) {
                const int n = SSL_read(client, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (got == size) rate = static_cast<double>(got) / (1024.0 * 1024.0) / s;
            sending.join();
        }
        // SSL_free does not close a descriptor given by SSL_set_fd, hence the separate close calls
        // below.
        SSL_free(server);
        SSL_free(client);
    }
    SSL_CTX_free(serverCtx);
    SSL_CTX_free(clientCtx);
    ::close(fds[0]);
    ::close(fds[1]);
    return rate;
}

}  // namespace benchstream
