// Entries as the library hands them out: the attribute table, building an
// entry from a result, the records the builder adds (DN, roles, reachable
// databases), the local records and the group shadow lookup.

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "directory/qoj_internal.h"

using qoj::dup;

namespace {

// Maps directory attribute names to numeric ids and builds entries as lists of records carrying
// those ids. populate_mvxlibentry_entry takes over a result's attributes, then adds a DN if none
// came, roles for some search types, and the databases those roles grant, so each step reads what
// the earlier ones left. The local and extended-attribute builders add to an entry that already
// holds at least one record. Values are read back by id through mvxlib_get_entry_vals, which in
// operation mode 1 can answer a request for the uid from the partition's logon attribute.
struct AttrRow {
    // Ids need not be consecutive (9 has no row), so lookups scan the table instead of indexing
    // it.
    uint32_t id;
    // Up to three spellings that share the id; slots a row leaves out are null and the name search
    // skips them.
    const char* names[3];
    // The one name getAttrNameFromID gives back for the id, whichever spelling was read; null
    // makes that function return NULL.
    const char* modifyName;
};

// Names compare ignoring case: directories return their schema's spelling.
const AttrRow kAttributes[] = {
    {0, {"entrydn", "distinguishedName", "dn"}, "entrydn"},
    {1, {"cn"}, "cn"},
    {2, {"sn"}, "sn"},
    {3, {"uid"}, nullptr},
    {4, {"description"}, "description"},
    {5, {"telephonenumber", "otherTelephone"}, "telephonenumber"},
    {6, {"mail"}, "mail"},
    {7, {"facsimiletelephonenumber"}, "facsimiletelephonenumber"},
    {8, {"qojKORVAGroupAttribute"}, "qojKORVAGroupAttribute"},
    {10, {"uniquemember", "member"}, nullptr},
    {11, {"mvxKORVAUserId", "mvxKORVAGroupId"}, "mvxKORVAUserId"},
    {12, {"mvxKORVAUserAttribute"}, "mvxKORVAUserAttribute"},
    {13, {"mvxCorporateDN"}, "mvxCorporateDN"},
    {14, {"mvxOSNTUserName"}, "mvxOSNTUserName"},
    {15, {"mvxOSPosixUserName"}, "mvxOSPosixUserName"},
    {16, {"mvxPELMORAUserName"}, "mvxPELMORAUserName"},
    {17, {"mvxUserState"}, "mvxUserState"},
    {18, {"objectclass"}, "objectclass"},
    {19, {"nsRoleDN"}, "nsRoleDN"},
    {20, {"mvxJFBToolOID"}, "mvxJFBToolOID"},
    {21, {"mvxExtendedJFBAttribute"}, "mvxExtendedJFBAttribute"},
    {22, {"mvxFullyQualifiedObjectId"}, "mvxFullyQualifiedObjectId"},
    {30, {"mvxBaseURL"}, "mvxBaseURL"},
    {31, {"mvxApplicationServerFacilityType"}, "mvxApplicationServerFacilityType"},
    {32, {"mvxApplicationServerFacilityStatus"}, "mvxApplicationServerFacilityStatus"},
    {38, {"sAMAccountName"}, nullptr},
    {40, {"accessibleDatabases"}, nullptr},
    {41, {"mvxChangePassword"}, "mvxChangePassword"},
    {42, {"mvxpasswordmaxrepeatedchars"}, "mvxpasswordmaxrepeatedchars"},
    {43, {"pwdMinLength"}, "pwdMinLength"},
    {45, {"pwdInHistory"}, "pwdInHistory"},
    {46, {"pwdMaxFailure"}, "pwdMaxFailure"},
    {47, {"mvxpasswordMinAlphaChars"}, "mvxpasswordMinAlphaChars"},
    {48, {"postalAddress", "streetAddress", "street"}, "postalAddress"},
    {49, {"mvxpasswordMinDiffChars"}, "mvxpasswordMinDiffChars"},
    {50, {"pwdLockoutDuration"}, "pwdLockoutDuration"},
    {51, {"pwdlockout"}, "pwdlockout"},
    {52, {"mvxpasswordminnumbers"}, "mvxpasswordminnumbers"},
    {53, {"mvxpasswordminsymbols"}, "mvxpasswordminsymbols"},
    {64, {"mvxRadius2FactorAuthenticationRequired"}, nullptr},
    {65, {"mvxDB2FactorAuthenticationPrompt"}, nullptr},
    {66, {"mvxDBRestrictCmdLinePwd"}, nullptr},
    {67, {"mvxRadiusUserName"}, nullptr},
    {68, {"mvxUserMayUseCmdLinePwd"}, nullptr},
    {69, {"mvxSystemLogin2FactorAuthenticationRequired"}, nullptr},
    {70, {"mvxWindowsUserSID"}, "mvxWindowsUserSID"},
    {71, {"mvxWindowsUserSystemName"}, "mvxWindowsUserSystemName"},
    {72, {"mvxWindowsUserDomainName"}, "mvxWindowsUserDomainName"},
    {73, {"objectsid"}, nullptr},
    {74, {"qojSearchFilterMetaData"}, nullptr},
    {75, {"qojObjectClassMetaData"}, nullptr},
    {76, {"qojSearchBaseMetaData"}, nullptr},
    {77, {"qojKorvaGroupForGroups"}, nullptr},
    {78, {"qojKorvaGroupForUsers"}, nullptr},
};

// External relationship attributes, ids 100 to 126.
const char* const kErNames[] = {
    "qojEndId",
    "qojEndRuleType",
    "qojEndRuleValue",
    "qojEndDescription",
    "qojRelationshipTypeId",
    "qojRelationshipTypeName",
    "qojEndIdA",
    "qojEndIdB",
    "mvxExternalObjectURN",
    "mvxExternalObjectContext",
    "mvxExternalObjectDescription",
    "qojExtObjectAUUID",
    "qojExtObjectBUUID",
    "qojRelationshipDescription",
    "qojRelationshipMarkedForDelete",
    "qojExtObjectAContext",
    "qojExtObjectBContext",
    "qojExtObjectAURN",
    "qojExtObjectBURN",
    "qojExtObjectARepId",
    "qojExtObjectBRepId",
    "qojEndARuleValues",
    "qojEndBRuleValues",
    "qojProtocol",
    "qojInitialQueryString",
    "mvxHostName",
    "mvxPortNumber",
};
// An id is this value plus the name's position in kErNames, so inserting or reordering names there
// changes the ids after that point and breaks the case labels that select by id.
const int kErFirst = 100;
const int kErCount = sizeof kErNames / sizeof kErNames[0];

}  // namespace

extern "C" {

int user_uuid_generation_flag = 1;

// Returns 100 plus the name's index, ignoring case: "qojEndRuleValue" stands at index 2 and gives
// 102. A null or unknown name gives -1.
int get_mapped_er_attribute_id(const char* name)
{
    if (!name) return -1;
    for (int i = 0; i < kErCount; ++i)
        if (strcasecmp(name, kErNames[i]) == 0) return kErFirst + i;
    return -1;
}

// Only the ids listed here have a name to give back; another id in the range, such as 105, yields
// NULL although the name lookup knows it. The result is a counted copy.
char* get_external_relationship_attribute_name_from_id(int id)
{
    switch (id) {
    case 102:
    case 103:
    case 109:
    case 110:
    case 114:
    case 121:
    case 122: return dup(kErNames[id - kErFirst]);
    default: return nullptr;
    }
}

// Tries the main table first and the relationship names second. A name in neither comes back as -1
// cast to unsigned, 4294967295, which mvxlib_get_entry_vals tests for; a null name gives the
// invalid-input code instead.
uint32_t getMappedAttrId(const char* name)
{
    if (!name) return MVX_LDAPLIB_INVALID_INPUT;
    for (const AttrRow& row : kAttributes)
        for (const char* n : row.names)
            if (n && strcasecmp(name, n) == 0) return row.id;
    return static_cast<uint32_t>(get_mapped_er_attribute_id(name));
}

// The reverse of getMappedAttrId, but not for every id: 5 gives "telephonenumber" even if the
// value was read as "otherTelephone", and 3 gives NULL because its row has no modifyName. A
// non-null result is a counted copy.
char* getAttrNameFromID(int attributeId)
{
    // A matching row ends the search even when its modifyName is null, so the relationship range
    // is tried only for ids absent from the table.
    for (const AttrRow& row : kAttributes)
        if (static_cast<int>(row.id) == attributeId)
            return row.modifyName ? dup(row.modifyName) : nullptr;
    if (attributeId >= kErFirst && attributeId < kErFirst + kErCount)
        return get_external_relationship_attribute_name_from_id(attributeId);
    return nullptr;
}

// Stores the value as given, without reducing it to 0 or 1, and returns the same value.
int mvxlib_set_user_uuid_generation_flag(int flag)
{
    user_uuid_generation_flag = flag;
    return flag;
}

int mvxlib_get_user_uuid_generation_flag(void) { return user_uuid_generation_flag; }

// Walks the record list up to its null terminator; an entry without a list counts as not having
// the id.
static bool hasId(MVXLibEntry* e, uint32_t id)
{
    if (!e || !e->attributes) return false;
    for (MVXLibEntryAttribute** r = e->attributes; *r; ++r)
        if ((*r)->attributeId == id) return true;
    return false;
}

// Works from the role records (id 19) already in the entry, so it has to run after they are
// appended. The value array passes to the entry and must not be freed here.
static void appendAccessibleDatabases(LDAP* ld, MVXLibEntry** entry)
{
    char** dbs = getDatabaseAccessibleToUser(*entry, ld);
    if (dbs) qoj::appendRecordArray(entry, 40, "accessibleDatabases", dbs);
}

// Creates the entry when *entry is null and otherwise extends the one passed in. The message is
// only read, so the caller still owns the result chain.
void populate_mvxlibentry_entry(LDAP* ld, MVXLibEntry** entry, LDAPMessage* position)
{
    if (!entry || !ld || !position) return;
    if (!*entry) *entry = qoj::newEntry();
    qoj::appendAttributes(ld, entry, position);
    std::string dn = qoj::entryDN(ld, position);
    // The directory may have returned the DN as an attribute, such as distinguishedName, which
    // maps to id 0 too; the check keeps a second DN record out.
    if (!hasId(*entry, 0)) qoj::appendRecord(entry, 0, "dn", {dn});
    // Looking up roles costs a further search for each entry, so it is limited to the search types
    // that return people.
    if (current_search_type == MVX_PEOPLE_SEARCH ||
        current_search_type == MVX_GROUP_MEMBERS_SEARCH) {
        char** roles = getRolesOfUser(ld, dn.c_str());
        if (roles) qoj::appendRecordArray(entry, 19, "nsRoleDN", roles);
    }
    appendAccessibleDatabases(ld, entry);
}

// Finds the roles that list this DN as a member and returns their DNs, or NULL when there are none
// or the search left no result.
char** getRolesOfUser(LDAP* ld, const char* dn)
{
    if (!ld || !dn) return nullptr;
    // The DN is escaped because characters such as parentheses or a backslash in it would
    // otherwise change the filter's structure.
    std::string f = "(&(objectclass=sarnovalRole)(member=" + qoj::filterEscape(dn) + "))";
    // Only the DNs of the matches are used, so the server is asked to send no attributes.
    static char* noAttrs[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(ld, MVX_GROUP_SRCH_BASE, LDAP_SCOPE_SUBTREE, f.c_str(), noAttrs, 0, &res);
    if (!res) return nullptr;
    std::vector<std::string> roles;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e))
        roles.push_back(qoj::entryDN(ld, e));
    // The DNs were copied into strings in the loop, so the chain can go before the array is built.
    ldap_msgfree(res);
    return roles.empty() ? nullptr : qoj::dupArray(roles);
}

// The database a role grants as a counted copy; NULL when it grants none.
char* get_databaseId_from_role(LDAP* ld, const char* role)
{
    if (!ld || !role) return nullptr;
    static char* attrs[] = {const_cast<char*>("mvxKORVADatabaseId"), nullptr};
    LDAPMessage* res = nullptr;
    // The role's own DN is the search base, and the filter demands both object classes, so a role
    // lacking either grants no database.
    qoj::search(ld, role, LDAP_SCOPE_SUBTREE,
                "(&(objectclass=accessrole)(objectclass=sarnovalrole))", attrs, 0, &res);
    if (!res) return nullptr;
    LDAPMessage* e = ldap_first_entry(ld, res);
    bool found = false;
    std::string id;
    // The found flag, not the text, decides the result; only the first entry and its first value
    // count.
    if (e) id = qoj::firstValue(ld, e, "mvxKORVADatabaseId", &found);
    ldap_msgfree(res);
    return found ? dup(id) : nullptr;
}

// Runs one search per role and keeps the ids in role order; roles without a database are skipped,
// and two roles granting the same database list it twice.
char** getDatabaseAccessibleToUser(MVXLibEntry* entry, LDAP* ld)
{
    if (!entry || !ld) return nullptr;
    char** roles = mvxlib_get_entry_vals(entry, 19);
    if (!roles) return nullptr;
    std::vector<std::string> ids;
    for (char** r = roles; *r; ++r) {
        char* id = get_databaseId_from_role(ld, *r);
        if (id) ids.push_back(id);
        mvxlib_memfree(id);
    }
    mvxlib_free_values(roles);
    return ids.empty() ? nullptr : qoj::dupArray(ids);
}

// Adds the product's own data to an entry that must already hold a record. Null strings are stored
// as empty values, so the id 11, sn and uid records are appended in every successful call.
int populate_local_attrs(LDAP* ld, MVXLibEntry** entry, const char* userId, const char* surname,
                         const char* productUserId)
{
    if (!ld || !entry || !*entry || !(*entry)->attributes || !(*entry)->attributes[0])
        return MVX_LDAPLIB_INVALID_INPUT;
    std::string uid = userId ? userId : "";
    qoj::appendRecord(entry, 11, "mvxKORVAUserId", {productUserId ? productUserId : ""});
    qoj::appendRecord(entry, 2, "sn", {surname ? surname : ""});
    qoj::appendRecord(entry, 3, "uid", {uid});
    // A user id with a space or comma gets no id 16 record: "jdoe" adds four records in all, "doe,
    // john" only three.
    if (uid.find(' ') == std::string::npos && uid.find(',') == std::string::npos)
        qoj::appendRecord(entry, 16, "mvxPelmoraUserName", {uid});
    return 0;
}

int populate_group_attrs_local(LDAP* ld, MVXLibEntry** entry, const char* groupName,
                               const char* productGroupId)
{
    (void)groupName;
    if (!ld || !entry || !*entry || !(*entry)->attributes || !(*entry)->attributes[0])
        return MVX_LDAPLIB_INVALID_INPUT;
    // The group's id is stored under the same number, 11, as a user's; only the record name tells
    // them apart.
    qoj::appendRecord(entry, 11, "mvxKORVAGroupId", {productGroupId ? productGroupId : ""});
    return 0;
}

// Looks up the person whose mvxCorporateDN holds the given DN and appends that entry's attributes
// to the caller's entry, which must already hold a record.
int populate_libentry_extended_attributes(LDAP* ld, const char* corporateDN, MVXLibEntry** entry)
{
    if (!ld || !corporateDN || !entry || !*entry || !(*entry)->attributes ||
        !(*entry)->attributes[0])
        return MVX_LDAPLIB_INVALID_INPUT;
    std::string f = "mvxCorporateDN=" + qoj::filterEscape(corporateDN);
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, MVX_PEOPLE_SRCH_BASE, LDAP_SCOPE_SUBTREE, f.c_str(),
                         MVXLIB_USER_ATTR_LIST, 0, &res);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        // An empty result is still an allocated chain and needs freeing; the handle's last mapped
        // code is then the return value.
        ldap_msgfree(res);
        return qoj::lastCode(ld);
    }
    qoj::appendAttributes(ld, entry, e);
    ldap_msgfree(res);
    // Comes last because the attributes just appended may include the roles it reads.
    appendAccessibleDatabases(ld, entry);
    return 0;
}

// Returns 1 when a group entry refers to this corporate DN, after appending its attributes to
// *entry, and 0 when the search ran but matched nothing. A search that left no result returns its
// own code.
int group_dn_exists_in_tier2(LDAP* ld, const char* corporateDN, MVXLibEntry** entry)
{
    if (!ld || !corporateDN || !entry) return MVX_LDAPLIB_INVALID_INPUT;
    std::string f =
        "(&(objectclass=sarnovalgroup)(mvxCorporateDN=" + qoj::filterEscape(corporateDN) + "))";
    LDAPMessage* res = nullptr;
    int rc = qoj::search(ld, MVXLIB_ROOT_SUFFIX, LDAP_SCOPE_SUBTREE, f.c_str(),
                         MVXLIB_GROUP_ATTR_LIST, 0, &res);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    if (!e) {
        ldap_msgfree(res);
        return 0;
    }
    // The message points into the chain, so its attributes are taken over before the chain is
    // freed.
    qoj::appendAttributes(ld, entry, e);
    ldap_msgfree(res);
    return 1;
}

// Looks for the class sarnovalgroup, ignoring case, among the objectclass values (id 18), going on
// to later records with that id if the first does not have it.
int is_group_local_group(MVXLibEntry* entry)
{
    if (!entry || !entry->attributes) return 0;
    for (MVXLibEntryAttribute** r = entry->attributes; *r; ++r) {
        if ((*r)->attributeId != 18) continue;
        for (char** v = (*r)->values; v && *v; ++v)
            if (strcasecmp(*v, "sarnovalgroup") == 0) return 1;
    }
    return 0;
}

// Composes the DN without asking the directory, so a result does not show that the user exists.
// Escaping keeps a comma in the id from starting a new DN component.
char* get_standalone_dn_from_uid(const char* userId)
{
    if (!userId) return nullptr;
    return dup("uid=" + qoj::dnEscape(userId) + "," + MVX_PEOPLE_SRCH_BASE);
}

char* mvxlib_get_user_dn(const char* userId) { return get_standalone_dn_from_uid(userId); }

char* get_standalone_groupDN_from_cn(const char* groupName)
{
    if (!groupName) return nullptr;
    return dup("cn=" + qoj::dnEscape(groupName) + ",ou=Groups," + MVXLIB_ROOT_SUFFIX);
}

// Gives a filter-escaped counted copy of the DN, not a yes or no answer.
char* dn_contains_backslash(const char* dn) { return dn ? dup(qoj::filterEscape(dn)) : nullptr; }

// Returns the values of the first record that has the id and a value list. An entry without
// records sets ldapErrCode and yields NULL; the callers here release the array with
// mvxlib_free_values.
char** mvxlib_get_entry_vals(MVXLibEntry* entry, int attributeId)
{
    if (!entry || !entry->attributes || !entry->attributes[0]) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    auto find = [entry](uint32_t id) -> char** {
        for (MVXLibEntryAttribute** r = entry->attributes; *r; ++r)
            if ((*r)->attributeId == id && (*r)->values) return (*r)->values;
        return nullptr;
    };
    uint32_t id = static_cast<uint32_t>(attributeId);
    // In this mode the uid may live in another attribute. A logon attribute of "uid" reads record
    // 3 directly; an entry with a corporate DN (13) uses the logon attribute alone; any other
    // entry prefers its uid and falls back to the logon attribute.
    if (MVX_OPERATION_MODE == 1 && id == 3 && PARTITION_INFO && PARTITION_INFO->logonAttribute) {
        const char* logon = PARTITION_INFO->logonAttribute;
        // An attribute without an id of its own is found by its name.
        auto findLogon = [entry, logon]() -> char** {
            // Unmapped attributes all share the id -1, so matching on it could return another
            // attribute's values. A logon attribute of "mail" is matched by id 6, while one
            // missing from both tables is compared by name.
            uint32_t logonId = getMappedAttrId(logon);
            for (MVXLibEntryAttribute** r = entry->attributes; *r; ++r)
                if ((*r)->values && (logonId != static_cast<uint32_t>(-1)
                                         ? (*r)->attributeId == logonId
                                         : strcasecmp((*r)->attributeName, logon) == 0))
                    return (*r)->values;
            return nullptr;
        };
        if (strcasecmp(logon, "uid") == 0) return mvxlib_duparray(find(3));
        if (find(13)) return mvxlib_duparray(findLogon());
        char** uid = find(3);
        return mvxlib_duparray(uid ? uid : findLogon());
    }
    return mvxlib_duparray(find(id));
}

}  // extern "C"
