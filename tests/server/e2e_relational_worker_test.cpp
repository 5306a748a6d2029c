// Relational commands against a real korvad while other sessions work: a
// query stopped at its time limit, four of them at once and a Like over
// long texts leave another session's round trips short; a Like pattern over
// its bound gets its error record; a session that leaves or a server that
// stops while its query runs ends cleanly; a client whose connection breaks
// meanwhile comes back to its session and the command's answer; one user's
// long queries leave a reader and a turn to another, and one user's unread
// results leave room for another's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/DiscussionCommand.h"
#include "database/GenericWriter.h"
#include "database/Statement.h"
#include "server/korvad_workers.h"
#include "server/support/relational_session.h"

using namespace reltest;
using namespace relationaldb;
using Clock = std::chrono::steady_clock;

namespace {

std::string summaryLike(const std::string& pattern)
{
    return tokens(discussion::DiscussionCommand(
        new Like(new Field("Discussion.Summary"), new Expression(pattern))));
}

const std::string timeLimit = "The command was stopped at its time limit of 5000 milliseconds\n#0";

// The longest pattern allowed, that tries each of its characters at every
// position of a long text of 'y' and never matches.
const std::string slowPattern = "%" + std::string(998, 'y') + "z";

// A store seeded with 16 discussions of 1 MiB summaries of 'y' and one
// small one whose summary is 1,000 'n's.
class BusyStore : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new RelationalServer;
        startError = s->initialiseStopped();
        if (!startError.empty()) return;
        for (const std::string& text :
             {std::string("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n "
                          "WHERE k < 16) INSERT INTO Discussion SELECT k, "
                          "replace(hex(zeroblob(524288)), '00', 'yy'), 'u','f','i',1,1,NULL,"
                          "NULL,NULL,NULL,NULL,NULL,NULL,1,1,NULL,NULL,-1,-1 FROM n;"),
              std::string("INSERT INTO Discussion SELECT 100, replace(hex(zeroblob(500)), "
                          "'00', 'nn'), 'u','f','i',1,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,"
                          "1,NULL,NULL,-1,-1;"),
              std::string("INSERT INTO ObjectDiscussion SELECT Id, 'm', 1, 'e' || Id, Id FROM "
                          "Discussion;")}) {
            std::vector<std::string> r = sql(s->data(), text);
            if (!r.empty()) startError = r[0];
        }
        if (startError.empty()) startError = s->server.start();
    }
    static void TearDownTestSuite()
    {
        delete s;
        s = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ("", startError);
        ASSERT_EQ("", s->server.connect(other));
    }

    // Runs the commands, each from its own session at once, while `other`
    // makes round trips; the answers in order and the round trips.
    std::vector<Answer> whileRunning(const std::vector<std::string>& commands,
                                     std::vector<double>& trips)
    {
        std::vector<Answer> answers(commands.size());
        std::vector<std::unique_ptr<DbClient>> clients;
        for (size_t k = 0; k < commands.size(); ++k) {
            clients.push_back(std::make_unique<DbClient>());
            if (!s->server.connect(*clients.back()).empty()) return {};
        }
        std::atomic<size_t> finished{0};
        std::vector<std::thread> askers;
        for (size_t k = 0; k < commands.size(); ++k)
            askers.emplace_back([&, k] {
                answers[k] = ask(*clients[k], commands[k]);
                ++finished;
            });
        while (finished < commands.size()) {
            const double ms = roundTripMs(other);
            if (ms < 0) break;
            trips.push_back(ms);
        }
        for (std::thread& t : askers) t.join();
        return answers;
    }

    DbClient other;
    inline static RelationalServer* s = nullptr;
    inline static std::string startError;
};

// Loose: the sanitizer build on a loaded machine is slow, but a round trip
// held up by a query would take seconds.
constexpr double LOOSE_MS = 1000;

TEST_F(BusyStore, AQueryStoppedAtItsTimeLimitLeavesOtherSessionsServed)
{
    std::vector<double> trips;
    std::vector<Answer> answers = whileRunning({summaryLike(slowPattern)}, trips);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(timeLimit, errorOf(answers[0]));
    // About five seconds of round trips, none of them held.
    ASSERT_GT(trips.size(), 50u);
    EXPECT_LT(*std::max_element(trips.begin(), trips.end()), LOOSE_MS);
}

TEST_F(BusyStore, FourQueriesAtOnceLeaveOtherSessionsServed)
{
    std::vector<double> trips;
    std::vector<Answer> answers =
        whileRunning(std::vector<std::string>(4, summaryLike(slowPattern)), trips);
    ASSERT_EQ(4u, answers.size());
    for (const Answer& a : answers) EXPECT_EQ(timeLimit, errorOf(a));
    ASSERT_GT(trips.size(), 200u);
    EXPECT_LT(*std::max_element(trips.begin(), trips.end()), LOOSE_MS);
}

// One user whose sessions run queries to the time limit holds all the
// readers but one: another user's query is answered while every one of them
// still runs, and its write waits only for the ones running, not for the
// user's queued ones.
TEST_F(BusyStore, AUserOfManyLongQueriesLeavesAReaderAndATurnToAnother)
{
    // All the readers but one run the hog's queries, two more wait.
    constexpr int running = KorvadProtocol::RELATIONAL_READERS - 1;
    constexpr int hogs = running + 2;
    std::vector<std::unique_ptr<DbClient>> clients;
    for (int k = 0; k < hogs; ++k) {
        clients.push_back(std::make_unique<DbClient>());
        ASSERT_EQ("", s->server.connect(*clients.back(), "hog"));
    }
    std::atomic<int> finished{0};
    std::vector<Answer> answers(hogs);
    std::vector<std::thread> askers;
    for (int k = 0; k < hogs; ++k)
        askers.emplace_back([&, k] {
            answers[k] = ask(*clients[k], summaryLike(slowPattern));
            ++finished;
        });
    // The hog's commands reach the server first.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Answer found = ask(other, summaryLike(std::string(1000, 'n')));
    const int finishedAtQuery = finished;
    Answer written = ask(other, createDiscussion("fair-turn", "a write between the queries"));
    const int finishedAtWrite = finished;
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(0, finishedAtQuery) << "the query waited for the hog's";
    EXPECT_LE(finishedAtWrite, running) << "the write waited for the hog's queued queries";
    Parsed p = found.parsed();
    ASSERT_EQ(1u, p.records.size()) << found.body.substr(0, 300);
    EXPECT_EQ("100", p.records[0]["RelationalId"]);
    Parsed w = written.parsed();
    ASSERT_FALSE(w.records.empty()) << written.body.substr(0, 300);
    EXPECT_EQ("Discussion", w.records[0].name) << written.body.substr(0, 300);
    EXPECT_EQ("summary fair-turn", w.records[0]["Summary"]);
    for (const Answer& a : answers) EXPECT_EQ(timeLimit, errorOf(a));
}

TEST_F(BusyStore, TheLongestPatternMatchesAndALongerOneGetsItsErrorRecord)
{
    const std::string longest(1000, 'n');
    Answer found = ask(other, summaryLike(longest));
    ASSERT_FALSE(found.failed) << found.text;
    Parsed p = found.parsed();
    ASSERT_EQ(1u, p.records.size()) << found.body.substr(0, 300);
    EXPECT_EQ("100", p.records[0]["RelationalId"]);
    for (const std::string& longer : {longest + "n", longest + "%", "%" + longest}) {
        Answer refused = ask(other, summaryLike(longer));
        EXPECT_EQ("The Like pattern is longer than the limit of 1000 bytes\n#0", errorOf(refused));
    }
    // The session goes on.
    EXPECT_GE(roundTripMs(other), 0);
}

TEST_F(BusyStore, ASessionThatLeavesWhileItsQueryRunsIsForgotten)
{
    for (int k = 0; k < 3; ++k) {
        DbClient leaving;
        ASSERT_EQ("", s->server.connect(leaving));
        Request r('F', 'O', 4);
        r.s(summaryLike(slowPattern)).s("r").i(-1).i(3);
        ASSERT_EQ("", post(leaving, r));
        leaving.disconnect();
    }
    // Queued behind the three, the next command still gets its answer, and
    // the round trips meanwhile stay short.
    std::vector<double> trips;
    std::vector<Answer> answers = whileRunning({summaryLike(std::string(1000, 'n'))}, trips);
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(1u, answers[0].parsed().records.size()) << answers[0].body.substr(0, 300);
    ASSERT_FALSE(trips.empty());
    EXPECT_LT(*std::max_element(trips.begin(), trips.end()), LOOSE_MS);
    EXPECT_TRUE(s->server.running());
}

TEST_F(BusyStore, ManySessionsAskingAtOnceEachGetTheirOwnAnswers)
{
    const std::string found = summaryLike(std::string(1000, 'n'));
    const std::string refused = summaryLike(std::string(1001, 'n'));
    std::vector<std::unique_ptr<DbClient>> clients;
    for (int k = 0; k < 8; ++k) {
        clients.push_back(std::make_unique<DbClient>());
        ASSERT_EQ("", s->server.connect(*clients.back()));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    for (size_t k = 0; k < clients.size(); ++k)
        askers.emplace_back([&, k] {
            for (int round = 0; round < 40; ++round) {
                // Answers and error records alternate between the sessions.
                if ((round + k) % 2 == 0) {
                    Answer a = ask(*clients[k], found);
                    Parsed p = a.parsed();
                    if (a.failed || p.records.size() != 1 || p.records[0]["RelationalId"] != "100")
                        ++wrong;
                } else if (errorOf(ask(*clients[k], refused)) !=
                           "The Like pattern is longer than the limit of 1000 bytes\n#0") {
                    ++wrong;
                }
            }
        });
    for (std::thread& t : askers) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_TRUE(s->server.running());
}

TEST_F(BusyStore, AClientWhoseConnectionBreaksWhileItsQueryRunsGetsItsAnswer)
{
    // The network breaks while the command runs; the client comes back at
    // once, from the same address, and keeps trying while told to: its
    // session and the command's answer must be there for it.
    korvatest::CuttingProxy proxy(s->server.port());
    DbClient roamer;
    roamer.setReconnectPolicy(600, 50);
    ASSERT_EQ(nullptr, roamer.connect(proxy.port(), "127.0.0.1", "roamer", "laptop", -1, nullptr));
    const int id = roamer.connectionId();
    Answer answer;
    std::thread asker([&] { answer = ask(roamer, summaryLike(slowPattern)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    proxy.cutAll();
    asker.join();
    EXPECT_EQ(timeLimit, errorOf(answer)) << s->server.log();
    EXPECT_EQ(id, roamer.connectionId());
    EXPECT_GE(proxy.cuts(), 1);
    EXPECT_NE(std::string::npos,
              s->server.log().find("process " + std::to_string(id) + " recovered (roamer@laptop)"));
    EXPECT_GE(roundTripMs(roamer), 0);
    roamer.disconnect();
}

// Query handles left unread keep their results; a session and a user may
// keep only a share of what the server keeps, so that another user's query
// always has room.
TEST(RelationalWorker, UnreadResultsOfOneUserLeaveRoomForAnother)
{
    RelationalServer s;
    ASSERT_EQ("", s.initialiseStopped());
    // Twenty discussions of 1 MiB summaries in module "big": a query of
    // them holds a little over 20 MiB; one small one in module "small".
    ASSERT_TRUE(sql(s.data(),
                    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20) "
                    "INSERT INTO Discussion SELECT k, replace(hex(zeroblob(524288)), '00', 'yy'), "
                    "'u','f','i',1,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,1,NULL,NULL,-1,-1 FROM n;"
                    "INSERT INTO Discussion SELECT 100, 'small', 'u','f','i',1,1,NULL,NULL,NULL,"
                    "NULL,NULL,NULL,NULL,1,1,NULL,NULL,-1,-1;"
                    "INSERT INTO ObjectDiscussion SELECT Id, CASE WHEN Id = 100 THEN 'small' ELSE "
                    "'big' END, 1, 'e' || Id, Id FROM Discussion;")
                    .empty());
    ASSERT_EQ("", s.server.start());
    auto inModule = [](const char* module) {
        return tokens(discussion::DiscussionCommand(
            new Equal(new Field("ObjectDiscussion.ModuleIndex"), new Expression(module))));
    };
    const std::string big = inModule("big");
    const std::string sessionShare =
        "The open queries of this session hold more than its share of 67108864 bytes of "
        "results; close some and try again\n#0";
    const std::string userShare =
        "The open queries of this user hold more than the user's share of 134217728 bytes of "
        "results; close some and try again\n#0";
    // Opens the big query and leaves it unread: what the first chunk says.
    auto keepOpen = [&](DbClient& c) {
        Reply r = open(c, big, "r", -1, 3);
        if (!r.ok()) return "failure reply: " + r.describe();
        const std::string chunk = r.data(1);
        if (chunk.size() < static_cast<size_t>(DBP_CHUNK_SIZE)) {
            Answer a;
            a.body = chunk;
            return errorOf(a);
        }
        return std::string("held");
    };
    std::vector<std::unique_ptr<DbClient>> hog;
    for (int k = 0; k < 3; ++k) {
        hog.push_back(std::make_unique<DbClient>());
        ASSERT_EQ("", s.server.connect(*hog.back(), "hog"));
    }
    struct Step {
        int session;
        std::string expected;
    } steps[] = {
        {0, "held"}, {0, "held"}, {0, "held"}, {0, sessionShare}, {0, sessionShare},
        {1, "held"}, {1, "held"}, {1, "held"}, {1, sessionShare}, {2, userShare},
    };
    for (const Step& step : steps) EXPECT_EQ(step.expected, keepOpen(*hog[step.session]));
    // Another user's query is answered all the same.
    DbClient other;
    ASSERT_EQ("", s.server.connect(other, "other"));
    Answer small = ask(other, inModule("small"));
    ASSERT_EQ(1u, small.parsed().records.size()) << small.body.substr(0, 300);
    EXPECT_EQ("100", small.parsed().records[0]["RelationalId"]);
    // A session that leaves gives its share back to its user.
    hog[0]->disconnect();
    hog[0].reset();
    std::string after;
    for (int k = 0; k < 100 && (after = keepOpen(*hog[2])) != "held"; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ("held", after);
}

TEST(RelationalWorker, AServerStoppedWhileAQueryRunsExitsCleanly)
{
    RelationalServer s;
    DbClient c;
    ASSERT_EQ("", s.startConnected(c));
    ASSERT_FALSE(ask(c, irs("3", "0")).failed);
    // A recursive query of its own would be refused; a slow Like over a
    // text the command itself cannot make needs rows: one of 1 MiB.
    c.disconnect();
    s.server.stop();
    ASSERT_TRUE(sql(s.data(),
                    "INSERT INTO Discussion SELECT 1, replace(hex(zeroblob(524288)), "
                    "'00', 'yy'), 'u','f','i',1,1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
                    "1,1,NULL,NULL,-1,-1;")
                    .empty());
    ASSERT_EQ("", s.server.start());
    // Queries running and one queued behind them, from four sessions.
    std::vector<std::unique_ptr<DbClient>> clients;
    for (int k = 0; k < 4; ++k) {
        clients.push_back(std::make_unique<DbClient>());
        ASSERT_EQ("", s.server.connect(*clients.back()));
        Request r('F', 'O', 4);
        r.s(summaryLike(slowPattern)).s("r").i(-1).i(3);
        ASSERT_EQ("", post(*clients.back(), r));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The running job finishes (or reaches its limit) before the store
    // closes; the queued ones, whose sessions have gone, are not begun, so
    // the stop comes within the fixture's grace period (it kills after 10 s).
    EXPECT_EQ(0, s.server.stop());
    EXPECT_NE(std::string::npos, s.server.log().find("Logging stopped")) << s.server.log();
}

}  // namespace
