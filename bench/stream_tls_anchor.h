#ifndef KORVA_BENCH_STREAM_TLS_ANCHOR_H
#define KORVA_BENCH_STREAM_TLS_ANCHOR_H
// The TLS anchor of the stream benchmark, apart from the project's headers
// (OpenSSL's SSL type and the project's SSL namespace cannot meet).

#include <cstddef>
#include <string>

namespace benchstream {

// MiB/s of size bytes over one loopback TLS connection made with OpenSSL on
// both ends (the server end with this certificate and key; 64 KiB writes;
// the handshake outside the timing), or -1.
double rawOpenSsl(const std::string& certificate, const std::string& key, size_t size);

}  // namespace benchstream

#endif
