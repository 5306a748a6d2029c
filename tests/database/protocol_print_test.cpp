// Names of the packet letters and the log form of a packet, read back from a
// real log file.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "database/protocol.h"
#include "general/debug.h"

using namespace KorvadProtocol;

namespace {

// Lets a unique_ptr release packets through dbp_destroyPacket, so a failed assertion that leaves
// the test early still frees them.
struct PacketDeleter {
    void operator()(dbp_packet* p) const { dbp_destroyPacket(p); }
};
using PacketPtr = std::unique_ptr<dbp_packet, PacketDeleter>;

class Printing : public ::testing::Test {
protected:
    // Each test gets its own directory, so a log from another test or another run cannot be read
    // by mistake.
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/korva_print_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        path = dir + "/log";
    }
    void TearDown() override
    {
        Debug::Logger::getLogger()->stop();
        // The logger is shared by the whole process, so its level goes back to 0 for the tests
        // that follow.
        Debug::Logger::getLogger()->setLevel(0);
        std::remove(path.c_str());
        // rmdir takes only an empty directory, so the log file has to be removed first.
        rmdir(dir.c_str());
    }

    // What dbp_printPacket writes at this log level.
    std::string printed(unsigned level, const dbp_packet* p)
    {
        // Starts from no file, so text from an earlier call cannot appear in this result.
        std::remove(path.c_str());
        Debug::Logger* log = Debug::Logger::getLogger();
        EXPECT_EQ(nullptr, log->start(path.c_str(), level));
        log->setLevel(level);
        dbp_printPacket(p);
        // Stopping comes before reading, so that the whole print is in the file when it is opened.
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
            // Steps past the newline so that it stays with its line; a last line without one runs
            // to the end of the text. For "ab\ncd" the pieces are "ab\n", ending at 3, and "cd",
            // ending at 5.
            end = end == std::string::npos ? text.size() : end + 1;
            std::string line = text.substr(at, end - at);
            // Both the prefix and one of the two phrases must be present. Packet text that holds
            // just one of them is therefore kept.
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

// Declares as many arguments as there are strings plus extraDeclared. With extraDeclared above 0
// the packet stays incomplete, which the test of missing arguments uses.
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
    // The type letter is read within its class: R is Rename under Index but Unknown under
    // Management, and A has no name at all under the unknown class Z.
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
    // The mode belongs to the process and not to a packet, so it is switched back before anything
    // else is checked.
    dbp_setClientMode(false);
    EXPECT_STREQ("Unknown", className);
    EXPECT_STREQ("Unknown", typeName);
}

TEST_F(Printing, OneLineFormAtLevelTwo)
{
    // Builds an Admin Failure whose reply letters are F and O. Those letters produce the Return
    // part of the line; the message, being an argument, does not show at level 2.
    PacketPtr p(dbp_errorPacket('F', 'O', "no such file"));
    p->connectionId = 4;
    p->sequence = 9;
    p->ack = 3;
    EXPECT_EQ("Id=4; Seq=9; Ack=3; Packet=Admin,Failure; Return=File,Open;\n", printed(2, p.get()));
}

TEST_F(Printing, LevelThreeAddsTheArgumentsWithSecretsMasked)
{
    // In a Management Password packet only the first string is masked, so the second one prints in
    // clear. The shift in the last argument gives 1099511627776, a value too large for 32 bits.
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
    // Static because the packet keeps a pointer to the bytes and does not own them. The dump gives
    // their count, never their content.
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
    // Levels 1 and 5 print nothing at all, while 4 and 6 give the same dump. A caller cannot
    // assume that a higher level always shows more.
    EXPECT_EQ("", printed(5, p.get()));
    EXPECT_EQ("", printed(1, p.get()));

    // Reply letters of '0' leave out the "replying to" part, and a declared count of zero gives
    // "No args" in place of the argument list.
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
    // Declares two arguments but holds one.
    PacketPtr p = packet('F', 'O', '0', '0', {"/a"}, 1);
    EXPECT_EQ("Id=0; Seq=0; Ack=0; Packet=File,Open;\nERROR - Wrong number of args\n",
              printed(2, p.get()));
    EXPECT_NE(std::string::npos, printed(3, p.get()).find("ERROR - Wrong number of args\n"));
    // The dump form lists what is there and does not flag the shortfall.
    EXPECT_EQ(std::string::npos, printed(4, p.get()).find("ERROR"));
}

TEST_F(Printing, SecretsNeverReachTheLogAtAnyLevel)
{
    struct Case {
        PacketPtr p;
        std::string secret;  // must not appear
        std::string shown;   // must appear
    };
    // The masked position depends on class and type: the first string for M/A and M/P, the third
    // for N/P, the first two for N/S and the second for A/y. The secret "shut-" is the common
    // start of both N/S secrets, so one search covers the two.
    Case cases[] = {
        {packet('M', 'A', '0', '0', {"admin-pw", "plain-a"}), "admin-pw", "plain-a"},
        {packet('M', 'P', '0', '0', {"old-pw", "plain-b"}), "old-pw", "plain-b"},
        {packet('N', 'P', '0', '0', {"plain-c", "plain-d", "progress-key"}), "progress-key",
         "plain-d"},
        {packet('N', 'S', '0', '0', {"shut-key", "shut-answer", "plain-e"}), "shut-", "plain-e"},
        {packet('A', 'y', '0', '0', {"plain-f", "the-answer"}), "the-answer", "plain-f"},
    };
    for (Case& c : cases) {
        // Level 3 gives the one-line form with arguments, 4 and 20 give the dump. Level 5 is left
        // out because it prints nothing, and the search for the plain text would fail.
        for (unsigned level : {3u, 4u, 20u}) {
            std::string text = printed(level, c.p.get());
            EXPECT_EQ(std::string::npos, text.find(c.secret)) << text;
            EXPECT_NE(std::string::npos, text.find(c.shown)) << text;
            // The mask itself must appear. Without this check, a print that silently left the
            // argument out would pass as well.
            EXPECT_NE(std::string::npos, text.find("****************")) << text;
        }
    }
    // A reply that answers a password request prints in full.
    PacketPtr reply = packet('A', 'F', 'M', 'P', {"password refused"});
    // Masking goes by the packet's own letters, A and F here. The reply letters M and P name the
    // request being answered and hide nothing.
    EXPECT_NE(std::string::npos, printed(3, reply.get()).find("password refused"));
}

// Every argument kind, at every form, and a reply of many names: the text
// is the same byte for byte whichever way the print is put together.
TEST_F(Printing, EveryFormByteForByteInATableOfPackets)
{
    static char bytes[7];
    PacketPtr mixed(dbp_returnPacket('A', 'S', 'F', 'H', 0, 0, 6));
    mixed->connectionId = -3;
    mixed->sequence = 2147483647;
    mixed->ack = 0;
    dbp_addDataArg(mixed.get(), 7, bytes, 0);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value cannot
    // be formed by negating a literal. The next line does the same for 64 bits.
    dbp_addIntegerArg(mixed.get(), -2147483647 - 1);
    dbp_addInteger64Arg(mixed.get(), -9223372036854775807LL - 1);
    // The percent signs must come out unchanged, which shows that argument text is not used as a
    // format string.
    dbp_addStringArg(mixed.get(), "a name; with % signs %s %d");
    dbp_addStringArg(mixed.get(), "");
    dbp_addIntegerArg(mixed.get(), 0);
    // Reaches the sixth argument and changes its kind after it was added. The one-line form skips
    // it, while the dump reports an unknown argument type.
    mixed->firstArg->next->next->next->next->next->kind = 'Q';  // a kind with no form

    // The one-line arguments come to about 1.3 million bytes, so a print that relied on a buffer
    // of modest fixed size would be cut short or split.
    const int names = 100000;
    PacketPtr large(dbp_returnPacket('A', 'S', 'F', 'H', 0, 0, names));
    large->connectionId = 11;
    large->sequence = 12;
    large->ack = 13;
    std::string largeLine = "Id=11; Seq=12; Ack=13; Packet=Admin,Success; Return=File,DirList;\n";
    std::string largeDump =
        "Packet connection id = 11; packet seq/ack numbers = 12/13\n"
        "\tClass = Admin; Type = Success; replying to Class = File; Type = DirList;\n"
        "\tArguments:\n";
    std::string largeArgs;
    for (int i = 0; i < names; ++i) {
        const std::string name = "n" + std::to_string(i) + ".dt";
        // The name goes out of scope at the end of each round, so the packet has to hold its own
        // copy.
        dbp_addStringArg(large.get(), name.c_str());
        largeArgs += " S(" + name + ")";
        largeDump += "\t\tString:  " + name + "\n";
    }
    largeDump += "\n";

    PacketPtr secret = packet('M', 'A', '0', '0', {"pw", "x"});

    // Borrows its packet; the owning pointers above have to outlive the table.
    struct Case {
        const dbp_packet* p;
        unsigned level;
        std::string text;
    };
    const Case cases[] = {
        {mixed.get(), 2,
         "Id=-3; Seq=2147483647; Ack=0; Packet=Admin,Success; Return=File,DirList;\n"},
        {mixed.get(), 3,
         "Id=-3; Seq=2147483647; Ack=0; Packet=Admin,Success; Return=File,DirList;\n"
         " D(7) I(-2147483648) L(-9223372036854775808) S(a name; with % signs %s %d) S()\n"},
        {mixed.get(), 4,
         "Packet connection id = -3; packet seq/ack numbers = 2147483647/0\n"
         "\tClass = Admin; Type = Success; replying to Class = File; Type = DirList;\n"
         "\tArguments:\n"
         "\t\tData:    7 bytes\n"
         "\t\tInteger: -2147483648\n"
         "\t\tInteger64:  L(-9223372036854775808)\n"
         "\t\tString:  a name; with % signs %s %d\n"
         "\t\tString:  \n"
         "\t\tUnknown argument type\n"
         "\n"},
        {secret.get(), 3,
         "Id=0; Seq=0; Ack=0; Packet=Management,Authorize;\n S(****************) S(x)\n"},
        {secret.get(), 20,
         "Packet connection id = 0; packet seq/ack numbers = 0/0\n"
         "\tClass = Management; Type = Authorize;\n"
         "\tArguments:\n"
         "\t\tString:  ****************\n"
         "\t\tString:  x\n"
         "\n"},
        {large.get(), 1, ""},
        {large.get(), 2, largeLine},
        {large.get(), 3, largeLine + largeArgs + "\n"},
        {large.get(), 5, ""},
        {large.get(), 6, largeDump},
    };
    for (const Case& c : cases) {
        const std::string text = printed(c.level, c.p);
        EXPECT_EQ(c.text.size(), text.size()) << "level " << c.level;
        // Compared inside EXPECT_TRUE, with at most 400 characters shown on failure, because
        // EXPECT_EQ would print both texts in full, more than a million characters each.
        EXPECT_TRUE(c.text == text) << "level " << c.level << "\n" << text.substr(0, 400);
    }
}

// A line another thread logs while a packet of many arguments prints lands
// before or after the print, never inside it.
TEST_F(Printing, AnotherThreadsLinesNeverLandInsideAPrint)
{
    const int names = 20000;
    PacketPtr large(dbp_returnPacket('A', 'S', 'F', 'H', 0, 0, names));
    std::string args;
    for (int i = 0; i < names; ++i) {
        const std::string name = "n" + std::to_string(i);
        dbp_addStringArg(large.get(), name.c_str());
        args += " S(" + name + ")";
    }
    std::remove(path.c_str());
    Debug::Logger* log = Debug::Logger::getLogger();
    ASSERT_EQ(nullptr, log->start(path.c_str(), 3));
    std::atomic<bool> stop(false);
    std::atomic<int> written(0);
    // Keeps writing until told to stop, so its lines compete with the packet prints for the log.
    // The counter tells the main thread that writing has begun, and the prints wait for that.
    std::thread other([&] {
        while (!stop) {
            log->writeContinued(1, "<other>\n");
            ++written;
        }
    });
    while (written == 0) std::this_thread::yield();
    for (int round = 0; round < 5; ++round) dbp_printPacket(large.get());
    stop = true;
    // The other thread must be finished before the logger is stopped, so that it does not write to
    // a log that is being closed.
    other.join();
    log->stop();
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::string whole =
        "Id=0; Seq=0; Ack=0; Packet=Admin,Success; Return=File,DirList;\n" + args + "\n";
    size_t at = 0;
    for (int round = 0; round < 5; ++round) {
        // "Id=0;" occurs once in each print and not in "<other>", so it marks the start of a print
        // wherever the other lines fall.
        at = text.find("Id=0;", at);
        ASSERT_NE(std::string::npos, at) << "print " << round;
        // Compares one unbroken stretch as long as a whole print. A foreign line inside it would
        // shift the rest and make the texts differ.
        EXPECT_EQ(0, text.compare(at, whole.size(), whole)) << "print " << round << " was split";
        // Moves past this start so that the next search finds the following print.
        at += 1;
    }
}

}  // namespace
