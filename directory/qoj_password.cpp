// Changing a user's own password: who may, the product's syntax policy, the
// change as a Password Modify operation under the directory's policy, and
// both policies handed out as an entry.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "directory/qoj_internal.h"

using qoj::dup;

extern "C" {

int qoj_policy_bind(const char* dn, const char* password);

char* MVXLIB_SARNOVAL_PASSWORD_POLICY_ATTR_LIST[] = {
    const_cast<char*>("mvxpasswordmaxrepeatedchars"),
    const_cast<char*>("mvxpasswordMinAlphaChars"),
    const_cast<char*>("mvxpasswordMinOtherChars"),
    const_cast<char*>("mvxpasswordMinDiffChars"),
    const_cast<char*>("mvxpasswordminnumbers"),
    const_cast<char*>("mvxpasswordminsymbols"),
    nullptr};
char* MVXLIB_PASSWORD_POLICY_ATTR_LIST[] = {
    const_cast<char*>("pwdMinLength"),  const_cast<char*>("pwdInHistory"),
    const_cast<char*>("pwdMaxFailure"), const_cast<char*>("pwdLockoutDuration"),
    const_cast<char*>("pwdlockout"),    nullptr};

// Results of the single checks. validate_password turns them into its own convention, 1 for an
// accepted password and an error code otherwise.
static const int kPass = 3003;
static const int kFail = 3004;

static std::string policyDN() { return std::string("cn=Password Policy,") + MVXLIB_ROOT_SUFFIX; }

// Counts digits anywhere in the password: "a1b2" has 2, so limit 2 passes and 3 fails. A null
// password counts as empty and passes only a limit of 0 or less.
int check_numeric_characters(int limit, const char* password)
{
    int n = 0;
    for (const char* p = password; p && *p; ++p)
        n += std::isdigit(static_cast<unsigned char>(*p)) != 0;
    return n >= limit ? kPass : kFail;
}

// Whatever is neither letter nor digit counts, blanks included. The count is by byte, so in the C
// locale a two-byte UTF-8 letter adds 2.
int check_symbol_characters(int limit, const char* password)
{
    int n = 0;
    for (const char* p = password; p && *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) == 0;
    return n >= limit ? kPass : kFail;
}

// Digits and symbols count together: "a1!b" gives 2.
int check_non_alpha_characters(int limit, const char* password)
{
    int n = 0;
    for (const char* p = password; p && *p; ++p)
        n += std::isalpha(static_cast<unsigned char>(*p)) == 0;
    return n >= limit ? kPass : kFail;
}

// Counts total occurrences of a character, not runs: "abab" has a highest count of 2 and fails
// limit 1 although no character follows itself.
int check_max_repeated_characters(int limit, const char* password)
{
    // A negative limit means none.
    if (limit < 0) return kPass;
    int counts[256] = {0};
    int most = 0;
    // Reading the bytes as unsigned keeps the index within 0 to 255.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(password); p && *p; ++p)
        most = std::max(most, ++counts[*p]);
    return most <= limit ? kPass : kFail;
}

// Counts the different characters of the whole password: "aab" gives 2. A password of one
// character counts as 0, so "a" fails even limit 1.
int check_min_diff_characters(int limit, const char* password)
{
    size_t len = password ? std::strlen(password) : 0;
    int distinct = 0;
    if (len >= 2) {
        bool seen[256] = {false};
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = static_cast<unsigned char>(password[i]);
            // The flag is tested before it is set, so each byte value adds to the count once.
            if (!seen[c]) ++distinct;
            seen[c] = true;
        }
    }
    return distinct >= limit ? kPass : kFail;
}

// The product's syntax limits; kPass when the checks apply, kFail when they
// are off, else the code of a policy that cannot be read.
int get_password_check_syntax_attr_value(LDAP* ld, int* maxRepeated, int* minDiff, int* minNumbers,
                                         int* minSymbols)
{
    *maxRepeated = -1;
    *minDiff = *minNumbers = *minSymbols = 0;
    static char* attrs[] = {const_cast<char*>("pwdchecksyntax"),
                            const_cast<char*>("mvxpasswordmaxrepeatedchars"),
                            const_cast<char*>("mvxpasswordmindiffchars"),
                            const_cast<char*>("mvxpasswordminnumbers"),
                            const_cast<char*>("mvxpasswordminsymbols"),
                            nullptr};
    LDAPMessage* res = nullptr;
    std::string dn = policyDN();
    // The search code is not kept: a failed search and a missing policy entry both end in 3038.
    qoj::search(ld, dn.c_str(), LDAP_SCOPE_BASE, "objectclass=mvxPasswordPolicy", attrs, 0, &res);
    LDAPMessage* e = res ? ldap_first_entry(ld, res) : nullptr;
    if (!e) {
        if (res) ldap_msgfree(res);
        return 3038;
    }
    // Writes a limit only if the attribute is present, so the defaults set above survive: -1 for
    // no repeat limit and 0 for the minimums.
    auto number = [&](const char* name, int* out) {
        bool found = false;
        std::string v = qoj::firstValue(ld, e, name, &found);
        if (found) *out = std::atoi(v.c_str());
    };
    bool found = false;
    std::string syntax = qoj::firstValue(ld, e, "pwdchecksyntax", &found);
    number("mvxpasswordmaxrepeatedchars", maxRepeated);
    number("mvxpasswordmindiffchars", minDiff);
    number("mvxpasswordminnumbers", minNumbers);
    number("mvxpasswordminsymbols", minSymbols);
    // The message can go now because the limits and the syntax text are copies.
    ldap_msgfree(res);
    // A missing attribute and "0" both switch the checks off; any other value switches them on.
    return !found || syntax == "0" ? kFail : kPass;
}

// Returns 1 for an acceptable password, not 0, so callers must compare with 1. Other results are
// error codes, also left in ldapErrCode.
int validate_password(LDAP* ld, const char* password)
{
    int maxRepeated, minDiff, minNumbers, minSymbols;
    int rc =
        get_password_check_syntax_attr_value(ld, &maxRepeated, &minDiff, &minNumbers, &minSymbols);
    if (rc == kFail) {
        ldapErrCode = 0;
        return 1;
    }
    if (rc != kPass) return ldapErrCode = rc;
    // The first failing check decides the code. "aaaa" with one digit required and at most two
    // repeats gives 3036, not 3016.
    if (check_numeric_characters(minNumbers, password) != kPass) return ldapErrCode = 3036;
    if (check_symbol_characters(minSymbols, password) != kPass) return ldapErrCode = 3037;
    if (check_max_repeated_characters(maxRepeated, password) != kPass) return ldapErrCode = 3016;
    if (check_min_diff_characters(minDiff, password) != kPass) return ldapErrCode = 3017;
    return 1;
}

// Returns 1 for allowed, 0 for not allowed, else an error code; since codes are non-zero too, test
// for 1. A missing attribute reads as "" and so means not allowed.
int can_user_change_password(LDAP* ld, const char* dn)
{
    static char* attrs[] = {const_cast<char*>("mvxChangePassword"), nullptr};
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, dn, LDAP_SCOPE_BASE, "objectclass=*", attrs, 0, &res);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        ldap_msgfree(res);
        return qoj::lastCode(ld);
    }
    bool on = strcasecmp(qoj::firstValue(ld, e, "mvxChangePassword").c_str(), "on") == 0;
    ldap_msgfree(res);
    return on ? 1 : 0;
}

// A failed search counts as not reset, so the normal permission check then applies.
static bool wasReset(LDAP* ld, const char* dn)
{
    static char* attrs[] = {const_cast<char*>("mvxPasswordMustChange"), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(ld, dn, LDAP_SCOPE_BASE, "objectclass=*", attrs, 0, &res);
    LDAPMessage* e = res ? ldap_first_entry(ld, res) : nullptr;
    bool reset =
        e && strcasecmp(qoj::firstValue(ld, e, "mvxPasswordMustChange").c_str(), "on") == 0;
    if (res) ldap_msgfree(res);
    return reset;
}

// The server hashes the new password and applies its own policy to it.
int change_password_at_server(LDAP* ld, const char* password, const char* dn)
{
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    LDAPControl* request = nullptr;
    // Asks the server to add its policy reason to the reply, which is how a reused password can be
    // told from a short one below.
    if (ldap_create_passwordpolicy_control(ld, &request) != LDAP_SUCCESS)
        return MVX_LDAPLIB_OPERATIONS_ERROR;
    LDAPControl* controls[] = {request, nullptr};
    struct berval user, fresh;
    user.bv_val = const_cast<char*>(dn);
    user.bv_len = std::strlen(dn);
    fresh.bv_val = const_cast<char*>(password);
    fresh.bv_len = std::strlen(password);
    int msgid = 0;
    // Sends the request and returns at once; msgid is used to collect the reply. No old password
    // goes along: the null argument leaves it out.
    int rc = ldap_passwd(ld, &user, nullptr, &fresh, controls, nullptr, &msgid);
    // Released on both outcomes, as the request has been encoded by now.
    ldap_control_free(request);
    if (rc != LDAP_SUCCESS) return qoj::mapCode(rc);
    struct timeval tv = qoj::toTimeval(qoj::settings().operationTimeout);
    LDAPMessage* res = nullptr;
    int got = ldap_result(ld, msgid, LDAP_MSG_ALL, &tv, &res);
    // 0 means the wait ran out and a negative value means the connection failed.
    if (got <= 0) {
        if (res) ldap_msgfree(res);
        return got == 0 ? MVX_LDAPLIB_TIMEOUT : qoj::lastCode(ld);
    }
    int result = 0;
    char* message = nullptr;
    LDAPControl** response = nullptr;
    // The final 1 makes libldap free res, so it must not be freed again. rc tells whether the
    // reply could be parsed; result holds the server's verdict.
    rc = ldap_parse_result(ld, res, &result, nullptr, &message, nullptr, &response, 1);
    if (rc != LDAP_SUCCESS) {
        if (response) ldap_controls_free(response);
        if (message) ldap_memfree(message);
        return qoj::mapCode(rc);
    }
    std::string text = message ? qoj::lower(message) : "";
    if (message) ldap_memfree(message);
    LDAPPasswordPolicyError error = PP_noError;
    LDAPControl* policy =
        response ? ldap_control_find(LDAP_CONTROL_PASSWORDPOLICYRESPONSE, response, nullptr)
                 : nullptr;
    // Without this control error stays PP_noError, and the message text has to give the reason.
    if (policy) {
        ber_int_t expire = -1, grace = -1;
        ldap_parse_passwordpolicy_control(ld, policy, &expire, &grace, &error);
    }
    if (response) ldap_controls_free(response);
    // The control's reason is tried before the wording of the message, which is in lower case by
    // now. A violation with neither clue falls through to the general mapping.
    if (result == LDAP_CONSTRAINT_VIOLATION) {
        if (error == PP_passwordInHistory) return 3015;
        if (error == PP_passwordTooShort) return 3021;
        if (text.find("history") != std::string::npos) return 3015;
        if (text.find("short") != std::string::npos) return 3021;
    }
    return qoj::mapCode(result);
}

// Replace works whether or not the entry already has the flag.
int change_reset_flag(LDAP* ld, const char* dn, const char* value)
{
    qoj::Mods mods;
    mods.add(LDAP_MOD_REPLACE, "mvxPasswordMustChange", {value});
    return qoj::modify(ld, dn, mods.get());
}

// Steps run in a fixed order: find the DN, bind with the old password, check permission, check
// syntax, change, clear the reset flag. In mode 0 the permission check comes before the bind, so a
// user who may not change gets 3022 without the old password being tried.
int mvxlib_change_user_password(LDAP* session, const char* userId, const char* oldPassword,
                                const char* newPassword)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    // Nothing is bound with an empty password.
    if (!userId || !*userId || !oldPassword || !*oldPassword || !newPassword || !*newPassword)
        return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    char* d = mvxlib_get_user_dn(userId);
    std::string dn = d ? d : "";
    mvxlib_memfree(d);
    if (MVX_OPERATION_MODE == 1) {
        int rc = qoj_policy_bind(dn.c_str(), oldPassword);
        // Code 3014 does not stop the change; other non-zero codes from the bind do.
        if (rc != 0 && rc != 3014) return ldapErrCode = rc;
    }
    bool reset = wasReset(mvx_ld, dn.c_str());
    // A reset password may be changed even where the user otherwise has no permission.
    if (!reset && can_user_change_password(mvx_ld, dn.c_str()) != 1) return ldapErrCode = 3022;
    if (MVX_OPERATION_MODE == 0) {
        int rc = qoj_policy_bind(dn.c_str(), oldPassword);
        if (rc != 0 && rc != 3014) return ldapErrCode = rc;
    }
    int valid = validate_password(mvx_ld, newPassword);
    if (valid != 1) return ldapErrCode = valid;
    int rc = change_password_at_server(mvx_ld, newPassword, dn.c_str());
    if (rc != 0) return ldapErrCode = rc;
    // Cleared just after the server took the new password, so after a failed change the user is
    // still marked as having to change it.
    if (reset) change_reset_flag(mvx_ld, dn.c_str(), "off");
    return ldapErrCode = 0;
}

// Answers as can_user_change_password does, 1, 0 or a code, and stores that answer in ldapErrCode
// as well.
int mvxlib_can_user_change_password(LDAP* session, const char* userId)
{
    if (!session) return MVX_LDAPLIB_SESSION_INVALID;
    char* dn = mvxlib_get_user_dn(userId);
    int rc = dn ? can_user_change_password(mvx_ld, dn) : MVX_LDAPLIB_INVALID_INPUT;
    mvxlib_memfree(dn);
    return ldapErrCode = rc;
}

// Adds the attributes of the first policy entry found to the record the caller passes, keeping
// what is already in it; a null record is created.
int add_server_password_attributes(LDAP* ld, MVXLibEntry** entry)
{
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, "cn=MVXPasswordPolicy,cn=zylpolicies", LDAP_SCOPE_SUBTREE,
                         "objectclass=pwdPolicy", MVXLIB_PASSWORD_POLICY_ATTR_LIST, 0, &res);
    if (!res) return ldapErrCode = rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        ldap_msgfree(res);
        return ldapErrCode = qoj::lastCode(ld);
    }
    qoj::appendAttributes(ld, entry, e);
    ldap_msgfree(res);
    return 0;
}

// Joins the product's policy and the directory's policy in one record, which the caller frees with
// mvxlib_mvxlibentry_free. Corporate mode is refused with 3038.
MVXLibEntry* mvxlib_get_password_policy(LDAP* session)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    if (MVX_OPERATION_MODE == 1) {
        ldapErrCode = 3038;
        return nullptr;
    }
    LDAPMessage* res = nullptr;
    std::string dn = policyDN();
    int rc = qoj::search(mvx_ld, dn.c_str(), LDAP_SCOPE_BASE, "objectclass=*",
                         MVXLIB_SARNOVAL_PASSWORD_POLICY_ATTR_LIST, 0, &res);
    if (!res) {
        ldapErrCode = rc;
        return nullptr;
    }
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = ldap_first_entry(mvx_ld, res);
    if (e) {
        populate_mvxlibentry_entry(mvx_ld, &entry, e);
        // Set before the second policy is read, because that call writes ldapErrCode just on
        // failure. A record can therefore come back together with an error code, holding the
        // product's part alone.
        ldapErrCode = 0;
        add_server_password_attributes(mvx_ld, &entry);
    }
    ldap_msgfree(res);
    return entry;
}

}  // extern "C"
