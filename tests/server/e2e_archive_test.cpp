// Archive and restore end to end: a real korvad with the real zip and unzip
// programs, their Progress and completion Notify requests, hostile
// archives, the Server Archive commands and foreign Notify connections.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "database/dbbasics.h"
#include "database/dbclient.h"
#include "general/support/temp_dir.h"
#include "general/support/text_contains.h"
#include "server/support/file_session.h"
#include "server/support/korvad_fixture.h"

using namespace korvatest;
using KorvadProtocol::DbClient;
using KorvadProtocol::dbp_packet;

namespace {

// korvad finds the programs in etc/ of its home.
void linkPrograms(const KorvadServer& server)
{
    // The result of mkdir is not checked: etc may already be there, and if it could not be made
    // the symlink calls below fail and report it.
    const std::string etc = server.home() + "/etc";
    ::mkdir(etc.c_str(), 0700);
    for (const char* program : {"zip", "unzip"}) {
        const std::string built = std::string(KORVA_BINARY_DIR) + "/home/etc/" + program;
        // An ASSERT in a helper leaves only the helper, so a caller that must not go on without
        // the programs has to test HasFatalFailure() afterwards, as SetUp does. A link that is
        // already there fails too, so this runs once for each server home.
        ASSERT_EQ(::symlink(built.c_str(), (etc + "/" + program).c_str()), 0) << built;
    }
}

void writeFile(const std::string& path, const std::string& content)
{
    TempDir::writeFile(path, content);
}

std::string readFile(const std::string& path) { return TempDir::readFile(path); }

bool exists(const std::string& path)
{
    // lstat does not follow links, so a symbolic link counts as existing even when it points at
    // nothing. The hostile archive test needs this: a restored link entry would dangle, and stat
    // would report it as absent.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Pid of a child process of parent (0 when none).
int childOf(int parent)
{
    // Walks /proc and reads the parent pid out of each process's stat line. The first child met is
    // returned, so a caller that wants one particular program needs it to be the only child at
    // that moment.
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* e = readdir(proc)) {
        // Entries of /proc that are not processes, such as "self" or "meminfo", turn into 0 here
        // and are skipped.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // pid (name) state ppid ...
        const size_t close = stat.rfind(')');
        // The name in parentheses may itself hold blanks and parentheses, so the search is for the
        // last ')'. A text without one, such as an empty one, is passed over.
        if (close == std::string::npos) continue;
        int ppid = 0;
        // For "812 (my (x)) S 640 ..." the scan starts after the last ')', skips the state letter
        // S and reads 640. The skipped letter is not counted by sscanf, so one converted value is
        // success.
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// The job's answer: Progress packets skipped (their values kept), the final
// reply.
Packet jobReply(DbClient& client, std::vector<int>* progress = nullptr, unsigned seconds = 60)
{
    // The timeout holds for each packet, not for the whole job: every Progress that arrives starts
    // a new wait of the same length. An error or a null packet gives an empty Packet, which the
    // callers catch with ASSERT_TRUE.
    for (;;) {
        dbp_packet* p = nullptr;
        const char* e = client.receivePacket(&p, seconds);
        if (e || !p) return Packet();
        if (p->packetClass == 'B' && p->packetType == 'P') {
            if (progress) progress->push_back(intArg(p, 0));
            // Only Progress packets are destroyed here. The first packet of another kind ends the
            // loop and is handed on in the returned Packet.
            KorvadProtocol::dbp_destroyPacket(p);
            continue;
        }
        return Packet(p);
    }
}

// Takes over the request: it is destroyed whether or not it could be sent, so a caller must not
// touch it afterwards. A failed send gives the same empty Packet as a job that never answered. The
// call blocks until the job's final reply, so tests that act while a job runs send the request
// themselves and call jobReply later.
Packet archiveRequest(DbClient& client, dbp_packet* request, std::vector<int>* progress = nullptr)
{
    if (client.sendPacket(request, false)) {
        KorvadProtocol::dbp_destroyPacket(request);
        return Packet();
    }
    KorvadProtocol::dbp_destroyPacket(request);
    return jobReply(client, progress);
}

dbp_packet* restoreRequest(char type, const std::string& archive, const std::string& target)
{
    dbp_packet* p = buildPacket('B', type, {"S:" + archive, "S:" + target});
    // The packet was built for two strings. Its argument count is raised to 3 by hand before the
    // 64-bit argument is added as the third.
    p->argCount = 3;
    KorvadProtocol::dbp_addInteger64Arg(p, 0);
    return p;
}

long long longArg(const dbp_packet* p, unsigned i)
{
    // The getter's result is not looked at. Starting from -2, which no test here expects, makes a
    // comparison fail if nothing was stored, where a start of 0 could pass for a real answer.
    long long v = -2;
    KorvadProtocol::dbp_getInteger64Arg(p, i, &v);
    return v;
}

// Each test gets its own server, one connected client and the path of the data directory. Clients
// name files from the data directory, so "/proj" in a request is data + "/proj" on disk, and the
// tests move between the two forms by adding or cutting that prefix.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        linkPrograms(server);
        // The programs must be linked before the server starts a job. A fatal failure in
        // linkPrograms returned only from there, so it is passed on here.
        if (HasFatalFailure()) return;
        ASSERT_EQ(server.start(), "");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
        ASSERT_EQ(server.connect(client), "");
        data = server.dataDir();
    }
    void TearDown() override { client.disconnect(); }

    // The client is declared after the server and so is destroyed before it.
    KorvadServer server;
    DbClient client;
    std::string data;
};

TEST_F(ArchiveTest, ATreeComesBackByteForByteWithoutTheExcludedFiles)
{
    ASSERT_EQ(::mkdir((data + "/proj").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data + "/proj/sub").c_str(), 0700), 0);
    std::string binary;
    // Since 7 and 256 have no common factor, the bytes run through all 256 values before they
    // repeat, zero bytes and line ends included. Any text conversion or stop at a zero byte on the
    // way would change the file.
    for (int i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7 % 256);
    writeFile(data + "/proj/a.txt", "first file\n");
    writeFile(data + "/proj/sub/b.bin", binary);
    writeFile(data + "/proj/lock.dtc", "lock");
    writeFile(data + "/proj/sub/x.lck", "lock");
    // A near miss for the pattern *.lck: it holds "lck" but does not end in ".lck", so it has to
    // survive. Its blank also has to pass through the archive unchanged.
    writeFile(data + "/proj/sub/keep lck.txt", "kept");

    Packet archived = archiveRequest(
        client, buildPacket('B', 'A', {"S:/proj", "S:a comment", "S:lock.dtc *.lck"}));
    ASSERT_TRUE(archived) << server.log();
    // The first two letters are the class and type of the reply, S for success and F for failure.
    // The last two name the request it answers, here B and A. On failure the reply's first text,
    // printed here, is the error message.
    ASSERT_EQ(letters(archived.get()), "A,S,B,A") << stringArg(archived.get(), 0);
    const std::string archive = stringArg(archived.get(), 0);
    EXPECT_EQ(archive.substr(0, 3), "/ar");
    struct stat st;
    ASSERT_EQ(stat((data + archive).c_str(), &st), 0);
    // The second argument is the archive's size in bytes, compared with what the file system
    // reports for the finished file.
    EXPECT_EQ(longArg(archived.get(), 1), static_cast<long long>(st.st_size));
    EXPECT_EQ(longArg(archived.get(), 2), 0);

    std::vector<int> progress;
    Packet restored = archiveRequest(client, restoreRequest('R', archive, "/restored"), &progress);
    ASSERT_TRUE(restored) << server.log();
    ASSERT_EQ(letters(restored.get()), "A,S,B,R") << stringArg(restored.get(), 0);
    EXPECT_EQ(readFile(data + "/restored/a.txt"), "first file\n");
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 300000 bytes twice.
    EXPECT_TRUE(readFile(data + "/restored/sub/b.bin") == binary);
    EXPECT_EQ(readFile(data + "/restored/sub/keep lck.txt"), "kept");
    EXPECT_FALSE(exists(data + "/restored/lock.dtc"));
    EXPECT_FALSE(exists(data + "/restored/sub/x.lck"));

    // The archive's comment, through the archive directory... is read by
    // the unzip program; a missing archive fails with the program's message.
    // It names the archive as the client does, and takes away the target
    // directory it made.
    Packet missing = archiveRequest(client, restoreRequest('R', "/nosuch.zip", "/r2"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(letters(missing.get()), "A,F,B,R");
    EXPECT_EQ(stringArg(missing.get(), 0), "unzip: cannot open archive /nosuch.zip");
    EXPECT_FALSE(exists(data + "/r2"));
    // A target that was there before stays.
    ASSERT_EQ(::mkdir((data + "/r3").c_str(), 0700), 0);
    // The same failing request as before, except that the directory exists beforehand. Together
    // the two cases show that clearing up after a failure removes only a directory the job made
    // itself.
    Packet into = archiveRequest(client, restoreRequest('R', "/nosuch.zip", "/r3"));
    ASSERT_TRUE(into);
    EXPECT_EQ(letters(into.get()), "A,F,B,R");
    EXPECT_TRUE(exists(data + "/r3"));

    // Server Archive onto an existing name starts nothing.
    Packet exists = archiveRequest(
        client, buildPacket('B', 'B', {"S:/proj", "S:", "S:", "S:" + archive.substr(1)}));
    // From its declaration on, this packet hides the function exists() in the rest of the test, so
    // path checks have to come before it. The name was sent without its leading slash, as
    // archive.substr(1), and must still be recognised as the archive made above.
    ASSERT_TRUE(exists);
    EXPECT_EQ(letters(exists.get()), "A,F,B,B");
    EXPECT_EQ(stringArg(exists.get(), 0), "File exists on server.");
}

// An Index request of texts; the reply's first text, or the error's.
std::string indexCall(DbClient& client, char type, const std::vector<std::string>& texts)
{
    // The two kinds of outcome come back as one string, so a test can compare either with a plain
    // EXPECT_EQ: a success gives the bare text and a failure the same text after "error: ". The
    // argument count is fixed when the packet is made and has to match the strings added below.
    dbp_packet* p = KorvadProtocol::dbp_returnPacket('I', type, '0', '0', 0, 0,
                                                     static_cast<unsigned>(texts.size()));
    for (const std::string& t : texts) KorvadProtocol::dbp_addStringArg(p, t.c_str());
    Packet reply(exchange(client, p));
    if (!reply) return "<no reply>";
    return (reply->packetType == 'F' ? "error: " : "") + stringArg(reply.get(), 0);
}

TEST_F(ArchiveTest, AfterARestoreTheIndexIsReadFromTheRestoredFile)
{
    ASSERT_EQ(::mkdir((data + "/proj").c_str(), 0700), 0);
    ASSERT_EQ(indexCall(client, 'C', {"/proj", "items", "one"}), "1000000");
    Packet archived = archiveRequest(client, buildPacket('B', 'A', {"S:/proj", "S:", "S:"}));
    ASSERT_TRUE(archived);
    ASSERT_EQ(letters(archived.get()), "A,S,B,A") << stringArg(archived.get(), 0);
    // Added after the archive was taken, so only the live index knows "two". The restore has to
    // take it away again.
    ASSERT_EQ(indexCall(client, 'C', {"/proj", "items", "two"}), "1000001");
    Packet restored =
        archiveRequest(client, restoreRequest('R', stringArg(archived.get(), 0), "/proj"));
    ASSERT_TRUE(restored);
    ASSERT_EQ(letters(restored.get()), "A,S,B,R") << stringArg(restored.get(), 0);
    // "one" is in the archived index and keeps its number 1000000. If the server went on answering
    // from what it held before the restore, "two" would still be found as 1000001 below.
    EXPECT_EQ(indexCall(client, 'G', {"/proj", "items", "one", ""}), "1000000");
    EXPECT_EQ(indexCall(client, 'G', {"/proj", "items", "two", ""}),
              "error: index entry not found");
}

Packet command(DbClient& client, int which, const std::string& name)
{
    return Packet(
        exchange(client, buildPacket('B', 'C', {"I:" + std::to_string(which), "S:" + name, "S:"})));
}

TEST(ArchiveDirectory, ServerZipUnzipPartialAndOlderRestores)
{
    KorvadServer server;
    linkPrograms(server);
    // This test stands outside the fixture because its server needs start arguments: -A names the
    // archive directory "arch", below the data directory.
    ASSERT_EQ(server.start({"-A", "arch"}), "");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    const std::string data = server.dataDir();
    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    Packet missing = command(client, 1, "");
    ASSERT_TRUE(missing);
    EXPECT_EQ(intArg(missing.get(), 0), 102);  // configured, not made yet
    ASSERT_EQ(::mkdir((data + "/arch").c_str(), 0700), 0);
    // The same command is answered with 1 instead of 102 as soon as the directory exists, with no
    // restart in between, so the server looks for the directory when it is asked.
    Packet ok = command(client, 1, "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(intArg(ok.get(), 0), 1);

    ASSERT_EQ(::mkdir((data + "/proj").c_str(), 0700), 0);
    writeFile(data + "/proj/a.txt", "text");
    writeFile(data + "/proj/b.dat", "data");

    // Server Zip into the archive directory, then its checks.
    Packet zipped =
        archiveRequest(client, buildPacket('B', 'Z', {"S:z.zip", "S:proj", "I:0", "I:0"}));
    ASSERT_TRUE(zipped);
    ASSERT_EQ(letters(zipped.get()), "A,S,B,Z") << stringArg(zipped.get(), 0);
    // Server Zip answers with the full path on the server, unlike the archive requests above,
    // whose path starts at the data directory.
    EXPECT_EQ(stringArg(zipped.get(), 0), data + "/arch/z.zip");
    Packet there = command(client, 2, "z.zip");
    ASSERT_TRUE(there);
    EXPECT_EQ(intArg(there.get(), 0), 201);
    Packet again =
        archiveRequest(client, buildPacket('B', 'Z', {"S:z.zip", "S:proj", "I:0", "I:0"}));
    ASSERT_TRUE(again);
    // The first archive is still in place, so the same request is turned down instead of replacing
    // it.
    EXPECT_EQ(stringArg(again.get(), 0), "Archive already exists.");
    Packet outside =
        archiveRequest(client, buildPacket('B', 'Z', {"S:../z.zip", "S:proj", "I:0", "I:0"}));
    ASSERT_TRUE(outside);
    // "../z.zip" would leave the archive directory and land beside it in the data directory.
    EXPECT_EQ(letters(outside.get()), "A,F,B,Z");
    Packet comment = command(client, 5, "z.zip");
    ASSERT_TRUE(comment);
    EXPECT_EQ(intArg(comment.get(), 0), 5);

    // Server UnZip of one file of it.
    dbp_packet* unzip = KorvadProtocol::dbp_returnPacket('B', 'U', '0', '0', 0, 0, 5);
    // The packet was made for five arguments, which are added one by one in the order the request
    // expects: archive, target, the file wanted, a 64-bit number and an integer.
    KorvadProtocol::dbp_addStringArg(unzip, "z.zip");
    KorvadProtocol::dbp_addStringArg(unzip, "/one");
    KorvadProtocol::dbp_addStringArg(unzip, "a.txt");
    KorvadProtocol::dbp_addInteger64Arg(unzip, 0);
    KorvadProtocol::dbp_addIntegerArg(unzip, 0);
    Packet unzipped = archiveRequest(client, unzip);
    ASSERT_TRUE(unzipped);
    ASSERT_EQ(letters(unzipped.get()), "A,S,B,U") << stringArg(unzipped.get(), 0);
    EXPECT_EQ(readFile(data + "/one/a.txt"), "text");
    // b.dat is in the same archive but was not named, so it must not appear.
    EXPECT_FALSE(exists(data + "/one/b.dat"));

    // A partial archive takes what the pattern names; an older restore
    // restores it.
    Packet partial =
        archiveRequest(client, buildPacket('B', 'F', {"S:/proj", "S:", "S:*.txt", "S:"}));
    ASSERT_TRUE(partial);
    ASSERT_EQ(letters(partial.get()), "A,S,B,F") << stringArg(partial.get(), 0);
    Packet older =
        archiveRequest(client, restoreRequest('L', stringArg(partial.get(), 0), "/older"));
    ASSERT_TRUE(older);
    ASSERT_EQ(letters(older.get()), "A,S,B,L") << stringArg(older.get(), 0);
    EXPECT_EQ(readFile(data + "/older/a.txt"), "text");
    // The archive was made with the pattern *.txt, so b.dat never went into it and the older
    // restore has nothing to bring back.
    EXPECT_FALSE(exists(data + "/older/b.dat"));

    // A temporary directory lives as long as its session.
    Packet made = command(client, 3, "");
    ASSERT_TRUE(made);
    EXPECT_EQ(intArg(made.get(), 0), 3);
    const std::string tmp = stringArg(made.get(), 1);
    // The prefix "/arch/TMP/sa" is 12 characters long. What follows it is left open, and the whole
    // name is used below to watch the directory go.
    EXPECT_EQ(tmp.substr(0, 12), "/arch/TMP/sa") << tmp;
    EXPECT_TRUE(exists(data + tmp));
    client.disconnect();
    // The server removes the directory some time after it sees the session end, so the test looks
    // every 50 ms, up to 100 times, which is about 5 seconds.
    for (int i = 0; i < 100 && exists(data + tmp); ++i) ::usleep(50000);
    EXPECT_FALSE(exists(data + tmp));
}

TEST_F(ArchiveTest, ArgumentsWithBlanksQuotesAndDashesStayOneArgument)
{
    ASSERT_EQ(::mkdir((data + "/-odd dir").c_str(), 0700), 0);
    // The pattern x "q"* below matches this file and not y.txt. If the quotes or blanks were lost
    // or split on the way to the program, the pattern would select something else, and a name with
    // a leading dash could be read as an option.
    writeFile(data + "/-odd dir/x \"q\".txt", "quoted");
    writeFile(data + "/-odd dir/y.txt", "other");
    Packet archived =
        archiveRequest(client, buildPacket('B', 'G',
                                           {"S:/-odd dir", "S:-comment \"with\" quotes",
                                            "S:x \"q\"*", "S:", "S:-my archive.zip"}));
    ASSERT_TRUE(archived);
    ASSERT_EQ(letters(archived.get()), "A,S,B,G") << stringArg(archived.get(), 0);
    // The archive was named "-my archive.zip" without a slash when it was made and is named from
    // the root of the data directory here. The target has blanks, quotes and a dash as well, so
    // the unzip side is put to the same test.
    Packet restored =
        archiveRequest(client, restoreRequest('R', "/-my archive.zip", "/-back \"here\""));
    ASSERT_TRUE(restored);
    ASSERT_EQ(letters(restored.get()), "A,S,B,R") << stringArg(restored.get(), 0);
    EXPECT_EQ(readFile(data + "/-back \"here\"/x \"q\".txt"), "quoted");
    // y.txt did not match the pattern, so its absence shows that the pattern arrived whole and was
    // applied.
    EXPECT_FALSE(exists(data + "/-back \"here\"/y.txt"));
}

// An archive made by the test, entries written as given.
void makeHostile(const std::string& path, const char* name, bool link)
{
    int error = 0;
    // The archive is written through libzip because its entry names are stored as given, including
    // ones that an archiving program would clean up or refuse. ZIP_TRUNCATE drops the content of
    // an archive already at that path.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    static const char payload[] = "escaped";
    // The source only points at the payload, and libzip reads it when zip_close writes the file,
    // so the bytes must live until then. The length leaves out the closing zero and is 7.
    zip_source_t* src = zip_source_buffer(za, payload, sizeof payload - 1, 0);
    const zip_int64_t index = zip_file_add(za, name, src, 0);
    ASSERT_GE(index, 0);
    // For Unix entries the upper 16 bits of the attributes hold the file mode. S_IFLNK with 0777
    // is 0xA1FF, shifted to 0xA1FF0000, which makes the entry a symbolic link whose target is the
    // payload text "escaped".
    if (link)
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         (S_IFLNK | 0777u) << 16);
    ASSERT_EQ(zip_close(za), 0);
}

TEST_F(ArchiveTest, HostileArchivesWriteNothingOutsideTheTarget)
{
    TempDir outside;
    const std::string absolute = outside / "abs";
    ASSERT_EQ(::mkdir((data + "/t").c_str(), 0700), 0);
    // A link already inside the target that leads out of it. The entry "link/inside" has a
    // harmless name and leaves the target only when this link is followed.
    ASSERT_EQ(::symlink(outside.path().c_str(), (data + "/t/link").c_str()), 0);
    struct Case {
        const char* what;
        std::string entry;
        bool link;
    } cases[] = {
        {"dot-dot", "../x", false},
        {"absolute", absolute, false},
        {"backslashes", "a\\..\\..\\x", false},
        {"link entry", "evil", true},
        {"under a link in the target", "link/inside", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets an archive of its own, from /hostile1.zip to /hostile5.zip, while all of
        // them share the target /t.
        const std::string name = "/hostile" + std::to_string(++n) + ".zip";
        makeHostile(data + name, c.entry.c_str(), c.link);
        Packet reply = archiveRequest(client, restoreRequest('R', name, "/t"));
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(letters(reply.get()), "A,F,B,R") << c.what;
        EXPECT_TRUE(contains(stringArg(reply.get(), 0), "unzip:")) << stringArg(reply.get(), 0);
    }
    // Both "../x" and the backslash form end here: from /t the first goes up one level to /x, and
    // the second goes into a, back out and up again when its backslashes are read as separators.
    EXPECT_FALSE(exists(data + "/x"));
    EXPECT_FALSE(exists(data + "/t/evil"));
    EXPECT_FALSE(exists(absolute));
    // This is where "link/inside" would arrive through the link planted in the target.
    EXPECT_FALSE(exists(outside / "inside"));
}

// An archive made by the test: each entry's name and bytes.
void makeArchive(const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& entries)
{
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    for (const auto& e : entries) {
        // The bytes are not copied but read when zip_close runs, so the entries must stay
        // unchanged until this function returns. Lists written in the call itself live that long.
        zip_source_t* src = zip_source_buffer(za, e.second.data(), e.second.size(), 0);
        ASSERT_GE(zip_file_add(za, e.first.c_str(), src, 0), 0) << e.first;
    }
    ASSERT_EQ(zip_close(za), 0);
}

// The entry names of an archive, in its order.
std::vector<std::string> entryNames(const std::string& path)
{
    std::vector<std::string> names;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    // An archive that cannot be opened gives an empty list. A loop that checks every name would
    // pass on it without testing anything, so the callers also look for a name that must be
    // present.
    if (!za) return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    // The names were copied into strings first, as the pointers from zip_get_name belong to the
    // archive and end with it. zip_discard closes it without writing.
    zip_discard(za);
    return names;
}

// A client can write any archive into the data directory and restore it
// there: the server's records and commit folder are not planted that way.
TEST_F(ArchiveTest, ARestoreIntoTheDataDirectoryPlantsNoServerRecord)
{
    Packet password(exchange(client, buildPacket('M', 'P', {"S:secret"})));
    ASSERT_EQ(letters(password.get()), "A,S,M,P");
    // Setting a password leaves a record in dbdata.dtc. Its content is kept to compare after the
    // restores, and the check that it is not empty keeps that comparison from being a match of
    // nothing with nothing.
    const std::string record = readFile(data + "/dbdata.dtc");
    ASSERT_FALSE(record.empty());
    {
        int error = 0;
        zip_t* za = zip_open((data + "/evil.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(za, nullptr);
        static const char planted[] = "planted";
        for (const char* name : {"dbdata.dtc", "./servdata.dtc", "server_settings.dtc",
                                 ".commits/planted", "fine.txt"})
            ASSERT_GE(zip_file_add(za, name, zip_source_buffer(za, planted, 7, 0), 0), 0);
        ASSERT_EQ(zip_close(za), 0);
    }
    // The empty target and "/" are two ways to name the data directory itself, and both have to be
    // held to the same rule.
    for (const char* target : {"", "/"}) {
        Packet reply = archiveRequest(client, restoreRequest('R', "/evil.zip", target));
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(letters(reply.get()), "A,F,B,R") << target;
        EXPECT_TRUE(contains(stringArg(reply.get(), 0), "server's own files"))
            << stringArg(reply.get(), 0);
    }
    EXPECT_EQ(readFile(data + "/dbdata.dtc"), record);
    // Here and for the settings only the planted content is ruled out, so the check holds whether
    // or not the server has written such a file.
    EXPECT_NE(readFile(data + "/servdata.dtc"), "planted");
    EXPECT_NE(readFile(data + "/server_settings.dtc"), "planted");
    EXPECT_FALSE(exists(data + "/.commits/planted"));
    // A refused entry makes the reply a failure but does not stop the restore: the harmless entry
    // that comes last in the same archive is still written.
    EXPECT_EQ(readFile(data + "/fine.txt"), "planted");
    // Below the top the same names are anyone's.
    ASSERT_EQ(::mkdir((data + "/sub").c_str(), 0700), 0);
    Packet below = archiveRequest(client, restoreRequest('R', "/evil.zip", "/sub"));
    EXPECT_EQ(letters(below.get()), "A,S,B,R") << stringArg(below.get(), 0);
    EXPECT_EQ(readFile(data + "/sub/dbdata.dtc"), "planted");

    // Nor does an archive of the data directory carry them out to be read.
    Packet archived = archiveRequest(client, buildPacket('B', 'A', {"S:", "S:", "S:"}));
    ASSERT_EQ(letters(archived.get()), "A,S,B,A") << stringArg(archived.get(), 0);
    // The archived directory now holds both the server's own records at its top and the files of
    // the same names restored into /sub, so one list of entries shows which are left out and which
    // are kept.
    const std::vector<std::string> names = entryNames(data + stringArg(archived.get(), 0));
    EXPECT_NE(std::find(names.begin(), names.end(), "fine.txt"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "sub/dbdata.dtc"), names.end());
    // rfind with position 0 can only match at the very start, so each test means "does not begin
    // with". "sub/dbdata.dtc" begins with "sub/" and passes, while "dbdata.dtc" at the top would
    // fail.
    for (const std::string& name : names)
        EXPECT_TRUE(name.rfind("dbdata", 0) != 0 && name.rfind("servdata", 0) != 0 &&
                    name.rfind("server_settings", 0) != 0 && name.rfind(".commits", 0) != 0)
            << name;
}

// The server's temporary files are neither restored (at any depth, under
// any target) nor archived: start-up removes whatever bears their names.
TEST_F(ArchiveTest, NoServerTemporaryIsRestoredNorArchived)
{
    ASSERT_EQ(::mkdir((data + "/tmpdir").c_str(), 0700), 0);
    const std::string prefix = KorvadProtocol::DB_temporary_prefix;
    // Three places for such a name: a file at the top, a file one level down, and a directory on
    // the way to a file, spelled with "." and a doubled slash that must be reduced before the name
    // is recognised.
    for (const std::string& name :
         {prefix + "x", "d/" + prefix + "version.abcdef", "d/.//" + prefix + "dir/z"}) {
        SCOPED_TRACE(name);
        // The same archive path is written anew for each name, so a reply can only be about the
        // entry named in the trace.
        makeArchive(data + "/temps.zip", {{name, "planted"}});
        for (const char* target : {"/", "/tmpdir"}) {
            Packet reply = archiveRequest(client, restoreRequest('R', "/temps.zip", target));
            ASSERT_TRUE(reply) << target;
            EXPECT_EQ(letters(reply.get()), "A,F,B,R") << target;
            EXPECT_TRUE(contains(stringArg(reply.get(), 0), "server's own files"))
                << stringArg(reply.get(), 0);
        }
    }
    EXPECT_FALSE(exists(data + "/" + prefix + "x"));
    // Not even the parent directory d of the refused entries was made in the target.
    EXPECT_FALSE(exists(data + "/tmpdir/d"));

    writeFile(data + "/tmpdir/kept.txt", "kept");
    // Put there directly and not by a restore, so that the archive made next really meets a
    // temporary name and has to leave it out.
    writeFile(data + "/tmpdir/" + prefix + "version.AbCdEf", "a write under way");
    Packet archived = archiveRequest(client, buildPacket('B', 'A', {"S:/tmpdir", "S:", "S:"}));
    ASSERT_EQ(letters(archived.get()), "A,S,B,A") << stringArg(archived.get(), 0);
    const std::vector<std::string> names = entryNames(data + stringArg(archived.get(), 0));
    EXPECT_NE(std::find(names.begin(), names.end(), "kept.txt"), names.end());
    // The prefix must not occur anywhere in a name, directories included. The search for kept.txt
    // above makes sure the list is not simply empty.
    for (const std::string& n : names) EXPECT_EQ(n.find(prefix), std::string::npos) << n;
}

// An item's version file is restored only where the item has none: over
// one its version would go back, or be set to anything the archive says.
// No entry makes a directory in its place or a path through one.
TEST_F(ArchiveTest, ARestoreNeverWritesOverAVersionFile)
{
    ASSERT_EQ(::mkdir((data + "/ri").c_str(), 0700), 0);
    writeFile(data + "/ri/version9.ver", "the item's own");
    makeArchive(data + "/items.zip", {{"ri/version9.ver", "archived"},
                                      {"ri/a.dtc", "restored"},
                                      {"rn/version9.ver", "carried"}});
    Packet restored = archiveRequest(client, restoreRequest('R', "/items.zip", "/"));
    ASSERT_TRUE(restored);
    // An existing version file is passed over without an error: the reply is a success and the
    // other entries are restored. That differs from the refused names below, which turn the reply
    // into a failure.
    EXPECT_EQ(letters(restored.get()), "A,S,B,R") << stringArg(restored.get(), 0);
    EXPECT_EQ(readFile(data + "/ri/version9.ver"), "the item's own");
    EXPECT_EQ(readFile(data + "/ri/a.dtc"), "restored");
    // The item rn had no version file, so the one in the archive is taken over with it.
    EXPECT_EQ(readFile(data + "/rn/version9.ver"), "carried");

    // A directory with the name of a version file, a file below such a directory, and the
    // directory again with "./" in its path. Each item is new, so it is the form of the entry that
    // is refused and not a clash with an existing file.
    for (const char* name : {"rd/version9.ver/", "rp/version9.ver/x", "rq/./version9.ver/"}) {
        SCOPED_TRACE(name);
        makeArchive(data + "/dirs.zip", {{name, ""}});
        Packet reply = archiveRequest(client, restoreRequest('R', "/dirs.zip", "/"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(letters(reply.get()), "A,F,B,R");
        EXPECT_TRUE(contains(stringArg(reply.get(), 0), "server's own files"))
            << stringArg(reply.get(), 0);
    }
    for (const char* item : {"/rd", "/rp", "/rq"})
        EXPECT_FALSE(exists(data + item + "/version9.ver")) << item;

    // Nor is an archive written in a version file's place, nor a restore
    // target made there.
    ASSERT_EQ(::mkdir((data + "/rv").c_str(), 0700), 0);
    dbp_packet* named = buildPacket('B', 'B', {"S:/ri", "S:", "S:", "S:/rv/version9.ver"});
    dbp_packet* into = restoreRequest('R', "/items.zip", "/rv/version9.ver");
    for (dbp_packet* request : {named, into}) {
        // The type is copied first because archiveRequest destroys the request, and the messages
        // below still need it.
        const char type = request->packetType;
        Packet reply = archiveRequest(client, request);
        ASSERT_TRUE(reply) << type;
        EXPECT_EQ(stringArg(reply.get(), 0),
                  "invalid path name: it names one of the server's own files")
            << type;
        EXPECT_FALSE(exists(data + "/rv/version9.ver")) << type;
    }
}

// Nor is the relational store the server holds open restored over.
TEST_F(ArchiveTest, ARestoreWritesNothingOverTheRelationalStore)
{
    ASSERT_EQ(::mkdir((data + "/v6data").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data + "/v6data/relData").c_str(), 0700), 0);
    writeFile(data + "/v6data/relData/store.rdb", "the store");
    {
        int error = 0;
        zip_t* za = zip_open((data + "/store.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(za, nullptr);
        static const char planted[] = "planted";
        // Whichever of the three targets is used, one entry reaches the store:
        // "v6data/relData/store.rdb" from the top, "relData/store.rdb" from /v6data and
        // "store.rdb" from /v6data/relData. The journal beside the store is covered too, in an odd
        // spelling.
        for (const char* name : {"v6data/relData/store.rdb", "v6data//./relData/store.rdb-journal",
                                 "relData/store.rdb", "store.rdb", "v6data/other"})
            ASSERT_GE(zip_file_add(za, name, zip_source_buffer(za, planted, 7, 0), 0), 0);
        ASSERT_EQ(zip_close(za), 0);
    }
    for (const char* target : {"", "/v6data", "/v6data/relData"}) {
        Packet reply = archiveRequest(client, restoreRequest('R', "/store.zip", target));
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(letters(reply.get()), "A,F,B,R") << target;
        EXPECT_TRUE(contains(stringArg(reply.get(), 0), "server's own files"))
            << stringArg(reply.get(), 0);
        // Checked after every target and not once at the end, so a failure shows which way in
        // reached the store.
        EXPECT_EQ(readFile(data + "/v6data/relData/store.rdb"), "the store") << target;
    }
    EXPECT_FALSE(exists(data + "/v6data/relData/store.rdb-journal"));
    // Written by the first restore, the only one whose target puts "v6data/other" at this path.
    // Only the store's own directory is closed, not the one above it.
    EXPECT_EQ(readFile(data + "/v6data/other"), "planted");
}

// Other spellings of the same names, and names no file request accepts.
TEST_F(ArchiveTest, NoSpellingOfAServerRecordNorAControlByteIsRestored)
{
    Packet password(exchange(client, buildPacket('M', 'P', {"S:secret"})));
    ASSERT_EQ(letters(password.get()), "A,S,M,P");
    const std::string record = readFile(data + "/dbdata.dtc");
    // Read without asking whether it exists: whatever is found now must be found again after the
    // restores.
    const std::string settings = readFile(data + "/server_settings.dtc");
    ASSERT_FALSE(record.empty());
    const std::vector<std::string> names = {".//dbdata.dtc",       "././/server_settings.dtc",
                                            ".//.commits/planted", "dbdata.x/",
                                            "line\nbreak",         "tab\there/x"};
    // Each name travels in an archive of its own, so every spelling has to be refused by itself
    // and cannot hide behind the failure of another entry.
    for (const std::string& name : names) {
        makeArchive(data + "/spelt.zip", {{name, "planted"}});
        Packet reply = archiveRequest(client, restoreRequest('R', "/spelt.zip", "/"));
        ASSERT_TRUE(reply) << name;
        EXPECT_EQ(letters(reply.get()), "A,F,B,R") << name;
        EXPECT_TRUE(contains(stringArg(reply.get(), 0), "unzip: refused entry"))
            << stringArg(reply.get(), 0);
    }
    EXPECT_EQ(readFile(data + "/dbdata.dtc"), record);
    EXPECT_EQ(readFile(data + "/server_settings.dtc"), settings);
    EXPECT_FALSE(exists(data + "/.commits/planted"));
    EXPECT_FALSE(exists(data + "/dbdata.x"));
    EXPECT_FALSE(exists(data + "/line\nbreak"));
    // The entry was "tab\there/x": the control byte is in the directory part, and the directory
    // must not have been made either.
    EXPECT_FALSE(exists(data + "/tab\there"));
    // The password is still the one set.
    DbClient other;
    // A new session checks the password against what is on disk and in the server after all the
    // restores, which the comparison of the files alone would not show.
    ASSERT_EQ(server.connect(other), "");
    Packet right(exchange(other, buildPacket('M', 'A', {"S:secret"})));
    ASSERT_TRUE(right);
    EXPECT_EQ(letters(right.get()), "A,S,M,A");
}

TEST_F(ArchiveTest, ARestoreLeavesAnotherSessionsStagedCopyAlone)
{
    // Bob's open transaction has staged /d/F.dt (its new copy F.dtn).
    ASSERT_EQ(::mkdir((data + "/d").c_str(), 0700), 0);
    DbClient bob;
    ASSERT_EQ(server.connect(bob, "bob"), "");
    filetest::putFile(bob, "/d/F.dt", "bob's", 1, 1);
    // Makes sure that the staged copy is really there, as otherwise the refusals below would prove
    // nothing.
    ASSERT_EQ(readFile(data + "/d/F.dtn"), "bob's");

    // Another client's restore would put its own bytes there for Bob's
    // commit to move into place.
    makeArchive(data + "/over.zip", {{"F.dtn", "forged"}, {"d/F.dtn", "forged"}});
    // "/d" reaches the staged copy through the entry "F.dtn" and "/" through "d/F.dtn", while
    // "//d/." is another spelling of the first target. A check that compared target names as plain
    // text would miss the last one.
    for (const char* target : {"/d", "/", "//d/."}) {
        Packet refused = archiveRequest(client, restoreRequest('R', "/over.zip", target));
        ASSERT_TRUE(refused) << target;
        EXPECT_EQ(letters(refused.get()), "A,F,B,R") << target;
        EXPECT_EQ(readFile(data + "/d/F.dtn"), "bob's") << target;
    }
    // The commit moves F.dtn to F.dtc. That the content is Bob's shows that none of the refused
    // restores changed it on the way.
    ASSERT_TRUE(filetest::cache(bob, 'C', 1).ok());
    EXPECT_EQ(readFile(data + "/d/F.dtc"), "bob's");

    // Committed, the folder is anyone's again.
    Packet restored = archiveRequest(client, restoreRequest('R', "/over.zip", "/d"));
    // The same archive and target as in the first refusal above. The only thing that has changed
    // is that no staged file is left in /d.
    ASSERT_TRUE(restored);
    EXPECT_EQ(letters(restored.get()), "A,S,B,R") << stringArg(restored.get(), 0);
    bob.disconnect();
}

// While a restore runs, no other session stages a file in its target: the
// check made when the restore starts would otherwise be raced.
TEST_F(ArchiveTest, NoSessionStagesAFileWhereARestoreIsWriting)
{
    ASSERT_EQ(::mkdir((data + "/big").c_str(), 0700), 0);
    // 64 << 20 is 67108864 zero bytes. They compress to a small archive but still have to be
    // written out in full, three times over, which keeps the restore busy long enough for the
    // steps below.
    const std::string block(64 << 20, '\0');
    makeArchive(data + "/big.zip",
                {{"a.bin", block}, {"b.bin", block}, {"c.bin", block}, {"F.dtn", "forged"}});
    dbp_packet* request = restoreRequest('R', "/big.zip", "/big");
    // Sent by hand, as archiveRequest would wait for the job to end. The reply is collected
    // further down with jobReply.
    ASSERT_EQ(client.sendPacket(request, false), nullptr);
    KorvadProtocol::dbp_destroyPacket(request);
    // The job is writing once its first temporary file shows.
    bool writing = false;
    // Looks every 5 ms, up to 2000 times, which is about 10 seconds. A job that finished before
    // any look would leave writing false and fail the assertion instead of passing untested.
    for (int i = 0; i < 2000 && !writing; ++i) {
        if (DIR* d = opendir((data + "/big").c_str())) {
            while (dirent* e = readdir(d))
                writing = writing || KorvadProtocol::db_is_temporary_leaf(e->d_name);
            closedir(d);
        }
        if (!writing) usleep(5000);
    }
    ASSERT_TRUE(writing);
    DbClient bob;
    ASSERT_EQ(server.connect(bob, "bob"), "");
    // The open has to fail while the job is still running, and its message has to name the restore
    // as the cause, so that a failure for another reason does not count.
    filetest::Reply refused = filetest::open(bob, "/big/F.dt", "wb", 1, 1);
    EXPECT_TRUE(refused.failed()) << refused.describe();
    EXPECT_TRUE(contains(refused.describe(), "a restore")) << refused.describe();
    Packet restored = jobReply(client);
    ASSERT_TRUE(restored);
    EXPECT_EQ(letters(restored.get()), "A,S,B,R") << stringArg(restored.get(), 0);
    // F.dtn is the last entry of the archive. It holds the archive's bytes, so Bob's refused open
    // left nothing in its place.
    EXPECT_EQ(readFile(data + "/big/F.dtn"), "forged");

    // Once it has ended the folder is anyone's again.
    filetest::putFile(bob, "/big/F.dt", "bob's", 1, 1);
    ASSERT_TRUE(filetest::cache(bob, 'C', 1).ok());
    // Bob's new copy has replaced the F.dtn left by the restore, and the commit moved his bytes
    // and not the restored ones.
    EXPECT_EQ(readFile(data + "/big/F.dtc"), "bob's");
    bob.disconnect();
}

TEST_F(ArchiveTest, ServerArchiveCommands)
{
    struct Case {
        int command;
        const char* name;
        const char* letters;
        int code;  // -1: not checked
    } cases[] = {
        {1, "", "A,S,B,C", 101},
        {2, "x.zip", "A,S,B,C", 101},
        {6, "", "A,S,B,C", 5},
    };
    for (const Case& c : cases) {
        Packet reply(exchange(client, buildPacket('B', 'C',
                                                  {"I:" + std::to_string(c.command),
                                                   std::string("S:") + c.name, "S:"})));
        ASSERT_TRUE(reply) << c.command;
        EXPECT_EQ(letters(reply.get()), c.letters) << c.command;
        if (c.code >= 0) {
            EXPECT_EQ(intArg(reply.get(), 0), c.code) << c.command;
        }
    }
    // Removing what is no temporary directory of the session is refused and
    // ends the session; the data stay.
    writeFile(data + "/keep.txt", "keep");
    DbClient other;
    // The refusal ends the session, so this request and the unknown command after it each use a
    // connection of their own and leave the fixture's client alone.
    ASSERT_EQ(server.connect(other), "");
    Packet refused(exchange(other, buildPacket('B', 'C', {"I:4", "S:/", "S:"})));
    ASSERT_TRUE(refused);
    EXPECT_EQ(letters(refused.get()), "A,F,B,C");
    EXPECT_EQ(readFile(data + "/keep.txt"), "keep");
    DbClient third;
    ASSERT_EQ(server.connect(third), "");
    Packet unknown(exchange(third, buildPacket('B', 'C', {"I:9", "S:", "S:"})));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(stringArg(unknown.get(), 0), "Unknown server command");
}

// Each request's arguments are exactly those of its kind: other counts or
// kinds end the session with "protocol argument error" and start nothing.
TEST_F(ArchiveTest, ArgumentCountsAndKindsAreChecked)
{
    ASSERT_EQ(::mkdir((data + "/p").c_str(), 0700), 0);
    struct Case {
        char type;
        const char* kinds;  // S, I, L
    } cases[] = {
        {'A', "SS"},   {'A', "SSSS"}, {'A', "SSI"},   {'B', "SSS"},  {'F', "SSS"},
        {'G', "SSSS"}, {'R', "SS"},   {'R', "SSI"},   {'S', "SSLS"}, {'L', "SSS"},
        {'T', ""},     {'U', "SSSL"}, {'U', "SSSLL"}, {'Z', "SS"},   {'Z', "SSIIS"},
        {'Z', "SSLI"}, {'C', "IS"},   {'C', "SSS"},   {'C', "ISSS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.type) + " " + c.kinds);
        // The packet is made with as many arguments as the text has letters. An empty text, as for
        // 'T', gives a request with no arguments at all.
        const unsigned count = static_cast<unsigned>(std::strlen(c.kinds));
        dbp_packet* p = KorvadProtocol::dbp_returnPacket('B', c.type, '0', '0', 0, 0, count);
        for (const char* k = c.kinds; *k; ++k) {
            // The first string names the directory /p, which exists, and the others a new file
            // x.zip. A request that slipped past the check would therefore have something to work
            // on and leave a trace for the checks at the end.
            if (*k == 'S') KorvadProtocol::dbp_addStringArg(p, k == c.kinds ? "/p" : "x.zip");
            if (*k == 'I') KorvadProtocol::dbp_addIntegerArg(p, 1);
            if (*k == 'L') KorvadProtocol::dbp_addInteger64Arg(p, 0);
        }
        DbClient other;
        // Every case needs a new connection, since the error it provokes ends the session.
        ASSERT_EQ(server.connect(other), "");
        Packet reply(exchange(other, p));
        ASSERT_TRUE(reply);
        EXPECT_EQ(letters(reply.get()), std::string("A,F,B,") + c.type);
        EXPECT_EQ(stringArg(reply.get(), 0), "protocol argument error");
        // A command that is otherwise answered gets no reply here, which shows that the session
        // has ended and not only the request.
        EXPECT_FALSE(exchange(other, buildPacket('B', 'C', {"I:6", "S:", "S:"})));
    }
    EXPECT_FALSE(exists(data + "/x.zip"));
    EXPECT_FALSE(exists(data + "/arch"));
}

// A restore killed part-way leaves the temporary files of its entries; the
// next start removes them with the server's other temporaries.
TEST_F(ArchiveTest, ARestoreKilledPartWayLeavesNoTemporaryAfterTheNextStart)
{
    ASSERT_EQ(::mkdir((data + "/big").c_str(), 0700), 0);
    const std::string block(64 << 20, '\0');
    makeArchive(data + "/big.zip", {{"a.bin", block}, {"b.bin", block}, {"c.bin", block}});
    dbp_packet* request = restoreRequest('R', "/big.zip", "/big");
    ASSERT_EQ(client.sendPacket(request, false), nullptr);
    KorvadProtocol::dbp_destroyPacket(request);
    // Reads the directory anew on every call, so the same question can be asked while the job
    // runs, after the kill and after the restart.
    auto temporaries = [&]() {
        std::vector<std::string> found;
        if (DIR* d = opendir((data + "/big").c_str())) {
            while (dirent* e = readdir(d))
                if (KorvadProtocol::db_is_temporary_leaf(e->d_name)) found.push_back(e->d_name);
            closedir(d);
        }
        return found;
    };
    for (int i = 0; i < 2000 && temporaries().empty(); ++i) usleep(5000);
    ASSERT_FALSE(temporaries().empty());
    // The program is the server's child.
    const int program = childOf(server.pid());
    ASSERT_GT(program, 0);
    // SIGKILL cannot be caught, so the program has no chance to remove its temporary files itself.
    // It hits only the job: the server stays up and must still answer the client with a failure.
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    Packet failed = jobReply(client);
    ASSERT_TRUE(failed);
    EXPECT_EQ(letters(failed.get()), "A,F,B,R");
    // The files outlive the failed job. Without this check, the empty result after the restart
    // could come from an earlier cleanup.
    EXPECT_FALSE(temporaries().empty());
    // Names that only look alike are a client's own files.
    writeFile(data + "/big/.unzip-1-2.tmp", "mine");
    writeFile(data + "/.unzip-1-2.tmp.txt", "mine");
    client.disconnect();
    server.stop();
    server.reusePort();
    // A start on the same data directory, which is where the leftovers are removed. The log is
    // checked below as well, to tie the removal to this step and to the right path.
    ASSERT_EQ(server.start(), "");
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(readFile(data + "/big/.unzip-1-2.tmp"), "mine");
    EXPECT_EQ(readFile(data + "/.unzip-1-2.tmp.txt"), "mine");
    EXPECT_TRUE(contains(server.log(), "Removed a temporary file a stopped server left: " + data +
                                           "/big/" + KorvadProtocol::DB_temporary_prefix))
        << server.log();
    ASSERT_EQ(server.connect(client), "");
}

// A stand-in for one of the programs: it writes its job's answer and its
// arguments (one a line) where the test reads them, waits until the test
// says go, then runs the real program, or just ends with realProgram false.
struct GatedProgram {
    std::string answer, arguments, go;

    GatedProgram(const KorvadServer& server, const char* program, bool realProgram)
    {
        const std::string etc = server.home() + "/etc/";
        // The script and the test meet through these files in the server's home. The name of the
        // program is part of each, so gates for zip and unzip would not mix.
        answer = server.home() + "/" + program + ".answer";
        arguments = server.home() + "/" + program + ".args";
        go = server.home() + "/" + program + ".go";
        const std::string real = std::string(KORVA_BINARY_DIR) + "/home/etc/" + program;
        ::unlink((etc + program).c_str());
        // The link to the real program was removed just before this. Writing through it would have
        // replaced the real program in the build directory. The script saves the arguments first
        // and renames the finished answer into place last, so once the answer file exists both are
        // complete. With exec the real program then keeps the process, the environment and the
        // arguments it was started with.
        writeFile(etc + program,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      arguments +
                      "'\n"
                      "printf '%s' \"$KORVA_JOB_ANSWER\" > '" +
                      answer +
                      ".tmp'\n"
                      "mv '" +
                      answer + ".tmp' '" + answer +
                      "'\n"
                      "while [ ! -e '" +
                      go + "' ]; do sleep 0.05; done\n" +
                      (realProgram ? "exec '" + real + "' \"$@\"\n" : std::string("exit 0\n")));
        ::chmod((etc + program).c_str(), 0700);
    }
    // The job's answer once the program has started ("" after 30 s).
    std::string waitForAnswer() const
    {
        // 600 looks of 50 ms each make up the 30 seconds.
        for (int i = 0; i < 600 && !exists(answer); ++i) usleep(50000);
        return exists(answer) ? readFile(answer) : "";
    }
    std::string argument(unsigned i) const
    {
        // Counts from 0 and cuts one line for each step: from "-q\n/a.zip\n" argument 1 drops
        // "-q\n" and gives "/a.zip". An index past the end gives an empty string, and an argument
        // with a line end in it would count as two.
        std::string text = readFile(arguments);
        for (; i > 0 && text.find('\n') != std::string::npos; --i)
            text.erase(0, text.find('\n') + 1);
        return text.substr(0, text.find('\n'));
    }
    // Sends the request that starts the job; the job's answer.
    std::string start(DbClient& client, dbp_packet* request) const
    {
        const char* failed = client.sendPacket(request, false);
        KorvadProtocol::dbp_destroyPacket(request);
        // A failed send and a program that never started look the same to the caller, which only
        // has to check that the answer is not empty.
        return failed ? "" : waitForAnswer();
    }
    // Only the existence of the file matters. The script looks for it every 0.05 seconds, so the
    // program goes on shortly after this call and not at once.
    void release() const { writeFile(go, ""); }
};

// A program that reports its success with 'C' and no message: its client
// gets the success reply, complete, and its session goes on.
TEST_F(ArchiveTest, ACompletionWithoutAMessageSendsTheWholeSuccessReply)
{
    ASSERT_EQ(::mkdir((data + "/proj").c_str(), 0700), 0);
    // With false the script ends without reporting anything, so whatever the server learns about
    // this job comes from the test's own connection below.
    GatedProgram zip(server, "zip", false);
    const std::string answer = zip.start(client, buildPacket('B', 'A', {"S:/proj", "S:", "S:"}));
    ASSERT_FALSE(answer.empty());
    // The program's work: the archive it names.
    const std::string archive = zip.argument(1);
    // The server hands the program a full path. It has to lie in the data directory, because the
    // reply is compared further down with the same path after that prefix is cut off.
    ASSERT_EQ(archive.compare(0, data.size(), data), 0) << archive;
    writeFile(archive, "twelve bytes");
    const std::string id = "I:" + std::to_string(client.connectionId());
    FakePeer program;
    ASSERT_EQ(program.open(server.port()), "");
    // The Progress carries the job's answer, which the completion does not. Both therefore go over
    // one connection, with the Progress first, so that the connection has shown the answer by the
    // time the completion arrives.
    ASSERT_EQ(program.send('N', 'P', {id, "I:100", "S:" + answer}), "");
    ASSERT_EQ(program.send('N', 'C', {"S:", id}), "");
    EXPECT_TRUE(program.closedByServer(10));
    Packet reply = jobReply(client);
    ASSERT_TRUE(reply) << server.log();
    EXPECT_EQ(letters(reply.get()), "A,S,B,A");
    EXPECT_EQ(reply->argCount, 3u);
    EXPECT_EQ(stringArg(reply.get(), 0), archive.substr(data.size()));
    // "twelve bytes" is 12 bytes long. The completion named no size, so the server must have taken
    // it from the file.
    EXPECT_EQ(longArg(reply.get(), 1), 12);
    EXPECT_EQ(longArg(reply.get(), 2), 0);
    // The program is let go only after the reply has been checked, so the reply came from the
    // completion and not from the end of the process.
    zip.release();
    Packet next(exchange(client, buildPacket('B', 'C', {"I:6", "S:", "S:"})));
    ASSERT_TRUE(next);
    EXPECT_EQ(letters(next.get()), "A,S,B,C");
}

// While a job runs, Notify requests that have not shown its answer neither
// end it nor reach its client: the reply is the program's, at its true end.
TEST_F(ArchiveTest, SpoofedNotifyRequestsLeaveARunningJobToItsTrueEnd)
{
    ASSERT_EQ(::mkdir((data + "/proj").c_str(), 0700), 0);
    writeFile(data + "/proj/a.txt", std::string(100000, 'a'));
    GatedProgram zip(server, "zip", true);
    const std::string answer = zip.start(client, buildPacket('B', 'A', {"S:/proj", "S:", "S:"}));
    ASSERT_FALSE(answer.empty());
    const std::string id = "I:" + std::to_string(client.connectionId());
    // The first text is the type of the Notify request and the rest are its arguments. The second
    // case comes closest, with a real answer that lacks only its first character. The 'C' cases
    // try to end the job, one with an empty message and one with a failure text.
    const std::vector<std::vector<std::string>> spoofs = {
        {"P", id, "I:4242", "S:"},
        {"P", id, "I:4242", "S:" + answer.substr(1)},
        {"C", "S:", id},
        {"C", "S:forged failure", id},
        {"A", "I:1", id, "S:", "I:7", "I:7"},
    };
    for (const auto& spoof : spoofs) {
        FakePeer peer;
        ASSERT_EQ(peer.open(server.port()), "");
        ASSERT_EQ(peer.send('N', spoof[0][0], {spoof.begin() + 1, spoof.end()}), "");
        EXPECT_TRUE(peer.closedByServer(10)) << spoof[0];
    }
    // All the requests were sent while the real program was still held back, so each of them met a
    // running job.
    zip.release();
    std::vector<int> progress;
    Packet reply = jobReply(client, &progress);
    ASSERT_TRUE(reply);
    ASSERT_EQ(letters(reply.get()), "A,S,B,A") << stringArg(reply.get(), 0);
    struct stat st;
    ASSERT_EQ(stat((data + stringArg(reply.get(), 0)).c_str(), &st), 0);
    EXPECT_EQ(longArg(reply.get(), 1), static_cast<long long>(st.st_size));
    // 4242 occurs in the forged Progress requests only, so a single one in the list would mean
    // that one got through to the client.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 4242), 0);
    int error = 0;
    zip_t* za = zip_open((data + stringArg(reply.get(), 0)).c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(za, nullptr);
    // a.txt is the only entry, so the archive is the complete work of the real program and the
    // directory has no entry of its own.
    EXPECT_EQ(zip_get_num_entries(za, 0), 1);
    zip_discard(za);
}

// Progress reaches the client while the job runs: rising values, at most
// one a second of the server clock, none after the reply.
TEST_F(ArchiveTest, ProgressRisesAtMostOnceASecondAndEndsBeforeTheReply)
{
    ASSERT_EQ(::mkdir((data + "/big").c_str(), 0700), 0);
    const std::string block(32 << 20, '\0');
    std::vector<std::pair<std::string, std::string>> entries;
    // Twelve entries of 33554432 bytes each, 384 MiB in all, so that the restore has enough to
    // write for its Progress values to be seen.
    for (int i = 0; i < 12; ++i) entries.push_back({"e" + std::to_string(i) + ".bin", block});
    makeArchive(data + "/big.zip", entries);
    // Taken before the request is sent, so the measured time is never shorter than the job and the
    // limit on the number of values cannot come out too small.
    const auto started = std::chrono::steady_clock::now();
    dbp_packet* request = restoreRequest('R', "/big.zip", "/big");
    ASSERT_EQ(client.sendPacket(request, false), nullptr);
    KorvadProtocol::dbp_destroyPacket(request);
    std::vector<int> values;
    Packet reply = jobReply(client, &values, 120);
    ASSERT_TRUE(reply);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(letters(reply.get()), "A,S,B,R") << stringArg(reply.get(), 0);
    ASSERT_FALSE(values.empty());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_GT(values[i], 0);
        EXPECT_LE(values[i], 100);
        if (i > 0) {
            // Strictly greater: a value sent twice counts as a failure too.
            EXPECT_GT(values[i], values[i - 1]) << i;
        }
    }
    // One a second at most: no more than the seconds the job took, and one
    // for the second it started in.
    EXPECT_LE(static_cast<double>(values.size()), seconds + 2)
        << values.size() << " in " << seconds;
    // Nothing of the job comes after its reply.
    Packet next(exchange(client, buildPacket('B', 'C', {"I:6", "S:", "S:"})));
    // A Progress still under way would be read here as the answer to this command, and its letters
    // would not match.
    ASSERT_TRUE(next);
    EXPECT_EQ(letters(next.get()), "A,S,B,C");
}

TEST_F(ArchiveTest, ForeignNotifyRequestsAreRefused)
{
    // A Progress without the job's answer ends that connection.
    FakePeer peer;
    ASSERT_EQ(peer.open(server.port()), "");
    // The connection id is the right one for the fixture's client, which has no job running.
    // Knowing the id is not enough without an answer.
    ASSERT_EQ(peer.send('N', 'P', {"I:" + std::to_string(client.connectionId()), "I:50", "S:"}),
              "");
    EXPECT_TRUE(peer.closedByServer(10));
    // A completion on a connection that showed no answer, too.
    FakePeer completer;
    ASSERT_EQ(completer.open(server.port()), "");
    ASSERT_EQ(completer.send('N', 'C', {"S:", "I:" + std::to_string(client.connectionId())}), "");
    EXPECT_TRUE(completer.closedByServer(10));
    // Shutdown with the empty key and its computed answer: still running.
    char answer[1000] = "";
    KorvadProtocol::encodeChallengeStr(answer, sizeof answer, "", "", false);
    FakePeer stopper;
    ASSERT_EQ(stopper.open(server.port()), "");
    ASSERT_EQ(stopper.send('N', 'S', {"S:", std::string("S:") + answer}), "");
    EXPECT_TRUE(stopper.closedByServer(10));
    EXPECT_TRUE(server.running());
    // Its log line: the refusal, and the handshake field empty, since this
    // connection failed none.
    EXPECT_TRUE(contains(server.log(), "ERROR during Notify Shutdown; protocol argument error; ; "))
        << server.log();
    // A session that has failed a handshake answer is logged as such.
    FakePeer failed;
    ASSERT_EQ(failed.open(server.port()), "");
    Packet connected(failed.connect(""));
    ASSERT_TRUE(connected);
    // The id from the connect reply goes into both requests that follow, so they belong to this
    // one session and the failed handshake is still on record when the Shutdown arrives.
    const int id = intArg(connected.get(), 0);
    ASSERT_EQ(failed.send('A', 'y', {"S:not the key", "S:not the answer"}, id, 1, 1), "");
    Packet answered(failed.receive());
    ASSERT_TRUE(answered);
    ASSERT_EQ(failed.send('N', 'S', {"S:", std::string("S:") + answer}, id, 2, 2), "");
    EXPECT_TRUE(failed.closedByServer(10));
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(contains(
        server.log(), "ERROR during Notify Shutdown; protocol argument error; Handshake failed; "))
        << server.log();
    // The fixture's own session has been connected all along and still gets an answer, so the
    // refusals ended only the connections that caused them.
    EXPECT_EQ(serverOption(client, "dataFormatVersion").substr(0, 1), "9");
}

}  // namespace
