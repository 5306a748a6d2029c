// Tree-lock and counter throughput of korvad, beside the write-and-commit
// cycle of korva_file_bench measured in the same run:
//  (a) ModuleLock take-and-release cycles per second (an exclusive take and
//      its release, each client on an item of its own) with 1, 10 and 100
//      clients;
//  (b) GetLockedNumber draws per second, each client on a counter of its
//      own, with the same client counts;
//  (c) the anchor: 4 KiB write-and-commit cycles per second;
//  (d) the time of one five-second notice pass with 10,000 waiting
//      requests, in this process (the sends go to a stand-in that accepts
//      them), beside the time of building those requests.
// Figures are printed with their ratio to the anchor of the same run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/bench_clients.h"
#include "database/LockRequest.h"
#include "database/dbclient.h"
#include "database/session_hooks.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using namespace filetest;
using benchclients::Clock;
using benchclients::secondsSince;

namespace {

struct Options {
    std::vector<int> clients = {1, 10, 100};
    double seconds = 3.0;
    int waiting = 10000;
};

long lockCycles(KorvadServer& server, int index, double seconds)
{
    DbClient client;
    if (!server.connect(client, "bench").empty()) return -1;
    const std::string base = "/bench/item" + std::to_string(index) + ".";
    long cycles = 0;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        for (int release : {0, 1}) {
            Request r('D', 'T', 12);
            r.s(base + "lck").s(base).s("w1").s("Item").s("w3").s("").s("").s("bench");
            r.i(0).i(0).i(release).i(0);
            Reply reply = call(client, r);
            if (!reply.ok() || !korvatest::stringArg(reply.p, 3).empty()) return -1;
        }
        ++cycles;
    }
    client.disconnect();
    return cycles;
}

long drawCycles(KorvadServer& server, int index, double seconds)
{
    DbClient client;
    if (!server.connect(client, "bench").empty()) return -1;
    const std::string base = "/bench/cnt" + std::to_string(index) + ".";
    auto draw = [&](int number, int increment) {
        Request r('D', 'L', 8);
        r.s(base).i(number).i(increment).s("Count").s("OldCount").s("w1").s("w2").s("w3");
        return call(client, r).ok();
    };
    if (!draw(1, -1)) return -1;
    long draws = 0;
    const Clock::time_point start = Clock::now();
    while (secondsSince(start) < seconds) {
        if (!draw(0, 1)) return -1;
        ++draws;
    }
    client.disconnect();
    return draws;
}

// Every session exists and every notice is accepted.
class AcceptingHooks : public SessionHooks {
public:
    SessionStorage* storage(Process*) override { return nullptr; }
    int connectionId(const Process*) override { return 1; }
    Process* findProcess(int) override { return reinterpret_cast<Process*>(this); }
    std::string logDescription(const Process*) override { return "bench"; }
    const char* serverFork(Process*, ChildCallback, cb_param_t, ChildFunction, void*) override
    {
        return "no";
    }
    void blockForLock(Process*) override {}
    void unblock(Process*) override {}
    bool isWaitingForLock(const Process*) override { return false; }
    void setDeferredCloseCache(Process*, bool, const char*) override {}
    bool hasDeferredCloseCache(const Process*) override { return false; }
    bool failParkedRequest(Process*, const char*) override { return false; }
    const char* serverReturnPacket(dbp_packet*, char, char, const char*, const char*, unsigned,
                                   Process*) override
    {
        return nullptr;
    }
    const char* sendMessage(Process*, const char*) override { return nullptr; }
    bool getOptionValue(const std::string&, std::string&) override { return false; }
    const char* sendLockAvailable(const char*, int, unsigned, Process*) override
    {
        ++sent;
        return nullptr;
    }
    long sent = 0;
};

// (d): seconds to build the requests and seconds of the pass.
void passRun(int waiting, double& buildSeconds, double& passSeconds, long& sent)
{
    AcceptingHooks hooks;
    installSessionHooks(&hooks);
    // 100 sessions waiting on each of waiting / 100 items, all freed.
    const int items = waiting / 100 > 0 ? waiting / 100 : 1;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < items; ++i) {
        LockIndex index("/data/bench/item" + std::to_string(i) + ".", 0, "Item");
        for (int s = 1; s <= waiting / items; ++s) LockRequest(s % 3, s).addLockRequest(index);
        index.flagLockAvailable(true, 0);
    }
    buildSeconds = secondsSince(start);
    start = Clock::now();
    LockIndex::sendAllLockAvailableMessages();
    passSeconds = secondsSince(start);
    sent = hooks.sent;
    installSessionHooks(nullptr);
}

void report(const char* what, int n, double rate, double anchor)
{
    if (rate < 0 || anchor <= 0)
        std::printf("%-34s %3d clients: FAILED\n", what, n);
    else
        std::printf("%-34s %3d clients: %9.1f /s  (%.2f x write-and-commit)\n", what, n, rate,
                    rate / anchor);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { options.clients = benchclients::numbers(v); }},
        {"--seconds", [&](const char* v) { options.seconds = std::atof(v); }},
        {"--waiting", [&](const char* v) { options.waiting = std::atoi(v); }},
    };
    if (!benchclients::parseFlags(argc, argv, flags,
                                  "[--clients 1,10,100] [--seconds 3] [--waiting 10000]"))
        return 2;
    korvatest::raiseDescriptorLimit(4096);
    KorvadServer server;
    if (!benchclients::startServer(server)) return 1;
    const double seconds = options.seconds;
    double firstAnchor = -1;
    for (int n : options.clients) {
        const double anchor = benchclients::clientsRun(
            n, [&](int i) { return benchclients::commitCycles(server, i, seconds); });
        if (firstAnchor < 0) firstAnchor = anchor;
        std::printf("%-34s %3d clients: %9.1f /s\n", "write-and-commit 4 KiB (anchor)", n, anchor);
        report("ModuleLock take and release", n,
               benchclients::clientsRun(n, [&](int i) { return lockCycles(server, i, seconds); }),
               anchor);
        report("GetLockedNumber draw", n,
               benchclients::clientsRun(n, [&](int i) { return drawCycles(server, i, seconds); }),
               anchor);
    }
    server.stop();

    double build = 0, pass = 0;
    long sent = 0;
    passRun(options.waiting, build, pass, sent);
    std::printf(
        "notice pass, %d waiting requests: %.2f ms for %ld notices "
        "(building them %.2f ms; one write-and-commit cycle %.2f ms)\n",
        options.waiting, pass * 1000, sent, build * 1000,
        firstAnchor > 0 ? 1000.0 / firstAnchor : -1.0);
    return 0;
}
