#ifndef KORVA_GENERAL_BROKERCLIENT_H
#define KORVA_GENERAL_BROKERCLIENT_H
// The small broker client under KORVAMessaging: connection, session,
// destination, producer and text message over AMQP 1.0 (Qpid Proton).
//
// One Proton container runs on a thread of its own with every signal
// blocked.  The calling thread posts each operation to it and waits with a
// deadline; a missed deadline throws BrokerException and abandons the
// connection, which the broker thread then takes down by itself.  The
// broker thread never touches anything of the caller's.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace KORVAMessaging {
namespace broker {

class BrokerException : public std::runtime_error {
public:
    explicit BrokerException(const std::string& message) : std::runtime_error(message) {}
};

struct LinkState;

// Deadlines of the calls, in milliseconds.
struct Limits {
    int connectMs = 2000;  // connect and open the link, together
    int sendMs = 2000;
    int closeMs = 1000;
};

// How to reach the broker: the addresses to try in order, and the login.
struct Endpoint {
    std::vector<std::string> urls;  // amqp:// or amqps://, no query
    std::string user, password;     // both empty: anonymous
};

// Turns a broker URI as configured into the URLs to connect to: "tcp://"
// becomes "amqp://", "ssl://" "amqps://", query options are dropped and
// the members of "failover:(a,b)" are tried in order.  Throws
// BrokerException for any other form, and for a login that would go in
// the clear to another host.
Endpoint endpointFor(const std::string& brokerUri, const std::string& user,
                     const std::string& password);

class Destination {
public:
    explicit Destination(std::string address) : address_(std::move(address)) {}
    const std::string& address() const { return address_; }

private:
    std::string address_;
};

class TextMessage {
public:
    explicit TextMessage(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class Connection;

class MessageProducer {
public:
    MessageProducer(std::shared_ptr<LinkState> link, const Limits& limits)
        : link_(std::move(link)), limits_(limits)
    {}
    // Returns once the broker accepted the message; throws otherwise.
    void send(const TextMessage& message);

private:
    std::shared_ptr<LinkState> link_;
    Limits limits_;
};

class Session {
public:
    explicit Session(Connection& connection) : connection_(connection) {}
    Destination* createTopic(const std::string& name);
    Destination* createQueue(const std::string& name);
    // Opens a sender on the destination within what is left of the
    // connection's set-up time.
    MessageProducer* createProducer(const Destination& destination);
    void close() {}

private:
    Connection& connection_;
};

class Connection {
public:
    // Connects within limits.connectMs, trying each URL in turn.
    Connection(const Endpoint& endpoint, const Limits& limits);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Session* createSession() { return new Session(*this); }
    // Closes within limits.closeMs; throws when the broker does not answer
    // in time (the connection is abandoned then).
    void close();

private:
    friend class Session;
    std::shared_ptr<LinkState> link_;
    Limits limits_;
    std::chrono::steady_clock::time_point setupDeadline_;
};

}  // namespace broker
}  // namespace KORVAMessaging

#endif
