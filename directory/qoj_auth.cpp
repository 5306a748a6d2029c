// Checking users' credentials: the local check under the directory's
// password policy, the corporate check, OS authentication, the database
// user's second factors, RADIUS passcodes and single sign-on tokens.

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "directory/qoj_internal.h"

using qoj::dup;
using qoj::filterEscape;

namespace qoj {
// True only while corporate_user_ld is a connection the user bound with their own password, as
// corporateCheck leaves it. The local fallback and qoj_forget_corporate_user set it back to false.
bool corporateUserBound = false;
}

extern "C" {

// DN and password of the user last checked, as copies owned here and replaced through
// cacheCredentials. They are stored before the bind is tried, so a non-null value does not prove
// that the password was right.
char* _user_id = nullptr;
char* _pwd = nullptr;
// Directory entry of the database user, owned here and freed through releaseCachedEntry. The
// RADIUS step reads the user's RADIUS name from it when the caller gives none.
MVXLibEntry* AUTH_USER_MVXLIBENTRY = nullptr;
// Seconds until the password expires, taken from the bind's policy response. Both password entry
// points reset it to 0, so one user's warning is not reported for the next.
int password_expiry_time = 0;

// Overwrites the string up to its terminator, then frees it. The reference parameter lets the
// caller's pointer become null, so a second call finds nothing left to overwrite.
static void wipe(char*& s)
{
    if (s) {
        // Without volatile the compiler could drop these writes, because the memory is freed right
        // after them.
        volatile char* p = s;
        while (*p) *p++ = 0;
    }
    mvxlib_memfree(s);
    s = nullptr;
}

static void releaseCachedEntry()
{
    MVXLibEntry* e = AUTH_USER_MVXLIBENTRY;
    // The global is cleared before the entry is taken apart, so it never points to freed memory.
    AUTH_USER_MVXLIBENTRY = nullptr;
    if (!e) return;
    // The entry may carry secrets of the user: overwritten before release.
    for (MVXLibEntryAttribute** r = e->attributes; r && *r; ++r)
        for (char** v = (*r)->values; v && *v; ++v) {
            volatile char* p = *v;
            while (*p) *p++ = 0;
        }
    mvxlib_mvxlibentry_free(e);
}

// Drops the cached DN, password and entry, but leaves connections, user_authenticated and
// corporateUserBound as they are.
void qoj_release_auth_state(void)
{
    wipe(_user_id);
    wipe(_pwd);
    releaseCachedEntry();
}

// The corporate user whose connection could not be bound again is no
// longer authenticated.
void qoj_forget_corporate_user(void)
{
    user_authenticated = 0;
    qoj::corporateUserBound = false;
    wipe(_user_id);
    wipe(_pwd);
    // After a local fallback both pointers name the same connection. Closing it here would take
    // the administrator's connection away from every later corporate search.
    if (corporate_user_ld && corporate_user_ld != corporate_admin_ld) qoj::close(corporate_user_ld);
    corporate_user_ld = nullptr;
}

// Both old values are wiped before the new ones are copied, so password must not point to _pwd
// itself.
static void cacheCredentials(const std::string& dn, const char* password)
{
    wipe(_user_id);
    wipe(_pwd);
    _user_id = dup(dn);
    _pwd = _mvxlib_dupString(password);
}

// A simple bind carrying the password policy request control, on a
// connection of its own.
int qoj_policy_bind(const char* dn, const char* password)
{
    int rc = 0;
    // A bind replaces the identity of the connection it runs on. Using a fresh connection keeps
    // mvx_ld under its own identity for the searches that localCheck makes around this call.
    LDAP* ld = qoj::open(mvx_Srv, mvx_Port, _mvxSSLEnabled == 1, &rc);
    if (!ld) return MVX_LDAPLIB_OTHER;
    if (!password || !*password) {
        qoj::close(ld);
        return MVX_LDAPLIB_INVALID_INPUT;
    }
    LDAPControl* request = nullptr;
    if (ldap_create_passwordpolicy_control(ld, &request) != LDAP_SUCCESS) {
        qoj::close(ld);
        return MVX_LDAPLIB_OPERATIONS_ERROR;
    }
    LDAPControl* controls[] = {request, nullptr};
    struct berval cred;
    cred.bv_val = const_cast<char*>(password);
    cred.bv_len = std::strlen(password);
    int msgid = 0;
    // The asynchronous call is used because the policy answer arrives as a response control, which
    // has to be read from the result message. The request control is already encoded once this
    // returns, so it can be freed before the answer is awaited.
    rc = ldap_sasl_bind(ld, dn, LDAP_SASL_SIMPLE, &cred, controls, nullptr, &msgid);
    ldap_control_free(request);
    if (rc != LDAP_SUCCESS) {
        qoj::close(ld);
        return qoj::mapCode(rc);
    }
    struct timeval tv = qoj::toTimeval(qoj::settings().operationTimeout);
    LDAPMessage* res = nullptr;
    int got = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    // Zero means the operation timeout ran out, and a negative value means the call failed. The
    // failure code is read from the handle, so this must happen before the close.
    if (got <= 0) {
        int code = got == 0 ? MVX_LDAPLIB_TIMEOUT : qoj::lastCode(ld);
        if (res) ldap_msgfree(res);
        qoj::close(ld);
        return code;
    }
    int result = 0;
    LDAPControl** response = nullptr;
    // The final argument 1 makes the parser free res, so it must not be freed again below. The
    // return value tells whether parsing worked; the server's verdict on the bind goes into
    // result.
    rc = ldap_parse_result(ld, res, &result, nullptr, nullptr, nullptr, &response, 1);
    if (rc != LDAP_SUCCESS) {
        if (response) ldap_controls_free(response);
        qoj::close(ld);
        return qoj::mapCode(rc);
    }
    LDAPControl* policy =
        response ? ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, response, nullptr)
                 : nullptr;
    if (policy) {
        // The value -1 stands for a warning the server did not send, which keeps it apart from a
        // real 0 seconds.
        ber_int_t expire = -1, grace = -1;
        LDAPPasswordPolicyError error = PP_noError;
        if (ldap_parse_passwordpolicy_control(ld, policy, &expire, &grace, &error) ==
            LDAP_SUCCESS) {
            // With no expiry warning the earlier value stays, which is 0 when the call came
            // through an entry point. A warning of 172800 is stored as it is and later reported as
            // 2 days.
            if (expire >= 0) password_expiry_time = expire;
            // The control decides over the bind's own code.
            if (error == PP_passwordExpired)
                result = 3014;
            else if (error == PP_accountLocked)
                result = 3020;
        }
    }
    if (response) ldap_controls_free(response);
    qoj::close(ld);
    return qoj::mapCode(result);
}

// Checks a user against the product's directory in a fixed order: inactive role, password bind,
// then the must-change flag. An inactive user gets 3012 without any bind, and 3013 is returned
// only after the password was accepted.
static int localCheck(const char* userId, const char* password)
{
    if (!userId || !*userId || !password || !*password) return MVX_LDAPLIB_INVALID_INPUT;
    char* dn = mvxlib_get_user_dn(userId);
    std::string d = dn ? dn : "";
    mvxlib_memfree(dn);
    cacheCredentials(d, password);
    // A DN may contain parentheses, asterisks or backslashes, which have a meaning of their own in
    // a filter, so it is escaped before it is inserted.
    std::string f =
        "(&(objectclass=sarnovalRole)(cn=Inactive User)(member=" + filterEscape(d) + "))";
    // Only the number of matches matters, so the server is asked to send no attributes.
    static char* noAttrs[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(mvx_ld, MVXLIB_ROOT_SUFFIX, LDAP_SCOPE_SUBTREE, f.c_str(), noAttrs, 0, &res);
    bool inactive = res && ldap_count_entries(mvx_ld, res) >= 1;
    if (res) ldap_msgfree(res);
    if (inactive) return 3012;
    int rc = qoj_policy_bind(d.c_str(), password);
    if (rc != 0) return rc;
    static char* attrs[] = {const_cast<char*>("mvxPasswordMustChange"), nullptr};
    res = nullptr;
    qoj::search(mvx_ld, d.c_str(), LDAP_SCOPE_BASE, "objectclass=*", attrs, 0, &res);
    LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr;
    // The entry lives inside res, so the flag is worked out before the message is freed. The
    // comparison ignores case, so "ON" counts as well as "on".
    bool reset =
        e && strcasecmp(qoj::firstValue(mvx_ld, e, "mvxPasswordMustChange").c_str(), "on") == 0;
    if (res) ldap_msgfree(res);
    return reset ? 3013 : 0;
}

// Finds the user's DN through the administrator's connection, checks it against the meta group,
// and only then binds with the password. A user who is not found or not a member gets
// MVX_LDAPLIB_NO_SUCH_OBJECT, which sends corporateWithFallback on to the local check.
static int corporateCheck(const char* userId, const char* password)
{
    if (!userId || !*userId || !password || !*password) return MVX_LDAPLIB_INVALID_INPUT;
    if (!corporate_admin_ld || !PARTITION_INFO) return MVX_LDAPLIB_INVALID_PARTITION_INFO;
    const char* logon = PARTITION_INFO->logonAttribute ? PARTITION_INFO->logonAttribute : "uid";
    // With the default attribute, user id "u1" gives the filter "(uid=u1)".
    std::string f = std::string("(") + logon + "=" + filterEscape(userId) + ")";
    static char* noAttrs[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(corporate_admin_ld, CORP_PEOPLE_SEARCH_BASE ? CORP_PEOPLE_SEARCH_BASE : "",
                LDAP_SCOPE_SUBTREE, f.c_str(), noAttrs, 1, &res);
    LDAPMessage* e = res ? ldap_first_entry(corporate_admin_ld, res) : nullptr;
    // The DN is copied into a string because the entry goes away with res on the next line.
    std::string dn = e ? qoj::entryDN(corporate_admin_ld, e) : "";
    if (res) ldap_msgfree(res);
    if (dn.empty()) return MVX_LDAPLIB_NO_SUCH_OBJECT;
    if (isValidMetaGroupMember(filterEscape(dn).c_str(), 0) != 0) return MVX_LDAPLIB_NO_SUCH_OBJECT;
    cacheCredentials(dn, password);
    // The user binds on a connection of its own; the administrator's stays.
    LDAP* user =
        create_ldap_connection(PARTITION_INFO->host, PARTITION_INFO->port, dn.c_str(), password);
    if (!user) return ldapErrCode;
    // The previous user's connection is replaced only after the new bind has succeeded, so a
    // failed attempt leaves it in place. The administrator's connection may be aliased here and
    // must stay open.
    if (corporate_user_ld && corporate_user_ld != corporate_admin_ld) qoj::close(corporate_user_ld);
    corporate_user_ld = user;
    qoj::corporateUserBound = true;
    return 0;
}

static int osCheck(const char* userId, const char* password)
{
    if (!userId || !password || !*password) return MVX_LDAPLIB_INVALID_INPUT;
    // The fields are joined by ":".
    if (std::strchr(userId, ':')) return MVX_LDAPLIB_INVALID_INPUT;
    // User "a:b" with password "c" would give "a:b:c", the same text as user "a" with password
    // "b:c", which is why a colon in the user id was refused above. The password comes last, so it
    // may contain colons.
    std::string value = std::string(userId) + ":" + password;
    struct berval bv;
    bv.bv_val = &value[0];
    bv.bv_len = value.size();
    char* oid = nullptr;
    struct berval* data = nullptr;
    int rc = ldap_extended_operation_s(mvx_ld, "1.2.3.4", &bv, nullptr, nullptr, &oid, &data);
    // The joined copy holds the password in clear and is overwritten by length, through a volatile
    // pointer so that the writes are kept.
    volatile char* w = &value[0];
    for (size_t i = 0; i < value.size(); ++i) w[i] = 0;
    if (oid) ldap_memfree(oid);
    if (data) ber_bvfree(data);
    // Any failure of the operation is reported as invalid credentials, so callers cannot tell a
    // refused password from a failed request.
    return rc == 0 ? 0 : MVX_LDAPLIB_INVALID_CREDENTIALS;
}

// The corporate check with its local fallback for product-only users.
static int corporateWithFallback(const char* userId, const char* password)
{
    user_authenticated = 1;
    int rc = corporateCheck(userId, password);
    // A wrong corporate password is final and is not tried against the local directory. Other
    // failures, such as MVX_LDAPLIB_NO_SUCH_OBJECT, lead to the local check.
    if (rc != 0 && rc != MVX_LDAPLIB_INVALID_CREDENTIALS && rc != MVX_LDAPLIB_INVALID_INPUT) {
        // Mode and mechanism are process-wide, so they are switched to local values just for this
        // call. The mode must return to 1 whatever the check returns.
        MVX_OPERATION_MODE = 0;
        mechanism = MVX_VLV;
        rc = localCheck(userId, password);
        MVX_OPERATION_MODE = 1;
        // Afterwards the mechanism is MVX_PAGING if that is the operating one; otherwise it stays
        // at the MVX_VLV set above.
        mechanism = operatingMechanism == MVX_PAGING ? MVX_PAGING : mechanism;
        if (rc == 0) {
            if (corporate_user_ld && corporate_user_ld != corporate_admin_ld)
                qoj::close(corporate_user_ld);
            // A product-only user has no corporate connection, so the administrator's is shared.
            // This alias is why code that closes corporate_user_ld first compares the two
            // pointers.
            corporate_user_ld = corporate_admin_ld;
            qoj::corporateUserBound = false;
        }
    }
    return rc;
}

int mvxlib_authenticate_user(LDAP* session, const char* userId, const char* password)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    password_expiry_time = 0;
    // An empty simple bind is unauthenticated: refused in every mode.
    if (!password || !*password || !userId) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // OS authentication takes precedence over the operation mode and replaces the directory checks
    // here, unlike in mvxlib_authenticate_database_user, where both must pass.
    if (MVX_OS_AUTH == 1) return ldapErrCode = osCheck(userId, password);
    if (MVX_OPERATION_MODE == 1) return ldapErrCode = corporateWithFallback(userId, password);
    return ldapErrCode = localCheck(userId, password);
}

// A missing or non-numeric value reads as 0, so an absent flag counts as off.
static int numberOf(MVXLibEntry* e, int id)
{
    char** v = mvxlib_get_entry_vals(e, id);
    int n = v && v[0] ? std::atoi(v[0]) : 0;
    mvxlib_free_values(v);
    return n;
}

// Returns the first person matching the filter, or null when the search fails or finds no one. The
// caller owns the entry; callers in this code pass a DN as the filter.
static MVXLibEntry* firstPerson(const char* filter)
{
    LDAPMessage* res = nullptr;
    MVXLibEntry* entry = nullptr;
    if (mvxlib_search_ext_s(mvx_ld, filter, MVX_PEOPLE_SEARCH, &res) == 0)
        mvxlib_first_entry(mvx_ld, &entry, res);
    mvxlib_mvxmessage_free(res);
    return entry;
}

int mvxlib_authenticate_database_user(LDAP* session, const char* userId, const char* password,
                                      const char* repositoryId)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    password_expiry_time = 0;
    // The old entry goes before any check, so a failed login cannot leave the previous user's
    // entry for the RADIUS step.
    releaseCachedEntry();
    if (!password || !*password || !userId || !*userId)
        return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    bool corporate = MVX_OPERATION_MODE == 1;
    if (corporate) MVX_OP_MODE_SEARCH = 1;
    char* dn = getDNFromUid(corporate ? corporate_admin_ld : mvx_ld, userId, nullptr, nullptr);
    if (dn) AUTH_USER_MVXLIBENTRY = firstPerson(dn);
    mvxlib_memfree(dn);
    // A user unknown to the corporate directory is looked up once more in the local one. The mode,
    // search mode and mechanism are changed around that lookup and set back afterwards, whether or
    // not it finds anyone.
    if (!AUTH_USER_MVXLIBENTRY && corporate) {
        MVX_OPERATION_MODE = 0;
        MVX_OP_MODE_SEARCH = 0;
        mechanism = MVX_VLV;
        dn = getDNFromUid(mvx_ld, userId, nullptr, nullptr);
        if (dn) AUTH_USER_MVXLIBENTRY = firstPerson(dn);
        mvxlib_memfree(dn);
        MVX_OPERATION_MODE = 1;
        MVX_OP_MODE_SEARCH = 1;
        mechanism = operatingMechanism;
    }
    if (!AUTH_USER_MVXLIBENTRY) return ldapErrCode = MVX_LDAPLIB_NO_SUCH_OBJECT;
    char* databaseId = nullptr;
    int rc = get_database_id_from_repository_id(mvx_ld, repositoryId, &databaseId);
    if (rc == MVX_LDAPLIB_SERVER_DOWN) {
        mvxlib_memfree(databaseId);
        return ldapErrCode = rc;
    }
    MVXLibEntry* database = mvxlib_get_database_details_internal(mvx_ld, databaseId);
    mvxlib_memfree(databaseId);
    // The system login comes first: a user at another login costs no bind.
    bool systemLogin = numberOf(database, 69) != 0;
    rc = systemLogin ? check_and_perform_system_login_2factor_auth_unix(session, userId) : 0;
    // Each step runs only while rc is 0, so the first failure is the one returned. With
    // MVX_OS_AUTH at 1, the directory check for the current mode still follows a successful OS
    // check.
    if (rc == 0 && MVX_OS_AUTH == 1) rc = osCheck(userId, password);
    if (rc == 0 && MVX_OPERATION_MODE == 0) rc = localCheck(userId, password);
    if (rc == 0 && MVX_OPERATION_MODE == 1) rc = corporateWithFallback(userId, password);
    if (rc == 0 && _user_id) {
        // The second factors come from the entry that was bound.
        MVXLibEntry* bound = firstPerson(_user_id);
        if (bound) {
            // The looked-up entry is released before its pointer is overwritten, otherwise it
            // would leak. If the bound DN finds no one, the looked-up entry stays.
            releaseCachedEntry();
            AUTH_USER_MVXLIBENTRY = bound;
        }
    }
    // The entry that was bound may be another than the one looked up.
    if (rc == 0 && systemLogin)
        rc = check_and_perform_system_login_2factor_auth_unix(session, userId);
    if (rc == 0) {
        // The code 3043 needs both sides: value "1" on the user and 1 on the database. A user with
        // "1" at a database with 0 keeps result 0. Since rc was 0 before, 3043 also tells the
        // caller that the password checks passed.
        char** required = mvxlib_get_entry_vals(AUTH_USER_MVXLIBENTRY, 64);
        if (required && required[0] && std::strcmp(required[0], "1") == 0 &&
            numberOf(database, 64) == 1)
            rc = 3043;
        mvxlib_free_values(required);
    }
    mvxlib_mvxlibentry_free(database);
    return ldapErrCode = rc;
}

int mvxlib_authenticate_radius_user(LDAP* session, const char* radiusUser, const char* passcode)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    if (MVXLIB_IS_RADIUS_CONFIGURED != 1) return MVX_LDAPLIB_RADIUS_NOT_CONFIGURED;
    if (!RADIUS_INFO || !RADIUS_INFO->host || !RADIUS_INFO->sharedSecret) {
        radius_err_str = "Radius server not configured\n";
        return ldapErrCode = MVX_LDAPLIB_RADIUS_ERROR;
    }
    std::string user;
    if (radiusUser) {
        user = radiusUser;
    } else {
        // Without an explicit name, the user comes from the entry cached by
        // mvxlib_authenticate_database_user, so that call has to come first.
        char** v = mvxlib_get_entry_vals(AUTH_USER_MVXLIBENTRY, 67);
        if (v && v[0]) user = v[0];
        mvxlib_free_values(v);
        if (!v) ldapErrCode = 0;
    }
    if (user.empty()) {
        radius_err_str = "Radius user name not present\n";
        return ldapErrCode = MVX_LDAPLIB_RADIUS_ERROR;
    }
    // A colon in the user name would shift the fields of the request built below. The passcode is
    // the last field, so it is not checked for one.
    if (!passcode || !*passcode || user.find(':') != std::string::npos)
        return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // Host "h", port 1812, secret "s", user "u" and passcode "123456" give "h:1812:s:u:123456".
    std::string value = std::string(RADIUS_INFO->host) + ":" + std::to_string(RADIUS_INFO->port) +
                        ":" + RADIUS_INFO->sharedSecret + ":" + user + ":" + passcode;
    std::string oid = std::string(MVXLIB_ENTERPRISE_OID_ARC) + ".0.1000.1";
    struct berval bv;
    bv.bv_val = &value[0];
    bv.bv_len = value.size();
    char* retOid = nullptr;
    struct berval* data = nullptr;
    int rc = qoj::mapCode(
        ldap_extended_operation_s(mvx_ld, oid.c_str(), &bv, nullptr, nullptr, &retOid, &data));
    // The request holds the shared secret and the passcode, so it is overwritten as soon as the
    // call returns, before the result is examined.
    volatile char* w = &value[0];
    for (size_t i = 0; i < value.size(); ++i) w[i] = 0;
    if (retOid) ldap_memfree(retOid);
    if (data) ber_bvfree(data);
    if (rc == 2) return ldapErrCode = MVX_LDAPLIB_INVALID_CREDENTIALS;
    // Connection failures to the directory are folded into the same RADIUS error as result 1,
    // since the passcode could not be checked in either case.
    if (rc == 1 || rc == MVX_LDAPLIB_SERVER_DOWN || rc == MVX_LDAPLIB_CONNECT_ERROR) {
        radius_err_str = "Unable to connect to radius server\n";
        return ldapErrCode = MVX_LDAPLIB_RADIUS_ERROR;
    }
    return ldapErrCode = rc;
}

int mvxlib_get_password_expiry_time(LDAP* session)
{
    if (!session) return -1;
    // Integer division drops part days: 172799 seconds give 1 and 86399 give 0. A result of 0
    // therefore means either less than a day left or no expiry warning received.
    return password_expiry_time / 86400;
}

// Returns the name of the logon attribute, not a user's value, with the same "uid" default that
// corporateCheck uses. The caller owns the returned copy.
char* mvxlib_get_user_rdn(LDAP* session)
{
    if (!session) return nullptr;
    if (MVX_OPERATION_MODE == 1 && PARTITION_INFO && PARTITION_INFO->logonAttribute)
        return _mvxlib_dupString(PARTITION_INFO->logonAttribute);
    return dup("uid");
}

// Returns 1 only when the attribute is exactly "1", and 0 for other values. Error codes come back
// through the same int, so callers should compare with 1 instead of testing for non-zero;
// ldapErrCode is 0 after a successful read.
static int configurationFlag(LDAP* session, const char* attribute)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    std::string dn = std::string("cn=MVXConfigurationSettings,") + MVXLIB_ROOT_SUFFIX;
    char* attrs[] = {const_cast<char*>(attribute), nullptr};
    LDAPMessage* res = nullptr;
    int rc = qoj::search(mvx_ld, dn.c_str(), LDAP_SCOPE_BASE, "objectclass=*", attrs, 0, &res);
    if (!res) return ldapErrCode = rc;
    LDAPMessage* e = ldap_first_entry(mvx_ld, res);
    if (!e) {
        ldap_msgfree(res);
        return ldapErrCode = qoj::lastCode(mvx_ld);
    }
    std::string v = qoj::firstValue(mvx_ld, e, attribute);
    ldap_msgfree(res);
    ldapErrCode = 0;
    return v == "1" ? 1 : 0;
}

int mvxlib_is_trusted_os_auth_supported(LDAP* session)
{
    return configurationFlag(session, "mvxTrustedOSAuth");
}

int mvxlib_instance_is_migrated(LDAP* session)
{
    return configurationFlag(session, "mvxInstanceIsMigrated");
}

// ---- single sign-on ---------------------------------------------------------------------------

MVXSSOToken* mvxlib_create_sso_token(const char* type, const char* value)
{
    if (!type || std::strcmp(type, "MVX_SSO_TOKEN") != 0 || !value) {
        ldapErrCode = 3031;
        return nullptr;
    }
    MVXSSOToken* t = static_cast<MVXSSOToken*>(std::calloc(1, sizeof(MVXSSOToken)));
    // The structure comes straight from calloc, so the allocation counter is raised by hand here.
    ++_memCnt;
    t->type = dup(type);
    t->value = dup(value);
    return t;
}

void mvxlib_mvxssotoken_free(MVXSSOToken* token)
{
    if (!token) return;
    mvxlib_memfree(token->type);
    mvxlib_memfree(token->value);
    mvxlib_memfree(token);
}

// Sends value as a null-terminated string and returns the mapped result code. The response is left
// untouched when the server sends no data, so callers start with an empty string and test for
// that.
static int extended(const std::string& oid, const char* value, std::string* response)
{
    struct berval bv;
    bv.bv_val = const_cast<char*>(value);
    bv.bv_len = std::strlen(value);
    char* retOid = nullptr;
    struct berval* data = nullptr;
    int rc = qoj::mapCode(
        ldap_extended_operation_s(mvx_ld, oid.c_str(), &bv, nullptr, nullptr, &retOid, &data));
    // The length is passed along because the returned data need not end in a zero byte.
    if (data && data->bv_val) response->assign(data->bv_val, data->bv_len);
    if (retOid) ldap_memfree(retOid);
    if (data) ber_bvfree(data);
    return rc;
}

MVXSSOToken* mvxlib_get_sso_navigation_token(LDAP* session, const char* user)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    LDAPMessage* res = nullptr;
    int rc = mvxlib_search_ext_s(session, user, MVX_PEOPLE_SEARCH, &res);
    // A search cut off by the size limit still delivers entries, and one is enough to show that
    // the user exists.
    if (rc != 0 && rc != MVX_LDAPLIB_SIZELIMIT_EXCEEDED) {
        mvxlib_mvxmessage_free(res);
        return nullptr;
    }
    MVXLibEntry* e = nullptr;
    LDAPMessage* c = mvxlib_first_entry(session, &e, res);
    // Only the existence of a match matters, so the entry is freed unread and the returned message
    // pointer is tested instead.
    mvxlib_mvxlibentry_free(e);
    mvxlib_mvxmessage_free(res);
    if (!c) {
        ldapErrCode = 34;
        return nullptr;
    }
    std::string token;
    rc = extended(std::string(MVXLIB_ENTERPRISE_OID_ARC) + ".0.2000.1", user, &token);
    ldapErrCode = rc;
    // An empty answer gives null while ldapErrCode is 0, so callers must test the pointer as well
    // as the code. A returned token belongs to the caller and is released with
    // mvxlib_mvxssotoken_free.
    if (rc != 0 || token.empty()) return nullptr;
    return mvxlib_create_sso_token("MVX_SSO_TOKEN", token.c_str());
}

int mvxlib_validate_sso_token(LDAP* session, MVXSSOToken* token, MVXLibEntry** user)
{
    // The output is cleared first, so each error return leaves the caller with null instead of an
    // old pointer.
    if (user) *user = nullptr;
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    if (!token || !token->type || std::strcmp(token->type, "MVX_SSO_TOKEN") != 0 || !token->value)
        return ldapErrCode = 3031;
    std::string dn;
    int rc = extended(std::string(MVXLIB_ENTERPRISE_OID_ARC) + ".0.2000.2", token->value, &dn);
    // Result 3000 becomes 3030. Other failures become 3032, and so does a successful call that
    // names no user.
    if (rc != 0 || dn.empty()) return ldapErrCode = rc == 3000 ? 3030 : 3032;
    MVXLibEntry* e = firstPerson(dn.c_str());
    // Ownership of the entry passes to the caller; without an output pointer it is freed here.
    if (user)
        *user = e;
    else
        mvxlib_mvxlibentry_free(e);
    return ldapErrCode;
}

}  // extern "C"
