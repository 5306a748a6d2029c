// End to end: the worker threads under mixed load.  Sessions write and
// query discussions (the relational worker) and commit files (the flush
// threads) at once, while others make plain requests and others leave in
// the middle of a job; then the server is stopped while jobs still run.
// Every client must get its own right answer and the server must stay up
// and stop cleanly.  Built with ThreadSanitizer, these runs are what shows
// state the loop and the workers touch at once.
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/support/file_session.h"
#include "server/support/relational_session.h"

using namespace reltest;

namespace {

std::string discussionsOf(const std::string& external)
{
    return request(
        "<Discussion <Equal <Field <ObjectDiscussion.DiscussionExternalId> > <Expression <" +
        escaped(external) + "> > > >");
}

// A broken session is ended after 1 s (at the next housekeeping).
std::string startStore(RelationalServer& s)
{
    std::string failed = s.server.start({}, {"RECTIMEOUT=1"}, 9);  // every log line a worker writes
    if (failed.empty()) failed = s.server.setCurrentDataFormat();
    DbClient c;
    if (failed.empty()) failed = s.server.connect(c);
    if (failed.empty()) failed = s.makeStoreDirectories(c);
    if (failed.empty()) {
        Answer made = ask(c, irs("3", "0"));
        if (made.failed) failed = made.text;
    }
    return failed;
}

// A commit of one file of its own: written at one cache level, then the
// level closed; empty text when the reply was a success.
std::string commitFile(DbClient& c, const std::string& name, const std::string& content)
{
    Reply o = open(c, name, "wb", 1, 1);
    if (!o.ok()) return "open: " + o.describe();
    Reply w = write(c, o.integer(0), content);
    if (!w.ok()) return "write: " + w.describe();
    Reply cl = closeHandle(c, o.integer(0));
    if (!cl.ok()) return "close: " + cl.describe();
    Reply commit = cache(c, 'C', 1);
    return commit.ok() ? "" : "commit: " + commit.describe();
}

TEST(WorkerThreads, MixedSessionsEachGetTheirOwnAnswersWhileOthersLeaveMidJob)
{
    RelationalServer s;
    ASSERT_EQ("", startStore(s));
    const std::string data = s.data();
    ::mkdir((data + "/shared").c_str(), 0700);

    constexpr int kRounds = 6;
    std::atomic<int> wrong{0};
    std::vector<std::string> failures(12);
    std::vector<std::thread> sessions;
    auto fail = [&](size_t who, const std::string& why) {
        if (failures[who].empty()) failures[who] = why;
        ++wrong;
    };
    // Discussion writers: each creates its own and finds it again.
    for (size_t k = 0; k < 3; ++k)
        sessions.emplace_back([&, k] {
            DbClient c;
            if (!s.server.connect(c).empty()) return fail(k, "connect");
            for (int round = 0; round < kRounds; ++round) {
                const std::string external = "w" + std::to_string(k) + "-" + std::to_string(round);
                Answer made = ask(c, createDiscussion(external, "text " + external));
                if (made.failed || made.parsed().records.size() != 2)
                    return fail(k, "create " + external + ": " + made.text);
                Parsed found = ask(c, discussionsOf(external)).parsed();
                if (found.records.size() != 1 ||
                    found.records[0]["Summary"] != "summary " + external)
                    return fail(k, "find " + external);
            }
        });
    // Committers: files of their own, in one shared folder (its flush is
    // shared by commits that are ready together) and at the top.
    for (size_t k = 3; k < 6; ++k)
        sessions.emplace_back([&, k] {
            DbClient c;
            if (!s.server.connect(c, ("committer" + std::to_string(k)).c_str()).empty())
                return fail(k, "connect");
            for (int round = 0; round < kRounds; ++round) {
                const std::string name = (round % 2 ? "/shared/f" : "/top") + std::to_string(k) +
                                         "-" + std::to_string(round) + ".dt";
                const std::string content = pattern(3000 + 100 * round, static_cast<unsigned>(k));
                const std::string failed = commitFile(c, name, content);
                if (!failed.empty()) return fail(k, name + " " + failed);
                std::string why;
                const std::string back = getFile(c, name, 1, &why);
                if (back != content)
                    return fail(k, "read back " + name + ": " + why + back.substr(0, 80));
            }
        });
    // Plain requests meanwhile.
    for (size_t k = 6; k < 8; ++k)
        sessions.emplace_back([&, k] {
            DbClient c;
            if (!s.server.connect(c).empty()) return fail(k, "connect");
            for (int round = 0; round < 4 * kRounds; ++round)
                if (roundTripMs(c, "/probe" + std::to_string(k)) < 0) return fail(k, "round trip");
        });
    // Sessions that leave while their job runs or waits: a query, a
    // discussion write, a commit.
    for (size_t k = 8; k < 11; ++k)
        sessions.emplace_back([&, k] {
            for (int round = 0; round < kRounds; ++round) {
                DbClient c;
                if (!s.server.connect(c).empty()) return fail(k, "connect");
                const std::string external = "l" + std::to_string(k) + "-" + std::to_string(round);
                if (k == 10) {
                    Reply o = open(c, "/shared/left" + std::to_string(round) + ".dt", "wb", 1, 1);
                    if (!o.ok()) return fail(k, "open: " + o.describe());
                    write(c, o.integer(0), pattern(5000, 3));
                    closeHandle(c, o.integer(0));
                    postCacheClose(c, 1);
                } else {
                    Request r('F', 'O', 4);
                    r.s(k == 8 ? discussionsOf("w0-0") : createDiscussion(external, "left"))
                        .s("r")
                        .i(-1)
                        .i(3);
                    post(c, r);
                }
                c.disconnect();
            }
        });
    for (std::thread& t : sessions) t.join();
    for (const std::string& f : failures) EXPECT_EQ("", f);
    EXPECT_EQ(0, wrong.load());
    ASSERT_TRUE(s.server.running()) << s.server.log();

    // The server still answers, and what was committed is in place.
    DbClient c;
    ASSERT_EQ("", s.server.connect(c));
    EXPECT_EQ(1u, ask(c, discussionsOf("w2-5")).parsed().records.size());
    EXPECT_TRUE(pattern(3000 + 100 * 5, 5) == slurp(data + "/shared/f5-5.dtc"));
    EXPECT_EQ(0, s.server.stop());
}

TEST(WorkerThreads, AServerStoppedWhileCommitsAndCommandsRunExitsCleanly)
{
    RelationalServer s;
    ASSERT_EQ("", startStore(s));
    std::vector<std::unique_ptr<DbClient>> clients;
    for (int k = 0; k < 6; ++k) {
        clients.push_back(std::make_unique<DbClient>());
        ASSERT_EQ("", s.server.connect(*clients.back(), ("user" + std::to_string(k)).c_str()));
    }
    // Half of them leave a commit in flight, half a discussion write.
    for (int k = 0; k < 6; ++k) {
        DbClient& c = *clients[static_cast<size_t>(k)];
        if (k % 2 == 0) {
            Reply o = open(c, "/stopped" + std::to_string(k) + ".dt", "wb", 1, 1);
            ASSERT_TRUE(o.ok()) << o.describe();
            ASSERT_TRUE(write(c, o.integer(0), pattern(20000, 1)).ok());
            ASSERT_TRUE(closeHandle(c, o.integer(0)).ok());
            ASSERT_EQ("", postCacheClose(c, 1));
        } else {
            Request r('F', 'O', 4);
            r.s(createDiscussion("s" + std::to_string(k), "stopped")).s("r").i(-1).i(3);
            ASSERT_EQ("", post(c, r));
        }
    }
    EXPECT_EQ(0, s.server.stop());
    EXPECT_NE(std::string::npos, s.server.log().find("Logging stopped")) << s.server.log();
}

}  // namespace
