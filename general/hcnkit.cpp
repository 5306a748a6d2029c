/*
 * Offers TLS connections through opaque handles, with OpenSSL doing the protocol work. An
 * environment collects settings, and its init loads the key database and builds one SSL_CTX;
 * sockets opened from it carry their own SSL, whose bytes pass through the caller's send and
 * receive callbacks. The order is environment open, attributes, init, then socket open, callbacks
 * and descriptor, handshake, read and write. A socket keeps a plain pointer to its environment, so
 * the environment must outlive its use. Failures from OpenSSL and the callbacks are turned into
 * HCN_ codes, and the key database itself is a PKCS#12 file unlocked by a password from a stash
 * file.
 */
#include "general/hcnkit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "general/hcnkit_pkcs11.h"

namespace HcnKit {

namespace {

// Env and Soc both begin with their number, which lets asEnv and asSoc tell the two kinds of
// handle apart behind one handle type.
constexpr unsigned ENV_MAGIC = 0x48454e56;  // "HENV"
constexpr unsigned SOC_MAGIC = 0x48534f43;  // "HSOC"

// Buffer and enum attributes can change only until initialised is set; after that the SSL_CTX and
// the label list built from them are in use. It owns ctx, tokenKey and the key database.
struct Env {
    unsigned magic = ENV_MAGIC;
    bool initialised = false;
    bool server = false;
    bool certStore = false;
    bool badEnum = false;
    std::string keyring, stash, label, ciphers;
    std::string pkcsDriver, pkcsToken, pkcsPassword;
    hcn_select_fn select = nullptr;
    SSL_CTX* ctx = nullptr;
    KeyDatabase kdb;
    EVP_PKEY* tokenKey = nullptr;  // the PKCS#11 token's key, when one is used
    // Linked nodes that point at one another and at the label texts in kdb.personal, so neither
    // vector may grow once initialise has linked them.
    std::vector<hcn_label_node> labels;
    // Keeps the element array of each label asked for, so the pointer handed out lasts until the
    // same label is asked for again or the environment is closed.
    std::map<std::string, std::vector<hcn_cert_data_elem_t>> labelElements;
    // Each string has its own heap object, so its c_str() stays valid when this vector grows;
    // short strings held directly in the vector would move with it.
    std::vector<std::unique_ptr<std::string>> texts;  // storage of element texts
};

// The state of one connection. The bridge functions record the outcome of the last callback in
// wouldBlock and ioErrno, and failureCode reads them to explain what OpenSSL reports.
struct Soc {
    unsigned magic = SOC_MAGIC;
    Env* env = nullptr;
    SSL* ssl = nullptr;
    int descriptor = -1;
    hcn_io_callbacks io{};
    // Holds a pointer's worth of caller data; the callbacks receive the address of this array, not
    // the value in it.
    unsigned char userData[sizeof(void*)] = {};
    std::string peerHost;
    bool started = false;
    bool done = false;
    bool wouldBlock = false;  // the last callback had nothing yet
    int ioErrno = 0;          // the last callback's failure
    // Worked out once after the handshake. A mismatch does not fail the handshake, so the caller
    // has to read this through HCN_DATA_HOST_MATCHED.
    bool hostMatched = false;
    std::vector<hcn_cert_data_elem_t> partner, local;
    std::vector<std::unique_ptr<std::string>> texts;
};

Env* asEnv(hcn_handle h)
{
    Env* e = static_cast<Env*>(h);
    return e && e->magic == ENV_MAGIC ? e : nullptr;
}

Soc* asSoc(hcn_handle h)
{
    Soc* s = static_cast<Soc*>(h);
    return s && s->magic == SOC_MAGIC ? s : nullptr;
}

std::string textOf(const void* data, int length)
{
    if (!data) return std::string();
    // A length of zero or less means that the text is NUL-terminated.
    if (length <= 0) return std::string(static_cast<const char*>(data));
    return std::string(static_cast<const char*>(data), static_cast<size_t>(length));
}

// ---- certificate elements ----

// A name entry's text with its true length, so that an embedded NUL shows.
std::string entryText(X509_NAME* name, int nid)
{
    if (!name) return std::string();
    // Starting from -1 finds the first entry of this kind; a name with several common names yields
    // only that one.
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return std::string();
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return std::string();
    // Built with the explicit length: a name of 'a', NUL, 'b' keeps size 3, while strlen on it
    // would say 1.
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

std::string printable(X509_NAME* name)
{
    if (!name) return std::string();
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return std::string();
    // Follows RFC 2253, but leaves bytes above 127 unescaped so that UTF-8 names stay readable.
    X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The data belongs to the BIO, so it is copied before BIO_free.
    std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(b);
    return out;
}

void describe(X509* cert, std::vector<hcn_cert_data_elem_t>& out,
              std::vector<std::unique_ptr<std::string>>& texts)
{
    // Only the element list is emptied. Older strings stay in texts until the owning handle is
    // closed, so element texts copied out earlier remain valid.
    out.clear();
    if (!cert) return;
    auto add = [&](int id, std::string text) {
        // The string reaches its final place on the heap before its address goes into the element.
        texts.push_back(std::make_unique<std::string>(std::move(text)));
        const std::string& kept = *texts.back();
        out.push_back(hcn_cert_data_elem_t{id, kept.c_str(), static_cast<int>(kept.size())});
    };
    const std::string cn = entryText(X509_get_subject_name(cert), NID_commonName);
    add(HCN_CERT_SUBJECT_CN, cn);
    add(HCN_CERT_DN_PRINTABLE, printable(X509_get_subject_name(cert)));
    add(HCN_CERT_ISSUER_CN, entryText(X509_get_issuer_name(cert), NID_commonName));
    add(HCN_CERT_COMMON_NAME, cn);
}

// ---- the I/O bridge: an OpenSSL BIO over the registered callbacks ----

BIO_METHOD* bridgeMethod();

int bridgeRead(BIO* b, char* buffer, int length)
{
    Soc* s = static_cast<Soc*>(BIO_get_data(b));
    // Flags left from an earlier call would make OpenSSL take a hard failure for a retry.
    BIO_clear_retry_flags(b);
    if (!s || !s->io.recv) return -1;
    s->wouldBlock = false;
    // Cleared so that an old errno is not taken for the callback's reason; a callback that fails
    // without setting one counts as EIO below.
    errno = 0;
    int n = s->io.recv(s->descriptor, buffer, length, s->userData);
    if (n > 0) return n;
    if (n == 0) {
        // End of input is no I/O error; a zero here lets failureCode report a closed connection.
        s->ioErrno = 0;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        s->wouldBlock = true;
        // Without the retry flag SSL_get_error would report a failed system call instead of a wish
        // to read again.
        BIO_set_retry_read(b);
        return -1;
    }
    s->ioErrno = errno ? errno : EIO;
    return -1;
}

int bridgeWrite(BIO* b, const char* data, int length)
{
    Soc* s = static_cast<Soc*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!s || !s->io.send) return -1;
    s->wouldBlock = false;
    errno = 0;
    int n = s->io.send(s->descriptor, const_cast<char*>(data), length, s->userData);
    // A short count is passed on as it is; OpenSSL calls again for the remaining bytes.
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        s->wouldBlock = true;
        BIO_set_retry_write(b);
        return -1;
    }
    s->ioErrno = errno ? errno : EIO;
    return -1;
}

long bridgeCtrl(BIO*, int cmd, long, void*)
{
    // The flush must succeed, because OpenSSL flushes during the handshake and treats a failure as
    // a failed write. The callbacks buffer nothing on this side, so there is nothing to do for it.
    return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_PUSH || cmd == BIO_CTRL_POP ? 1 : 0;
}

int bridgeCreate(BIO* b)
{
    // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* bridgeMethod()
{
    // Built at the first call and shared by the bridge BIOs of all sockets; the static initialiser
    // runs once even when threads race to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korva bridge");
        BIO_meth_set_read(m, bridgeRead);
        BIO_meth_set_write(m, bridgeWrite);
        BIO_meth_set_ctrl(m, bridgeCtrl);
        BIO_meth_set_create(m, bridgeCreate);
        return m;
    }();
    return method;
}

// ---- failures ----

// The code for a failed TLS step of the socket.
int failureCode(Soc* s, int ret)
{
    // Must come before the error queue is cleared, since SSL_get_error looks at that queue as well
    // as at ret.
    const int err = SSL_get_error(s->ssl, ret);
    if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && s->wouldBlock) {
        ERR_clear_error();
        return HCN_WOULD_BLOCK;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return HCN_SOCKET_CLOSED;
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    // The callback's own error comes before OpenSSL's view: a reset or broken pipe means that the
    // peer is gone, whatever TLS error it led to.
    if (s->ioErrno == ECONNRESET || s->ioErrno == EPIPE) return HCN_SOCKET_CLOSED;
    // A system-call failure without a recorded errno is an end of input, hence closed rather than
    // an I/O error.
    if (err == SSL_ERROR_SYSCALL) return s->ioErrno ? HCN_SOCKET_IO : HCN_SOCKET_CLOSED;
    // Certificate and handshake codes make sense only until the handshake is done; later TLS
    // errors fall through to HCN_SOCKET_IO.
    if (!s->done) {
        const long verify = SSL_get_verify_result(s->ssl);
        if (verify != X509_V_OK) return HCN_BAD_CERTIFICATE;
        if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
            const int reason = ERR_GET_REASON(e);
            if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) return HCN_NO_CERTIFICATE;
            if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return HCN_BAD_CERTIFICATE;
            return HCN_BAD_MESSAGE;
        }
    }
    return HCN_SOCKET_IO;
}

// ---- environments ----

// Two-digit suite codes of the classic list; 0x0A (3DES) is never offered.
int cipherList(const std::string& codes, std::string& out)
{
    static const std::map<std::string, const char*> known = {
        {"35", "AES256-SHA"},    {"2F", "AES128-SHA"},        {"3C", "AES128-SHA256"},
        {"3D", "AES256-SHA256"}, {"9C", "AES128-GCM-SHA256"}, {"9D", "AES256-GCM-SHA384"},
        {"0A", nullptr}};
    // The ECDHE suites come first, whatever the codes say. "352F" appends
    // ":AES256-SHA:AES128-SHA", an empty text appends nothing, and "350" is refused for its odd
    // length.
    out = "ECDHE+AESGCM:ECDHE+CHACHA20";
    if (codes.size() % 2) return HCN_BAD_CIPHERS;
    for (size_t i = 0; i < codes.size(); i += 2) {
        std::string code = codes.substr(i, 2);
        std::transform(code.begin(), code.end(), code.begin(), ::toupper);
        auto it = known.find(code);
        if (it == known.end()) return HCN_BAD_CIPHERS;
        // A null name marks a code that is accepted but adds no suite, so a list containing 0A
        // still works.
        if (it->second) out += std::string(":") + it->second;
    }
    return HCN_OK;
}

int checkFiles(const Env& e)
{
    struct stat st;
    if (stat(e.stash.c_str(), &st) != 0) return HCN_BAD_PASSWORD;
    // The stash may give group and others neither read nor write: mode 0600 passes, 0640 does not.
    // The key database is refused only when others may write it, so 0644 passes there.
    if (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) return HCN_STASH_EXPOSED;
    if (stat(e.keyring.c_str(), &st) != 0) return HCN_BAD_PASSWORD;
    if (st.st_mode & S_IWOTH) return HCN_KEYDB_EXPOSED;
    return HCN_OK;
}

// The chain above a personal certificate, from the database's trusted ones.
void addChain(SSL_CTX* ctx, SSL* ssl, const KeyDatabase& kdb, X509* cert)
{
    X509* at = cert;
    // Climbs from the certificate to its issuer, up to eight steps, which also ends a circle of
    // certificates that issued one another. For leaf, A, B and a self-signed root it adds A and B;
    // the root is left out, as the peer must already have it.
    for (int depth = 0; depth < 8; ++depth) {
        X509* issuer = nullptr;
        for (X509* t : kdb.trusted)
            if (X509_check_issued(t, at) == X509_V_OK) issuer = t;
        if (!issuer || X509_check_issued(issuer, issuer) == X509_V_OK) return;
        // The add1 calls take their own reference, so the key database still owns and frees the
        // issuer.
        if (ctx) SSL_CTX_add1_chain_cert(ctx, issuer);
        if (ssl) SSL_add1_chain_cert(ssl, issuer);
        at = issuer;
    }
}

int initialise(Env& e)
{
    if (e.certStore) return HCN_NO_CERT_STORE;
    if (e.badEnum) return HCN_BAD_VALUE;
    int rc = checkFiles(e);
    if (rc) return rc;
    std::string password;
    rc = kdb_read_stash(e.stash, password);
    if (rc) return rc;
    rc = kdb_read(e.keyring, password, e.kdb);
    // The password is needed only to open the database, so it is wiped at once, before the result
    // is looked at.
    OPENSSL_cleanse(&password[0], password.size());
    if (rc) return rc;

    std::string ciphers;
    rc = cipherList(e.ciphers, ciphers);
    if (rc) return rc;
    SSL_CTX* ctx = SSL_CTX_new(e.server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return HCN_INTERNAL;
    // Stored right away so that freeEnv releases it when a later step fails.
    e.ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With unexpected ends of input ignored, a peer that closes without a close_notify is treated
    // like one that sent it.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) return HCN_BAD_CIPHERS;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // The store takes its own reference; the key database keeps the one it frees itself.
    for (X509* t : e.kdb.trusted) X509_STORE_add_cert(store, t);
    // A server insists on a client certificate, and a client verifies the server's. A null
    // callback keeps OpenSSL's own verdict.
    SSL_CTX_set_verify(
        ctx, e.server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
        nullptr);
    SSL_CTX_set_verify_depth(ctx, 8);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);

    if (!e.pkcsDriver.empty()) {
        // The token supplies only the private key; the matching certificate is still looked up in
        // the key database by label.
        rc = pkcs11LoadKey(e.pkcsDriver, e.pkcsToken, e.pkcsPassword, e.label, &e.tokenKey);
        if (rc) return rc;
    }
    if (!e.label.empty()) {
        const KdbEntry* entry = e.kdb.find(e.label);
        if (!entry) return HCN_BAD_LABEL;
        EVP_PKEY* key = e.tokenKey ? e.tokenKey : entry->key;
        // The final check proves that key and certificate belong together, which matters most when
        // they come from different places.
        if (SSL_CTX_use_certificate(ctx, entry->cert) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
            ERR_clear_error();
            return HCN_BAD_PASSWORD;
        }
        addChain(ctx, nullptr, e.kdb, entry->cert);
    } else if (e.server) {
        // A server must have a certificate to present. A client may go on without one, or have its
        // selection callback choose one for each socket.
        return HCN_BAD_LABEL;
    }
    // Brought to full size before linking, since growth would invalidate the next pointers. With
    // two entries the first points at the second and the second at null.
    e.labels.assign(e.kdb.personal.size(), hcn_label_node{nullptr, nullptr});
    for (size_t i = 0; i < e.kdb.personal.size(); ++i) {
        e.labels[i].label = e.kdb.personal[i].label.c_str();
        e.labels[i].next = i + 1 < e.labels.size() ? &e.labels[i + 1] : nullptr;
    }
    ERR_clear_error();
    // Set last, so an environment whose setup failed cannot open sockets.
    e.initialised = true;
    return HCN_OK;
}

// A socket's own certificate, by label (the selection callback's choice).
int useLabel(Soc& s, const std::string& label)
{
    const KdbEntry* entry = s.env->kdb.find(label);
    if (!entry) return HCN_BAD_LABEL;
    if (SSL_use_certificate(s.ssl, entry->cert) != 1 ||
        SSL_use_PrivateKey(s.ssl, entry->key) != 1) {
        ERR_clear_error();
        return HCN_BAD_PASSWORD;
    }
    // Passing the SSL instead of the context limits the certificate and chain to this socket;
    // others keep the environment's choice.
    addChain(nullptr, s.ssl, s.env->kdb, entry->cert);
    return HCN_OK;
}

bool hostMatches(X509* cert, const std::string& host)
{
    if (!cert || host.empty()) return false;
    // A host that is not an IP address makes this call fail without a match, and the name check
    // below then decides.
    if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) return true;
    // Alternative names only: the common name is checked by the caller.
    return X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                           nullptr) == 1;
}

void freeEnv(Env* e)
{
    if (!e) return;
    // Only drops this reference: an SSL that is still open keeps the context itself alive, but not
    // the Env its Soc points to.
    SSL_CTX_free(e->ctx);
    EVP_PKEY_free(e->tokenKey);
    e->magic = 0;
    delete e;
}

}  // namespace

// ---- the entry points ----

const char* hcn_strerror(int code)
{
    switch (code) {
    case HCN_OK: return "No error";
    case HCN_BAD_DATE: return "The system date is not valid";
    case HCN_NO_CERTIFICATE: return "The peer sent no certificate";
    case HCN_BAD_CERTIFICATE: return "The peer's certificate could not be verified";
    case HCN_SOCKET_IO: return "The TLS connection failed";
    case HCN_BAD_LABEL: return "No personal certificate under that label";
    case HCN_BAD_PASSWORD: return "The key database or its stash file is not correct";
    case HCN_BAD_MESSAGE: return "The peer sent no acceptable TLS handshake";
    case HCN_SOCKET_CLOSED: return "The peer closed the connection";
    case HCN_PKCS11_NOT_LOADED: return "The PKCS#11 module could not be used";
    case HCN_PKCS11_BAD_PASSWORD: return "The PKCS#11 token refused the password";
    case HCN_STASH_EXPOSED: return "The stash file may be read by other users";
    case HCN_KEYDB_EXPOSED: return "The key database may be written by other users";
    case HCN_BAD_VALUE: return "Attribute value not supported";
    case HCN_NO_CERT_STORE: return "No certificate store exists on this system";
    case HCN_BAD_HANDLE: return "Invalid handle or attribute";
    case HCN_BAD_STATE: return "Call out of order";
    case HCN_BAD_CIPHERS: return "The cipher list holds an unsupported suite";
    case HCN_INTERNAL: return "Internal TLS library failure";
    case HCN_WOULD_BLOCK: return "The operation would block";
    default: return "Unknown security kit code";
    }
}

int hcn_environment_open(hcn_handle* env)
{
    if (!env) return HCN_BAD_HANDLE;
    *env = new Env();
    return HCN_OK;
}

int hcn_environment_close(hcn_handle* env)
{
    if (!env) return HCN_BAD_HANDLE;
    // A handle that is not an environment becomes null in asEnv, and freeEnv ignores it. The
    // caller's handle is cleared in either case.
    freeEnv(asEnv(*env));
    *env = nullptr;
    return HCN_OK;
}

int hcn_environment_init(hcn_handle env)
{
    Env* e = asEnv(env);
    if (!e) return HCN_BAD_HANDLE;
    if (e->initialised) return HCN_BAD_STATE;
    return initialise(*e);
}

int hcn_attribute_set_buffer(hcn_handle h, int id, const void* data, int length)
{
    // The same attribute id can mean different things: a label on an environment is remembered
    // until init, while on a socket it is put to use at once.
    if (Env* e = asEnv(h)) {
        if (e->initialised) return HCN_BAD_STATE;
        const std::string text = textOf(data, length);
        switch (id) {
        case HCN_ATTR_KEYRING:
            if (text == "HCN_MS_CERTIFICATE_STORE") return HCN_NO_CERT_STORE;
            e->keyring = text;
            return HCN_OK;
        case HCN_ATTR_STASH: e->stash = text; return HCN_OK;
        case HCN_ATTR_LABEL: e->label = text; return HCN_OK;
        case HCN_ATTR_CIPHERS: e->ciphers = text; return HCN_OK;
        case HCN_ATTR_PKCS_DRIVER: e->pkcsDriver = text; return HCN_OK;
        case HCN_ATTR_PKCS_TOKEN: e->pkcsToken = text; return HCN_OK;
        case HCN_ATTR_PKCS_PASSWORD: e->pkcsPassword = text; return HCN_OK;
        default: return HCN_BAD_HANDLE;
        }
    }
    Soc* s = asSoc(h);
    if (!s) return HCN_BAD_HANDLE;
    switch (id) {
    case HCN_ATTR_USER_DATA:
        // The value itself is copied, so length must be exactly the size of a pointer, 8 on a
        // 64-bit build.
        if (!data || length != static_cast<int>(sizeof s->userData)) return HCN_BAD_VALUE;
        std::memcpy(s->userData, data, sizeof s->userData);
        return HCN_OK;
    // Must be set before the handshake ends, because the host is compared once, at that point.
    case HCN_ATTR_PEER_HOST: s->peerHost = textOf(data, length); return HCN_OK;
    case HCN_ATTR_LABEL:
        // The certificate has been sent by then, so another choice would come too late.
        if (s->done) return HCN_BAD_STATE;
        return useLabel(*s, textOf(data, length));
    default: return HCN_BAD_HANDLE;
    }
}

int hcn_attribute_get_buffer(hcn_handle h, int id, const void** data, int* length)
{
    Env* e = asEnv(h);
    if (!e || !data || !length) return HCN_BAD_HANDLE;
    const std::string* text = nullptr;
    if (id == HCN_ATTR_KEYRING) text = &e->keyring;
    if (id == HCN_ATTR_STASH) text = &e->stash;
    if (id == HCN_ATTR_LABEL) text = &e->label;
    // The result points into the environment's own string, so it holds only until that attribute
    // is set again or the environment is closed.
    if (!text) return HCN_BAD_HANDLE;
    *data = text->c_str();
    *length = static_cast<int>(text->size());
    return HCN_OK;
}

int hcn_attribute_set_enum(hcn_handle h, int id, int value)
{
    Env* e = asEnv(h);
    if (!e) return HCN_BAD_HANDLE;
    if (e->initialised) return HCN_BAD_STATE;
    // Only the values that keep TLS 1.2 and 1.3 the sole protocols exist.
    static const std::map<int, int> accepted = {
        {HCN_ENUM_SESSION_TYPE, 594}, {HCN_ENUM_CBC_PAD, 1}, {HCN_ENUM_FIPS, 544},
        {HCN_ENUM_SSLV3, 513},        {HCN_ENUM_TLSV1, 518}, {HCN_ENUM_PKCS11_MODE, 562}};
    auto it = accepted.find(id);
    if (it == accepted.end()) return HCN_BAD_HANDLE;
    // Each id accepts exactly one value: another value gives HCN_BAD_VALUE, an id not in the map
    // HCN_BAD_HANDLE.
    if (it->second != value) return HCN_BAD_VALUE;
    // The one accepted setting with an effect; without it the environment acts as a client.
    if (id == HCN_ENUM_SESSION_TYPE) e->server = true;
    return HCN_OK;
}

int hcn_attribute_set_callback(hcn_handle h, int id, const void* callback)
{
    if (Env* e = asEnv(h)) {
        if (id == HCN_CALLBACK_SELECT) {
            e->select = reinterpret_cast<hcn_select_fn>(const_cast<void*>(callback));
            return HCN_OK;
        }
        // The token needs no call-backs of ours.
        if (id == HCN_CALLBACK_PKCS11) return HCN_OK;
        return HCN_BAD_HANDLE;
    }
    Soc* s = asSoc(h);
    if (!s || id != HCN_CALLBACK_IO || !callback) return HCN_BAD_HANDLE;
    // The callback table is copied, so the caller's may go away after this call.
    std::memcpy(&s->io, callback, sizeof s->io);
    return HCN_OK;
}

int hcn_attribute_set_numeric_value(hcn_handle h, int id, int value)
{
    Soc* s = asSoc(h);
    if (!s || id != HCN_ATTR_DESCRIPTOR) return HCN_BAD_HANDLE;
    // Passed on to the callbacks as it is; the code here does no I/O on it and does not close it.
    s->descriptor = value;
    return HCN_OK;
}

int hcn_attribute_get_data(hcn_handle h, int id, void* out)
{
    Soc* s = asSoc(h);
    if (!s || !out) return HCN_BAD_HANDLE;
    // The id decides what out must point to: a node pointer for the labels, an int for the host
    // result. The labels are reached through a socket because that is all the selection callback
    // receives.
    if (id == HCN_DATA_LABELS) {
        *static_cast<hcn_label_node**>(out) =
            s->env->labels.empty() ? nullptr : &s->env->labels.front();
        return HCN_OK;
    }
    if (id == HCN_DATA_HOST_MATCHED) {
        *static_cast<int*>(out) = s->hostMatched ? 1 : 0;
        return HCN_OK;
    }
    return HCN_BAD_HANDLE;
}

int hcn_attribute_get_cert_info(hcn_handle socket, int id, hcn_cert_data_elem_t** out, int* count)
{
    Soc* s = asSoc(socket);
    if (!s || !out || !count) return HCN_BAD_HANDLE;
    std::vector<hcn_cert_data_elem_t>* elements = nullptr;
    if (id == HCN_CERT_PARTNER) elements = &s->partner;
    if (id == HCN_CERT_LOCAL) elements = &s->local;
    if (!elements) return HCN_BAD_HANDLE;
    // A client that presented no certificate has an empty local list and also ends here.
    if (!s->done || elements->empty()) return HCN_NO_CERTIFICATE;
    *out = elements->data();
    *count = static_cast<int>(elements->size());
    return HCN_OK;
}

int hcn_get_cert_by_label(hcn_handle env, const char* label, hcn_cert_data_elem_t** out, int* count)
{
    Env* e = asEnv(env);
    if (!e || !label || !out || !count) return HCN_BAD_HANDLE;
    if (!e->initialised) return HCN_BAD_STATE;
    const KdbEntry* entry = e->kdb.find(label);
    if (!entry) return HCN_BAD_LABEL;
    std::vector<hcn_cert_data_elem_t>& elements = e->labelElements[label];
    describe(entry->cert, elements, e->texts);
    *out = elements.data();
    *count = static_cast<int>(elements.size());
    return HCN_OK;
}

int hcn_secure_soc_open(hcn_handle env, hcn_handle* socket)
{
    Env* e = asEnv(env);
    if (!e || !socket) return HCN_BAD_HANDLE;
    if (!e->initialised) return HCN_BAD_STATE;
    Soc* s = new Soc();
    s->env = e;
    // The SSL takes over the context's settings and certificate as they are now, so later changes
    // made on it stay with this socket.
    s->ssl = SSL_new(e->ctx);
    if (!s->ssl) {
        delete s;
        return HCN_INTERNAL;
    }
    BIO* bio = BIO_new(bridgeMethod());
    if (!bio) {
        SSL_free(s->ssl);
        delete s;
        return HCN_INTERNAL;
    }
    // The bridge finds its Soc through this pointer, and reads and writes fail until it is set.
    BIO_set_data(bio, s);
    // One BIO serves both directions and its single reference passes to the SSL, so SSL_free
    // releases it too.
    SSL_set_bio(s->ssl, bio, bio);
    if (e->server)
        SSL_set_accept_state(s->ssl);
    else
        SSL_set_connect_state(s->ssl);
    *socket = s;
    return HCN_OK;
}

int hcn_secure_soc_close(hcn_handle* socket)
{
    if (!socket) return HCN_BAD_HANDLE;
    Soc* s = asSoc(*socket);
    if (s) {
        // Freed before the Soc, because the BIO inside still points at it.
        SSL_free(s->ssl);
        s->magic = 0;
        delete s;
    }
    *socket = nullptr;
    return HCN_OK;
}

int hcn_secure_soc_init(hcn_handle socket)
{
    Soc* s = asSoc(socket);
    if (!s) return HCN_BAD_HANDLE;
    if (s->done) return HCN_BAD_STATE;
    // The handshake may need several calls: after HCN_WOULD_BLOCK the caller calls again and
    // OpenSSL continues where it stopped. The flag keeps the selection callback from running a
    // second time.
    if (!s->started) {
        s->started = true;
        if (!s->env->server && s->env->label.empty() && s->env->select) {
            // The callback gets the socket and can choose a certificate by setting HCN_ATTR_LABEL
            // on it, which leads to useLabel. A non-zero result is returned before any handshake
            // byte is sent.
            const int rc = s->env->select(s);
            if (rc) return rc;
        }
    }
    // SSL_get_error needs an empty queue before the call; entries left by earlier work on this
    // thread would distort its answer.
    ERR_clear_error();
    const int ret = SSL_do_handshake(s->ssl);
    if (ret != 1) return failureCode(s, ret);
    s->done = true;
    // This reference is ours and is freed below, whereas the local certificate from
    // SSL_get_certificate is only borrowed.
    X509* peer = SSL_get1_peer_certificate(s->ssl);
    describe(peer, s->partner, s->texts);
    s->hostMatched = hostMatches(peer, s->peerHost);
    X509_free(peer);
    describe(SSL_get_certificate(s->ssl), s->local, s->texts);
    return HCN_OK;
}

int hcn_secure_soc_read(hcn_handle socket, void* buffer, int length, int* count)
{
    Soc* s = asSoc(socket);
    if (!s || !count) return HCN_BAD_HANDLE;
    *count = 0;
    if (!s->done) return HCN_BAD_STATE;
    // Without a buffer the call only asks how many decrypted bytes are waiting, and reads nothing
    // from the connection.
    if (!buffer || length <= 0) {
        *count = SSL_pending(s->ssl);
        return HCN_OK;
    }
    ERR_clear_error();
    const int n = SSL_read(s->ssl, buffer, length);
    if (n > 0) {
        *count = n;
        return HCN_OK;
    }
    // An orderly close returns 0 with a count of 0, which is how a caller recognises the end of
    // the data. A reset connection keeps HCN_SOCKET_CLOSED.
    const int rc = failureCode(s, n);
    // A close by the peer reads as the end of the data.
    if (rc == HCN_SOCKET_CLOSED && SSL_get_error(s->ssl, n) == SSL_ERROR_ZERO_RETURN) return 0;
    return rc;
}

int hcn_secure_soc_write(hcn_handle socket, const void* buffer, int length, int* count)
{
    Soc* s = asSoc(socket);
    if (!s || !count) return HCN_BAD_HANDLE;
    *count = 0;
    if (!s->done) return HCN_BAD_STATE;
    // Handled here because SSL_write has no defined behaviour for a length of 0.
    if (length <= 0) return HCN_OK;
    ERR_clear_error();
    // Partial writes are not enabled, so success means the full length. After HCN_WOULD_BLOCK the
    // caller must repeat the call with the same buffer and length, or OpenSSL rejects the retry.
    const int n = SSL_write(s->ssl, buffer, length);
    if (n > 0) {
        *count = n;
        return HCN_OK;
    }
    return failureCode(s, n);
}

// ---- key database files ----

KeyDatabase::~KeyDatabase()
{
    // The database owns one reference of each key and certificate; what find returns is borrowed
    // and ends with it.
    for (KdbEntry& e : personal) {
        EVP_PKEY_free(e.key);
        X509_free(e.cert);
    }
    for (X509* t : trusted) X509_free(t);
}

const KdbEntry* KeyDatabase::find(const std::string& label) const
{
    // The match is exact, including case, and the first entry wins when two share a label.
    for (const KdbEntry& e : personal)
        if (e.label == label) return &e;
    return nullptr;
}

int kdb_read_stash(const std::string& stashPath, std::string& password)
{
    password.clear();
    FILE* f = std::fopen(stashPath.c_str(), "rb");
    if (!f) return HCN_BAD_PASSWORD;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') password += static_cast<char>(c);
    std::fclose(f);
    // Only the first line counts, without its line end: "abc\r\n" gives "abc". An empty file gives
    // an empty password and still succeeds.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return HCN_OK;
}

namespace {

// A key or certificate found in the file, not yet paired. Copies share the raw pointers, so
// kdb_read must hand each one to the database or free it exactly once.
struct Bag {
    std::string label;
    std::string keyId;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

std::string bagKeyId(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    // An empty id means that there is none, and kdb_read then does not pair by id. The bytes are
    // binary, so they are kept with their length.
    if (!t || t->type != V_ASN1_OCTET_STRING) return std::string();
    const ASN1_OCTET_STRING* o = t->value.octet_string;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(o)),
                       static_cast<size_t>(ASN1_STRING_length(o)));
}

void collect(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password,
             std::vector<Bag>& out, int depth)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        const int nid = PKCS12_SAFEBAG_get_nid(bag);
        // Nested containers are followed from depths 0 to 3. A deeper one falls through, yields
        // neither key nor certificate, and is dropped.
        if (nid == NID_safeContentsBag && depth < 4) {
            collect(PKCS12_SAFEBAG_get0_safes(bag), password, out, depth + 1);
            continue;
        }
        Bag b;
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
            b.label = name;
            OPENSSL_free(name);
        }
        b.keyId = bagKeyId(bag);
        if (nid == NID_keyBag) {
            b.key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        } else if (nid == NID_pkcs8ShroudedKeyBag) {
            PKCS8_PRIV_KEY_INFO* p8 =
                PKCS12_decrypt_skey(bag, password.c_str(), static_cast<int>(password.size()));
            // A key that cannot be decrypted leaves b.key null, so its bag is skipped without
            // failing the whole file.
            if (p8) {
                b.key = EVP_PKCS82PKEY(p8);
                PKCS8_PRIV_KEY_INFO_free(p8);
            }
        } else if (nid == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            // Takes its own reference, so the certificate survives when the bags are freed after
            // collect.
            b.cert = PKCS12_SAFEBAG_get1_cert(bag);
        }
        if (b.key || b.cert) out.push_back(b);
    }
}

}  // namespace

int kdb_read(const std::string& path, const std::string& password, KeyDatabase& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return HCN_BAD_PASSWORD;
    PKCS12* p12 = d2i_PKCS12_fp(f, nullptr);
    std::fclose(f);
    if (!p12) {
        ERR_clear_error();
        return HCN_BAD_PASSWORD;
    }
    const int plen = static_cast<int>(password.size());
    // When the file carries a MAC, it depends on the password, so a wrong password or a changed
    // file is noticed before anything is decrypted.
    if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, password.c_str(), plen) != 1) {
        PKCS12_free(p12);
        ERR_clear_error();
        return HCN_BAD_PASSWORD;
    }
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    PKCS12_free(p12);
    if (!safes) {
        ERR_clear_error();
        return HCN_BAD_PASSWORD;
    }
    std::vector<Bag> bags;
    bool failed = false;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* inner = nullptr;
        const int nid = OBJ_obj2nid(p7->type);
        if (nid == NID_pkcs7_data)
            inner = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            inner = PKCS12_unpack_p7encdata(p7, password.c_str(), plen);
        if (!inner) {
            // One unreadable part does not end the load; it counts as a failure only if the whole
            // file yields no usable entry.
            failed = true;
            continue;
        }
        collect(inner, password, bags, 0);
        sk_PKCS12_SAFEBAG_pop_free(inner, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    ERR_clear_error();

    // Pair keys with certificates: by key id, else by the key itself.
    std::vector<bool> used(bags.size(), false);
    for (size_t k = 0; k < bags.size(); ++k) {
        if (!bags[k].key) continue;
        // The size of the list stands for "no match yet", and both searches stop as soon as match
        // changes. The second one, which compares the keys themselves, therefore runs only when
        // the ids gave nothing.
        size_t match = bags.size();
        for (size_t c = 0; c < bags.size() && match == bags.size(); ++c)
            if (bags[c].cert && !used[c] && !bags[k].keyId.empty() &&
                bags[c].keyId == bags[k].keyId)
                match = c;
        for (size_t c = 0; c < bags.size() && match == bags.size(); ++c)
            if (bags[c].cert && !used[c] && X509_check_private_key(bags[c].cert, bags[k].key) == 1)
                match = c;
        ERR_clear_error();
        if (match == bags.size()) {
            // A key without a certificate cannot be used as a personal entry, so it is released
            // here.
            EVP_PKEY_free(bags[k].key);
            continue;
        }
        // Keeps a certificate from being given to two keys, and keeps it out of the trusted list
        // below.
        used[match] = true;
        KdbEntry entry;
        // The certificate's name wins; the key's name serves only when the certificate has none.
        entry.label = !bags[match].label.empty() ? bags[match].label : bags[k].label;
        entry.key = bags[k].key;
        entry.cert = bags[match].cert;
        out.personal.push_back(entry);
    }
    // Certificates left without a key become the trusted ones, and their references pass to the
    // database.
    for (size_t c = 0; c < bags.size(); ++c)
        if (bags[c].cert && !used[c]) out.trusted.push_back(bags[c].cert);
    if (failed && out.personal.empty() && out.trusted.empty()) return HCN_BAD_PASSWORD;
    return HCN_OK;
}

int kdb_write(const std::string& path, const std::string& password, const KeyDatabase& db)
{
    STACK_OF(PKCS12_SAFEBAG)* certs = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
    bool ok = true;
    unsigned char id = 0;
    for (const KdbEntry& e : db.personal) {
        ++id;
        // Key and certificate of an entry get the same id, 'k', 'd', 'b', 1 for the first, which
        // is what kdb_read pairs them by.
        unsigned char keyId[4] = {'k', 'd', 'b', id};
        PKCS12_SAFEBAG* cb = PKCS12_add_cert(&certs, e.cert);
        PKCS12_SAFEBAG* kb =
            PKCS12_add_key(&keys, e.key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password.c_str());
        ok = ok && cb && kb && PKCS12_add_friendlyname(cb, e.label.c_str(), -1) &&
             PKCS12_add_friendlyname(kb, e.label.c_str(), -1) &&
             PKCS12_add_localkeyid(cb, keyId, sizeof keyId) &&
             PKCS12_add_localkeyid(kb, keyId, sizeof keyId);
    }
    for (X509* t : db.trusted) ok = ok && PKCS12_add_cert(&certs, t);
    STACK_OF(PKCS7)* safes = nullptr;
    if (ok && certs)
        ok = PKCS12_add_safe(&safes, certs, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password.c_str());
    // The keys were already encrypted one by one in PKCS12_add_key, so -1 stores this part without
    // a second layer. The certificates are encrypted as a whole above.
    if (ok && keys) ok = PKCS12_add_safe(&safes, keys, -1, 0, nullptr);
    // The parts hold encoded copies by now, so both stacks can go; either may still be null.
    sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    PKCS12* p12 = ok && safes ? PKCS12_add_safes(safes, 0) : nullptr;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!p12 || PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                               EVP_sha256()) != 1) {
        PKCS12_free(p12);
        ERR_clear_error();
        return HCN_INTERNAL;
    }
    const std::string temp = path + ".new";
    // Created with owner-only access, and O_EXCL refuses an existing file, so this call does not
    // write into one made by someone else.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    bool written = f && i2d_PKCS12_fp(f, p12) == 1;
    // Closing flushes the buffered bytes, so a full disk may show only there; its result therefore
    // counts towards written.
    if (f)
        written = std::fclose(f) == 0 && written;
    else if (fd >= 0)
        ::close(fd);
    PKCS12_free(p12);
    // The rename replaces the database in one step, so a reader finds either the old file or the
    // complete new one. On failure the old database stays as it was.
    if (!written || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return HCN_INTERNAL;
    }
    return HCN_OK;
}

}  // namespace HcnKit
