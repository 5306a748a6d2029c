// End to end against a real korvad: the Index requests create, get by name
// and by number, list, rename and delete, their refusals, and the index
// file they leave on disk.
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "database/dbclient.h"
#include "server/support/file_requests.h"
#include "server/support/korvad_fixture.h"
#include "server/support/shared_server.h"

using namespace KorvadProtocol;
using filetest::exists;
using korvatest::KorvadServer;
using korvatest::letters;
using korvatest::Packet;
using korvatest::stringArg;

namespace {

// An Index request of texts, or of texts and the list mode last.
Packet call(DbClient& client, char type, const std::vector<std::string>& texts, int mode = -1)
{
    // The argument count is fixed when the packet is made, before any argument is added, so it
    // must include the list mode. Two texts with mode 0 give 3; the same two with the default -1
    // give 2, and no integer follows them.
    const unsigned count = static_cast<unsigned>(texts.size()) + (mode >= 0 ? 1 : 0);
    dbp_packet* p = dbp_returnPacket('I', type, '0', '0', 0, 0, count);
    for (const std::string& t : texts) dbp_addStringArg(p, t.c_str());
    if (mode >= 0) dbp_addIntegerArg(p, mode);
    return korvatest::exchange(client, p);
}

// Every argument of the reply as text, in its order. No reply gives an empty vector, while an
// error reply gives the error's text as an element, so a comparison with the expected list fails
// and shows the reason.
std::vector<std::string> texts(const Packet& reply)
{
    std::vector<std::string> out;
    for (unsigned i = 0; reply && i < reply->argCount; ++i)
        out.push_back(stringArg(reply.get(), i));
    return out;
}

// Both checks are false when no reply came, so a lost session counts neither as a refusal nor as a
// success.
bool failed(const Packet& reply) { return reply && reply->packetType == 'F'; }
bool succeeded(const Packet& reply) { return reply && reply->packetType == 'S'; }

class IndexE2E : public korvatest::ConnectedKorvadTest {
protected:
    // The first text of a reply, or the error's text marked as such.
    std::string answer(const Packet& reply)
    {
        // The missing reply is sorted out first because the lines after it read through the
        // pointer. Each outcome becomes a distinct string, so one comparison tests it and a
        // failing test prints what came instead.
        if (!reply) return "<no reply>";
        if (reply->packetType == 'F') return "error: " + stringArg(reply.get(), 0);
        return reply->argCount ? stringArg(reply.get(), 0) : "<no text>";
    }
};

TEST_F(IndexE2E, EntriesAreCreatedFoundListedRenamedAndDeleted)
{
    // The empty directory is the data directory itself.
    EXPECT_EQ(answer(call(client, 'C', {"", "projects", "alpha"})), "1000000");
    EXPECT_EQ(answer(call(client, 'C', {"", "projects", "beta"})), "1000001");
    // "/" leads to the same directory as the empty text: gamma takes the next number of the index
    // that alpha and beta are in.
    EXPECT_EQ(answer(call(client, 'C', {"/", "projects", "gamma"})), "1000002");
    const std::string file = data + "/projects.ixc";
    const std::string written = filetest::slurp(file);
    // The file opens with the number the next entry will get. After 1000000 to 1000002 that is
    // 1000003, and the eight characters compared are its seven digits and the blank after them.
    EXPECT_EQ(written.substr(0, 8), "1000003 ") << written;
    // The newline at the front of the searched text makes sure that alpha's number starts a line,
    // and the one run of text pins the order of the three entries.
    EXPECT_NE(written.find("\n1000000 alpha\n1000001 beta\n1000002 gamma\n"), std::string::npos)
        << written;
    // A name it holds already: an empty number and the file untouched.
    EXPECT_EQ(answer(call(client, 'C', {"", "projects", "beta"})), "");
    EXPECT_EQ(filetest::slurp(file), written);

    EXPECT_EQ(answer(call(client, 'G', {"", "projects", "beta", ""})), "1000001");
    EXPECT_EQ(answer(call(client, 'G', {"", "projects", "", "1000002"})), "gamma");
    // Name and number together are refused even though they belong to the same entry; exactly one
    // of the two may be filled. Leaving both empty gets a different error, below.
    EXPECT_EQ(answer(call(client, 'G', {"", "projects", "beta", "1000001"})),
              "error: index entry not found");
    EXPECT_EQ(answer(call(client, 'G', {"", "projects", "", ""})),
              "error: internal database usage error");
    EXPECT_EQ(answer(call(client, 'G', {"", "projects", "delta", ""})),
              "error: index entry not found");

    EXPECT_EQ(texts(call(client, 'L', {"", "projects"}, 0)),
              (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // The same entries in the same order, but as numbers: the last argument picks what the list
    // returns.
    EXPECT_EQ(texts(call(client, 'L', {"", "projects"}, 1)),
              (std::vector<std::string>{"1000000", "1000001", "1000002"}));

    // A renamed entry keeps its number and moves to the end.
    ASSERT_TRUE(succeeded(call(client, 'R', {"", "projects", "alpha", "omega"})));
    EXPECT_EQ(texts(call(client, 'L', {"", "projects"}, 0)),
              (std::vector<std::string>{"beta", "gamma", "omega"}));
    EXPECT_EQ(answer(call(client, 'G', {"", "projects", "omega", ""})), "1000000");
    // Renaming a name the index does not hold is answered with success and changes nothing, so
    // only the list that follows can show that no entry was added.
    ASSERT_TRUE(succeeded(call(client, 'R', {"", "projects", "nobody", "someone"})));
    EXPECT_EQ(texts(call(client, 'L', {"", "projects"}, 0)),
              (std::vector<std::string>{"beta", "gamma", "omega"}));
    // Pairs: number, then name, in name order.
    EXPECT_EQ(
        texts(call(client, 'L', {"", "projects"}, 2)),
        (std::vector<std::string>{"1000001", "beta", "1000002", "gamma", "1000000", "omega"}));

    // Delete with names only: entries go, no data file is touched.
    std::ofstream(data + "/p1000001.dtc") << "data";
    // The third argument is the prefix of the data files, and a single blank stands for none. The
    // names follow it; beta is given twice to show that a name already gone does not fail the
    // request.
    ASSERT_TRUE(succeeded(call(client, 'D', {"", "projects", " ", "beta", "beta"})));
    EXPECT_EQ(texts(call(client, 'L', {"", "projects"}, 0)),
              (std::vector<std::string>{"gamma", "omega"}));
    // With the prefix "p" this would be beta's data file, as beta's number is 1000001.
    EXPECT_TRUE(exists(data + "/p1000001.dtc"));
    // Delete with only three arguments deletes nothing.
    ASSERT_TRUE(succeeded(call(client, 'D', {"", "projects", "p"})));
    EXPECT_EQ(texts(call(client, 'L', {"", "projects"}, 0)),
              (std::vector<std::string>{"gamma", "omega"}));
    // The old copy stays as the backup.
    EXPECT_TRUE(exists(data + "/projects.ixb"));
}

// A data file is named by prefix and entry number in the index's directory, so prefix "m" and
// entry 1000000 give m1000000. The files of entries that are not named must stay.
TEST_F(IndexE2E, DeleteWithAPrefixRemovesTheDataFilesOfItsEntries)
{
    ASSERT_EQ(mkdir((data + "/mods").c_str(), 0700), 0);
    EXPECT_EQ(answer(call(client, 'C', {"/mods", "modules", "one"})), "1000000");
    EXPECT_EQ(answer(call(client, 'C', {"/mods", "modules", "two"})), "1000001");
    EXPECT_EQ(answer(call(client, 'C', {"/mods", "modules", "three"})), "1000002");
    for (const char* f : {"/mods/m1000000.dtc", "/mods/m1000000.dtb", "/mods/m1000002.dtc"})
        std::ofstream(data + f) << "x";
    // m1000001's data file is missing: logged and ignored.
    ASSERT_TRUE(succeeded(call(client, 'D', {"/mods", "modules", "m", "one", "two"})));
    // Both files of entry one go, the .dtc and the .dtb, though the request names only the entry
    // and the prefix.
    EXPECT_FALSE(exists(data + "/mods/m1000000.dtc"));
    EXPECT_FALSE(exists(data + "/mods/m1000000.dtb"));
    EXPECT_TRUE(exists(data + "/mods/m1000002.dtc"));
    EXPECT_EQ(texts(call(client, 'L', {"/mods", "modules"}, 0)), std::vector<std::string>{"three"});
    // New numbers are never reused.
    EXPECT_EQ(answer(call(client, 'C', {"/mods", "modules", "one"})), "1000003");
}

// The index is rewritten before data files are deleted. If the rewrite fails, entry and file must
// both remain, or the index would list an entry whose data is lost.
TEST_F(IndexE2E, DeleteWithAPrefixWhoseRewriteFailsDeletesNoDataFile)
{
    ASSERT_EQ(mkdir((data + "/keep").c_str(), 0700), 0);
    EXPECT_EQ(answer(call(client, 'C', {"/keep", "modules", "one"})), "1000000");
    std::ofstream(data + "/keep/m1000000.dtc") << "x";
    // A directory where the index's new copy goes: the rewrite fails.
    ASSERT_EQ(mkdir((data + "/keep/modules.ixn").c_str(), 0700), 0);
    EXPECT_TRUE(failed(call(client, 'D', {"/keep", "modules", "m", "one"})));
    EXPECT_TRUE(exists(data + "/keep/m1000000.dtc"));
    EXPECT_EQ(texts(call(client, 'L', {"/keep", "modules"}, 0)), std::vector<std::string>{"one"});
    // With the obstacle gone the very same request succeeds, which shows that the directory alone
    // caused the failure and that the failed try left the index usable.
    ASSERT_EQ(rmdir((data + "/keep/modules.ixn").c_str()), 0);
    ASSERT_TRUE(succeeded(call(client, 'D', {"/keep", "modules", "m", "one"})));
    EXPECT_FALSE(exists(data + "/keep/m1000000.dtc"));
}

TEST_F(IndexE2E, PathsAndNamesThatLeadOutAreRefusedAndTheSessionGoesOn)
{
    char pattern[] = "/tmp/korva-e2e-index-outside-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string outside = pattern;
    // Named like the data file of entry 1000000 under prefix "m". The entry "one" made below has
    // that number, so a delete that followed "../../out/m" would hit this very file.
    std::ofstream(outside + "/m1000000.dtc") << "precious";
    ASSERT_EQ(symlink(outside.c_str(), (data + "/out").c_str()), 0);
    ASSERT_EQ(mkdir((data + "/in").c_str(), 0700), 0);
    // A link whose target does not exist yet: a create that followed it would make x.ixc outside,
    // which is checked for at the end.
    ASSERT_EQ(symlink((outside + "/x.ixc").c_str(), (data + "/in/linked.ixc").c_str()), 0);
    EXPECT_EQ(answer(call(client, 'C', {"/in", "victims", "one"})), "1000000");

    const std::vector<std::pair<char, std::vector<std::string>>> refused = {
        {'C', {"/../", "escape", "x"}},
        {'C', {"/out", "escape", "x"}},
        {'C', {"in", "escape", "x"}},
        {'C', {"/in", "../../escape", "x"}},
        {'C', {"/in", "sub/escape", "x"}},
        {'C', {"/in", "linked", "x"}},
        {'G', {"/out", "escape", "x", ""}},
        {'R', {"/in", "../escape", "a", "b"}},
        {'D', {"/in", "victims", "../../out/m", "one"}},
        {'D', {"/in", "victims", "/m", "one"}},
        {'D', {"/out", "escape", "m", "one"}},
    };
    for (const auto& r : refused) {
        Packet reply = call(client, r.first, r.second);
        EXPECT_TRUE(failed(reply)) << r.first << " " << r.second[0] << " " << r.second[1];
    }
    // List is asked apart from the table because it needs the integer mode as its last argument.
    Packet list = call(client, 'L', {"/out", "escape"}, 0);
    EXPECT_TRUE(failed(list));

    EXPECT_EQ(filetest::slurp(outside + "/m1000000.dtc"), "precious");
    EXPECT_FALSE(exists(outside + "/x.ixc"));
    EXPECT_FALSE(exists(outside + "/escape.ixc"));
    // The parent of the data directory is where the "/../" case would have put its index.
    EXPECT_FALSE(exists(data.substr(0, data.rfind('/')) + "/escape.ixc"));
    // The session is still there, and the entry was not deleted.
    EXPECT_EQ(texts(call(client, 'L', {"/in", "victims"}, 0)), std::vector<std::string>{"one"});
    // unlink takes away the link itself and leaves the directory behind it, which is then removed
    // by its own path.
    unlink((data + "/out").c_str());
    korvatest::removeTree(outside);
}

TEST_F(IndexE2E, MalformedRequestsEndTheSession)
{
    const std::vector<std::pair<char, std::vector<std::string>>> cases = {
        {'C', {"", "", "name"}},      // no index name
        {'C', {"", "projects", ""}},  // no entry name
        {'C', {"", "projects"}},      // an argument short
        {'R', {"", "projects", "", "b"}}, {'G', {"", "", "a", ""}},
        {'D', {"", "projects"}},          {'Q', {"", "projects"}},  // no such request
    };
    for (const auto& c : cases) {
        // Each case gets its own client, since the server ends the session that sent the bad
        // request.
        DbClient other;
        ASSERT_EQ(server->connect(other, "other"), "");
        other.setReconnectPolicy(1, 10);
        Packet reply = call(other, c.first, c.second);
        ASSERT_TRUE(failed(reply)) << c.first;
        EXPECT_EQ(stringArg(reply.get(), 0), "database protocol error") << c.first;
        // Here even an error reply would be a failure: it would mean that the session still
        // answers. Only the absence of a reply passes.
        EXPECT_FALSE(call(other, 'L', {"", "projects"}, 0)) << c.first << ": the session lives on";
    }
    // The fixture's client sent none of the bad requests and is still served, so a malformed
    // request costs no session but its own.
    EXPECT_TRUE(succeeded(call(client, 'L', {"", "projects"}, 0)));
}

}  // namespace
