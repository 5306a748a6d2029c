// Relational store of korvad under load, A B A B against an older build
// (--base <build dir>) and against the sqlite3 C API as anchor:
//
// throughput: Discussion queries by ModuleIndex, each returning 10 of
//   10,000 discussions, with 1 and 10 concurrent clients (each its own
//   process), beside the same SELECT through the sqlite3 C API (prepare,
//   step, every column) on a copy of the same store file with the same
//   pragmas, measured in the same round.  Figures: the ratio to the anchor.
// fair: 16 sessions of one user loop on queries that run to the 5 s time
//   limit; meanwhile another user sends one short query (its anchor: the
//   same SELECT through the C API) and then one write.  Figures: how long
//   each waits, and how many of the busy user's answers came first.
//
//   korva_relational_bench [--seconds 3] [--rounds 5] [--base <dir>] [--only throughput,fair]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <signal.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_clients.h"
#include "database/Command.h"
#include "database/DiscussionCommand.h"
#include "database/GenericWriter.h"
#include "database/Statement.h"
#include "server/support/relational_session.h"

using namespace reltest;
using namespace relationaldb;
using benchclients::Clock;
using benchclients::secondsSince;

namespace {

const int Modules = 1000;
const int PerModule = 10;
const int Hogs = 16;

std::string moduleQuery(int module)
{
    return tokens(discussion::DiscussionCommand(new Equal(new Field("ObjectDiscussion.ModuleIndex"),
                                                          new Expression(std::to_string(module)))));
}

std::string moduleSql(int module)
{
    return discussion::DiscussionCommand(new Equal(new Field("ObjectDiscussion.ModuleIndex"),
                                                   new Expression(std::to_string(module))))
        .toSql();
}

// A Like that tries each of its characters at every position of the long
// summaries and never matches: it runs to the time limit.
std::string slowQuery()
{
    return tokens(discussion::DiscussionCommand(new Like(
        new Field("Discussion.Summary"), new Expression("%" + std::string(998, 'y') + "z"))));
}

// One client: queries until the deadline; the count, or -1 on a wrong answer.
long clientRun(korvatest::KorvadServer& server, int index, double seconds)
{
    DbClient client;
    if (!server.connect(client, "bench").empty()) return -1;
    std::vector<std::string> texts;
    for (int m = 0; m < Modules; ++m) texts.push_back(moduleQuery(m));
    long count = 0;
    const Clock::time_point start = Clock::now();
    for (int m = index * 97; secondsSince(start) < seconds; m = (m + 1) % Modules) {
        Answer a = ask(client, texts[m]);
        if (a.failed || a.parsed().records.size() != PerModule) return -1;
        ++count;
    }
    return count;
}

// The anchor: the server's SELECT texts, run directly, `count` of them or
// until the deadline; queries per second, or -1.
double anchorRun(const std::string& path, double seconds, long count = -1)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
    for (const char* p : {"PRAGMA locking_mode=EXCLUSIVE;", "PRAGMA journal_mode=DELETE;",
                          "PRAGMA synchronous=FULL;"})
        sqlite3_exec(db, p, nullptr, nullptr, nullptr);
    std::vector<std::string> texts;
    for (int m = 0; m < Modules; ++m) texts.push_back(moduleSql(m));
    long done = 0;
    size_t bytes = 0;
    const Clock::time_point start = Clock::now();
    for (int m = 0; count < 0 ? secondsSince(start) < seconds : done < count;
         m = (m + 1) % Modules) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, texts[m].c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* v = sqlite3_column_text(st, i);
                bytes += v ? 1 : 0;
                (void)sqlite3_column_name(st, i);
            }
            ++rows;
        }
        sqlite3_finalize(st);
        if (rows != PerModule) return -1;
        ++done;
    }
    const double took = secondsSince(start);
    sqlite3_close(db);
    return bytes && took > 0 ? static_cast<double>(done) / took : -1;
}

bool copyFile(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

// The store every run starts from: 10,000 discussions in 1,000 modules, and
// 16 of 1 MiB summaries in a module of their own for the slow queries.
bool seedStore(RelationalServer& s)
{
    if (const std::string e = s.initialiseStopped(); !e.empty()) {
        std::fprintf(stderr, "set-up failed: %s\n", e.c_str());
        return false;
    }
    const std::vector<std::string> seeded = sql(
        s.data(),
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 10000) "
        "INSERT INTO Discussion SELECT k, 'summary ' || k, 'user', 'Full Name', 'u1', 1700000000, "
        "5, 1700000001, 'user', 'Full Name', 'u1', 6, '1', '1', 2, 1, NULL, NULL, -1, -1 FROM n;"
        "INSERT INTO ObjectDiscussion SELECT Id, CAST(Id % 1000 AS TEXT), Id, 'd' || Id, Id "
        "FROM Discussion;"
        "WITH RECURSIVE n(k) AS (SELECT 20001 UNION ALL SELECT k + 1 FROM n WHERE k < 20016) "
        "INSERT INTO Discussion SELECT k, replace(hex(zeroblob(524288)), '00', 'yy'), 'u', 'f', "
        "'i', 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, 1, NULL, NULL, -1, -1 FROM n;"
        "INSERT INTO ObjectDiscussion SELECT Id, 'long', Id, 'd' || Id, Id FROM Discussion "
        "WHERE Id > 20000;");
    if (!seeded.empty()) {
        std::fprintf(stderr, "seeding failed: %s\n", seeded[0].c_str());
        return false;
    }
    return true;
}

struct Fair {
    double queryMs = -1, writeMs = -1;
    long answersBeforeQuery = -1, answersBeforeWrite = -1;
};

// The fair run on a started server: the busy user's 16 sessions (each its
// own process) loop until killed; the other user's query and write.
Fair fairRun(korvatest::KorvadServer& server)
{
    Fair f;
    auto* answered = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                            PROT_READ | PROT_WRITE,
                                                            MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (answered == MAP_FAILED) return f;
    new (answered) std::atomic<long>(0);
    std::atomic<long>* const hogAnswers = answered;
    const std::string slow = slowQuery();
    std::vector<pid_t> hogs;
    for (int k = 0; k < Hogs; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            DbClient c;
            if (!server.connect(c, "busy").empty()) _exit(1);
            for (;;) {
                ask(c, slow);
                ++*hogAnswers;
            }
        }
        hogs.push_back(pid);
    }
    DbClient other;
    if (server.connect(other, "other").empty()) {
        // Every busy session has its query in by now.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long before = *hogAnswers;
        Clock::time_point start = Clock::now();
        Answer q = ask(other, moduleQuery(7));
        f.queryMs = secondsSince(start) * 1000;
        f.answersBeforeQuery = *hogAnswers - before;
        if (q.failed || q.parsed().records.size() != PerModule) f.queryMs = -1;
        before = *hogAnswers;
        start = Clock::now();
        Answer w =
            ask(other, createDiscussion("bench-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(Clock::now().time_since_epoch().count()),
                                        "written while the busy user queries", "bench writes"));
        f.writeMs = secondsSince(start) * 1000;
        f.answersBeforeWrite = *hogAnswers - before;
        if (w.failed || w.parsed().records.empty() || w.parsed().records[0].name != "Discussion")
            f.writeMs = -1;
        other.disconnect();
    }
    for (pid_t pid : hogs) ::kill(pid, SIGKILL);
    for (pid_t pid : hogs) ::waitpid(pid, nullptr, 0);
    ::munmap(answered, sizeof(std::atomic<long>));
    return f;
}

struct Build {
    std::string label;
    std::string program;  // empty: this build's korvad
    std::unique_ptr<RelationalServer> store;
    std::vector<double> ratio1, ratio10, queryMs, queryRatio, writeMs, aheadQuery, aheadWrite;
};

bool startOn(Build& b)
{
    if (!b.program.empty()) b.store->server.setProgram(b.program);
    if (const std::string e = b.store->server.start({}, {}, 0); !e.empty()) {
        std::fprintf(stderr, "korvad (%s) did not start: %s\n", b.label.c_str(), e.c_str());
        return false;
    }
    return true;
}

std::string minMedMax(std::vector<double> v, const char* format)
{
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[200];
    const std::string f = std::string(format) + " / " + format + " / " + format;
    std::snprintf(text, sizeof text, f.c_str(), v.front(), v[v.size() / 2], v.back());
    return text;
}

bool wanted(const std::string& only, const char* name)
{
    return only.empty() ||
           ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    int rounds = 5;
    std::string base, only;
    if (!benchclients::parseFlags(argc, argv,
                                  {{"--seconds", [&](const char* v) { seconds = std::atof(v); }},
                                   {"--rounds", [&](const char* v) { rounds = std::atoi(v); }},
                                   {"--base", [&](const char* v) { base = v; }},
                                   {"--only", [&](const char* v) { only = v; }}},
                                  "[--seconds 3] [--rounds 5] [--base <dir>] "
                                  "[--only throughput,fair]"))
        return 2;
    std::vector<Build> builds;
    builds.push_back(
        Build{"this", "", std::make_unique<RelationalServer>(), {}, {}, {}, {}, {}, {}, {}});
    if (!base.empty())
        builds.push_back(Build{"base",
                               base + "/korvad",
                               std::make_unique<RelationalServer>(),
                               {},
                               {},
                               {},
                               {},
                               {},
                               {},
                               {}});
    // One seeded store, copied for every build and for the anchor.
    if (!seedStore(*builds[0].store)) return 1;
    const std::string seededPath = storePath(builds[0].store->data());
    const std::string anchorPath = seededPath + ".anchor";
    if (!copyFile(seededPath, anchorPath)) return 1;
    for (size_t b = 1; b < builds.size(); ++b) {
        if (!builds[b].store->initialiseStopped().empty() ||
            !copyFile(seededPath, storePath(builds[b].store->data())))
            return 1;
    }

    for (int r = 0; r < rounds; ++r) {
        for (Build& b : builds) {
            if (wanted(only, "throughput")) {
                const double anchor = anchorRun(anchorPath, seconds);
                if (!startOn(b)) return 1;
                for (int n : {1, 10}) {
                    const double rate = benchclients::clientsRun(
                        n, [&](int i) { return clientRun(b.store->server, i, seconds); });
                    std::printf(
                        "round %d %s: %2d client%s %.0f queries/s, anchor %.0f, ratio %.3f\n",
                        r + 1, b.label.c_str(), n, n == 1 ? " " : "s", rate, anchor, rate / anchor);
                    (n == 1 ? b.ratio1 : b.ratio10).push_back(rate / anchor);
                }
                b.store->server.stop();
            }
            if (wanted(only, "fair")) {
                // One SELECT through the C API: what the short query costs.
                const double anchorMs = 1000 / anchorRun(anchorPath, 0, 200);
                if (!startOn(b)) return 1;
                const Fair f = fairRun(b.store->server);
                b.store->server.stop();
                std::printf(
                    "round %d %s: busy user's %d sessions; other user's query %.1f ms "
                    "(anchor %.3f ms, %ld busy answers first), write %.1f ms (%ld busy "
                    "answers first)\n",
                    r + 1, b.label.c_str(), Hogs, f.queryMs, anchorMs, f.answersBeforeQuery,
                    f.writeMs, f.answersBeforeWrite);
                b.queryMs.push_back(f.queryMs);
                b.queryRatio.push_back(f.queryMs / anchorMs);
                b.writeMs.push_back(f.writeMs);
                b.aheadQuery.push_back(static_cast<double>(f.answersBeforeQuery));
                b.aheadWrite.push_back(static_cast<double>(f.answersBeforeWrite));
            }
            std::fflush(stdout);
        }
    }
    std::printf("\nmin / median / max over %d rounds\n", rounds);
    for (const Build& b : builds) {
        if (wanted(only, "throughput"))
            std::printf("%s: ratio to the C API, 1 client %s; 10 clients %s\n", b.label.c_str(),
                        minMedMax(b.ratio1, "%.3f").c_str(), minMedMax(b.ratio10, "%.3f").c_str());
        if (wanted(only, "fair"))
            std::printf(
                "%s: other user's query %s ms (ratio to the C API %s), busy answers first "
                "%s; its write %s ms, busy answers first %s\n",
                b.label.c_str(), minMedMax(b.queryMs, "%.1f").c_str(),
                minMedMax(b.queryRatio, "%.0f").c_str(), minMedMax(b.aheadQuery, "%.0f").c_str(),
                minMedMax(b.writeMs, "%.1f").c_str(), minMedMax(b.aheadWrite, "%.0f").c_str());
    }
    ::unlink(anchorPath.c_str());
    return 0;
}
