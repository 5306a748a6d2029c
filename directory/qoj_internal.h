#ifndef KORVA_DIRECTORY_QOJ_INTERNAL_H
#define KORVA_DIRECTORY_QOJ_INTERNAL_H
// What the library's sources share inside: the settings, the one layer that
// makes every LDAP call, and small text helpers.

#include <string>
#include <vector>

#include "directory/qoj.h"

namespace qoj {

// ---- settings (read from the file named by QOJ_CONFIG at session open) ----------

enum class AdminBind { Simple, External, Sasl };

struct Settings {
    std::string rootSuffix;
    std::string oidArc;
    std::string adminCredential;
    std::string certificatePassword;
    AdminBind adminBind = AdminBind::Simple;
    std::string saslMechanism;
    // The built-in key pair of stored secrets; MVXLIB_DECRYPT_KEY replaces it.
    unsigned decryptExponent = 12353;
    unsigned decryptModulus = 52961;
    int networkTimeout = 5000;  // milliseconds
    int operationTimeout = 10000;
    bool allowPlainBind = false;
};

Settings& settings();
// A time-out in milliseconds as libldap takes it.
struct timeval toTimeval(int milliseconds);
// Reads the settings file; false with the reason on standard error.
bool loadSettings();

// ---- the LDAP layer ------------------------------------------------------------------

// libldap's client codes (negative) become 80 + n; others pass unchanged.
int mapCode(int rc);
// A handle's last result code, mapped.
int lastCode(LDAP* ld);

struct TlsMaterial;

// A connection handle with version 3, the time-outs and no alias
// dereferencing set; TLS (ldaps) with the client key database when tls.
// NULL with the reason in *rc.
LDAP* open(const char* host, int port, bool tls, int* rc);
void close(LDAP*& ld);
int simpleBind(LDAP* ld, const char* dn, const char* password);
int saslBind(LDAP* ld, const char* dn, const char* mechanism, const char* credential,
             size_t length);
// Releases the chain on codes other than 0 and 4.
int search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
           LDAPMessage** result);
// The DN of a search's first entry as a counted copy, NULL when none; the
// search's code in *rc.
char* firstDN(LDAP* ld, const char* base, int scope, const char* filter, int* rc = nullptr);
int add(LDAP* ld, const char* dn, LDAPMod** mods);
int modify(LDAP* ld, const char* dn, LDAPMod** mods);
int remove(LDAP* ld, const char* dn);
bool isLoopback(const char* host);

// An LDAPMod list built from attribute names and values.
class Mods {
public:
    Mods() = default;
    Mods(const Mods&) = delete;
    Mods& operator=(const Mods&) = delete;
    ~Mods();
    Mods& add(int op, const char* name, const std::vector<std::string>& values);
    LDAPMod** get();

private:
    std::vector<LDAPMod*> mods_;
    std::vector<LDAPMod*> list_;
};

// ---- text helpers -----------------------------------------------------------------------

char* dup(const std::string& s);  // counted copy
char** dupArray(const std::vector<std::string>& v);
std::string lower(const std::string& s);
std::string noSpaces(const std::string& s);
bool icontains(const std::string& hay, const std::string& needle);
std::string filterEscape(const std::string& v);
std::string dnEscape(const std::string& v);
// A plain search value: filter escaping, but "*" stays a wildcard.
std::string wildcardEscape(const std::string& v);
// First value of the attribute (name compared ignoring case) of an entry.
std::string firstValue(LDAP* ld, LDAPMessage* entry, const char* name, bool* found = nullptr);
std::string entryDN(LDAP* ld, LDAPMessage* entry);
std::vector<std::string> values(LDAP* ld, LDAPMessage* entry, const char* name);
MVXLibEntry* newEntry();
void appendRecord(MVXLibEntry** entry, uint32_t id, const char* name,
                  const std::vector<std::string>& values);
// Takes ownership of a counted value array.
void appendRecordArray(MVXLibEntry** entry, uint32_t id, const char* name, char** values);
// Every attribute of a directory entry, each under its mapped id.
void appendAttributes(LDAP* ld, MVXLibEntry** entry, LDAPMessage* position);

// Whether corporate_user_ld is bound as the corporate user who authenticated
// (a rebuild then binds it as that user again).
extern bool corporateUserBound;

// Search state shared by the engine and the registry.
extern LDAPMessage* searchResult;

}  // namespace qoj

#endif
