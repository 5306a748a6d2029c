// People, group, membership and member searches (types 5001 to 5005): their
// dispatch to the local or the corporate directory, their passes and
// cursors, and the completion of corporate records from local shadows.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "directory/qoj_internal.h"

using qoj::dup;
using qoj::filterEscape;
using qoj::lower;

extern "C" {

// Set by the people and group searches when the answer is a list of member DNs instead of a result
// chain. The searches then return 0 with a null result, and the cursor walks
// GLOBAL_KORVA_USERDN_LIST or GLOBAL_KORVA_GROUPDN_LIST while this is 1.
extern int KORVA_STAR_SEARCH;
// Sends a people cursor step to mvxGetWinUserEntry ahead of the other people walks.
extern int MVX_WIN_USER_SEARCH;
extern char** GLOBAL_KORVA_USERDN_LIST;
extern char** GLOBAL_KORVA_GROUPDN_LIST;
// Holds the members still to be read of the group being walked. memberStep takes persons out as it
// returns them and later swaps in the list of a nested group.
extern char** GLOBAL_KORVA_GROUPMEMBERS_LIST;

// 1 while the local pass that follows a corporate group walk is open. The cursor then stays in
// that pass, and mvx_custom_user_groups_search searches the product's own groups even though the
// corporate flags are still set.
int TIER2_GROUP_SEARCH = 0;
LDAPMessage* tier2GroupRes = nullptr;
// Points into tier2GroupRes, so it is valid only as long as that chain is held.
LDAPMessage* tier2GroupEntry = nullptr;
// Slot of the DN read last. The walk increments before it reads, so -1 makes the next step start
// at slot 0.
int current_korva_user_dn_index = -1;
int current_korva_group_dn_index = -1;
// 0 until the names left in the top group's list have been moved to NESTED_GROUP_LIST. The move
// happens once per search, which is why groups inside nested groups are not followed.
int nested_groups_retrieved = 0;
char** NESTED_GROUP_LIST = nullptr;

}  // extern "C"

namespace {

// Internal results: the local continuation of a people search, the
// membership entry, and the member walk's positions.
LDAPMessage* gLocalPeopleRes = nullptr;
LDAPMessage* gMembershipRes = nullptr;
// Points into gMembershipRes; the two are cleared together so that no cursor step reads a freed
// chain.
LDAPMessage* gMembershipEntry = nullptr;
// Slot of the member read last, -1 before the first. It moves back by one when a person's slot is
// removed from the list.
int gMemberIndex = -1;
int gNestedIndex = -1;
// The user's connection could not be bound again during this search: its
// walk reads nothing more, local passes included.
bool gUserLost = false;

// Also the test that tells persons from groups in the member walk: a base read of a group's DN
// with this filter yields no entry. Computers and contacts are named because a directory may class
// them as persons too.
const char* kPagingPerson =
    "(&(objectclass=person)(!(objectclass=computer))(!(objectclass=contact)))";

// Used where the DN or a bare star already says whom to read, so the filter has to check nothing
// but the class.
const char* personFilter()
{
    return mechanism == MVX_PAGING ? kPagingPerson : "objectclass=person";
}

// Both flags count: MVX_OPERATION_MODE says that a corporate directory is configured,
// MVX_OP_MODE_SEARCH drops to 0 while a search is in its local pass. With 1 and 0 the same
// functions therefore take their local branches.
bool corporatePass() { return MVX_OPERATION_MODE == 1 && MVX_OP_MODE_SEARCH == 1; }

// Takes the pointer by reference and nulls it, so a second call does nothing. Entries found in the
// chain die with it, so a kept entry pointer has to be dropped at the same time.
void freeResult(LDAPMessage*& r)
{
    if (r) ldap_msgfree(r);
    r = nullptr;
}

// The index goes back with the list; a stale index would make the next search skip its first
// nested groups.
void clearNestedGroups()
{
    mvxlib_free_values(NESTED_GROUP_LIST);
    NESTED_GROUP_LIST = nullptr;
    gNestedIndex = -1;
}

// These two codes mean that the connection is gone, so a new one may help. Other failures would
// come back the same and are handed to the caller.
bool retryable(int rc) { return rc == MVX_LDAPLIB_SERVER_DOWN || rc == MVX_LDAPLIB_CONNECT_ERROR; }

// A read that rebuilds the corporate connections on a lost server, at most
// connection_retries times; a time-out is not retried.
int readRetrying(LDAP** ld, const char* base, int scope, const char* filter, char** attrs,
                 LDAPMessage** res)
{
    // The first read is not counted as a retry: with connection_retries at 2 a server that stays
    // down is asked three times. Outside operation mode 1 there is no corporate connection to
    // rebuild, so the first answer stands.
    int rc = qoj::search(*ld, base, scope, filter, attrs, 0, res);
    for (int i = 0; i < connection_retries && retryable(rc) && MVX_OPERATION_MODE == 1; ++i) {
        // A read on the administrator's connection goes on on the new one.
        bool admin = *ld == corporate_admin_ld && *ld != corporate_user_ld;
        // This replaces the corporate handles, so whether *ld was the administrator's had to be
        // decided before the call. When both roles share one handle the read counts as the user's.
        LDAP* again = reconnect_to_corporate_server();
        if (admin) again = corporate_admin_ld;
        // Without a new handle *ld keeps its old value and must not be used again. Callers that
        // read several DNs therefore fetch the global handle anew for each one.
        if (!again) {
            // The user's own bind failed: that is the answer, not the lost server.
            if (corporate_admin_ld && !corporate_user_ld) {
                rc = ldapErrCode;
                gUserLost = true;
            }
            break;
        }
        *ld = again;
        rc = qoj::search(*ld, base, scope, filter, attrs, 0, res);
    }
    return rc;
}

LDAP* parseHandle()
{
    // Result chains are parsed without the connection they came on.
    return mvx_ld ? mvx_ld : (corporate_user_ld ? corporate_user_ld : corporate_admin_ld);
}

}  // namespace

extern "C" {

// ---- member lists -------------------------------------------------------------------------

// The values of the first attribute of the entry at a DN, and that
// attribute's name as the server gave it.  A lost server rebuilds the
// connections: *ld is then the new handle, the old one is gone.
static std::vector<std::string> firstAttribute(LDAP** ld, const char* dn, int scope,
                                               const char* filter, const std::string& attribute,
                                               std::string* name, int* rc)
{
    // libldap takes the attribute list as non-const char pointers but does not write to the names,
    // hence the cast.
    char* attrs[] = {const_cast<char*>(attribute.c_str()), nullptr};
    LDAPMessage* res = nullptr;
    *rc = readRetrying(ld, dn, scope, filter, attrs, &res);
    std::vector<std::string> out;
    // An empty vector stands for a failed read, a missing entry and a missing attribute alike; rc
    // tells the failure from the other two.
    if (!res) return out;
    LDAPMessage* e = ldap_first_entry(*ld, res);
    if (e) {
        BerElement* ber = nullptr;
        // The values are read under the name the server sent, not the one asked for. A request for
        // "member" can be answered as "member;range=0-1499", and a lookup by the requested name
        // would miss those values.
        char* a = ldap_first_attribute(*ld, e, &ber);
        if (a) {
            *name = a;
            out = qoj::values(*ld, e, a);
            ldap_memfree(a);
        }
        // The 0 leaves the buffer alone: it belongs to the result message, which ldap_msgfree
        // releases below.
        if (ber) ber_free(ber, 0);
    }
    ldap_msgfree(res);
    return out;
}

// Reads one attribute of one entry. The handle is passed by value, so a handle rebuilt during the
// read stays in here and the caller has to take the new one from the globals. Null stands for no
// values as well as for a failed read; a returned array is the caller's to release with
// mvxlib_free_values.
char** get_korva_dns(LDAP* ld, const char* dn, const char* objectClass, const char* attribute)
{
    if (!ld || !dn || !objectClass || !attribute) return nullptr;
    std::string f = std::string("objectclass=") + objectClass;
    std::string name;
    int rc = 0;
    std::vector<std::string> out =
        firstAttribute(&ld, dn, LDAP_SCOPE_BASE, f.c_str(), attribute, &name, &rc);
    return out.empty() ? nullptr : qoj::dupArray(out);
}

// Leaves *name untouched when no attribute comes back, so the caller checks for an empty result
// before it trusts the name.
static std::vector<std::string> rangedRead(LDAP** ld, const char* dn, const std::string& attribute,
                                           std::string* name, int* rc)
{
    return firstAttribute(ld, dn, LDAP_SCOPE_BASE, "objectclass=group", attribute, name, rc);
}

// Collects a member attribute that the server may hand out in slices. A plain "member" answer is
// complete and returned at once; otherwise further ranges are asked for until one is marked as the
// last. Null means that no value was read.
char** get_korva_dns_paging(LDAP* ld, const char* dn, const char* objectClass)
{
    (void)objectClass;
    if (!ld || !dn) return nullptr;
    std::string name;
    int rc = 0;
    // Each read may rebuild the connections: the next one goes on the handle
    // it left, never on the one given.
    std::vector<std::string> all = rangedRead(&ld, dn, "member", &name, &rc);
    std::string lname = lower(name);
    // The prefix is 13 characters long, which is also where the searches for the dash between the
    // two bounds begin. Lowering the name first makes the comparison independent of the server's
    // spelling.
    bool ranged = lname.compare(0, 13, "member;range=") == 0;
    if (!all.empty() && !ranged) return qoj::dupArray(all);
    // Ranged values: go on after the range the server sent, until one ends in "*".
    long low = 0;
    // An empty answer without a range leaves low at 0, so the loop starts with an explicit request
    // for 0-1499.
    if (ranged) {
        if (lname.back() == '*') return qoj::dupArray(all);
        size_t dash = lname.find('-', 13);
        // For "member;range=0-1499" the text after the dash is 1499, so the next request starts at
        // 1500.
        low = dash == std::string::npos ? 0 : std::atol(lname.c_str() + dash + 1) + 1;
    }
    // The cap keeps a server that never marks a last range from holding the caller for ever. A
    // failed read ends the loop too, and the values gathered until then are still returned.
    for (int guard = 0; guard < 100000 && rc == 0; ++guard) {
        long high = low + 1499;
        std::string attr = "member;range=" + std::to_string(low) + "-" + std::to_string(high);
        std::vector<std::string> part = rangedRead(&ld, dn, attr, &name, &rc);
        if (part.empty()) break;
        all.insert(all.end(), part.begin(), part.end());
        lname = lower(name);
        // A name such as "member;range=3000-*" marks the last slice.
        if (!lname.empty() && lname.back() == '*') break;
        size_t dash = lname.find('-', 13);
        // Goes on from the bound the server reported, because it may send less than was asked: a
        // request for 1500-2999 answered with 1500-2499 continues at 2500. The requested bound
        // serves when the name carries none.
        low = (dash == std::string::npos ? high : std::atol(lname.c_str() + dash + 1)) + 1;
    }
    return all.empty() ? nullptr : qoj::dupArray(all);
}

// Chooses how membership is stored: local groups, and corporate ones outside the MVX_PAGING
// mechanism, keep it in uniqueMember, the others in a member attribute that may come in ranges.
// The array belongs to the caller and is null when nothing was read.
static char** memberList(LDAP* ld, const char* dn, bool local)
{
    if (local || mechanism != MVX_PAGING)
        return get_korva_dns(ld, dn, "groupOfUniqueNames", "uniqueMember");
    return get_korva_dns_paging(ld, dn, "group");
}

// Asks whether a person (which 0) or a group (which 1) belongs to the meta group that limits the
// partition. Where no such limit applies (searchBaseType other than 2) it returns 0, which also
// means a member; -1 means that the question could not be asked.
int isValidMetaGroupMember(const char* dn, int which)
{
    if (!PARTITION_INFO || PARTITION_INFO->searchBaseType != 2) return 0;
    const char* group =
        which == 1 ? PARTITION_INFO->korvaGroupForGroups : PARTITION_INFO->korvaGroupForUsers;
    if (!corporate_admin_ld || !dn || !group) return -1;
    // The DN is inserted as given, so it has to arrive already escaped for a filter, as the people
    // search passes it. Escaping it here as well would double the escapes and match nothing.
    std::string f =
        std::string("(") + (mechanism == MVX_PAGING ? "member" : "uniquemember") + "=" + dn + ")";
    static char* noAttrs[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
    LDAPMessage* res = nullptr;
    // A base read of the group itself, with the membership as its filter: the entry comes back
    // only if it names the DN. No attributes are fetched since only the match counts, and a failed
    // read ends up as not a member.
    qoj::search(corporate_admin_ld, group, LDAP_SCOPE_BASE, f.c_str(), noAttrs, 1, &res);
    bool found = res && ldap_first_entry(corporate_admin_ld, res);
    if (res) ldap_msgfree(res);
    return found ? 0 : MVX_LDAPLIB_NO_SUCH_OBJECT;
}

// ---- shadow completion ----------------------------------------------------------------------

int entry_dn_exists_in_tier2(LDAP* ld, const char* corporateDN, MVXLibEntry** entry)
{
    // Looks for the local shadow of a corporate person and adds its attributes to the record. It
    // returns 1 when one was merged and 0 when none was found or the read failed; in the second
    // case the code is left in ldapErrCode.
    if (!ld || !corporateDN || !entry) return MVX_LDAPLIB_INVALID_INPUT;
    // A DN may hold parentheses, stars or backslashes, which would change the meaning of the
    // filter unless escaped.
    std::string f =
        "(&(objectclass=sarnovalperson)(mvxCorporateDN=" + filterEscape(corporateDN) + "))";
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, MVX_PEOPLE_SRCH_BASE, LDAP_SCOPE_SUBTREE, f.c_str(),
                         MVXLIB_EXT_USER_ATTR_LIST, 0, &res);
    if (!res) {
        ldapErrCode = rc;
        return 0;
    }
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        ldap_msgfree(res);
        return 0;
    }
    qoj::appendAttributes(ld, entry, e);
    ldap_msgfree(res);
    // Roles are added for people and member searches only. They are looked up under the corporate
    // DN, not under the DN of the shadow.
    if (current_search_type == MVX_PEOPLE_SEARCH ||
        current_search_type == MVX_GROUP_MEMBERS_SEARCH) {
        char** roles = getRolesOfUser(ld, corporateDN);
        if (roles) qoj::appendRecordArray(entry, 19, "nsRoleDN", roles);
    }
    // Comes after the merge, so the record passed in already holds the shadow's attributes.
    char** dbs = getDatabaseAccessibleToUser(*entry, ld);
    if (dbs) qoj::appendRecordArray(entry, 40, "accessibleDatabases", dbs);
    return 1;
}

// Finds the names a new shadow needs. The user id is the partition's logon attribute, else cn,
// else sn: an entry with nothing but sn "Lee" gives "Lee" for both. Outputs start as null and stay
// so when nothing was found; the strings belong to the caller.
void get_user_attributes(LDAPMessage* position, char** userId, char** surname)
{
    LDAP* ld = corporate_user_ld ? corporate_user_ld : parseHandle();
    if (userId) *userId = nullptr;
    if (surname) *surname = nullptr;
    if (!ld || !position) return;
    bool found = false;
    std::string uid;
    if (PARTITION_INFO && PARTITION_INFO->logonAttribute)
        uid = qoj::firstValue(ld, position, PARTITION_INFO->logonAttribute, &found);
    if (!found) uid = qoj::firstValue(ld, position, "cn", &found);
    bool snFound = false;
    std::string sn = qoj::firstValue(ld, position, "sn", &snFound);
    if (!found) {
        uid = sn;
        found = snFound;
    }
    if (found && userId) *userId = dup(uid);
    if (snFound && surname) *surname = dup(sn);
}

// Null when the entry has no cn; the completion below then creates no local group for it. The
// string belongs to the caller.
char* get_cn_from_group_in_corporate(LDAPMessage* position)
{
    LDAP* ld = corporate_user_ld ? corporate_user_ld : parseHandle();
    bool found = false;
    std::string cn = ld && position ? qoj::firstValue(ld, position, "cn", &found) : "";
    return found ? dup(cn) : nullptr;
}

// Adds the local shadow of a corporate person, linked to it through mvxCorporateDN. Returns 0 when
// the entry was added, otherwise the error code, which is left in ldapErrCode as well.
int create_extended_user_object(LDAP* ld, const char* userId, const char* surname,
                                const char* corporateDN, const char* uuid)
{
    if (!ld || !userId || !*userId || !corporateDN || !uuid) return MVX_LDAPLIB_INVALID_INPUT;
    std::string uid = userId;
    // The id becomes part of a DN, where a comma would start a new component unless it is escaped.
    std::string dn = "uid=" + qoj::dnEscape(uid) + "," + MVX_PEOPLE_SRCH_BASE;
    qoj::Mods mods;
    // The person class requires both cn and sn, so a missing surname is filled with the user id to
    // keep the entry acceptable.
    mods.add(LDAP_MOD_ADD, "cn", {uid})
        .add(LDAP_MOD_ADD, "sn", {surname && *surname ? surname : uid})
        .add(LDAP_MOD_ADD, "objectClass",
             {"top", "person", "organizationalperson", "inetorgperson", "sarnovalPerson"})
        .add(LDAP_MOD_ADD, "uid", {uid})
        .add(LDAP_MOD_ADD, "mvxCorporateDN", {corporateDN})
        .add(LDAP_MOD_ADD, "mvxKORVAUserId", {uuid});
    // The attribute is left out for ids with a space or a comma: "annlee" gets it, "ann lee" does
    // not, and the entry is added either way.
    if (uid.find(' ') == std::string::npos && uid.find(',') == std::string::npos)
        mods.add(LDAP_MOD_ADD, "mvxPELMORAUserName", {uid});
    int rc = qoj::add(ld, dn.c_str(), mods.get());
    ldapErrCode = rc;
    return rc;
}

// Adds the local counterpart of a corporate group, linked through mvxCorporateDN. The group name
// is required and is escaped for its place in the DN.
int create_standalone_group(LDAP* ld, const char* groupName, const char* corporateDN,
                            const char* uuid)
{
    if (!ld || !groupName || !*groupName || !corporateDN || !uuid) return MVX_LDAPLIB_INVALID_INPUT;
    std::string dn = "cn=" + qoj::dnEscape(groupName) + ",ou=Groups," + MVXLIB_ROOT_SUFFIX;
    qoj::Mods mods;
    // groupOfUniqueNames requires at least one uniqueMember, so the entry starts with a
    // placeholder; without it a server that checks its schema would refuse the add.
    mods.add(LDAP_MOD_ADD, "cn", {groupName})
        .add(LDAP_MOD_ADD, "mvxCorporateDN", {corporateDN})
        .add(LDAP_MOD_ADD, "objectClass", {"top", "groupOfUniqueNames", "sarnovalGroup"})
        .add(LDAP_MOD_ADD, "mvxKORVAGroupId", {uuid})
        .add(LDAP_MOD_ADD, "uniqueMember",
             {std::string("uid=dummyMemberDN,ou=people,") + MVXLIB_ROOT_SUFFIX});
    int rc = qoj::add(ld, dn.c_str(), mods.get());
    ldapErrCode = rc;
    return rc;
}

// Completes a record read from the corporate directory with what the product stores about it, and
// creates the local shadow the first time an entry is seen. The corporate DN is the key between
// the two directories. A search that only reads can therefore write to the local one.
void check_and_populate_extended_information(LDAP* ld, LDAPMessage* position, MVXLibEntry** entry,
                                             int type)
{
    if (MVX_OPERATION_MODE != 1 || !ld || !position || !entry) return;
    std::string corpDN = qoj::entryDN(parseHandle(), position);
    if (type == MVX_PEOPLE_SEARCH || type == MVX_GROUP_MEMBERS_SEARCH) {
        // Without the flag a person's record is completed from what exists and no shadow is
        // created.
        if (user_uuid_generation_flag != 1) {
            populate_libentry_extended_attributes(ld, corpDN.c_str(), entry);
            return;
        }
        // Any value but 0 stops here, so a shadow is created only after the lookup answered that
        // there is none.
        if (entry_dn_exists_in_tier2(ld, corpDN.c_str(), entry) != 0) return;
        char* uid = nullptr;
        char* sn = nullptr;
        get_user_attributes(position, &uid, &sn);
        char* uuid = mvxlib_create_guid();
        // The record is extended only once the add has succeeded, so it does not show an id that
        // was not stored.
        if (uid && create_extended_user_object(ld, uid, sn, corpDN.c_str(), uuid) == 0) {
            // Has to be built just as create_extended_user_object builds it, or the change below
            // would go to another entry.
            std::string dn = "uid=" + qoj::dnEscape(uid) + "," + MVX_PEOPLE_SRCH_BASE;
            char* v[] = {uuid, nullptr};
            change_attribute_value_object(ld, dn.c_str(), 22, v, LDAP_MOD_ADD);
            populate_local_attrs(ld, entry, uid, sn && *sn ? sn : uid, uuid);
        }
        mvxlib_memfree(uid);
        mvxlib_memfree(sn);
        mvxlib_memfree(uuid);
    } else if (type == MVX_GROUP_SEARCH || type == MVX_USER_GROUPS_SEARCH ||
               type == MVX_USER_GROUP_MEMBERSHIP_SEARCH) {
        // The product's own groups have no corporate side, so there is nothing to look up or
        // create.
        if (is_group_local_group(*entry)) return;
        if (group_dn_exists_in_tier2(ld, corpDN.c_str(), entry) != 0) return;
        char* cn = get_cn_from_group_in_corporate(position);
        char* uuid = mvxlib_create_guid();
        if (cn) create_standalone_group(ld, cn, corpDN.c_str(), uuid);
        populate_group_attrs_local(ld, entry, cn, uuid);
        mvxlib_memfree(cn);
        mvxlib_memfree(uuid);
    }
}

// ---- the searches by type -----------------------------------------------------------------------

int searchForWindowsSystemUser(const char* text, LDAPMessage** result)
{
    *result = nullptr;
    // The text is wrapped in parentheses here, so it has to come as a bare "attribute=value".
    std::string f = std::string("(&(objectclass=mvxWindowsUserInformation)(") + text + "))";
    int rc = qoj::search(mvx_ld, MVX_WIN_USER_SYSTEM_INFO_BASE, LDAP_SCOPE_SUBTREE, f.c_str(),
                         nullptr, 0, result);
    // A search that matches nothing still yields a result chain and code 0. It is turned into
    // MVX_LDAPLIB_NO_SUCH_OBJECT so that callers can decide by the code alone.
    if (rc == 0 && *result && !ldap_first_entry(mvx_ld, *result)) {
        freeResult(*result);
        return MVX_LDAPLIB_NO_SUCH_OBJECT;
    }
    return rc;
}

// Runs one people search in whichever directory the pass flags select. The text may be a star
// pattern, a Windows login filter, a DN, an LDAP filter or a plain name, tested in this order
// because an earlier form needs a different base or no query at all. Finding nobody is reported as
// MVX_LDAPLIB_NO_SUCH_OBJECT, on which the fallback to the local directory depends.
int mvx_custom_people_search(LDAP* ld, const char* base, int scope, const char* text, char** attrs,
                             LDAPMessage** result)
{
    *result = nullptr;
    if (!ld) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    if (!text || !*text) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // In such a partition the people are the members of a configured group, so a star is answered
    // from its member list rather than by a query over the tree.
    bool metaGroups = corporatePass() && PARTITION_INFO && PARTITION_INFO->searchBaseType == 2;
    if (metaGroups && std::strchr(text, '*')) {
        KORVA_STAR_SEARCH = 1;
        mvxlib_free_values(GLOBAL_KORVA_USERDN_LIST);
        GLOBAL_KORVA_USERDN_LIST = memberList(ld, PARTITION_INFO->korvaGroupForUsers, false);
        current_korva_user_dn_index = -1;
        // Code 0 with a null result is a success here: the entries are read one by one from the
        // list as the cursor moves.
        if (GLOBAL_KORVA_USERDN_LIST) return ldapErrCode = 0;
        // With the flag left set the cursor would look for a list that does not exist instead of
        // the local result that follows.
        KORVA_STAR_SEARCH = 0;
        return ldapErrCode = MVX_LDAPLIB_NO_SUCH_OBJECT;
    }
    if (systemLoginFilterCheck(text)) return ldapErrCode = searchForWindowsSystemUser(text, result);
    std::string b = base ? base : "";
    char* f = nullptr;
    if (string_is_dn(text)) {
        // A DN names the entry, so it replaces the base and the filter checks only the class.
        b = text;
        f = dup(personFilter());
    } else if (MVX_OPERATION_MODE == 1 && MVX_OP_MODE_SEARCH == 0) {
        // The local pass finds product-only people.
        char* norm = nullptr;
        if (is_filter_ldap_complaint(text, &norm)) {
            // Shadows carry mvxCorporateDN and stand for people of the corporate directory, so
            // they are excluded here; otherwise someone found in the corporate pass would appear a
            // second time.
            f = dup(std::string("(&") + norm + "(!(mvxCorporateDN=*))(objectclass=person))");
            mvxlib_memfree(norm);
        } else {
            std::string v = qoj::wildcardEscape(text);
            // The plain name "ann" becomes
            // "(&(|(cn=ann)(uid=ann))(!(mvxCorporateDN=*))(objectclass=person))".
            f = dup("(&(|(cn=" + v + ")(uid=" + v + "))(!(mvxCorporateDN=*))(objectclass=person))");
        }
    } else if (mechanism == MVX_PAGING) {
        _setFilterPaging(text, MVX_PEOPLE_SEARCH, &f);
    } else {
        _setFilter(text, MVX_PEOPLE_SEARCH, &f);
    }
    int rc = qoj::search(ld, b.c_str(), scope, f, attrs, 0, result);
    mvxlib_memfree(f);
    if (rc == 0 && *result) {
        LDAPMessage* e = ldap_first_entry(ld, *result);
        if (!e) {
            freeResult(*result);
            rc = MVX_LDAPLIB_NO_SUCH_OBJECT;
        } else if (metaGroups) {
            // Escaped here because isValidMetaGroupMember puts the DN into its filter unchanged.
            std::string dn = filterEscape(qoj::entryDN(ld, e));
            if (isValidMetaGroupMember(dn.c_str(), 0) != 0) {
                freeResult(*result);
                rc = MVX_LDAPLIB_NO_SUCH_OBJECT;
            }
        }
    }
    return ldapErrCode = rc;
}

// Runs one group search. In a partition of type 2 it loads the members of the configured group and
// leaves the reading to the cursor; otherwise it queries under the base, or at the DN when the
// text is one.
int mvx_custom_group_search(LDAP* ld, const char* base, int scope, const char* text, char** attrs,
                            LDAPMessage** result)
{
    *result = nullptr;
    if (!ld) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    // A DN skips the list, since a single named group can be read directly.
    if (MVX_OPERATION_MODE == 1 && PARTITION_INFO && PARTITION_INFO->searchBaseType == 2 &&
        !string_is_dn(text)) {
        KORVA_STAR_SEARCH = 1;
        mvxlib_free_values(GLOBAL_KORVA_GROUPDN_LIST);
        GLOBAL_KORVA_GROUPDN_LIST = memberList(ld, PARTITION_INFO->korvaGroupForGroups, false);
        current_korva_group_dn_index = -1;
        // Returns 0 even if the list came back null: the walk then ends at once and the cursor
        // moves on to the local groups.
        return ldapErrCode = 0;
    }
    std::string b = base ? base : "";
    char* f = nullptr;
    if (text && (string_is_dn(text) || is_filter_tier2_group_dn(text))) {
        b = text;
        // Names both classes because the DN may belong to either directory.
        f = dup("(|(objectClass=group)(objectClass=groupOfUniqueNames))");
    } else if (strcasecmp(b.c_str(), MVX_GROUP_SRCH_BASE) != 0) {
        _setFilter(text, MVX_GROUP_SEARCH, &f);
    } else {
        set_standalone_group_search_filter(text, &f);
    }
    LDAP* conn = corporatePass() && corporate_user_ld ? corporate_user_ld : ld;
    int rc = qoj::search(conn, b.c_str(), scope, f, attrs, 0, result);
    mvxlib_memfree(f);
    return ldapErrCode = rc;
}

// Reads the local entry that describes a custom search. Null when there is none, in which case the
// caller uses its standard query; a returned entry is released with mvxlib_mvxlibentry_free.
MVXLibEntry* get_meta_data_information(const char* name)
{
    if (!name) return nullptr;
    std::string base = std::string("ou=QOJMetaSchemaInformation,") + MVXLIB_ROOT_SUFFIX;
    std::string f = std::string("qojSearchTypeMetaData=") + filterEscape(name);
    LDAPMessage* res = nullptr;
    qoj::search(mvx_ld, base.c_str(), LDAP_SCOPE_SUBTREE, f.c_str(), nullptr, 0, &res);
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr;
    if (e) populate_mvxlibentry_entry(mvx_ld, &entry, e);
    if (res) ldap_msgfree(res);
    return entry;
}

// The groups of a user as the meta-schema entry describes them: the values
// the user's own entry holds, OR-ed, searched under the group base; code 0
// and no result when the entry holds none.  Both reads go on the handle the
// first one leaves (a lost server rebuilds the connections).
int perform_custom_search(LDAP** ld, const char* userDN, MVXLibEntry* meta, const char* base,
                          LDAPMessage** result)
{
    if (result) *result = nullptr;
    if (!ld || !*ld || !userDN || !meta || !base || !result)
        return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // Attribute 75 gives the object class to look for at the user, 74 the attribute that holds the
    // groups.
    char** v = mvxlib_get_entry_vals(meta, 75);
    std::string cls = v && v[0] ? v[0] : "";
    mvxlib_free_values(v);
    v = mvxlib_get_entry_vals(meta, 74);
    std::string attr = v && v[0] ? v[0] : "";
    mvxlib_free_values(v);
    std::string uf = "objectclass=" + cls;
    std::string returned;
    int rc = 0;
    std::vector<std::string> vals =
        firstAttribute(ld, userDN, LDAP_SCOPE_SUBTREE, uf.c_str(), attr, &returned, &rc);
    if (vals.empty()) return ldapErrCode = 0;
    LDAPDN parsed = nullptr;
    // The first value decides for all of them: if it parses as a DN the groups are matched by DN,
    // otherwise by cn.
    bool isDN = ldap_str2dn(vals[0].c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
                parsed && vals[0].find('=') != std::string::npos;
    if (parsed) ldap_dnfree(parsed);
    std::string name = isDN ? (mechanism == MVX_PAGING ? "distinguishedName" : "entryDN") : "cn";
    // Values "dev" and "ops" become "(|(cn=dev)(cn=ops))"; escaping each one keeps its characters
    // from closing the term early.
    std::string f = "(|";
    for (const std::string& value : vals) f += "(" + name + "=" + filterEscape(value) + ")";
    f += ")";
    return ldapErrCode = qoj::search(*ld, base, LDAP_SCOPE_SUBTREE, f.c_str(),
                                     MVXLIB_GROUP_ATTR_LIST, 0, result);
}

// Finds the groups of one user in two steps: the text is resolved to the user's DN, then the
// groups naming that DN are searched. The user and the groups may be in different directories.
int mvx_custom_user_groups_search(LDAP* ld, const char* text, LDAPMessage** result)
{
    *result = nullptr;
    if (!ld) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    if (!text) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // During the local pass after a corporate walk ld is the local handle, but the person is still
    // looked up in the corporate directory: local groups can name corporate people.
    LDAP* lookup = corporatePass() && corporate_user_ld ? corporate_user_ld : ld;
    std::string userDN;
    if (string_is_dn(text)) {
        char* bare = remove_paranthesis_from_string(text);
        userDN = bare;
        mvxlib_memfree(bare);
    } else {
        char* attribute = nullptr;
        char* uid = getUIDFromFilter(text, &attribute);
        mvxlib_memfree(attribute);
        char* dn = getDNFromUid(lookup, uid, nullptr, nullptr);
        if (!dn) {
            // The user is unknown to the corporate directory, so the search turns local. The flag
            // stays 0 on purpose: it is read again below, and later by the cursor, which then
            // walks the result as a local one.
            MVX_OP_MODE_SEARCH = 0;
            dn = getDNFromUid(mvx_ld, uid, nullptr, nullptr);
        }
        mvxlib_memfree(uid);
        if (!dn) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        userDN = dn;
        mvxlib_memfree(dn);
    }
    LDAP* groupLd = ld;
    std::string base = MVX_GROUP_SRCH_BASE;
    MVXLibEntry* meta = nullptr;
    // Evaluated after the user lookup because that may have cleared MVX_OP_MODE_SEARCH.
    bool local = MVX_OPERATION_MODE == 0 || TIER2_GROUP_SEARCH || MVX_OP_MODE_SEARCH == 0;
    if (!local) {
        if (!corporate_user_ld) return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        groupLd = corporate_user_ld;
        base = CORP_GROUP_SEARCH_BASE ? CORP_GROUP_SEARCH_BASE : "";
        // A configured meta-schema replaces the membership query, but only for corporate groups;
        // local ones have a fixed layout.
        if (PARTITION_INFO && PARTITION_INFO->isMetaSchemaConfigured > 0)
            meta = get_meta_data_information("QOJ_USER_GROUPS_SEARCH");
    }
    if (meta) {
        int rc = perform_custom_search(&groupLd, userDN.c_str(), meta, base.c_str(), result);
        mvxlib_mvxlibentry_free(meta);
        return ldapErrCode = rc;
    }
    // Local groups use uniquemember under either mechanism; member applies to corporate groups
    // under MVX_PAGING.
    bool unique = mechanism != MVX_PAGING || local;
    std::string f =
        std::string("(") + (unique ? "uniquemember" : "member") + "=" + filterEscape(userDN) + ")";
    int rc = qoj::search(groupLd, base.c_str(), LDAP_SCOPE_SUBTREE, f.c_str(),
                         MVXLIB_GROUP_ATTR_LIST, 0, result);
    return ldapErrCode = rc;
}

// Splits "(&(uid=ann)(groupCN=dev))" into the user id and the group.
static bool membershipParts(const char* text, std::string* uid, std::string* group)
{
    // Two characters are skipped to drop the leading "(&", so shorter text is refused first.
    if (!text || std::strlen(text) < 3) return false;
    std::string t = text + 2;
    size_t close = t.find(')');
    if (close == std::string::npos) return false;
    char* attribute = nullptr;
    // For the example above the part up to the first closing parenthesis is "(uid=ann"; the group
    // is taken from the whole text instead.
    char* u = getUIDFromFilter(t.substr(0, close).c_str(), &attribute);
    mvxlib_memfree(attribute);
    char* g = getGroupCN(text);
    // Both parts must be present and not empty. On false the outputs are left as they were.
    bool ok = u && *u && g && *g;
    if (ok) {
        *uid = u;
        *group = g;
    }
    mvxlib_memfree(u);
    mvxlib_memfree(g);
    return ok;
}

int free_custom_user_group_membership_res(void)
{
    freeResult(gMembershipRes);
    gMembershipEntry = nullptr;
    return 0;
}

// The group entry when it names the member; takes the group's DN.
static int searchMembership(LDAP* ld, char* groupDN, const std::string& memberFilter)
{
    // An unknown group is no error: the code is 0 and gMembershipEntry stays null, which lets the
    // cursor try the other kind of group.
    if (!groupDN) return ldapErrCode = 0;
    // A base read with the membership as filter, so an entry comes back only if the group names
    // the user. Its absence is seen in gMembershipEntry, not in the code.
    int rc = qoj::search(ld, groupDN, LDAP_SCOPE_BASE, memberFilter.c_str(), MVXLIB_GROUP_ATTR_LIST,
                         0, &gMembershipRes);
    mvxlib_memfree(groupDN);
    if (gMembershipRes) gMembershipEntry = ldap_first_entry(ld, gMembershipRes);
    return ldapErrCode = rc;
}

// Checks whether a user belongs to a group of the same directory. The result goes to
// gMembershipRes and not to the caller; the cursor picks it up from there.
int mvx_custom_user_group_membership_srch(LDAP* ld, const char* text)
{
    // Dropped before any check, so that a search that fails early does not leave the former answer
    // for the cursor.
    free_custom_user_group_membership_res();
    if (!ld) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    std::string uid, group;
    if (!membershipParts(text, &uid, &group)) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    bool corporate = MVX_OPERATION_MODE == 1;
    const char* base = corporate && PARTITION_INFO && PARTITION_INFO->primarySearchBaseSuffix
                           ? PARTITION_INFO->primarySearchBaseSuffix
                           : MVX_PEOPLE_SRCH_BASE;
    char* userDN = getDNFromUid(ld, uid.c_str(), base, nullptr);
    if (!userDN) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    std::string f = std::string("(") +
                    (corporate && mechanism == MVX_PAGING ? "member" : "uniquemember") + "=" +
                    filterEscape(userDN) + ")";
    mvxlib_memfree(userDN);
    char* groupDN = getDNFromGroupCN(ld, group.c_str(), nullptr);
    return searchMembership(ld, groupDN, f);
}

// Covers a corporate user in one of the product's own groups: the user's DN comes from the
// corporate directory, the group is read on ld. The outcome is again left in gMembershipRes and
// gMembershipEntry.
int mvx_custom_user_group_membership_standalone_grp_crp_usr_srch(LDAP* ld, const char* text)
{
    free_custom_user_group_membership_res();
    if (!text) return ldapErrCode = MVX_LDAPLIB_FILTER_ERROR;
    std::string uid, group;
    if (!membershipParts(text, &uid, &group)) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    if (!PARTITION_INFO) return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
    // Opened just to resolve the user and closed on both outcomes before the group is read.
    LDAP* corp = create_ldap_connection(PARTITION_INFO->host, PARTITION_INFO->port,
                                        PARTITION_INFO->adminDN, PARTITION_INFO->adminPassword);
    if (!corp) return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
    char* userDN =
        getDNFromUid(corp, uid.c_str(), PARTITION_INFO->primarySearchBaseSuffix, nullptr);
    qoj::close(corp);
    if (!userDN) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    std::string f = "(uniquemember=" + filterEscape(userDN) + ")";
    mvxlib_memfree(userDN);
    // The group part may already be a local DN, which is then used as it stands instead of being
    // looked up by cn.
    char* groupDN = is_filter_tier2_group_dn(group.c_str())
                        ? _mvxlib_dupString(group.c_str())
                        : getDNFromGroupCN(ld, group.c_str(), MVX_GROUP_SRCH_BASE);
    return searchMembership(ld, groupDN, f);
}

// Returns 0 with the corporate DN or 1 with the local one, so a name known to both directories
// counts as corporate. With 1 the DN can still be null, meaning that neither has the group. The DN
// belongs to the caller.
int is_standalone_group(LDAP* ld, const char* group, char** dn)
{
    *dn = nullptr;
    if (MVX_OPERATION_MODE == 1 && corporate_user_ld) {
        *dn = getDNFromGroupCN(corporate_user_ld, group, nullptr);
        if (*dn) return 0;
    }
    // The lookup runs with the local setting and puts the former value back, so asking about a
    // group does not end a corporate pass.
    int saved = MVX_OP_MODE_SEARCH;
    MVX_OP_MODE_SEARCH = 0;
    *dn = is_filter_tier2_group_dn(group) ? _mvxlib_dupString(group)
                                          : getDNFromGroupCN(ld, group, MVX_GROUP_SRCH_BASE);
    MVX_OP_MODE_SEARCH = saved;
    return 1;
}

// Prepares the member walk: clears what the last one left and loads the group's direct members.
// The result stays null because the cursor reads from the list, and an unknown group gives an
// empty walk with code 0.
int mvx_custom_group_members_search(LDAP* ld, const char* groupDN, LDAPMessage** result, int local)
{
    if (result) *result = nullptr;
    gMemberIndex = -1;
    clearNestedGroups();
    nested_groups_retrieved = 0;
    mvxlib_free_values(GLOBAL_KORVA_GROUPMEMBERS_LIST);
    GLOBAL_KORVA_GROUPMEMBERS_LIST = nullptr;
    if (!groupDN) return ldapErrCode = 0;
    GLOBAL_KORVA_GROUPMEMBERS_LIST =
        local ? memberList(mvx_ld, groupDN, true) : memberList(ld, groupDN, false);
    return ldapErrCode = 0;
}

// ---- dispatch ---------------------------------------------------------------------------------

int invoke_underlaying_search_mechanism(int type, LDAP* ld, const char* filter,
                                        LDAPMessage** result)
{
    *result = nullptr;
    if (!ld) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    LDAP* conn = mvx_ld;
    std::string peopleBase = MVX_PEOPLE_SRCH_BASE, groupBase = MVX_GROUP_SRCH_BASE;
    if (corporatePass()) {
        conn = corporate_user_ld;
        if (!conn) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        // Has to run before the two corporate bases are read below.
        populate_search_base();
        peopleBase = CORP_PEOPLE_SEARCH_BASE ? CORP_PEOPLE_SEARCH_BASE : "";
        groupBase = CORP_GROUP_SEARCH_BASE ? CORP_GROUP_SEARCH_BASE : "";
    }
    switch (type) {
    case MVX_PEOPLE_SEARCH:
        return mvx_custom_people_search(conn, peopleBase.c_str(), LDAP_SCOPE_SUBTREE, filter,
                                        MVXLIB_USER_ATTR_LIST, result);
    case MVX_GROUP_SEARCH:
        return mvx_custom_group_search(conn, groupBase.c_str(), LDAP_SCOPE_SUBTREE, filter,
                                       MVXLIB_GROUP_ATTR_LIST, result);
    case MVX_USER_GROUPS_SEARCH:
        if (!filter) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return mvx_custom_user_groups_search(conn, filter, result);
    case MVX_USER_GROUP_MEMBERSHIP_SEARCH: {
        if (!filter) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        if (!corporatePass()) return mvx_custom_user_group_membership_srch(conn, filter);
        LDAP* corp = PARTITION_INFO ? create_ldap_connection(
                                          PARTITION_INFO->host, PARTITION_INFO->port,
                                          PARTITION_INFO->adminDN, PARTITION_INFO->adminPassword)
                                    : nullptr;
        if (!corp) return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        int rc = mvx_custom_user_group_membership_srch(corp, filter);
        // The result is kept in gMembershipRes although its connection closes here; the cursor
        // later parses it with another handle.
        qoj::close(corp);
        return ldapErrCode = rc;
    }
    case MVX_GROUP_MEMBERS_SEARCH: {
        if (!filter) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        char* dn = nullptr;
        // Decides both the directory and the DN, so handle and DN passed on belong together.
        int local = is_standalone_group(mvx_ld, filter, &dn);
        int rc =
            mvx_custom_group_members_search(local ? mvx_ld : corporate_admin_ld, dn, result, local);
        mvxlib_memfree(dn);
        return rc;
    }
    default: return ldapErrCode;
    }
}

// Recognises filters on attributes of the local directory, which the corporate search is not sent.
// A name counts wherever it stands in the text and in any case.
int is_tier2_filter(const char* filter)
{
    if (!filter) return 0;
    const char* names[] = {"mvxKORVAUserId", "mvxKORVAUserAttribute", "mvxKORVAGroupId",
                           "mvxOSNTUserName", "mvxWindowsUserSystemName"};
    for (const char* n : names)
        if (qoj::icontains(filter, n)) return 1;
    return 0;
}

// Answers a filter on local attributes: the local entry is found first, and if it shadows a
// corporate one the search is repeated with the corporate DN as its text. Otherwise the filter
// runs on the local directory alone.
int perform_standalone_corporate_search(int type, const char* filter, LDAPMessage** result)
{
    *result = nullptr;
    const char* base = type == MVX_PEOPLE_SEARCH ? MVX_PEOPLE_SRCH_BASE : MVX_GROUP_SRCH_BASE;
    char* norm = nullptr;
    // A filter such as "mvxKORVAUserId=7" that is not accepted as complete is put in parentheses.
    std::string f =
        is_filter_ldap_complaint(filter, &norm) ? norm : std::string("(") + filter + ")";
    mvxlib_memfree(norm);
    static char* attrs[] = {const_cast<char*>("mvxCorporateDN"), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(mvx_ld, base, LDAP_SCOPE_SUBTREE, f.c_str(), attrs, 0, &res);
    std::string corpDN;
    LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr;
    if (e) corpDN = qoj::firstValue(mvx_ld, e, "mvxCorporateDN");
    if (res) ldap_msgfree(res);
    if (!corpDN.empty())
        return invoke_underlaying_search_mechanism(type, mvx_ld, corpDN.c_str(), result);
    // With both flags at 0 the dispatcher and the searches take their local branches. They are set
    // to 1 afterwards, not restored, so this function must be entered in operation mode 1.
    MVX_OPERATION_MODE = 0;
    MVX_OP_MODE_SEARCH = 0;
    int rc = invoke_underlaying_search_mechanism(type, mvx_ld, filter, result);
    MVX_OPERATION_MODE = 1;
    MVX_OP_MODE_SEARCH = 1;
    return rc;
}

// Called by the engine when a new search starts.
void qoj_reset_search_passes(void)
{
    // The chain has to live until here because the entries handed out by the local continuation
    // point into it.
    freeResult(gLocalPeopleRes);
    freeResult(tier2GroupRes);
    tier2GroupEntry = nullptr;
    TIER2_GROUP_SEARCH = 0;
    free_custom_user_group_membership_res();
    clearNestedGroups();
    gMemberIndex = -1;
    // A lost user connection counts for one search; the next one may try again.
    gUserLost = false;
}

// Runs the search in the corporate directory first and falls back to the local one when that fails
// or finds nothing. After a real corporate failure the return value is that of the local search,
// while ldapErrCode keeps the corporate code, so callers may see the two differ.
int qoj_run_directory_search(LDAP* session, const char* filter, int type, LDAPMessage** result)
{
    (void)session;
    if (MVX_OPERATION_MODE == 1 && is_tier2_filter(filter))
        return ldapErrCode = perform_standalone_corporate_search(type, filter, result);
    int rc = invoke_underlaying_search_mechanism(type, mvx_ld, filter, result);
    // An exceeded size limit still brings entries, so it is kept as an answer and does not cause a
    // fallback.
    if (MVX_OPERATION_MODE == 1 && rc != 0 && rc != MVX_LDAPLIB_SIZELIMIT_EXCEEDED) {
        if (rc != MVX_LDAPLIB_NO_SUCH_OBJECT)
            std::fprintf(stderr, "libqoj: corporate search failed with %d; local entries only\n",
                         rc);
        int corporateCode = rc;
        // Stays 0 if the local search succeeds, so the cursor walks the result on the local
        // connection; it goes back to 1 only when both searches failed.
        MVX_OP_MODE_SEARCH = 0;
        KORVA_STAR_SEARCH = 0;
        rc = invoke_underlaying_search_mechanism(type, mvx_ld, filter, result);
        if (rc != 0 && rc != MVX_LDAPLIB_SIZELIMIT_EXCEEDED) {
            MVX_OP_MODE_SEARCH = 1;
        } else if (corporateCode != MVX_LDAPLIB_NO_SUCH_OBJECT) {
            // A local-only answer after a real corporate failure says so.
            ldapErrCode = corporateCode;
            return rc;
        }
    }
    return ldapErrCode = rc;
}

// ---- cursors ------------------------------------------------------------------------------------

static LDAPMessage* record(LDAP* ld, LDAPMessage* position, MVXLibEntry** entry, bool complete)
{
    // With no position the walk is over and null goes back; with no record wanted the position is
    // returned unread.
    if (!position || !entry) return position;
    populate_mvxlibentry_entry(ld, entry, position);
    if (complete)
        check_and_populate_extended_information(mvx_ld, position, entry, current_search_type);
    return position;
}

// Continues a people walk in the local directory once the corporate entries have run out, and
// returns its first entry. Success leaves both flags at 0, so following steps move along this
// chain by the ordinary local path. If nothing is found, MVX_OP_MODE_SEARCH returns to 1.
static LDAPMessage* localContinuation(MVXLibEntry** entry)
{
    if (gUserLost) return nullptr;
    // Kept in a global because the returned entry is the caller's next cursor and points into this
    // chain.
    freeResult(gLocalPeopleRes);
    MVX_OP_MODE_SEARCH = 0;
    KORVA_STAR_SEARCH = 0;
    int rc = mvx_custom_people_search(mvx_ld, MVX_PEOPLE_SRCH_BASE, LDAP_SCOPE_SUBTREE,
                                      user_input_filter, MVXLIB_USER_ATTR_LIST, &gLocalPeopleRes);
    LDAPMessage* e =
        rc == 0 && gLocalPeopleRes ? ldap_first_entry(mvx_ld, gLocalPeopleRes) : nullptr;
    if (!e) {
        MVX_OP_MODE_SEARCH = 1;
        return nullptr;
    }
    return record(mvx_ld, e, entry, false);
}

// The local pass after a corporate group or user-groups walk: the product's
// own groups, one per call.
static LDAPMessage* localGroupPass(MVXLibEntry** entry, int (*search)(const char*, LDAPMessage**),
                                   const char* filter)
{
    if (gUserLost) return nullptr;
    // Set before the search because the user-groups search reads it to choose the local groups.
    TIER2_GROUP_SEARCH = 1;
    // No chain yet means that this is the first call of the pass: it searches and takes the first
    // entry. Later calls go on from tier2GroupEntry, whatever cursor the caller holds.
    if (!tier2GroupRes) {
        int rc = search(filter, &tier2GroupRes);
        if ((rc != 0 && rc != MVX_LDAPLIB_SIZELIMIT_EXCEEDED) || !tier2GroupRes) {
            TIER2_GROUP_SEARCH = 0;
            freeResult(tier2GroupRes);
            return nullptr;
        }
        tier2GroupEntry = ldap_first_entry(mvx_ld, tier2GroupRes);
    } else {
        tier2GroupEntry = tier2GroupEntry ? ldap_next_entry(mvx_ld, tier2GroupEntry) : nullptr;
    }
    if (!tier2GroupEntry) {
        // Closing the pass clears flag and chain together, so the next search starts with its
        // corporate walk.
        TIER2_GROUP_SEARCH = 0;
        freeResult(tier2GroupRes);
        return nullptr;
    }
    return record(mvx_ld, tier2GroupEntry, entry, false);
}

// Queries directly instead of through mvx_custom_group_search, which in a partition of type 2
// would load the configured group's list again.
static int localGroupSearch(const char* filter, LDAPMessage** result)
{
    char* f = nullptr;
    _setFilter(filter, MVX_GROUP_SEARCH, &f);
    int rc = qoj::search(mvx_ld, MVX_GROUP_SRCH_BASE, LDAP_SCOPE_SUBTREE, f, MVXLIB_GROUP_ATTR_LIST,
                         0, result);
    mvxlib_memfree(f);
    return rc;
}

static int localUserGroupsSearch(const char* filter, LDAPMessage** result)
{
    return mvx_custom_user_groups_search(mvx_ld, filter, result);
}

LDAPMessage* perform_standalone_group_search(const char* filter, MVXLibEntry** entry)
{
    return localGroupPass(entry, localGroupSearch, filter);
}

LDAPMessage* perform_standalone_user_groups_search(const char* filter, MVXLibEntry** entry)
{
    return localGroupPass(entry, localUserGroupsSearch, filter);
}

// A person of the users meta group, read by its DN with the caller's people
// filter.
int perform_korva_custom_user_search(LDAP** ld, const char* dn, LDAPMessage** res)
{
    if (res) *res = nullptr;
    if (!ld || !dn || !res) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    char* f = nullptr;
    // A lone star needs no filter of its own, since each DN already names a member.
    if (user_input_filter && strcasecmp(user_input_filter, "*") == 0)
        f = dup(personFilter());
    else if (mechanism == MVX_PAGING)
        _setFilterPaging(user_input_filter, MVX_PEOPLE_SEARCH, &f);
    else
        _setFilter(user_input_filter, MVX_PEOPLE_SEARCH, &f);
    // A base read with the caller's filter: a member that does not match gives an empty result,
    // which the list walk passes over. *ld may be a new handle afterwards.
    int rc = readRetrying(ld, dn, LDAP_SCOPE_BASE, f, MVXLIB_USER_ATTR_LIST, res);
    mvxlib_memfree(f);
    return rc;
}

// A group of the groups meta group, read by its DN with the caller's group
// filter.
int perform_korva_custom_group_search(LDAP** ld, const char* dn, LDAPMessage** res)
{
    if (res) *res = nullptr;
    if (!ld || !dn || !res) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    char* f = nullptr;
    if (user_input_filter && strcasecmp(user_input_filter, "cn=*") == 0)
        f = dup("(|(objectClass=group)(objectClass=groupOfUniqueNames))");
    else
        _setFilter(user_input_filter, MVX_GROUP_SEARCH, &f);
    int rc = readRetrying(ld, dn, LDAP_SCOPE_BASE, f, MVXLIB_GROUP_ATTR_LIST, res);
    mvxlib_memfree(f);
    return rc;
}

static LDAPMessage* dnListStep(MVXLibEntry** entry, bool people)
{
    // References to the globals, so that clearing the list here ends the walk for later calls as
    // well.
    char**& list = people ? GLOBAL_KORVA_USERDN_LIST : GLOBAL_KORVA_GROUPDN_LIST;
    int& index = people ? current_korva_user_dn_index : current_korva_group_dn_index;
    // Holds the entry returned last. It is freed at the start of the next step, so a returned
    // entry is valid just until then, and people and group walks share the one slot.
    static LDAPMessage* held = nullptr;
    freeResult(held);
    while (list) {
        ++index;
        // The null slot ends the list; it is released at once, and a further step finds no list
        // and returns null.
        if (!list[index]) {
            mvxlib_free_values(list);
            list = nullptr;
            return nullptr;
        }
        // Taken anew for each DN because the read before may have replaced the user's connection.
        LDAP* ld = corporate_user_ld;
        int rc = people ? perform_korva_custom_user_search(&ld, list[index], &held)
                        : perform_korva_custom_group_search(&ld, list[index], &held);
        if (rc == MVX_LDAPLIB_TIMEOUT || (rc != 0 && !corporate_user_ld)) {
            // A stalled directory costs one time-out, not one per DN; a user
            // who could not bind again reads nothing more.
            ldapErrCode = rc;
            mvxlib_free_values(list);
            list = nullptr;
            return nullptr;
        }
        LDAPMessage* e = held ? ldap_first_entry(ld, held) : nullptr;
        if (e) return record(ld, e, entry, true);
        // The DN is gone or does not match the caller's filter; the loop tries the next one
        // instead of ending the walk.
        freeResult(held);
    }
    return nullptr;
}

// Rewinds before stepping, so the same list can be walked from its start as long as it has not
// been used up.
LDAPMessage* get_first_entry_from_korva_dn_list(MVXLibEntry** entry, int type)
{
    if (type == MVX_PEOPLE_SEARCH)
        current_korva_user_dn_index = -1;
    else
        current_korva_group_dn_index = -1;
    return dnListStep(entry, type == MVX_PEOPLE_SEARCH);
}

LDAPMessage* get_next_entry_from_korva_dn_list(MVXLibEntry** entry, int type)
{
    return dnListStep(entry, type == MVX_PEOPLE_SEARCH);
}

// The product user carrying a Windows entry's product user id, appended to
// its record.
void mvxGetPeopleSearchEntries(MVXLibEntry** entry)
{
    if (!entry || !*entry) return;
    // Attribute 11 holds the product user id. Without it the record stays as the Windows entry
    // filled it.
    char** id = mvxlib_get_entry_vals(*entry, 11);
    if (id && id[0]) {
        std::string f = "mvxKORVAUserId=" + filterEscape(id[0]);
        LDAPMessage* res = nullptr;
        qoj::search(mvx_ld, MVX_PEOPLE_SRCH_BASE, LDAP_SCOPE_SUBTREE, f.c_str(),
                    MVXLIB_USER_ATTR_LIST, 0, &res);
        LDAPMessage* u = res ? ldap_first_entry(mvx_ld, res) : nullptr;
        if (u) {
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(mvx_ld, u, &ber); a;
                 a = ldap_next_attribute(mvx_ld, u, ber)) {
                // Each value list is added under the number its attribute name maps to; the name
                // itself is libldap's and is freed after use.
                qoj::appendRecord(entry, getMappedAttrId(a), a, qoj::values(mvx_ld, u, a));
                ldap_memfree(a);
            }
            if (ber) ber_free(ber, 0);
        }
        if (res) ldap_msgfree(res);
    }
    mvxlib_free_values(id);
}

LDAPMessage* mvxGetWinUserEntry(LDAP* session, MVXLibEntry** entry, LDAPMessage* position,
                                int first)
{
    (void)session;
    // On the first call position is the result chain, later it is the entry returned before.
    LDAPMessage* e = first ? ldap_first_entry(mvx_ld, position) : ldap_next_entry(mvx_ld, position);
    if (!e) return nullptr;
    populate_mvxlibentry_entry(mvx_ld, entry, e);
    mvxGetPeopleSearchEntries(entry);
    return e;
}

// The member walk: one person per call; groups among the members are read
// once the top group's list runs out.
static LDAPMessage* memberStep(MVXLibEntry** entry)
{
    // Keeps the returned person's entry alive until the next step, which frees it.
    static LDAPMessage* held = nullptr;
    freeResult(held);
    for (;;) {
        char** list = GLOBAL_KORVA_GROUPMEMBERS_LIST;
        if (list) {
            // The index moves before the read, so -1 starts at slot 0 and the null slot ends the
            // list.
            while (list[++gMemberIndex]) {
                char* dn = list[gMemberIndex];
                // Each member starts on the corporate connection; a local
                // fallback holds for that member only.
                LDAP* ld =
                    MVX_OPERATION_MODE == 1 && corporate_admin_ld ? corporate_admin_ld : mvx_ld;
                int rc = readRetrying(&ld, dn, LDAP_SCOPE_BASE, kPagingPerson,
                                      MVXLIB_USER_ATTR_LIST, &held);
                if (rc == MVX_LDAPLIB_TIMEOUT) {
                    // A stalled directory costs one time-out, not one per member.
                    ldapErrCode = rc;
                    mvxlib_free_values(GLOBAL_KORVA_GROUPMEMBERS_LIST);
                    GLOBAL_KORVA_GROUPMEMBERS_LIST = nullptr;
                    clearNestedGroups();
                    nested_groups_retrieved = 1;
                    return nullptr;
                }
                // Members may come from either directory, so a DN the corporate one does not
                // deliver is tried locally. A lost server is left out: it says nothing about where
                // the member lives.
                if (rc != 0 && MVX_OPERATION_MODE == 1 && ld != mvx_ld && !retryable(rc)) {
                    ld = mvx_ld;
                    rc = qoj::search(ld, dn, LDAP_SCOPE_BASE, kPagingPerson, MVXLIB_USER_ATTR_LIST,
                                     0, &held);
                }
                LDAPMessage* e = held ? ldap_first_entry(ld, held) : nullptr;
                if (e) {
                    populate_mvxlibentry_entry(ld, entry, e);
                    // People read locally already come from the product's directory and need no
                    // shadow.
                    if (ld != mvx_ld)
                        check_and_populate_extended_information(mvx_ld, e, entry,
                                                                MVX_GROUP_MEMBERS_SEARCH);
                    mvxlib_memfree(list[gMemberIndex]);
                    // Slots of persons are taken out; what is left are groups.
                    for (int i = gMemberIndex; list[i]; ++i) list[i] = list[i + 1];
                    // The following member has moved into this slot, so without the step back it
                    // would be skipped.
                    --gMemberIndex;
                    return e;
                }
                freeResult(held);
            }
        }
        if (!nested_groups_retrieved) {
            nested_groups_retrieved = 1;
            // What is left of the top group's list are its nested groups.
            clearNestedGroups();
            // The list changes owner here; the old name is cleared at once so that the release
            // below does not free it.
            NESTED_GROUP_LIST = GLOBAL_KORVA_GROUPMEMBERS_LIST;
            GLOBAL_KORVA_GROUPMEMBERS_LIST = nullptr;
        }
        mvxlib_free_values(GLOBAL_KORVA_GROUPMEMBERS_LIST);
        GLOBAL_KORVA_GROUPMEMBERS_LIST = nullptr;
        // With no nested group left the walk ends. Otherwise the next group's members become the
        // current list and the loop starts over; a group without members gives null and leads
        // straight to the next one.
        if (!NESTED_GROUP_LIST || !NESTED_GROUP_LIST[++gNestedIndex]) return nullptr;
        LDAP* ld = MVX_OPERATION_MODE == 1 && corporate_admin_ld ? corporate_admin_ld : mvx_ld;
        GLOBAL_KORVA_GROUPMEMBERS_LIST =
            memberList(ld, NESTED_GROUP_LIST[gNestedIndex], ld == mvx_ld);
        // The new list is read from its first slot.
        gMemberIndex = -1;
    }
}

// The handle is not used: memberStep chooses a connection for each member itself.
LDAPMessage* custom_group_members_get_first_entry(LDAP* ld, MVXLibEntry** entry)
{
    (void)ld;
    gMemberIndex = -1;
    return memberStep(entry);
}

LDAPMessage* custom_group_members_get_next_entry(LDAP* ld, MVXLibEntry** entry)
{
    (void)ld;
    return memberStep(entry);
}

LDAPMessage* custom_user_group_membership_first_entry(MVXLibEntry** entry)
{
    if (!gMembershipEntry) return nullptr;
    // Uses whichever handle is at hand, since the connection this result came on may already be
    // closed.
    return record(parseHandle(), gMembershipEntry, entry, MVX_OPERATION_MODE == 1);
}

LDAPMessage* custom_user_group_membership_standalone_grp_crp_usr_first_entry(MVXLibEntry** entry)
{
    // The second membership search runs from the cursor and replaces the first one's empty result,
    // hence the use of the original filter text.
    mvx_custom_user_group_membership_standalone_grp_crp_usr_srch(mvx_ld, user_input_filter);
    if (!gMembershipEntry) return nullptr;
    return record(mvx_ld, gMembershipEntry, entry, false);
}

// One cursor step of types 5001 to 5005: the first entry of the search, or
// the one after the cursor.
static LDAPMessage* directoryStep(LDAP* session, MVXLibEntry** entry, LDAPMessage* handle,
                                  bool first)
{
    bool corporate = MVX_OPERATION_MODE == 1;
    // The handle means two things: the result chain on the first call and the previous entry
    // afterwards. Null, as list-based searches leave it, gives no entry.
    auto step = [first, handle](LDAP* ld) -> LDAPMessage* {
        if (!handle) return nullptr;
        return first ? ldap_first_entry(ld, handle) : ldap_next_entry(ld, handle);
    };
    switch (current_search_type) {
    case MVX_PEOPLE_SEARCH: {
        if (MVX_WIN_USER_SEARCH)
            return handle ? mvxGetWinUserEntry(session, entry, handle, first) : nullptr;
        if (KORVA_STAR_SEARCH) {
            LDAPMessage* e = first ? get_first_entry_from_korva_dn_list(entry, MVX_PEOPLE_SEARCH)
                                   : get_next_entry_from_korva_dn_list(entry, MVX_PEOPLE_SEARCH);
            // A successful continuation has cleared KORVA_STAR_SEARCH, so the next step takes the
            // plain local branch below.
            return e ? e : localContinuation(entry);
        }
        if (corporatePass()) {
            LDAPMessage* e = step(parseHandle());
            if (e) return record(corporate_user_ld, e, entry, true);
            // An empty first step does not continue locally, because the search itself already
            // fell back when the corporate directory found nobody. After at least one corporate
            // person the local ones follow.
            return first ? nullptr : localContinuation(entry);
        }
        LDAPMessage* e = step(mvx_ld);
        // A local search without entries is over, so the flag goes back for the next search.
        if (!e && first && corporate) MVX_OP_MODE_SEARCH = 1;
        return record(mvx_ld, e, entry, false);
    }
    case MVX_GROUP_SEARCH:
    case MVX_USER_GROUPS_SEARCH: {
        bool groups = current_search_type == MVX_GROUP_SEARCH;
        auto localPass = [&]() {
            return groups ? perform_standalone_group_search(user_input_filter, entry)
                          : perform_standalone_user_groups_search(user_input_filter, entry);
        };
        if (groups && KORVA_STAR_SEARCH) {
            // Once the local groups have begun the list must not be consulted again, or the walk
            // would start over.
            if (TIER2_GROUP_SEARCH) return localPass();
            LDAPMessage* e = first ? get_first_entry_from_korva_dn_list(entry, MVX_GROUP_SEARCH)
                                   : get_next_entry_from_korva_dn_list(entry, MVX_GROUP_SEARCH);
            return e ? e : localPass();
        }
        if (corporate && MVX_OP_MODE_SEARCH == 1) {
            if (TIER2_GROUP_SEARCH) return localPass();
            LDAPMessage* e = step(parseHandle());
            if (e) return record(corporate_user_ld, e, entry, true);
            // Reached on the first step as well, so the product's groups are returned even when no
            // corporate group matched.
            return localPass();
        }
        return record(mvx_ld, step(mvx_ld), entry, false);
    }
    case MVX_USER_GROUP_MEMBERSHIP_SEARCH: {
        // A membership search has at most one entry, so a second step ends it and releases the
        // result.
        if (!first) {
            free_custom_user_group_membership_res();
            return nullptr;
        }
        LDAPMessage* e = custom_user_group_membership_first_entry(entry);
        // The corporate check found no such membership; the user may still belong to one of the
        // product's own groups.
        if (!e && corporate)
            e = custom_user_group_membership_standalone_grp_crp_usr_first_entry(entry);
        return e;
    }
    case MVX_GROUP_MEMBERS_SEARCH:
        return first ? custom_group_members_get_first_entry(mvx_ld, entry)
                     : custom_group_members_get_next_entry(mvx_ld, entry);
    default: return nullptr;
    }
}

// ---- called by nothing ------------------------------------------------------------------------

MVXLibEntry* get_first_entry_for_corporate_group_srch(LDAP* ld)
{
    if (!ld) return nullptr;
    LDAPMessage* res = nullptr;
    localGroupSearch(user_input_filter, &res);
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr;
    if (e) populate_mvxlibentry_entry(mvx_ld, &entry, e);
    // The record is returned after the chain is freed, and the caller owns it.
    freeResult(res);
    return entry;
}

MVXLibEntry* get_first_entry_for_corporate_user_groups_srch(LDAP* ld, LDAPMessage* result)
{
    // Reads the result only if the last operation left no error code. The chain stays with the
    // caller.
    if (!ld || !result || ldapErrCode != 0) return nullptr;
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = ldap_first_entry(ld, result);
    if (e) populate_mvxlibentry_entry(ld, &entry, e);
    return entry;
}

static GROUP_DN_NODE* gGroupDNs = nullptr;

// Adds a copy of the DN at the end of the list and returns its node, which the list still owns.
// Duplicates are kept.
GROUP_DN_NODE* append_to_groupDN_list(const char* dn)
{
    if (!dn) return nullptr;
    GROUP_DN_NODE* node = new GROUP_DN_NODE{dup(dn), nullptr};
    GROUP_DN_NODE** at = &gGroupDNs;
    while (*at) at = &(*at)->next;
    *at = node;
    return node;
}

GROUP_DN_NODE* get_head_of_list(void) { return gGroupDNs; }

int delete_from_linked_list(const char* dn)
{
    // Walks the links rather than the nodes, so removing the head needs no special case.
    for (GROUP_DN_NODE** at = &gGroupDNs; dn && *at; at = &(*at)->next) {
        if (std::strcmp((*at)->dn, dn) != 0) continue;
        GROUP_DN_NODE* gone = *at;
        *at = gone->next;
        // After this the argument may be gone as well, because clear_group_dn_list passes the
        // node's own string; it is not read again.
        mvxlib_memfree(gone->dn);
        delete gone;
        return 1;
    }
    return 0;
}

// Passing the head's own DN matches the head at once, so each round removes one node and the loop
// ends.
void clear_group_dn_list(void)
{
    while (gGroupDNs) delete_from_linked_list(gGroupDNs->dn);
}

// Takes the result chain of the search, which may be null for searches whose entries come from a
// list or from kept state.
LDAPMessage* qoj_first_directory_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* result)
{
    return directoryStep(session, entry, result, true);
}

// Takes the entry returned by the previous step. Walks that keep their own position, such as
// members and local groups, do not look at it.
LDAPMessage* qoj_next_directory_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* cursor)
{
    return directoryStep(session, entry, cursor, false);
}

}  // extern "C"
