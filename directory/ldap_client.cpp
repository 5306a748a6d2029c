// The settings file and the one layer through which the library reaches
// libldap: connection set-up (time-outs, TLS from the client key database in
// memory), binds, searches and changes, and the mapping of libldap's client
// codes onto the library's numbering.

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "directory/qoj_internal.h"

namespace qoj {

// The one instance is made on the first call and lives as long as the process, so the reference
// stays valid. loadSettings() assigns over it as a whole, and open(), loadTls() and budget() read
// it afresh at each use.
Settings& settings()
{
    static Settings s;
    return s;
}

// The remainder becomes microseconds, so 1500 ms gives 1 s and 500000 µs, keeping tv_usec below
// one million.
struct timeval toTimeval(int milliseconds)
{
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    return tv;
}

namespace {

// A string of blanks alone comes back empty, which loadSettings() relies on to skip blank lines
// and to notice a missing SASL mechanism name.
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Returns false so that a caller can report and fail in one statement: return complain(...).
bool complain(const std::string& why)
{
    std::fprintf(stderr, "libqoj: %s\n", why.c_str());
    return false;
}

// Takes a decimal number of seconds and stores milliseconds: "2.5" gives 2500. The upper bound of
// 86400 s becomes 86400000 ms, which still fits an int.
bool parseSeconds(const std::string& v, int* ms)
{
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(v.c_str(), &end);
    // The number must fill the whole string. Writing the test as !(d > 0) also turns away NaN,
    // which a plain d <= 0 would let through.
    if (errno || end == v.c_str() || *end || !(d > 0) || d > 86400) return false;
    *ms = static_cast<int>(std::lround(d * 1000));
    // A tiny positive value can still round to nothing: "0.0004" becomes 0 ms. It is refused here
    // because a budget of 0 means that time has run out.
    return *ms > 0;
}

bool parseUnsigned(const std::string& v, unsigned* out)
{
    char* end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(v.c_str(), &end, 10);
    if (errno || end == v.c_str() || *end || n > 65535) return false;
    *out = static_cast<unsigned>(n);
    return true;
}

}  // namespace

// Fills a local copy and publishes it only once the whole file has been accepted, so a failed load
// leaves the previous settings as they were. When a name occurs twice, the later line overrides
// the earlier one.
bool loadSettings()
{
    Settings s;
    const char* path = std::getenv("QOJ_CONFIG");
    if (!path || !*path) return complain("QOJ_CONFIG names no settings file");
    struct stat st;
    if (stat(path, &st) != 0)
        return complain(std::string("settings file ") + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return complain(std::string("settings file ") + path + " is not a regular file");
    // Any permission bit for group or others refuses the file: mode 0640 leaves 040 after the mask
    // and fails, 0600 leaves 0.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return complain(std::string("settings file ") + path +
                        " is open to group or others (it holds secrets; use mode 0600)");
    std::ifstream in(path);
    if (!in) return complain(std::string("settings file ") + path + " cannot be read");
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = trim(line);
        // Only a # at the start of a line makes a comment; inside a value it is kept, so a
        // password may contain one.
        if (t.empty() || t[0] == '#') continue;
        // The split is at the first equals sign, so a value may hold more of them, as a suffix
        // like dc=example,dc=org does.
        size_t eq = t.find('=');
        std::string where = std::string(path) + ":" + std::to_string(lineNo);
        if (eq == std::string::npos) return complain(where + ": no \"NAME = value\"");
        std::string name = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (name == "MVXLIB_ROOT_SUFFIX") {
            s.rootSuffix = value;
        } else if (name == "MVXLIB_ENTERPRISE_OID_ARC") {
            s.oidArc = value;
        } else if (name == "MVXLIB_ADMIN_SASL_CREDENTIAL") {
            s.adminCredential = value;
        } else if (name == "CLIENT_CERTIFICATE_PASSWORD") {
            s.certificatePassword = value;
        } else if (name == "MVXLIB_ADMIN_BIND") {
            if (value == "simple") {
                s.adminBind = AdminBind::Simple;
            } else if (value == "external") {
                s.adminBind = AdminBind::External;
            } else if (value.compare(0, 5, "sasl ") == 0 && !trim(value.substr(5)).empty()) {
                s.adminBind = AdminBind::Sasl;
                s.saslMechanism = trim(value.substr(5));
            } else {
                return complain(where + ": MVXLIB_ADMIN_BIND is simple, external or sasl NAME");
            }
        } else if (name == "MVXLIB_DECRYPT_KEY") {
            // The value is already trimmed, so a blank found here has text on both sides. "7 33"
            // gives exponent 7 and modulus 33; in "7 33 5" the second part is "33 5", which
            // parseUnsigned() refuses because it does not end after the number.
            size_t sp = value.find_first_of(" \t");
            if (sp == std::string::npos ||
                !parseUnsigned(trim(value.substr(0, sp)), &s.decryptExponent) ||
                !parseUnsigned(trim(value.substr(sp)), &s.decryptModulus) || s.decryptModulus < 2)
                return complain(where + ": MVXLIB_DECRYPT_KEY is \"exponent modulus\", each " +
                                "below 65536, the modulus 2 or more");
        } else if (name == "MVXLIB_NETWORK_TIMEOUT") {
            if (!parseSeconds(value, &s.networkTimeout))
                return complain(where + ": MVXLIB_NETWORK_TIMEOUT is a number of seconds");
        } else if (name == "MVXLIB_OPERATION_TIMEOUT") {
            if (!parseSeconds(value, &s.operationTimeout))
                return complain(where + ": MVXLIB_OPERATION_TIMEOUT is a number of seconds");
        } else if (name == "MVXLIB_ALLOW_PLAIN_BIND") {
            if (value != "yes" && value != "no")
                return complain(where + ": MVXLIB_ALLOW_PLAIN_BIND is yes or no");
            s.allowPlainBind = value == "yes";
        } else {
            // An unknown name stops the load, so a misspelt setting is reported instead of
            // silently leaving a default in force.
            return complain(where + ": unknown setting " + name);
        }
    }
    // Only these two settings are mandatory; the others keep what a fresh Settings holds when the
    // file does not name them.
    if (s.rootSuffix.empty()) return complain(std::string(path) + ": no MVXLIB_ROOT_SUFFIX");
    if (s.oidArc.empty()) return complain(std::string(path) + ": no MVXLIB_ENTERPRISE_OID_ARC");
    settings() = s;
    return true;
}

// ---- codes -------------------------------------------------------------------------------

int mapCode(int rc) { return rc < 0 ? 80 - rc : rc; }

// Reads the result code that libldap keeps on the handle. A null handle or a failed query gives
// 80, the general "other" code; a negative client code is moved above 80 by mapCode(), so -1
// becomes 81.
int lastCode(LDAP* ld)
{
    int rc = LDAP_OTHER;
    if (!ld || ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc) != LDAP_OPT_SUCCESS) return 80;
    return mapCode(rc);
}

// ---- TLS material ----------------------------------------------------------------------------

struct TlsMaterial {
    std::string cas;        // every trusted CA certificate, PEM
    std::string cert, key;  // DER
};

namespace {

// The memory BIO owns the bytes that BIO_get_mem_data() points to, so they are copied out before
// BIO_free(). A failure gives an empty string, which adds nothing to the CA list in loadTls().
std::string pem(X509* x)
{
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (b && PEM_write_bio_X509(b, x) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

// With a null buffer pointer i2d_X509() allocates the output itself, and that buffer has to go
// back through OPENSSL_free().
std::string der(X509* x)
{
    unsigned char* buf = nullptr;
    int n = i2d_X509(x, &buf);
    if (n <= 0) return "";
    std::string out(reinterpret_cast<char*>(buf), n);
    OPENSSL_free(buf);
    return out;
}

// Opens the PKCS#12 key database with the configured password and splits it into CA certificates,
// client certificate and private key. A missing client certificate or key is no failure here; a
// missing CA is.
bool loadTls(TlsMaterial* m)
{
    std::string path = std::string(_sslPath) + CERTDB_PATH;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    std::fclose(f);
    if (!p12) return false;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* cas = nullptr;
    bool ok = PKCS12_parse(p12, settings().certificatePassword.c_str(), &key, &cert, &cas) == 1;
    PKCS12_free(p12);
    // The PEM blocks are simply joined, which is the form a CA file with several certificates
    // takes.
    for (int i = 0; ok && cas && i < sk_X509_num(cas); ++i) m->cas += pem(sk_X509_value(cas, i));
    if (ok && cert) m->cert = der(cert);
    if (ok && key) {
        unsigned char* buf = nullptr;
        int n = i2d_PrivateKey(key, &buf);
        if (n > 0) {
            m->key.assign(reinterpret_cast<char*>(buf), n);
            // This buffer held the private key in the clear, so it is wiped as it is freed, unlike
            // the certificate's buffer in der().
            OPENSSL_clear_free(buf, n);
        }
    }
    // Reached whether or not the parse succeeded; these release functions accept null, so absent
    // parts need no test.
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(cas, X509_free);
    // Without a CA there is nothing to check the server against.
    return ok && !m->cas.empty();
}

// libldap takes one CA certificate in memory, a whole chain only from a
// file: the certificates (no secret) go to a file of their own, read when
// the connection's context is made and removed right after.
class CaFile {
public:
    explicit CaFile(const std::string& pemText)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qoj-ca-XXXXXX";
        // mkdtemp() overwrites the X characters in place, so it needs a writable, null-terminated
        // buffer. The directory it makes is accessible to the owner alone.
        std::vector<char> d(dir.begin(), dir.end());
        d.push_back('\0');
        if (!mkdtemp(d.data())) return;
        dir_ = d.data();
        std::string path = dir_ + "/ca.pem";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return;
        bool ok =
            ::write(fd, pemText.data(), pemText.size()) == static_cast<ssize_t>(pemText.size());
        // A short write or a failed close counts as failure. path_ then stays empty, which is how
        // open() learns that there is no usable CA file.
        ok = ::close(fd) == 0 && ok;
        if (ok) path_ = path;
    }
    ~CaFile()
    {
        // The file must go first, since rmdir() removes only an empty directory.
        if (!path_.empty()) ::unlink(path_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    // A copy would delete the file and directory while the other object still names them.
    CaFile(const CaFile&) = delete;
    CaFile& operator=(const CaFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

// An empty blob counts as success and leaves the option unset, so a key database without a client
// certificate does not by itself fail the set-up.
int setBlob(LDAP* ld, int option, std::string& blob)
{
    if (blob.empty()) return LDAP_OPT_SUCCESS;
    struct berval bv;
    bv.bv_val = &blob[0];
    bv.bv_len = blob.size();
    return ldap_set_option(ld, option, &bv);
}

// An IPv6 address needs brackets in a URI, or its colons would run into the port separator: ::1
// becomes [::1]. A host already in brackets is left alone.
std::string uriHost(const char* host)
{
    std::string h = host ? host : "";
    if (h.find(':') != std::string::npos && h[0] != '[') return "[" + h + "]";
    return h;
}

}  // namespace

// A host given as "ldapi://" and the percent-encoded path of the server's
// local socket.
static bool isLocalSocket(const std::string& host) { return host.compare(0, 8, "ldapi://") == 0; }

// Judges the text only and resolves no names, so another host name that happens to point at this
// machine gives false. Local sockets count as loopback.
bool isLoopback(const char* host)
{
    if (!host) return false;
    std::string h = host;
    if (isLocalSocket(h)) return true;
    if (h == "localhost") return true;
    struct in_addr a4;
    if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return h == "::1" || h == "[::1]";
}

// Builds a configured handle, or returns null with the reason in *rc. The caller ends the session
// with close(). ldap_initialize() does not contact the server, so an unreachable one shows up at
// the first operation, not here.
LDAP* open(const char* host, int port, bool tls, int* rc)
{
    *rc = 0;
    // A directory that went away must not kill the caller on its next write.
    struct sigaction old;
    // The current disposition is looked up first so that a handler installed by the application is
    // left in place. The change applies to the whole process.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    // A local socket has no port and no TLS of its own.
    bool local = host && isLocalSocket(host);
    // For a local socket the port is ignored and a request for TLS is refused; for other hosts the
    // port must lie between 1 and 65535.
    if (!host || !*host || (local ? tls : port <= 0 || port > 65535)) {
        *rc = LDAP_PARAM_ERROR;
        return nullptr;
    }
    TlsMaterial tm;
    if (tls && !loadTls(&tm)) {
        *rc = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    std::string uri = local ? std::string(host)
                            : std::string(tls ? "ldaps://" : "ldap://") + uriHost(host) + ":" +
                                  std::to_string(port);
    LDAP* ld = nullptr;
    int r = ldap_initialize(&ld, uri.c_str());
    if (r != LDAP_SUCCESS || !ld) {
        *rc = r == LDAP_SUCCESS ? LDAP_CONNECT_ERROR : mapCode(r);
        return nullptr;
    }
    int version = LDAP_VERSION3;
    int deref = LDAP_DEREF_NEVER;
    struct timeval net = toTimeval(settings().networkTimeout);
    struct timeval op = toTimeval(settings().operationTimeout);
    // The chain stops at the first refused option. Aliases are not followed and referrals are not
    // chased, so operations stay with the server named in the URI.
    bool ok = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_DEREF, &deref) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op) == LDAP_OPT_SUCCESS &&
              ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS;
    // The client certificate only where it authenticates: libldap's GnuTLS
    // back end never releases one given in memory.
    bool clientCertificate = settings().adminBind == AdminBind::External;
    if (ok && tls) {
        // With "demand", the handshake fails unless the server's certificate verifies against the
        // CA file.
        int demand = LDAP_OPT_X_TLS_DEMAND;
        // Zero asks LDAP_OPT_X_TLS_NEWCTX for a client context rather than a server one. That
        // option must come last in the chain below, because it builds the context from the TLS
        // options set before it.
        int client = 0;
        // Lives to the end of this block, so the file is still there when the new context reads
        // it.
        CaFile cas(tm.cas);
        ok =
            !cas.path().empty() &&
            ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
            ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, cas.path().c_str()) ==
                LDAP_OPT_SUCCESS &&
            (!clientCertificate || (setBlob(ld, LDAP_OPT_X_TLS_CERT, tm.cert) == LDAP_OPT_SUCCESS &&
                                    setBlob(ld, LDAP_OPT_X_TLS_KEY, tm.key) == LDAP_OPT_SUCCESS)) &&
            ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client) == LDAP_OPT_SUCCESS;
        // The context holds its own copies; libldap would keep these to the end.
        ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, nullptr);
        ldap_set_option(ld, LDAP_OPT_X_TLS_CERT, nullptr);
        ldap_set_option(ld, LDAP_OPT_X_TLS_KEY, nullptr);
        // An ordinary fill of memory about to be freed may be optimised away; OPENSSL_cleanse() is
        // made not to be.
        if (!tm.key.empty()) OPENSSL_cleanse(&tm.key[0], tm.key.size());
    }
    if (!ok) {
        // A refused option is no lost server.
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        *rc = MVX_LDAPLIB_OPERATIONS_ERROR;
        return nullptr;
    }
    return ld;
}

// The caller's pointer is cleared as well, so a second close() on the same variable does nothing.
// The unbind also frees the handle, which must not be used through any other copy.
void close(LDAP*& ld)
{
    LDAP* l = ld;
    ld = nullptr;
    if (l) ldap_unbind_ext_s(l, nullptr, nullptr);
}

// ---- a limit on a run of calls -------------------------------------------------------------

namespace {

// Set by qoj_limit_directory_calls() and shared by all handles. gDeadline has a meaning only while
// this is true.
bool gLimited = false;
// A steady clock, so that setting the system time neither stretches nor shortens the limit.
std::chrono::steady_clock::time_point gDeadline;

// Milliseconds the next operation may take: the operation time-out, or what
// is left of the limit (0 when it has run out).
int budget()
{
    int ms = settings().operationTimeout;
    if (!gLimited) return ms;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    gDeadline - std::chrono::steady_clock::now())
                    .count();
    // With a time-out of 5000 ms, 1200 ms left gives 1200 and 9000 ms left gives 5000. Less than
    // one whole millisecond truncates to 0 and counts as run out.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, ms));
}

// The handle's time-out for synchronous operations, for one operation.
class HandleTimeout {
public:
    // Without a limit the handle already carries the operation time-out from open(), so ld_ stays
    // null and both ends do nothing. Fixing that choice here makes the destructor restore exactly
    // when the constructor changed something.
    HandleTimeout(LDAP* ld, int ms) : ld_(gLimited ? ld : nullptr)
    {
        if (!ld_) return;
        struct timeval tv = toTimeval(ms);
        ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &tv);
    }
    ~HandleTimeout()
    {
        if (!ld_) return;
        struct timeval tv = toTimeval(settings().operationTimeout);
        ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &tv);
    }
    HandleTimeout(const HandleTimeout&) = delete;
    HandleTimeout& operator=(const HandleTimeout&) = delete;

private:
    LDAP* ld_;
};

}  // namespace

// An absent or empty name makes an anonymous bind. Like the other operations here, it checks the
// handle and then the remaining time before anything is sent.
int simpleBind(LDAP* ld, const char* dn, const char* password)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    int ms = budget();
    if (ms == 0) return MVX_LDAPLIB_TIMEOUT;
    // The guard is destroyed after the return expression has been evaluated, so the shortened
    // time-out covers the bind itself.
    HandleTimeout limit(ld, ms);
    // An empty password on a named bind is an unauthenticated bind.
    if (dn && *dn && (!password || !*password)) return LDAP_INVALID_CREDENTIALS;
    struct berval cred;
    cred.bv_val = const_cast<char*>(password ? password : "");
    cred.bv_len = std::strlen(cred.bv_val);
    return mapCode(
        ldap_sasl_bind_s(ld, dn ? dn : "", LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr));
}

// Performs a single exchange: the server's reply credentials are freed, not handed back. A
// mechanism that needs further rounds therefore ends with LDAP's "bind in progress" code as the
// result.
int saslBind(LDAP* ld, const char* dn, const char* mechanism, const char* credential, size_t length)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    int ms = budget();
    if (ms == 0) return MVX_LDAPLIB_TIMEOUT;
    HandleTimeout limit(ld, ms);
    struct berval cred;
    cred.bv_val = const_cast<char*>(credential ? credential : "");
    // The explicit length lets a credential contain null bytes. A null credential is sent as an
    // empty one, whatever length says.
    cred.bv_len = credential ? length : 0;
    struct berval* server = nullptr;
    int rc = ldap_sasl_bind_s(ld, dn, mechanism, &cred, nullptr, nullptr, &server);
    if (server) ber_bvfree(server);
    return mapCode(rc);
}

// The time budget goes in as a call argument, so no HandleTimeout is needed. When *result is set
// the caller must release it with ldap_msgfree(), even if the return code is not success.
int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           LDAPMessage** result)
{
    *result = nullptr;
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    int ms = budget();
    if (ms == 0) return MVX_LDAPLIB_TIMEOUT;
    struct timeval tv = toTimeval(ms);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, &tv,
                               LDAP_NO_LIMIT, &res);
    // Hitting the size limit still yields the entries received so far, so they are kept and the
    // code is passed on. Other failures discard a partial result and leave *result null.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        if (res) ldap_msgfree(res);
        return mapCode(rc);
    }
    *result = res;
    return rc;
}

// Returns a copy of the first match's name, or null. Null with a success code in *rc means that
// nothing matched, so callers who need to tell that from a failed search must pass rc.
char* firstDN(LDAP* ld, const char* base, int scope, const char* filter, int* rc)
{
    // Asks the server for no attributes, as only the entry's name is wanted.
    static char* noAttrs[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
    LDAPMessage* res = nullptr;
    int code = search(ld, base, scope, filter, noAttrs, 0, &res);
    if (rc) *rc = code;
    char* out = nullptr;
    if (res) {
        LDAPMessage* e = ldap_first_entry(ld, res);
        // The name is copied because the message it comes from is freed next.
        if (e) out = dup(entryDN(ld, e));
        ldap_msgfree(res);
    }
    return out;
}

// The list must end in a null pointer, as Mods::get() provides, and remains the caller's to
// release.
int add(LDAP* ld, const char* dn, LDAPMod** mods)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    int ms = budget();
    if (ms == 0) return MVX_LDAPLIB_TIMEOUT;
    HandleTimeout limit(ld, ms);
    return mapCode(ldap_add_ext_s(ld, dn, mods, nullptr, nullptr));
}

// LDAP applies the list in order and as one unit: if one change is refused, none takes effect.
int modify(LDAP* ld, const char* dn, LDAPMod** mods)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    int ms = budget();
    if (ms == 0) return MVX_LDAPLIB_TIMEOUT;
    HandleTimeout limit(ld, ms);
    return mapCode(ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr));
}

// LDAP deletes leaf entries only, so an entry with children is refused and they have to be removed
// first.
int remove(LDAP* ld, const char* dn)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    int ms = budget();
    if (ms == 0) return MVX_LDAPLIB_TIMEOUT;
    HandleTimeout limit(ld, ms);
    return mapCode(ldap_delete_ext_s(ld, dn, nullptr, nullptr));
}

// Each release matches the allocation in Mods::add(): free() for strings and value arrays, delete
// for the LDAPMod. ldap_mods_free() would not fit this mix. The value array may be null, hence the
// test on v.
Mods::~Mods()
{
    for (LDAPMod* m : mods_) {
        for (char** v = m->mod_values; v && *v; ++v) std::free(*v);
        std::free(m->mod_values);
        std::free(m->mod_type);
        delete m;
    }
}

// Copies the name and values, so the arguments need not outlive the call. Values are stored as
// null-terminated strings, so op must not include LDAP_MOD_BVALUES, which would make libldap read
// the array as bervals.
Mods& Mods::add(int op, const char* name, const std::vector<std::string>& vals)
{
    LDAPMod* m = new LDAPMod();
    m->mod_op = op;
    m->mod_type = strdup(name);
    if (!vals.empty()) {
        // The extra zeroed slot is the null terminator that libldap and the destructor stop at.
        m->mod_values = static_cast<char**>(std::calloc(vals.size() + 1, sizeof(char*)));
        for (size_t i = 0; i < vals.size(); ++i) m->mod_values[i] = strdup(vals[i].c_str());
    } else {
        // No values at all is meaningful: with LDAP_MOD_DELETE or LDAP_MOD_REPLACE it removes the
        // whole attribute.
        m->mod_values = nullptr;
    }
    mods_.push_back(m);
    return *this;
}

// Builds the null-terminated array afresh from mods_, which itself never holds the null, so the
// destructor can follow each pointer. The array still belongs to this object: it is good until the
// next get() or the object's end, and a later add() does not appear in it.
LDAPMod** Mods::get()
{
    list_ = mods_;
    list_.push_back(nullptr);
    return list_.data();
}

}  // namespace qoj

// Sets one deadline shared by the calls that follow, not a time-out for each: after 3000, a search
// that takes 2000 ms leaves about 1000 ms for the rest. Once it has passed, operations return
// MVX_LDAPLIB_TIMEOUT without contacting the server, until a new limit is set or a value of 0 or
// less lifts it.
extern "C" void qoj_limit_directory_calls(int milliseconds)
{
    qoj::gLimited = milliseconds > 0;
    if (qoj::gLimited)
        qoj::gDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}
