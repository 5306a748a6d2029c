#ifndef KORVA_TESTS_SERVER_KORVAD_FIXTURE_H
#define KORVA_TESTS_SERVER_KORVAD_FIXTURE_H
// End-to-end helpers: a real korvad started on a fresh data directory and a
// free loopback port, and a small hand-driven peer for packets the client
// side of the protocol never sends.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/protocol.h"

class IPC;

namespace KorvadProtocol {
class DbClient;
}

namespace korvatest {

// One korvad process.  The data directory and HOME are made with mkdtemp
// and removed by the destructor, which also stops the server.
class KorvadServer {
public:
    KorvadServer();
    ~KorvadServer();
    KorvadServer(const KorvadServer&) = delete;
    KorvadServer& operator=(const KorvadServer&) = delete;

    // Starts korvad with -s <data> -p <port> -l <log> -L <level> and the
    // extra arguments; extra environment entries are "NAME=value".  Waits
    // until the port accepts connections.  Empty text: started; else why not.
    std::string start(const std::vector<std::string>& extraArgs = {},
                      const std::vector<std::string>& extraEnv = {}, int logLevel = 1);
    // Runs korvad with exactly these arguments (no -s/-p added unless given)
    // and waits up to timeoutSeconds for it to exit; its exit status, or -1
    // when it did not exit (it is killed then).  Standard error is kept in
    // *output when given.
    int runToExit(const std::vector<std::string>& args, int timeoutSeconds,
                  std::string* output = nullptr, const std::vector<std::string>& extraEnv = {});

    // The next start listens on the port of the last one (a restart after a
    // crash finds its own server record).
    void reusePort() { fixedPort_ = port_; }

    // Hard and soft descriptor limit of the next server started (0: as
    // this process has it).  korvad admits half of it as sessions.
    void setDescriptorLimit(long limit) { descriptorLimit_ = limit; }

    // The korvad program of the next start (empty: the one of this build);
    // benchmarks run an older build beside this one.
    void setProgram(const std::string& path) { program_ = path; }

    // SIGTERM, then SIGKILL after a grace period.  Exit status (-1 when
    // not running or killed by a signal).
    int stop();
    bool running();

    unsigned short port() const { return port_; }
    const std::string& dataDir() const { return dataDir_; }
    const std::string& home() const { return home_; }
    std::string log() const;  // contents of the log file
    int pid() const { return pid_; }

    // A fresh data directory admits one connection at a time until
    // "dataFormatVersion" begins with "9": sets it from a first session.
    std::string setCurrentDataFormat();

    // Connects a client with the full set-up (challenge form, answered);
    // the error text, empty on success.
    std::string connect(KorvadProtocol::DbClient& client, const char* user = "tester") const;

private:
    std::vector<std::string> environment(const std::vector<std::string>& extraEnv) const;
    int launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stderrPath);

    std::string dataDir_;
    std::string home_;
    std::string scratch_;
    unsigned short port_ = 0;
    unsigned short fixedPort_ = 0;
    int pid_ = -1;
    long descriptorLimit_ = 0;
    std::string program_;
};

// A free TCP port on the loopback interface (bound and released).
unsigned short freeLoopbackPort();
// Raises the soft descriptor limit towards wanted (at most the hard limit);
// the limit now in force.
long raiseDescriptorLimit(long wanted);
// Resident size of a process in KiB (-1 when unknown).
long residentKiB(int pid);
// "rm -rf" of a tree made by the test.
void removeTree(const std::string& path);

// A peer that writes packets exactly as built and reads whatever comes.
class FakePeer {
public:
    FakePeer() = default;
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    // Connects to the loopback port, from the given source address when one
    // is given (any 127.x.y.z is this host's).
    std::string open(unsigned short port, const char* source = nullptr);
    void close();
    bool isOpen() const { return ipc_ != nullptr; }

    // Sends a request of class 'A' (or packetClass) with the given header
    // numbers and arguments: "S:text", "I:number".  Empty: sent.
    std::string send(char packetClass, char packetType, const std::vector<std::string>& args,
                     int connectionId = 0, int sequence = 0, int ack = 0);
    // The next packet (the caller owns it), waiting up to timeoutSeconds;
    // null on time-out or when the connection ended (see closedByServer).
    KorvadProtocol::dbp_packet* receive(int timeoutSeconds = 10);
    // True when the server ended the connection within timeoutSeconds
    // (packets arriving first are dropped).
    bool closedByServer(int timeoutSeconds = 10);
    // A full plain Connect ('C' with a client version, or 'A' when version
    // is empty); the reply, owned by the caller.
    KorvadProtocol::dbp_packet* connect(const std::string& version = "9.3.0.12",
                                        const char* user = "peer", int major = 10);

    // Answers the challenge of a challenge-form Connect reply with a key of
    // our own, as request 1 of that connection (secondKey: key mode 1).
    // Empty: sent.
    std::string answerChallenge(const KorvadProtocol::dbp_packet* connected,
                                bool secondKey = false);

    bool lastReceiveEnded() const { return ended_; }
    // The connection's descriptor (-1 when not open), for raw bytes and
    // socket options.
    int descriptor() const;

private:
    IPC* ipc_ = nullptr;
    bool ended_ = false;
};

// A loopback TCP relay between clients and a server that can cut a
// client's connection at a chosen moment: both ends are closed, as when the
// network breaks.  Clients connect to port(); every new client connection
// gets its own connection to the server.
class CuttingProxy {
public:
    explicit CuttingProxy(unsigned short serverPort);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    unsigned short port() const { return port_; }
    // The next bytes the server sends on any relayed connection are dropped
    // and that connection is cut.
    void cutOnNextReply() { cutOnReply_ = true; }
    // Cuts every relayed connection now.
    void cutAll() { ++cutEpoch_; }
    // Connections relayed so far, and cuts made.
    int connections() const { return connections_; }
    int cuts() const { return cuts_; }

private:
    void acceptLoop();
    void relay(int client, int server);

    unsigned short serverPort_;
    unsigned short port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cutOnReply_{false};
    std::atomic<int> cutEpoch_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> cuts_{0};
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

// A packet owned by the test.
struct PacketDeleter {
    void operator()(KorvadProtocol::dbp_packet* p) const { KorvadProtocol::dbp_destroyPacket(p); }
};
typedef std::unique_ptr<KorvadProtocol::dbp_packet, PacketDeleter> Packet;

// A packet of the given class and type with arguments "I:number" (an
// integer), "S:text" or plain text (a string).  The caller owns it.
KorvadProtocol::dbp_packet* buildPacket(char packetClass, char packetType,
                                        const std::vector<std::string>& args);
// Sends request (taken over) through a connected client; the reply, null
// when none came back.
Packet exchange(KorvadProtocol::DbClient& client, KorvadProtocol::dbp_packet* request);

// A server setting read through a connected client: its value, or
// "error: " and the refusal.
std::string serverOption(KorvadProtocol::DbClient& client, const char* name);

// Text of string argument i, "" when absent.
std::string stringArg(const KorvadProtocol::dbp_packet* packet, unsigned i);
int intArg(const KorvadProtocol::dbp_packet* packet, unsigned i);
// "A,S,A,C": class, type, reply class, reply type.
std::string letters(const KorvadProtocol::dbp_packet* packet);

}  // namespace korvatest

#endif
