#ifndef KORVA_BENCH_BENCH_TLS_H
#define KORVA_BENCH_BENCH_TLS_H
// The TLS side of the benchmarks: certificates for a secure korvad on
// 127.0.0.1 and its clients, made with the openssl command.

#include <string>
#include <vector>

#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/support/tls_material.h"

namespace benchtls {

// Certificates for a secure korvad on 127.0.0.1 and its clients.
struct TlsSetUp {
    korvatest::TlsMaterial m;
    bool ok = m.makeCa("ca") && m.makeLeaf("srv", "127.0.0.1", "ca", "IP:127.0.0.1") &&
              m.makeLeaf("cli", "bench-client", "ca") &&
              m.makeKdb("server", "srv", "srv", {"ca"}) &&
              m.makeKdb("client", "cli", "cli", {"ca"});
    std::vector<std::string> serverArgs() const
    {
        return {"-secure", "on", "-keyDB", m.path("server.kdb"), "-certName", "srv"};
    }
    // From now on this process and its workers connect over TLS.
    void useForClients() const
    {
        auto* config = new SSL::SslConfiguration(
            m.dir().c_str(), nullptr, m.path("client.kdb").c_str(), "cli", nullptr, nullptr, false);
        config->validConfiguration();
        SSL::SslEnvFactory::getInstance()->initialise(config);
    }
};

}  // namespace benchtls

#endif
