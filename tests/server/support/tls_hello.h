#ifndef KORVA_TESTS_SERVER_TLS_HELLO_H
#define KORVA_TESTS_SERVER_TLS_HELLO_H
// TLS peers that send their ClientHello and then nothing (OpenSSL's own
// names clash with the project's SSL namespace, so they live apart).

#include <vector>

namespace korvatest {

struct HelloPeers;
// Sends a ClientHello on each connected descriptor (made non-blocking) and
// never reads the answer.
HelloPeers* sendClientHellos(const std::vector<int>& fds);
// Frees the peers' TLS state; the descriptors stay the caller's.
void dropHelloPeers(HelloPeers* peers);
// How many of the descriptors have bytes from the server waiting (the
// server's answer to the hello), without reading them.
int helloPeersAnswered(const std::vector<int>& fds);
// n loopback TCP connections to the port (fewer when the system refuses).
std::vector<int> connectPeers(unsigned short port, int n);

}  // namespace korvatest

#endif
