// The tool's exit hook tells the server that the session is over.
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

#include "database/dbclient.h"
#include "general/error.h"
#include "general/ipc.h"

using namespace KorvadProtocol;

namespace {

// Accepts one client, answers its plain Connect and every request after it,
// and records the request letters.
class OneSessionServer {
public:
    OneSessionServer() { EXPECT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, true)); }
    ~OneSessionServer()
    {
        // The worker uses listener and conn, so it must have ended before either is deleted.
        if (worker.joinable()) worker.join();
        ipcDeleteAndNull(&conn);
        ipcDeleteAndNull(&listener);
    }
    void start()
    {
        worker = std::thread([this] {
            pollfd p{listener->sd(), POLLIN, 0};
            // The wait is limited to five seconds, so a client that never connects cannot make the
            // join hang.
            if (::poll(&p, 1, 5000) <= 0 || ipcAccept(listener)) return;
            conn = ipcGetServerClient(listener);
            if (!conn) return;
            conn->setReceiveTimeout(5);
            for (int seq = 0;; ++seq) {
                dbp_packet* req = nullptr;
                // The loop has no other way out: a closed connection or the receive timeout ends
                // the worker.
                if (dbp_receivePacket(conn, &req) || !req) return;
                types.push_back(req->packetType);
                // The last argument announces how many arguments follow, four for 'A' and none
                // otherwise, and must match the add calls below.
                dbp_packet* r = dbp_returnPacket('A', 'S', req->packetClass, req->packetType, 0, 0,
                                                 req->packetType == 'A' ? 4 : 0);
                r->sequence = seq;
                // The reply acknowledges the next number expected: request 0 is answered with ack
                // 1.
                r->ack = req->sequence + 1;
                r->connectionId = 31;
                if (req->packetType == 'A') {
                    dbp_addIntegerArg(r, 31);
                    dbp_addIntegerArg(r, 10);
                    dbp_addIntegerArg(r, 3);
                    dbp_addStringArg(r, "10.3");
                }
                dbp_sendPacket(r, conn);
                dbp_destroyPacket(r);
                dbp_destroyPacket(req);
            }
        });
    }
    IPC* listener = nullptr;
    IPC* conn = nullptr;
    std::thread worker;
    std::vector<char> types;
};

// The server records every request, so a second disconnect would appear as a third letter after
// 'A' and 'D'.
TEST(ConnectionShutdown, SendsDisconnectOnceAndThenNothing)
{
    OneSessionServer server;
    server.start();
    ASSERT_EQ(nullptr, db_client_connect(server.listener->port, "127.0.0.1", "u", "h", -1, false,
                                         nullptr, nullptr));
    ASSERT_TRUE(db_client_connected());
    connection_shutdown();
    EXPECT_FALSE(db_client_connected());
    connection_shutdown();  // nothing left to close
    // types is filled by the worker without a lock and may be read only after the join.
    server.worker.join();
    EXPECT_EQ((std::vector<char>{'A', 'D'}), server.types);
}

}  // namespace
