// End to end over TLS: a secure korvad, clients with certificates of their
// own, peers that do not speak acceptable TLS, and the start-up refusals.
//
// The TLS client set-up is process-wide, so every client identity but the
// trusted one runs in a child process of its own.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/dbclient.h"
#include "general/ISocket.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/ipc.h"
#include "general/simple_globals.h"
#include "general/support/text_contains.h"
#include "general/support/tls_material.h"
#include "server/support/file_requests.h"
#include "server/support/korvactl_run.h"
#include "server/support/korvad_fixture.h"

using namespace korvatest;
using KorvadProtocol::DbClient;
using KorvadProtocol::dbp_packet;

namespace {

// The certificates of these tests: CA "ca1" issues the server's and the
// trusted clients' certificates, CA "ca2" only untrusted ones.
class TlsWorld {
public:
    TlsWorld()
    {
        ok = m.makeCa("ca1") && m.makeCa("ca2") &&
             m.makeLeaf("srv", "127.0.0.1", "ca1", "IP:127.0.0.1") &&
             m.makeLeaf("other", "otherhost", "ca1") &&
             m.makeLeaf("othersan", "otherhost", "ca1", "IP:127.0.0.1") &&
             m.makeLeaf("cli", "client1", "ca1") && m.makeLeaf("alien", "alien", "ca2") &&
             m.makeKdb("server", "srv", "srv", {"ca1"}) &&
             m.makeKdb("client", "cli", "cli", {"ca1"}) &&
             m.makeKdb("alien", "alien", "alien", {"ca1", "ca2"});
    }
    std::vector<std::string> serverArgs(const std::string& kdb = "server",
                                        const std::string& label = "srv") const
    {
        return {"-secure", "on", "-keyDB", m.path(kdb + ".kdb"), "-certName", label};
    }
    // walk.kdb with labels c, a, b in that order: only b's issuer is trusted
    // by the server.
    bool makeWalkKdb()
    {
        return m.makeLeaf("la", "label-a", "ca2") && m.makeLeaf("lb", "label-b", "ca1") &&
               m.makeLeaf("lc", "label-c", "ca2") && m.makeKdb("walk", "c", "lc", {"ca1"}) &&
               m.addLabel("walk", "a", "la") && m.addLabel("walk", "b", "lb");
    }

    // Whether this OpenSSL can agree on the TLS 1.2 suite at all: a plain
    // openssl s_server offering only that suite, with the server's own key,
    // is connected to with it.
    bool offerable(const std::string& suite) const
    {
        const std::string port = std::to_string(freeLoopbackPort());
        const std::string connect =
            "echo | timeout 5 openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 -cipher '" +
            suite + "' 2>/dev/null | grep -q 'Cipher is " + suite.substr(0, suite.find('@')) + "'";
        return m.run("(sleep 20 | timeout 25 openssl s_server -accept " + port +
                     " -cert srv.pem -key srv.key -tls1_2 -cipher '" + suite +
                     "' >/dev/null 2>&1 & echo $! > s_server.pid); ok=1; for i in $(seq 100); do "
                     "if " +
                     connect +
                     "; then ok=0; break; fi; sleep 0.1; done; kill $(cat s_server.pid) "
                     "2>/dev/null; exit $ok");
    }

    TlsMaterial m;
    bool ok = false;
};

// This process's TLS client: the key database and label.
void useClientTls(const std::string& home, const std::string& kdb, const char* label)
{
    secureModeFilePath = strdup(kdb.c_str());
    secureModeCertLabel = label ? strdup(label) : nullptr;
    auto* config = new SSL::SslConfiguration(home.c_str(), nullptr, kdb.c_str(), label, nullptr,
                                             nullptr, false);
    config->validConfiguration();
    SSL::SslEnvFactory::getInstance()->initialise(config);
    KorvadProtocol::db_client_setTlsSetup(KorvadProtocol::db_client_standardTlsSetup());
}

// fn in a child process; its text comes back ("exception: ..." when it threw).
std::string inChild(const std::function<std::string()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result;
        try {
            result = fn();
        } catch (const std::exception& e) {
            result = std::string("exception: ") + e.what();
        }
        ssize_t unused = ::write(fds[1], result.data(), result.size());
        (void)unused;
        _exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// A child that connects with the key database and label, reads a setting
// and answers "served", or why not.
std::string connectAs(const KorvadServer& server, const std::string& kdb, const char* label,
                      const char* host = "127.0.0.1")
{
    return inChild([&]() {
        useClientTls(server.home(), kdb, label);
        DbClient client;
        client.setReconnectPolicy(1, 10);
        const char* e = client.connect(server.port(), host, "tlsuser", "localhost", -1, nullptr);
        if (e) return std::string("refused: ") + e;
        // Any answer of the server's own shows the session served.
        const std::string value = serverOption(client, "dataFormatVersion");
        client.disconnect();
        if (contains(value, "error") && !contains(value, "No such option"))
            return "refused: " + value;
        return std::string("served");
    });
}

class TlsServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(world.ok) << "certificates not made";
        ASSERT_EQ(server.start(world.serverArgs()), "");
        useClientTls(server.home(), world.m.path("client.kdb"), "cli");
        ASSERT_EQ(server.setCurrentDataFormat(), "");
    }

    TlsWorld world;
    KorvadServer server;
};

TEST_F(TlsServerTest, TrustedClientAnswersTheChallengeAndIsServed)
{
    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    EXPECT_EQ(serverOption(client, "dataFormatVersion").substr(0, 1), "9");
    client.disconnect();
    const std::string log = server.log();
    EXPECT_TRUE(contains(log, "Initialised SSL server environment using")) << log;
    EXPECT_TRUE(contains(log, "Initialised in secure mode.")) << log;
    EXPECT_TRUE(contains(log, "CERT_DN_PRINTABLE: CN=client1")) << log;

    // Secure mode demands the challenge answer: a session that skips it is
    // refused its requests.
    const std::string skipped = inChild([&]() {
        useClientTls(server.home(), world.m.path("client.kdb"), "cli");
        DbClient c;
        char* challenge = nullptr;
        const char* e = c.connectOnce(server.port(), "127.0.0.1", "skip", "localhost", -1, true,
                                      nullptr, &challenge);
        if (e) return std::string("connect: ") + e;
        return serverOption(c, "dataFormatVersion");
    });
    EXPECT_TRUE(contains(skipped, "error")) << skipped;
}

TEST_F(TlsServerTest, RefusedPeersLeaveTheServerServing)
{
    // Client identities the server or the client must refuse.
    ASSERT_TRUE(world.m.writeStash("trustonly", "kdbpass") && world.m.trust("trustonly", "ca1"));
    struct Case {
        const char* what;
        std::string kdb;
        const char* label;
    } cases[] = {
        {"certificate of the other CA", world.m.path("alien.kdb"), "alien"},
        {"no client certificate", world.m.path("trustonly.kdb"), nullptr},
        {"label that is not in the database", world.m.path("client.kdb"), "nosuch"},
    };
    for (const Case& c : cases) {
        const std::string result = connectAs(server, c.kdb, c.label);
        EXPECT_FALSE(contains(result, "served")) << c.what << ": " << result;
    }

    // Peers that offer only what the server does not speak.
    const std::string sclient =
        "echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
        " -cert srv.pem -key srv.key" + " -CAfile ca1.pem ";
    EXPECT_FALSE(
        world.m.run(sclient + "-tls1_1 -cipher DEFAULT@SECLEVEL=0 | grep -q 'Cipher is [^(]'"));
    // Suites outside the server's list: each one this OpenSSL can agree on
    // with a plain openssl s_server must be refused here.  3DES is asked for
    // only where this OpenSSL still offers it.
    int refusedSuites = 0;
    for (const char* suite : {"ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-CAMELLIA128-SHA256",
                              "DES-CBC3-SHA@SECLEVEL=0"}) {
        if (!world.offerable(suite)) {
            EXPECT_EQ(std::string(suite).rfind("DES-CBC3", 0), 0u) << suite << " not offerable";
            continue;
        }
        ++refusedSuites;
        EXPECT_FALSE(
            world.m.run(sclient + "-tls1_2 -cipher '" + suite + "' | grep -q 'Cipher is [^(]'"))
            << suite;
    }
    EXPECT_GE(refusedSuites, 2);
    EXPECT_TRUE(world.m.run(sclient + "-tls1_2 | grep -q 'Cipher is [^(]'"));
    // A plain peer: its failed accept is logged and nothing else changes.
    FakePeer plain;
    ASSERT_EQ(plain.open(server.port()), "");
    plain.send('A', 'A', {"S:peer", "S:localhost", "I:10", "I:3"});
    EXPECT_TRUE(plain.closedByServer(10));
    EXPECT_TRUE(contains(server.log(), "TLS accept failed")) << server.log();

    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    EXPECT_EQ(serverOption(client, "dataFormatVersion").substr(0, 1), "9");
}

TEST(TlsServerNames, TheServerCertificateMustNameTheHost)
{
    TlsWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.m.makeKdb("srvother", "srv", "other", {"ca1"}));
    ASSERT_TRUE(world.m.makeKdb("srvsan", "srv", "othersan", {"ca1"}));
    {
        KorvadServer server;
        ASSERT_EQ(server.start(world.serverArgs("srvother")), "");
        // The mismatch's own error, not a failure of any kind.
        const std::string result = connectAs(server, world.m.path("client.kdb"), "cli");
        EXPECT_TRUE(contains(result, "Server certificate CN discrepancy.")) << result;
        EXPECT_FALSE(contains(result, "served")) << result;
        EXPECT_FALSE(
            contains(connectAs(server, world.m.path("client.kdb"), "cli", "localhost"), "served"));
    }
    // The name is compared ignoring case: a certificate for "LocalHost" is
    // this host's when it is asked for as "localhost" or "LOCALHOST".
    ASSERT_TRUE(world.m.makeLeaf("mixed", "LocalHost", "ca1") &&
                world.m.makeKdb("srvmixed", "srv", "mixed", {"ca1"}));
    {
        KorvadServer server;
        ASSERT_EQ(server.start(world.serverArgs("srvmixed")), "");
        for (const char* host : {"localhost", "LOCALHOST"})
            EXPECT_EQ(connectAs(server, world.m.path("client.kdb"), "cli", host), "served") << host;
        // Another name in any case is still another name.
        const std::string other = connectAs(server, world.m.path("client.kdb"), "cli");
        EXPECT_TRUE(contains(other, "Server certificate CN discrepancy.")) << other;
    }
    {
        KorvadServer server;
        ASSERT_EQ(server.start(world.serverArgs("srvsan")), "");
        EXPECT_EQ(connectAs(server, world.m.path("client.kdb"), "cli"), "served");
    }
}

TEST(TlsServerNames, ALabelWalkFindsTheCertificateTheServerTrusts)
{
    TlsWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.makeWalkKdb());
    KorvadServer server;
    ASSERT_EQ(server.start(world.serverArgs()), "");
    EXPECT_EQ(connectAs(server, world.m.path("walk.kdb"), nullptr), "served");
    EXPECT_TRUE(contains(server.log(), "CERT_DN_PRINTABLE: CN=label-b")) << server.log();
    EXPECT_FALSE(contains(server.log(), "CERT_DN_PRINTABLE: CN=label-c")) << server.log();
}

// Gathers what is sent until flush, then sends it in one write.
class BatchingSocket : public ISocket {
public:
    explicit BatchingSocket(ISocket* inner) : inner_(inner) {}
    void initialize() override {}
    int send(const unsigned char* data, int length, int&) override
    {
        pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    int sendNow(const unsigned char* data, int length, int& error) override
    {
        return send(data, length, error);
    }
    int recv(unsigned char* b, int l, int& e, int t) override { return inner_->recv(b, l, e, t); }
    int getRawSocket() override { return inner_->getRawSocket(); }
    void close() override {}
    bool isDataAvailable(int t) override { return inner_->isDataAvailable(t); }
    std::string getTextualDescription() override { return "batch"; }
    bool flush()
    {
        int error = 0;
        return inner_->send(reinterpret_cast<const unsigned char*>(pending_.data()),
                            static_cast<int>(pending_.size()),
                            error) == static_cast<int>(pending_.size());
    }

private:
    ISocket* inner_;
    std::string pending_;
};

TEST_F(TlsServerTest, SlowPeersDelayNobodyAndBatchedRequestsAreAllAnswered)
{
    // One peer says nothing, another trickles the start of a ClientHello.
    FakePeer silent;
    ASSERT_EQ(silent.open(server.port()), "");
    int trickle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(trickle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::atomic<bool> stop{false};
    std::thread trickler([&]() {
        const unsigned char hello[] = {0x16, 0x03, 0x01, 0x00, 0xc8, 0x01, 0x00, 0x00, 0xc4, 0x03};
        for (size_t i = 0; i < sizeof hello && !stop; ++i) {
            ssize_t unused = ::send(trickle, hello + i, 1, MSG_NOSIGNAL);
            (void)unused;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(serverOption(client, "dataFormatVersion").substr(0, 1), "9");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Two requests in one TLS record: the second is not left in the TLS
    // layer waiting for more bytes.
    IPC* ipc = client.connection();
    ASSERT_NE(ipc, nullptr);
    ISocket* real = ipc->sock;
    BatchingSocket batch(real);
    ipc->sock = &batch;
    // Numbered by hand: the client itself keeps one request outstanding.
    dbp_packet* first = buildPacket('A', 'G', {"S:dataFormatVersion"});
    dbp_packet* second = buildPacket('A', 'G', {"S:dataFormatVersion"});
    int sequence = client.clientSequence();
    for (dbp_packet* p : {first, second}) {
        p->connectionId = client.connectionId();
        p->sequence = ++sequence;
        p->ack = sequence;  // the reply this request is to get
    }
    const char* e1 = KorvadProtocol::dbp_sendPacket(first, ipc);
    const char* e2 = KorvadProtocol::dbp_sendPacket(second, ipc);
    ipc->sock = real;
    ASSERT_EQ(e1, nullptr);
    ASSERT_EQ(e2, nullptr);
    ASSERT_TRUE(batch.flush());
    const auto start = std::chrono::steady_clock::now();
    // Read off the wire: the client itself expects one reply at a time.
    for (int i = 0; i < 2; ++i) {
        dbp_packet* reply = nullptr;
        const char* e = nullptr;
        do {
            e = KorvadProtocol::dbp_receivePacket(ipc, &reply);
        } while (e && std::strcmp(e, "Data not ready at TCP/IP socket") == 0 &&
                 std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
        EXPECT_EQ(e, nullptr) << e;
        ASSERT_NE(reply, nullptr) << server.log();
        EXPECT_EQ(stringArg(reply, 0).substr(0, 1), "9");
        KorvadProtocol::dbp_destroyPacket(reply);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    KorvadProtocol::dbp_destroyPacket(first);
    KorvadProtocol::dbp_destroyPacket(second);
    stop = true;
    trickler.join();
    ::close(trickle);
}

TEST_F(TlsServerTest, AReconnectAfterACutGetsTheReplyOnce)
{
    CuttingProxy proxy(server.port());
    DbClient client;
    client.setReconnectPolicy(10, 200);
    ASSERT_EQ(client.connect(proxy.port(), "127.0.0.1", "cut", "localhost", -1, nullptr), nullptr);
    proxy.cutOnNextReply();
    dbp_packet* request = buildPacket('A', 'G', {"S:dataFormatVersion"});
    ASSERT_EQ(client.getResponse(&request), nullptr);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(stringArg(request, 0).substr(0, 1), "9");
    KorvadProtocol::dbp_destroyPacket(request);
    EXPECT_GE(proxy.cuts(), 1);
    // Nothing else is waiting: the reply came once.
    dbp_packet* extra = nullptr;
    EXPECT_NE(client.receiveUnsolicited(&extra, 1), nullptr);
    KorvadProtocol::dbp_destroyPacket(extra);
    client.disconnect();
}

TEST_F(TlsServerTest, KorvactlAdministersOverTls)
{
    const std::string data = std::to_string(server.port()) + "@127.0.0.1";
    const filetest::ToolRun run =
        filetest::korvactl({"-data", data, "-P", "pw", "-userlist", "-keyDB",
                            world.m.path("client.kdb"), "-certName", "cli"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "-I- ")) << run.output;
    // The same settings from the environment.
    const filetest::ToolRun fromEnv =
        filetest::korvactl({"-data", data, "-P", "pw", "-userlist"},
                           {"keyDB=" + world.m.path("client.kdb"), "certName=cli"});
    EXPECT_EQ(fromEnv.status, 0) << fromEnv.output;

    // Without a certificate the server trusts, or in certificate-store
    // mode, the tool stops with status 2 and never falls back to plain TCP.
    const filetest::ToolRun alien = filetest::korvactl(
        {"-data", data, "-P", "pw", "-userlist", "-keyDB", world.m.path("alien.kdb")});
    EXPECT_EQ(alien.status, 2) << alien.output;
    EXPECT_FALSE(contains(alien.output, "-I- ")) << alien.output;
    const filetest::ToolRun store =
        filetest::korvactl({"-data", data, "-P", "pw", "-userlist", "-mcs", "on"});
    EXPECT_EQ(store.status, 2) << store.output;
    EXPECT_TRUE(contains(store.output, "No certificate store exists on this system"))
        << store.output;
}

TEST(TlsServerNames, KorvactlWalksItsLabelsToTheTrustedOne)
{
    TlsWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.makeWalkKdb());
    KorvadServer server;
    ASSERT_EQ(server.start(world.serverArgs()), "");
    const filetest::ToolRun run =
        filetest::korvactl({"-data", std::to_string(server.port()) + "@127.0.0.1", "-P", "pw",
                            "-userlist", "-keyDB", world.m.path("walk.kdb")});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string log = server.log();
    EXPECT_TRUE(contains(log, "CERT_DN_PRINTABLE: CN=label-b")) << log;
    EXPECT_FALSE(contains(log, "CERT_DN_PRINTABLE: CN=label-c")) << log;
}

TEST(TlsArchive, TheProgramsReportOverTlsWithTheServersLabel)
{
    TlsWorld world;
    ASSERT_TRUE(world.ok);
    KorvadServer server;
    const std::string etc = server.home() + "/etc";
    ASSERT_EQ(::mkdir(etc.c_str(), 0700), 0);
    for (const char* program : {"zip", "unzip"})
        ASSERT_EQ(::symlink((std::string(KORVA_BINARY_DIR) + "/home/etc/" + program).c_str(),
                            (etc + "/" + program).c_str()),
                  0);
    ASSERT_EQ(server.start(world.serverArgs()), "");
    useClientTls(server.home(), world.m.path("client.kdb"), "cli");
    ASSERT_EQ(server.setCurrentDataFormat(), "");
    ASSERT_EQ(::mkdir((server.dataDir() + "/tree").c_str(), 0700), 0);
    TempDir::writeFile(server.dataDir() + "/tree/f.txt", "over tls");
    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    auto job = [&](dbp_packet* request) {
        EXPECT_EQ(client.sendPacket(request, false), nullptr);
        KorvadProtocol::dbp_destroyPacket(request);
        for (;;) {
            dbp_packet* p = nullptr;
            if (client.receivePacket(&p, 60) || !p) return std::string("no reply");
            const std::string got = letters(p) + " " + stringArg(p, 0);
            const bool progress = p->packetClass == 'B' && p->packetType == 'P';
            KorvadProtocol::dbp_destroyPacket(p);
            if (!progress) return got;
        }
    };
    const std::string archived =
        job(buildPacket('B', 'G', {"S:/tree", "S:", "S:*", "S:", "S:t.zip"}));
    EXPECT_EQ(archived, "A,S,B,G /t.zip") << server.log();
    dbp_packet* restore = KorvadProtocol::dbp_returnPacket('B', 'R', '0', '0', 0, 0, 3);
    KorvadProtocol::dbp_addStringArg(restore, "/t.zip");
    KorvadProtocol::dbp_addStringArg(restore, "/back");
    KorvadProtocol::dbp_addInteger64Arg(restore, 0);
    EXPECT_EQ(job(restore), "A,S,B,R /t.zip") << server.log();
    EXPECT_EQ(TempDir::readFile(server.dataDir() + "/back/f.txt"), "over tls");
    // The programs' connections presented the server's own certificate.
    EXPECT_TRUE(contains(server.log(), "CERT_DN_PRINTABLE: CN=127.0.0.1")) << server.log();
}

TEST_F(TlsServerTest, StreamsOfEverySizeArriveWholeAndInOrder)
{
    // The same sizes as over plain sockets; beyond what the socket takes at
    // once the server's encrypted output waits in the TLS socket between
    // writable events.
    ASSERT_EQ(::mkdir((server.dataDir() + "/big").c_str(), 0700), 0);
    DbClient client;
    ASSERT_EQ(server.connect(client), "");
    filetest::checkStreamsOfEverySize(client, server.dataDir(), "/big");
}

// The same changes as over plain sockets: TLS reads the file for its
// records and ends the stream where the file ends.
TEST_F(TlsServerTest, FileChangedUnderAStreamNeverTakesTheServerDown)
{
    ASSERT_EQ(::mkdir((server.dataDir() + "/cut").c_str(), 0700), 0);
    filetest::checkStreamsOfAChangingFile(server, "/cut");
}

TEST(TlsStartup, RefusedSetUpsStopTheServerWithStatusTwo)
{
    TlsWorld world;
    ASSERT_TRUE(world.ok);
    ASSERT_TRUE(world.m.makeKdb("nostash", "srv", "srv", {"ca1"}));
    ::unlink(world.m.path("nostash.sth").c_str());
    ASSERT_TRUE(world.m.makeKdb("open", "srv", "srv", {"ca1"}));
    ::chmod(world.m.path("open.sth").c_str(), 0644);
    ASSERT_TRUE(world.m.makeKdb("wrongpw", "srv", "srv", {"ca1"}));
    ASSERT_TRUE(world.m.writeStash("wrongpw", "not-the-password"));
    struct Case {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {world.serverArgs("missing"), "The keyring file could not be found."},
        {world.serverArgs("nostash"), "The stash file could not be found."},
        {world.serverArgs("open"), "The stash file may be read by other users"},
        {world.serverArgs("wrongpw"), "Either the key or stash file are incorrect."},
        {world.serverArgs("server", "nosuch"), "The specified label in the keyfile could not"},
        {{"-secure", "on", "-keyDB", world.m.path("server.kdb"), "-certName", "srv", "-timeout",
          "99"},
         "Timeout value out of range."},
        {{"-secure", "yes"}, "The command line option was incorrectly formed"},
    };
    KorvadServer server;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-s", server.dataDir(), "-p",
                                         std::to_string(freeLoopbackPort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(server.runToExit(args, 20, &output), 2) << c.text << ": " << output;
        EXPECT_TRUE(contains(output, c.text)) << c.text << " in: " << output;
        EXPECT_FALSE(contains(output, "kdbpass")) << output;
    }
    // The refusals left the data directory unclaimed.
    ASSERT_EQ(server.start(world.serverArgs()), "");
    EXPECT_FALSE(contains(server.log(), "kdbpass"));
}

}  // namespace
