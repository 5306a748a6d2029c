// TLS handshakes against a real secure korvad: a crowd of peers that send
// their ClientHello at once and then nothing neither holds a connected
// client up nor is left unanswered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/dbclient.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/support/tls_material.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"
#include "server/support/tls_hello.h"

namespace {

using namespace KorvadProtocol;
using Clock = std::chrono::steady_clock;

TEST(TlsHandshakeCrowd, AThousandSilentHellosNeitherHoldAClientNorGoUnanswered)
{
    korvatest::raiseDescriptorLimit(4096);
    korvatest::TlsMaterial m;
    ASSERT_TRUE(m.makeCa("ca") && m.makeLeaf("srv", "127.0.0.1", "ca", "IP:127.0.0.1") &&
                m.makeLeaf("cli", "client1", "ca") && m.makeKdb("server", "srv", "srv", {"ca"}) &&
                m.makeKdb("client", "cli", "cli", {"ca"}));
    auto* config = new SSL::SslConfiguration(m.dir().c_str(), nullptr, m.path("client.kdb").c_str(),
                                             "cli", nullptr, nullptr, false);
    config->validConfiguration();
    SSL::SslEnvFactory::getInstance()->initialise(config);

    korvatest::KorvadServer server;
    server.setDescriptorLimit(4096);
    ASSERT_EQ("",
              server.start({"-secure", "on", "-keyDB", m.path("server.kdb"), "-certName", "srv"}));
    ASSERT_EQ("", server.setCurrentDataFormat());
    DbClient client;
    ASSERT_EQ("", server.connect(client));

    std::vector<int> fds = korvatest::connectPeers(server.port(), 1000);
    ASSERT_EQ(1000u, fds.size());
    // Accepted first, so that the hellos arrive together.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> sent{false};
    korvatest::HelloPeers* hellos = nullptr;
    std::thread sender([&] {
        hellos = korvatest::sendClientHellos(fds);
        sent = true;
    });
    // Round trips until every peer has its answer (or the wait runs out).
    std::vector<double> trips;
    int answered = 0;
    bool failed = false;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
        const double ms = filetest::roundTripMs(client);
        if (ms < 0) {
            failed = true;
            break;
        }
        trips.push_back(ms);
        if (sent && (answered = korvatest::helloPeersAnswered(fds)) == 1000) break;
    }
    sender.join();
    korvatest::dropHelloPeers(hellos);
    for (int fd : fds) ::close(fd);
    EXPECT_FALSE(failed);
    EXPECT_EQ(1000, answered);
    // The client's requests were served between the handshakes, not after
    // a whole crowd of them: one pass stepping every handshake lets only a
    // handful of round trips through.
    EXPECT_GT(trips.size(), 50u);
    // Loose: a sanitizer build on a loaded machine.
    trips.push_back(0);
    EXPECT_LT(*std::max_element(trips.begin(), trips.end()), 1000.0);
    EXPECT_TRUE(server.running());
}

}  // namespace
