// Round trips of korvad beside its anchors, all driven by the same load
// client of this program: N connections served from one client thread over
// epoll, one request in flight per connection, the next sent as soon as its
// reply is in.  The anchors, measured in turn with korvad in every round:
//   redis   redis-server on a free loopback port (PING, "+PONG" back);
//   echo    a minimal epoll echo server in a child process (korvad's own
//           request bytes, echoed whole);
//   rb      redis-benchmark driving the same Redis (its own client);
//   base    with --base <dir>: the korvad of an older build in <dir>.
// The load client runs in --procs processes (4), the connections shared out
// among them, so that at 100 and 1,000 connections it keeps up with the
// servers.  The korvad request is a Set Client Option (two short strings in, a reply
// without arguments out), formatted afresh for each trip.
// Prints per client count the min / median / max over the rounds of each
// ratio, and of each server's CPU time (user and system) per round trip.
//   korva_roundtrip_anchors_bench [--clients 1,10,100,1000] [--seconds 1]
//                                 [--rounds 5] [--base <build dir>] [--rb 1]
//                                 [--procs 4]

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "bench/loopback.h"
#include "database/protocol.h"
#include "general/ipc.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;

namespace {

typedef std::chrono::steady_clock Clock;

enum class Peer { Korvad, Redis, Echo };

struct Conn {
    int fd = -1;
    IPC* ipc = nullptr;  // korvad sessions: kept for the close
    int connId = 0;
    int sequence = 1;
    size_t expect = 0;  // echo: bytes still to come back
    std::string in;
};

int connectTo(unsigned short port)
{
    const int fd = benchloopback::connectTo(port);
    int one = 1;
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool openKorvad(unsigned short port, Conn& c)
{
    if (ipcClientSocket(nullptr, port, "127.0.0.1", &c.ipc) || !c.ipc) return false;
    dbp_packet* p = dbp_returnPacket('A', 'A', '0', '0', 0, 0, 4);
    dbp_addStringArg(p, "bench");
    dbp_addStringArg(p, "localhost");
    dbp_addIntegerArg(p, KDBP_PROTOCOL_MAJOR);
    dbp_addIntegerArg(p, 3);
    const char* e = dbp_sendPacket(p, c.ipc);
    dbp_destroyPacket(p);
    if (e) return false;
    c.ipc->setReceiveTimeout(10);
    dbp_packet* reply = nullptr;
    dbp_receivePacket(c.ipc, &reply);
    c.ipc->setReceiveTimeout(0);
    const bool ok = reply && reply->packetType == 'S' && dbp_getIntegerArg(reply, 0, &c.connId);
    dbp_destroyPacket(reply);
    c.fd = c.ipc->sd();
    return ok;
}

std::string korvadRequest(Conn& c)
{
    char text[128];
    const int n = std::snprintf(text, sizeof text, "P%d,%d,%d,AY00,0,0,2\nS5,bench\nS5,value\n",
                                c.connId, c.sequence, c.sequence);
    ++c.sequence;
    return std::string(text, static_cast<size_t>(n));
}

bool sendAll(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool sendNext(Peer peer, Conn& c)
{
    switch (peer) {
    case Peer::Redis: return sendAll(c.fd, "PING\r\n");
    case Peer::Korvad: return sendAll(c.fd, korvadRequest(c));
    case Peer::Echo: {
        const std::string r = korvadRequest(c);
        c.expect = r.size();
        return sendAll(c.fd, r);
    }
    }
    return false;
}

// Whether c.in now holds a whole reply (taken out of it); -1 on a wrong one.
int replyIn(Peer peer, Conn& c)
{
    switch (peer) {
    case Peer::Redis: {
        const size_t end = c.in.find("\r\n");
        if (end == std::string::npos) return 0;
        const bool ok = c.in.compare(0, end, "+PONG") == 0;
        c.in.erase(0, end + 2);
        return ok ? 1 : -1;
    }
    case Peer::Korvad: {
        const size_t end = c.in.find('\n');
        if (end == std::string::npos) return 0;
        // A success ('A','S') without arguments: "P...,ASAY,...,0".
        const bool ok = c.in.find(",ASAY,") < end && c.in[end - 1] == '0' && c.in[end - 2] == ',';
        c.in.erase(0, end + 1);
        return ok ? 1 : -1;
    }
    case Peer::Echo:
        if (c.in.size() < c.expect) return 0;
        c.in.erase(0, c.expect);
        return 1;
    }
    return -1;
}

void closeAll(std::vector<Conn>& conns)
{
    for (Conn& c : conns) {
        if (c.ipc)
            ipcDeleteAndNull(&c.ipc);
        else if (c.fd >= 0)
            ::close(c.fd);
    }
    conns.clear();
}

// Round trips per second of n connections to the peer, or -1.  With a go
// descriptor the connections are made, "ready" is written to it, and the
// trips start when it reads its end.
double run(Peer peer, unsigned short port, int n, double seconds, int go = -1)
{
    std::vector<Conn> conns(static_cast<size_t>(n));
    for (Conn& c : conns) {
        const bool ok = peer == Peer::Korvad ? openKorvad(port, c) : (c.fd = connectTo(port)) >= 0;
        if (!ok) {
            closeAll(conns);
            return -1;
        }
    }
    const int set = epoll_create1(EPOLL_CLOEXEC);
    for (size_t k = 0; k < conns.size(); ++k) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = k;
        epoll_ctl(set, EPOLL_CTL_ADD, conns[k].fd, &e);
    }
    if (go >= 0) {
        char byte = 'r';
        if (::write(go, &byte, 1) != 1 || ::read(go, &byte, 1) < 0) {
            closeAll(conns);
            return -1;
        }
    }
    bool failed = false;
    for (Conn& c : conns) failed |= !sendNext(peer, c);
    long long trips = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<epoll_event> ready(1024);
    char block[16384];
    while (!failed && Clock::now() < end) {
        const int got = epoll_wait(set, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < got && !failed; ++k) {
            Conn& c = conns[ready[k].data.u64];
            const ssize_t r = ::recv(c.fd, block, sizeof block, 0);
            if (r <= 0) {
                if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                failed = true;
                break;
            }
            c.in.append(block, static_cast<size_t>(r));
            for (;;) {
                const int whole = replyIn(peer, c);
                if (whole == 0) break;
                if (whole < 0 || !sendNext(peer, c)) {
                    failed = true;
                    break;
                }
                ++trips;
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(set);
    closeAll(conns);
    return failed ? -1 : static_cast<double>(trips) / elapsed;
}

// The same load from `procs` client processes (n connections shared out),
// started together, so that the client is not the ceiling: the sum of their
// rates, or -1.
double runSpread(Peer peer, unsigned short port, int n, double seconds, int procs)
{
    procs = std::min(procs, n);
    if (procs <= 1) return run(peer, port, n, seconds);
    std::vector<pid_t> kids;
    std::vector<int> ends;
    for (int k = 0; k < procs; ++k) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pair[0]);
            const int share = n / procs + (k < n % procs ? 1 : 0);
            const double rate = run(peer, port, share, seconds, pair[1]);
            const bool written = ::write(pair[1], &rate, sizeof rate) == sizeof rate;
            _exit(written ? 0 : 1);
        }
        ::close(pair[1]);
        if (pid < 0) {
            ::close(pair[0]);
            break;
        }
        kids.push_back(pid);
        ends.push_back(pair[0]);
    }
    bool failed = static_cast<int>(kids.size()) != procs;
    char byte = 0;
    for (int fd : ends) failed |= ::read(fd, &byte, 1) != 1;  // every one connected
    for (int fd : ends) failed |= ::write(fd, "g", 1) != 1;
    double sum = 0;
    for (int fd : ends) {
        double rate = -1;
        if (::read(fd, &rate, sizeof rate) != sizeof rate || rate < 0) failed = true;
        sum += rate;
        ::close(fd);
    }
    for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
    return failed ? -1 : sum;
}

// The echo anchor: one thread, level-triggered epoll, read and write back.
void echoServe(int listener)
{
    const int set = epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    epoll_ctl(set, EPOLL_CTL_ADD, listener, &e);
    std::vector<epoll_event> ready(1024);
    char block[16384];
    for (;;) {
        const int got = epoll_wait(set, ready.data(), static_cast<int>(ready.size()), -1);
        for (int k = 0; k < got; ++k) {
            const int fd = ready[k].data.fd;
            if (fd == listener) {
                const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                epoll_event ce{};
                ce.events = EPOLLIN;
                ce.data.fd = c;
                epoll_ctl(set, EPOLL_CTL_ADD, c, &ce);
                continue;
            }
            const ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n <= 0) {
                ::close(fd);
                continue;
            }
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = ::send(fd, block + sent, static_cast<size_t>(n - sent), 0);
                if (w <= 0) break;
                sent += w;
            }
        }
    }
}

// Starts the echo server in a child; its port, pid in *pid.
unsigned short startEcho(pid_t* pid)
{
    unsigned short port = 0;
    const int listener = benchloopback::listener(4096, &port);
    if (listener < 0) return 0;
    *pid = ::fork();
    if (*pid == 0) {
        echoServe(listener);
        _exit(0);
    }
    ::close(listener);
    return port;
}

// Starts redis-server on a free loopback port without persistence.
unsigned short startRedis(pid_t* pid)
{
    const unsigned short port = korvatest::freeLoopbackPort();
    const std::string portText = std::to_string(port);
    *pid = ::fork();
    if (*pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1",
                 "--save", "", "--appendonly", "no", "--maxclients", "10000", "--daemonize", "no",
                 static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return port;
        }
        ::usleep(25000);
    }
    return 0;
}

// Requests per second that redis-benchmark reports for PING_INLINE.
double redisBenchmark(unsigned short port, int n)
{
    const int requests = std::max(n * 200, 100000);
    const std::string command = "redis-benchmark -p " + std::to_string(port) +
                                " -t ping_inline -q -c " + std::to_string(n) + " -n " +
                                std::to_string(requests) + " 2>/dev/null | tr '\\r' '\\n'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return -1;
    double rate = -1;
    char line[512];
    while (std::fgets(line, sizeof line, out))
        if (const char* at = std::strstr(line, "PING_INLINE: ")) rate = std::atof(at + 13);
    ::pclose(out);
    return rate;
}

struct Stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    std::string text() const
    {
        if (v.empty()) return "-";
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        char t[64];
        std::snprintf(t, sizeof t, "%.2f/%.2f/%.2f", s.front(), s[s.size() / 2], s.back());
        return t;
    }
};

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

// CPU time (user and system) the process has used so far, in seconds.
double cpuSeconds(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The fields after the command's closing parenthesis: utime is the 12th.
    const char* at = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                           &system) != 2)
        return 0;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A run of runSpread, with the server's CPU microseconds per round trip
// added to cpu (when its pid is known).
double measured(Peer peer, unsigned short port, int n, double seconds, int procs, pid_t server,
                Stats& cpu)
{
    const double before = server > 0 ? cpuSeconds(server) : 0;
    const double rate = runSpread(peer, port, n, seconds, procs);
    const double used = server > 0 ? cpuSeconds(server) - before : 0;
    if (rate > 0 && used > 0) cpu.add(used * 1e6 / (rate * seconds));
    return rate;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<int> clients = {1, 10, 100, 1000};
    double seconds = 1.0;
    int rounds = 5;
    int useRb = 1;
    int procs = 4;
    std::string base;
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { clients = benchclients::numbers(v); }},
        {"--seconds", [&](const char* v) { seconds = std::atof(v); }},
        {"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
        {"--base", [&](const char* v) { base = v; }},
        {"--rb", [&](const char* v) { useRb = std::atoi(v); }},
        {"--procs", [&](const char* v) { procs = std::max(1, std::atoi(v)); }},
    };
    if (!benchclients::parseFlags(
            argc, argv, flags,
            "[--clients 1,10,100,1000] [--seconds 1] [--rounds 5] [--base <dir>] [--rb 1] "
            "[--procs 4]"))
        return 2;
    korvatest::raiseDescriptorLimit(16384);
    std::signal(SIGPIPE, SIG_IGN);
    pid_t echoPid = -1;
    pid_t redisPid = -1;
    const unsigned short echoPort = startEcho(&echoPid);
    const unsigned short redisPort = startRedis(&redisPid);
    if (!echoPort || !redisPort) {
        std::fprintf(stderr, "anchor did not start (echo %u, redis %u)\n", echoPort, redisPort);
        return 1;
    }
    korvatest::KorvadServer server;
    korvatest::KorvadServer older;
    if (!benchclients::startServer(server)) return 1;
    if (!base.empty()) {
        older.setProgram(base + "/korvad");
        if (!benchclients::startServer(older)) return 1;
    }
    int status = 0;
    std::printf("%-8s %-16s %-16s %-16s", "clients", "korvad/redis", "korvad/echo",
                "korvad/r-bench");
    if (!base.empty()) std::printf(" %-16s %-16s %-16s", "base/redis", "base/echo", "base/r-bench");
    std::printf("   (min/median/max over %d rounds, load from %d processes)\n", rounds, procs);
    for (int n : clients) {
        Stats kr, ke, kb, br, be, bb;
        Stats kc, rc, ec, bc;  // server CPU microseconds per round trip
        double lastK = 0, lastR = 0, lastE = 0, lastRb = 0, lastB = 0;
        for (int round = 0; round < rounds; ++round) {
            const double k =
                measured(Peer::Korvad, server.port(), n, seconds, procs, server.pid(), kc);
            const double r = measured(Peer::Redis, redisPort, n, seconds, procs, redisPid, rc);
            const double e = measured(Peer::Echo, echoPort, n, seconds, procs, echoPid, ec);
            const double rb = useRb ? redisBenchmark(redisPort, n) : 0;
            const double b = base.empty() ? 0
                                          : measured(Peer::Korvad, older.port(), n, seconds, procs,
                                                     older.pid(), bc);
            if (k < 0 || r < 0 || e < 0 || b < 0) status = 1;
            kr.add(ratio(k, r));
            ke.add(ratio(k, e));
            if (useRb) kb.add(ratio(k, rb));
            if (!base.empty()) {
                br.add(ratio(b, r));
                be.add(ratio(b, e));
                if (useRb) bb.add(ratio(b, rb));
            }
            lastK = k, lastR = r, lastE = e, lastRb = rb, lastB = b;
        }
        std::printf("%-8d %-16s %-16s %-16s", n, kr.text().c_str(), ke.text().c_str(),
                    kb.text().c_str());
        if (!base.empty())
            std::printf(" %-16s %-16s %-16s", br.text().c_str(), be.text().c_str(),
                        bb.text().c_str());
        std::printf("   last round trips/s: korvad %.0f redis %.0f echo %.0f r-bench %.0f", lastK,
                    lastR, lastE, lastRb);
        if (!base.empty()) std::printf(" base %.0f", lastB);
        std::printf("\n%-8s server CPU us per trip: korvad %s redis %s echo %s", "",
                    kc.text().c_str(), rc.text().c_str(), ec.text().c_str());
        if (!base.empty()) std::printf(" base %s", bc.text().c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
    server.stop();
    if (!base.empty()) older.stop();
    ::kill(echoPid, SIGTERM);
    ::kill(redisPid, SIGTERM);
    ::waitpid(echoPid, nullptr, 0);
    ::waitpid(redisPid, nullptr, 0);
    return status;
}
