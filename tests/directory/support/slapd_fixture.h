#ifndef KORVA_TESTS_DIRECTORY_SLAPD_FIXTURE_H
#define KORVA_TESTS_DIRECTORY_SLAPD_FIXTURE_H
// A private OpenLDAP slapd for the directory tests: its own cn=config and
// databases in a temporary directory, listening on loopback on free ports
// (plain and TLS with certificates made here), started as a child of the
// test and stopped by its process id.  No test framework here: the
// benchmark uses it too.

#include <memory>
#include <string>
#include <sys/types.h>

#include "general/support/temp_dir.h"

namespace korvatest {

class Slapd {
public:
    struct Options {
        std::string mode = "0";                   // mvxoperationmode of the configuration entry
        std::string version = "5.2";              // jfblibrarycompatibleversion
        bool corporateTls = false;                // the partition's mvxSSLEnabled
        bool vlv = false;                         // sssvlv on the corporate database
        bool radius = false;                      // mvxIsRadiusServerConfigured 1
        bool radiusEntry = true;                  // the RADIUS configuration entry exists
        bool partitionEntry = true;               // the partition entry exists
        std::string partitionPassword;            // enciphered; empty: the right one
        std::string serverName = "IP:127.0.0.1";  // subjectAltName of the server certificate
        std::string extraLocal;                   // LDIF appended to the local database
        int partitionPort = 0;                    // the partition's port; 0: this slapd's
        bool partitionAllowsBlank = false;        // mvxPartitionAllowsBlankPassword on
        std::string extraCorporate;               // LDIF appended to the corporate database
        int searchBaseType = 0;                   // the partition's qojPartitionSearchBaseType
        std::string partitionExtra;               // lines appended to the partition entry
        // The server's certificate is signed by an intermediate CA, which the
        // key database holds beside the root (the root first or not).
        bool intermediateCa = false;
        bool rootFirst = true;
    };

    Slapd();
    explicit Slapd(const Options& options);
    ~Slapd();
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    // The local socket as a host the library takes: "ldapi://" and its
    // percent-encoded path.  A client of this user's id on it is the
    // administrator when it binds with SASL EXTERNAL.
    std::string ldapiHost() const;
    const std::string& dir() const { return temp_.path(); }
    // The directory holding certdb//mvxclientkey.kdb, with its trailing "/".
    std::string certDir() const { return temp_.path() + "/"; }

    void stop();     // SIGTERM, waited for
    void kill();     // SIGKILL, waited for
    void pause();    // SIGSTOP
    void resume();   // SIGCONT
    bool restart();  // stop, then start on the same ports

    // Writes the settings file (0600) with the test values plus extra
    // lines, and points QOJ_CONFIG at it.
    std::string writeSettings(const std::string& extra = "") const;

    // The administrator's DN and password, and the partition administrator's.
    static const char* adminDN() { return "uid=mvxadmin,ou=people,dc=korva,dc=test"; }
    static const char* adminPassword() { return "adminsecret"; }
    static const char* corpAdminDN() { return "cn=admin,dc=corp,dc=test"; }
    static const char* corpAdminPassword() { return "corpsecret"; }
    static const char* certificatePassword() { return "kdbsecret"; }

    // A time in the directory's form, offset seconds from now.
    static std::string generalizedTime(long offset);

    // A secret in the form the library deciphers, with the default key.
    static std::string encipher(const std::string& secret);

    // Runs an ldap tool (ldapadd, ldapmodify, ldapsearch) as the
    // administrator (or the given DN) against this slapd with the given LDIF
    // on standard input; its output.
    std::string tool(const std::string& command, const std::string& input = "",
                     const std::string& dn = adminDN(),
                     const std::string& password = adminPassword()) const;

private:
    void signalAndReap(int signal);
    bool start();
    bool prepare();

    Options options_;
    TempDir temp_;
    pid_t pid_ = -1;
    int port_ = 0;
    int tlsPort_ = 0;
};

}  // namespace korvatest

#endif
