// The library session: the caller handshake, opening and checking the
// connections, the configuration read from the directory (mode, partition,
// RADIUS, versions), the last error and its texts.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "directory/qoj_internal.h"

using qoj::dup;

namespace {

// Bases follow the suffix read from the settings at session open.
std::string gSuffix, gPeopleBase, gRegistryBase, gBindingUser, gOidArc, gWinUserBase;

// The exported search bases are plain pointers into the strings of this namespace, so those
// strings own the text and callers must not free it. With suffix "o=acme" the people base becomes
// "ou=People,o=acme". A second call may move the buffers, so a pointer copied out of one of these
// globals earlier must not be kept across it.
void setBases(const std::string& suffix, const std::string& arc)
{
    gSuffix = suffix;
    gPeopleBase = "ou=People," + suffix;
    gRegistryBase = "ou=Application Registry," + suffix;
    gBindingUser = "uid=mvxadmin,ou=people," + suffix;
    gOidArc = arc;
    gWinUserBase = "ou=Windows User System Information," + suffix;
    // The pointers are taken after all strings have been assigned, because an assignment can
    // reallocate a string and leave an earlier c_str() dangling.
    MVX_WIN_USER_SYSTEM_INFO_BASE = gWinUserBase.c_str();
    MVXLIB_ROOT_SUFFIX = gSuffix.c_str();
    MVX_GROUP_SRCH_BASE = gSuffix.c_str();
    MVX_PEOPLE_SRCH_BASE = gPeopleBase.c_str();
    MVX_APPLICATION_REGISTRY_BASE = gRegistryBase.c_str();
    bindingUser = gBindingUser.c_str();
    MVXLIB_ENTERPRISE_OID_ARC = gOidArc.c_str();
}

int gPaging = 0;

}  // namespace

extern "C" {

// Shared last error: failing calls store their code here, and mvxlib_get_last_error turns it into
// text. Not every function writes it; some only return their code.
int ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
// The size covers the terminating null. mvxlib_getsession_context checks the joined length with
// CERTDB_PATH against the same 500.
char _sslPath[500] = "";
LDAP* mvx_ld = nullptr;
LDAP* corporate_admin_ld = nullptr;
// May be the same handle as corporate_admin_ld, which is the case until a user has a bind of their
// own. Close the pair through closeCorporate, which allows for that.
LDAP* corporate_user_ld = nullptr;
// Own copy of the host, kept with the port and the TLS flag so that recreate_local_connection can
// open the same server again.
char* mvx_Srv = nullptr;
int mvx_Port = 0;
int _mvxSSLEnabled = 0;
// 1 means that a corporate directory is used beside the local one, 0 that the local one stands
// alone. The directory's value "2" is stored as 0 with MVX_OS_AUTH set.
int MVX_OPERATION_MODE = 0;
int MVX_OP_MODE_SEARCH = 0;
int MVX_OS_AUTH = 0;
int isServerInStandaloneMode = 1;
char* instanceID = nullptr;
// Both cache sizes are defaults that stay in force unless the configuration entry supplies a
// value.
long MVXLIB_PRIMARY_CACHE_SIZE = 6000000;
long MVXLIB_SECONDARY_CACHE_SIZE = 2000000;
int MVXLIB_IS_RADIUS_CONFIGURED = 0;
char* MVXLIB_SYSTEM_DEFAULT_DOMAIN = nullptr;
PARTITION_INFO_T* PARTITION_INFO = nullptr;
RADIUS_INFO_T* RADIUS_INFO = nullptr;
int connection_retries = 3;
// -1 means not yet determined. The value is kept across sessions, so the server's controls are
// looked at only while it is still -1.
int mechanism = -1;
int operatingMechanism = -1;
int user_authenticated = 0;
int MVX_MAX_PARTITIONS = MVX_MAX_PARTITIONS_VALUE;
// The empty defaults keep these pointers usable before setBases points them at the real bases.
const char* MVXLIB_ROOT_SUFFIX = "";
const char* MVXLIB_ENTERPRISE_OID_ARC = "";
const char* MVX_PEOPLE_SRCH_BASE = "";
const char* MVX_GROUP_SRCH_BASE = "";
const char* MVX_APPLICATION_REGISTRY_BASE = "";
const char* bindingUser = "";
const char* MVX_WIN_USER_SYSTEM_INFO_BASE = "";
const char* CERTDB_PATH = "certdb//mvxclientkey.kdb";
const char* radius_err_str = "Radius server not configured\n";

const char* MVX_LDAPLIB_SUCCESS_STR = "Success";
const char* MVX_LDAPLIB_OPERATIONS_ERROR_STR = "Operations error";
const char* MVX_LDAPLIB_AUTH_METHOD_NOT_SUPPORTED_STR = "Authentication mode is not supported";
const char* MVX_LDAPLIB_NO_SUCH_OBJECT_STR = "Object does not exist in the LDAP Server";
const char* MVX_LDAPLIB_INVALID_CREDENTIALS_STR = "Invalid credentials";
const char* MVX_LDAPLIB_FILTER_ERROR_STR = "Invalid search filter";
const char* MVX_LDAPLIB_OTHER_STR = "Unknown Error";
const char* MVX_LDAPLIB_CONNECTION_ERROR_STR = "Cannot connect to MVX LDAP Server";
const char* MVX_LDAPLIB_UNKNOWN_OPTION_STR = "Unknown Option";
const char* MVX_LDAPLIB_NOT_SUPPORTED_STR = "Not Supported";
const char* MVX_LDAPLIB_SESSION_INVALID_STR = "Invalid Session";
const char* MVX_LDAPLIB_UNKNOWN_ERROR_STR = "Unknown Error";
const char* MVX_LDAPLIB_INVALID_INPUT_STR = "Invalid input";
const char* MVX_LDAPLIB_CALLBACK_NOT_REGISTERED_STR = "Callback function not registered";
const char* MVX_LDAPLIB_INACTIVE_USER_STR = "Inactive User";
const char* MVX_LDAPLIB_PASSWORD_HAS_BEEN_RESET_STR = "Password has been reset";
const char* MVX_LDAPLIB_PASSWORD_HAS_EXPIRED_STR = "Password has expired";
const char* MVX_LDAPLIB_PASSWORD_IN_HISTORY_STR = "password in history";
const char* MVX_LDAPLIB_PASSWORD_ERR_MAX_REPEATED_CHARS_STR =
    "Maximum repeated characters violation in the password";
const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_DIFF_CHARS_STR =
    "Minimum diff characters violation in the password";
const char* MVX_LDAPLIB_ACCOUNT_LOCKED_STR = "Account is locked";
const char* MVX_LDAPLIB_PASSWORD_TOO_SHORT_STR =
    "Password too short - minimum length criteria violated";
const char* MVX_LDAPLIB_NO_PRIVILEGE_ERROR_STR = "No privilege for the current operation";
const char* MVX_LDAPLIB_INVALID_PARTITION_INFO_STR = "Invalid partition info.";
const char* MVX_LDAPLIB_UNABLE_TO_ADD_SERVER_STR = "Unable to register a Server";
const char* MVX_LDAPLIB_UNABLE_TO_ADD_FACILITY_STR = "Unable to add a Facility";
const char* MVX_LDAPLIB_UNABLE_TO_DELETE_SERVER_STR = "Unable to delete Server";
const char* MVX_LDAPLIB_UNABLE_TO_DELETE_FACILITY_STR = "Unable to delete Facility";
const char* MVX_LDAPLIB_SSO_TIMEOUT_ERROR_STR = "MVX SSO time out error";
const char* MVX_LDAPLIB_SSO_AUTHENTICATION_ERROR_STR = "sso authentication error";
const char* MVX_LDAPLIB_UNABLE_TO_CREATE_KORVA_DB_STR = "Unable to create Korva database";
const char* MVX_LDAPLIB_UNABLE_TO_CREATE_DATABASE_ROLE_STR = "Unable to create database role ";
const char* MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED_STR = "This version of MVX is not Supported";
const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_NUM_CHARS_STR =
    "Minimum numeric characters violation in the password";
const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_SYM_CHARS_STR =
    "Minimum symbol characters violation in the password";
const char* MVX_LDAPLIB_PASSWORD_POLICY_NOT_AVAILABLE_STR = "Password Policy details not present";
const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_OTHER_CHARS_STR =
    "Minimum non-alpha characters violation in the password";

void qoj_seed_random(uint64_t seed);
void qoj_release_auth_state(void);
void qoj_forget_corporate_user(void);

// ---- handshake --------------------------------------------------------------------------

int mvxlib_challenge_transform(int selector, int number)
{
    // A linear step modulo 999999937, plus 1, gives a result from 1 to 999999937. Selector 0 with
    // number 1 gives 7919 + 13 + 1 = 7933. Both sides of the handshake use this function, so a
    // change to the tables or the modulus breaks agreement with a peer that has the old ones.
    static const uint64_t kMul[10] = {7919,  104729, 31337, 65537, 2147,
                                      99991, 48271,  16807, 69069, 1103515};
    static const uint64_t kAdd[10] = {13, 4099, 277, 12345, 8191, 65521, 7, 524287, 1013, 3};
    // Keeps the index inside the ten-element tables: negative selectors become 0 and larger ones
    // wrap, so 12 picks entry 2.
    int s = selector < 0 ? 0 : selector % 10;
    // The value is widened before it is negated, since -INT_MIN does not fit in an int. The later
    // product stays near 2.4e15 at most, well inside 64 bits.
    uint64_t n = static_cast<uint64_t>(number < 0 ? -static_cast<int64_t>(number) : number);
    // Positive and at most nine digits for every challenge.
    return static_cast<int>((n * kMul[s] + kAdd[s]) % 999999937ULL + 1);
}

// The reply is the number of digits in the result, the result, then the challenge itself. For
// result 7933 and challenge "01" that is "4" + "7933" + "01" = "4793301". The leading count lets
// checkAnswer find where the result ends; one digit is enough because the transform yields at most
// nine.
char* constructReplyForServer(int result, const char* challenge)
{
    if (!challenge) return nullptr;
    char* count = mvxlib_utils_itoa(mvxlib_utils_num_digits(result));
    char* digits = mvxlib_utils_itoa(result);
    std::string out = std::string(count ? count : "") + (digits ? digits : "") + challenge;
    // Both number strings are heap copies already joined into out, so they are released before the
    // reply is duplicated for the caller.
    mvxlib_memfree(count);
    mvxlib_memfree(digits);
    return dup(out);
}

// Looks at exactly n characters and returns true for n == 0, so callers have to refuse empty input
// themselves.
static bool allDigits(const char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// The first digit of the challenge is the selector and the rest is the number, so at least two
// characters are needed. Malformed input gives nullptr and leaves ldapErrCode as it was; otherwise
// the caller owns the returned string.
char* clientResponse(const char* challenge)
{
    if (!challenge || !challenge[0] || !challenge[1]) return nullptr;
    size_t len = std::strlen(challenge);
    // Eleven characters are one selector and up to ten digits, which fit a long long. The next
    // test then limits the number to the int range: "12147483647" is accepted and "12147483648" is
    // refused, so the cast below loses nothing.
    if (!allDigits(challenge, len) || len > 11) return nullptr;
    long long number = std::atoll(challenge + 1);
    if (number > 2147483647LL) return nullptr;
    return constructReplyForServer(
        mvxlib_challenge_transform(challenge[0] - '0', static_cast<int>(number)), challenge);
}

// Takes apart the layout written by constructReplyForServer. "4793301" splits into count 4, result
// 7933, selector 0 and number 1, and the transform of the last two must equal the result.
static int checkAnswer(const char* answer)
{
    size_t len = std::strlen(answer);
    if (len < 1 || answer[0] < '1' || answer[0] > '9') return MVX_LDAPLIB_INVALID_INPUT;
    size_t n = static_cast<size_t>(answer[0] - '0');
    // Besides the count digit and n result digits there must be a selector and at least one digit
    // of the number, hence the 2. This also keeps the reads below inside the string.
    if (len < 1 + n + 2 || !allDigits(answer + 1, n)) return MVX_LDAPLIB_INVALID_INPUT;
    const char* op = answer + 1 + n;
    const char* num = op + 1;
    size_t numLen = std::strlen(num);
    // Same limits as in clientResponse, so both ends accept the same range of numbers.
    if (!allDigits(op, 1) || numLen == 0 || numLen > 10 || !allDigits(num, numLen))
        return MVX_LDAPLIB_INVALID_INPUT;
    long long number = std::atoll(num);
    if (number > 2147483647LL) return MVX_LDAPLIB_INVALID_INPUT;
    // The result's digits run straight into the selector, so they are copied out before
    // conversion; atoll on the original would read on into the challenge.
    long long result = std::atoll(std::string(answer + 1, n).c_str());
    return mvxlib_challenge_transform(*op - '0', static_cast<int>(number)) == result
               ? 0
               : MVX_LDAPLIB_INVALID_INPUT;
}

// Called in two steps. Without an answer it stores a new challenge, owned by the caller, and
// returns MVX_LDAPLIB_CHALLENGE_ISSUED, which is the normal outcome of that step. With an answer
// it ignores the challenge argument and returns 0 or MVX_LDAPLIB_INVALID_INPUT.
int mvxlib_init(char** challenge, const char* answer)
{
    if (answer) return ldapErrCode = checkAnswer(answer);
    if (!challenge) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    qoj_seed_random(static_cast<uint64_t>(time(nullptr)) ^ static_cast<uint64_t>(getpid()));
    // One selector digit is followed by a non-negative int in decimal, at most ten digits for a
    // 32-bit int, so the text stays within the eleven characters clientResponse accepts.
    std::string c = std::to_string(std::rand() % 10) + std::to_string(std::rand());
    *challenge = dup(c);
    return ldapErrCode = MVX_LDAPLIB_CHALLENGE_ISSUED;
}

// Returns the static buffer itself, which must not be freed and which the next successful call
// overwrites. After a refused path the former one stays in place.
char* mvxlib_setcertdb_path(const char* directory)
{
    // Equal length is refused too, because strcpy also writes the terminating null.
    if (!directory || std::strlen(directory) >= sizeof _sslPath) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    std::strcpy(_sslPath, directory);
    ldapErrCode = 0;
    return _sslPath;
}

// ---- configuration read from the directory ------------------------------------------------

int is_server_supported(LDAP* ld)
{
    // Returns 0 when this library's version is at least the compatible version stored in the
    // directory. The base depends on gSuffix, so setBases must have run before.
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    std::string base = "cn=Version Number," + gSuffix;
    // The LDAP C interface takes a char** for the attribute list, hence the const_cast.
    static char* attrs[] = {const_cast<char*>("jfblibrarycompatibleversion"), nullptr};
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, base.c_str(), LDAP_SCOPE_BASE,
                         "(objectclass=sarnovalDirectoryVersion)", attrs, 0, &res);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    bool found = false;
    std::string v = e ? qoj::firstValue(ld, e, "jfblibrarycompatibleversion", &found) : "";
    ldap_msgfree(res);
    // An absent entry and an absent attribute both end here: a directory that does not state its
    // version counts as unsupported.
    if (!found) return MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED;
    // Dotted numbers, compared part by part; a missing part counts as 0.
    auto parse = [](const std::string& t, std::vector<unsigned long>* parts) {
        size_t i = 0;
        if (t.empty()) return false;
        // The bound is inclusive so that text ending in a dot gets one more round, finds no digits
        // and is refused. "7.1.2" gives 7, 1, 2, while "7.", ".7" and "7..1" fail.
        while (i <= t.size()) {
            size_t j = i;
            while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
            // Nine digits at most keep strtoul from overflowing even where unsigned long has 32
            // bits.
            if (j == i || j - i > 9) return false;
            parts->push_back(std::strtoul(t.substr(i, j - i).c_str(), nullptr, 10));
            if (j == t.size()) return true;
            if (t[j] != '.') return false;
            i = j + 1;
        }
        return false;
    };
    std::vector<unsigned long> dir, lib;
    if (!parse(v, &dir) || !parse(MVXLIB_CLIENT_LIBRARY_VERSION, &lib))
        return MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED;
    size_t n = dir.size() > lib.size() ? dir.size() : lib.size();
    // The first differing part decides. Directory 7.1 against library 7.1.3 compares 0 with 3 in
    // the third place and is supported; library 7.0.9 fails at the second part, since 0 is below
    // 1.
    for (size_t i = 0; i < n; ++i) {
        unsigned long d = i < dir.size() ? dir[i] : 0, l = i < lib.size() ? lib[i] : 0;
        if (l < d) return MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED;
        if (l > d) return 0;
    }
    return 0;
}

// Copies the configuration entry into the globals. The return value is either an error code or the
// mode, so 1 alone does not tell the two apart; mvxlib_getsession_context ignores it and reads the
// globals instead.
int _setOperationModeFromServer(LDAP* ld)
{
    static char* attrs[] = {const_cast<char*>("mvxoperationmode"),
                            const_cast<char*>("mvxInstanceId"),
                            const_cast<char*>("mvxPrimaryCacheSize"),
                            const_cast<char*>("mvxSecondayCacheSize"),
                            const_cast<char*>("mvxIsRadiusServerConfigured"),
                            const_cast<char*>("mvxSystemDefaultDomainName"),
                            nullptr};
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, gSuffix.c_str(), LDAP_SCOPE_SUBTREE, "(cn=MVXConfigurationSettings)",
                         attrs, 0, &res);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        ldap_msgfree(res);
        return qoj::lastCode(ld);
    }
    bool found = false;
    std::string mode = qoj::firstValue(ld, e, "mvxoperationmode", &found);
    // Any other value, or none, changes nothing here, so the caller has to reset the three mode
    // globals first or those of an earlier session stay in force.
    if (mode == "0") {
        MVX_OPERATION_MODE = 0;
        MVX_OP_MODE_SEARCH = 0;
    } else if (mode == "1") {
        MVX_OPERATION_MODE = 1;
        MVX_OP_MODE_SEARCH = 1;
    } else if (mode == "2") {
        MVX_OPERATION_MODE = 0;
        MVX_OS_AUTH = 1;
    }
    std::string v = qoj::firstValue(ld, e, "mvxInstanceId", &found);
    // The old copy is released before it is replaced, since this function runs again for each
    // session opened.
    if (found) {
        mvxlib_memfree(instanceID);
        instanceID = dup(v);
    }
    v = qoj::firstValue(ld, e, "mvxPrimaryCacheSize", &found);
    if (found) MVXLIB_PRIMARY_CACHE_SIZE = std::atol(v.c_str());
    v = qoj::firstValue(ld, e, "mvxSecondayCacheSize", &found);
    if (found) MVXLIB_SECONDARY_CACHE_SIZE = std::atol(v.c_str());
    v = qoj::firstValue(ld, e, "mvxIsRadiusServerConfigured", &found);
    // Only the number 1 switches RADIUS on; other text, such as "true", converts to 0.
    if (found) MVXLIB_IS_RADIUS_CONFIGURED = std::atoi(v.c_str()) == 1 ? 1 : 0;
    v = qoj::firstValue(ld, e, "mvxSystemDefaultDomainName", &found);
    if (found) {
        mvxlib_memfree(MVXLIB_SYSTEM_DEFAULT_DOMAIN);
        MVXLIB_SYSTEM_DEFAULT_DOMAIN = dup(v);
    }
    ldap_msgfree(res);
    return MVX_OPERATION_MODE;
}

// Keeps an absent attribute (nullptr) apart from one that is present. The copy belongs to the
// caller, here the record being filled.
static char* dupIf(LDAP* ld, LDAPMessage* e, const char* name)
{
    bool found = false;
    std::string v = qoj::firstValue(ld, e, name, &found);
    return found ? dup(v) : nullptr;
}

// The global is cleared before anything is released, so it never points to a half-freed record,
// and a call without a record does nothing.
void free_partition_info(void)
{
    PARTITION_INFO_T* p = PARTITION_INFO;
    PARTITION_INFO = nullptr;
    if (!p) return;
    mvxlib_memfree(p->adminDN);
    if (p->adminPassword) {
        // The password is overwritten before its memory goes back to the heap. Through a volatile
        // pointer the compiler may not drop these writes as useless.
        volatile char* s = p->adminPassword;
        while (*s) *s++ = 0;
    }
    mvxlib_memfree(p->adminPassword);
    mvxlib_memfree(p->host);
    mvxlib_memfree(p->primarySearchBaseSuffix);
    mvxlib_memfree(p->logonAttribute);
    mvxlib_memfree(p->description);
    mvxlib_memfree(p->peopleSearchBaseSuffix);
    mvxlib_memfree(p->groupSearchBaseSuffix);
    mvxlib_memfree(p->korvaGroupForUsers);
    mvxlib_memfree(p->korvaGroupForGroups);
    mvxlib_memfree(p);
}

// Fills PARTITION_INFO from the first partition entry found; further entries are ignored. If the
// search finds nothing, the previous record stays as it was.
int populate_partition_info(LDAP* ld)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    std::string base = "ou=Partitions,ou=Corporate,ou=Config," + gSuffix;
    static char* attrs[] = {const_cast<char*>("mvxPartitionAdminDN"),
                            const_cast<char*>("mvxPartitionAdminPassword"),
                            const_cast<char*>("mvxHostName"),
                            const_cast<char*>("mvxPortNumber"),
                            const_cast<char*>("mvxPrimarySearchBaseSuffix"),
                            const_cast<char*>("mvxPartitionLogonAttribute"),
                            const_cast<char*>("mvxSSLEnabled"),
                            const_cast<char*>("description"),
                            const_cast<char*>("mvxPartitionAllowsBlankPassword"),
                            const_cast<char*>("mvxPartitionIsDomainController"),
                            const_cast<char*>("qojPeopleSearchBaseSuffix"),
                            const_cast<char*>("qojGroupSearchBaseSuffix"),
                            const_cast<char*>("qojPartitionSearchBaseType"),
                            const_cast<char*>("qojKorvaGroupForUsers"),
                            const_cast<char*>("qojKorvaGroupForGroups"),
                            const_cast<char*>("qojPartitionIsMetaSchemaConfigured"),
                            const_cast<char*>("mvxsearchbasesuffix"),
                            nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectclass=mvxpartition)", attrs, 0, &res);
    LDAPMessage* e = res ? ldap_first_entry(ld, res) : nullptr;
    if (!e) {
        if (res) ldap_msgfree(res);
        return MVX_LDAPLIB_INVALID_PARTITION_INFO;
    }
    free_partition_info();
    // The zeroed record leaves every attribute that is not found as a null pointer, which
    // free_partition_info and the users of the record must expect.
    PARTITION_INFO_T* p = static_cast<PARTITION_INFO_T*>(std::calloc(1, sizeof(PARTITION_INFO_T)));
    // calloc is called directly here, so the allocation count is raised by hand.
    ++_memCnt;
    p->adminDN = dupIf(ld, e, "mvxPartitionAdminDN");
    bool found = false;
    std::string enciphered = qoj::firstValue(ld, e, "mvxPartitionAdminPassword", &found);
    p->host = dupIf(ld, e, "mvxHostName");
    // An empty or non-numeric port becomes 0 through atoi; no default is filled in here.
    p->port = std::atoi(qoj::firstValue(ld, e, "mvxPortNumber").c_str());
    p->primarySearchBaseSuffix = dupIf(ld, e, "mvxPrimarySearchBaseSuffix");
    p->logonAttribute = dupIf(ld, e, "mvxPartitionLogonAttribute");
    // Accepts "on" and "true" in any letter case, whereas the blank-password flag below accepts
    // only "on".
    std::string ssl = qoj::lower(qoj::firstValue(ld, e, "mvxSSLEnabled"));
    p->sslEnabled = ssl == "on" || ssl == "true";
    p->description = dupIf(ld, e, "description");
    p->allowsBlankPassword =
        qoj::lower(qoj::firstValue(ld, e, "mvxPartitionAllowsBlankPassword")) == "on";
    p->isDomainController =
        std::atoi(qoj::firstValue(ld, e, "mvxPartitionIsDomainController").c_str());
    p->peopleSearchBaseSuffix = dupIf(ld, e, "qojPeopleSearchBaseSuffix");
    p->groupSearchBaseSuffix = dupIf(ld, e, "qojGroupSearchBaseSuffix");
    p->searchBaseType = std::atoi(qoj::firstValue(ld, e, "qojPartitionSearchBaseType").c_str());
    p->korvaGroupForUsers = dupIf(ld, e, "qojKorvaGroupForUsers");
    p->korvaGroupForGroups = dupIf(ld, e, "qojKorvaGroupForGroups");
    p->isMetaSchemaConfigured =
        std::atoi(qoj::firstValue(ld, e, "qojPartitionIsMetaSchemaConfigured").c_str());
    ldap_msgfree(res);
    // The record is published before the password is deciphered, so that free_partition_info can
    // release all of it if that step fails.
    PARTITION_INFO = p;
    // A missing password attribute is not an error: adminPassword stays null and the call
    // succeeds. Only a stored password that cannot be deciphered discards the record.
    if (found) {
        p->adminPassword = decrypt(enciphered.c_str());
        if (!p->adminPassword) {
            free_partition_info();
            return MVX_LDAPLIB_INVALID_PARTITION_INFO;
        }
    }
    return 0;
}

// Works like free_partition_info: detach the global, wipe the secret, then release the parts and
// the record.
void free_radius_config_info(void)
{
    RADIUS_INFO_T* r = RADIUS_INFO;
    RADIUS_INFO = nullptr;
    if (!r) return;
    mvxlib_memfree(r->host);
    if (r->sharedSecret) {
        volatile char* s = r->sharedSecret;
        while (*s) *s++ = 0;
    }
    mvxlib_memfree(r->sharedSecret);
    mvxlib_memfree(r);
}

// Unlike populate_partition_info, this drops the old record before searching. On failure a zeroed
// record stays in RADIUS_INFO, so a non-null pointer does not show that RADIUS is usable; the
// return code does.
int populate_radius_info(LDAP* ld)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    free_radius_config_info();
    RADIUS_INFO = static_cast<RADIUS_INFO_T*>(std::calloc(1, sizeof(RADIUS_INFO_T)));
    ++_memCnt;
    std::string base = "ou=RadiusConfiguration,ou=Config," + gSuffix;
    static char* attrs[] = {const_cast<char*>("mvxRadiusServerHostName"),
                            const_cast<char*>("mvxRadiusServerPortNumber"),
                            const_cast<char*>("mvxRadiusServerSharedSecret"), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(ld, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectclass=mvxRadiusServerConfiguration)",
                attrs, 0, &res);
    LDAPMessage* e = res ? ldap_first_entry(ld, res) : nullptr;
    if (!e) {
        if (res) ldap_msgfree(res);
        return MVX_LDAPLIB_RADIUS_NOT_CONFIGURED;
    }
    bool found = false;
    std::string secret = qoj::firstValue(ld, e, "mvxRadiusServerSharedSecret", &found);
    // A missing secret and one that cannot be deciphered are treated alike, and no other field is
    // filled in either case.
    char* plain = found ? decrypt(secret.c_str()) : nullptr;
    if (!plain) {
        ldap_msgfree(res);
        return MVX_LDAPLIB_RADIUS_NOT_CONFIGURED;
    }
    RADIUS_INFO->host = dupIf(ld, e, "mvxRadiusServerHostName");
    RADIUS_INFO->port = std::atoi(qoj::firstValue(ld, e, "mvxRadiusServerPortNumber").c_str());
    // The deciphered string changes owner here; free_radius_config_info wipes and releases it.
    RADIUS_INFO->sharedSecret = plain;
    ldap_msgfree(res);
    return 0;
}

// Sets *info only on success, so after an error the caller's pointer still has its former value.
// The new record belongs to the caller.
int populate_libinfo(LDAP* ld, MVXLibInfo** info)
{
    if (!info) return MVX_LDAPLIB_INVALID_INPUT;
    static char* attrs[] = {const_cast<char*>("sarnovalversion"), const_cast<char*>("mvxversion"),
                            const_cast<char*>("jfblibrarycompatibleversion"), nullptr};
    LDAPMessage* res = nullptr;
    int rc =
        qoj::search(ld, gSuffix.c_str(), LDAP_SCOPE_SUBTREE, "(cn=Version Number)", attrs, 0, &res);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        ldap_msgfree(res);
        return qoj::lastCode(ld);
    }
    MVXLibInfo* i = mvxlib_mvxlibinfo_malloc();
    i->clientLibraryVersion = dup(MVXLIB_CLIENT_LIBRARY_VERSION);
    BerElement* ber = nullptr;
    // Walks the attributes the server returned. Names are compared without regard to case, as LDAP
    // attribute names are case-insensitive.
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        std::string v = qoj::firstValue(ld, e, a);
        if (strcasecmp(a, "mvxversion") == 0 || strcasecmp(a, "sarnovalversion") == 0) {
            // Two attribute names feed serverVersion. If the entry has both, the one returned last
            // wins, and the earlier copy must be released here or it would leak.
            mvxlib_memfree(i->serverVersion);
            i->serverVersion = dup(v);
        } else if (strcasecmp(a, "jfblibrarycompatibleversion") == 0) {
            mvxlib_memfree(i->compatibleLibraryVersion);
            i->compatibleLibraryVersion = dup(v);
        }
        ldap_memfree(a);
    }
    // The second argument 0 leaves the underlying buffer alone, because it belongs to the message
    // released next.
    if (ber) ber_free(ber, 0);
    ldap_msgfree(res);
    *info = i;
    return 0;
}

// Chooses between virtual list view and simple paging from the controls the server announces.
// Returns 0 once mechanism is set and 1 if neither control is listed; otherwise it returns the
// error also stored in ldapErrCode. In the last two cases mechanism is unchanged.
int determine_control(LDAP* ld)
{
    static char* attrs[] = {const_cast<char*>("supportedControl"), nullptr};
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, "", LDAP_SCOPE_BASE, "(objectclass=*)", attrs, 0, &res);
    if (!res) return ldapErrCode = rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    std::vector<std::string> controls;
    if (e) controls = qoj::values(ld, e, "supportedControl");
    ldap_msgfree(res);
    if (controls.empty()) return ldapErrCode = qoj::lastCode(ld);
    // The first known identifier in the server's own order wins, so a server that offers both gets
    // whichever it lists first.
    for (const std::string& c : controls) {
        if (c == "2.16.840.1.113730.3.4.9") {
            mechanism = MVX_VLV;
            return 0;
        }
        if (c == "1.2.840.113556.1.4.319") {
            mechanism = MVX_PAGING;
            return 0;
        }
    }
    return 1;
}

// ---- deciphering stored secrets -------------------------------------------------------------

static uint32_t powMod(uint32_t n, uint32_t e, uint32_t m)
{
    // Square-and-multiply: each set bit of e multiplies in the current power of the base. For n =
    // 4, e = 13, m = 497 the result goes 4, 30, 445. m must not be 0, which decipherGroup makes
    // sure of.
    uint32_t result = 1 % m;
    uint32_t base = n % m;
    while (e) {
        if (e & 1) result = (result * base) % m;
        base = (base * base) % m;
        e >>= 1;
    }
    return result;
}

// One group of numbers joined by sep, each deciphered to one character.
static bool decipherGroup(const std::string& group, char sep, uint32_t e, uint32_t m,
                          std::string* out)
{
    // Modulus 0 would divide by zero, and modulus 1 would turn every number into 0.
    if (m < 2 || group.empty()) return false;
    size_t count = 0, i = 0;
    // The inclusive bound makes a trailing separator produce an empty number, which is refused:
    // "5-" fails while "5-7" yields two characters.
    while (i <= group.size()) {
        size_t j = group.find(sep, i);
        if (j == std::string::npos) j = group.size();
        std::string num = group.substr(i, j - i);
        // A group holds at most 32 numbers, so the output is at most 32 characters.
        if (num.empty() || ++count > 32) return false;
        char* end = nullptr;
        errno = 0;
        // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all mean sixteen, so
        // leading zeros matter.
        unsigned long n = std::strtoul(num.c_str(), &end, 0);
        // strtoul would accept a sign and wrap a negative value, so signs are refused here. The
        // upper limit counts where unsigned long is wider than 32 bits. On failure, out may
        // already hold characters from earlier numbers.
        if (errno || *end || num[0] == '-' || num[0] == '+' || n > 0xffffffffUL) return false;
        out->push_back(static_cast<char>(powMod(static_cast<uint32_t>(n), e, m) & 0xff));
        i = j + 1;
    }
    return true;
}

// Ten digits cannot overflow the 64-bit conversion, so the range test is reliable: 4294967295
// passes and 4294967296 fails. Signs, spaces and prefixes are refused.
static bool decimal32(const std::string& s, uint32_t* v)
{
    if (s.empty() || s.size() > 10 || !allDigits(s.c_str(), s.size())) return false;
    unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
    if (n > 0xffffffffULL) return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

// Expects "(exponent,modulus)secret". The two bracketed groups are deciphered with the key from
// the settings and yield decimal digits; these form the key for the secret's own group. Returns
// nullptr for any malformed part, otherwise a heap string holding a plain secret, which the caller
// should wipe before releasing it.
char* decrypt(const char* text)
{
    if (!text || text[0] != '(') return nullptr;
    std::string t = text;
    size_t comma = t.find(',');
    size_t close = t.find(')');
    if (comma == std::string::npos || close == std::string::npos || comma > close) return nullptr;
    const qoj::Settings& s = qoj::settings();
    std::string ePlain, mPlain, secret;
    uint32_t e3 = 0, m3 = 0;
    // The order matters: || runs from left to right, so e3 and m3 are parsed before the last group
    // uses them, and the first failure ends the chain.
    if (!decipherGroup(t.substr(1, comma - 1), '-', s.decryptExponent, s.decryptModulus, &ePlain) ||
        !decipherGroup(t.substr(comma + 1, close - comma - 1), '-', s.decryptExponent,
                       s.decryptModulus, &mPlain) ||
        !decimal32(ePlain, &e3) || !decimal32(mPlain, &m3) ||
        !decipherGroup(t.substr(close + 1), ':', e3, m3, &secret))
        return nullptr;
    // A null character inside the secret would cut it short for every user of the C string, so it
    // is refused.
    if (secret.find('\0') != std::string::npos) return nullptr;
    char* out = dup(secret);
    // Wipes the working copy, since the returned duplicate is the one that is meant to live on.
    volatile char* w = &secret[0];
    for (size_t i = 0; i < secret.size(); ++i) w[i] = 0;
    return out;
}

// ---- connections ---------------------------------------------------------------------------

static int adminBind(LDAP* ld, bool tls, const char* host)
{
    // The settings choose how the administrator binds; an unlisted value is handled as a simple
    // bind.
    const qoj::Settings& s = qoj::settings();
    switch (s.adminBind) {
    case qoj::AdminBind::External:
        // EXTERNAL sends no password and takes the identity from the layer below, here TLS, so it
        // is refused without it.
        if (!tls) return MVX_LDAPLIB_AUTH_METHOD_NOT_SUPPORTED;
        return qoj::saslBind(ld, nullptr, "EXTERNAL", nullptr, 0);
    case qoj::AdminBind::Sasl:
        return qoj::saslBind(ld, bindingUser, s.saslMechanism.c_str(), s.adminCredential.c_str(),
                             s.adminCredential.size());
    case qoj::AdminBind::Simple:
    default:
        // The credential travels in the clear otherwise.
        if (!tls && !qoj::isLoopback(host) && !s.allowPlainBind)
            return MVX_LDAPLIB_AUTH_METHOD_NOT_SUPPORTED;
        return qoj::simpleBind(ld, bindingUser, s.adminCredential.c_str());
    }
}

// Steps shared by opening the session and rebuilding it: connection,
// version check, administrator bind.
static LDAP* openLocal(const char* host, int port, bool tls, int* rc)
{
    LDAP* ld = qoj::open(host, port, tls, rc);
    if (!ld) {
        // A failed TLS connection is reported as an invalid session whatever code open gave; a
        // plain one keeps that code and prints the system error.
        if (tls)
            *rc = MVX_LDAPLIB_SESSION_INVALID;
        else
            std::perror("ldap_init");
        return nullptr;
    }
    *rc = is_server_supported(ld);
    // The bind comes after the version check, so the administrator's credential is not sent to a
    // directory that failed it. A returned handle has passed both steps; otherwise the connection
    // is closed and *rc holds the reason.
    if (*rc == 0) *rc = adminBind(ld, tls, host);
    if (*rc != 0) {
        qoj::close(ld);
        return nullptr;
    }
    return ld;
}

// The connection returned is open but not yet bound; binding is left to the caller, as
// create_ldap_connection does.
LDAP* create_ssl_connection(const char* host, int port)
{
    int rc = 0;
    LDAP* ld = qoj::open(host, port, true, &rc);
    if (!ld) ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    return ld;
}

// Returns a connection already bound as dn, owned by the caller, or nullptr with the reason in
// ldapErrCode. A handle whose bind failed is closed here.
LDAP* create_ldap_connection(const char* host, int port, const char* dn, const char* password)
{
    // TLS follows the partition's own setting, not the flag used for the local server.
    // PARTITION_INFO therefore has to be filled before a corporate connection is opened.
    bool tls = MVX_OPERATION_MODE == 1 && PARTITION_INFO && PARTITION_INFO->sslEnabled == 1;
    int rc = 0;
    LDAP* ld = tls ? create_ssl_connection(host, port) : qoj::open(host, port, false, &rc);
    if (!ld) {
        ldapErrCode = tls ? MVX_LDAPLIB_SESSION_INVALID : MVX_LDAPLIB_OPERATIONS_ERROR;
        return nullptr;
    }
    rc = qoj::simpleBind(ld, dn, password);
    if (rc != 0) {
        qoj::close(ld);
        ldapErrCode = rc;
        return nullptr;
    }
    return ld;
}

// Needs the host, port and TLS flag that a successful mvxlib_getsession_context left behind. The
// old handle is closed first, so code that saved it must switch to the returned one.
LDAP* recreate_local_connection(void)
{
    qoj::close(mvx_ld);
    int rc = 0;
    LDAP* ld = openLocal(mvx_Srv, mvx_Port, _mvxSSLEnabled == 1, &rc);
    if (!ld) {
        ldapErrCode = rc;
        return nullptr;
    }
    mvx_ld = ld;
    return ld;
}

// If both names refer to one connection, the user's is dropped first; otherwise the same handle
// would be closed twice.
static void closeCorporate()
{
    if (corporate_user_ld == corporate_admin_ld) corporate_user_ld = nullptr;
    qoj::close(corporate_user_ld);
    qoj::close(corporate_admin_ld);
}

// Rebuilds the administrator's connection first, then the user's. After a nullptr,
// corporate_admin_ld shows which step failed: if it is set, the user's bind was the one refused.
// mvxlib_get_connection_status relies on this.
LDAP* reconnect_to_corporate_server(void)
{
    closeCorporate();
    if (!PARTITION_INFO) return nullptr;
    corporate_admin_ld =
        create_ldap_connection(PARTITION_INFO->host, PARTITION_INFO->port, PARTITION_INFO->adminDN,
                               PARTITION_INFO->adminPassword);
    if (!corporate_admin_ld) return nullptr;
    // Without a logged-in user who has a corporate bind, both names share the administrator's
    // connection.
    if (!user_authenticated || !qoj::corporateUserBound) {
        corporate_user_ld = corporate_admin_ld;
        return corporate_user_ld;
    }
    // The user's connection binds again as the user, as at the login; it
    // never becomes the administrator's.
    corporate_user_ld =
        create_ldap_connection(PARTITION_INFO->host, PARTITION_INFO->port, _user_id, _pwd);
    if (!corporate_user_ld) {
        // The code of the failed bind is saved around the clean-up, so that the caller sees why
        // the bind failed and not a code set afterwards.
        int rc = ldapErrCode;
        qoj_forget_corporate_user();
        ldapErrCode = rc;
        return nullptr;
    }
    return corporate_user_ld;
}

// ---- the session ----------------------------------------------------------------------------

LDAP* mvxlib_getsession_context(const char* host, int port, MVXLibInfo** info, int tls)
{
    // Opens the new local connection before closing the old ones, so a failure up to that point
    // leaves the earlier handles open. A non-null result does not mean full success: RADIUS,
    // version or paging trouble is only recorded in ldapErrCode, so callers need to look at both.
    if (!qoj::loadSettings()) {
        ldapErrCode = MVX_LDAPLIB_CONNECTION_ERROR;
        return nullptr;
    }
    // Must come before openLocal, whose version check and administrator bind use the names built
    // here.
    setBases(qoj::settings().rootSuffix, qoj::settings().oidArc);
    if (tls != 0 && tls != 1) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    // Joined path and terminating null must fit in 500 bytes, so a sum of 499 passes and 500 is
    // refused.
    if (tls == 1 && std::strlen(_sslPath) + std::strlen(CERTDB_PATH) >= 500) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    _mvxSSLEnabled = tls;
    int rc = 0;
    LDAP* ld = openLocal(host, port, tls == 1, &rc);
    if (!ld) {
        ldapErrCode = rc;
        return nullptr;
    }
    // From here on the previous session is given up, and a later failure leaves no session to
    // return to.
    closeCorporate();
    qoj::close(mvx_ld);
    mvx_ld = ld;
    ldapErrCode = 0;
    // Reset because the next read changes these only for a value it recognises; otherwise the last
    // session's mode would carry over.
    MVX_OPERATION_MODE = 0;
    MVX_OP_MODE_SEARCH = 0;
    MVX_OS_AUTH = 0;
    _setOperationModeFromServer(mvx_ld);
    isServerInStandaloneMode = MVX_OPERATION_MODE == 0 ? 1 : 0;
    if (MVX_OPERATION_MODE == 1) {
        // In mode 1 the partition record and the administrator's corporate connection are both
        // required; without either the session is closed again.
        rc = populate_partition_info(mvx_ld);
        if (rc != 0) {
            qoj::close(mvx_ld);
            ldapErrCode = MVX_LDAPLIB_INVALID_PARTITION_INFO;
            return nullptr;
        }
        populate_search_base();
        corporate_admin_ld =
            create_ldap_connection(PARTITION_INFO->host, PARTITION_INFO->port,
                                   PARTITION_INFO->adminDN, PARTITION_INFO->adminPassword);
        if (!corporate_admin_ld) {
            free_partition_info();
            qoj::close(mvx_ld);
            return nullptr;
        }
        // Both names share one handle until the user gets a connection of their own.
        corporate_user_ld = corporate_admin_ld;
    }
    ldapErrCode = 0;
    // Replaces the success code but does not stop the session, so local work can go on without
    // RADIUS.
    if (MVXLIB_IS_RADIUS_CONFIGURED == 1) ldapErrCode = populate_radius_info(mvx_ld);
    mvxlib_memfree(mvx_Srv);
    mvx_Srv = _mvxlib_dupString(host);
    mvx_Port = port;
    rc = populate_libinfo(mvx_ld, info);
    if (rc != 0) ldapErrCode = rc;
    if (mechanism == -1) {
        if (MVX_OPERATION_MODE == 0) {
            // With only the local directory in use, the mechanism is fixed without asking a
            // server; in the other case the corporate server's controls decide.
            mechanism = MVX_VLV;
        } else {
            determine_control(corporate_admin_ld);
        }
        if (mechanism == -1) {
            // Neither control listed: the flavour is taken as the default.
            ldapErrCode = MVX_LDAPLIB_OPERATIONS_ERROR;
            mechanism = MVX_VLV;
        }
    }
    operatingMechanism = mechanism;
    return mvx_ld;
}

// Does more than report: it rebinds the administrator and may replace the corporate or local
// connections. The argument is only tested for null and the globals do the work, so a saved handle
// can be out of date after an active result.
int mvxlib_get_connection_status(LDAP* session)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    if (MVX_OPERATION_MODE == 1 && PARTITION_INFO) {
        // Only the administrator's connection is bound as the administrator:
        // a user's connection stays the user's.
        int rcAdmin = corporate_admin_ld
                          ? qoj::simpleBind(corporate_admin_ld, PARTITION_INFO->adminDN,
                                            PARTITION_INFO->adminPassword)
                          : MVX_LDAPLIB_SERVER_DOWN;
        // Only a lost connection leads to a reconnect. Another bind error, such as refused
        // credentials, is passed over and the local check still runs.
        if (rcAdmin == MVX_LDAPLIB_SERVER_DOWN || rcAdmin == MVX_LDAPLIB_CONNECT_ERROR) {
            // Noted before reconnecting, because that may forget the user, and the answer would
            // then be lost.
            bool userBefore = user_authenticated && qoj::corporateUserBound;
            if (!reconnect_to_corporate_server()) {
                // The user's bind failed: the call fails with its code.
                if (userBefore && corporate_admin_ld) return ldapErrCode;
                return MVX_LDAPLIB_SERVER_NOT_ACTIVE;
            }
        }
    }
    // A light probe: it reads the binding user's own entry and asks for attribute names without
    // values (the 1 below).
    static char* attrs[] = {const_cast<char*>("objectclass"), nullptr};
    LDAPMessage* res = nullptr;
    int rc = mvx_ld ? qoj::search(mvx_ld, bindingUser, LDAP_SCOPE_BASE,
                                  "objectclass=sarnovalperson", attrs, 1, &res)
                    : MVX_LDAPLIB_SERVER_DOWN;
    if (res) ldap_msgfree(res);
    // Any search error, not only a lost connection, leads to one attempt at rebuilding the local
    // connection.
    if (rc != 0 && !recreate_local_connection()) return MVX_LDAPLIB_SERVER_NOT_ACTIVE;
    return MVX_LDAPLIB_SERVER_ACTIVE;
}

// Tests a server on a connection of its own and closes it again, leaving mvx_ld and the corporate
// handles alone. Any non-zero tls means TLS here, whereas mvxlib_getsession_context accepts only 0
// and 1.
int mvxlib_validate_server_details(const char* host, int port, int tls)
{
    // May be called before any session exists, so the settings and bases are loaded here if they
    // are still missing; is_server_supported needs the suffix.
    if (qoj::settings().rootSuffix.empty()) {
        if (!qoj::loadSettings()) return MVX_LDAPLIB_SERVER_NOT_ACTIVE;
        setBases(qoj::settings().rootSuffix, qoj::settings().oidArc);
    }
    int rc = 0;
    LDAP* ld = qoj::open(host, port, tls != 0, &rc);
    if (!ld) return MVX_LDAPLIB_SERVER_NOT_ACTIVE;
    rc = is_server_supported(ld);
    if (rc == 0) rc = qoj::simpleBind(ld, "", "");
    qoj::close(ld);
    return rc == 0 ? MVX_LDAPLIB_SERVER_ACTIVE : MVX_LDAPLIB_SERVER_NOT_ACTIVE;
}

// The corporate connections are closed even when session is null and the call returns an error.
// The local handle closed is mvx_ld, not the argument.
int mvxlib_unbind(LDAP* session)
{
    if (MVX_OPERATION_MODE == 1) closeCorporate();
    if (!session) return MVX_LDAPLIB_SESSION_INVALID;
    qoj::close(mvx_ld);
    return ldapErrCode = 0;
}

// Releases the remembered configuration but closes no connection itself, so mvxlib_unbind belongs
// before it. Afterwards a reconnect has no host or partition to use until a new session is opened.
int mvxlib_uninitialize_lib(void)
{
    mvxlib_memfree(mvx_Srv);
    // Pointers are cleared after release because opening another session releases the old values
    // again, and a stale one would be freed twice.
    mvx_Srv = nullptr;
    mvxlib_memfree(instanceID);
    instanceID = nullptr;
    free_partition_info();
    mvxlib_memfree(CORP_PEOPLE_SEARCH_BASE);
    mvxlib_memfree(CORP_GROUP_SEARCH_BASE);
    CORP_PEOPLE_SEARCH_BASE = CORP_GROUP_SEARCH_BASE = nullptr;
    mvxlib_memfree(MVXLIB_SYSTEM_DEFAULT_DOMAIN);
    MVXLIB_SYSTEM_DEFAULT_DOMAIN = nullptr;
    free_radius_config_info();
    qoj_release_auth_state();
    mvxlib_memfree(user_input_filter);
    user_input_filter = nullptr;
    return 0;
}

// *value is cleared first, so it is null after any error. On success the caller owns the copy. The
// client version and instance ID come from the library itself, but info must still be non-null.
int mvxlib_get_mvxlibinfo(MVXLibInfo* info, int item, char** value)
{
    if (value) *value = nullptr;
    if (!info || !value) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    switch (item) {
    case MVXLIB_INFO_CLIENT_LIBRARY_VERSION: *value = dup(MVXLIB_CLIENT_LIBRARY_VERSION); break;
    case MVXLIB_INFO_SERVER_VERSION: *value = _mvxlib_dupString(info->serverVersion); break;
    case MVXLIB_INFO_COMPATIBLE_LIBRARY_VERSION:
        *value = _mvxlib_dupString(info->compatibleLibraryVersion);
        break;
    case MVXLIB_INFO_INSTANCE_ID: *value = _mvxlib_dupString(instanceID); break;
    default: return ldapErrCode = MVX_LDAPLIB_UNKNOWN_OPTION;
    }
    return ldapErrCode = 0;
}

// Maps the numeric codes to the texts above, so a new code needs a case here. The returned text is
// not a copy; nullptr tells mvxlib_get_last_error to ask the LDAP library instead.
static const char* catalogueText(int code)
{
    switch (code) {
    case 0: return MVX_LDAPLIB_SUCCESS_STR;
    case 1: return MVX_LDAPLIB_OPERATIONS_ERROR_STR;
    case 7: return MVX_LDAPLIB_AUTH_METHOD_NOT_SUPPORTED_STR;
    case 32: return MVX_LDAPLIB_NO_SUCH_OBJECT_STR;
    case 49: return MVX_LDAPLIB_INVALID_CREDENTIALS_STR;
    case 57: return MVX_LDAPLIB_FILTER_ERROR_STR;
    case 80: return MVX_LDAPLIB_OTHER_STR;
    case 3002: return MVX_LDAPLIB_CONNECTION_ERROR_STR;
    case 3005: return MVX_LDAPLIB_UNKNOWN_OPTION_STR;
    case 3006: return MVX_LDAPLIB_NOT_SUPPORTED_STR;
    case 3007: return MVX_LDAPLIB_SESSION_INVALID_STR;
    case 3008: return MVX_LDAPLIB_UNKNOWN_ERROR_STR;
    case 3009: return MVX_LDAPLIB_INVALID_INPUT_STR;
    case 3010: return MVX_LDAPLIB_CALLBACK_NOT_REGISTERED_STR;
    case 3012: return MVX_LDAPLIB_INACTIVE_USER_STR;
    case 3013: return MVX_LDAPLIB_PASSWORD_HAS_BEEN_RESET_STR;
    case 3014: return MVX_LDAPLIB_PASSWORD_HAS_EXPIRED_STR;
    case 3015: return MVX_LDAPLIB_PASSWORD_IN_HISTORY_STR;
    case 3016: return MVX_LDAPLIB_PASSWORD_ERR_MAX_REPEATED_CHARS_STR;
    case 3017: return MVX_LDAPLIB_PASSWORD_ERR_MIN_DIFF_CHARS_STR;
    case 3020: return MVX_LDAPLIB_ACCOUNT_LOCKED_STR;
    case 3021: return MVX_LDAPLIB_PASSWORD_TOO_SHORT_STR;
    case 3022: return MVX_LDAPLIB_NO_PRIVILEGE_ERROR_STR;
    case 3025: return MVX_LDAPLIB_INVALID_PARTITION_INFO_STR;
    case 3026: return MVX_LDAPLIB_UNABLE_TO_ADD_SERVER_STR;
    case 3027: return MVX_LDAPLIB_UNABLE_TO_ADD_FACILITY_STR;
    case 3028: return MVX_LDAPLIB_UNABLE_TO_DELETE_SERVER_STR;
    case 3029: return MVX_LDAPLIB_UNABLE_TO_DELETE_FACILITY_STR;
    case 3030: return MVX_LDAPLIB_SSO_TIMEOUT_ERROR_STR;
    case 3032: return MVX_LDAPLIB_SSO_AUTHENTICATION_ERROR_STR;
    case 3033: return MVX_LDAPLIB_UNABLE_TO_CREATE_KORVA_DB_STR;
    case 3034: return MVX_LDAPLIB_UNABLE_TO_CREATE_DATABASE_ROLE_STR;
    case 3035: return MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED_STR;
    case 3036: return MVX_LDAPLIB_PASSWORD_ERR_MIN_NUM_CHARS_STR;
    case 3037: return MVX_LDAPLIB_PASSWORD_ERR_MIN_SYM_CHARS_STR;
    case 3038: return MVX_LDAPLIB_PASSWORD_POLICY_NOT_AVAILABLE_STR;
    case 3042: return radius_err_str;
    default: return nullptr;
    }
}

// Reads the shared code without clearing it, so repeated calls give the same answer. The session
// is not used. If message is given, it receives a copy that the caller owns.
int mvxlib_get_last_error(LDAP* session, char** message)
{
    (void)session;
    int code = ldapErrCode;
    const char* text = catalogueText(code);
    // Code 81 is turned back into 80 - 81 = -1 and 85 into -5 before the lookup, while 80 and
    // below go through unchanged. Codes from 3000 up belong to this library and are not passed on.
    if (!text && code > 0 && code < 3000) {
        // libldap's own client codes were renumbered from -n to 80 + n.
        int native = code > 80 && code <= 100 ? 80 - code : code;
        const char* t = ldap_err2string(native);
        if (t && strcasecmp(t, "Unknown error") != 0) text = t;
    }
    // Code and text are replaced together so that they agree; ldapErrCode itself keeps the
    // original number.
    if (!text) {
        text = MVX_LDAPLIB_UNKNOWN_ERROR_STR;
        code = MVX_LDAPLIB_UNKNOWN_ERROR;
    }
    if (message) *message = dup(text);
    return code;
}

int mvxlib_enable_paging(int flag)
{
    gPaging = flag;
    return gPaging;
}

void mvxlib_flush_cache(void) {}

}  // extern "C"
