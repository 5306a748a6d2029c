// End to end against a real korvad: the File requests that work by name
// (delete, exists, copy, rename, directories, new numbers, item versions,
// tree copies and deletes in a child, module listings in pages), hostile
// paths, and the codepage conversion of file names.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/dbclient.h"
#include "general/strings.h"
#include "server/support/file_requests.h"
#include "server/support/file_session.h"
#include "server/support/korvad_fixture.h"
#include "server/support/shared_server.h"

using namespace KorvadProtocol;
using filetest::exists;
using korvatest::intArg;
using korvatest::KorvadServer;
using korvatest::letters;
using korvatest::Packet;
using korvatest::stringArg;

namespace {

// A request argument: a text, or a number.
struct Arg {
    Arg(const char* text) : text(text) {}
    Arg(const std::string& text) : text(text) {}
    Arg(int number) : isNumber(true), number(number) {}
    bool isNumber = false;
    std::string text;
    int number = 0;
};

dbp_packet* build(char packetClass, char type, const std::vector<Arg>& args)
{
    dbp_packet* p =
        dbp_returnPacket(packetClass, type, '0', '0', 0, 0, static_cast<unsigned>(args.size()));
    for (const Arg& a : args) {
        if (a.isNumber)
            dbp_addIntegerArg(p, a.number);
        else
            dbp_addStringArg(p, a.text.c_str());
    }
    return p;
}

// The reply to a request of class 'F'; null when nothing came back.
Packet call(DbClient& client, char type, const std::vector<Arg>& args, char packetClass = 'F')
{
    return korvatest::exchange(client, build(packetClass, type, args));
}

bool failed(const Packet& reply) { return reply && reply->packetType == 'F'; }
bool succeeded(const Packet& reply) { return reply && reply->packetType == 'S'; }

// Every path below root with its contents (files) or kind: a picture of a
// tree to compare before and after.
std::string snapshot(const std::string& root, const std::string& below = "")
{
    std::string picture;
    DIR* dir = opendir((root + below).c_str());
    if (!dir) return "<none>";
    std::set<std::string> names;
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    closedir(dir);
    for (const std::string& name : names) {
        const std::string relative = below + "/" + name;
        struct stat st;
        lstat((root + relative).c_str(), &st);
        if (S_ISDIR(st.st_mode))
            picture += relative + "/\n" + snapshot(root, relative);
        else if (S_ISLNK(st.st_mode))
            picture += relative + " -> link\n";
        else
            picture += relative + " = " + filetest::slurp(root + relative) + "\n";
    }
    return picture;
}

std::vector<std::string> stringArgs(const dbp_packet* p, unsigned from = 0)
{
    std::vector<std::string> out;
    for (unsigned i = from; i < p->argCount; ++i) out.push_back(stringArg(p, i));
    return out;
}

// The reply to `request` from `busy`, while `other` makes round trips
// (their milliseconds in `trips`) until it has come.
Packet whileServed(DbClient& busy, dbp_packet* request, DbClient& other, std::vector<double>& trips)
{
    std::atomic<bool> done{false};
    Packet reply;
    std::thread asking([&] {
        reply = korvatest::exchange(busy, request);
        done = true;
    });
    while (!done) {
        const double ms = filetest::roundTripMs(other);
        if (ms < 0) break;
        trips.push_back(ms);
    }
    asking.join();
    return reply;
}

// Makes n empty files "<prefix><number>" in the directory, in name order.
bool makeFiles(const std::string& directory, const char* prefix, int n)
{
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%06d", prefix, i);
        const int fd = ::open((directory + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) return false;
        ::close(fd);
    }
    return true;
}

// Loose: a sanitizer build on a loaded machine; a listing taken in one go
// holds the other session far longer.
constexpr double LOOSE_MS = 1000;

// One server for the file, with the data format set so that several
// sessions may connect; a directory outside the data directory that no
// request may reach.
class FileDirE2E : public korvatest::ConnectedKorvadTest {
protected:
    static void SetUpTestSuite()
    {
        ConnectedKorvadTest::SetUpTestSuite();
        char pattern[] = "/tmp/korva-e2e-outside-XXXXXX";
        outside = mkdtemp(pattern) ? pattern : "";
    }
    static void TearDownTestSuite()
    {
        ConnectedKorvadTest::TearDownTestSuite();
        korvatest::removeTree(outside);
    }
    void SetUp() override
    {
        ASSERT_FALSE(outside.empty());
        ConnectedKorvadTest::SetUp();
    }

    std::string errorText(const Packet& reply)
    {
        return reply ? stringArg(reply.get(), 0) : "<none>";
    }
    // The session still serves requests.
    bool alive()
    {
        Packet reply = call(client, 'E', {"/", 1});
        return succeeded(reply) && intArg(reply.get(), 0) == 1;
    }

    inline static std::string outside;
};

TEST_F(FileDirE2E, FilesAreCreatedCopiedRenamedAndDeletedByName)
{
    ASSERT_TRUE(succeeded(call(client, 'M', {"/work1"})));
    EXPECT_TRUE(exists(data + "/work1"));
    filetest::spit(data + "/work1/f", "first");

    Packet reply = call(client, 'E', {"/work1", 1});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(intArg(reply.get(), 0), 1);
    reply = call(client, 'E', {"/work1/none", 0});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(intArg(reply.get(), 0), 0);

    // One file, spelled with doubled separators: the same file.
    ASSERT_TRUE(succeeded(call(client, 'K', {"//work1/./f", "/work1/g"})));
    EXPECT_EQ(filetest::slurp(data + "/work1/g"), "first");
    ASSERT_TRUE(succeeded(call(client, 'N', {"/work1/g", "/work1/h"})));
    EXPECT_FALSE(exists(data + "/work1/g"));
    EXPECT_EQ(filetest::slurp(data + "/work1/h"), "first");

    reply = call(client, 'H', {"/work1"});
    ASSERT_TRUE(succeeded(reply));
    const std::vector<std::string> names = stringArgs(reply.get());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{".", "..", "f", "h"}));

    ASSERT_TRUE(succeeded(call(client, 'D', {"/work1/h", 0})));
    EXPECT_FALSE(exists(data + "/work1/h"));
    // Policy 2: the current and the backup copy.
    filetest::spit(data + "/work1/xc", "current");
    filetest::spit(data + "/work1/xb", "backup");
    ASSERT_TRUE(succeeded(call(client, 'D', {"/work1/x", 2})));
    EXPECT_FALSE(exists(data + "/work1/xc"));
    EXPECT_FALSE(exists(data + "/work1/xb"));

    // Failures of the operation are errors the session survives.
    reply = call(client, 'D', {"/work1/never", 0});
    EXPECT_TRUE(failed(reply)) << letters(reply.get());
    EXPECT_TRUE(failed(call(client, 'M', {"/work1"})));
    EXPECT_TRUE(failed(call(client, 'K', {"/work1/never", "/work1/copy"})));
    EXPECT_FALSE(exists(data + "/work1/copy"));
    EXPECT_TRUE(alive());
}

TEST_F(FileDirE2E, ExistsAnswersWhatIsThereWithAndWithoutTheDirectoryFlag)
{
    ASSERT_TRUE(succeeded(call(client, 'M', {"/ex"})));
    ASSERT_TRUE(succeeded(call(client, 'M', {"/ex/dir"})));
    filetest::spit(data + "/ex/file", "x");
    struct Case {
        const char* path;
        int directoryFlag;
        int found;
    };
    const Case cases[] = {
        {"/ex/missing", 0, 0},      {"/ex/missing", 1, 0}, {"/ex/file", 0, 1},
        {"/ex/file", 1, 0},         {"/ex/file/", 1, 0},   {"/ex/dir", 0, 1},
        {"/ex/dir", 1, 1},          {"/ex/dir/", 1, 1},    {"/ex/missing/file", 0, 0},
        {"/ex/missing/file", 1, 0},
    };
    for (const Case& c : cases) {
        Packet reply = call(client, 'E', {c.path, c.directoryFlag});
        ASSERT_TRUE(succeeded(reply))
            << c.path << " flag " << c.directoryFlag << ": " << errorText(reply);
        ASSERT_EQ(reply->argCount, 1u);
        EXPECT_EQ(intArg(reply.get(), 0), c.found) << c.path << " flag " << c.directoryFlag;
    }
    // Through a file, without the flag, the path cannot be examined: an
    // error naming it, and the session goes on.
    Packet through = call(client, 'E', {"/ex/file/inner", 0});
    ASSERT_TRUE(failed(through));
    EXPECT_NE(errorText(through).find("/ex/file/inner"), std::string::npos) << errorText(through);
    EXPECT_TRUE(alive());
}

TEST_F(FileDirE2E, ListingsNumbersAndVersions)
{
    ASSERT_TRUE(succeeded(call(client, 'M', {"/empty"})));
    Packet reply = call(client, 'H', {"/empty"});
    ASSERT_TRUE(succeeded(reply));
    const std::vector<std::string> names = stringArgs(reply.get());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{".", ".."}));
    EXPECT_EQ(names.size(), 2u);
    // Every name comes back byte for byte, whatever its length and bytes.
    const std::set<std::string> odd = {
        "a",           "fifteen-bytes-x",  "sixteen-bytes-xy",   "with,commas",
        "line\nbreak", "\xc3\xa5\xc3\xa4", std::string(255, 'n')};
    ASSERT_TRUE(succeeded(call(client, 'M', {"/odd"})));
    for (const std::string& name : odd) {
        const int fd = ::open((data + "/odd/" + name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    reply = call(client, 'H', {"/odd"});
    ASSERT_TRUE(succeeded(reply));
    std::set<std::string> expected = odd;
    expected.insert({".", ".."});
    const std::vector<std::string> listed = stringArgs(reply.get());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(listed.size(), expected.size());
    // A directory that cannot be opened lists nothing.
    reply = call(client, 'H', {"/no-such-directory"});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(reply->argCount, 0u);

    ASSERT_TRUE(succeeded(call(client, 'M', {"/numbers"})));
    reply = call(client, 'I', {"/numbers/n"});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(intArg(reply.get(), 0), 1);
    reply = call(client, 'I', {"/numbers/n"});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(intArg(reply.get(), 0), 2);
    EXPECT_TRUE(exists(data + "/numbers/n3.0")) << snapshot(data + "/numbers");
    // The data directory itself is no prefix: a number file beside it would
    // lie outside.
    EXPECT_TRUE(failed(call(client, 'I', {"/"})));
    EXPECT_TRUE(failed(call(client, 'I', {""})));

    ASSERT_TRUE(succeeded(call(client, 'M', {"/item"})));
    reply = call(client, 'V', {"/item"});
    ASSERT_TRUE(succeeded(reply));
    const std::string version = stringArg(reply.get(), 0);
    EXPECT_NE(version.find("<ServerTimeStamp <0> >"), std::string::npos) << version;
    EXPECT_NE(version.find("<Sequence <00000001> >"), std::string::npos) << version;
    EXPECT_FALSE(exists(data + "/item/version9.ver"));

    // An item whose version was bumped twice.
    ASSERT_TRUE(succeeded(call(client, 'M', {"/bumped"})));
    {
        const char* saved = db_data_dir;
        db_data_dir = data.c_str();
        ItemVersion bumped("/bumped");
        ++bumped;
        ++bumped;
        const char* failed = bumped.save();
        db_data_dir = saved;
        ASSERT_EQ(failed, nullptr) << failed;
    }
    reply = call(client, 'V', {"//bumped/"});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_NE(stringArg(reply.get(), 0).find("<Sequence <00000003> >"), std::string::npos)
        << stringArg(reply.get(), 0);

    // A damaged version file is not answered as a new item, nor refused:
    // its version is rebuilt (above the server time) and saved.
    ASSERT_TRUE(succeeded(call(client, 'M', {"/broken"})));
    filetest::spit(data + "/broken/version9.ver", "not a token stream");
    reply = call(client, 'V', {"/broken"});
    ASSERT_TRUE(succeeded(reply)) << (reply ? stringArg(reply.get(), 0) : "");
    EXPECT_EQ(stringArg(reply.get(), 0).find("<Sequence <00000001> >"), std::string::npos);
    EXPECT_NE(filetest::slurp(data + "/broken/version9.ver"), "not a token stream");
    // One that cannot be opened at all is refused.
    ASSERT_TRUE(succeeded(call(client, 'M', {"/closed"})));
    ASSERT_EQ(::mkdir((data + "/closed/version9.ver").c_str(), 0700), 0);
    EXPECT_TRUE(failed(call(client, 'V', {"/closed"})));
}

TEST_F(FileDirE2E, HostilePathsAreRefusedAndNothingOutsideChanges)
{
    filetest::spit(outside + "/victim", "precious");
    mkdir((outside + "/inner").c_str(), 0700);
    filetest::spit(outside + "/inner/m00000001.mod", "x");
    ASSERT_EQ(symlink(outside.c_str(), (data + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (data + "/outfile").c_str()), 0);
    ASSERT_TRUE(succeeded(call(client, 'M', {"/safe"})));
    filetest::spit(data + "/safe/file", "inside");
    const std::string parent = data.substr(0, data.rfind('/'));
    const std::string escape = "k2-escape-" + std::to_string(getpid());
    const std::string before = snapshot(outside);
    const std::string parentBefore = snapshot(parent + "/" + escape);

    const std::vector<std::string> hostile = {
        "/../" + escape, "/a/../../" + escape,     escape, "/link/" + escape, "/link",
        "/outfile",      "/safe/..\\..\\" + escape};
    for (const std::string& path : hostile) {
        SCOPED_TRACE(path);
        const std::vector<std::pair<char, std::vector<Arg>>> requests = {
            {'D', {path, 0}},
            {'D', {path, 2}},
            {'E', {path, 1}},
            {'K', {"/safe/file", path}},
            {'K', {path, "/safe/copy"}},
            {'N', {path, "/safe/moved"}},
            {'N', {"/safe/file", path}},
            {'M', {path + "/d"}},
            {'H', {path}},
            {'I', {path + "/n"}},
            {'V', {path}},
            {'G', {path, "/safe/tree"}},
            {'G', {"/safe", path + "/tree"}},
            {'X', {path}},
            {'Y', {path, 1}}};
        for (const auto& r : requests) {
            // A directory made inside by the request before may exist; what
            // matters is the refusal.
            Packet reply = call(client, r.first, r.second);
            ASSERT_TRUE(reply) << r.first;
            EXPECT_TRUE(failed(reply)) << r.first << " answered " << letters(reply.get());
        }
        EXPECT_TRUE(alive());
    }
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(snapshot(parent + "/" + escape), parentBefore);
    EXPECT_FALSE(exists(parent + "/" + escape));
    EXPECT_EQ(filetest::slurp(data + "/safe/file"), "inside");
    EXPECT_FALSE(exists(data + "/safe/copy"));
    EXPECT_FALSE(exists(data + "/safe/moved"));
    EXPECT_TRUE(exists(data + "/link"));
    EXPECT_TRUE(exists(data + "/outfile"));
    unlink((data + "/link").c_str());
    unlink((data + "/outfile").c_str());
}

TEST_F(FileDirE2E, TreesAreCopiedAndDeletedByChildJobs)
{
    ASSERT_TRUE(succeeded(call(client, 'M', {"/src"})));
    mkdir((data + "/src/a").c_str(), 0700);
    mkdir((data + "/src/a/b").c_str(), 0700);
    for (int i = 0; i < 2000; ++i)
        filetest::spit(data + "/src/a/b/f" + std::to_string(i), "content " + std::to_string(i));
    filetest::spit(data + "/src/top", "top");
    filetest::spit(outside + "/kept", "kept");
    ASSERT_EQ(symlink(outside.c_str(), (data + "/src/a/out").c_str()), 0);
    const std::string outsideBefore = snapshot(outside);

    // The copy is answered only after it has finished: when the reply
    // arrives the whole tree is there.
    Packet copied = call(client, 'G', {"/src", "/dst"});
    ASSERT_TRUE(succeeded(copied)) << letters(copied.get());
    std::string expected = snapshot(data + "/src");
    expected.replace(expected.find("/a/out -> link\n"), std::string("/a/out -> link\n").size(), "");
    EXPECT_EQ(snapshot(data + "/dst"), expected);
    EXPECT_EQ(filetest::slurp(data + "/dst/a/b/f7"), "content 7");
    EXPECT_EQ(filetest::slurp(data + "/dst/top"), "top");
    // A link is not copied: it could lead out.
    EXPECT_FALSE(exists(data + "/dst/a/out"));

    // A copy into itself and a copy of nothing are refused or fail.
    EXPECT_TRUE(failed(call(client, 'G', {"/src", "/src/a/again"})));
    EXPECT_FALSE(exists(data + "/src/a/again"));
    ASSERT_EQ(symlink((data + "/src").c_str(), (data + "/alias").c_str()), 0);
    EXPECT_TRUE(failed(call(client, 'G', {"/alias", "/src/a/again"})));
    EXPECT_TRUE(failed(call(client, 'G', {"/src", "/alias/again"})));
    EXPECT_FALSE(exists(data + "/src/a/again"));
    EXPECT_FALSE(exists(data + "/src/again"));
    EXPECT_TRUE(failed(call(client, 'G', {"/", "/whole"})));
    EXPECT_FALSE(exists(data + "/whole"));
    unlink((data + "/alias").c_str());
    EXPECT_TRUE(failed(call(client, 'G', {"", "/dst2"})));
    Packet missing = call(client, 'G', {"/no-such-tree", "/dst3"});
    EXPECT_TRUE(failed(missing)) << letters(missing.get());

    ASSERT_TRUE(succeeded(call(client, 'X', {"/src"})));
    EXPECT_FALSE(exists(data + "/src"));
    EXPECT_EQ(snapshot(outside), outsideBefore);
    ASSERT_TRUE(succeeded(call(client, 'X', {"/dst"})));
    EXPECT_FALSE(exists(data + "/dst"));

    // The data directory itself is never deleted, however it is spelled.
    const std::string dataBefore = snapshot(data);
    for (const char* path : {"/", "//", "/.", "", "\\", "/./"}) {
        Packet reply = call(client, 'X', {path});
        EXPECT_TRUE(failed(reply)) << path;
    }
    EXPECT_EQ(snapshot(data), dataBefore);
    EXPECT_TRUE(alive());
}

TEST_F(FileDirE2E, ModuleListsComeInPagesOfOneChunk)
{
    ASSERT_TRUE(succeeded(call(client, 'M', {"/mods"})));
    std::set<std::string> expected;
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%08x", 0x100 + i);
        expected.insert(name);
        ASSERT_EQ(mkdir((data + "/mods/m" + name + ".mod").c_str(), 0700), 0);
    }
    filetest::spit(data + "/mods/notes.txt", "not a module");

    dbp_packet* request = build('F', 'Y', {"/mods/", 0});
    ASSERT_EQ(client.sendAndReceivePacket(&request), nullptr);
    std::vector<Packet> pages;
    pages.emplace_back(request);
    while (pages.size() < 5 && pages.back() && intArg(pages.back().get(), 0) == 0) {
        dbp_packet* next = nullptr;
        ASSERT_EQ(client.receivePacket(&next, 10), nullptr);
        pages.emplace_back(next);
    }
    ASSERT_EQ(pages.size(), 3u);
    const unsigned sizes[] = {278, 278, 44};
    std::set<std::string> found;
    for (size_t p = 0; p < pages.size(); ++p) {
        EXPECT_EQ(letters(pages[p].get()), "A,S,F,Y");
        EXPECT_EQ(intArg(pages[p].get(), 0), p == 2 ? 1 : 0);
        EXPECT_EQ(pages[p]->argCount, sizes[p] + 1);
        for (const std::string& n : stringArgs(pages[p].get(), 1)) found.insert(n);
    }
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(alive());

    // An empty list is one page.
    ASSERT_TRUE(succeeded(call(client, 'M', {"/nomods"})));
    Packet empty = call(client, 'Y', {"/nomods", 1});
    ASSERT_TRUE(succeeded(empty));
    EXPECT_EQ(empty->argCount, 1u);
    EXPECT_EQ(intArg(empty.get(), 0), 1);
}

TEST_F(FileDirE2E, ModuleListsSearchTheHashedSubdirectoriesOnRequest)
{
    ASSERT_TRUE(succeeded(call(client, 'M', {"/tree"})));
    for (const char* dir : {"/tree/m00000012.mod", "/tree/m0000001a.mod", "/tree/10", "/tree/10/20",
                            "/tree/10/20/m00000200.mod", "/tree/10/m00000100.mod", "/tree/g0",
                            "/tree/g0/m00000300.mod"})
        ASSERT_EQ(mkdir((data + dir).c_str(), 0700), 0) << dir;
    filetest::spit(data + "/tree/notes.txt", "x");
    mkdir((outside + "/hashed").c_str(), 0700);
    mkdir((outside + "/hashed/m99999999.mod").c_str(), 0700);
    ASSERT_EQ(symlink((outside + "/hashed").c_str(), (data + "/tree/30").c_str()), 0);

    auto listed = [&](int flag) {
        Packet reply = call(client, 'Y', {"/tree", flag});
        EXPECT_TRUE(succeeded(reply));
        std::vector<std::string> names =
            reply ? stringArgs(reply.get(), 1) : std::vector<std::string>();
        return std::set<std::string>(names.begin(), names.end());
    };
    EXPECT_EQ(listed(0), (std::set<std::string>{"00000012", "0000001a"}));
    EXPECT_EQ(listed(1), (std::set<std::string>{"00000012", "0000001a", "00000100", "00000200"}));
}

TEST_F(FileDirE2E, WrongArgumentsEndTheSession)
{
    DbClient other;
    ASSERT_EQ(server->connect(other, "other"), "");
    other.setReconnectPolicy(1, 10);
    Packet reply = call(other, 'D', {"/x"});  // the policy is missing
    ASSERT_TRUE(failed(reply));
    EXPECT_EQ(errorText(reply), "protocol argument error");
    EXPECT_FALSE(call(other, 'E', {"/", 1}));
    EXPECT_TRUE(alive());
}

// ---- codepage conversion: a fresh server each, since the conversion runs
// before the data format is current and its table lives as long as the server.

TEST_F(FileDirE2E, ADirectoryListOfManyNamesLeavesOtherSessionsServed)
{
    const int n = 100000;
    ASSERT_EQ(mkdir((data + "/wide").c_str(), 0700), 0);
    ASSERT_TRUE(makeFiles(data + "/wide", "w", n));
    DbClient other;
    ASSERT_EQ(server->connect(other, "other"), "");
    std::vector<double> trips;
    Packet listed = whileServed(client, build('F', 'H', {"/wide"}), other, trips);
    ASSERT_TRUE(succeeded(listed));
    std::vector<std::string> names = stringArgs(listed.get());
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(n) + 2);  // and "." and ".."
    EXPECT_EQ(distinct.count("w000000") + distinct.count("w099999"), 2u);
    // Served between the slices of the listing, not after it.
    EXPECT_GE(trips.size(), 5u);
    trips.push_back(0);
    EXPECT_LT(*std::max_element(trips.begin(), trips.end()), LOOSE_MS);
    other.disconnect();
    korvatest::removeTree(data + "/wide");
}

// A listing shows its directory as it was at one moment: other sessions
// rename names and commit new copies over current ones while the listing is
// read in slices of a few names; every file comes back once, under one of
// its names, and nothing else.
TEST(ListingOfOneMoment, NamesRenamedWhileTheDirectoryIsListedComeBackOnceEach)
{
    const int n = 20000;
    const int every = 10;  // 2,000 renamed, spread over the listing
    KorvadServer server;
    ASSERT_EQ(server.start({}, {"KORVAD_TEST_LISTING_STEPS=4"}), "") << server.log();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    DbClient lister, renamer, writer;
    ASSERT_EQ(server.connect(lister, "lister"), "");
    ASSERT_EQ(server.connect(renamer, "renamer"), "");
    ASSERT_EQ(server.connect(writer, "writer"), "");
    struct Kind {
        char type;
        std::string directory;
        std::vector<Arg> args;
        unsigned firstName;  // the reply's first name argument
        bool dots;           // "." and ".." are listed
    };
    const Kind kinds[] = {
        {'H', "/race", {"/race"}, 0, true},
        {'P', "/conf", {}, 2, false},  // the codepage listing of the tree /conf/
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(1, kind.type) + " " + kind.directory);
        const std::string& dir = kind.directory;
        ASSERT_EQ(mkdir((data + dir).c_str(), 0700), 0);
        ASSERT_TRUE(makeFiles(data + dir, "f", n));
        // Staged beside the files: the commit renames w*.dtn to w*.dtc.
        const int staged = 20;
        for (int i = 0; i < staged; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/w%03d.dt", i);
            filetest::putFile(writer, dir + name, "staged", i == 0 ? 1 : -1, 1);
        }

        Packet listed;
        std::thread listing(
            [&] { listed = korvatest::exchange(lister, build('F', kind.type, kind.args)); });
        ASSERT_EQ(filetest::postCacheClose(writer, 1), "");
        for (int i = 0; i < n; i += every) {
            char from[32], to[32];
            std::snprintf(from, sizeof from, "/f%06d", i);
            std::snprintf(to, sizeof to, "/g%06d", i);
            ASSERT_TRUE(succeeded(call(renamer, 'N', {dir + from, dir + to}))) << from;
        }
        listing.join();
        ASSERT_TRUE(succeeded(listed));
        filetest::Reply committed = filetest::await(writer, 30);
        ASSERT_TRUE(committed.ok()) << committed.describe();

        std::map<std::string, int> seen;
        for (const std::string& name : stringArgs(listed.get(), kind.firstName)) ++seen[name];
        auto times = [&seen](const std::string& name) {
            auto found = seen.find(name);
            return found == seen.end() ? 0 : found->second;
        };
        size_t known = 0;
        if (kind.dots) {
            EXPECT_EQ(times("."), 1);
            EXPECT_EQ(times(".."), 1);
            known = 2;
        }
        for (int i = 0; i < n; ++i) {
            char old[16], renamed[16];
            std::snprintf(old, sizeof old, "f%06d", i);
            std::snprintf(renamed, sizeof renamed, "g%06d", i);
            const bool moved = i % every == 0;
            EXPECT_EQ(times(old) + (moved ? times(renamed) : 0), 1)
                << old << (moved ? " / " + std::string(renamed) : "");
            known += seen.count(old) + (moved ? seen.count(renamed) : 0);
        }
        for (int i = 0; i < staged; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "w%03d.dt", i);
            const std::string fresh = std::string(name) + "n", current = std::string(name) + "c";
            EXPECT_EQ(times(fresh) + times(current), 1) << name;
            known += seen.count(fresh) + seen.count(current);
        }
        // The commit's version of the item, made before its renames, may be there.
        known += seen.count("version9.ver");
        std::string strangers;
        for (const auto& name : seen)
            if (name.first[0] != 'f' && name.first[0] != 'g' && name.first[0] != 'w')
                strangers += " " + name.first;
        EXPECT_EQ(seen.size(), known) << "names that never were in the directory:" << strangers;
    }
}

// A listing of a tree that a job deletes in a child waits for the job: it
// shows the whole tree or nothing, never the part not yet deleted.
TEST(ListingOfOneMoment, AListingOfATreeBeingDeletedShowsAllOrNothing)
{
    const int n = 20000;
    KorvadServer server;
    ASSERT_EQ(server.start({}, {"KORVAD_TEST_LISTING_STEPS=4"}), "") << server.log();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    ASSERT_EQ(mkdir((data + "/doomed").c_str(), 0700), 0);
    ASSERT_TRUE(makeFiles(data + "/doomed", "d", n));
    DbClient deleter, lister;
    ASSERT_EQ(server.connect(deleter, "deleter"), "");
    ASSERT_EQ(server.connect(lister, "lister"), "");
    dbp_packet* request = build('F', 'X', {"/doomed"});
    ASSERT_EQ(deleter.sendPacket(request, false), nullptr);
    dbp_destroyPacket(request);
    ASSERT_GE(filetest::roundTripMs(lister), 0);  // the delete has been read meanwhile
    Packet listed = call(lister, 'H', {"/doomed"});
    ASSERT_TRUE(succeeded(listed));
    const size_t names = listed->argCount;
    EXPECT_TRUE(names == 0 || names == static_cast<size_t>(n) + 2) << names << " names";
    filetest::Reply deleted = filetest::await(deleter, 30);
    EXPECT_TRUE(deleted.ok()) << deleted.describe();
    EXPECT_FALSE(exists(data + "/doomed"));
}

// A stop while a commit waits for a listing: the commit goes on to its end
// and the server stops.
TEST(ListingOfOneMoment, AStopWhileACommitWaitsForAListingEndsTheCommitAndTheServer)
{
    KorvadServer server;
    const std::string hold = server.home() + "/hold-flushes";
    ASSERT_EQ(server.start({}, {"KORVAD_TEST_LISTING_STEPS=1", "KORVAD_TEST_FLUSH_HOLD=" + hold}),
              "")
        << server.log();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    ASSERT_EQ(mkdir((data + "/race").c_str(), 0700), 0);
    ASSERT_TRUE(makeFiles(data + "/race", "f", 20000));
    DbClient lister, writer, probe;
    ASSERT_EQ(server.connect(lister, "lister"), "");
    ASSERT_EQ(server.connect(writer, "writer"), "");
    ASSERT_EQ(server.connect(probe, "probe"), "");
    // The commit's flushes are held until the listing is under way.
    filetest::spit(hold, "held");
    filetest::putFile(writer, "/race/w.dt", "committed", 1, 1);
    ASSERT_EQ(filetest::postCacheClose(writer, 1), "");
    ASSERT_FALSE(filetest::await(writer, 1).p) << "answered before its flushes";
    dbp_packet* request = build('F', 'H', {"/race"});
    ASSERT_EQ(lister.sendPacket(request, false), nullptr);
    dbp_destroyPacket(request);
    // Served after the listing request was read.
    ASSERT_GE(filetest::roundTripMs(probe), 0);
    ::unlink(hold.c_str());
    EXPECT_EQ(server.stop(), 0) << server.log();
    EXPECT_EQ(filetest::slurp(data + "/race/w.dtc"), "committed");
    EXPECT_FALSE(exists(data + "/race/w.dtn"));
}

class CodepageE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        data = server.dataDir();
        ASSERT_EQ(mkdir((data + "/conf").c_str(), 0700), 0);
    }
    void start()
    {
        ASSERT_EQ(server.start(), "") << server.log();
        ASSERT_EQ(server.connect(client), "");
    }
    std::string format() { return korvatest::serverOption(client, "dataFormatVersion"); }
    // The renaming's final reply, after any progress replies.
    Packet rename(const std::vector<Arg>& names)
    {
        Packet reply = call(client, 'P', names);
        while (reply && reply->packetType == 'S' && reply->argCount == 1) {
            dbp_packet* next = nullptr;
            if (client.receivePacket(&next, 20)) return Packet();
            reply.reset(next);
        }
        return reply;
    }

    KorvadServer server;
    DbClient client;
    std::string data;
};

TEST_F(CodepageE2E, NamesAreListedAndRenamedThroughACycle)
{
    filetest::spit(data + "/conf/a", "A");
    filetest::spit(data + "/conf/b", "B");
    mkdir((data + "/conf/x").c_str(), 0700);
    filetest::spit(data + "/conf/x/c", "C");
    start();

    Packet listing = call(client, 'P', {});
    ASSERT_TRUE(succeeded(listing)) << letters(listing.get());
    ASSERT_EQ(listing->argCount, 6u);
    EXPECT_EQ(intArg(listing.get(), 0), 0);
    EXPECT_EQ(intArg(listing.get(), 1), 4);
    EXPECT_EQ(stringArgs(listing.get(), 2), (std::vector<std::string>{"a", "b", "c", "x"}));

    // a and b take each other's names; the directory is renamed after its
    // contents.
    Packet done = rename({"b", "a", "c\xc3\xa9", "y"});
    ASSERT_TRUE(succeeded(done)) << (done ? stringArg(done.get(), 0) : "<none>");
    EXPECT_EQ(done->argCount, 0u);
    EXPECT_EQ(filetest::slurp(data + "/conf/a"), "B");
    EXPECT_EQ(filetest::slurp(data + "/conf/b"), "A");
    EXPECT_EQ(filetest::slurp(data + "/conf/y/c\xc3\xa9"), "C");
    EXPECT_FALSE(exists(data + "/conf/x"));
    EXPECT_EQ(snapshot(data + "/conf").find("~korva"), std::string::npos)
        << snapshot(data + "/conf");
    EXPECT_EQ(format(), "8");

    // The table outlives the renaming: a second listing is refused and ends
    // the session.
    client.setReconnectPolicy(1, 10);
    Packet again = call(client, 'P', {});
    EXPECT_TRUE(failed(again));
}

TEST_F(CodepageE2E, HostileOrCollidingNamesRenameNothing)
{
    filetest::spit(data + "/conf/a", "A");
    filetest::spit(data + "/conf/b", "B");
    start();
    ASSERT_TRUE(succeeded(call(client, 'P', {})));
    const std::string before = snapshot(data);
    for (const std::vector<Arg>& names :
         std::vector<std::vector<Arg>>{{"../../evil", "b"}, {"c", "c"}, {"a", "a/b"}, {"b", "b"}}) {
        Packet reply = rename(names);
        EXPECT_TRUE(failed(reply));
        EXPECT_EQ(snapshot(data), before);
    }
    EXPECT_FALSE(exists(data.substr(0, data.rfind('/')) + "/evil"));
    EXPECT_NE(format(), "8");

    // Names that equal the listed ones rename nothing and mark the format.
    Packet same = rename({"a", "b"});
    ASSERT_TRUE(succeeded(same));
    EXPECT_EQ(snapshot(data + "/conf"), "/a = A\n/b = B\n");
    EXPECT_EQ(format(), "8");
}

TEST_F(CodepageE2E, ManyNamesAreRenamedWhileOtherSessionsAreServed)
{
    const int n = 60000;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "n%06d", i);  // listed in this order
        names.push_back(name);
        const int fd = ::open((data + "/conf/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    ASSERT_EQ(server.start(), "") << server.log();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    ASSERT_EQ(server.connect(client), "");
    DbClient other;
    ASSERT_EQ(server.connect(other, "other"), "");

    Packet listing = call(client, 'P', {});
    ASSERT_TRUE(succeeded(listing));
    ASSERT_EQ(listing->argCount, static_cast<unsigned>(n) + 2);
    EXPECT_EQ(intArg(listing.get(), 1), n);

    // Every name becomes the next one's, the last a new name: one chain,
    // renamed from its end.
    dbp_packet* request = dbp_returnPacket('F', 'P', '0', '0', 0, 0, n);
    for (int i = 1; i < n; ++i) dbp_addStringArg(request, names[i].c_str());
    dbp_addStringArg(request, "last");
    ASSERT_EQ(client.sendPacket(request, false), nullptr);
    dbp_destroyPacket(request);

    // The other session is answered while the request is taken in, planned
    // and renamed: after a few round trips some names, not all, have been
    // renamed.  None of them waits long: the bound is loose, for a loaded
    // machine and the sanitizers (the benchmark gives the release figure).
    for (int trip = 0; trip < 3; ++trip) {
        const auto sent = std::chrono::steady_clock::now();
        Packet reply = call(other, 'E', {"/conf", 1});
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_TRUE(succeeded(reply));
        EXPECT_EQ(intArg(reply.get(), 0), 1);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000)
            << "round trip " << trip;
    }
    EXPECT_TRUE(exists(data + "/conf/n000000"))
        << "the renaming ended before the other session was served";
    // Meanwhile no other session starts a renaming of its own.
    std::vector<Arg> rival(names.begin(), names.end());
    rival[0] = Arg("rival");
    Packet refused = call(other, 'P', rival);
    ASSERT_TRUE(failed(refused));
    EXPECT_EQ(stringArg(refused.get(), 0), "another session is renaming file names");

    int progressReplies = 0;
    int lastCount = 0;
    Packet done;
    for (;;) {
        dbp_packet* next = nullptr;
        ASSERT_EQ(client.receivePacket(&next, 120), nullptr);
        done.reset(next);
        ASSERT_TRUE(succeeded(done)) << (done ? stringArg(done.get(), 0) : "<none>");
        if (done->argCount == 0) break;
        ASSERT_EQ(done->argCount, 1u);
        EXPECT_GT(intArg(done.get(), 0), lastCount);
        lastCount = intArg(done.get(), 0);
        ++progressReplies;
    }
    EXPECT_LE(lastCount, n);
    EXPECT_EQ(format(), "8");
    EXPECT_FALSE(exists(data + "/conf/n000000"));
    EXPECT_TRUE(exists(data + "/conf/last"));
    EXPECT_TRUE(exists(data + "/conf/n059999"));
    EXPECT_FALSE(exists(data + "/conf/rival"));
    int entries = 0;
    DIR* dir = opendir((data + "/conf").c_str());
    ASSERT_NE(dir, nullptr);
    while (dirent* e = readdir(dir)) entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(entries, n);
    // Still served after it.
    EXPECT_TRUE(succeeded(call(other, 'E', {"/conf", 1})));
    other.disconnect();
}

TEST_F(CodepageE2E, ManyNamesAreListedWhileOtherSessionsAreServed)
{
    const int n = 80000;
    ASSERT_TRUE(makeFiles(data + "/conf", "n", n));
    ASSERT_EQ(server.start(), "") << server.log();
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    ASSERT_EQ(server.connect(client), "");
    DbClient other;
    ASSERT_EQ(server.connect(other, "other"), "");
    std::vector<double> trips;
    Packet listing = whileServed(client, build('F', 'P', {}), other, trips);
    ASSERT_TRUE(succeeded(listing));
    ASSERT_EQ(listing->argCount, static_cast<unsigned>(n) + 2);
    EXPECT_EQ(intArg(listing.get(), 1), n);
    std::vector<std::string> names = stringArgs(listing.get(), 2);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "n000000");
    EXPECT_EQ(names.back(), "n079999");
    EXPECT_GE(trips.size(), 5u);
    trips.push_back(0);
    EXPECT_LT(*std::max_element(trips.begin(), trips.end()), LOOSE_MS);
}

TEST_F(CodepageE2E, OnlyAnAdministratorListsOrRenamesOnceAPasswordIsSet)
{
    filetest::spit(data + "/conf/a", "A");
    start();
    // Without a password every session is an administrator: it lists, and
    // sets a password.
    Packet listing = call(client, 'P', {});
    ASSERT_TRUE(succeeded(listing));
    EXPECT_EQ(stringArgs(listing.get(), 2), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(succeeded(call(client, 'P', {"secret"}, 'M')));
    const std::string before = format();
    // Before any Authorize, and after a failed one: both forms refused,
    // nothing renamed, the format as it was, the session served on.
    const char* const attempts[] = {"", "wrong"};
    for (const char* password : attempts) {
        SCOPED_TRACE(std::string("authorised with '") + password + "'");
        if (*password) {
            EXPECT_TRUE(failed(call(client, 'A', {password}, 'M')));
        }
        for (const std::vector<Arg>& names : {std::vector<Arg>{}, std::vector<Arg>{"b"}}) {
            Packet reply = call(client, 'P', names);
            ASSERT_TRUE(failed(reply)) << names.size() << " names";
            EXPECT_EQ(stringArg(reply.get(), 0),
                      "Only an administrator can carry out this operation");
        }
        EXPECT_EQ(filetest::slurp(data + "/conf/a"), "A");
        EXPECT_EQ(format(), before);
    }
    ASSERT_TRUE(succeeded(call(client, 'A', {"secret"}, 'M')));
    Packet done = rename({"b"});
    ASSERT_TRUE(succeeded(done)) << (done ? stringArg(done.get(), 0) : "<none>");
    EXPECT_EQ(filetest::slurp(data + "/conf/b"), "A");
    EXPECT_EQ(format(), "8");
}

TEST_F(CodepageE2E, AnEmptyTreeMakesTheFormatCurrent)
{
    start();
    Packet reply = call(client, 'P', {});
    ASSERT_TRUE(succeeded(reply));
    EXPECT_EQ(reply->argCount, 0u);
    EXPECT_EQ(format(), "9");
    // With the format current a second session is let in beside the first.
    DbClient second;
    EXPECT_EQ(server.connect(second, "second"), "");
    second.disconnect();
}

TEST_F(CodepageE2E, ANameCountThatIsNotTheTableSizeEndsTheSession)
{
    filetest::spit(data + "/conf/a", "A");
    start();
    client.setReconnectPolicy(1, 10);
    Packet reply = call(client, 'P', {"a", "b"});
    ASSERT_TRUE(failed(reply));
    EXPECT_EQ(stringArg(reply.get(), 0), "protocol argument error");
    EXPECT_EQ(filetest::slurp(data + "/conf/a"), "A");
}

}  // namespace
