// End to end: start-up removes the server's own temporary files and never a
// client's, however the client named it; clients cannot name the server's
// temporaries.
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbbasics.h"
#include "server/support/file_requests.h"
#include "server/support/file_session.h"

using namespace filetest;

namespace {

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

const char* const kRemoved = "Removed a temporary file a stopped server left: ";

class Temporaries : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(server.start(), "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        ASSERT_EQ(server.connect(client), "");
        data = server.dataDir();
    }
    void restart()
    {
        client.disconnect();
        server.stop();
        server.reusePort();
        ASSERT_EQ(server.start(), "");
        ASSERT_EQ(server.connect(client), "");
    }

    KorvadServer server;
    DbClient client;
    std::string data;
};

// Every name a client commits survives a restart, whatever it looks like;
// what only the server makes (a name with its reserved prefix, or an older
// build's temporary that can be nothing else) is removed, with one log line.
TEST_F(Temporaries, StartUpRemovesTheServersTemporariesAndNoClientFile)
{
    ASSERT_EQ(::mkdir((data + "/d").c_str(), 0700), 0);
    struct Case {
        const char* name;  // committed by a client under `policy`; or planted (policy -1)
        int policy;
        bool survives;
    } cases[] = {
        // Client files shaped like the temporaries of older builds.
        {"/report.tmp2024a", 1, true},
        {"/report2.tmp2024a", 2, true},
        {"/report3.tmp2024a", 0, true},
        {"/d/notes.tmpABCDE", 1, true},
        {"/d/version9.ver.abcde", 1, true},
        {"/d/version9.ver.abcdef", 0, true},
        {"/d/raw.tmpABCDEF", 0, true},
        {"/d/keepc", 0, true},
        {"/d/keepb.tmp", 0, true},
        {"/d/keep.lnk", 0, true},
        {"/d/.unzip-1-2.tmp", 0, true},
        {"/d/.korvad-tmp", 0, true},
        // The server's: its reserved prefix, at any depth.
        {"/.korvad-tmp-file.Ab12Cd", -1, false},
        {"/d/.korvad-tmp-version.Ab12Cd", -1, false},
        {"/d/.korvad-tmp-backup-12-3", -1, false},
        {"/d/.korvad-tmp-unzip-12-3", -1, false},
        // An older build's server record temporary: no client may name one.
        {"/server_settings.dt.tmpAb12Cd", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.policy < 0) {
            spit(data + c.name, "server's");
            continue;
        }
        putFile(client, c.name, std::string("client's ") + c.name, 1, c.policy);
        ASSERT_TRUE(cache(client, 'C', 1).ok());
    }
    // An older build's kept backup and index backup names that are still a
    // second name of the copy beside them: removing them loses nothing.
    spit(data + "/d/linkedc", "current");
    ASSERT_EQ(::link((data + "/d/linkedc").c_str(), (data + "/d/linkedb.tmp").c_str()), 0);
    spit(data + "/d/indexb", "backup");
    ASSERT_EQ(::link((data + "/d/indexb").c_str(), (data + "/d/index.lnk").c_str()), 0);

    restart();

    const std::string log = server.log();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored =
            data + c.name + (c.policy == 1 || c.policy == 2 ? DB_current_suffix : "");
        if (c.survives) {
            EXPECT_EQ(slurp(stored), std::string("client's ") + c.name);
            EXPECT_EQ(occurrences(log, kRemoved + stored + "\n"), 0u) << log;
        } else {
            EXPECT_FALSE(exists(stored));
            EXPECT_EQ(occurrences(log, kRemoved + stored + "\n"), 1u) << log;
        }
    }
    for (const char* second : {"/d/linkedb.tmp", "/d/index.lnk"}) {
        EXPECT_FALSE(exists(data + second)) << second;
        EXPECT_EQ(occurrences(log, kRemoved + data + second + "\n"), 1u) << log;
    }
    EXPECT_EQ(slurp(data + "/d/linkedc"), "current");
    EXPECT_EQ(slurp(data + "/d/indexb"), "backup");
    // An older build's kept backup name that is a file of its own may be a
    // client's: it stays.
    spit(data + "/d/alonec", "current");
    spit(data + "/d/aloneb.tmp", "alone");
    restart();
    EXPECT_EQ(slurp(data + "/d/aloneb.tmp"), "alone");
}

// No request may name a path through the server's temporary names: a
// client's file there would be taken for the server's and removed.
TEST_F(Temporaries, ClientsCannotNameTheServersTemporaries)
{
    ASSERT_EQ(::mkdir((data + "/d").c_str(), 0700), 0);
    spit(data + "/d/file", "mine");
    const std::string refusal = "invalid path name: it names one of the server's own files";
    for (const std::string name : {"/d/.korvad-tmp-x", "/.korvad-tmp-version.abcdef",
                                   "/.korvad-tmp-dir/inner", "/d//.korvad-tmp-"}) {
        SCOPED_TRACE(name);
        for (int policy : {0, 1, 2}) {
            Reply o = open(client, name, "wb", -1, policy);
            EXPECT_TRUE(o.failed()) << o.describe();
            EXPECT_EQ(o.text(), refusal);
        }
        struct Named {
            char type;
            std::vector<std::string> paths;
            int number;  // -1: none
        } requests[] = {
            {'D', {name}, 0},  {'N', {"/d/file", name}, -1}, {'K', {"/d/file", name}, -1},
            {'M', {name}, -1}, {'G', {"/d", name}, -1},
        };
        for (const Named& r : requests) {
            Request q('F', r.type, static_cast<unsigned>(r.paths.size() + (r.number >= 0)));
            for (const std::string& p : r.paths) q.s(p);
            if (r.number >= 0) q.i(r.number);
            Reply reply = call(client, q);
            EXPECT_TRUE(reply.failed()) << r.type << " " << reply.describe();
            EXPECT_EQ(reply.text(), refusal) << r.type;
        }
    }
    EXPECT_EQ(slurp(data + "/d/file"), "mine");
    EXPECT_FALSE(exists(data + "/d/.korvad-tmp-x"));
    EXPECT_FALSE(exists(data + "/.korvad-tmp-dir"));
}

// Start-up removes the staged copies of sessions that died with the server,
// and no client file made under such a copy's name once the copy was
// committed or dropped: after a stop and after a kill alike.
TEST_F(Temporaries, StartUpRemovesDeadStagedCopiesAndNoClientFileOfTheirName)
{
    ASSERT_EQ(::mkdir((data + "/d").c_str(), 0700), 0);
    struct Case {
        const char* staged;  // staged and committed or abandoned; or left open
        char end;            // 'C' commit, 'A' abandon, 0 left open
        const char* client;  // then written by a client without staging
        bool survives;       // the copy name (staged + "n") after the start
    } cases[] = {
        {"/d/pla", 'C', "/d/plan", true},
        {"/d/plb", 'A', "/d/plbn", true},
        {"/d/plc", 0, nullptr, false},
    };
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "stopped");
        DbClient open;
        ASSERT_EQ(server.connect(open), "");
        for (const Case& c : cases) {
            const std::string name = std::string(c.staged) + (kill ? "k" : "s");
            DbClient& who = c.end ? client : open;
            putFile(who, name, "staged", 1, 1);
            if (c.end) {
                ASSERT_TRUE(cache(who, c.end, 1).ok());
            }
            if (c.client) putFile(client, name + "n", "a client's file", -1, 0);
        }
        if (kill) ::kill(server.pid(), SIGKILL);
        open.disconnect();
        restart();
        for (const Case& c : cases) {
            const std::string copy = data + c.staged + (kill ? "k" : "s") + "n";
            SCOPED_TRACE(copy);
            EXPECT_EQ(slurp(copy), c.survives ? "a client's file" : "<missing>");
        }
    }
}

}  // namespace
