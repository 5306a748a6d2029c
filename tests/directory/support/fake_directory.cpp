/*
 * Listens on a loopback port and relays LDAP messages between its clients and an upstream server,
 * recording binds and extended requests and answering some operations itself from a script. The
 * constructor starts an accepting thread, which gives each client a worker running serve; serve
 * adds a thread that carries the upstream's messages back. mutex_ guards what these threads and
 * the test share: the sockets, the records, the scripted extended answers and the drop counter.
 * Listed connections are cut with shutdown, which wakes blocked reads, and closed only in the
 * destructor once the workers have ended.
 */
#include "fake_directory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace korvatest {

namespace {

// A stream socket may deliver fewer bytes than asked for, so this reads on until all n are there.
// An error or an end of stream midway gives false, and the buffer is then only partly filled.
bool readFull(int fd, unsigned char* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// One whole BER element (an LDAP message) from the socket.
bool readMessage(int fd, std::string* out)
{
    unsigned char head[2];
    if (!readFull(fd, head, 2)) return false;
    out->assign(reinterpret_cast<char*>(head), 2);
    size_t len = head[1];
    // A set high bit means the low seven bits count the length bytes that follow, highest first.
    // The bytes 82 01 2c mean two length bytes and a length of 1 * 256 + 44 = 300. A count of zero
    // would be the indefinite form, which LDAP doesn't allow.
    if (head[1] & 0x80) {
        int n = head[1] & 0x7f;
        if (n < 1 || n > 4) return false;
        unsigned char l[4];
        if (!readFull(fd, l, n)) return false;
        out->append(reinterpret_cast<char*>(l), n);
        len = 0;
        for (int i = 0; i < n; ++i) len = (len << 8) | l[i];
    }
    // Checked before the body is allocated, so a bad length can't ask for more than 64 MiB.
    if (len > (64u << 20)) return false;
    std::string body(len, '\0');
    if (len && !readFull(fd, reinterpret_cast<unsigned char*>(&body[0]), len)) return false;
    // The tag and length bytes are kept in front, so the message can be passed on byte for byte.
    out->append(body);
    return true;
}

bool writeAll(int fd, const char* p, size_t n)
{
    while (n) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE could end the whole test process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Takes ownership of ber and frees it, so callers must not use it afterwards. If flattening fails
// the result is an empty string.
std::string flatten(BerElement* ber)
{
    struct berval* bv = nullptr;
    std::string out;
    if (ber_flatten(ber, &bv) == 0 && bv) out.assign(bv->bv_val, bv->bv_len);
    if (bv) ber_bvfree(bv);
    ber_free(ber, 1);
    return out;
}

std::string lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty attribute name produces an entry with no attributes at all, whatever values holds; the
// range code in serve uses this when it has nothing to return.
std::string entryMessage(ber_int_t msgid, const std::string& dn, const std::string& attribute,
                         const std::vector<std::string>& values)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{s{", msgid, LDAP_RES_SEARCH_ENTRY, dn.c_str());
    if (!attribute.empty()) {
        ber_printf(ber, "{s[", attribute.c_str());
        // "o" takes a pointer and a length, so a value may contain zero bytes.
        for (const std::string& v : values) ber_printf(ber, "o", v.data(), v.size());
        ber_printf(ber, "]}");
    }
    ber_printf(ber, "}}}");
    return flatten(ber);
}

std::string doneMessage(ber_int_t msgid, ber_tag_t tag, int code)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ess}}", msgid, tag, code, "", "");
    return flatten(ber);
}

std::string extendedMessage(ber_int_t msgid, int code, const std::string& value)
{
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{it{ess", msgid, LDAP_RES_EXTENDED, code, "", "");
    // The response value is optional in the protocol: an empty one is left out entirely, not sent
    // with length zero. "t" sets the tag for the string written by "o".
    if (!value.empty())
        ber_printf(ber, "to", static_cast<ber_tag_t>(LDAP_TAG_EXOP_RES_VALUE), value.data(),
                   value.size());
    ber_printf(ber, "}}");
    return flatten(ber);
}

}  // namespace

FakeDirectory::FakeDirectory(int upstreamPort, const Script& script)
    : upstream_(upstreamPort), script_(script)
{
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is zero, so bind lets the system pick a free one and getsockname
    // reads it back for port_.
    if (bind(listener_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<struct sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("fake directory: no listening socket");
    port_ = ntohs(a.sin_port);
    // Started last, since the loop uses listener_ as soon as it runs.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The acceptor is joined first so that workers_ stops growing, then the sockets
// are shut down to end the workers' blocking reads. Closing comes after the joins, because a
// descriptor number closed earlier could be reused while a worker still holds it.
FakeDirectory::~FakeDirectory()
{
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int s : sockets_) shutdown(s, SHUT_RDWR);
    }
    // Joined without the lock: a worker takes mutex_ itself, and holding it here would deadlock.
    for (std::thread& t : workers_) t.join();
    for (int s : sockets_) close(s);
}

// serve reads the port once, when it connects, so open connections keep their old upstream.
void FakeDirectory::setUpstream(int port) { upstream_ = port; }

void FakeDirectory::setExtended(const std::string& oid, const Extended& answer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_.extended[oid] = answer;
}

// Cuts both the client and the upstream sides but leaves the listener alone, so clients can
// connect again at once. The descriptors stay in the list for the destructor to close.
void FakeDirectory::dropConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int s : sockets_) shutdown(s, SHUT_RDWR);
}

// Counting restarts here and runs across all connections. With n = 2 the first search of that base
// passes, the second cuts its connection, and later ones pass again, as the counter has moved
// beyond n. The base is compared without regard to letter case.
void FakeDirectory::dropAtSearch(const std::string& base, int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    dropBase_ = lower(base);
    searchesOfBase_ = 0;
    dropAt_ = n;
}

std::vector<FakeDirectory::Bind> FakeDirectory::binds()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return binds_;
}

std::vector<FakeDirectory::Request> FakeDirectory::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeDirectory::acceptLoop()
{
    while (!stopping_) {
        struct pollfd p = {listener_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stopping_ again even when nobody connects.
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
    }
}

void FakeDirectory::serve(int client)
{
    int up = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_.load()));
    // up isn't in sockets_ yet, so it is closed here; client is already listed and is only shut
    // down, leaving the close to the destructor.
    if (connect(up, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(up);
        shutdown(client, SHUT_RDWR);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(up);
    }
    // Two threads write to the client, this one with scripted answers and the one below with
    // upstream messages. The lock is held for a whole message, so that their bytes can't mix.
    std::mutex writing;
    auto reply = [&](const std::string& m) {
        std::lock_guard<std::mutex> lock(writing);
        writeAll(client, m.data(), m.size());
    };
    std::thread answers([&] {
        std::string m;
        while (readMessage(up, &m)) reply(m);
        // When the upstream ends, this also ends the client read in the loop below.
        shutdown(client, SHUT_RDWR);
    });
    std::string m;
    while (readMessage(client, &m)) {
        struct berval bv;
        bv.bv_val = &m[0];
        bv.bv_len = m.size();
        BerElement* ber = ber_init(&bv);
        ber_int_t msgid = 0;
        ber_len_t len = 0;
        ber_tag_t op = LBER_ERROR;
        // Reads just far enough to learn the message id and the operation. If that fails, op stays
        // LBER_ERROR, no branch matches and the message is passed on untouched.
        if (ber && ber_skip_tag(ber, &len) != LBER_ERROR && ber_get_int(ber, &msgid) != LBER_ERROR)
            op = ber_peek_tag(ber, &len);
        bool answered = false;
        // Binds are only recorded; answered stays false, so the upstream still decides the result.
        if (op == LDAP_REQ_BIND) {
            ber_int_t version = 0;
            struct berval dn = {0, nullptr}, cred = {0, nullptr}, mech = {0, nullptr};
            ber_tag_t auth = LBER_ERROR;
            if (ber_scanf(ber, "{im", &version, &dn) != LBER_ERROR) auth = ber_peek_tag(ber, &len);
            Bind b;
            b.dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
            if (auth == LDAP_AUTH_SIMPLE && ber_scanf(ber, "m", &cred) != LBER_ERROR) {
                b.mechanism = "SIMPLE";
            } else if (auth == LDAP_AUTH_SASL && ber_scanf(ber, "{m", &mech) != LBER_ERROR) {
                b.mechanism.assign(mech.bv_val, mech.bv_len);
                // SASL credentials are optional, so the tag is checked before reading them. "m"
                // returns pointers into ber's own buffer, which is why the strings are copied
                // before ber is freed.
                if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING) ber_scanf(ber, "m", &cred);
            }
            b.credential.assign(cred.bv_val ? cred.bv_val : "", cred.bv_len);
            std::lock_guard<std::mutex> lock(mutex_);
            binds_.push_back(b);
        } else if (op == LDAP_REQ_EXTENDED) {
            struct berval oid = {0, nullptr}, value = {0, nullptr};
            Request r;
            if (ber_scanf(ber, "{m", &oid) != LBER_ERROR) {
                r.oid.assign(oid.bv_val, oid.bv_len);
                if (ber_peek_tag(ber, &len) == LDAP_TAG_EXOP_REQ_VALUE &&
                    ber_scanf(ber, "m", &value) != LBER_ERROR)
                    r.value.assign(value.bv_val, value.bv_len);
            }
            Extended answer;
            bool scripted = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
                auto it = script_.extended.find(r.oid);
                if (it != script_.extended.end()) {
                    // Copied under the lock so that the reply, which may block on the socket, is
                    // sent without holding mutex_.
                    answer = it->second;
                    scripted = true;
                }
            }
            if (scripted) {
                reply(extendedMessage(msgid, answer.code, answer.response));
                answered = true;
            }
        } else if (op == LDAP_REQ_SEARCH) {
            struct berval base = {0, nullptr};
            ber_int_t scope = 0, deref = 0, size = 0, time = 0, typesOnly = 0;
            char** attrs = nullptr;
            if (ber_scanf(ber, "{meeiib", &base, &scope, &deref, &size, &time, &typesOnly) !=
                    LBER_ERROR &&
                ber_scanf(ber, "x{v}", &attrs) != LBER_ERROR) {
                std::string b = lower(std::string(base.bv_val ? base.bv_val : "", base.bv_len));
                std::string attr = attrs && attrs[0] ? attrs[0] : "";
                bool drop = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The counter moves only when the base matches, because && skips the increment
                    // otherwise.
                    drop = b == dropBase_ && ++searchesOfBase_ == dropAt_;
                }
                if (drop) {
                    // The break skips the clean-up at the end of the loop, so both are freed here.
                    // The search is neither answered nor forwarded.
                    if (attrs) ber_memvfree(reinterpret_cast<void**>(attrs));
                    if (ber) ber_free(ber, 1);
                    shutdown(client, SHUT_RDWR);
                    break;
                }
                if (script_.rootDse && b.empty() && scope == LDAP_SCOPE_BASE) {
                    reply(entryMessage(msgid, "", "supportedControl", script_.rootControls));
                    reply(doneMessage(msgid, LDAP_RES_SEARCH_RESULT, 0));
                    answered = true;
                } else if (script_.rangedMembers.count(b) && scope == LDAP_SCOPE_BASE) {
                    // count has shown that the key exists, so [] adds nothing to the map.
                    const std::vector<std::string>& all = script_.rangedMembers[b];
                    std::string la = lower(attr);
                    long low = -1, high = -1;
                    if (la == "member" && script_.rangeOnPlainRead) {
                        low = 0;
                        high = 1499;
                    } else if (la.compare(0, 13, "member;range=") == 0) {
                        // The prefix is 13 characters long, so "member;range=1500-2999" gives low
                        // 1500 and high 2999.
                        low = std::atol(la.c_str() + 13);
                        size_t dash = la.find('-', 13);
                        high = dash == std::string::npos ? low : std::atol(la.c_str() + dash + 1);
                    }
                    std::vector<std::string> part;
                    std::string name;
                    if (low >= 0 && low < static_cast<long>(all.size())) {
                        // With 2000 members and a rangeSize of 500, a request for 0-1499 is cut to
                        // end 499 and named "member;range=0-499". One for 1500-2999 ends at 1999,
                        // the last member, and is named "member;range=1500-*", the star telling
                        // the client that nothing follows.
                        long end = std::min<long>(high, static_cast<long>(all.size()) - 1);
                        if (script_.rangeSize > 0)
                            end = std::min<long>(end, low + script_.rangeSize - 1);
                        part.assign(all.begin() + low, all.begin() + end + 1);
                        name = "member;range=" + std::to_string(low) + "-" +
                               (end + 1 >= static_cast<long>(all.size()) ? std::string("*")
                                                                         : std::to_string(end));
                    }
                    reply(entryMessage(msgid, std::string(base.bv_val, base.bv_len), name, part));
                    reply(doneMessage(msgid, LDAP_RES_SEARCH_RESULT, 0));
                    answered = true;
                }
            }
            if (attrs) ber_memvfree(reinterpret_cast<void**>(attrs));
        }
        if (ber) ber_free(ber, 1);
        // The original bytes go on, message id included, so the upstream's answer matches the
        // client's request without translation.
        if (!answered) {
            std::lock_guard<std::mutex> lock(writing);
            if (!writeAll(up, m.data(), m.size())) break;
        }
    }
    // Ends the read in the answers thread, without which the join could wait forever. The join
    // must come before returning, since that thread uses this function's locals by reference.
    shutdown(up, SHUT_RDWR);
    answers.join();
}

}  // namespace korvatest
