// Round trips of korvad with one request in flight per client, as
// redis-benchmark drives Redis: N client connections (a plain Connect
// each), all served from one client thread over epoll; each sends its next
// request as soon as its reply is in.  Optionally with extra idle sessions
// connected the whole time.  Prints one line per client count:
//   clients <N> idle <M>: <trips/s> trips/s
// The request is a Set Client Option (small request, small reply).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "database/protocol.h"
#include "general/ipc.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;

namespace {

// Drives many connections from one thread as a closed loop: a session sends again only after its
// previous reply, so the number of requests in flight equals the client count. open performs the
// handshake and keeps the connection number that sendRequest later stamps on every packet. run
// primes each session with one request, lets epoll pick those with replies, and closes its
// sessions at the end. main uses one server and one set of idle sessions for all client counts.
typedef std::chrono::steady_clock Clock;

struct Session {
    IPC* ipc = nullptr;
    int connId = 0;
    int sequence = 1;
};

// Returns the packet, which the caller must destroy, or null; the error text is dropped. The
// timeout goes back to 0 because run's receive loop expects "not ready" when nothing has arrived.
dbp_packet* receiveWaiting(IPC* ipc, int seconds)
{
    ipc->setReceiveTimeout(static_cast<unsigned>(seconds));
    dbp_packet* p = nullptr;
    dbp_receivePacket(ipc, &p);
    ipc->setReceiveTimeout(0);
    return p;
}

// A session with a plain Connect; false when it failed.
bool open(unsigned short port, Session& s)
{
    // On a failure here or below, the ipc stays in s, and closeAll releases it.
    if (ipcClientSocket(nullptr, port, "127.0.0.1", &s.ipc) || !s.ipc) return false;
    dbp_packet* c = dbp_returnPacket('A', 'A', '0', '0', 0, 0, 4);
    dbp_addStringArg(c, "bench");
    dbp_addStringArg(c, "localhost");
    dbp_addIntegerArg(c, KDBP_PROTOCOL_MAJOR);
    dbp_addIntegerArg(c, 3);
    const char* e = dbp_sendPacket(c, s.ipc);
    // Destroyed before the error is checked, so both outcomes release the request.
    dbp_destroyPacket(c);
    if (e) return false;
    dbp_packet* reply = receiveWaiting(s.ipc, 10);
    if (!reply || reply->packetType != 'S') {
        dbp_destroyPacket(reply);
        return false;
    }
    dbp_getIntegerArg(reply, 0, &s.connId);
    dbp_destroyPacket(reply);
    return true;
}

bool sendRequest(Session& s)
{
    dbp_packet* p = dbp_returnPacket('A', 'Y', '0', '0', 0, 0, 2);
    p->connectionId = s.connId;
    // Sequence and ack carry the same number, counted per session from 1: the third request goes
    // out as 3 and 3.
    p->sequence = s.sequence;
    p->ack = s.sequence;
    ++s.sequence;
    dbp_addStringArg(p, "bench");
    dbp_addStringArg(p, "value");
    const char* e = dbp_sendPacket(p, s.ipc);
    dbp_destroyPacket(p);
    return e == nullptr;
}

void closeAll(std::vector<Session>& sessions)
{
    // Some entries may still have a null ipc, when run gives up part way through connecting.
    for (Session& s : sessions) ipcDeleteAndNull(&s.ipc);
    sessions.clear();
}

// Round trips per second of n clients over the given time, or -1.
double run(unsigned short port, int n, double seconds)
{
    std::vector<Session> sessions(static_cast<size_t>(n));
    for (Session& s : sessions)
        if (!open(port, s)) {
            closeAll(sessions);
            return -1;
        }
    const int set = epoll_create1(EPOLL_CLOEXEC);
    for (size_t k = 0; k < sessions.size(); ++k) {
        epoll_event e{};
        e.events = EPOLLIN;
        // The event carries the index into sessions, not the descriptor. The vector must therefore
        // keep its order while the set is in use.
        e.data.u64 = k;
        epoll_ctl(set, EPOLL_CTL_ADD, sessions[k].ipc->sd(), &e);
    }
    long long trips = 0;
    bool failed = false;
    for (Session& s : sessions) failed |= !sendRequest(s);
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<epoll_event> ready(1024);
    while (!failed && Clock::now() < end) {
        // The 100 ms limit lets the loop look at the deadline even if no reply comes.
        const int got = epoll_wait(set, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < got && !failed; ++k) {
            Session& s = sessions[ready[k].data.u64];
            for (;;) {
                dbp_packet* reply = nullptr;
                const char* e = dbp_receivePacket(s.ipc, &reply);
                if (!reply) {
                    // The "not ready" text is the normal way out of the loop; no packet with any
                    // other error, or with none, fails the run.
                    if (!e || std::strcmp(e, String_IPC_Data_Not_Ready.text) != 0) failed = true;
                    break;
                }
                const bool ok = reply->packetType == 'S';
                dbp_destroyPacket(reply);
                if (!ok || !sendRequest(s)) {
                    failed = true;
                    break;
                }
                // Counted once the reply is good and the next request is out. The request each
                // session has pending at the end is not counted.
                ++trips;
            }
        }
    }
    // Measured rather than taken from seconds, as the last batch can run past the deadline.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(set);
    closeAll(sessions);
    return failed ? -1 : static_cast<double>(trips) / elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> clients = {1, 10, 100, 1000};
    double seconds = 3.0;
    int idle = 0;
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { clients = benchclients::numbers(v); }},
        {"--seconds", [&](const char* v) { seconds = std::atof(v); }},
        {"--idle", [&](const char* v) { idle = std::atoi(v); }},
    };
    if (!benchclients::parseFlags(argc, argv, flags,
                                  "[--clients 1,10,100,1000] [--seconds 3] [--idle 0]"))
        return 2;
    korvatest::raiseDescriptorLimit(16384);
    korvatest::KorvadServer server;
    if (!benchclients::startServer(server)) return 1;
    // Connected before the first run and held until the last, so each client count meets the same
    // idle load.
    std::vector<Session> idleSessions(static_cast<size_t>(idle));
    for (Session& s : idleSessions) {
        if (!open(server.port(), s)) {
            std::fprintf(stderr, "idle session failed to connect\n");
            return 1;
        }
    }
    int status = 0;
    for (int n : clients) {
        const double rate = run(server.port(), n, seconds);
        // A failed run is printed as -1 and sets the exit status, but the remaining counts still
        // run.
        if (rate < 0) status = 1;
        std::printf("clients %d idle %d: %.0f trips/s\n", n, idle, rate);
        std::fflush(stdout);
    }
    closeAll(idleSessions);
    server.stop();
    return status;
}
