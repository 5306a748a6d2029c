// End to end: a client whose connection breaks while its session still
// serves a request comes back to that session.  Its Reconnect is told to
// try again until the request is done, then the session is resumed and the
// reply sent again: during a lock wait, a child job, a listing in slices, a
// commit waiting for its flushes, and in the pass a job ends (its session
// runnable, the reply not yet sent).  The server holds each state for the
// test while a file exists (flushes, child jobs, and sessions made runnable
// with a request under way).
#include <cctype>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/file_session.h"

using namespace filetest;

namespace {

// Whether a process with this parent runs (the server's child job).
bool hasChild(int parent)
{
    bool found = false;
    if (DIR* d = ::opendir("/proc")) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string stat = slurp(std::string("/proc/") + e->d_name + "/stat");
            const std::string::size_type close = stat.rfind(") ");
            if (close == std::string::npos) continue;
            // ") S ppid ..."
            found = found || std::atoi(stat.c_str() + close + 4) == parent;
        }
        ::closedir(d);
    }
    return found;
}

class BusyReconnect : public ::testing::Test {
public:
    void SetUp() override
    {
        const std::string home = server.home();
        flushHold = home + "/hold-flushes";
        childHold = home + "/hold-children";
        resumeHold = home + "/hold-resumed";
        ASSERT_EQ(server.start({}, {"KORVAD_TEST_FLUSH_HOLD=" + flushHold,
                                    "KORVAD_TEST_CHILD_HOLD=" + childHold,
                                    "KORVAD_TEST_RESUME_HOLD=" + resumeHold, "RECTIMEOUT=30"}),
                  "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        ::mkdir(data("/sub").c_str(), 0700);
    }
    std::string data(const std::string& relative) const { return server.dataDir() + relative; }
    bool logged(const std::string& text, size_t from) const
    {
        return server.log().find(text, from) != std::string::npos;
    }

    KorvadServer server;
    std::string flushHold, childHold, resumeHold;
};

// One state a request can be in when the connection breaks.
struct BusyCase {
    const char* label;
    // Before the request: data and holds (the client is connected).
    std::function<void(BusyReconnect&, DbClient&)> before;
    // The request, its reply read through the client's reconnects.
    std::function<Reply(DbClient&)> request;
    // True once the session is in the state.
    std::function<bool(BusyReconnect&, size_t logMark)> underWay;
    // Lets the request end.
    std::function<void(BusyReconnect&)> release;
    std::function<void(BusyReconnect&, const Reply&)> check;
};

DbClient* lockHolder = nullptr;

std::string bodyOf(const std::string& name) { return "new " + name + pattern(5000, 3); }

void stageTwo(BusyReconnect&, DbClient& c)
{
    putFile(c, "/top.dt", bodyOf("/top.dt"), 1, 1);
    putFile(c, "/sub/in.dt", bodyOf("/sub/in.dt"), -1, 1);
}

// The commit has bumped the version of /sub, before it waits for its
// flushes: the version file is there, or (saved for the first time) its
// temporary file waits for its flush.
bool subVersionWritten(BusyReconnect& f)
{
    if (exists(f.data("/sub/version9.ver"))) return true;
    bool found = false;
    if (DIR* d = ::opendir(f.data("/sub").c_str())) {
        while (struct dirent* e = ::readdir(d))
            found = found || std::string(e->d_name).find(".korvad-tmp-version.") == 0;
        ::closedir(d);
    }
    return found;
}

void checkTwo(BusyReconnect& f, const Reply& r)
{
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(slurp(f.data("/top.dtc")), bodyOf("/top.dt"));
    EXPECT_EQ(slurp(f.data("/sub/in.dtc")), bodyOf("/sub/in.dt"));
}

const BusyCase busyCases[] = {
    {"a lock wait",
     [](BusyReconnect& f, DbClient&) {
         lockHolder = new DbClient;
         ASSERT_EQ(f.server.connect(*lockHolder, "holder"), "");
         ASSERT_TRUE(lock(*lockHolder, 'L', "/sub/locked.dt", 1).ok());
     },
     [](DbClient& c) { return lock(c, 'L', "/sub/locked.dt", 1); },
     [](BusyReconnect& f, size_t) {
         DbClient admin;
         if (!f.server.connect(admin, "admin").empty()) return false;
         Request locks('M', 'L', 0);
         Reply listed = call(admin, locks);
         for (unsigned i = 0; listed.ok() && i < listed.p->argCount; ++i)
             if (korvatest::stringArg(listed.p, i).find("pending") != std::string::npos)
                 return true;
         return false;
     },
     [](BusyReconnect&) {
         EXPECT_TRUE(lock(*lockHolder, 'U', "/sub/locked.dt", 1).ok());
         delete lockHolder;
         lockHolder = nullptr;
     },
     [](BusyReconnect&, const Reply& r) { EXPECT_TRUE(r.ok()) << r.describe(); }},
    {"a child job (a tree copy)",
     [](BusyReconnect& f, DbClient&) {
         ::mkdir(f.data("/tree").c_str(), 0700);
         spit(f.data("/tree/a.dtc"), "a");
         spit(f.childHold, "held");
     },
     [](DbClient& c) {
         Request copy('F', 'G', 2);
         copy.s("/tree").s("/copy");
         return call(c, copy);
     },
     [](BusyReconnect& f, size_t) { return hasChild(f.server.pid()); },
     [](BusyReconnect& f) { ::unlink(f.childHold.c_str()); },
     [](BusyReconnect& f, const Reply& r) {
         EXPECT_TRUE(r.ok()) << r.describe();
         EXPECT_EQ(slurp(f.data("/copy/a.dtc")), "a");
     }},
    {"a listing in slices",
     [](BusyReconnect& f, DbClient&) {
         ::mkdir(f.data("/big").c_str(), 0700);
         for (int i = 0; i < 20000; ++i) spit(f.data("/big/n" + std::to_string(i) + ".dtc"), "");
         spit(f.resumeHold, "held");
     },
     [](DbClient& c) {
         Request list('F', 'H', 1);
         list.s("/big");
         return call(c, list);
     },
     [](BusyReconnect& f, size_t mark) { return f.logged("Test hold: process", mark); },
     [](BusyReconnect& f) { ::unlink(f.resumeHold.c_str()); },
     [](BusyReconnect&, const Reply& r) {
         ASSERT_TRUE(r.ok()) << r.describe();
         EXPECT_GE(r.p->argCount, 20000u);
     }},
    {"a commit waiting for its flushes",
     [](BusyReconnect& f, DbClient& c) {
         stageTwo(f, c);
         spit(f.flushHold, "held");
     },
     [](DbClient& c) { return cache(c, 'C', 1); },
     // The commit bumps the versions before it waits for the flushes.
     [](BusyReconnect& f, size_t) { return subVersionWritten(f); },
     [](BusyReconnect& f) { ::unlink(f.flushHold.c_str()); }, checkTwo},
    {"the pass its commit ends in",
     [](BusyReconnect& f, DbClient& c) {
         stageTwo(f, c);
         spit(f.resumeHold, "held");
     },
     [](DbClient& c) { return cache(c, 'C', 1); },
     // The commit has ended; its session is runnable and held.
     [](BusyReconnect& f, size_t mark) { return f.logged("Test hold: process", mark); },
     [](BusyReconnect& f) { ::unlink(f.resumeHold.c_str()); }, checkTwo},
};

// A session an administrator kills while its commit waits for its flushes
// is gone for its client at once: the Reconnect is refused as timed out
// (told to try again, the client would wait for a session that never comes
// back), and the commit still ends whole.
TEST_F(BusyReconnect, ASessionKilledWhileItsCommitRunsIsNotResumed)
{
    DbClient a;
    a.setReconnectPolicy(20, 50);
    ASSERT_EQ(a.connect(server.port(), "127.0.0.1", "roamer", "laptop", -1, nullptr), nullptr);
    const int id = a.connectionId();
    stageTwo(*this, a);
    spit(flushHold, "held");
    const size_t mark = server.log().size();
    std::unique_ptr<Reply> reply;
    std::thread asker([&] { reply.reset(new Reply(cache(a, 'C', 1))); });
    ASSERT_TRUE(waitFor([&] { return subVersionWritten(*this); }));
    DbClient admin;
    ASSERT_EQ(server.connect(admin, "admin"), "");
    Request kill('M', 'T', 1);
    kill.i(id);
    ASSERT_TRUE(call(admin, kill).ok());
    asker.join();
    EXPECT_FALSE(reply->p) << reply->describe();
    EXPECT_NE(reply->error.find("timed out"), std::string::npos) << reply->error;
    EXPECT_FALSE(logged("Reconnect to process " + std::to_string(id) + " deferred", mark));
    ::unlink(flushHold.c_str());
    EXPECT_TRUE(waitFor([&] { return logged("Process exiting roamer", mark); })) << server.log();
    for (const std::string name : {"/top.dt", "/sub/in.dt"}) {
        EXPECT_EQ(slurp(data(name + "c")), bodyOf(name)) << name;
        EXPECT_FALSE(exists(data(name + "n"))) << name;
    }
}

class EachState : public BusyReconnect, public ::testing::WithParamInterface<const BusyCase*> {};

TEST_P(EachState, ARequestUnderWayIsAnsweredOnTheConnectionThatComesBack)
{
    const BusyCase& t = *GetParam();
    korvatest::CuttingProxy proxy(server.port());
    DbClient a;
    a.setReconnectPolicy(600, 50);
    ASSERT_EQ(a.connect(proxy.port(), "127.0.0.1", "roamer", "laptop", -1, nullptr), nullptr);
    const int id = a.connectionId();
    t.before(*this, a);
    if (HasFailure()) return;
    const size_t mark = server.log().size();
    std::unique_ptr<Reply> reply;
    std::thread asker([&] { reply.reset(new Reply(t.request(a))); });
    EXPECT_TRUE(waitFor([&] { return t.underWay(*this, mark); })) << server.log();
    proxy.cutAll();
    const std::string refusal = "Reconnect to process " + std::to_string(id) + " deferred";
    EXPECT_TRUE(waitFor([&] { return logged(refusal, mark); })) << server.log();
    t.release(*this);
    asker.join();
    t.check(*this, *reply);
    EXPECT_EQ(a.connectionId(), id) << "the client gave its session up";
    // The session goes on.
    EXPECT_TRUE(lock(a, 'L', "/probe", 0).ok());
    a.disconnect();
}

std::vector<const BusyCase*> allCases()
{
    std::vector<const BusyCase*> all;
    for (const BusyCase& c : busyCases) all.push_back(&c);
    return all;
}

INSTANTIATE_TEST_SUITE_P(States, EachState, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<const BusyCase*>& info) {
                             std::string name;
                             for (const char* c = info.param->label; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
