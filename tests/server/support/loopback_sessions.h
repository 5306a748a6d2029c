#ifndef KORVA_TESTS_SERVER_LOOPBACK_SESSIONS_H
#define KORVA_TESTS_SERVER_LOOPBACK_SESSIONS_H
// In-process sessions over real loopback connections: the test drives the
// client end of each, a Process in `procs` holds the server end.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "database/protocol.h"
#include "general/support/temp_dir.h"

class IPC;
namespace SSL {
class SslEnvFactory;
}

namespace korvatest {

// A packet read by the test, freed with it.
struct Received {
    KorvadProtocol::dbp_packet* p = nullptr;
    Received() = default;
    ~Received();
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    // String argument i, "(none)" when it is not one.
    std::string s(unsigned i) const;
    // Integer argument k, -999 when it is not one.
    int i(unsigned k) const;
};

// Waits up to waitMs for input on client and reads one packet: true when
// one was read.  The receive error, if any, is kept in *error.
bool receiveWithin(IPC* client, Received& r, int waitMs, const char** error = nullptr);

// Sequence numbers of the replies a session keeps, oldest first.
std::vector<int> cachedSequences(const KorvadProtocol::Process* s);

class LoopbackSessions {
public:
    LoopbackSessions() = default;
    ~LoopbackSessions() { close(); }
    LoopbackSessions(const LoopbackSessions&) = delete;
    LoopbackSessions& operator=(const LoopbackSessions&) = delete;

    // Opens the listening socket on a free port (with the factory, when
    // given); null or the error.
    const char* listen(SSL::SslEnvFactory* factory = nullptr);
    // A new session in `procs` with a fresh connection; *client (when
    // given) is its client end, reading with the given time-out (0: look
    // only).
    KorvadProtocol::Process* connect(int connId, unsigned clientTimeout, IPC** client = nullptr);
    IPC* listener() const { return listener_; }
    // Client end of the i-th connection made.
    IPC* client(size_t i) const { return clients_.at(i); }
    // Ends every session in `procs`, then the client ends and the listener.
    void close();
    // Frees a session taken out of `procs` and all the tests gave it.
    static void destroy(KorvadProtocol::Process* s);

private:
    IPC* listener_ = nullptr;
    std::vector<IPC*> clients_;
};

// Loopback sessions, with the log going to a file of a fresh directory.
class LoopbackSessionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string log() const { return TempDir::readFile(logPath); }

    LoopbackSessions sessions;
    TempDir dir;
    std::string logPath;
};

}  // namespace korvatest

#endif
