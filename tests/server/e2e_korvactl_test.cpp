// End to end: the built korvactl run as a child against a real korvad.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "general/SslEnvFactory.h"
#include "general/ipc.h"
#include "support/file_requests.h"
#include "support/korvactl_run.h"
#include "support/korvad_fixture.h"

namespace {

using namespace filetest;
using korvatest::buildPacket;
using korvatest::exchange;
using korvatest::Packet;

// Counts the lines of text that begin with prefix. "-I- a\nb\n-I- c" with the prefix "-I- " gives
// 2; the last line counts without a newline, and empty text gives 0.
int countLines(const std::string& text, const std::string& prefix)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // For a last line without a newline, end becomes the text's size and the next start lies
        // one past it, which ends the loop.
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        at = end + 1;
    }
    return n;
}

// All tests of the suite share one server, so what a test stores there is seen by those that run
// after it. Each test expects the password to be "pw" and has to leave it so.
class KorvactlE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A failure in here is kept in startError instead of asserted, and SetUp then fails each
        // test with that text and the server's log.
        server = new KorvadServer;
        startError = server->start({}, {"RECTIMEOUT=1"});
        if (startError.empty()) startError = server->setCurrentDataFormat();
        if (!startError.empty()) return;
        // A first password, set at once as the README says.
        const ToolRun set = korvactl({"-data", target(), "-newpassword", "pw"});
        if (set.status != 0) startError = "password: " + set.output;
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_EQ(startError, "") << (server ? server->log() : ""); }
    // korvactl takes its server as port, then @, then host.
    static std::string target() { return std::to_string(server->port()) + "@127.0.0.1"; }

    inline static KorvadServer* server = nullptr;
    inline static std::string startError;
};

TEST_F(KorvactlE2E, ListsUsersAndLocks)
{
    DbClient holder;
    ASSERT_EQ(server->connect(holder, "holder"), "");
    ASSERT_TRUE(lock(holder, 'L', "/some/lock", 1).ok());
    // The line count below is exact, so a session or lock left on the shared server by another
    // test would break it.
    const ToolRun run = korvactl({"-data", target(), "-P", "pw", "-userlist", "-locklist"});
    EXPECT_EQ(run.status, 0) << run.output;
    // The holder and korvactl's own session, then the one lock.
    EXPECT_EQ(countLines(run.output, "-I- KORVACTL: "), 3) << run.output;
    EXPECT_NE(run.output.find(":holder@localhost\n"), std::string::npos) << run.output;
    // The search starts at the colon because the text before it differs from run to run.
    EXPECT_NE(run.output.find(":/some/lock:1:1:acquired\n"), std::string::npos) << run.output;
    holder.disconnect();
}

TEST_F(KorvactlE2E, PasswordSources)
{
    const ToolRun wrong = korvactl({"-data", target(), "-P", "nope", "-userlist"});
    // Exit 2 goes with an operation that failed, here with its "-F-" line; mistakes in the options
    // themselves give exit 1.
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.output, "-F- KORVACTL: Authorize operation failed : Invalid password\n");
    // No -password: the environment, else the empty password.
    EXPECT_EQ(korvactl({"-data", target(), "-userlist"}, {"KORVACTL_PASSWORD=pw"}).status, 0);
    // Nothing names a password here, so the empty one is tried, and the server, whose password is
    // "pw", refuses it.
    EXPECT_EQ(korvactl({"-data", target(), "-userlist"}).status, 2);
    // "-" reads it from the terminal, here standard input.
    const ToolRun typed = korvactl({"-data", target(), "-P", "-", "-userlist"}, {}, "pw\n");
    EXPECT_EQ(typed.status, 0) << typed.output;
    // A new password typed, then used.
    EXPECT_EQ(korvactl({"-data", target(), "-P", "pw", "-p", "-", "-userlist"}, {}, "pw2\n").status,
              0);
    // The password goes from pw to pw2 in the run above and back to pw in this one. The way back
    // is needed, because the other tests on this server log in with pw.
    EXPECT_EQ(korvactl({"-data", target(), "-P", "pw2", "-p", "pw", "-userlist"}).status, 0);
    // Once the change back is made, pw2 must no longer be accepted.
    EXPECT_EQ(korvactl({"-data", target(), "-P", "pw2", "-userlist"}).status, 2);
}

TEST_F(KorvactlE2E, CommandLineErrors)
{
    // An unknown option: exit 1 before anything is sent.
    const ToolRun unknown =
        korvactl({"-data", target(), "-P", "pw", "-userlist", "-nosuch", "-locklist"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.output.find("-nosuch"), std::string::npos) << unknown.output;
    // -userlist stands before the unknown option and is valid, yet no information line appears:
    // the whole command line is read before the first operation runs.
    EXPECT_EQ(countLines(unknown.output, "-I- "), 0) << unknown.output;

    // Both halves of a pair: the Error line, the other operations, exit 1.
    const ToolRun pair =
        korvactl({"-data", target(), "-P", "pw", "-dcnEnable", "-dcnDisable", "-dcnInfo"});
    // Neither half of the pair is carried out, but -dcnInfo still is. The exit status stays 1
    // although that later operation succeeds.
    EXPECT_EQ(pair.status, 1);
    EXPECT_EQ(pair.output,
              "-E- KORVACTL: Error in command line parameters.\n"
              "-I- KORVACTL: Data Change Notifications are currently disabled.\n");

    const ToolRun none = korvactl({"-data", target()});
    // Having nothing to do is fatal and gives exit 2, unlike the faulty options above with their
    // 1.
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.output, "-F- KORVACTL: No operation specified\n");
    // TLS settings never fall back to plain TCP.
    const ToolRun tls =
        korvactl({"-data", target(), "-P", "pw", "-userlist"}, {"keyDB=/tmp/none.kdb"});
    // keyDB names a file that is not there. The run must stop at that, so the valid password and
    // -userlist bring no information line.
    EXPECT_EQ(tls.status, 2);
    EXPECT_EQ(countLines(tls.output, "-I- "), 0) << tls.output;
    // The exception's brief text: no class name, source position or version.
    EXPECT_EQ(tls.output,
              "-F- KORVACTL: Unknown operation failed : FATAL EXCEPTION: HCNit "
              "SslValidateConfig:KDBexist failed: The secure connection attempt failed.\n\nThe "
              "keyring file could not be found.\n(HCNit key file=/tmp/none.kdb)\n");
}

// Each switch alone is stored for the next start, and the summary says so:
// with a broker and channel stored, "True" while notifications are off is a
// restart pending, "False" is not.
TEST_F(KorvactlE2E, EachNotificationSwitchAloneIsStoredAndSummarised)
{
    // Broker and channel are both stored first, so that after -dcnEnable a restart is the one
    // thing left for the summary to report.
    const ToolRun where = korvactl({"-data", target(), "-P", "pw", "-dcnBrokerUri",
                                    "amqp://127.0.0.1:1", "-dcnChannelName", "changes"});
    ASSERT_EQ(where.status, 0) << where.output;
    const struct {
        const char* option;
        const char* line;
        // The text the server holds for dcnEnabled after the step, compared exactly, including its
        // capital letter.
        const char* stored;
        const char* summary;
    } steps[] = {
        {"-dcnEnable",
         "Data Change Notifications have been enabled. This will require a server restart to take "
         "effect.",
         "True",
         "-I- KORVACTL: Data Change Notifications are currently disabled.\n"
         "There is a server restart pending.\n"},
        {"-dcnDisable",
         "Data Change Notifications have been disabled. This will require a server restart to take "
         "effect.",
         "False", "-I- KORVACTL: Data Change Notifications are currently disabled.\n"},
    };
    // A session of the test's own reads the option from the server, so the check does not rest on
    // what korvactl prints.
    DbClient reader;
    ASSERT_EQ(server->connect(reader, "reader"), "");
    // Enable runs before disable, which leaves dcnEnabled at False on the shared server.
    // CommandLineErrors compares the -dcnInfo output exactly and has no pending restart in it.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.option);
        const ToolRun set = korvactl({"-data", target(), "-P", "pw", step.option});
        EXPECT_EQ(set.status, 0) << set.output;
        EXPECT_EQ(set.output, std::string("-I- KORVACTL: ") + step.line + "\n");
        EXPECT_EQ(korvatest::serverOption(reader, "dcnEnabled"), step.stored);
        const ToolRun info = korvactl({"-data", target(), "-P", "pw", "-dcnInfo"});
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(info.output, step.summary);
    }
    reader.disconnect();
}

TEST_F(KorvactlE2E, PortNumbers)
{
    // The limits are tried from both sides: 128 is refused and 129 accepted, 65535 accepted and
    // 65536 refused. 65666 is there because cut to 16 bits it would be 65666 - 65536 = 130, which
    // lies inside the range; it must be refused as it was typed. The rest have the host or the
    // port left out.
    struct Case {
        const char* value;
        const char* output;  // "" when the value is accepted
    } cases[] = {
        {"128@127.0.0.1", "-F- KORVACTL: Illegal port number '128'\n"},
        {"129@127.0.0.1", ""},
        {"65535@127.0.0.1", ""},
        {"65536@127.0.0.1", "-F- KORVACTL: Illegal port number '65536'\n"},
        {"65666@127.0.0.1", "-F- KORVACTL: Illegal port number '65666'\n"},
        {"4000@", "-F- KORVACTL: Illegal hostname in '4000@'\n"},
        {"4000", "-F- KORVACTL: Illegal hostname in '4000'\n"},
        {"@127.0.0.1", "-F- KORVACTL: server port number not specified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ToolRun run = korvactl({"-data", c.value, "-userlist"});
        // Refused and accepted ports both end with exit 2, as no server answers at the accepted
        // ones. Only the message tells the two apart.
        EXPECT_EQ(run.status, 2);
        if (*c.output)
            EXPECT_EQ(run.output, c.output);
        else  // accepted: nobody listens there
            EXPECT_EQ(run.output, "-F- KORVACTL: Connect operation failed : Server not found\n");
    }
}

TEST_F(KorvactlE2E, OutfileTakesTheMessages)
{
    const std::string path = server->home() + "/korvactl.out";
    // Old text is put in the file first, to show that a run replaces the contents and does not add
    // to them.
    spit(path, "old contents\n");
    // "x" is no session number, and -killprocess with it neither fails the run nor adds a line, so
    // the file holds the one message of -ernInfo.
    const ToolRun run = korvactl(
        {"-data", target(), "-P", "pw", "-outfile", path, "-ernInfo", "-killprocess", "x"});
    EXPECT_EQ(run.status, 0) << run.output;
    // With an output file nothing is left for the console, neither messages nor errors.
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(slurp(path),
              "-I- KORVACTL: External Relationship Notifications are currently disabled.\n");
    // A failure goes there too.
    const ToolRun failed = korvactl({"-data", target(), "-P", "bad", "-o", path, "-userlist"});
    EXPECT_EQ(failed.status, 2);
    // The message of the first run is gone: each run starts the file anew, and -o does the same as
    // -outfile.
    EXPECT_EQ(slurp(path), "-F- KORVACTL: Authorize operation failed : Invalid password\n");
}

TEST_F(KorvactlE2E, SessionsLogLevelAndRegisteredServer)
{
    DbClient victim;
    // Set before the kill, since the exchange after it has to come back without a reply.
    victim.setReconnectPolicy(1, 10);
    ASSERT_EQ(server->connect(victim, "victim"), "");
    const std::string id = std::to_string(victim.connectionId());
    // -killprocess stands before -userlist here, yet the list still shows the victim: the order of
    // the operations is the tool's own, not that of the command line.
    ToolRun run = korvactl(
        {"-data", target(), "-P", "pw", "-killprocess", id, "-serverLogging", "1", "-userlist"});
    EXPECT_EQ(run.status, 0) << run.output;
    // Users runs first: the victim is still listed, then ended.
    EXPECT_NE(run.output.find(id + ":victim@"), std::string::npos) << run.output;
    // No reply at all is the sign that the session was ended; an error reply would mean it still
    // lives.
    EXPECT_FALSE(korvatest::exchange(victim, buildPacket('M', 'C', {})));

    run = korvactl({"-data", target(), "-P", "pw", "-vqmServer"});
    // Until a location has been set the option does not exist on the server, and the tool reports
    // that as a failed operation.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output,
              "-F- KORVACTL: display registered VQM server operation failed : No such option\n");
    DbClient setter;
    ASSERT_EQ(server->connect(setter, "setter"), "");
    // setServerOption returns an error text, so nullptr is success. The tool then shows the
    // location that this other session stored.
    ASSERT_EQ(setter.setServerOption("vqmServerLocation", "vqm.example:7000"), nullptr);
    run = korvactl({"-data", target(), "-P", "pw", "-vqmServer"});
    EXPECT_EQ(run.output, "-I- KORVACTL: vqm.example:7000\n");
    setter.disconnect();
}

TEST_F(KorvactlE2E, UnlockTakesTheWholeName)
{
    DbClient holder;
    ASSERT_EQ(server->connect(holder, "holder"), "");
    ASSERT_TRUE(lock(holder, 'L', "/a lock with blanks", 1).ok());
    // The value is the session's number, a colon and the lock's name. The name holds blanks, so an
    // unlock that stopped at the first blank would look for "/a" and leave the lock in place.
    const std::string value = std::to_string(holder.connectionId()) + ":/a lock with blanks";
    const ToolRun run = korvactl({"-data", target(), "-P", "pw", "-unlock", value});
    EXPECT_EQ(run.status, 0) << run.output;
    // The list comes before the unlock in a run: ask in a second one.
    const ToolRun list = korvactl({"-data", target(), "-P", "pw", "-locklist"});
    // One word from the name is enough to search for, as no other lock here contains it.
    EXPECT_EQ(list.output.find("blanks"), std::string::npos) << list.output;
    holder.disconnect();
}

// Each setting option, end to end: the line korvactl prints and the setting
// the server then holds.
TEST_F(KorvactlE2E, SettingOptionsPrintTheirLineAndChangeTheSetting)
{
    // Where an option has an opposite, the one that turns it on comes first and the other right
    // after. Each row so changes what the row before it left, and the shared server ends with the
    // setting off.
    const struct {
        // A vector, since some options take a value and others stand alone.
        std::vector<std::string> options;
        const char* line;
        const char* setting;
        // Compared as exact text: the notification settings are stored as "True" and "False", the
        // authentication ones as "true" and "false".
        const char* value;
    } rows[] = {
        {{"-dcnBrokerUri", "amqp://broker.example:5672"},
         "The Broker URI for Data Change Notifications has been changed. This will require a "
         "server restart to take effect.",
         "dcnBrokerUri",
         "amqp://broker.example:5672"},
        {{"-dcnChannelName", "changes"},
         "The Channel Name for Data Change Notifications has been changed. This will require a "
         "server restart to take effect.",
         "dcnChannelName",
         "changes"},
        {{"-ernEnable"},
         "External Relationship Notifications have been enabled. This will require a server "
         "restart to take effect.",
         "ernEnabled",
         "True"},
        {{"-ernDisable"},
         "External Relationship Notifications have been disabled. This will require a server "
         "restart to take effect.",
         "ernEnabled",
         "False"},
        {{"-mvxUserFilterLimit", "250"},
         "The filter limit for QOJ user searches has been changed.",
         "mvxUserFilterLimit",
         "250"},
        {{"-mvxGroupFilterLimit", "75"},
         "The filter limit for QOJ group searches has been changed.",
         "mvxGroupFilterLimit",
         "75"},
        {{"-urlPrefix", "https://web.example/korva"},
         "The URL prefix has been changed.",
         "urlPrefix",
         "https://web.example/korva"},
        {{"-tomcatTimeout", "90"}, "The Tomcat timeout has been changed.", "tomcatTimeout", "90"},
        {{"-useCardAuthentication"},
         "Card Authentication has been enabled.",
         "useCardAuthentication",
         "true"},
        {{"-doNotUseCardAuthentication"},
         "Card Authentication has been disabled.",
         "useCardAuthentication",
         "false"},
        {{"-useOSUserAuthentication"},
         "OS User Authentication has been enabled.",
         "useOSUserAuthentication",
         "true"},
        {{"-doNotUseOSUserAuthentication"},
         "OS User Authentication has been disabled.",
         "useOSUserAuthentication",
         "false"},
        {{"-kfpHost", "kfp.example"}, "KFP host has been set", "kfpHost", "kfp.example"},
        {{"-kfpPort", "8443"}, "KFP port has been set", "kfpPort", "8443"},
        {{"-kfpProtocol", "https"}, "KFP protocol has been set", "kfpProtocol", "https"},
    };
    // One session stays open over all rows, so each check also shows that it sees a change made by
    // another session.
    DbClient reader;
    ASSERT_EQ(server->connect(reader, "reader"), "");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.options[0]);
        std::vector<std::string> args = {"-data", target(), "-P", "pw"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const ToolRun run = korvactl(args);
        EXPECT_EQ(run.status, 0) << run.output;
        // The whole output is compared, so a row also fails if its option prints anything besides
        // its one line.
        EXPECT_EQ(run.output, std::string("-I- KORVACTL: ") + row.line + "\n");
        EXPECT_EQ(korvatest::serverOption(reader, row.setting), row.value);
    }
    reader.disconnect();
}

// A server of protocol 9.1, as an older korvad is: it accepts one client,
// answers its Connect, Authorize and Disconnect with success, and keeps the
// class and type of every request.  No korvad of today can be one.
class OlderServer {
public:
    // The thread is started in the constructor's body, when all members exist; serve() uses
    // requests_, which is declared after thread_.
    explicit OlderServer(int minor) : minor_(minor)
    {
        port_ = korvatest::freeLoopbackPort();
        // Without a listening socket no thread is started. requests() then returns an empty text,
        // and the destructor has nothing to join.
        if (ipcServerSocket(SSL::SslEnvFactory::getInstance(), port_, &listener_, true)) return;
        thread_ = std::thread([this]() { serve(); });
    }
    ~OlderServer()
    {
        // The join must come before the listener is deleted, because serve() may still be using
        // it. A std::thread destroyed while joinable would also end the whole program.
        if (thread_.joinable()) thread_.join();
        ipcDeleteAndNull(&listener_);
    }
    std::string target() const { return std::to_string(port_) + "@127.0.0.1"; }
    // "Ac Ma AD": the requests in the order they came.
    std::string requests()
    {
        // Waiting for the thread makes requests_ complete and lets it be read without a lock. A
        // second call finds nothing to join and returns the same text.
        if (thread_.joinable()) thread_.join();
        return requests_;
    }

private:
    // Runs on the thread: takes one client, then reads, notes and answers its requests in turn
    // until a Disconnect, a receive error or the time limit.
    void serve()
    {
        if (ipcAccept(listener_)) return;
        IPC* client = ipcGetServerClient(listener_);
        // One limit of 30 seconds for the whole session, not for each request, so a client that
        // falls silent cannot hold up the join for good.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int sequence = 0;
        for (;;) {
            KorvadProtocol::dbp_packet* request = nullptr;
            const char* e = nullptr;
            // The receive call returns this text when no data has come yet, so it alone is tried
            // again. Any other error leaves the loop at once and ends the session below.
            do {
                e = KorvadProtocol::dbp_receivePacket(client, &request);
            } while (e && std::strcmp(e, "Data not ready at TCP/IP socket") == 0 &&
                     std::chrono::steady_clock::now() < end);
            if (e || !request) break;
            // Class and type are appended as two characters, with a blank before each pair but the
            // first.
            requests_ += std::string(requests_.empty() ? "" : " ") + request->packetClass +
                         request->packetType;
            const bool connect = request->packetClass == 'A' &&
                                 (request->packetType == 'a' || request->packetType == 'A');
            const bool challengeForm = request->packetType == 'a';
            // The argument count must match what is added below: a connect of type 'a' gets 5,
            // type 'A' gets 4 (number, 9, minor and version text), and other requests get 0.
            KorvadProtocol::dbp_packet* reply =
                KorvadProtocol::dbp_successPacket(request, connect ? (challengeForm ? 5 : 4) : 0);
            if (connect) {
                KorvadProtocol::dbp_addIntegerArg(reply, kId);
                KorvadProtocol::dbp_addIntegerArg(reply, 9);
                // The minor number decides what korvactl may ask for. With minor_ 1 the version
                // goes out as 9 and 1 and again as the text "9.1".
                KorvadProtocol::dbp_addIntegerArg(reply, minor_);
                KorvadProtocol::dbp_addStringArg(reply, ("9." + std::to_string(minor_)).c_str());
                if (challengeForm) KorvadProtocol::dbp_addStringArg(reply, "");
            }
            reply->connectionId = kId;
            // The connect reply has sequence 0 and the later ones count up from 1. For "Aa MA AD"
            // the replies carry 0, 1 and 2.
            reply->sequence = connect ? 0 : ++sequence;
            // Acknowledges the request by naming the sequence number expected next.
            reply->ack = request->sequence + 1;
            // Noted now, as the request is destroyed before the loop decides whether to end. The
            // Disconnect is still answered first.
            const bool disconnect = request->packetClass == 'A' && request->packetType == 'D';
            KorvadProtocol::dbp_sendPacket(reply, client);
            KorvadProtocol::dbp_destroyPacket(reply);
            KorvadProtocol::dbp_destroyPacket(request);
            if (disconnect) break;
        }
        // Only the client's connection is closed here; the listener belongs to the destructor.
        ipcDelete(client);
    }

    static constexpr int kId = 7;
    int minor_;
    unsigned short port_ = 0;
    IPC* listener_ = nullptr;
    std::thread thread_;
    std::string requests_;
};

// A server of protocol 9.0 or 9.1 cannot take a log level: the tool says so
// and sends nothing for it; one of 9.2 gets the request.
TEST(KorvactlOlderServer, TheLogLevelIsNotAskedOfAServerOfProtocolNineZeroOrOne)
{
    for (int minor : {0, 1}) {
        SCOPED_TRACE(minor);
        // A new server for each version, since one of them serves a single client and then is
        // done.
        OlderServer server(minor);
        const ToolRun run = korvactl({"-data", server.target(), "-P", "pw", "-serverLogging", "5"});
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_EQ(run.output,
                  "-F- KORVACTL: set server log level operation failed : Incompatible version: "
                  "database server does not support this operation\n");
        // Connect, Authorize and Disconnect, with nothing in between: the version from the connect
        // reply is enough to refuse, and the session is still closed in the regular way.
        EXPECT_EQ(server.requests(), "Aa MA AD");
    }
    // From 9.2 on it is sent.
    OlderServer server(2);
    const ToolRun run = korvactl({"-data", server.target(), "-P", "pw", "-serverLogging", "5"});
    EXPECT_EQ(run.status, 0) << run.output;
    // MB is the log level request, the one thing that differs from the runs against 9.0 and 9.1.
    EXPECT_EQ(server.requests(), "Aa MA MB AD");
}

// Kill server runs after every other operation: the setting is stored.
TEST(KorvactlKill, SettingsBeforeTheServerStops)
{
    // A server of its own, because this test stops it. It has no password set, so korvactl is run
    // without -P.
    KorvadServer server;
    ASSERT_EQ(server.start(), "");
    const std::string target = std::to_string(server.port()) + "@127.0.0.1";
    // -killserver is given first on purpose: if it ran in that order, the setting after it would
    // find no server.
    const ToolRun run = korvactl({"-data", target, "-killserver", "-useCardAuthentication"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "-I- KORVACTL: Card Authentication has been enabled.\n");
    // korvactl may return before the server's process has ended, so the test looks every 20
    // milliseconds for up to 10 seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(server.running());
    // The same server is started a second time, so the value read below can only come from what
    // the first run stored before it stopped.
    server.reusePort();
    ASSERT_EQ(server.start(), "");
    DbClient c;
    ASSERT_EQ(server.connect(c), "");
    EXPECT_EQ(korvatest::serverOption(c, "useCardAuthentication"), "true");
}

}  // namespace
