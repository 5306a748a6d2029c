// Relational query throughput of korvad: Discussion queries by ModuleIndex,
// each returning 10 of 10,000 discussions, with 1 and 10 concurrent clients
// (each its own process), against the anchor of the same SELECT through the
// sqlite3 C API (prepare, step, every column) on the same store file with
// the same pragmas, measured in the same run while korvad is stopped.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sqlite3.h>
#include <sstream>
#include <string>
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

std::string query(int module)
{
    discussion::DiscussionCommand command(new Equal(new Field("ObjectDiscussion.ModuleIndex"),
                                                    new Expression(std::to_string(module))));
    std::string text;
    std::unique_ptr<GenericWriter> writer = GenericWriter::createTokenWriter(text);
    command.toToken(writer);
    writer.reset();
    return text;
}

// One client: queries until the deadline; the count, or -1 on a wrong answer.
long clientRun(korvatest::KorvadServer& server, int index, double seconds)
{
    DbClient client;
    if (!server.connect(client, "bench").empty()) return -1;
    std::vector<std::string> texts;
    for (int m = 0; m < Modules; ++m) texts.push_back(query(m));
    long count = 0;
    const Clock::time_point start = Clock::now();
    for (int m = index * 97; secondsSince(start) < seconds; m = (m + 1) % Modules) {
        Answer a = ask(client, texts[m]);
        if (a.failed || a.parsed().records.size() != PerModule) return -1;
        ++count;
    }
    return count;
}

double korvadRun(korvatest::KorvadServer& server, int n, double seconds)
{
    return benchclients::clientsRun(n, [&](int i) { return clientRun(server, i, seconds); });
}

// The anchor: the server's SELECT text, run directly.
double anchorRun(const std::string& path, double seconds)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return -1;
    for (const char* p : {"PRAGMA locking_mode=EXCLUSIVE;", "PRAGMA journal_mode=DELETE;",
                          "PRAGMA synchronous=FULL;"})
        sqlite3_exec(db, p, nullptr, nullptr, nullptr);
    std::vector<std::string> texts;
    for (int m = 0; m < Modules; ++m) {
        discussion::DiscussionCommand command(new Equal(new Field("ObjectDiscussion.ModuleIndex"),
                                                        new Expression(std::to_string(m))));
        texts.push_back(command.toSql());
    }
    long count = 0;
    size_t bytes = 0;
    const Clock::time_point start = Clock::now();
    for (int m = 0; secondsSince(start) < seconds; m = (m + 1) % Modules) {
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
        ++count;
    }
    sqlite3_close(db);
    return bytes ? static_cast<double>(count) / seconds : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 3;
    if (argc == 3 && std::string(argv[1]) == "--seconds") seconds = std::atof(argv[2]);
    RelationalServer s;
    DbClient c;
    if (const std::string e = s.startConnected(c); !e.empty()) {
        std::fprintf(stderr, "set-up failed: %s\n", e.c_str());
        return 1;
    }
    if (Answer made = ask(c, irs("3", "0")); made.failed) {
        std::fprintf(stderr, "IRS failed: %s\n", made.text.c_str());
        return 1;
    }
    c.disconnect();
    s.server.stop();
    const std::vector<std::string> seeded = sql(
        s.data(),
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 10000) "
        "INSERT INTO Discussion SELECT k, 'summary ' || k, 'user', 'Full Name', 'u1', 1700000000, "
        "5, 1700000001, 'user', 'Full Name', 'u1', 6, '1', '1', 2, 1, NULL, NULL, -1, -1 FROM n;"
        "INSERT INTO ObjectDiscussion SELECT Id, CAST(Id % 1000 AS TEXT), Id, 'd' || Id, Id "
        "FROM Discussion;");
    if (!seeded.empty()) {
        std::fprintf(stderr, "seeding failed: %s\n", seeded[0].c_str());
        return 1;
    }
    const double anchor = anchorRun(storePath(s.data()), seconds);
    if (const std::string e = s.server.start({}, {}, 0); !e.empty()) {
        std::fprintf(stderr, "korvad did not start: %s\n", e.c_str());
        return 1;
    }
    std::printf("anchor (sqlite3 C API, same SELECT and pragmas): %.0f queries/s\n", anchor);
    for (int n : {1, 10}) {
        const double rate = korvadRun(s.server, n, seconds);
        std::printf("korvad, %2d client%s: %.0f queries/s, ratio to anchor %.3f\n", n,
                    n == 1 ? " " : "s", rate, rate / anchor);
    }
    return 0;
}
