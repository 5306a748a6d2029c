// A client key kept on a PKCS#11 token (SoftHSM): presented in a TLS
// handshake, and a refused PIN told apart from other failures.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "general/KorvaException.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/SslEnvironment.h"
#include "general/ipc.h"
#include "general/support/tls_material.h"

using korvatest::TlsMaterial;

namespace {

// The tests need SoftHSM's module at this path, and its command line tool softhsm2-util on the
// search path.
const char* const softhsm = "/usr/lib/softhsm/libsofthsm2.so";

// Gives each test its own certificates, key database and token, since SetUp runs anew for every
// test. The steps build on one another, so each is an ASSERT that stops at the first failure.
class Pkcs11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m.makeCa("ca1") && m.makeLeaf("srv", "127.0.0.1", "ca1") &&
                    m.makeLeaf("cli", "client1", "ca1") &&
                    m.makeKdb("client", "cli", "cli", {"ca1"}));
        // A token of our own, holding the client's key under the label.
        TempDir::writeFile(m.path("softhsm2.conf"), "directories.tokendir = " + m.path("tokens") +
                                                        "\nobjectstore.backend = file\n");
        ASSERT_TRUE(m.run("mkdir tokens"));
        // Must be set after the file is written and before the first softhsm2-util call. The tools
        // inherit the variable, and the driver loaded into this process reads it too, so both see
        // the same token directory.
        setenv("SOFTHSM2_CONF", m.path("softhsm2.conf").c_str(), 1);
        ASSERT_TRUE(
            m.run("softhsm2-util --init-token --free --label tok --pin 1234 --so-pin 5678"));
        // The object label "cli" has to equal the certificate label that tokenConfig passes, or
        // the key would not be found on the token.
        ASSERT_TRUE(
            m.run("softhsm2-util --import cli.key --token tok --label cli --id 01 "
                  "--pin 1234"));
    }

    // Returns a new configuration. Validation does not try the PIN, so a wrong one passes here and
    // is refused only when an environment starts.
    SSL::SslConfiguration* tokenConfig(const char* pin)
    {
        auto* config = new SSL::SslConfiguration(
            m.dir().c_str(), nullptr, m.path("client.kdb").c_str(), "cli", nullptr, nullptr, false);
        config->setPkcsDriverPath(softhsm);
        config->setPkcsTokenLabel("tok");
        config->setPkcsTokenPassword(pin);
        EXPECT_TRUE(config->validConfiguration());
        return config;
    }

    TlsMaterial m;
};

TEST_F(Pkcs11Test, ARefusedPinIsTheBadTokenPasswordException)
{
    // The token was set up with PIN 1234, so 9999 is well formed but wrong.
    std::unique_ptr<SSL::SslConfiguration> config(tokenConfig("9999"));
    SSL::SslEnvironment env(false);
    EXPECT_THROW(env.startEnvironment(config.get()), BadPkcs11TokenPasswordException);
    EXPECT_FALSE(env.isStarted());

    // A driver that is no PKCS#11 module is another failure.
    config->setPkcsDriverPath("/nonexistent/module.so");
    SSL::SslEnvironment other(false);
    try {
        other.startEnvironment(config.get());
        FAIL() << "started";
    } catch (const BadPkcs11TokenPasswordException&) {
        FAIL() << "taken for a refused PIN";
    } catch (const KorvaException& e) {
        EXPECT_NE(std::string(e.what(true)).find("Unable to load PKCS#11 library"),
                  std::string::npos)
            << e.what(true);
    }
}

TEST_F(Pkcs11Test, TheTokensKeyIsPresentedAsTheClientCertificate)
{
    // Listening on port 0 lets the system choose a free port. The number is copied before the
    // probe is deleted, which frees the port for the openssl server; 0 reports that the probe
    // failed.
    const unsigned short port = [] {
        IPC* probe = nullptr;
        const char* e = ipcServerSocket(nullptr, 0, &probe, true);
        unsigned short p = e ? 0 : probe->port;
        ipcDelete(probe);
        return p;
    }();
    ASSERT_NE(port, 0);
    // TLS 1.2: the client's handshake ends only after the server has
    // checked the client's certificate and signature.
    const pid_t server = fork();
    if (server == 0) {
        // The shell changes directory because the certificate names are relative. Its exec keeps
        // the process id, so the SIGTERM below reaches openssl and not a shell around it. With
        // -Verify and -verify_return_error a missing or bad client certificate breaks the
        // handshake.
        execlp("sh", "sh", "-c",
               ("cd '" + m.dir() + "' && exec openssl s_server -quiet -tls1_2 -accept " +
                std::to_string(port) +
                " -cert srv.pem -key srv.key -CAfile ca1.pem -Verify 1 -verify_return_error "
                "-naccept 1 >/dev/null 2>&1 </dev/null")
                   .c_str(),
               static_cast<char*>(nullptr));
        // Reached only if the shell could not be started. _exit keeps the child from running the
        // parent's exit handlers or going on with the tests.
        _exit(127);
    }
    SSL::SslEnvFactory::getInstance()->initialise(tokenConfig("1234"));
    // Non-null so that the loop is entered; a null result means connected.
    const char* e = "not tried";
    IPC* ipc = nullptr;
    // The server needs time to start listening, so a refused connection is tried again, up to 50
    // times 100 ms, about 5 seconds. A failed handshake is final and leaves the loop at once.
    for (int attempt = 0; attempt < 50 && e; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            e = ipcClientSocketNative(SSL::SslEnvFactory::getInstance(), port, "127.0.0.1", &ipc);
        } catch (const SecureCommsException& x) {
            e = "handshake refused";
            ADD_FAILURE() << x.what(true);
            break;
        }
    }
    EXPECT_EQ(e, nullptr) << e;
    ipcDeleteAndNull(&ipc);
    // The process id stays valid even if the server has already exited, because it is not released
    // until waitpid collects it.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
}

}  // namespace
