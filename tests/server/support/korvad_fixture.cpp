// End-to-end helpers: a real korvad process and a hand-driven peer.
#include "server/support/korvad_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "database/dbclient.h"
#include "general/PlainSocket.h"
#include "general/ipc.h"
#include "general/strings.h"

using namespace KorvadProtocol;

namespace korvatest {

namespace {

// Where the servers' directories go: /tmp, or (benchmarks that would only
// time the disk) the folder KORVA_TEST_TMPDIR names.
std::string tempRoot()
{
    // An empty value counts as unset; otherwise the directories would be made directly under the
    // file system's root.
    const char* root = std::getenv("KORVA_TEST_TMPDIR");
    return root && *root ? std::string(root) : std::string("/tmp");
}

// mkdtemp replaces the six X in place, so the pattern is copied into a writable buffer with its
// own terminator. An empty result means failure, which start() reports.
std::string makeTempDir(const char* what)
{
    std::string pattern = tempRoot() + "/korva-e2e-" + what + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) return std::string();
    return std::string(buffer.data());
}

// A completed connect is the whole test: nothing is sent, and the server sees a connection that
// closes at once.
bool portAccepts(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened reads as empty text, so callers can join the result into a message
// without checking.
std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits for the child; its exit status, -1 when killed by a signal, -2 when
// still running after timeoutMillis.
int waitFor(int pid, int timeoutMillis)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        int status = 0;
        int r = ::waitpid(pid, &status, WNOHANG);
        // This reaps the child, and its status can be fetched only once. Members that wait for
        // pid_ therefore reset it to -1 as soon as they get an answer other than -2.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        // The clock is checked after waitpid, so a timeout of 0 still asks once, which running()
        // depends on.
        if (std::chrono::steady_clock::now() >= end) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed before returning, so another process can take the port before the caller uses it; start()
// retries for that reason. The result is 0 on failure.
unsigned short freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// The kernel pads the number with blanks and ends it with a unit; stol skips the former and stops
// at the latter. The result is -1 when the process is gone or has no such line.
long residentKiB(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    return -1;
}

// Raises the soft limit only, up to the hard one, and does not lower it. With soft 1024, hard 4096
// and 10000 wanted, the target becomes 4096. The limit is read again after the change, so the
// result is what is really in force and callers must compare it with what they wanted; 0 means it
// could not be read.
long raiseDescriptorLimit(long wanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t target = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
    if (target > limit.rlim_cur) {
        limit.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

// The path ends up in a recursive delete, so only names that makeTempDir can produce pass, and the
// empty string of a failed makeTempDir is ignored. The root is looked up afresh, so
// KORVA_TEST_TMPDIR must keep its value for the life of a server object, or its directories stay
// behind.
void removeTree(const std::string& path)
{
    const std::string mine = tempRoot() + "/korva-e2e-";
    if (path.empty() || path.compare(0, mine.size(), mine) != 0) return;
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        // best effort
    }
}

// ---- KorvadServer -------------------------------------------------------------

KorvadServer::KorvadServer()
{
    // A constructor has no result to report with, so a failed directory stays an empty string
    // until start() checks all three.
    scratch_ = makeTempDir("run");
    dataDir_ = makeTempDir("data");
    home_ = makeTempDir("home");
}

KorvadServer::~KorvadServer()
{
    // The process must be gone before its directories are, since it may still write its log and
    // data while shutting down.
    stop();
    removeTree(scratch_);
    removeTree(dataDir_);
    removeTree(home_);
}

std::vector<std::string> KorvadServer::environment(const std::vector<std::string>& extraEnv) const
{
    std::vector<std::string> env;
    // An entry the test gives replaces the inherited one of its name.
    const auto given = [&extraEnv](const char* entry) {
        for (const std::string& extra : extraEnv) {
            // The comparison includes the equals sign: for RECTIMEOUT=1 it covers the 11
            // characters of RECTIMEOUT=, so a longer name with the same beginning is kept. An
            // extra without an equals sign replaces nothing.
            const size_t name = extra.find('=');
            if (name != std::string::npos && std::strncmp(entry, extra.c_str(), name + 1) == 0)
                return true;
        }
        return false;
    };
    for (char** e = environ; e && *e; ++e) {
        // The server must see only what the test gives it of its own names.
        if (std::strncmp(*e, "HOME=", 5) == 0 || std::strncmp(*e, "KORVA", 5) == 0 ||
            std::strncmp(*e, "PORTNUMBER=", 11) == 0 || std::strncmp(*e, "RECTIMEOUT=", 11) == 0 ||
            std::strncmp(*e, "SERVERDATA=", 11) == 0 || given(*e))
            continue;
        env.push_back(*e);
    }
    env.push_back("HOME=" + home_);
    for (const std::string& extra : extraEnv) env.push_back(extra);
    return env;
}

int KorvadServer::launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& stderrPath)
{
    const std::string program =
        program_.empty() ? std::string(KORVA_BINARY_DIR) + "/korvad" : program_;
    // The pointer arrays are filled before the fork because the test process may have other
    // threads, and the child of such a process may use only async-signal-safe calls until execve.
    // They point into program, args and env, which must stay unchanged until then.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const long descriptorLimit = descriptorLimit_;
    int pid = ::fork();
    if (pid == 0) {
        // Soft and hard limit are both set, so an unprivileged server cannot raise its own again.
        // Zero or less leaves the inherited limit.
        if (descriptorLimit > 0) {
            rlimit limit{static_cast<rlim_t>(descriptorLimit),
                         static_cast<rlim_t>(descriptorLimit)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Truncation gives each launch a fresh file. If it cannot be opened, the child keeps the
        // test's own output streams.
        int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent learns only of a failed fork here. A program that could not be executed shows up
    // later as exit status 127.
    return pid;
}

std::string KorvadServer::start(const std::vector<std::string>& extraArgs,
                                const std::vector<std::string>& extraEnv, int logLevel)
{
    if (pid_ > 0) return "already running";
    if (dataDir_.empty() || home_.empty() || scratch_.empty()) return "no temporary directories";
    // Only an exit during start-up leads to another attempt, with a newly chosen port unless a
    // fixed one is set. A failed fork or a server that runs without listening ends the call at
    // once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = fixedPort_ ? fixedPort_ : freeLoopbackPort();
        std::vector<std::string> args = {"-s", dataDir_,
                                         "-p", std::to_string(port_),
                                         "-l", scratch_ + "/korvad.log",
                                         "-L", std::to_string(logLevel)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        pid_ = launch(args, environment(extraEnv), scratch_ + "/stderr");
        if (pid_ <= 0) return "fork failed";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (portAccepts(port_)) return std::string();
            // This is also the pause between two probes of the port: it waits up to 20 ms and
            // returns early if the process exits.
            int status = waitFor(pid_, 20);
            if (status != -2) {
                pid_ = -1;
                break;  // exited: the port may have been taken meanwhile
            }
        }
        // A pid still set here means that the 15 seconds passed with the process alive. It is
        // stopped so that it does not outlive the failed start.
        if (pid_ > 0) {
            stop();
            return "korvad did not listen within 15 seconds";
        }
    }
    // The standard error shown is that of the last attempt, since every launch overwrites the
    // file.
    return "korvad exited during start-up: " + readFile(scratch_ + "/stderr") + log();
}

// Uses a local pid and its own output file, so it can run beside a started server without
// disturbing pid_ or that server's standard error. The arguments go through as given: the data
// directory, port and log options that start() adds are not supplied here.
int KorvadServer::runToExit(const std::vector<std::string>& args, int timeoutSeconds,
                            std::string* output, const std::vector<std::string>& extraEnv)
{
    const std::string path = scratch_ + "/stderr-run";
    int pid = launch(args, environment(extraEnv), path);
    if (pid <= 0) return -1;
    int status = waitFor(pid, timeoutSeconds * 1000);
    if (status == -2) {
        ::kill(pid, SIGKILL);
        // Collects the killed child so that no zombie remains. A timeout and a death by signal
        // both come back as -1.
        waitFor(pid, 5000);
        status = -1;
    }
    if (output) *output = readFile(path);
    return status;
}

// Asks with SIGTERM first, so the server has 10 seconds to shut down and give a real exit status,
// and uses SIGKILL only after that. The result is -1 when nothing was running or a signal ended
// the process. A second call is harmless because pid_ is cleared, so the destructor can call it
// after a test already has.
int KorvadServer::stop()
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = waitFor(pid_, 10000);
    if (status == -2) {
        ::kill(pid_, SIGKILL);
        waitFor(pid_, 5000);
        status = -1;
    }
    pid_ = -1;
    return status;
}

// Not a pure query: finding that the server has exited reaps it and clears pid_, so a later stop()
// returns -1 instead of the exit status.
bool KorvadServer::running()
{
    if (pid_ <= 0) return false;
    int status = waitFor(pid_, 0);
    if (status == -2) return true;
    pid_ = -1;
    return false;
}

// Reads the file anew on every call, so a test can poll it for a line that is still to come.
std::string KorvadServer::log() const { return readFile(scratch_ + "/korvad.log"); }

std::string KorvadServer::connect(DbClient& client, const char* user) const
{
    const char* error = client.connect(port_, "127.0.0.1", user, "localhost", -1, nullptr);
    return error ? std::string(error) : std::string();
}

std::string KorvadServer::setCurrentDataFormat()
{
    // The option is set through a session of its own, which must be gone again before the first
    // test connects.
    DbClient client;
    std::string error = connect(client, "setup");
    if (!error.empty()) return "connect: " + error;
    if (const char* failed = client.setServerOption("dataFormatVersion", "9"))
        return std::string("SetOption: ") + failed;
    client.disconnect();
    // The server counts the session until it has ended it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A probe that is let in serves as the sign that the set-up session has ended. It is tried
    // every 20 ms for up to 5 seconds, with a new client each time so that a refused attempt
    // leaves nothing behind.
    while (std::chrono::steady_clock::now() < end) {
        DbClient probe;
        if (connect(probe, "probe").empty()) {
            probe.disconnect();
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "server still counts the set-up session";
}

// ---- FakePeer --------------------------------------------------------------------

FakePeer::~FakePeer() { close(); }

std::string FakePeer::open(unsigned short port, const char* source)
{
    close();
    IPC* ipc = nullptr;
    if (source) {
        // The connection layer binds any address: the socket is made here.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            // The error text is built before the descriptor is closed, because close may change
            // errno.
            const std::string why = std::string("from ") + source + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return why;
        }
        ipc = new IPC(nullptr, IpcSocketClient);
        ipc->peerName = Str_Save_Ex(nullptr, "127.0.0.1");
        ipc->sock = new PlainSocket(fd);
        ipc->sock->initialize();
    } else if (const char* error = ipcClientSocketNative(nullptr, port, "127.0.0.1", &ipc)) {
        // A failed call may still have made the object. It is released here, since ipc_ takes
        // ownership only on success.
        if (ipc) ipcDelete(ipc);
        return error;
    }
    if (!ipc) return "no connection";
    // Each low-level read gives up after a second, which lets receive() look at its own deadline.
    // Its timeouts can therefore run over by about that much.
    ipc->setReceiveTimeout(1);
    ipc_ = ipc;
    ended_ = false;
    return std::string();
}

// Clearing the pointer makes repeated calls harmless; open() and the destructor both rely on that.
void FakePeer::close()
{
    if (ipc_) ipcDelete(ipc_);
    ipc_ = nullptr;
}

// The connection id and both counters are the caller's choice, so a test can send values that a
// real client would not. The packet is destroyed whether or not sending worked.
std::string FakePeer::send(char packetClass, char packetType, const std::vector<std::string>& args,
                           int connectionId, int sequence, int ack)
{
    if (!ipc_) return "not open";
    dbp_packet* packet = buildPacket(packetClass, packetType, args);
    packet->connectionId = connectionId;
    packet->sequence = sequence;
    packet->ack = ack;
    const char* error = dbp_sendPacket(packet, ipc_);
    dbp_destroyPacket(packet);
    return error ? std::string(error) : std::string();
}

// A null result has two meanings, told apart by ended_: false when the time ran out, true when the
// connection is over or was not open. A returned packet belongs to the caller.
dbp_packet* FakePeer::receive(int timeoutSeconds)
{
    ended_ = false;
    if (!ipc_) {
        ended_ = true;
        return nullptr;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        dbp_packet* packet = nullptr;
        const char* error = KorvadProtocol::dbp_receivePacket(ipc_, &packet);
        if (packet) return packet;
        // Not-ready only means that nothing has arrived yet, so the loop goes on until the
        // deadline. The text is compared by content as well as by address, so an equal string held
        // elsewhere counts too. Any other error ends the wait.
        if (error && error != String_IPC_Data_Not_Ready.text &&
            std::strcmp(error, String_IPC_Data_Not_Ready.text) != 0) {
            ended_ = true;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= end) return nullptr;
    }
}

// Packets sent before the close are read and discarded, since they would otherwise hide it. A peer
// that is not open counts as closed, because receive() sets ended_ for it; a timeout of 0 gives
// false without looking.
bool FakePeer::closedByServer(int timeoutSeconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < end) {
        dbp_packet* packet = receive(1);
        if (packet) {
            dbp_destroyPacket(packet);
            continue;
        }
        if (ended_) return true;
    }
    return false;
}

int FakePeer::descriptor() const { return ipc_ ? ipc_->sd() : -1; }

// An empty version selects the A,A request with four arguments; otherwise it is A,C with the
// version as the fifth. Null means that sending failed or that no reply came, and a reply belongs
// to the caller.
dbp_packet* FakePeer::connect(const std::string& version, const char* user, int major)
{
    std::vector<std::string> args = {std::string("S:") + user, "S:localhost",
                                     "I:" + std::to_string(major), "I:3"};
    if (!version.empty()) args.push_back("S:" + version);
    if (!send('A', version.empty() ? 'A' : 'C', args).empty()) return nullptr;
    return receive();
}

std::string FakePeer::answerChallenge(const dbp_packet* connected, bool secondKey)
{
    // The reply to connect() carries the connection id as argument 0 and the challenge as argument
    // 4. If they are absent, the helpers supply -12345 and an empty string, and the packet is sent
    // all the same.
    const std::string challenge = stringArg(connected, 4);
    char key[1000];
    char answer[1000] = "";
    createAnsweredHandshakeKey(key, sizeof key, challenge.c_str(), secondKey, answer,
                               sizeof answer);
    return send('A', 'y', {std::string("S:") + key, std::string("S:") + answer},
                intArg(connected, 0), 1, 1);
}

// ---- CuttingProxy ------------------------------------------------------------------

CuttingProxy::CuttingProxy(unsigned short serverPort) : serverPort_(serverPort)
{
    // No port is set in the address, so the kernel picks one. port_ is filled in only once the
    // socket listens, so clients can connect as soon as the constructor returns.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ >= 0 &&
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener_, 64) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
    // Started last, because the new thread reads listener_ at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

CuttingProxy::~CuttingProxy()
{
    // The order matters: the flag ends all loops, and joining the acceptor first ensures that no
    // relay is added while the others are joined. Holding the mutex during those joins cannot
    // deadlock, since relay() does not take it. The listener is closed once no thread polls it.
    stop_ = true;
    acceptor_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::thread& t : relays_) t.join();
    if (listener_ >= 0) ::close(listener_);
}

void CuttingProxy::acceptLoop()
{
    while (!stop_ && listener_ >= 0) {
        pollfd waiting{listener_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for this loop to notice stop_.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With the server down, the client's connection is accepted and then closed at once. It is
        // not counted, as connections_ covers complete pairs only.
        if (server < 0 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            continue;
        }
        ++connections_;
        // Relays that have finished stay in the list until the destructor joins them.
        std::lock_guard<std::mutex> guard(mutex_);
        relays_.emplace_back([this, client, server] { relay(client, server); });
    }
}

void CuttingProxy::relay(int client, int server)
{
    char buffer[65536];
    // Remembering the value at the start means that a later change cuts the relays already
    // running, while connections made after it begin with the new value and live on.
    const int epoch = cutEpoch_;
    bool open = true;
    while (open && !stop_) {
        if (cutEpoch_ != epoch) {
            ++cuts_;
            break;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // An idle connection also wakes every 20 ms, so a cut or a stop takes effect without any
        // traffic.
        if (::poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors go to recv as well, where they appear as 0 or -1 and end the
            // relay. The end of either side ends both.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                open = false;
                break;
            }
            // The exchange disarms the flag in one step, so with several relays running exactly
            // one loses its reply. Index 1 is the server's side: requests still get through, so
            // the server may have done the work while the client cannot know.
            if (i == 1 && cutOnReply_.exchange(false)) {
                ++cuts_;
                open = false;  // the reply is lost with the connection
                break;
            }
            const int to = i == 0 ? server : client;
            for (ssize_t sent = 0; sent < n;) {
                // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
                // vanished receiver into an error instead of a SIGPIPE, which would kill the whole
                // test program.
                ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += w;
            }
        }
    }
    // An abortive close on both sides, as when the network breaks.
    linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    ::close(server);
}

std::string serverOption(DbClient& client, const char* name)
{
    char* value = nullptr;
    const char* error = client.getServerOption(name, &value);
    // The value is copied before it is freed below. A failure comes back as text beginning with
    // "error: ", so a comparison in a test shows the reason.
    std::string text = error ? std::string("error: ") + error : std::string(value ? value : "");
    if (value) Str_Delete_Ex(nullptr, value);
    return text;
}

// ---- packet reading ------------------------------------------------------------

dbp_packet* buildPacket(char packetClass, char packetType, const std::vector<std::string>& args)
{
    dbp_packet* packet = dbp_returnPacket(packetClass, packetType, '0', '0', 0, 0,
                                          static_cast<unsigned>(args.size()));
    for (const std::string& a : args) {
        // I:7 becomes the integer 7 and S:abc the string abc. Text with neither prefix is sent
        // whole, so the S: is needed only for a string that itself begins with a prefix: S:I:7
        // sends I:7.
        if (a.compare(0, 2, "I:") == 0)
            dbp_addIntegerArg(packet, std::atoi(a.c_str() + 2));
        else
            dbp_addStringArg(packet, a.compare(0, 2, "S:") == 0 ? a.c_str() + 2 : a.c_str());
    }
    return packet;
}

Packet exchange(DbClient& client, dbp_packet* request)
{
    // The call swaps the request for the reply through the pointer, so request names the reply
    // afterwards. The caller gives up its packet either way; on failure whatever the pointer still
    // holds is destroyed and an empty Packet returned.
    if (client.sendAndReceivePacket(&request)) {
        dbp_destroyPacket(request);
        return Packet();
    }
    return Packet(request);
}

// A missing packet, a missing argument and one of another kind all read as empty, so this cannot
// tell them from a string that is really empty.
std::string stringArg(const dbp_packet* packet, unsigned i)
{
    const dbp_arg* arg = packet ? dbp_getArg(packet, i) : nullptr;
    return arg && arg->kind == 'S' && arg->value.string ? std::string(arg->value.string)
                                                        : std::string();
}

int intArg(const dbp_packet* packet, unsigned i)
{
    // An unlikely value that stays when there is no packet or no integer is delivered, so a
    // missing argument is not mistaken for 0.
    int value = -12345;
    if (packet) dbp_getIntegerArg(packet, i, &value);
    return value;
}

// A packet of class A and type F whose reply letters are both 0 reads A,F,0,0, which lets a test
// compare all four in one string.
std::string letters(const dbp_packet* packet)
{
    if (!packet) return "(none)";
    std::string text;
    text += packet->packetClass;
    text += ',';
    text += packet->packetType;
    text += ',';
    text += packet->replyClass;
    text += ',';
    text += packet->replyType;
    return text;
}

}  // namespace korvatest
