/*
 * Builds and runs a throwaway OpenLDAP server for tests. The constructor picks two ports, has
 * prepare() write certificates, a cn=config tree and three databases into temp_, then has start()
 * fork slapd and wait until it answers a search. pid_ is the shared state behind the process
 * control: a positive value means a child that is still to be reaped, and the signalling methods
 * do nothing without one. restart() reuses the ports and databases as they stand, whereas a fresh
 * attempt in the constructor builds the databases anew. writeSettings() and tool() then let the
 * library and the command line tools reach the running server.
 */
#include "slapd_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace korvatest {

namespace {

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before slapd binds the port, so another program can take it in between; the
// constructor's further attempts cover that. The result is 0 when no port could be bound.
int freePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<struct sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// The command goes through the shell, so redirections and && work in it. Only exit status 0 counts
// as success; a signal or a missing program gives false.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Square and multiply: n is squared once per bit of e and multiplied into r where the bit is set.
// For 65 to the power 17 mod 3233, bits 0 and 4 are set, and the result is 2790. Both factors stay
// below m, so with the moduli used here the products fit easily in 64 bits.
unsigned powMod(unsigned long long n, unsigned e, unsigned m)
{
    unsigned long long r = 1 % m;
    n %= m;
    while (e) {
        if (e & 1) r = r * n % m;
        n = n * n % m;
        e >>= 1;
    }
    return static_cast<unsigned>(r);
}

// Enciphers byte by byte and joins the decimal results with sep. Reading the bytes as unsigned
// keeps those above 127 from turning into negative numbers. An empty text gives an empty result.
std::string group(const std::string& plain, unsigned e, unsigned m, char sep)
{
    std::string out;
    for (unsigned char c : plain) {
        if (!out.empty()) out += sep;
        out += std::to_string(powMod(c, e, m));
    }
    return out;
}

// The config text, the slapadd call and adminDN() spell this suffix out themselves, so a change
// here has to be made there too.
const char* kSuffix = "dc=korva,dc=test";

}  // namespace

// The result is "(exponent,modulus)" followed by the secret. The two numbers are enciphered digit
// by digit as characters and joined with "-", the secret's bytes are joined with ":". A secret "A"
// (65) ends the text as 2790, and 2790 to the power 2753 mod 3233 gives 65 again.
std::string Slapd::encipher(const std::string& secret)
{
    // The library's built-in key deciphers with 12353 mod 52961; 17 enciphers.
    // The secret itself: deciphered with 2753 mod 3233, enciphered with 17.
    return "(" + group("2753", 17, 52961, '-') + "," + group("3233", 17, 52961, '-') + ")" +
           group(secret, 17, 3233, ':');
}

// Uses UTC, as the trailing Z demands, whatever the local time zone. A negative offset gives a
// time in the past, which suits expired or old entries.
std::string Slapd::generalizedTime(long offset)
{
    time_t t = time(nullptr) + offset;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

Slapd::Slapd() : Slapd(Options()) {}

// Each attempt takes new ports and rebuilds the databases, because the partition entry holds a
// port number. start() reaps a child that failed, so no process is left behind when this throws.
Slapd::Slapd(const Options& options) : options_(options)
{
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
        port_ = freePort();
        tlsPort_ = freePort();
        if (prepare()) start();
    }
    if (pid_ <= 0) throw std::runtime_error("slapd did not start in " + temp_.path());
}

// The body runs before temp_ is destroyed, so slapd is gone and reaped before its directory is
// given up.
Slapd::~Slapd()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        kill();
    }
}

// Makes the files slapd needs and returns false at the first command that fails. It must run while
// slapd is down, since slapadd writes straight into the database files.
bool Slapd::prepare()
{
    const std::string& d = temp_.path();
    // slapadd must not meet entries from an earlier attempt, so the config and the databases start
    // empty. The certificates are left in place.
    run("rm -rf " + d + "/slapd.d " + d + "/db1 " + d + "/db2 " + d + "/db3");
    mkdir((d + "/slapd.d").c_str(), 0700);
    mkdir((d + "/db1").c_str(), 0700);
    mkdir((d + "/db2").c_str(), 0700);
    mkdir((d + "/db3").c_str(), 0700);
    mkdir((d + "/certdb").c_str(), 0700);
    std::string ossl = "openssl";
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The certificates don't depend on the ports, so a later attempt that finds ca.pem keeps them.
    if (access((d + "/ca.pem").c_str(), R_OK) != 0) {
        TempDir::writeFile(d + "/server.ext", "subjectAltName=" + options_.serverName + "\n");
        TempDir::writeFile(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
        std::string q = " >/dev/null 2>&1";
        // File stem of the CA that signs the server certificate. The client certificate is signed
        // by the root either way.
        std::string signer = options_.intermediateCa ? "inter" : "ca";
        // Without CA:TRUE a verifier would refuse the intermediate as an issuer.
        TempDir::writeFile(d + "/inter.ext",
                           "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
        // The steps run in order and stop at the first failure, as later ones read the files of
        // earlier ones: keys and requests, then signatures, then the PKCS#12 export. trusted.pem
        // goes into that export. With an intermediate CA, slapd is given only the root and its own
        // certificate, so the client has to find the intermediate in the key database.
        if (!run("cd " + d + " && " + ossl + " req -x509" + ec +
                 " -keyout ca.key -out ca.pem -days 2 -subj /CN=korva-test-ca" + q) ||
            (options_.intermediateCa &&
             (!run("cd " + d + " && " + ossl + " req" + ec +
                   " -keyout inter.key -out inter.csr -subj /CN=korva-test-intermediate" + q) ||
              !run("cd " + d + " && " + ossl +
                   " x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                   " -out inter.pem -days 2 -extfile inter.ext" +
                   q) ||
              !run("cd " + d + " && cat " +
                   (options_.rootFirst ? "ca.pem inter.pem" : "inter.pem ca.pem") +
                   " > trusted.pem"))) ||
            (!options_.intermediateCa && !run("cd " + d + " && cp ca.pem trusted.pem")) ||
            !run("cd " + d + " && " + ossl + " req" + ec +
                 " -keyout server.key -out server.csr -subj /CN=korva-test-server" + q) ||
            !run("cd " + d + " && " + ossl + " x509 -req -in server.csr -CA " + signer +
                 ".pem -CAkey " + signer +
                 ".key -CAcreateserial -out server.pem -days 2"
                 " -extfile server.ext" +
                 q) ||
            !run("cd " + d + " && " + ossl + " req" + ec +
                 " -keyout client.key -out client.csr -subj /CN=mvxadmin" + q) ||
            !run("cd " + d + " && " + ossl +
                 " x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                 " -out client.pem -days 2 -extfile client.ext" +
                 q) ||
            !run("cd " + d + " && " + ossl +
                 " pkcs12 -export -inkey client.key -in client.pem -certfile trusted.pem"
                 " -out certdb/mvxclientkey.kdb -passout pass:" +
                 certificatePassword() + q))
            return false;
    }
    std::string schema = std::string(KORVA_SOURCE_DIR) + "/directory/schema/qoj.ldif";
    std::string admin = adminDN();
    // slapadd reads this in order, so parents come before children and the schemas before the
    // databases that use them. olcAuthzRegexp turns the local socket identity of this process's
    // user id, with any group id, into the administrator. "allow" asks clients for a certificate
    // but accepts a connection without one. Anonymous needs auth access to userPassword, or simple
    // binds would fail. The password policy overlay sits on the first database only, though its
    // default policy entry lives in the third.
    std::string config =
        "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " + d +
        "/slapd.pid\nolcTLSCACertificateFile: " + d + "/ca.pem\nolcTLSCertificateFile: " + d +
        "/server.pem\nolcTLSCertificateKeyFile: " + d +
        "/server.key\nolcTLSVerifyClient: allow\n"
        "olcAuthzRegexp: {0}\"gidNumber=[0-9]+\\+uidNumber=" +
        std::to_string(getuid()) + ",cn=peercred,cn=external,cn=auth\" \"" + admin +
        "\"\n\n"
        "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
        "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\nolcModuleLoad: ppolicy\n"
        "olcModuleLoad: sssvlv\n\n"
        "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
        "include: file:///etc/ldap/schema/core.ldif\n\n"
        "include: file:///etc/ldap/schema/cosine.ldif\n\n"
        "include: file:///etc/ldap/schema/inetorgperson.ldif\n\n"
        "include: file://" +
        schema +
        "\n\n"
        "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
        "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\nolcSizeLimit: 5000\n\n"
        "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\n"
        "olcDatabase: {0}config\nolcAccess: {0}to * by * none\n\n"
        "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\n"
        "objectClass: olcMdbConfig\nolcDatabase: {1}mdb\nolcSuffix: dc=korva,dc=test\n"
        "olcDbDirectory: " +
        d +
        "/db1\nolcDbNoSync: TRUE\nolcDbMaxSize: 67108864\n"
        "olcAccess: {0}to attrs=userPassword,mvxPartitionAdminPassword,"
        "mvxRadiusServerSharedSecret by dn.exact=\"" +
        admin +
        "\" write by self write by anonymous auth by * none\n"
        "olcAccess: {1}to * by dn.exact=\"" +
        admin +
        "\" manage by * read\n\n"
        "dn: olcOverlay={0}ppolicy,olcDatabase={1}mdb,cn=config\nobjectClass: olcOverlayConfig\n"
        "objectClass: olcPPolicyConfig\nolcOverlay: {0}ppolicy\n"
        "olcPPolicyDefault: cn=MVXPasswordPolicy,cn=zylpolicies\nolcPPolicyUseLockout: TRUE\n\n"
        "dn: olcDatabase={2}mdb,cn=config\nobjectClass: olcDatabaseConfig\n"
        "objectClass: olcMdbConfig\nolcDatabase: {2}mdb\nolcSuffix: dc=corp,dc=test\n"
        "olcDbDirectory: " +
        d +
        "/db2\nolcDbNoSync: TRUE\nolcDbMaxSize: 67108864\n"
        "olcAccess: {0}to attrs=userPassword by dn.exact=\"" +
        std::string(corpAdminDN()) +
        "\" write by self write by anonymous auth by * none\n"
        "olcAccess: {1}to * by dn.exact=\"" +
        std::string(corpAdminDN()) + "\" manage by * read\n\n" +
        (options_.vlv ? "dn: olcOverlay={0}sssvlv,olcDatabase={2}mdb,cn=config\n"
                        "objectClass: olcOverlayConfig\nobjectClass: olcSssVlvConfig\n"
                        "olcOverlay: {0}sssvlv\n\n"
                      : "") +
        "dn: olcDatabase={3}mdb,cn=config\nobjectClass: olcDatabaseConfig\n"
        "objectClass: olcMdbConfig\nolcDatabase: {3}mdb\nolcSuffix: cn=zylpolicies\n"
        "olcDbDirectory: " +
        d +
        "/db3\nolcDbNoSync: TRUE\nolcDbMaxSize: 67108864\n"
        "olcAccess: {0}to * by dn.exact=\"" +
        admin + "\" manage by * read\n";
    TempDir::writeFile(d + "/config.ldif", config);

    // The blank line at the end closes the entry, so the results can be strung together.
    auto ou = [](const std::string& dn, const std::string& name) {
        return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + name + "\n\n";
    };
    std::string s = kSuffix;
    // Parents come before their children here too. The administrator's DN says ou=people while the
    // container is ou=People, which is the same entry because LDAP compares these names without
    // regard to case.
    std::string local =
        "dn: " + s + "\nobjectClass: dcObject\nobjectClass: organization\n" +
        "dc: korva\no: korva\n\n" + ou("ou=People," + s, "People") + "dn: " + admin +
        "\nobjectClass: inetOrgPerson\nobjectClass: sarnovalPerson\n"
        "uid: mvxadmin\ncn: mvxadmin\nsn: admin\nuserPassword: " +
        adminPassword() + "\n\n" + ou("ou=Groups," + s, "Groups") + ou("ou=roles," + s, "roles") +
        ou("ou=Application Registry," + s, "Application Registry") +
        ou("ou=Applications," + s, "Applications") +
        ou("ou=Sarnoval KORVA,ou=Applications," + s, "Sarnoval KORVA") +
        ou("ou=Application Data,ou=Sarnoval KORVA,ou=Applications," + s, "Application Data") +
        ou("ou=Databases,ou=Application Data,ou=Sarnoval KORVA,ou=Applications," + s, "Databases") +
        ou("ou=Config," + s, "Config") + ou("ou=Corporate,ou=Config," + s, "Corporate") +
        ou("ou=Partitions,ou=Corporate,ou=Config," + s, "Partitions") +
        ou("ou=RadiusConfiguration,ou=Config," + s, "RadiusConfiguration") +
        ou("ou=QOJEndTypes," + s, "QOJEndTypes") +
        ou("ou=QOJRelationshipTypes," + s, "QOJRelationshipTypes") +
        ou("ou=ExternalRelationshipObjects," + s, "ExternalRelationshipObjects") +
        ou("ou=QOJRelationships," + s, "QOJRelationships");
    // An empty version leaves the attribute out altogether instead of writing an empty value.
    local +=
        "dn: cn=Version Number," + s +
        "\nobjectClass: sarnovalDirectoryVersion\ncn: Version Number\nmvxversion: 9.1\n" +
        (options_.version.empty() ? ""
                                  : "jfblibrarycompatibleversion: " + options_.version + "\n") +
        "\n";
    // options_.radius sets only the flag in this entry; whether the RADIUS entry itself exists is
    // decided separately by radiusEntry, so a test can have one without the other.
    local += "dn: cn=MVXConfigurationSettings," + s +
             "\nobjectClass: mvxConfiguration\ncn: MVXConfigurationSettings\nmvxoperationmode: " +
             options_.mode + "\nmvxInstanceId: instance-7\nmvxIsRadiusServerConfigured: " +
             (options_.radius ? "1" : "0") + "\nmvxSystemDefaultDomainName: KORVA\n\n";
    // The port is partitionPort if set, else the TLS port with corporateTls, else the plain one:
    // with ports 40001 and 40002 and no other option, 40001 is written. Lines in partitionExtra
    // must each end with a newline, and a blank line among them would cut the entry short.
    if (options_.partitionEntry)
        local += "dn: cn=corp,ou=Partitions,ou=Corporate,ou=Config," + s +
                 "\nobjectClass: mvxPartition\ncn: corp\nmvxPartitionAdminDN: " + corpAdminDN() +
                 "\nmvxPartitionAdminPassword: " +
                 (options_.partitionPassword.empty() ? encipher(corpAdminPassword())
                                                     : options_.partitionPassword) +
                 "\nmvxHostName: 127.0.0.1\nmvxPortNumber: " +
                 std::to_string(options_.partitionPort  ? options_.partitionPort
                                : options_.corporateTls ? tlsPort_
                                                        : port_) +
                 "\nmvxPrimarySearchBaseSuffix: dc=corp,dc=test\nmvxPartitionLogonAttribute: uid\n"
                 "mvxSSLEnabled: " +
                 (options_.corporateTls ? "true" : "yes") +
                 "\nqojPartitionSearchBaseType: " + std::to_string(options_.searchBaseType) + "\n" +
                 options_.partitionExtra +
                 (options_.partitionAllowsBlank ? "mvxPartitionAllowsBlankPassword: on\n" : "") +
                 "\n";
    if (options_.radiusEntry)
        local += "dn: cn=radius,ou=RadiusConfiguration,ou=Config," + s +
                 "\nobjectClass: mvxRadiusServerConfiguration\ncn: radius\n"
                 "mvxRadiusServerHostName: 127.0.0.1\nmvxRadiusServerPortNumber: 1812\n"
                 "mvxRadiusServerSharedSecret: " +
                 encipher("radiussecret") + "\n\n";
    // Comes last so that extra entries can hang below any container above. Like the others, they
    // need a blank line between them.
    local += options_.extraLocal;
    TempDir::writeFile(d + "/local.ldif", local);
    std::string corp =
        "dn: dc=corp,dc=test\nobjectClass: dcObject\nobjectClass: organization\n"
        "dc: corp\no: corp\n\n"
        "dn: " +
        std::string(corpAdminDN()) +
        "\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\n"
        "cn: admin\nuserPassword: " +
        corpAdminPassword() + "\n\n" + ou("ou=People,dc=corp,dc=test", "People") +
        "dn: uid=carl,ou=People,dc=corp,dc=test\nobjectClass: inetOrgPerson\n"
        "uid: carl\ncn: Carl Corp\nsn: Corp\nuserPassword: secret-carl\n\n";
    TempDir::writeFile(d + "/corp.ldif", corp + options_.extraCorporate);
    // The warning period equals the maximum age, 864000 s or ten days, so a password is inside it
    // from the moment it is set. Three failed binds lock an account, and with no lockout duration
    // given it stays locked until it is reset. Quality check 2 also refuses a password that cannot
    // be checked, such as one sent already hashed.
    TempDir::writeFile(
        d + "/policies.ldif",
        "dn: cn=zylpolicies\nobjectClass: applicationProcess\ncn: zylpolicies\n\n"
        "dn: cn=MVXPasswordPolicy,cn=zylpolicies\nobjectClass: applicationProcess\n"
        "objectClass: pwdPolicy\ncn: MVXPasswordPolicy\npwdAttribute: userPassword\n"
        "pwdMaxAge: 864000\npwdExpireWarning: 864000\npwdMinLength: 6\n"
        "pwdInHistory: 3\npwdMaxFailure: 3\npwdLockout: TRUE\npwdCheckQuality: 2\n\n");
    std::string q = " >>" + d + "/slapadd.log 2>&1";
    // Database 0, the config, has to be loaded first, because the other calls read it from slapd.d
    // to find the database for their suffix. The log is appended to, so it keeps the output of
    // earlier attempts.
    return run("slapadd -n 0 -F " + d + "/slapd.d -l " + d + "/config.ldif" + q) &&
           run("slapadd -q -F " + d + "/slapd.d -b dc=korva,dc=test -l " + d + "/local.ldif" + q) &&
           run("slapadd -q -F " + d + "/slapd.d -b dc=corp,dc=test -l " + d + "/corp.ldif" + q) &&
           run("slapadd -q -F " + d + "/slapd.d -b cn=zylpolicies -l " + d + "/policies.ldif" + q);
}

// Returns true once slapd answers an anonymous read of the root DSE, not merely once the process
// exists. On false no child is left and pid_ is not positive, which the loops in the constructor
// and restart() rely on.
bool Slapd::start()
{
    const std::string& d = temp_.path();
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) +
                       "/ ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/ " + ldapiHost();
    std::string log = d + "/slapd.log";
    pid_t pid = fork();
    if (pid == 0) {
        // Appending keeps the output from before a restart in the same log.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // The -d option, even with level 0, keeps slapd in the foreground. Otherwise it would
        // detach, and the pid from fork would not be the server's.
        execlp("slapd", "slapd", "-F", (d + "/slapd.d").c_str(), "-h", urls.c_str(), "-d", "0",
               static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which would otherwise run or be written twice.
        _exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    std::string probe = "ldapsearch -x -H ldap://127.0.0.1:" + std::to_string(port_) +
                        " -s base -b '' >/dev/null 2>&1";
    // A thousand rounds with 10 ms pauses: at least ten seconds, plus the time the probes take.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        // slapd ended by itself, for instance because a port was taken. This waitpid has reaped
        // it, so pid_ must be cleared or a later signal could hit an unrelated process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (run(probe)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but never answered: it is removed so that a retry starts clean.
    kill();
    return false;
}

void Slapd::signalAndReap(int signal)
{
    // More than a shortcut: kill() with pid -1 would signal every process this user may signal,
    // and 0 the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    // Waits without a time limit, so the ports and database files are released when this returns.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// A paused slapd keeps SIGTERM pending and this would wait on, so resume() has to come before
// stop() or restart().
void Slapd::stop() { signalAndReap(SIGTERM); }

// Works on a paused slapd as well, since SIGKILL ends a stopped process.
void Slapd::kill() { signalAndReap(SIGKILL); }

// Whether every thread of the process is stopped.
static bool allStopped(pid_t pid)
{
    std::string out = TempDir::readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = out.find("State:");
    // "State:" and the tab after it take 7 characters, hence at + 7. A process that has gone gives
    // an empty text and counts as not stopped.
    if (at == std::string::npos || out.find("T (stopped)", at) != at + 7) return false;
    // The third field of each thread's stat is its state. grep -qv T succeeds when some thread is
    // in another state, so the result is negated below.
    std::string cmd = "cat /proc/" + std::to_string(pid) +
                      "/task/*/stat 2>/dev/null | awk '{print $3}' | grep -qv T";
    return !run(cmd);
}

// Stops slapd without closing its sockets, so clients see a server that hangs instead of one that
// has gone. The wait is bounded at 500 rounds of 2 ms plus the checks, and running() stays true.
void Slapd::pause()
{
    if (pid_ <= 0) return;
    ::kill(pid_, SIGSTOP);
    // The signal lands later than kill returns; a thread may still answer.
    for (int i = 0; i < 500 && !allStopped(pid_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Slapd::resume()
{
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Doesn't call prepare(), so changes made to the directory survive. The deadline is checked
// between tries only, and a single start() may itself take ten seconds or more. After false the
// object stays usable but running() is false.
bool Slapd::restart()
{
    stop();
    // The ports are free again once slapd has gone, and under a busy test run
    // another program's outgoing connection may hold one as its own port for
    // a while: keep trying for up to 30 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ <= 0 && std::chrono::steady_clock::now() < until) {
        if (start()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Why it would not come back is in its own log.
    std::fprintf(stderr, "slapd did not start again:\n%s\n",
                 TempDir::readFile(temp_.path() + "/slapd.log").c_str());
    return false;
}

std::string Slapd::ldapiHost() const
{
    std::string url = "ldapi://";
    for (char c : temp_.path() + "/ldapi") url += c == '/' ? std::string("%2F") : std::string(1, c);
    return url;
}

std::string Slapd::writeSettings(const std::string& extra) const
{
    std::string path = temp_.path() + "/qoj.conf";
    std::string text = std::string("MVXLIB_ROOT_SUFFIX = ") + kSuffix +
                       "\nMVXLIB_ENTERPRISE_OID_ARC = 1.3.6.1.4.1.32473.9\n"
                       "MVXLIB_ADMIN_SASL_CREDENTIAL = " +
                       adminPassword() +
                       "\nCLIENT_CERTIFICATE_PASSWORD = " + certificatePassword() +
                       "\nMVXLIB_NETWORK_TIMEOUT = 2\nMVXLIB_OPERATION_TIMEOUT = 2\n" + extra;
    TempDir::writeFile(path, text);
    chmod(path.c_str(), 0600);
    // The environment belongs to the whole process, so with several instances the one that wrote
    // last is the one in force.
    setenv("QOJ_CONFIG", path.c_str(), 1);
    return path;
}

// The exit status is dropped; a caller sees a failure only in the returned text, which includes
// standard error. The DN and password stand in single quotes in a shell command, so they must not
// contain one. Input and output use fixed file names, so calls on one instance must not overlap.
std::string Slapd::tool(const std::string& command, const std::string& input, const std::string& dn,
                        const std::string& password) const
{
    std::string in = temp_.path() + "/tool-input.ldif";
    std::string out = temp_.path() + "/tool-output.txt";
    TempDir::writeFile(in, input);
    std::string cmd = command + " -x -H ldap://127.0.0.1:" + std::to_string(port_) + " -D '" + dn +
                      "' -w '" + password + "' <" + in + " >" + out + " 2>&1";
    run(cmd);
    return TempDir::readFile(out);
}

}  // namespace korvatest
