// End to end: a thousand clients connected at the same time are all served.
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <vector>

#include "database/dbclient.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using korvatest::KorvadServer;

namespace {

const int clients = 1000;

// Sets ('Y') or reads ('X') the session's own option "load": the reply's
// letters for a set, the value read for a get.
std::string clientOption(DbClient& client, char type, const std::string& value)
{
    dbp_packet* p = dbp_returnPacket('A', type, '0', '0', 0, 0, type == 'Y' ? 2 : 1);
    dbp_addStringArg(p, "load");
    if (type == 'Y') dbp_addStringArg(p, value.c_str());
    if (const char* error = client.getResponse(&p)) {
        dbp_destroyPacket(p);
        return std::string("error: ") + error;
    }
    std::string result = type == 'Y' ? korvatest::letters(p) : korvatest::stringArg(p, 0);
    dbp_destroyPacket(p);
    return result;
}

TEST(KorvadLoad, ThousandClientsConnectedAtOnceAreAllServed)
{
    // This process holds one descriptor per client; the server needs one
    // per session and admits at most half of its own limit.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const long needed = 2 * clients + 200;
    if (limit.rlim_max != RLIM_INFINITY && static_cast<long>(limit.rlim_max) < needed)
        GTEST_SKIP() << "the hard descriptor limit " << limit.rlim_max << " is below the " << needed
                     << " this test needs";
    ASSERT_GE(korvatest::raiseDescriptorLimit(needed), needed);

    KorvadServer server;
    ASSERT_EQ(server.start({}, {}, 0), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");

    std::vector<std::unique_ptr<DbClient>> sessions;
    for (int i = 0; i < clients; ++i) {
        sessions.emplace_back(new DbClient());
        sessions.back()->setReconnectPolicy(1, 10);
        ASSERT_EQ(server.connect(*sessions.back(), ("user" + std::to_string(i)).c_str()), "")
            << "client " << i;
    }
    // Every session is still there and answers, last connected first; each
    // keeps its own value.
    for (int i = clients - 1; i >= 0; --i)
        ASSERT_EQ(clientOption(*sessions[i], 'Y', "v" + std::to_string(i)), "A,S,A,Y")
            << "client " << i;
    for (int k = 0; k < clients; k += 10) {
        const int i = (k * 7 + 3) % clients;
        EXPECT_EQ(clientOption(*sessions[i], 'X', ""), "v" + std::to_string(i)) << "client " << i;
    }
    std::vector<int> ids;
    for (auto& s : sessions) ids.push_back(s->connectionId());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "connection ids repeat";
    for (auto& s : sessions) s->disconnect();
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
