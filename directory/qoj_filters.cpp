// Telling plain values, filters and DNs apart, building the people and group
// filters, finding DNs from names, and the small text routines.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "directory/qoj_internal.h"

using qoj::dup;
using qoj::filterEscape;
using qoj::lower;
using qoj::noSpaces;
using qoj::wildcardEscape;

extern "C" {

// Turns what a caller typed, be it a plain name, a filter or a DN, into LDAP filters and looks up
// the DNs they lead to. Text with an equals sign is treated as a filter and combined with a class
// filter; other text is escaped and matched against naming attributes. Operation mode,
// PARTITION_INFO and the corporate search bases steer these choices, so populate_search_base must
// run after the partition settings change. The remaining routines are text, array and login-name
// helpers, and the strings they return are counted copies for the caller to release.
const char* MVX_CONSTANT_PEOPLE_CLASSFILTER_STR = "(objectClass=person)";
// Leaves out groups that carry an mvxCorporateDN, so entries that merely refer to a corporate
// group are not listed as groups themselves.
const char* MVX_CONSTANT_GROUP_CLASSFILTER_STR =
    "(& (!(mvxCorporateDN=*))(|(objectClass=group)(objectClass=groupOfUniqueNames)))";
const char* MVX_CONSTANT_EQUALS = "=";
const char* MVX_CONSTANT_COMMA = ",";
const char* MVXLIB_WIN_SYSTEM_USER_NAME = "mvxWindowsUserSystemName";
// Holds the outcome of the latest systemLoginFilterCheck call.
int MVX_WIN_USER_SEARCH = 0;
// Both bases are owned copies, replaced together by populate_search_base and null while there is
// no partition.
char* CORP_PEOPLE_SEARCH_BASE = nullptr;
char* CORP_GROUP_SEARCH_BASE = nullptr;

char* qoj_escape_filter_value(const char* value)
{
    return value ? dup(filterEscape(value)) : nullptr;
}

char* qoj_escape_dn_value(const char* value) { return value ? dup(qoj::dnEscape(value)) : nullptr; }

// Any equals sign makes the text count as a filter; the syntax is not checked. *normalised is
// written only when the answer is 1, so callers set it to null first.
int is_filter_ldap_complaint(const char* text, char** normalised)
{
    if (!text || !std::strchr(text, '=')) return 0;
    if (normalised) {
        std::string t = text;
        // Each parenthesis is added only if the text has none of that kind: "uid=jdoe" becomes
        // "(uid=jdoe)", while "(uid=jdoe)" stays as it is.
        if (t.find('(') == std::string::npos) t = "(" + t;
        if (t.find(')') == std::string::npos) t += ")";
        *normalised = dup(t);
    }
    return 1;
}

// Compares without spaces or case, so "OU=Groups, O=Acme" contains "ou=groups,o=acme". The base
// may stand anywhere in the text. An empty base is refused because it would be found in every
// string.
static bool containsBase(const char* text, const char* base)
{
    if (!text || !base || !*base) return false;
    return lower(noSpaces(text)).find(lower(noSpaces(base))) != std::string::npos;
}

static const char* primaryBase()
{
    return PARTITION_INFO ? PARTITION_INFO->primarySearchBaseSuffix : nullptr;
}

// Judges by whether a configured search base occurs in the text, not by DN syntax, so a
// well-formed DN outside those bases gives 0.
int string_is_dn(const char* text)
{
    if (!text) return 0;
    if (MVX_OPERATION_MODE == 1) {
        // A non-zero searchBaseType means people and groups have separate bases, and either one
        // will do. These are the copies made by populate_search_base, so before it has run nothing
        // matches.
        if (PARTITION_INFO && PARTITION_INFO->searchBaseType != 0)
            return containsBase(text, CORP_PEOPLE_SEARCH_BASE) ||
                   containsBase(text, CORP_GROUP_SEARCH_BASE);
        return containsBase(text, primaryBase());
    }
    return containsBase(text, MVX_GROUP_SRCH_BASE);
}

// Accepts text under the library's root suffix in any mode, and in mode 1 also text under the
// partition's primary base.
int is_filter_tier2_group_dn(const char* text)
{
    if (!text) return 0;
    if (MVX_OPERATION_MODE == 1 && containsBase(text, primaryBase())) return 1;
    return containsBase(text, MVXLIB_ROOT_SUFFIX);
}

int systemLoginFilterCheck(const char* text)
{
    // Cleared first, so that a hit from an earlier call does not linger when this text is null or
    // lacks the name.
    MVX_WIN_USER_SEARCH = 0;
    if (text && qoj::icontains(text, MVXLIB_WIN_SYSTEM_USER_NAME)) {
        MVX_WIN_USER_SEARCH = 1;
        return 1;
    }
    return 0;
}

void populate_search_base(void)
{
    mvxlib_memfree(CORP_PEOPLE_SEARCH_BASE);
    mvxlib_memfree(CORP_GROUP_SEARCH_BASE);
    // Nulling the pointers before the early return keeps them from referring to freed memory when
    // there is no partition.
    CORP_PEOPLE_SEARCH_BASE = CORP_GROUP_SEARCH_BASE = nullptr;
    if (!PARTITION_INFO) return;
    if (PARTITION_INFO->searchBaseType != 0) {
        CORP_PEOPLE_SEARCH_BASE = _mvxlib_dupString(PARTITION_INFO->peopleSearchBaseSuffix);
        CORP_GROUP_SEARCH_BASE = _mvxlib_dupString(PARTITION_INFO->groupSearchBaseSuffix);
    } else {
        // Two separate copies of the same suffix, since each pointer is freed on its own in the
        // next call.
        CORP_PEOPLE_SEARCH_BASE = _mvxlib_dupString(PARTITION_INFO->primarySearchBaseSuffix);
        CORP_GROUP_SEARCH_BASE = _mvxlib_dupString(PARTITION_INFO->primarySearchBaseSuffix);
    }
}

// Gives NULL for an empty attribute name as well, so callers never build a filter term with
// nothing before the equals sign.
static const char* logonAttribute()
{
    if (MVX_OPERATION_MODE == 1 && PARTITION_INFO && PARTITION_INFO->logonAttribute &&
        *PARTITION_INFO->logonAttribute)
        return PARTITION_INFO->logonAttribute;
    return nullptr;
}

// Common body of _setFilter and _setFilterPaging. Any type other than MVX_GROUP_SEARCH is treated
// as people, and on success *filter is a counted copy the caller owns.
static int buildFilter(const char* text, int type, char** filter, bool paging)
{
    if (!filter) return MVX_LDAPLIB_INVALID_INPUT;
    *filter = nullptr;
    const char* classFilter = type == MVX_GROUP_SEARCH ? MVX_CONSTANT_GROUP_CLASSFILTER_STR
                                                       : MVX_CONSTANT_PEOPLE_CLASSFILTER_STR;
    std::string f;
    char* norm = nullptr;
    // No text means every entry of the type, so the class filter stands alone.
    if (!text) {
        f = classFilter;
    } else if (is_filter_ldap_complaint(text, &norm)) {
        f = std::string("(&") + norm + classFilter + ")";
        mvxlib_memfree(norm);
    } else {
        // An asterisk stays a wildcard here, so "jo*" finds all names beginning with jo; other
        // filter characters are escaped.
        std::string v = wildcardEscape(text);
        const char* logon = logonAttribute();
        if (type == MVX_GROUP_SEARCH) {
            f = "(&(cn=" + v + ")" + classFilter + ")";
        } else if (!paging) {
            // With the logon attribute "mail", "jdoe" gives
            // (&(|(cn=jdoe)(uid=jdoe)(mail=jdoe))(objectClass=person)).
            f = "(&(|(cn=" + v + ")(uid=" + v + ")";
            if (logon) f += std::string("(") + logon + "=" + v + ")";
            f += std::string(")") + classFilter + ")";
        } else {
            // The paging form does not match on uid. It excludes computers and contacts because in
            // Active Directory both also carry the class person.
            f = "(&(!(objectclass=computer))(!(objectclass=contact))(|(cn=" + v + ")";
            if (logon) f += std::string("(") + logon + "=" + v + ")";
            f += std::string(")") + classFilter + ")";
        }
    }
    *filter = dup(f);
    return 0;
}

int _setFilter(const char* text, int type, char** filter)
{
    return buildFilter(text, type, filter, false);
}

int _setFilterPaging(const char* text, int type, char** filter)
{
    return buildFilter(text, type, filter, true);
}

// Accepts only groupOfUniqueNames, unlike the general group filter, which also takes the class
// group. Null, filter and plain text are told apart as in buildFilter.
int set_standalone_group_search_filter(const char* text, char** filter)
{
    if (!filter) return MVX_LDAPLIB_INVALID_INPUT;
    std::string f;
    char* norm = nullptr;
    if (!text) {
        f = "(&(objectClass=groupOfUniqueNames)(!(mvxCorporateDN=*)))";
    } else if (is_filter_ldap_complaint(text, &norm)) {
        f = std::string("(&(objectClass=groupOfUniqueNames)") + norm + "(!(mvxCorporateDN=*)))";
        mvxlib_memfree(norm);
    } else {
        f = "(&(objectClass=groupOfUniqueNames)(cn=" + wildcardEscape(text) +
            ")(!(mvxCorporateDN=*)))";
    }
    *filter = dup(f);
    return 0;
}

// Returns the DN of the first match, or NULL, and leaves the search's code in ldapErrCode.
char* getDNFromUid(LDAP* ld, const char* userId, const char* base, const char* attribute)
{
    if (!ld || !userId) return nullptr;
    bool corporatePass = MVX_OPERATION_MODE == 1 && MVX_OP_MODE_SEARCH == 1;
    // An explicit base wins; next comes the corporate people base, if this is a corporate pass and
    // one is set; otherwise the root suffix is searched.
    std::string b = base ? base
                         : (corporatePass && CORP_PEOPLE_SEARCH_BASE ? CORP_PEOPLE_SEARCH_BASE
                                                                     : MVXLIB_ROOT_SUFFIX);
    // An id names one person: no wildcard.
    std::string id = filterEscape(userId);
    const char* logon = corporatePass ? logonAttribute() : nullptr;
    std::string f;
    // A named attribute replaces the usual cn, uid and logon alternatives, so the id must match in
    // that attribute.
    if (attribute) {
        f = std::string(
                "(&(objectclass=person)(!(objectclass=computer))(!(objectclass=contact))(") +
            attribute + "=" + id + "))";
    } else if (corporatePass && mechanism == MVX_PAGING) {
        f = "(&(objectclass=person)(!(objectclass=computer))(!(objectclass=contact))(|(cn=" + id +
            ")";
        if (logon) f += std::string("(") + logon + "=" + id + ")";
        f += "))";
    } else {
        f = "(&(objectclass=person)(|(uid=" + id + ")(cn=" + id + ")";
        if (logon) f += std::string("(") + logon + "=" + id + ")";
        f += "))";
    }
    return qoj::firstDN(ld, b.c_str(), LDAP_SCOPE_SUBTREE, f.c_str(), &ldapErrCode);
}

char* getDNFromGroupCN(LDAP* ld, const char* group, const char* base)
{
    // Text that already is a DN is returned as a copy with no search, so this works without a
    // connection and does not show that the group exists.
    if (group && string_is_dn(group)) return _mvxlib_dupString(group);
    if (!ld || !group) return nullptr;
    // The name names one group: escaped whole, so neither "*" nor a
    // parenthesis in it reaches the filter as such.  Only a value that
    // begins with "cn=" (or "(cn=") is given in that form; a "cn=" further
    // on is part of the name.
    std::string name = group;
    std::string l = lower(name);
    if (l.compare(0, 3, "cn=") == 0) {
        name = name.substr(3);
    } else if (l.compare(0, 4, "(cn=") == 0) {
        name = name.substr(4);
        // The closing parenthesis is dropped only if the opening one was: "(cn=Ops)" gives "Ops",
        // but "cn=Ops (EU)" keeps its last character.
        if (!name.empty() && name.back() == ')') name.pop_back();
    }
    std::string f =
        "(&(|(objectclass=sarnovalGroup)(objectclass=group)(objectclass=groupofUniqueNames))"
        "(cn=" +
        filterEscape(name) + "))";
    bool corporatePass = MVX_OPERATION_MODE == 1 && MVX_OP_MODE_SEARCH == 1;
    std::string b =
        base ? base : (corporatePass && primaryBase() ? primaryBase() : MVX_GROUP_SRCH_BASE);
    return qoj::firstDN(ld, b.c_str(), LDAP_SCOPE_SUBTREE, f.c_str());
}

// Returns 1 if the first entry found at the DN has an object class containing "group", in any
// case. *entry points into *result, so a caller that wants the entry must also take the result and
// free it with ldap_msgfree, even when the answer is 0.
int isGroupDN(LDAP* ld, const char* dn, LDAPMessage** entry, LDAPMessage** result)
{
    if (entry) *entry = nullptr;
    if (result) *result = nullptr;
    if (!ld || !dn) return 0;
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, dn, LDAP_SCOPE_SUBTREE, "objectclass=*", nullptr, 0, &res);
    ldapErrCode = rc;
    if (!res) return 0;
    LDAPMessage* e = ldap_first_entry(ld, res);
    int found = 0;
    if (e)
        for (const std::string& v : qoj::values(ld, e, "objectclass"))
            if (lower(v).find("group") != std::string::npos) found = 1;
    if (entry) *entry = e;
    if (result)
        *result = res;
    else
        ldap_msgfree(res);
    return found;
}

// Splits a simple filter: for "(uid=jdoe)" the name starts at 1, the equals sign is at 4 and the
// closing parenthesis at 9, giving attribute "uid" and value "jdoe". Text without an equals sign
// is returned less its parentheses, and *attribute is left untouched.
char* getUIDFromFilter(const char* text, char** attribute)
{
    if (!text) return nullptr;
    std::string t = text;
    size_t start = 0;
    while (start < t.size() && t[start] == '(') ++start;
    size_t eq = t.find('=');
    if (eq != std::string::npos) {
        if (attribute) *attribute = dup(t.substr(start, eq > start ? eq - start : 0));
        size_t end = t.find(')', eq + 1);
        return dup(t.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1));
    }
    size_t end = t.find(')', start);
    return dup(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

char* getGroupCN(const char* text)
{
    if (!text) return nullptr;
    const char* p = std::strstr(text, "groupCN");
    if (!p) return nullptr;
    // Steps over the seven letters of "groupCN", then over one separator whatever it is, so
    // "(groupCN=Ops)" gives "Ops". Text ending right after the word gives an empty string, since a
    // further step would pass the terminator.
    p += 7;
    if (!*p) return dup("");
    ++p;
    const char* e = std::strchr(p, ')');
    return dup(e ? std::string(p, e - p) : std::string(p));
}

// A null string compares as an empty one.
int strcmp_case_insensitive(const char* a, const char* b)
{
    return strcasecmp(a ? a : "", b ? b : "");
}

char* string_to_lower(const char* text) { return text ? dup(lower(text)) : nullptr; }

char* stringToLower(const char* text) { return string_to_lower(text); }

char* remove_spaces_from_string(const char* text) { return text ? dup(noSpaces(text)) : nullptr; }

// Removes at most one parenthesis at each end, so "((a))" becomes "(a)".
char* remove_paranthesis_from_string(const char* text)
{
    if (!text) return nullptr;
    std::string t = text;
    if (!t.empty() && t[0] == '(') t.erase(0, 1);
    // Checked for emptiness again because a lone "(" leaves nothing after the erase above.
    if (!t.empty() && t.back() == ')') t.pop_back();
    return dup(t);
}

char* add_opening_paranthesis(const char* text)
{
    return text ? dup(std::string("(") + text) : nullptr;
}

char* add_closing_paranthesis(const char* text)
{
    return text ? dup(std::string(text) + ")") : nullptr;
}

// The last test is needed because strchr also finds the terminator, which would make a zero
// character seem present in every string.
int contains_char(const char* text, char c) { return text && std::strchr(text, c) && c ? 1 : 0; }

// Writes at *length and then terminates, so the buffer needs room for *length + 2 bytes before the
// call.
void add_char_at(char* buffer, char c, int* length)
{
    if (!buffer || !length) return;
    buffer[*length] = c;
    ++*length;
    buffer[*length] = 0;
}

int count_array_elements(char** array)
{
    int n = 0;
    while (array && array[n]) ++n;
    return n;
}

// Compares whole strings with case, and needs an array that ends in NULL.
int contains_string(char** array, const char* text)
{
    if (!array || !text) return 0;
    for (char** a = array; *a; ++a)
        if (std::strcmp(*a, text) == 0) return 1;
    return 0;
}

int mvxlib_utils_num_digits(int number)
{
    int n = 0;
    while (number > 0) {
        ++n;
        number /= 10;
    }
    return n;
}

char* mvxlib_utils_itoa(int number)
{
    std::string s;
    while (number > 0) {
        // Digits come out lowest first, so 407 is gathered as "704" and then reversed.
        s += static_cast<char>('0' + number % 10);
        number /= 10;
    }
    std::reverse(s.begin(), s.end());
    return dup(s);
}

char* get_unix_login_name(void)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return nullptr;
    // pw_name points into the local buffer, so it has to be copied before the function returns.
    return dup(found->pw_name);
}

// Reads the first value of id 15 from the authenticated user's entry; NULL when the entry or the
// value is missing.
char* get_posix_user_name_from_user(void)
{
    char** v = mvxlib_get_entry_vals(AUTH_USER_MVXLIBENTRY, 15);
    char* name = v && v[0] ? dup(v[0]) : nullptr;
    mvxlib_free_values(v);
    return name;
}

int check_and_perform_system_login_2factor_auth_unix(LDAP* session, const char* user)
{
    (void)session;
    (void)user;
    char* login = get_unix_login_name();
    char* posix = get_posix_user_name_from_user();
    // Both names must be present and equal, ignoring case; if either lookup gives NULL the
    // credentials are reported as invalid.
    int rc = login && posix && strcasecmp(login, posix) == 0 ? 0 : MVX_LDAPLIB_INVALID_CREDENTIALS;
    mvxlib_memfree(login);
    mvxlib_memfree(posix);
    return rc;
}

void _debug(const char*) {}
void _debugInt(const char*, int) {}

}  // extern "C"
