// Cost of data change notifications, against a private broker:
//  (a) write-and-commit cycles of a 4 KiB file whose Cache Close carries a
//      DcnContainer request, on a korvad with notifications on and on one
//      with them off (the anchor), for 1 and 10 clients: cycles/s, and p50
//      and p99 of the Close reply and of the request after it (the server
//      sends the notification between the two);
//  (b) SendDcn messages/s through korvad, a subscriber confirming each
//      arrival before the next is sent, beside the bare producer sending
//      the same way in this process (the anchor).
// Both cases of each figure run in the same run; ratios are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "database/dbclient.h"
#include "database/support/dcn_request.h"
#include "general/KORVAMessaging.h"
#include "general/support/test_broker.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;
using namespace filetest;

namespace {

typedef std::chrono::steady_clock Clock;

struct Options {
    std::vector<int> clients = {1, 10};
    double seconds = 3.0;
    int messages = 2000;
    std::string item = "C";  // M: module-save items, which bump no version
};

// Uses the steady clock, so a change of the system time during a run can't distort a figure. The
// result keeps fractions of a millisecond.
double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes v by value because it sorts it. The rank is truncated, not interpolated: of 10 values, p
// 0.5 gives index 5 (the sixth smallest) and p 0.99 gives index 9 (the largest). The min keeps p =
// 1 inside the vector, and no values give -1.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One client: cycles until the deadline; close and next-request latencies
// (ms) into the file at path, one "c n" pair per line.  False on failure.
const char* itemKind = "C";

// Runs in a child process forked by cycleRun and connects there, so that each client has a
// connection of its own. Its only way to hand figures back is the file at path, which is flushed
// when out is destroyed on return.
bool clientCycles(KorvadServer& server, int index, double seconds, const std::string& path)
{
    DbClient client;
    if (!server.connect(client, "bench").empty()) return false;
    const std::string dir = "/bench/d" + std::to_string(index);
    const std::string name = dir + "/f.dt";
    const std::string notice =
        korvatest::dcnRequestText({{itemKind, dir, "urn:bench:" + dir, "1 2"}});
    const std::string content = pattern(4096, static_cast<unsigned>(index));
    std::ofstream out(path);
    const Clock::time_point start = Clock::now();
    // Negative until a first Cache Close has been timed, so the first Open, which follows no
    // commit, writes no pair.
    double closeMs = -1;
    // The deadline is checked between cycles only; a cycle begun before it runs to its end.
    while (msSince(start) < seconds * 1000) {
        Clock::time_point t = Clock::now();
        Reply o = open(client, name, "wb", 1, 2);
        if (!o.ok()) return false;
        // This Open is the request after the previous cycle's Cache Close, so the pair joins that
        // Close with this reply. The last Close of a run gets no partner: 5 cycles write 4 lines.
        if (closeMs >= 0) out << closeMs << ' ' << msSince(t) << '\n';
        if (!write(client, o.integer(0), content).ok() || !closeHandle(client, o.integer(0)).ok())
            return false;
        // The Close that is timed is this Cache Close with the notice in it, not the closing of
        // the file handle above.
        Request close('C', 'C', 2);
        close.i(1).s(notice);
        t = Clock::now();
        if (!call(client, close).ok()) return false;
        closeMs = msSince(t);
    }
    client.disconnect();
    return true;
}

// Equal indexes in close and next belong to the same pair of requests. perSecond stays -1 when a
// client failed, though the pairs read until then are kept.
struct CycleFigures {
    double perSecond = -1;
    std::vector<double> close, next;
};

CycleFigures cycleRun(KorvadServer& server, int n, double seconds)
{
    CycleFigures figures;
    std::vector<pid_t> children;
    std::vector<std::string> paths;
    // A writable array, since mkdtemp replaces the X's in place.
    char scratch[] = "/tmp/korva-dcn-bench-XXXXXX";
    if (!mkdtemp(scratch)) return figures;
    // Taken before the first fork, so the elapsed time includes starting the clients, their
    // connecting and the wait for the slowest one.
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
        paths.push_back(std::string(scratch) + "/" + std::to_string(i));
        const pid_t pid = fork();
        // The child leaves through _exit, so that it runs none of the parent's exit handlers and
        // doesn't print a second copy of output still buffered in stdout.
        if (pid == 0) _exit(clientCycles(server, i, seconds, paths.back()) ? 0 : 1);
        children.push_back(pid);
    }
    bool failed = false;
    // Every file is read only after this loop has waited for the clients, so no half-written pair
    // is met. A signal or a nonzero exit status of one client fails the whole run.
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    const double elapsed = msSince(start) / 1000;
    long cycles = 0;
    for (const std::string& path : paths) {
        std::ifstream in(path);
        for (double c, x; in >> c >> x; ++cycles) {
            figures.close.push_back(c);
            figures.next.push_back(x);
        }
        // rmdir removes only an empty directory, so each file has to go first.
        unlink(path.c_str());
    }
    rmdir(scratch);
    // Each client's last cycle left no line, hence the n: 10 clients with 40 lines each did 410
    // cycles.
    if (!failed) figures.perSecond = static_cast<double>(cycles + n) / elapsed;
    return figures;
}

// (b) through korvad: messages/s with each arrival confirmed.
double sendDcnRun(KorvadServer& server, korvatest::TestSubscriber& subscriber, int messages)
{
    DbClient client;
    if (!server.connect(client, "sender").empty()) return -1;
    subscriber.clear();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        Request r('D', 'D', 1);
        r.s("<m i=\"" + std::to_string(i) + "\"/>");
        if (!call(client, r).ok()) return -1;
        // The count must match exactly, so a surplus message ends the run just as a missing one
        // does. Waiting here keeps one message under way at a time, which makes the rate one of
        // full trips, not of queued sends.
        if (subscriber.waitFor(static_cast<size_t>(i + 1), 5).size() != static_cast<size_t>(i + 1))
            return -1;
    }
    return messages / (msSince(start) / 1000);
}

// (b) anchor: the bare producer, each arrival confirmed the same way.
double bareRun(const std::string& uri, korvatest::TestSubscriber& subscriber, int messages,
               std::vector<double>& sendMs)
{
    KORVAMessaging::GenericMessageProducer producer(uri, "bench", true, "bench");
    if (!producer.isEnabled()) return -1;
    subscriber.clear();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        const Clock::time_point t = Clock::now();
        // A true result means that the send failed.
        if (producer.sendTextMessage("<m i=\"" + std::to_string(i) + "\"/>")) return -1;
        // Stops before the wait for the arrival, so these figures cover the send call alone, while
        // the returned rate covers both.
        sendMs.push_back(msSince(t));
        if (subscriber.waitFor(static_cast<size_t>(i + 1), 5).size() != static_cast<size_t>(i + 1))
            return -1;
    }
    return messages / (msSince(start) / 1000);
}

// Both server calls report success as an empty string.
bool startWith(KorvadServer& server, const std::vector<std::string>& args)
{
    const std::string started = server.start(args, {}, 0);
    if (!started.empty() || !server.setCurrentDataFormat().empty()) {
        std::fprintf(stderr, "korvad did not start: %s\n", started.c_str());
        return false;
    }
    ::mkdir((server.dataDir() + "/bench").c_str(), 0700);
    // clientCycles opens files in /bench/d0, /bench/d1 and so on without creating the folders;
    // these serve client indexes 0 to 99.
    for (int i = 0; i < 100; ++i)
        ::mkdir((server.dataDir() + "/bench/d" + std::to_string(i)).c_str(), 0700);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const benchclients::Flags flags = {
        {"--clients", [&](const char* v) { options.clients = benchclients::numbers(v); }},
        {"--seconds", [&](const char* v) { options.seconds = std::atof(v); }},
        {"--messages", [&](const char* v) { options.messages = std::atoi(v); }},
        {"--item", [&](const char* v) { options.item = v; }},
    };
    if (!benchclients::parseFlags(argc, argv, flags,
                                  "[--clients 1,10] [--seconds 3] [--messages 2000] [--item C|M]"))
        return 2;
    // Set before cycleRun forks, since the children inherit the value. Anything other than M
    // counts as C.
    itemKind = options.item == "M" ? "M" : "C";
    // The broker comes first because its URI is among the arguments of the server with
    // notifications on.
    korvatest::TestBroker broker;
    if (const std::string e = broker.start(); !e.empty()) {
        std::fprintf(stderr, "broker did not start: %s\n", e.c_str());
        return 1;
    }
    KorvadServer on, off;
    if (!startWith(on, {"-dcnEnable", "-dcnBrokerUri", broker.uri(), "-dcnChannelName", "bench"}) ||
        !startWith(off, {}))
        return 1;
    korvatest::TestSubscriber subscriber(broker.uri(), "/topic/bench");
    // Nothing is sent until the subscriber is ready, as the message runs count arrivals from the
    // first one.
    if (!subscriber.waitReady()) return 1;

    std::printf("write-and-commit cycles of 4 KiB with a DcnContainer request (%.1f s each)\n",
                options.seconds);
    std::printf("%8s %5s %10s %10s %10s %10s %10s %8s\n", "clients", "dcn", "cycles/s", "close p50",
                "close p99", "next p50", "next p99", "ratio");
    for (int n : options.clients) {
        // The two servers are measured one after the other, so their clients don't compete with
        // each other.
        const CycleFigures without = cycleRun(off, n, options.seconds);
        const CycleFigures with = cycleRun(on, n, options.seconds);
        // The ratio is the rate with notifications over the rate without: 80 against 100 cycles/s
        // prints 0.800000, so a value below 1 is the share of throughput kept.
        for (const auto* f : {&without, &with})
            std::printf(
                "%8d %5s %10.0f %9.2fms %9.2fms %9.2fms %9.2fms %8s\n", n,
                f == &with ? "on" : "off", f->perSecond, percentile(f->close, 0.5),
                percentile(f->close, 0.99), percentile(f->next, 0.5), percentile(f->next, 0.99),
                f == &with ? (std::to_string(with.perSecond / without.perSecond)).c_str() : "1");
    }
    subscriber.clear();

    std::vector<double> sendMs;
    // Both message runs clear and count on the same subscriber, so they have to follow one
    // another.
    const double bare = bareRun(broker.uri(), subscriber, options.messages, sendMs);
    const double viaServer = sendDcnRun(on, subscriber, options.messages);
    std::printf("\nmessages/s, each arrival confirmed (%d messages)\n", options.messages);
    std::printf("  bare producer   %8.0f  (send p50 %.2f ms, p99 %.2f ms)\n", bare,
                percentile(sendMs, 0.5), percentile(sendMs, 0.99));
    std::printf("  SendDcn (korvad) %7.0f  ratio %.2f\n", viaServer, viaServer / bare);
    return 0;
}
