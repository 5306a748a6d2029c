// Names of the packet letters and the log form of a packet, read back from a
// real log file.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

#include "database/protocol.h"
#include "general/debug.h"

using namespace KorvadProtocol;

namespace {

struct PacketDeleter {
    void operator()(dbp_packet* p) const { dbp_destroyPacket(p); }
};
using PacketPtr = std::unique_ptr<dbp_packet, PacketDeleter>;

class Printing : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korva_print_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        path = dir + "/log";
    }
    void TearDown() override
    {
        Debug::Logger::getLogger()->stop();
        Debug::Logger::getLogger()->setLevel(0);
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }

    // What dbp_printPacket writes at this log level.
    std::string printed(unsigned level, const dbp_packet* p)
    {
        std::remove(path.c_str());
        Debug::Logger* log = Debug::Logger::getLogger();
        EXPECT_EQ(nullptr, log->start(path.c_str(), level));
        log->setLevel(level);
        dbp_printPacket(p);
        log->stop();
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return withoutLoggerLines(all.str());
    }

    // The logger notes its own start and stop on lines with the usual
    // prefix; the packet's lines carry none.
    static std::string withoutLoggerLines(const std::string& text)
    {
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(at, end - at);
            bool own = line.find("(PID ") != std::string::npos &&
                       (line.find("Logging level set to") != std::string::npos ||
                        line.find("Logging stopped") != std::string::npos);
            if (!own) kept += line;
            at = end;
        }
        return kept;
    }

    std::string dir, path;
};

PacketPtr packet(char cls, char type, char replyClass, char replyType,
                 std::initializer_list<const char*> strings, unsigned extraDeclared = 0)
{
    PacketPtr p(dbp_returnPacket(cls, type, replyClass, replyType, 0, 0,
                                 static_cast<unsigned>(strings.size()) + extraDeclared));
    for (const char* s : strings) dbp_addStringArg(p.get(), s);
    return p;
}

TEST(PacketNames, LettersGiveTheirNamesOrUnknown)
{
    struct Case {
        char cls, type;
        const char *className, *typeName;
    };
    const Case cases[] = {
        {'A', 'y', "Admin", "ChallengeResponse"},
        {'A', 'c', "Admin", "Unknown"},
        {'B', 'U', "Archive", "Server UnZip file"},
        {'C', 'A', "Cache", "Abandon"},
        {'D', 'T', "Data", "ModuleLock"},
        {'F', 'Y', "File", "IndexList"},
        {'I', 'R', "Index", "Rename"},
        {'M', 'P', "Management", "Password"},
        {'M', 'R', "Management", "Unknown"},
        {'N', 'S', "Notify", "Shutdown"},
        {'0', '0', "None", "None"},
        {'0', 'X', "None", "Unknown"},
        {'Z', 'A', "Unknown", "Unknown"},
    };
    for (const Case& c : cases) {
        const char* className = nullptr;
        const char* typeName = nullptr;
        dbp_getClassAndType(c.cls, c.type, &className, &typeName);
        EXPECT_STREQ(c.className, className) << c.cls << c.type;
        EXPECT_STREQ(c.typeName, typeName) << c.cls << c.type;
    }
    dbp_setClientMode(true);  // the administration tool does not name Notify
    const char* className = nullptr;
    const char* typeName = nullptr;
    dbp_getClassAndType('N', 'P', &className, &typeName);
    dbp_setClientMode(false);
    EXPECT_STREQ("Unknown", className);
    EXPECT_STREQ("Unknown", typeName);
}

TEST_F(Printing, OneLineFormAtLevelTwo)
{
    PacketPtr p(dbp_errorPacket('F', 'O', "no such file"));
    p->connectionId = 4;
    p->sequence = 9;
    p->ack = 3;
    EXPECT_EQ("Id=4; Seq=9; Ack=3; Packet=Admin,Failure; Return=File,Open;\n", printed(2, p.get()));
}

TEST_F(Printing, LevelThreeAddsTheArgumentsWithSecretsMasked)
{
    PacketPtr p(dbp_returnPacket('M', 'P', '0', '0', 0, 0, 4));
    dbp_addStringArg(p.get(), "old-secret");
    dbp_addStringArg(p.get(), "new-secret");
    dbp_addIntegerArg(p.get(), -5);
    dbp_addInteger64Arg(p.get(), 1LL << 40);
    EXPECT_EQ(
        "Id=0; Seq=0; Ack=0; Packet=Management,Password;\n"
        " S(****************) S(new-secret) I(-5) L(1099511627776)\n",
        printed(3, p.get()));
}

TEST_F(Printing, DumpAtLevelsAboveThreeButNotAtFive)
{
    PacketPtr p(dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 3));
    p->connectionId = 2;
    p->sequence = 5;
    p->ack = 6;
    static char bytes[10];
    dbp_addDataArg(p.get(), 10, bytes, 0);
    dbp_addInteger64Arg(p.get(), -1);
    dbp_addStringArg(p.get(), "text");
    const std::string dump =
        "Packet connection id = 2; packet seq/ack numbers = 5/6\n"
        "\tClass = Admin; Type = Success; replying to Class = File; Type = Read;\n"
        "\tArguments:\n"
        "\t\tData:    10 bytes\n"
        "\t\tInteger64:  L(-1)\n"
        "\t\tString:  text\n"
        "\n";
    EXPECT_EQ(dump, printed(4, p.get()));
    EXPECT_EQ(dump, printed(6, p.get()));
    EXPECT_EQ("", printed(5, p.get()));
    EXPECT_EQ("", printed(1, p.get()));

    PacketPtr bare(dbp_returnPacket('A', 'C', '0', '0', 0, 0, 0));
    EXPECT_EQ(
        "Packet connection id = 0; packet seq/ack numbers = 0/0\n"
        "\tClass = Admin; Type = Connect;\n"
        "\tNo args\n\n",
        printed(4, bare.get()));
    EXPECT_EQ("Null packet\n", printed(4, nullptr));
}

TEST_F(Printing, MissingArgumentsAreFlaggedInTheOneLineForm)
{
    PacketPtr p = packet('F', 'O', '0', '0', {"/a"}, 1);
    EXPECT_EQ("Id=0; Seq=0; Ack=0; Packet=File,Open;\nERROR - Wrong number of args\n",
              printed(2, p.get()));
    EXPECT_NE(std::string::npos, printed(3, p.get()).find("ERROR - Wrong number of args\n"));
    EXPECT_EQ(std::string::npos, printed(4, p.get()).find("ERROR"));
}

TEST_F(Printing, SecretsNeverReachTheLogAtAnyLevel)
{
    struct Case {
        PacketPtr p;
        std::string secret;  // must not appear
        std::string shown;   // must appear
    };
    Case cases[] = {
        {packet('M', 'A', '0', '0', {"admin-pw", "plain-a"}), "admin-pw", "plain-a"},
        {packet('M', 'P', '0', '0', {"old-pw", "plain-b"}), "old-pw", "plain-b"},
        {packet('N', 'P', '0', '0', {"plain-c", "plain-d", "progress-key"}), "progress-key",
         "plain-d"},
        {packet('N', 'S', '0', '0', {"shut-key", "shut-answer", "plain-e"}), "shut-", "plain-e"},
        {packet('A', 'y', '0', '0', {"plain-f", "the-answer"}), "the-answer", "plain-f"},
    };
    for (Case& c : cases) {
        for (unsigned level : {3u, 4u, 20u}) {
            std::string text = printed(level, c.p.get());
            EXPECT_EQ(std::string::npos, text.find(c.secret)) << text;
            EXPECT_NE(std::string::npos, text.find(c.shown)) << text;
            EXPECT_NE(std::string::npos, text.find("****************")) << text;
        }
    }
    // A reply that answers a password request prints in full.
    PacketPtr reply = packet('A', 'F', 'M', 'P', {"password refused"});
    EXPECT_NE(std::string::npos, printed(3, reply.get()).find("password refused"));
}

}  // namespace
