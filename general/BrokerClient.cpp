// The broker client over Qpid Proton: one container on its own thread,
// operations posted to it, every wait bounded.
#include "general/BrokerClient.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery_mode.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/ssl.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace KORVAMessaging {
namespace broker {

namespace {

// Connects to a message broker through Proton and sends text messages, with the calling thread
// waiting for each answer up to a deadline. endpointFor turns a broker URI into Proton URLs, the
// Connection constructor tries them in order, and Session and MessageProducer then open a link and
// send on it. Callers leave the connection and sender handles alone: they post work to the broker
// thread, whose callbacks record results in a LinkState and wake the waiter. A deadline missed
// while waiting abandons the connection, and later sends on it throw.
typedef std::chrono::steady_clock Clock;

// The one container, started on first use.  Its thread starts with every
// signal blocked so that the server's handlers only ever run on the main
// thread.  At exit it is stopped and joined, but only by the process that
// started it (a forked child has no such thread).
class BrokerThread {
public:
    static BrokerThread& instance()
    {
        static BrokerThread* running = start();
        return *running;
    }
    proton::container& container() { return container_; }

private:
    // The object is never deleted, so references to its container held by queued work stay valid.
    static BrokerThread* start()
    {
        BrokerThread* t = new BrokerThread;
        // Otherwise run() could return once the last connection closed, leaving no thread to serve
        // later ones.
        t->container_.auto_stop(false);
        sigset_t all, old;
        sigfillset(&all);
        // A new thread inherits its creator's signal mask, so the signals are blocked around its
        // creation and the caller's mask is put back afterwards.
        pthread_sigmask(SIG_BLOCK, &all, &old);
        t->thread_ = std::thread([t] {
            try {
                t->container_.run();
            } catch (...) {
                // Nothing of the caller's to report to from this thread.
            }
        });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        t->owner_ = getpid();
        std::atexit(stopAtExit);
        return t;
    }
    static void stopAtExit()
    {
        BrokerThread& t = instance();
        if (getpid() != t.owner_ || !t.thread_.joinable()) return;
        t.container_.stop();
        t.thread_.join();
    }

    proton::container container_;
    std::thread thread_;
    pid_t owner_ = 0;
};

}  // namespace

// What the two threads share about one connection.  Fields under `mutex`
// are read by the caller; the Proton handles are touched on the broker
// thread only.
struct LinkState : proton::messaging_handler, std::enable_shared_from_this<LinkState> {
    std::mutex mutex;
    std::condition_variable changed;
    bool connectionOpen = false;
    bool senderOpen = false;
    bool senderClosed = false;
    bool closed = false;  // the transport is gone
    bool abandoned = false;
    std::string error;                    // the first failure
    proton::work_queue* queue = nullptr;  // null once closed
    unsigned long sendId = 0;             // the send waited for
    int outcome = 0;                      // of sendId: 0 open, 1 accepted, -1 failed
    std::string outcomeText;
    std::shared_ptr<LinkState> keepAlive;  // while Proton may call us

    // Broker thread only.
    proton::connection connection;
    proton::sender sender;
    bool hasSender = false;
    // Id of the send last handed to Proton. It trails sendId until the posted work runs, and fail
    // and settle change outcome only while the two match.
    unsigned long pendingSend = 0;

    // Keeps the first error, since a later one may be a mere consequence, such as the transport
    // closing. Locks the mutex itself, so it must not be called with the mutex held.
    void fail(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (error.empty()) error = text.empty() ? "broker connection failed" : text;
        if (pendingSend == sendId && outcome == 0) {
            outcome = -1;
            outcomeText = error;
        }
        changed.notify_all();
    }
    // The first result wins: a settle callback that follows an accept finds outcome already 1 and
    // changes nothing.
    void settle(int result, const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pendingSend == sendId && outcome == 0) {
            outcome = result;
            outcomeText = text;
        }
        changed.notify_all();
    }
    // Lets go of the self-reference once Proton is done with this handler;
    // posted, so that it never happens inside one of Proton's callbacks.
    void release()
    {
        std::shared_ptr<LinkState> self;
        {
            std::lock_guard<std::mutex> lock(mutex);
            self.swap(keepAlive);
        }
        if (self)
            BrokerThread::instance().container().schedule(proton::duration(0),
                                                          [self]() mutable { self.reset(); });
    }

    void on_connection_open(proton::connection& c) override
    {
        bool drop;
        {
            std::lock_guard<std::mutex> lock(mutex);
            drop = abandoned;
            if (!drop) {
                connectionOpen = true;
                queue = &c.work_queue();
            }
            changed.notify_all();
        }
        // The caller gave up before the connection opened, when abandon had no queue to post to,
        // so the close happens here.
        if (drop) c.close();
    }
    void on_sender_open(proton::sender&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        senderOpen = true;
        changed.notify_all();
    }
    void on_sender_close(proton::sender&) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            senderClosed = true;
        }
        fail("the broker closed the link");
    }
    void on_tracker_accept(proton::tracker&) override { settle(1, ""); }
    void on_tracker_reject(proton::tracker&) override
    {
        settle(-1, "the broker rejected the message");
    }
    void on_tracker_release(proton::tracker&) override
    {
        settle(-1, "the broker released the message");
    }
    void on_tracker_settle(proton::tracker&) override
    {
        settle(-1, "the broker settled the message without accepting it");
    }
    void on_transport_error(proton::transport& t) override { fail(t.error().what()); }
    void on_connection_error(proton::connection& c) override { fail(c.error().what()); }
    void on_session_error(proton::session&) override { fail("the broker ended the session"); }
    void on_sender_error(proton::sender& s) override { fail(s.error().what()); }
    // Proton's fallback for error callbacks that have no override of their own.
    void on_error(const proton::error_condition& e) override { fail(e.what()); }
    void on_transport_close(proton::transport&) override
    {
        // Recorded before closed is set, so a waiter that sees closed also finds an error text. An
        // earlier, more exact text is kept.
        fail("the connection to the broker was closed");
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            // The work queue belongs to the connection, so post must not use the pointer from here
            // on.
            queue = nullptr;
            changed.notify_all();
        }
        release();
    }

    // Caller's side: wait until done() or the deadline; false on time-out.
    template <class Done>
    bool waitUntil(Clock::time_point deadline, Done done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // done runs with the mutex held: it may read the shared fields but must not call failure
        // or post, which lock it again.
        return changed.wait_until(lock, deadline, [&] { return done(); });
    }
    // Runs work on the connection's own context; false when it is gone.
    bool post(proton::work work)
    {
        // Holding the mutex across add keeps on_transport_close from clearing queue between the
        // test and the use.
        std::lock_guard<std::mutex> lock(mutex);
        if (!queue || closed) return false;
        return queue->add(std::move(work));
    }
    // Gives the connection up: the broker thread closes it when it can,
    // and nothing waits for that.
    void abandon()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            abandoned = true;
            changed.notify_all();
        }
        // The posted work holds its own reference, so this object lasts until the close has run
        // even if the caller drops it at once.
        std::shared_ptr<LinkState> self = shared_from_this();
        post([self] { self->connection.close(); });
    }
    std::string failure()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return error;
    }
};

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Host of an amqp:// or amqps:// URL (without user, port or brackets).
std::string hostOf(const std::string& url)
{
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
    return rest.substr(0, rest.find(':'));
}

bool isLoopback(const std::string& host)
{
    // ::1 is compared without brackets because hostOf strips them.
    return host == "localhost" || host == "::1" || startsWith(host, "127.");
}

std::string translated(std::string member, const std::string& whole)
{
    member = member.substr(0, member.find('?'));
    static const struct {
        const char* from;
        const char* to;
    } schemes[] = {{"tcp://", "amqp://"},
                   {"ssl://", "amqps://"},
                   {"amqp://", "amqp://"},
                   {"amqps://", "amqps://"}};
    for (const auto& s : schemes) {
        if (startsWith(member, s.from)) {
            std::string url = s.to + member.substr(std::char_traits<char>::length(s.from));
            if (hostOf(url).empty()) break;
            return url;
        }
    }
    throw BrokerException("unsupported broker URI '" + whole + "'");
}

}  // namespace

Endpoint endpointFor(const std::string& brokerUri, const std::string& user,
                     const std::string& password)
{
    Endpoint endpoint;
    std::string members = brokerUri;
    if (startsWith(members, "failover:")) {
        members = members.substr(9);
        if (!members.empty() && members[0] == '(') {
            const std::size_t close = members.find(')');
            if (close == std::string::npos)
                throw BrokerException("unsupported broker URI '" + brokerUri + "'");
            members = members.substr(1, close - 1);
        } else {
            members = members.substr(0, members.find('?'));
        }
        std::size_t from = 0;
        for (;;) {
            const std::size_t comma = members.find(',', from);
            // For the last member comma is npos, and substr limits the huge length to the end of
            // the text. An empty member, as between two commas, makes translated throw.
            endpoint.urls.push_back(translated(members.substr(from, comma - from), brokerUri));
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    } else {
        endpoint.urls.push_back(translated(members, brokerUri));
    }
    if (!user.empty() || !password.empty()) {
        // One URL that fails this test refuses the whole endpoint, because the same login goes to
        // whichever address is tried.
        for (const std::string& url : endpoint.urls)
            if (!startsWith(url, "amqps://") && !isLoopback(hostOf(url)))
                throw BrokerException(
                    "a broker login is sent only over amqps:// or to the loopback address");
        endpoint.user = user;
        endpoint.password = password;
    }
    return endpoint;
}

// Tries the URLs in order under one deadline: with connectMs at 5000 and a first broker that
// refuses after 200 ms, the second has 4800 ms left. A refusal moves on to the next URL, while a
// time-out throws at once because the shared time is used up.
Connection::Connection(const Endpoint& endpoint, const Limits& limits)
    : limits_(limits), setupDeadline_(Clock::now() + std::chrono::milliseconds(limits.connectMs))
{
    std::string lastError = "no broker address";
    for (const std::string& url : endpoint.urls) {
        auto link = std::make_shared<LinkState>();
        // Proton holds a plain reference to the handler, so the object keeps itself alive until
        // release.
        link->keepAlive = link;
        proton::connection_options options;
        options.handler(*link);
        // A peer that goes silent is dropped by Proton after this long.
        options.idle_timeout(proton::duration(10000));
        if (endpoint.user.empty()) {
            options.sasl_allowed_mechs("ANONYMOUS");
        } else {
            options.user(endpoint.user).password(endpoint.password).sasl_allowed_mechs("PLAIN");
            // Proton refuses PLAIN on an unencrypted connection unless this is set. endpointFor
            // accepts a login for such a URL only if isLoopback holds for its host.
            if (startsWith(url, "amqp://")) options.sasl_allow_insecure_mechs(true);
        }
        if (startsWith(url, "amqps://"))
            options.ssl_client_options(proton::ssl_client_options(proton::ssl::VERIFY_PEER_NAME));
        proton::container& container = BrokerThread::instance().container();
        container.schedule(proton::duration(0), [link, url, options, &container] {
            LinkState* raw = link.get();
            try {
                raw->connection = container.connect(url, options);
            } catch (const std::exception& e) {
                raw->fail(e.what());
                {
                    std::lock_guard<std::mutex> lock(raw->mutex);
                    raw->closed = true;
                }
                // connect threw, so on_transport_close cannot be relied on to drop keepAlive.
                raw->release();
            }
        });
        const bool answered = link->waitUntil(setupDeadline_, [&] {
            return link->connectionOpen || link->closed || link->abandoned;
        });
        if (answered && link->connectionOpen) {
            link_ = link;
            return;
        }
        if (!answered) {
            // The connection may still open later; the abandoned flag makes on_connection_open
            // close it then.
            link->abandon();
            throw BrokerException("no answer from the broker within the time limit");
        }
        lastError = link->failure();
    }
    throw BrokerException(lastError);
}

// Does not wait for the broker, unlike close, which leaves link_ empty and so nothing to do here.
Connection::~Connection()
{
    if (link_) link_->abandon();
}

void Connection::close()
{
    // Moving link_ out makes a second close do nothing, even if this call throws.
    std::shared_ptr<LinkState> link = std::move(link_);
    if (!link) return;
    LinkState* raw = link.get();
    {
        // Given up after a missed deadline: nothing to wait for.
        std::lock_guard<std::mutex> lock(raw->mutex);
        if (raw->abandoned) return;
    }
    if (!raw->post([link] {
            LinkState* raw = link.get();
            // sender is an empty handle until a producer has been created.
            if (raw->hasSender) raw->sender.close();
            raw->connection.close();
        }))
        return;  // already gone
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.closeMs);
    if (!link->waitUntil(deadline, [&] { return link->closed; })) {
        link->abandon();
        throw BrokerException("the broker did not answer the close within the time limit");
    }
}

// The caller owns the result. Name "a" gives /topic/a by default; a prefix from the environment
// applies even when empty, which leaves the bare name.
Destination* Session::createTopic(const std::string& name)
{
    const char* prefix = std::getenv("KORVADCNTOPICPREFIX");
    return new Destination((prefix ? prefix : "/topic/") + name);
}

Destination* Session::createQueue(const std::string& name)
{
    return new Destination("/queue/" + name);
}

MessageProducer* Session::createProducer(const Destination& destination)
{
    std::shared_ptr<LinkState> link = connection_.link_;
    if (!link) throw BrokerException("not connected to the broker");
    LinkState* raw = link.get();
    const std::string address = destination.address();
    if (!raw->post([link, address] {
            LinkState* raw = link.get();
            proton::sender_options options;
            // In this mode the broker reports what became of a message, and send waits for that
            // report.
            options.delivery_mode(proton::delivery_mode::AT_LEAST_ONCE);
            raw->sender = raw->connection.open_sender(address, options);
            raw->hasSender = true;
        }))
        throw BrokerException(raw->failure());
    // Shares the deadline set when the Connection was built: if connecting took 3000 of 5000 ms,
    // 2000 ms remain. Once it has passed, the condition is tested without further waiting.
    if (!link->waitUntil(connection_.setupDeadline_, [&] {
            return link->senderOpen || link->senderClosed || link->closed || !link->error.empty();
        })) {
        link->abandon();
        throw BrokerException("the broker did not open the link within the time limit");
    }
    // A broker can refuse a link by opening it and then closing it, so senderOpen alone does not
    // prove success.
    if (!link->senderOpen || link->senderClosed || link->closed) {
        const std::string why = link->failure();
        throw BrokerException(why.empty() ? "the broker refused the link" : why);
    }
    return new MessageProducer(link, connection_.limits_);
}

// Returns once the broker has accepted the message; other outcomes throw. After a time-out the
// broker may still have taken it, so sending again can produce a duplicate.
void MessageProducer::send(const TextMessage& message)
{
    LinkState* raw = link_.get();
    unsigned long id;
    {
        std::lock_guard<std::mutex> lock(raw->mutex);
        if (raw->closed || raw->senderClosed || raw->abandoned)
            throw BrokerException(raw->error.empty() ? "not connected to the broker" : raw->error);
        // The new id and the cleared outcome are set under one lock. Until the posted work runs,
        // pendingSend holds an older id, so a late callback cannot be taken for this message's
        // result.
        id = ++raw->sendId;
        raw->outcome = 0;
        raw->outcomeText.clear();
    }
    // The work gets its own copy of the text, as it may still be queued after a time-out has
    // returned control to the caller.
    const std::string text = message.text();
    std::shared_ptr<LinkState> link = link_;
    if (!raw->post([link, text, id] {
            LinkState* raw = link.get();
            proton::message m;
            m.body(text);
            m.durable(false);
            // Set just before the send on the thread that runs the callbacks, so the results that
            // follow match sendId.
            raw->pendingSend = id;
            raw->sender.send(m);
        }))
        throw BrokerException(raw->failure());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits_.sendMs);
    if (!link_->waitUntil(deadline, [&] { return raw->outcome != 0 || raw->closed; })) {
        link_->abandon();
        throw BrokerException("the broker did not accept the message within the time limit");
    }
    std::lock_guard<std::mutex> lock(raw->mutex);
    // If the transport closed before the message reached Proton, outcome is still 0 and the
    // connection's first error is reported instead.
    if (raw->outcome != 1)
        throw BrokerException(!raw->outcomeText.empty() ? raw->outcomeText
                              : !raw->error.empty()     ? raw->error
                                                        : "the message was not accepted");
}

}  // namespace broker
}  // namespace KORVAMessaging
