// Archive and restore throughput of korvad with its zip and unzip programs
// (Archive 'A' and Restore 'R' requests end to end), beside Debian's
// `zip -r` and `unzip` and a plain `cp -a` of the same tree in the same run.
// Reports MB/s of the tree's bytes and each figure's ratio to cp -a.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_clients.h"
#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"

using namespace KorvadProtocol;

namespace {

using benchclients::Clock;
using benchclients::secondsSince;

// The job's reply after its Progress packets; null on failure.
dbp_packet* job(DbClient& client, dbp_packet* request)
{
    // The request is destroyed whether or not sending worked, so callers must not touch it
    // afterwards. A reply that is returned belongs to the caller.
    const char* e = client.sendPacket(request, false);
    dbp_destroyPacket(request);
    if (e) return nullptr;
    for (;;) {
        dbp_packet* p = nullptr;
        if (client.receivePacket(&p, 600) || !p) return nullptr;
        // Progress packets may come in any number before the final reply; each is freed and the
        // wait goes on.
        if (p->packetClass == 'B' && p->packetType == 'P') {
            dbp_destroyPacket(p);
            continue;
        }
        if (p->packetType != 'S') {
            std::fprintf(stderr, "job failed: %s\n", korvatest::stringArg(p, 0).c_str());
            dbp_destroyPacket(p);
            return nullptr;
        }
        return p;
    }
}

// Seconds of wall time for a shell command, including the shell's own start, or -1 when it exits
// with a non-zero status.
double timed(const std::string& command)
{
    const Clock::time_point start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv)
{
    int mib = 200;
    int files = 2000;
    const benchclients::Flags flags = {
        {"--mib", [&](const char* v) { mib = std::atoi(v); }},
        {"--files", [&](const char* v) { files = std::atoi(v); }},
    };
    if (!benchclients::parseFlags(argc, argv, flags, "[--mib 200] [--files 2000]")) return 2;

    korvatest::KorvadServer server;
    const std::string etc = server.home() + "/etc";
    ::mkdir(etc.c_str(), 0700);
    // The freshly built programs are linked into the server's home before it starts.
    for (const char* program : {"zip", "unzip"})
        if (::symlink((std::string(KORVA_BINARY_DIR) + "/home/etc/" + program).c_str(),
                      (etc + "/" + program).c_str()) != 0)
            return 1;
    if (!benchclients::startServer(server)) return 1;

    // The tree: files of equal size in directories of 100, half of each
    // file compressible text and half pseudo-random bytes.
    const std::string data = server.dataDir();
    // Rounded down to whole bytes: 200 MiB over 2000 files gives 104857 bytes each.
    const size_t each = static_cast<size_t>(mib) * 1024 * 1024 / static_cast<size_t>(files);
    ::mkdir((data + "/tree").c_str(), 0700);
    for (int i = 0; i < files; ++i) {
        // File 250 goes to d2, so 2000 files fill d0 to d19.
        const std::string dir = data + "/tree/d" + std::to_string(i / 100);
        ::mkdir(dir.c_str(), 0700);
        std::string content = filetest::pattern(each / 2, static_cast<unsigned>(i));
        // Fills up to the exact size with one repeated letter, which takes up the odd byte when
        // the size does not halve evenly.
        content.append(each - content.size(), static_cast<char>('a' + i % 26));
        filetest::spit(dir + "/f" + std::to_string(i), content);
    }
    // Decimal megabytes of what was really written, after the rounding: 104857 * 2000 / 1e6 is
    // 209.7.
    const double megabytes = static_cast<double>(each) * files / 1e6;

    DbClient client;
    if (!server.connect(client, "archiver").empty()) return 1;
    // The clock starts after connecting, so only the request and its replies are timed.
    Clock::time_point start = Clock::now();
    dbp_packet* archived = job(client, korvatest::buildPacket('B', 'A', {"S:/tree", "S:", "S:"}));
    const double archiveSeconds = secondsSince(start);
    if (!archived) return 1;
    // The reply names the archive it made; the restore below needs that name, so it is copied out
    // before the packet is destroyed.
    const std::string archive = korvatest::stringArg(archived, 0);
    dbp_destroyPacket(archived);

    dbp_packet* restore = dbp_returnPacket('B', 'R', '0', '0', 0, 0, 3);
    dbp_addStringArg(restore, archive.c_str());
    dbp_addStringArg(restore, "/restored");
    dbp_addInteger64Arg(restore, 0);
    start = Clock::now();
    dbp_packet* restored = job(client, restore);
    const double restoreSeconds = secondsSince(start);
    if (!restored) return 1;
    dbp_destroyPacket(restored);
    client.disconnect();

    // The opening quote is closed within each command: q + "/tree'" yields the whole path in
    // single quotes.
    const std::string q = "'" + data;
    // Running inside the tree stores relative paths, and the archive lands beside the tree, so it
    // does not take itself in.
    const double zipSeconds =
        timed("cd " + q + "/tree' && zip -q -r " + q + "/debian.zip' . >/dev/null");
    // The unpacking depends on debian.zip from the step before. Making the output directory counts
    // in the time, and && lets a failure of any step show up as -1.
    const double unzipSeconds = timed("mkdir " + q + "/debian-out' && cd " + q +
                                      "/debian-out' && unzip -q " + q + "/debian.zip' >/dev/null");
    const double copySeconds = timed("cp -a " + q + "/tree' " + q + "/copied'");
    if (zipSeconds < 0 || unzipSeconds < 0 || copySeconds < 0) return 1;

    const double copyRate = megabytes / copySeconds;
    // Every rate divides the tree's size, not the archive's, by the seconds, so the rows compare
    // directly. With 209.7 MB, 2 s gives 104.9 MB/s; if cp took 0.5 s its rate is 419.4 and the
    // ratio 0.25.
    auto row = [&](const char* what, double seconds) {
        std::printf("%-28s %9.1f MB/s  (%.2f x cp -a)\n", what, megabytes / seconds,
                    megabytes / seconds / copyRate);
    };
    std::printf("tree: %d files, %.1f MB\n", files, megabytes);
    row("korvad Archive (zip)", archiveSeconds);
    row("korvad Restore (unzip)", restoreSeconds);
    row("Debian zip -r", zipSeconds);
    row("Debian unzip", unzipSeconds);
    row("cp -a", copySeconds);
    server.stop();
    return 0;
}
