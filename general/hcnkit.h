#ifndef KORVA_GENERAL_HCNKIT_H
#define KORVA_GENERAL_HCNKIT_H
// The security kit: TLS environments and secure sockets over OpenSSL 3.
// Nothing above general/SslHcnWrapper calls it directly.
//
// Environment: opened, given attributes (key database, stash file, label,
// switches, ciphers), then initialised once; it reads the key database (a
// password-protected PKCS#12 file whose personal certificates sit under
// their friendly names) and builds the TLS context.  Secure socket: opened
// on an initialised environment, given the descriptor, the I/O callbacks and
// the user datum, then initialised (the handshake).  Every call returns 0 or
// one of the HCN_* codes; the kit moves no byte itself but through the I/O
// callbacks, so a handshake or read that the callbacks cannot feed yet
// answers HCN_WOULD_BLOCK and may be called again.

#include <string>
#include <vector>

// OpenSSL's own types, declared here without its headers: its global name
// SSL would clash with this system's namespace of that name.
struct evp_pkey_st;
struct x509_st;

namespace HcnKit {

// Return codes.
enum {
    HCN_OK = 0,
    HCN_BAD_DATE = 401,
    HCN_NO_CERTIFICATE = 403,       // the peer sent no certificate
    HCN_BAD_CERTIFICATE = 404,      // the peer's certificate did not verify
    HCN_SOCKET_IO = 406,            // connection-level failure
    HCN_BAD_LABEL = 407,            // no personal certificate under the label
    HCN_BAD_PASSWORD = 408,         // key database or stash file wrong
    HCN_BAD_MESSAGE = 410,          // the peer does not speak acceptable TLS
    HCN_SOCKET_CLOSED = 420,        // the peer reset or closed the connection
    HCN_PKCS11_NOT_LOADED = 429,    // PKCS#11 module or engine unusable
    HCN_PKCS11_BAD_PASSWORD = 432,  // the token refused the PIN
    HCN_STASH_EXPOSED = 440,        // group or others may read the stash file
    HCN_KEYDB_EXPOSED = 441,        // others may write the key database
    HCN_BAD_VALUE = 442,            // attribute value not supported
    HCN_NO_CERT_STORE = 443,        // certificate-store mode asked for
    HCN_BAD_HANDLE = 444,           // null or wrong kind of handle, unknown id
    HCN_BAD_STATE = 445,            // call out of order
    HCN_BAD_CIPHERS = 446,          // cipher list unusable
    HCN_INTERNAL = 447,             // OpenSSL refused an internal step
    HCN_WOULD_BLOCK = 502,
};

// Attribute ids.
enum {
    HCN_ATTR_USER_DATA = 200,  // buffer: the datum handed back to the I/O callbacks
    HCN_ATTR_KEYRING = 201,
    HCN_ATTR_LABEL = 203,
    HCN_ATTR_STASH = 204,
    HCN_ATTR_PEER_HOST = 205,  // socket: host name the partner certificate should name
    HCN_ATTR_PKCS_DRIVER = 213,
    HCN_ATTR_PKCS_TOKEN = 214,
    HCN_ATTR_PKCS_PASSWORD = 215,
    HCN_ATTR_CIPHERS = 218,
    HCN_ATTR_DESCRIPTOR = 300,
    HCN_ENUM_SESSION_TYPE = 402,  // 594: server
    HCN_ENUM_SSLV3 = 404,         // 513: off
    HCN_ENUM_TLSV1 = 407,         // 518: off
    HCN_ENUM_FIPS = 415,          // 544: off
    HCN_ENUM_PKCS11_MODE = 418,   // 562
    HCN_ENUM_CBC_PAD = 471,       // 1
    HCN_CERT_PARTNER = 700,
    HCN_CERT_LOCAL = 701,
    HCN_DATA_LABELS = 720,        // list of candidate client labels (hcn_label_node*)
    HCN_DATA_HOST_MATCHED = 721,  // int: partner certificate's alternative names hold the host
    HCN_CALLBACK_IO = 800,
    HCN_CALLBACK_SELECT = 802,
    HCN_CALLBACK_PKCS11 = 803,
};

// Certificate element ids.
enum {
    HCN_CERT_SUBJECT_CN = 610,
    HCN_CERT_DN_PRINTABLE = 616,
    HCN_CERT_ISSUER_CN = 650,
    HCN_CERT_COMMON_NAME = 673,
};

typedef void* hcn_handle;  // environment or secure socket

struct hcn_cert_data_elem_t {
    int id;
    const char* data;
    int length;
};

struct hcn_label_node {
    const char* label;
    hcn_label_node* next;
};

// Receive or send: bytes moved, 0 (receive: the peer closed), or -1 with
// errno set (EAGAIN: nothing now).  userData is the address of the kit's
// copy of the user datum.
typedef int (*hcn_io_fn)(int descriptor, void* buffer, int length, void* userData);
// Client certificate selection, called at the start of a client handshake
// when the environment names no label: sets HCN_ATTR_LABEL on the socket.
typedef int (*hcn_select_fn)(hcn_handle socket);

struct hcn_io_callbacks {
    hcn_io_fn recv;
    hcn_io_fn send;
    void* unused[4];
};

const char* hcn_strerror(int code);
int hcn_get_cert_by_label(hcn_handle env, const char* label, hcn_cert_data_elem_t** out,
                          int* count);
int hcn_environment_open(hcn_handle* env);
int hcn_environment_close(hcn_handle* env);
int hcn_environment_init(hcn_handle env);
int hcn_attribute_set_buffer(hcn_handle h, int id, const void* data, int length);
int hcn_attribute_get_buffer(hcn_handle h, int id, const void** data, int* length);
int hcn_attribute_set_enum(hcn_handle h, int id, int value);
int hcn_attribute_get_cert_info(hcn_handle socket, int id, hcn_cert_data_elem_t** out, int* count);
int hcn_attribute_set_callback(hcn_handle h, int id, const void* callback);
int hcn_attribute_set_numeric_value(hcn_handle h, int id, int value);
int hcn_attribute_get_data(hcn_handle h, int id, void* out);
int hcn_secure_soc_open(hcn_handle env, hcn_handle* socket);
int hcn_secure_soc_close(hcn_handle* socket);
int hcn_secure_soc_init(hcn_handle socket);
int hcn_secure_soc_read(hcn_handle socket, void* buffer, int length, int* count);
int hcn_secure_soc_write(hcn_handle socket, const void* buffer, int length, int* count);

// ---- key database files (used by the kit and the key-database program) ----

// One personal certificate with its key under its label.
struct KdbEntry {
    std::string label;
    evp_pkey_st* key = nullptr;
    x509_st* cert = nullptr;
};

// A key database's contents; owns every key and certificate.
struct KeyDatabase {
    std::vector<KdbEntry> personal;
    std::vector<x509_st*> trusted;
    KeyDatabase() = default;
    KeyDatabase(const KeyDatabase&) = delete;
    KeyDatabase& operator=(const KeyDatabase&) = delete;
    ~KeyDatabase();
    const KdbEntry* find(const std::string& label) const;
};

// The password: the stash file's first line.  HCN_BAD_PASSWORD when it
// cannot be read.
int kdb_read_stash(const std::string& stashPath, std::string& password);
// Every bag of the file: keys and certificates paired by key id (or by
// key), certificates without a key taken as trusted.  HCN_BAD_PASSWORD when
// the file cannot be read or the password does not open it.
int kdb_read(const std::string& path, const std::string& password, KeyDatabase& out);
// Writes the whole database to path (0600), through a temporary name.
int kdb_write(const std::string& path, const std::string& password, const KeyDatabase& db);

}  // namespace HcnKit

#endif
