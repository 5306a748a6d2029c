#ifndef KORVA_TESTS_GENERAL_TEST_BROKER_H
#define KORVA_TESTS_GENERAL_TEST_BROKER_H
// A private RabbitMQ with its AMQP 1.0 plugin for one test program: its own
// node name, data directory, configuration, epmd and ports, all on
// loopback, started as children of the test and stopped by their pids.
// Also a Proton subscriber that collects what arrives on a topic.

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/value.hpp>
#include <proton/work_queue.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "general/BrokerClient.h"
#include "general/support/temp_dir.h"

namespace korvatest {

// A free loopback port below the kernel's range of ephemeral ports, so that
// no outgoing connection (the broker's own to its epmd included) and no
// neighbour asking the kernel for a free port takes it before the broker
// binds it.
inline unsigned short freeBrokerPort()
{
    static unsigned seed =
        static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
    for (int attempt = 0; attempt < 200; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        const unsigned short port = static_cast<unsigned short>(20000 + (seed >> 8) % 12000);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free) return port;
    }
    return 0;
}

class TestBroker {
public:
    TestBroker()
    {
        const std::string d = dir_.path();
        for (const char* sub : {"/mnesia", "/log", "/home"}) mkdir((d + sub).c_str(), 0700);
        TempDir::writeFile(d + "/enabled_plugins", "[rabbitmq_amqp1_0].\n");
        TempDir::writeFile(d + "/env.conf", "");
        TempDir::writeFile(d + "/rabbitmq.conf", "");
    }
    ~TestBroker() { stop(); }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    // Starts (or starts again on the same ports and files) and waits until
    // a sender opens; empty when ready, else why not.
    std::string start()
    {
        if (server_ > 0) return "";
        // A free port may be taken by a neighbour before the broker binds
        // it: fresh ports, a few times (a restart keeps its AMQP port).
        const bool restart = amqpPort_ != 0;
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!restart) amqpPort_ = freeBrokerPort();
            do {
                distPort_ = freeBrokerPort();
                epmdPort_ = freeBrokerPort();
            } while (distPort_ == amqpPort_ || epmdPort_ == amqpPort_ || epmdPort_ == distPort_);
            why = startOnce();
            if (why.empty()) return why;
            stop();
        }
        return why;
    }
    std::string startOnce()
    {
        const std::string d = dir_.path();
        const std::string node = "korva" + std::to_string(amqpPort_) + "@localhost";
        const std::vector<std::string> env = {
            "HOME=" + d + "/home",
            "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
            "RABBITMQ_CONF_ENV_FILE=" + d + "/env.conf",
            "RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq.conf",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins",
            "RABBITMQ_MNESIA_BASE=" + d + "/mnesia",
            "RABBITMQ_LOG_BASE=" + d + "/log",
            "RABBITMQ_NODENAME=" + node,
            "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
            "RABBITMQ_NODE_PORT=" + std::to_string(amqpPort_),
            "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
            "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}",
            "ERL_CRASH_DUMP=" + d + "/log/erl_crash.dump",
        };
        pidFile_ = d + "/mnesia/" + node + ".pid";
        epmd_ = launch({"epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"}, env,
                       d + "/log/epmd.log");
        server_ = launch({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env, d + "/log/server.log");
        if (epmd_ <= 0 || server_ <= 0) return "could not start the broker";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (opensSender()) return "";
            if (waitpid(server_, nullptr, WNOHANG) == server_) {
                server_ = -1;
                return "the broker exited: " + logTail();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "the broker did not become ready: " + logTail();
    }
    // Orderly stop of the broker, then its epmd.
    void stop()
    {
        if (frozen_) thaw();
        if (server_ > 0) {
            kill(server_, SIGTERM);
            if (!reaped(server_, 20)) {
                kill(-server_, SIGKILL);
                waitpid(server_, nullptr, 0);
            }
            // The node itself runs in the script's process group.
            kill(-server_, SIGKILL);
            server_ = -1;
        }
        if (epmd_ > 0) {
            kill(epmd_, SIGTERM);
            if (!reaped(epmd_, 5)) {
                kill(epmd_, SIGKILL);
                waitpid(epmd_, nullptr, 0);
            }
            epmd_ = -1;
        }
    }
    // Stops and continues the broker's node process, so that it holds its
    // connections without answering.
    // True once the node is stopped.
    bool freeze()
    {
        for (int i = 0; nodePid() <= 0 && i < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        frozen_ = signalNode(SIGSTOP);
        for (int i = 0; frozen_ && i < 100; ++i) {
            if (nodeState() == 'T') return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void thaw()
    {
        signalNode(SIGCONT);
        frozen_ = false;
    }

    unsigned short port() const { return amqpPort_; }
    std::string uri() const { return "amqp://127.0.0.1:" + std::to_string(amqpPort_); }

private:
    std::string logTail() const
    {
        const std::string log = TempDir::readFile(dir_.path() + "/log/server.log");
        return log.size() > 1500 ? log.substr(log.size() - 1500) : log;
    }
    bool opensSender() const
    {
        try {
            KORVAMessaging::broker::Endpoint endpoint;
            endpoint.urls.push_back(uri());
            KORVAMessaging::broker::Connection connection(endpoint, {});
            std::unique_ptr<KORVAMessaging::broker::Session> session(connection.createSession());
            KORVAMessaging::broker::Destination topic("/topic/x");
            delete session->createProducer(topic);
            connection.close();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    long nodePid() const
    {
        std::ifstream in(pidFile_);
        long pid = 0;
        return (in >> pid) ? pid : 0;
    }
    bool signalNode(int sig) const
    {
        const long pid = nodePid();
        return pid > 0 && kill(static_cast<pid_t>(pid), sig) == 0;
    }
    // The state letter of the node process in /proc ('T': stopped).
    char nodeState() const
    {
        std::ifstream in("/proc/" + std::to_string(nodePid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    }
    static bool reaped(pid_t pid, int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static pid_t launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::string& output)
    {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid != 0) return pid;
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }

    TempDir dir_;
    unsigned short amqpPort_ = 0, distPort_ = 0, epmdPort_ = 0;
    std::string pidFile_;
    pid_t epmd_ = -1, server_ = -1;
    bool frozen_ = false;
};

// A message as it arrived.
struct ArrivedMessage {
    std::string body;
    bool durable = true;
    bool bodyIsString = false;
};

// A receiver on one address of a broker, with its own container thread.
class TestSubscriber : public proton::messaging_handler {
public:
    TestSubscriber(const std::string& url, const std::string& address)
        : url_(url), address_(address)
    {
        thread_ = std::thread([this] {
            try {
                container_.connect(url_, proton::connection_options().handler(*this));
                container_.run();
            } catch (...) {}
        });
    }
    ~TestSubscriber() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_) queue_->add([this] { connection_.close(); });
        }
        container_.stop();
        thread_.join();
    }

    // True once the receiver is attached (messages sent before are lost).
    bool waitReady(int seconds = 10)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return ready_; });
    }
    // The messages so far, after waiting up to `seconds` for at least count.
    std::vector<ArrivedMessage> waitFor(std::size_t count, double seconds = 5)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(static_cast<long>(seconds * 1000)),
                          [&] { return messages_.size() >= count; });
        return messages_;
    }
    std::vector<ArrivedMessage> messages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

    void on_connection_open(proton::connection& c) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = c;
        queue_ = &c.work_queue();
        c.open_receiver(address_);
    }
    void on_receiver_open(proton::receiver&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_ = true;
        changed_.notify_all();
    }
    void on_message(proton::delivery&, proton::message& m) override
    {
        ArrivedMessage arrived;
        arrived.bodyIsString = m.body().type() == proton::STRING;
        if (arrived.bodyIsString) arrived.body = proton::get<std::string>(m.body());
        arrived.durable = m.durable();
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(arrived);
        changed_.notify_all();
    }
    void on_transport_close(proton::transport&) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_ = nullptr;
    }
    void on_error(const proton::error_condition&) override {}

private:
    std::string url_, address_;
    proton::container container_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    proton::connection connection_;
    proton::work_queue* queue_ = nullptr;
    std::vector<ArrivedMessage> messages_;
};

}  // namespace korvatest

#endif
