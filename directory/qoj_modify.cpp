// Changing one attribute of one entry: registry entries, groups and persons;
// in corporate mode changes go to the local shadow entries, never to the
// corporate directory.

#include <string>
#include <strings.h>

#include "directory/qoj_internal.h"

using qoj::dup;

extern "C" {

// The numbering differs from LDAP's own, where 1 is delete and 2 is replace, so passing op through
// unmapped would swap the two. The result -1 marks an op outside 0 to 2.
static int ldapModOf(int op)
{
    switch (op) {
    case 0: return LDAP_MOD_ADD;
    case 1: return LDAP_MOD_REPLACE;
    case 2: return LDAP_MOD_DELETE;
    default: return -1;
    }
}

// Expects an LDAP_MOD_ constant in modification, not the op of the public calls; callers convert
// with ldapModOf first. A null values array counts as an empty list.
int change_attribute_value_object(LDAP* ld, const char* dn, int attributeId, char** values,
                                  int modification)
{
    if (!dn) return MVX_LDAPLIB_NO_SUCH_OBJECT;
    char* name = getAttrNameFromID(attributeId);
    if (!name) return MVX_LDAPLIB_INVALID_INPUT;
    std::vector<std::string> vals;
    for (char** v = values; v && *v; ++v) vals.push_back(*v);
    qoj::Mods mods;
    mods.add(modification, name, vals);
    mvxlib_memfree(name);
    return qoj::modify(ld, dn, mods.get());
}

int modify_appregistry_element(LDAP* ld, const char* dn, int attributeId, char** values, int op)
{
    int mod = ldapModOf(op);
    if (mod < 0) return MVX_LDAPLIB_INVALID_INPUT;
    return change_attribute_value_object(ld, dn, attributeId, values, mod);
}

// Kind 1 means dn can be changed directly through ld. Otherwise, in corporate mode, the group is
// looked up, its name read, and the change sent through mvx_ld to the entry of that name under
// ou=Groups.
int modify_group_element(LDAP* ld, const char* dn, int attributeId, char** values, int op, int kind)
{
    int mod = ldapModOf(op);
    if (mod < 0) return MVX_LDAPLIB_INVALID_INPUT;
    if (MVX_OPERATION_MODE == 0 || kind == 1)
        return change_attribute_value_object(ld, dn, attributeId, values, mod);
    MVXLibEntry* scratch = qoj::newEntry();
    int found = group_dn_exists_in_tier2(mvx_ld, dn, &scratch);
    // The names are taken out before scratch is freed and are released separately, on both the
    // refusal and the normal path.
    char** cn = found == 1 ? mvxlib_get_entry_vals(scratch, 1) : nullptr;
    mvxlib_mvxlibentry_free(scratch);
    // 0 means the group was not found; other values than 1 are error codes and go to the caller
    // unchanged.
    if (found != 1) return found == 0 ? MVX_LDAPLIB_NO_SUCH_OBJECT : found;
    if (!cn || !cn[0] || !*cn[0]) {
        mvxlib_free_values(cn);
        return MVX_LDAPLIB_INVALID_INPUT;
    }
    // A name such as "Sales, EU" gives "cn=Sales\, EU,ou=Groups," plus the suffix; unescaped, the
    // comma would split the DN.
    std::string shadow = "cn=" + qoj::dnEscape(cn[0]) + ",ou=Groups," + MVXLIB_ROOT_SUFFIX;
    mvxlib_free_values(cn);
    return change_attribute_value_object(mvx_ld, shadow.c_str(), attributeId, values, mod);
}

// Passes ownership of the found DN to the caller when dn is given and frees it otherwise, so a
// plain existence test leaks nothing.
static bool firstDN(LDAP* ld, const char* base, int scope, const char* filter, char** dn)
{
    char* found = qoj::firstDN(ld, base, scope, filter);
    if (!found) return false;
    if (dn)
        *dn = found;
    else
        mvxlib_memfree(found);
    return true;
}

// Returns 1 or 0 and, on 1, hands out the local DN for the caller to free. In corporate mode an
// entry whose mvxCorporateDN equals dn wins; failing that, dn itself must lie in the local suffix
// and be readable.
int entry_dn_exists_in_mvx(LDAP* ld, const char* dn, char** localDN)
{
    if (localDN) *localDN = nullptr;
    if (!ld || !dn) return 0;
    if (MVX_OPERATION_MODE == 1) {
        std::string f = "(mvxCorporateDN=" + qoj::filterEscape(dn) + ")";
        if (firstDN(ld, MVX_PEOPLE_SRCH_BASE, LDAP_SCOPE_SUBTREE, f.c_str(), localDN)) return 1;
    }
    // Only an entry of the local directory's own suffix is local.
    std::string d = qoj::lower(qoj::noSpaces(dn));
    std::string s = qoj::lower(qoj::noSpaces(MVXLIB_ROOT_SUFFIX));
    // Compares the tail: "uid=a, o=X" becomes "uid=a,o=x", nine characters, and with suffix "o=x"
    // the comparison starts at 6. An empty suffix is refused because it would match every DN.
    if (s.empty() || d.size() < s.size() || d.compare(d.size() - s.size(), s.size(), s) != 0)
        return 0;
    return firstDN(ld, dn, LDAP_SCOPE_BASE, "objectclass=*", localDN) ? 1 : 0;
}

// Returns 1 when the person exists, 0 when not, else an error code. The strings handed out belong
// to the caller and can be null even with 1, if the entry lacks the attribute.
int does_user_exist_in_corporate(const char* corporateDN, char** userId, char** surname)
{
    if (userId) *userId = nullptr;
    if (surname) *surname = nullptr;
    if (!PARTITION_INFO || !corporateDN) return 0;
    // A DN of the corporate people base only.
    std::string base = CORP_PEOPLE_SEARCH_BASE ? CORP_PEOPLE_SEARCH_BASE : "";
    std::string d = qoj::lower(qoj::noSpaces(corporateDN));
    std::string b = qoj::lower(qoj::noSpaces(base));
    if (b.empty() || d.size() < b.size() || d.compare(d.size() - b.size(), b.size(), b) != 0)
        return 0;
    // Opens a connection of its own with the partition's admin account; every path after the null
    // check runs down to qoj::close.
    LDAP* ld = create_ldap_connection(PARTITION_INFO->host, PARTITION_INFO->port,
                                      PARTITION_INFO->adminDN, PARTITION_INFO->adminPassword);
    if (!ld) return MVX_LDAPLIB_OPERATIONS_ERROR;
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, corporateDN, LDAP_SCOPE_BASE, "(objectclass=person)",
                         MVXLIB_USER_ATTR_LIST, 0, &res);
    int out = 0;
    if (!res) {
        // A missing entry is an ordinary answer here, so it becomes 0 instead of an error.
        out = rc == MVX_LDAPLIB_NO_SUCH_OBJECT ? 0 : rc;
    } else {
        LDAPMessage* e = ldap_first_entry(ld, res);
        if (e) {
            const char* logon =
                PARTITION_INFO->logonAttribute ? PARTITION_INFO->logonAttribute : "uid";
            bool found = false;
            std::string uid = qoj::firstValue(ld, e, logon, &found);
            if (found && userId) *userId = dup(uid);
            std::string sn = qoj::firstValue(ld, e, "sn", &found);
            if (found && surname) *surname = dup(sn);
            out = 1;
        }
        ldap_msgfree(res);
    }
    qoj::close(ld);
    return out;
}

// Creates a person below the local people base with the user id as both cn and uid. The id is
// escaped in the DN but stored raw in the attributes, where DN escaping does not apply.
int create_standalone_user(LDAP* ld, const char* userId, const char* surname)
{
    if (!ld || !userId || !*userId) return MVX_LDAPLIB_INVALID_INPUT;
    std::string dn = "uid=" + qoj::dnEscape(userId) + "," + MVX_PEOPLE_SRCH_BASE;
    // The directory refuses an empty surname.
    std::string sn = surname && *surname ? surname : userId;
    qoj::Mods mods;
    mods.add(LDAP_MOD_ADD, "cn", {userId})
        .add(LDAP_MOD_ADD, "sn", {sn})
        .add(LDAP_MOD_ADD, "objectClass",
             {"top", "person", "organizationalperson", "inetorgperson", "sarnovalPerson"})
        .add(LDAP_MOD_ADD, "uid", {userId});
    return qoj::add(ld, dn.c_str(), mods.get());
}

// Sorts the target in a fixed order: registry entry, local group, corporate group in corporate
// mode, then person. The first match decides which function makes the change. For a person the DN
// is worked out first, then mapped to a local entry.
int mvxlib_modify_ext_s(LDAP* session, const char* target, int op, int attributeId, char** values)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    if (attributeId == 3) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    if (!target || !*target) return ldapErrCode = MVX_LDAPLIB_NO_SUCH_OBJECT;
    int mod = ldapModOf(op);
    if (mod < 0) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    bool corporate = MVX_OPERATION_MODE == 1;
    // Until a user has authenticated, the lookups below run on the admin connection.
    if (corporate && !user_authenticated) corporate_user_ld = corporate_admin_ld;

    if (qoj::lower(target).find(qoj::lower(MVX_APPLICATION_REGISTRY_BASE)) != std::string::npos)
        return ldapErrCode = modify_appregistry_element(mvx_ld, target, attributeId, values, op);

    LDAPMessage* res = nullptr;
    int isGroup = isGroupDN(mvx_ld, target, nullptr, &res);
    // The message is freed whatever the answer, as only the group decision is needed.
    if (res) ldap_msgfree(res);
    if (isGroup)
        return ldapErrCode = modify_group_element(mvx_ld, target, attributeId, values, op, 1);
    if (corporate) {
        // Cleared because the earlier message may already be freed; a stale pointer would be freed
        // again below.
        res = nullptr;
        isGroup = isGroupDN(corporate_admin_ld, target, nullptr, &res);
        if (res) ldap_msgfree(res);
        if (isGroup)
            return ldapErrCode =
                       modify_group_element(corporate_admin_ld, target, attributeId, values, op, 2);
    }

    // The person's DN.
    std::string dn;
    bool haveDN = false;
    if (string_is_dn(target)) {
        char* bare = remove_paranthesis_from_string(target);
        dn = bare;
        mvxlib_memfree(bare);
        haveDN = true;
    } else {
        char* attribute = nullptr;
        char* uid = getUIDFromFilter(target, &attribute);
        mvxlib_memfree(attribute);
        // Finds the DN from the user id, in the corporate people base in corporate mode and in the
        // local one otherwise.
        char* found = corporate
                          ? getDNFromUid(corporate_user_ld, uid, CORP_PEOPLE_SEARCH_BASE, nullptr)
                          : getDNFromUid(mvx_ld, uid, MVX_PEOPLE_SRCH_BASE, nullptr);
        mvxlib_memfree(uid);
        if (found) {
            dn = found;
            haveDN = true;
            mvxlib_memfree(found);
        }
        if (corporate) {
            // string_is_dn is asked again with the mode at 0 for just this call. The mode must be
            // back at 1 before entry_dn_exists_in_mvx runs, since that branches on it. A hit
            // replaces the DN found from the id.
            MVX_OPERATION_MODE = 0;
            bool local = string_is_dn(target);
            MVX_OPERATION_MODE = 1;
            if (local) {
                char* bare = remove_paranthesis_from_string(target);
                dn = bare;
                mvxlib_memfree(bare);
                haveDN = true;
            }
        }
    }

    char* localDN = nullptr;
    int exists = haveDN ? entry_dn_exists_in_mvx(mvx_ld, dn.c_str(), &localDN) : 0;
    int rc;
    // Just an add may create the missing local entry, and just in corporate mode; replace and
    // delete have nothing to work on and report no such object.
    if (op == 0 && !exists) {
        if (!corporate || !haveDN) return ldapErrCode = MVX_LDAPLIB_NO_SUCH_OBJECT;
        char* uid = nullptr;
        char* sn = nullptr;
        int there = does_user_exist_in_corporate(dn.c_str(), &uid, &sn);
        // A person without a logon value is refused too, because the new entry's DN is built from
        // it.
        if (there != 1 || !uid) {
            mvxlib_memfree(uid);
            mvxlib_memfree(sn);
            return ldapErrCode = there == 1 || there == 0 ? MVX_LDAPLIB_NO_SUCH_OBJECT : there;
        }
        rc = create_standalone_user(mvx_ld, uid, sn);
        // Must be built exactly as in create_standalone_user, since the changes below address the
        // new entry by this DN.
        std::string created = "uid=" + qoj::dnEscape(uid) + "," + MVX_PEOPLE_SRCH_BASE;
        mvxlib_memfree(uid);
        mvxlib_memfree(sn);
        if (rc != 0) return ldapErrCode = rc;
        char* corp[] = {const_cast<char*>(dn.c_str()), nullptr};
        ldapErrCode =
            change_attribute_value_object(mvx_ld, created.c_str(), 13, corp, LDAP_MOD_ADD);
        // From here the new entry is treated like one that existed, and the requested change goes
        // to it.
        localDN = dup(created);
    } else if (!exists) {
        return ldapErrCode = MVX_LDAPLIB_NO_SUCH_OBJECT;
    }
    rc = change_attribute_value_object(mvx_ld, localDN, attributeId, values, mod);
    mvxlib_memfree(localDN);
    return ldapErrCode = rc;
}

}  // extern "C"
