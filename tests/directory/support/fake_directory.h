#ifndef KORVA_TESTS_DIRECTORY_FAKE_DIRECTORY_H
#define KORVA_TESTS_DIRECTORY_FAKE_DIRECTORY_H
// A scripted LDAP peer on loopback in front of a real slapd: it passes every
// request through, records binds and extended requests, and answers itself
// what slapd cannot be made to show: extended operations with scripted codes
// and values, a root DSE with a chosen control list, and member lists in
// ranges.  No test framework here.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvatest {

class FakeDirectory {
public:
    struct Extended {
        int code = 0;
        std::string response;  // empty: no response value
    };
    struct Script {
        bool rootDse = false;  // answer root DSE reads with rootControls
        std::vector<std::string> rootControls;
        std::map<std::string, Extended> extended;  // by request OID
        // Ranged members by group DN (lower case): the plain "member" read
        // answers the first range when rangeOnPlainRead is set, else nothing.
        std::map<std::string, std::vector<std::string>> rangedMembers;
        bool rangeOnPlainRead = false;
        // At most this many values per answer, as a server with a small
        // range limit sends (0: as many as asked for).
        int rangeSize = 0;
    };
    struct Bind {
        std::string dn, mechanism, credential;
    };
    struct Request {
        std::string oid, value;
    };

    FakeDirectory(int upstreamPort, const Script& script);
    ~FakeDirectory();
    FakeDirectory(const FakeDirectory&) = delete;
    FakeDirectory& operator=(const FakeDirectory&) = delete;

    int port() const { return port_; }
    // The slapd it passes requests to; a peer may be made before it.
    void setUpstream(int port);
    void setExtended(const std::string& oid, const Extended& answer);
    // Ends every connection open now, as a directory that went away does;
    // later ones are served again.
    void dropConnections();
    // The n-th search from now (from 1) at the base (without regard to
    // case) ends its connection instead of being answered; 0: none.
    void dropAtSearch(const std::string& base, int n);
    std::vector<Bind> binds();
    std::vector<Request> requests();

private:
    void acceptLoop();
    void serve(int client);

    std::atomic<int> upstream_;
    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<Bind> binds_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::vector<int> sockets_;
    std::string dropBase_;
    int searchesOfBase_ = 0;
    int dropAt_ = 0;
};

}  // namespace korvatest

#endif
