// The search engine's entry points and cursors, the application registry
// (servers, facilities, product databases) and its searches 5006 and 5007.

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "directory/qoj_internal.h"

using qoj::dup;
using qoj::filterEscape;
using qoj::lower;

namespace qoj {
LDAPMessage* searchResult = nullptr;
}

extern "C" {

void qoj_reset_search_passes(void);
int qoj_run_directory_search(LDAP* session, const char* filter, int type, LDAPMessage** result);
LDAPMessage* qoj_first_directory_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* result);
LDAPMessage* qoj_next_directory_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* cursor);

// Written by mvxlib_search_ext_s and read by mvxlib_first_entry and mvxlib_next_entry to pick the
// matching cursor.
int current_search_type = MVX_PEOPLE_SEARCH;
// A private copy of the latest search's filter, replaced at the start of the next search.
char* user_input_filter = nullptr;
int KORVA_STAR_SEARCH = 0;
extern int MVX_WIN_USER_SEARCH;
// These three lists belong to the current search; mvxlib_search_ext_s frees them and sets them to
// null before the next one.
char** GLOBAL_KORVA_USERDN_LIST = nullptr;
char** GLOBAL_KORVA_GROUPDN_LIST = nullptr;
char** GLOBAL_KORVA_GROUPMEMBERS_LIST = nullptr;

#define QOJ_S(x) const_cast<char*>(x)

// Names the attributes a search asks for; one left out does not come back.
// does_user_exist_in_corporate relies on this list for the surname and the logon attribute, so a
// configured logon name must appear here.
char* MVXLIB_USER_ATTR_LIST[] = {QOJ_S("cn"),
                                 QOJ_S("uid"),
                                 QOJ_S("sn"),
                                 QOJ_S("description"),
                                 QOJ_S("dn"),
                                 QOJ_S("distinguishedName"),
                                 QOJ_S("telephonenumber"),
                                 QOJ_S("telephoneNumber"),
                                 QOJ_S("otherTelephone"),
                                 QOJ_S("mail"),
                                 QOJ_S("facsimiletelephonenumber"),
                                 QOJ_S("postalAddress"),
                                 QOJ_S("streetAddress"),
                                 QOJ_S("entrydn"),
                                 QOJ_S("mvxKORVAUserAttribute"),
                                 QOJ_S("mvxKORVAUserId"),
                                 QOJ_S("samaccountname"),
                                 QOJ_S("objectsid"),
                                 QOJ_S("objectclass"),
                                 QOJ_S("mvxCorporateDN"),
                                 QOJ_S("mvxOSNTUserName"),
                                 QOJ_S("mvxOSPosixUserName"),
                                 QOJ_S("mvxPELMORAUserName"),
                                 QOJ_S("mvxUserState"),
                                 QOJ_S("nsRoleDN"),
                                 QOJ_S("mvxChangePassword"),
                                 QOJ_S("mvxRadius2FactorAuthenticationRequired"),
                                 QOJ_S("mvxFullyQualifiedObjectId"),
                                 QOJ_S("mvxRadiusUserName"),
                                 QOJ_S("mvxUserMayUseCmdLinePwd"),
                                 nullptr};
// The same names as MVXLIB_USER_ATTR_LIST except for uid.
char* MVXLIB_EXT_USER_ATTR_LIST[] = {QOJ_S("cn"),
                                     QOJ_S("sn"),
                                     QOJ_S("description"),
                                     QOJ_S("dn"),
                                     QOJ_S("distinguishedName"),
                                     QOJ_S("telephonenumber"),
                                     QOJ_S("telephoneNumber"),
                                     QOJ_S("otherTelephone"),
                                     QOJ_S("mail"),
                                     QOJ_S("facsimiletelephonenumber"),
                                     QOJ_S("postalAddress"),
                                     QOJ_S("streetAddress"),
                                     QOJ_S("entrydn"),
                                     QOJ_S("mvxKORVAUserAttribute"),
                                     QOJ_S("mvxKORVAUserId"),
                                     QOJ_S("samaccountname"),
                                     QOJ_S("objectsid"),
                                     QOJ_S("objectclass"),
                                     QOJ_S("mvxCorporateDN"),
                                     QOJ_S("mvxOSNTUserName"),
                                     QOJ_S("mvxOSPosixUserName"),
                                     QOJ_S("mvxPELMORAUserName"),
                                     QOJ_S("mvxUserState"),
                                     QOJ_S("nsRoleDN"),
                                     QOJ_S("mvxChangePassword"),
                                     QOJ_S("mvxRadius2FactorAuthenticationRequired"),
                                     QOJ_S("mvxFullyQualifiedObjectId"),
                                     QOJ_S("mvxRadiusUserName"),
                                     QOJ_S("mvxUserMayUseCmdLinePwd"),
                                     nullptr};
// Asks for both uniquemember and member, because the standard group classes store their members
// under one or the other.
char* MVXLIB_GROUP_ATTR_LIST[] = {QOJ_S("cn"),
                                  QOJ_S("description"),
                                  QOJ_S("distinguishedName"),
                                  QOJ_S("entrydn"),
                                  QOJ_S("uniquemember"),
                                  QOJ_S("member"),
                                  QOJ_S("mvxKORVAGroupId"),
                                  QOJ_S("objectclass"),
                                  QOJ_S("mvxCorporateDN"),
                                  QOJ_S("qojKORVAGroupAttribute"),
                                  nullptr};
// objectclass has to stay in this list and the next: registryKind tells servers from facilities by
// the class values of the record.
char* MVXLIB_APPLICATION_SERVER_ATTR_LIST[] = {QOJ_S("mvxFullyQualifiedObjectId"),
                                               QOJ_S("mvxJFBToolOID"),
                                               QOJ_S("mvxExtendedJFBAttribute"),
                                               QOJ_S("entrydn"),
                                               QOJ_S("objectclass"),
                                               nullptr};
char* MVXLIB_APPLICATION_FACILITY_ATTR_LIST[] = {QOJ_S("mvxFullyQualifiedObjectId"),
                                                 QOJ_S("mvxBaseURL"),
                                                 QOJ_S("mvxApplicationServerFacilityType"),
                                                 QOJ_S("mvxApplicationServerFacilityStatus"),
                                                 QOJ_S("entrydn"),
                                                 QOJ_S("objectclass"),
                                                 nullptr};
char* MVXLIB_KORVA_DATABASE_ATTR_LIST[] = {QOJ_S("mvxRadius2FactorAuthenticationRequired"),
                                           QOJ_S("mvxSystemLogin2FactorAuthenticationRequired"),
                                           QOJ_S("mvxDB2FactorAuthenticationPrompt"),
                                           QOJ_S("mvxDBRestrictCmdLinePwd"), nullptr};

// Both class filters are complete terms with their parentheses, so they can be placed inside
// "(&...)" or, like the facility filter, used alone.
const char* MVX_CONSTANT_APPLICATION_SERVER_CLASSFILTER_STR = "(objectClass=mvxApplicationServer)";
const char* MVX_CONSTANT_APPLICATION_FACILITY_CLASSFILTER_STR =
    "(objectClass=mvxApplicationServerFacility)";

// ---- filters of the registry searches -------------------------------------------------------

int application_registry_filter_is_dn(const char* text)
{
    // An empty suffix would be found in any text and make everything look like a DN.
    if (!text || !*MVXLIB_ROOT_SUFFIX) return 0;
    // Parentheses and blanks are dropped on purpose: "(cn=a, O=X)" becomes "cn=a,O=X" and is
    // recognised under the suffix "o=x" whatever the case.
    std::string t;
    for (const char* p = text; *p; ++p)
        if (*p != '(' && *p != ')' && *p != ' ') t += *p;
    return lower(t).find(lower(qoj::noSpaces(MVXLIB_ROOT_SUFFIX))) != std::string::npos;
}

// Narrows the text to one object class; the caller frees the result with mvxlib_memfree. A proper
// filter is joined with the class term, while a plain id "S1" becomes
// "(&(objectClass=mvxApplicationServer)(mvxFullyQualifiedObjectId=S1))" for servers.
char* get_updated_search_filter(const char* text, const char* classFilter)
{
    if (!text || !classFilter) return nullptr;
    char* norm = nullptr;
    if (is_filter_ldap_complaint(text, &norm)) {
        std::string f = std::string("(&") + classFilter + norm + ")";
        mvxlib_memfree(norm);
        return dup(f);
    }
    // A plain id names one entry: escaped whole, "*" included.
    char* bare = remove_paranthesis_from_string(text);
    std::string f =
        std::string("(&") + classFilter + "(mvxFullyQualifiedObjectId=" + filterEscape(bare) + "))";
    mvxlib_memfree(bare);
    return dup(f);
}

// The filter of a DN's first RDN, its value escaped.
static char* firstRdnFilter(const char* text, const char* classFilter)
{
    // The outer parentheses have to go first, since ldap_str2dn does not accept them.
    char* bare = remove_paranthesis_from_string(text);
    std::string t = bare;
    mvxlib_memfree(bare);
    LDAPDN dn = nullptr;
    if (ldap_str2dn(t.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS && dn && dn[0] &&
        dn[0][0]) {
        // The first attribute and value pair of the first RDN. Parsing has removed the DN escapes,
        // so "cn=a\,b,o=x" yields "a,b", which then needs the different escaping of a filter.
        LDAPAVA* ava = dn[0][0];
        std::string f = std::string("(&") + classFilter + "(" +
                        std::string(ava->la_attr.bv_val, ava->la_attr.bv_len) + "=" +
                        filterEscape(std::string(ava->la_value.bv_val, ava->la_value.bv_len)) +
                        "))";
        // The filter text holds copies of the attribute and value, so the parsed DN can be
        // released here.
        ldap_dnfree(dn);
        return dup(f);
    }
    if (dn) ldap_dnfree(dn);
    // Text that does not parse as a DN is cut at its first comma, or used whole if it has none,
    // and handled as a filter or plain id.
    std::string first = t.substr(0, t.find(','));
    return get_updated_search_filter(first.c_str(), classFilter);
}

// Fixes the scope at subtree for both custom searches, whatever scope their callers pass.
static int registrySearch(LDAP* ld, const char* base, const char* filter, char** attrs,
                          LDAPMessage** result)
{
    return qoj::search(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, result);
}

// Builds the filter in one of three ways: no text finds all servers, a DN is reduced to its first
// RDN, and anything else goes through get_updated_search_filter. The base stays as given in all
// three cases.
int mvx_custom_application_server_srch(LDAP* ld, const char* base, int scope, const char* filter,
                                       char** attributes, LDAPMessage** result)
{
    (void)scope;
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    char* f = nullptr;
    if (!filter || !*filter)
        f = dup("(&(objectclass=mvxApplicationServer))");
    else if (application_registry_filter_is_dn(filter))
        f = firstRdnFilter(filter, MVX_CONSTANT_APPLICATION_SERVER_CLASSFILTER_STR);
    else
        f = get_updated_search_filter(filter, MVX_CONSTANT_APPLICATION_SERVER_CLASSFILTER_STR);
    int rc = registrySearch(ld, base, f, attributes, result);
    // The filter string is ours in each of the three cases and is no longer needed once the search
    // has returned.
    mvxlib_memfree(f);
    return rc;
}

// Here the text often decides where to search instead of what to match. A DN becomes the base, a
// server's id is turned into that server's DN, and other text is used as a filter below the given
// base.
int mvx_custom_application_facility_srch(LDAP* ld, const char* base, int scope, const char* filter,
                                         char** attributes, LDAPMessage** result)
{
    (void)scope;
    if (!ld) return MVX_LDAPLIB_SESSION_INVALID;
    const char* cls = MVX_CONSTANT_APPLICATION_FACILITY_CLASSFILTER_STR;
    if (!filter || !*filter) return registrySearch(ld, base, cls, attributes, result);
    // Subtree scope includes the base itself, so a server's DN gives its facilities and a
    // facility's own DN gives that facility.
    if (application_registry_filter_is_dn(filter)) {
        char* b = remove_paranthesis_from_string(filter);
        int rc = registrySearch(ld, b, cls, attributes, result);
        mvxlib_memfree(b);
        return rc;
    }
    // Written in lower case because it is compared with lowered text; its length is also used to
    // cut the id out of the original, which keeps the id's case.
    const char* key = "mvxfullyqualifiedobjectid=";
    char* bare = remove_paranthesis_from_string(filter);
    std::string t = bare;
    mvxlib_memfree(bare);
    if (qoj::icontains(t, "mvxFullyQualifiedObjectId")) {
        // The server's own entry; its id is escaped as a DN value.
        std::string b;
        // "mvxfullyqualifiedobjectid=S1" becomes the base "mvxFullyQualifiedObjectId=S1," plus the
        // registry base. Text that holds the name but does not start with it is put in front of
        // the registry base as it stands.
        if (lower(t).compare(0, std::strlen(key), key) == 0)
            b = "mvxFullyQualifiedObjectId=" + qoj::dnEscape(t.substr(std::strlen(key))) + "," +
                MVX_APPLICATION_REGISTRY_BASE;
        else
            b = t + "," + MVX_APPLICATION_REGISTRY_BASE;
        return registrySearch(ld, b.c_str(), cls, attributes, result);
    }
    // Reached by text without the id attribute's name, such as a facility's plain id or a filter
    // on another attribute.
    char* f = get_updated_search_filter(filter, cls);
    int rc = registrySearch(ld, base, f, attributes, result);
    mvxlib_memfree(f);
    return rc;
}

// ---- the engine -----------------------------------------------------------------------------

int mvxlib_search_ext_s(LDAP* session, const char* filter, int type, LDAPMessage** result)
{
    // Cleared before the first check, so that after an early error the caller has no message to
    // free.
    if (result) *result = nullptr;
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    // From here to the reset of the passes, the state of the previous search is dropped. Search
    // state is global, so a new search ends whatever pass was still being read.
    KORVA_STAR_SEARCH = 0;
    MVX_WIN_USER_SEARCH = 0;
    mvxlib_free_values(GLOBAL_KORVA_USERDN_LIST);
    mvxlib_free_values(GLOBAL_KORVA_GROUPDN_LIST);
    mvxlib_free_values(GLOBAL_KORVA_GROUPMEMBERS_LIST);
    // The pointers must not keep the freed addresses, or the next search would free them a second
    // time.
    GLOBAL_KORVA_USERDN_LIST = GLOBAL_KORVA_GROUPDN_LIST = GLOBAL_KORVA_GROUPMEMBERS_LIST = nullptr;
    mvxlib_memfree(user_input_filter);
    user_input_filter = _mvxlib_dupString(filter);
    current_search_type = type;
    // Leftovers of an unread pass never come back in a new search.
    qoj_reset_search_passes();
    if (MVX_OPERATION_MODE == 1) {
        MVX_OP_MODE_SEARCH = 1;
        // As long as no user has authenticated, corporate lookups use the admin connection.
        if (!user_authenticated) corporate_user_ld = corporate_admin_ld;
    } else {
        MVX_OP_MODE_SEARCH = 0;
    }
    LDAPMessage* res = nullptr;
    int rc;
    switch (type) {
    case MVX_APPLICATION_SERVER_SEARCH:
        // Registry searches run on mvx_ld, not on the caller's session, and their results have to
        // be read with the same handle.
        rc = mvx_custom_application_server_srch(mvx_ld, MVX_APPLICATION_REGISTRY_BASE,
                                                LDAP_SCOPE_SUBTREE, filter,
                                                MVXLIB_APPLICATION_SERVER_ATTR_LIST, &res);
        break;
    case MVX_APPLICATION_FACILITY_SEARCH:
        rc = mvx_custom_application_facility_srch(mvx_ld, MVX_APPLICATION_REGISTRY_BASE,
                                                  LDAP_SCOPE_SUBTREE, filter,
                                                  MVXLIB_APPLICATION_FACILITY_ATTR_LIST, &res);
        break;
    case MVX_PEOPLE_SEARCH:
    case MVX_GROUP_SEARCH:
    case MVX_USER_GROUPS_SEARCH:
    case MVX_USER_GROUP_MEMBERSHIP_SEARCH:
    case MVX_GROUP_MEMBERS_SEARCH:
        // People and group searches have their own engine. Its code is returned as it is, without
        // being stored in ldapErrCode here.
        rc = qoj_run_directory_search(session, filter, type, &res);
        if (result)
            *result = res;
        else if (res)
            ldap_msgfree(res);
        return rc;
    default: return ldapErrCode;
    }
    // A caller that passes result owns the message and must free it; without result nobody could,
    // so it is released here.
    if (result)
        *result = res;
    else if (res)
        ldap_msgfree(res);
    return ldapErrCode = rc;
}

// Fills a record just when the caller wants one and gives the position back as the cursor. A null
// position passes through and marks the end.
static LDAPMessage* recordOf(LDAPMessage* position, MVXLibEntry** entry)
{
    if (position && entry) populate_mvxlibentry_entry(mvx_ld, entry, position);
    return position;
}

// Starts a pass over the latest search's result. The type remembered by mvxlib_search_ext_s picks
// the route, so another search in between can change how an older result is read. The record
// handed out belongs to the caller.
LDAPMessage* mvxlib_first_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* result)
{
    if (entry) *entry = nullptr;
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    switch (current_search_type) {
    // The registry types are plain LDAP results and can be stepped through with libldap directly;
    // the default case leaves the walk to the directory engine.
    case MVX_APPLICATION_SERVER_SEARCH:
    case MVX_APPLICATION_FACILITY_SEARCH:
        if (!result || !mvx_ld) return nullptr;
        return recordOf(ldap_first_entry(mvx_ld, result), entry);
    default: return mvx_ld ? qoj_first_directory_entry(session, entry, result) : nullptr;
    }
}

// Takes the cursor that the previous call returned. The record pointer is reset without freeing
// the old record, so the caller must release that one first. For registry searches the cursor
// points into the result message, which has to live until the loop ends.
LDAPMessage* mvxlib_next_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* cursor)
{
    if (entry) *entry = nullptr;
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    switch (current_search_type) {
    case MVX_APPLICATION_SERVER_SEARCH:
    case MVX_APPLICATION_FACILITY_SEARCH:
        if (!cursor || !mvx_ld) return nullptr;
        return recordOf(ldap_next_entry(mvx_ld, cursor), entry);
    default: return mvx_ld ? qoj_next_directory_entry(session, entry, cursor) : nullptr;
    }
}

// ---- the registry ---------------------------------------------------------------------------

char* getToolOIDFromID(int toolId)
{
    // Ids 23 to 29 map to the last number 2 to 8 of the OID: 23 - 21 = 2 and 29 - 21 = 8. Anything
    // outside gives null.
    if (toolId < 23 || toolId > 29) return nullptr;
    return dup(std::string(MVXLIB_ENTERPRISE_OID_ARC) + "." + std::to_string(toolId - 21));
}

// Returns the text stored in the directory, to be freed by the caller. Null for an unknown id is
// what makes mvxlib_add_application_facility refuse it.
char* getFaciltiyTypeFromID(int typeId)
{
    switch (typeId) {
    case FACILITY_RICH_CLIENT: return dup("FACILITY_RICH_CLIENT");
    case FACILITY_WEB_CLIENT: return dup("FACILITY_WEB_CLIENT");
    case FACILITY_WEB_SERVICE: return dup("FACILITY_WEB_SERVICE");
    case FACILITY_APPLICATION_INTERNAL_1: return dup("FACILITY_APPLICATION_INTERNAL_1");
    default: return nullptr;
    }
}

// The stored words are "ON" and "OFF", without the prefix of the constants; an unknown id gives
// null.
char* getFaciltiyStatusFromID(int statusId)
{
    switch (statusId) {
    case FACILITY_STATUS_ON: return dup("ON");
    case FACILITY_STATUS_OFF: return dup("OFF");
    default: return nullptr;
    }
}

// Servers sit directly below the registry base. The facility search builds the same DN from an id,
// so the two forms must stay alike.
char* get_appserver_dn_from_uuid(const char* serverId)
{
    if (!serverId) return nullptr;
    return dup("mvxFullyQualifiedObjectId=" + qoj::dnEscape(serverId) + "," +
               MVX_APPLICATION_REGISTRY_BASE);
}

// A facility sits one level below its server, which is why a subtree search from the server's DN
// finds it.
char* get_appfacility_dn_from_uuid(const char* facilityId, const char* serverId)
{
    if (!facilityId || !serverId) return nullptr;
    return dup("mvxFullyQualifiedObjectId=" + qoj::dnEscape(facilityId) +
               ",mvxFullyQualifiedObjectId=" + qoj::dnEscape(serverId) + "," +
               MVX_APPLICATION_REGISTRY_BASE);
}

// Both creation and lookup of a database take their DN from here, so a changed path would hide the
// databases already stored.
char* get_korva_database_dn_from_id(const char* databaseId)
{
    if (!databaseId) return nullptr;
    return dup("mvxKORVADatabaseId=" + qoj::dnEscape(databaseId) +
               ",ou=Databases,ou=Application Data,ou=Sarnoval KORVA,ou=Applications," +
               MVXLIB_ROOT_SUFFIX);
}

// The first entry of a subtree search as a record, or NULL.
static MVXLibEntry* readBack(const char* base, const char* filter, char** attrs, int* rc)
{
    // Gives null both for a failed search and for one without a match; rc carries the search code
    // for a caller that needs to tell them apart.
    LDAPMessage* res = nullptr;
    *rc = qoj::search(mvx_ld, base, LDAP_SCOPE_SUBTREE, filter, attrs, 0, &res);
    if (!res) return nullptr;
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = ldap_first_entry(mvx_ld, res);
    if (e) populate_mvxlibentry_entry(mvx_ld, &entry, e);
    ldap_msgfree(res);
    return entry;
}

// Checks the input, adds the server and reads it back, so the record shows what the directory
// really stored. The caller owns the record.
MVXLibEntry* mvxlib_register_application_server(LDAP* session, int toolId, const char* serverId,
                                                char** extraValues)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    // At most 13 extra values are accepted; the check runs before anything is allocated or
    // written.
    if (count_array_elements(extraValues) > 13) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    char* oid = getToolOIDFromID(toolId);
    if (!oid) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    // An id is generated just when the caller gives none. In the other case generated is null,
    // which mvxlib_memfree ignores.
    char* generated = serverId ? nullptr : mvxlib_create_guid();
    std::string id = serverId ? serverId : generated;
    mvxlib_memfree(generated);
    char* dn = get_appserver_dn_from_uuid(id.c_str());
    qoj::Mods mods;
    // The organizationalUnit class requires an ou value, so the id is stored there a second time.
    mods.add(LDAP_MOD_ADD, "mvxJFBToolOID", {oid})
        .add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {id})
        .add(LDAP_MOD_ADD, "objectClass", {"top", "organizationalUnit", "mvxApplicationServer"})
        .add(LDAP_MOD_ADD, "ou", {id});
    mvxlib_memfree(oid);
    std::vector<std::string> extra;
    for (char** v = extraValues; v && *v; ++v) extra.push_back(*v);
    // Left out when there are no extra values, because LDAP does not accept an added attribute
    // without a value.
    if (!extra.empty()) mods.add(LDAP_MOD_ADD, "mvxExtendedJFBAttribute", extra);
    int rc = qoj::add(mvx_ld, dn, mods.get());
    mvxlib_memfree(dn);
    if (rc != 0) {
        ldapErrCode = MVX_LDAPLIB_UNABLE_TO_ADD_SERVER;
        return nullptr;
    }
    std::string f =
        "(&(objectClass=mvxApplicationServer)(mvxFullyQualifiedObjectId=" + filterEscape(id) + "))";
    MVXLibEntry* entry = readBack(MVX_APPLICATION_REGISTRY_BASE, f.c_str(),
                                  MVXLIB_APPLICATION_SERVER_ATTR_LIST, &rc);
    // Decided by the record and not by the search code: a server that was added but cannot be read
    // back is also reported as not added.
    ldapErrCode = entry ? 0 : MVX_LDAPLIB_UNABLE_TO_ADD_SERVER;
    return entry;
}

// Adds a facility below the server that the given record describes. The server's id is read from
// the record, so the record must carry attribute 22.
MVXLibEntry* mvxlib_add_application_facility(LDAP* session, MVXLibEntry* server,
                                             const char* baseURL, int statusId, int typeId)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    char** sid = mvxlib_get_entry_vals(server, 22);
    char* type = getFaciltiyTypeFromID(typeId);
    char* status = getFaciltiyStatusFromID(statusId);
    // All three values are fetched first and tested together, so a single cleanup covers any mix
    // of missing ones; the free functions skip the null pointers.
    if (!sid || !sid[0] || !type || !status) {
        mvxlib_free_values(sid);
        mvxlib_memfree(type);
        mvxlib_memfree(status);
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    char* fid = mvxlib_create_guid();
    // The facility gets a generated id on each call, so two calls with the same URL make two
    // entries.
    char* dn = get_appfacility_dn_from_uuid(fid, sid[0]);
    qoj::Mods mods;
    // An empty value cannot be stored: such a facility has no base URL.
    if (baseURL && *baseURL) mods.add(LDAP_MOD_ADD, "mvxBaseURL", {baseURL});
    mods.add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {fid})
        .add(LDAP_MOD_ADD, "objectClass", {"top", "mvxApplicationServerFacility"})
        .add(LDAP_MOD_ADD, "mvxApplicationServerFacilityStatus", {status})
        .add(LDAP_MOD_ADD, "mvxApplicationServerFacilityType", {type});
    // Holds the code of the add just until the read below; the caller sees 0 or the facility error
    // set at the end.
    ldapErrCode = qoj::add(mvx_ld, dn, mods.get());
    mvxlib_free_values(sid);
    mvxlib_memfree(type);
    mvxlib_memfree(status);
    mvxlib_memfree(fid);
    MVXLibEntry* entry = nullptr;
    if (ldapErrCode == 0) {
        LDAPMessage* res = nullptr;
        // Reads the new facility back by its own DN, which is why dn is kept after the other
        // strings are freed.
        qoj::search(mvx_ld, dn, LDAP_SCOPE_SUBTREE,
                    MVX_CONSTANT_APPLICATION_FACILITY_CLASSFILTER_STR,
                    MVXLIB_APPLICATION_FACILITY_ATTR_LIST, 0, &res);
        LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr;
        if (e) populate_mvxlibentry_entry(mvx_ld, &entry, e);
        if (res) ldap_msgfree(res);
    }
    mvxlib_memfree(dn);
    ldapErrCode = entry ? 0 : MVX_LDAPLIB_UNABLE_TO_ADD_FACILITY;
    return entry;
}

// 1 facility, 2 server, 0 neither; the first deciding class wins.
static int registryKind(MVXLibEntry* entry)
{
    // The class names must be compared as whole values: "mvxApplicationServer" is also the
    // beginning of the facility class, so a prefix test would take facilities for servers. "top"
    // and "organizationalUnit" decide nothing and are passed over.
    char** classes = mvxlib_get_entry_vals(entry, 18);
    int kind = 0;
    for (char** c = classes; c && *c && !kind; ++c) {
        if (strcasecmp(*c, "mvxApplicationServerFacility") == 0)
            kind = 1;
        else if (strcasecmp(*c, "mvxApplicationServer") == 0)
            kind = 2;
    }
    mvxlib_free_values(classes);
    return kind;
}

// The facilities below a server's DN, without touching the caller's search.
static std::vector<MVXLibEntry*> facilitiesOf(const char* serverDN)
{
    std::vector<MVXLibEntry*> out;
    LDAPMessage* res = nullptr;
    // Uses qoj::search because mvxlib_search_ext_s would replace current_search_type and drop the
    // state of a pass the caller may still be reading.
    qoj::search(mvx_ld, serverDN, LDAP_SCOPE_SUBTREE,
                MVX_CONSTANT_APPLICATION_FACILITY_CLASSFILTER_STR,
                MVXLIB_APPLICATION_FACILITY_ATTR_LIST, 0, &res);
    if (!res) return out;
    for (LDAPMessage* e = ldap_first_entry(mvx_ld, res); e; e = ldap_next_entry(mvx_ld, e)) {
        MVXLibEntry* entry = nullptr;
        populate_mvxlibentry_entry(mvx_ld, &entry, e);
        // The records are collected before the message is freed, so callers can delete the entries
        // while they loop. Each record must be freed by the caller.
        out.push_back(entry);
    }
    ldap_msgfree(res);
    return out;
}

// Value 0 of the record supplies the DN; a record without it reports no such object and nothing is
// sent.
static int deleteByDN(MVXLibEntry* entry)
{
    char** dn = mvxlib_get_entry_vals(entry, 0);
    int rc = dn && dn[0] ? qoj::remove(mvx_ld, dn[0]) : MVX_LDAPLIB_NO_SUCH_OBJECT;
    mvxlib_free_values(dn);
    return rc;
}

// Removes a facility, or a server with all facilities found below it. An entry of neither class is
// left alone and the result is 0. The record itself still belongs to the caller.
int mvxlib_remove_object_entry(LDAP* session, MVXLibEntry* entry)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    int kind = registryKind(entry);
    if (kind == 1)
        return ldapErrCode = deleteByDN(entry) == 0 ? 0 : MVX_LDAPLIB_UNABLE_TO_DELETE_FACILITY;
    if (kind == 2) {
        char** dn = mvxlib_get_entry_vals(entry, 0);
        if (dn && dn[0])
            for (MVXLibEntry* f : facilitiesOf(dn[0])) {
                // LDAP deletes just entries without children, so the facilities must go before the
                // server. The result is not checked here, but a facility that remains makes the
                // server's own delete fail, and that is reported.
                deleteByDN(f);
                mvxlib_mvxlibentry_free(f);
            }
        mvxlib_free_values(dn);
        return ldapErrCode = deleteByDN(entry) == 0 ? 0 : MVX_LDAPLIB_UNABLE_TO_DELETE_SERVER;
    }
    return ldapErrCode = 0;
}

// Joins base URL and query: "base" with "x=1" gives "base?x=1", while "base?k=1&" gives
// "base?k=1&x=1". A base that already has a "?" gets no separator, so it must end in one. Without
// a base URL the result is false and url stays unchanged.
static bool facilityURL(MVXLibEntry* facility, const char* query, std::string* url)
{
    char** base = mvxlib_get_entry_vals(facility, 30);
    bool ok = base && base[0];
    if (ok) {
        std::string b = base[0];
        std::string q = query ? query : "";
        *url = b.find('?') == std::string::npos ? b + "?" + q : b + q;
    }
    mvxlib_free_values(base);
    return ok;
}

// Gives one URL for a facility and, for a server, one per facility that has a base URL. A server
// without any yields an empty list, not null. The caller frees the result with mvxlib_free_values.
char** mvxlib_generate_application_facility_urls(LDAP* session, MVXLibEntry* entry,
                                                 const char* query)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    int kind = registryKind(entry);
    // An entry of neither class gives null and leaves ldapErrCode as it was.
    if (!kind) return nullptr;
    std::vector<std::string> urls;
    std::string url;
    if (kind == 1) {
        if (facilityURL(entry, query, &url)) urls.push_back(url);
    } else {
        char** dn = mvxlib_get_entry_vals(entry, 0);
        if (dn && dn[0])
            for (MVXLibEntry* f : facilitiesOf(dn[0])) {
                // Facilities stored without a base URL are skipped, so the list can be shorter
                // than the number of facilities.
                if (facilityURL(f, query, &url)) urls.push_back(url);
                mvxlib_mvxlibentry_free(f);
            }
        mvxlib_free_values(dn);
    }
    ldapErrCode = 0;
    return qoj::dupArray(urls);
}

// Creates two entries, the database and then its access role, linked by the same
// mvxKORVADatabaseId. The error code tells which of the two failed; after a role failure the
// database entry remains.
int mvxlib_create_korva_database(LDAP* session, const char* databaseId, const char* name,
                                 const char* host, int port)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    // Name and host are stored as attribute values, and LDAP does not accept empty ones for
    // ordinary text attributes.
    if (!name || !*name || !host || !*host) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    char* generated = databaseId ? nullptr : mvxlib_create_guid();
    std::string id = databaseId ? databaseId : generated;
    mvxlib_memfree(generated);
    // Directory values are text; the same string serves the port attribute and the role's name.
    std::string portText = std::to_string(port);
    char* dn = get_korva_database_dn_from_id(id.c_str());
    qoj::Mods db;
    db.add(LDAP_MOD_ADD, "objectclass", {"top", "organizationalUnit", "mvxKORVADatabase"})
        .add(LDAP_MOD_ADD, "mvxKORVADatabaseId", {id})
        .add(LDAP_MOD_ADD, "ou", {name})
        .add(LDAP_MOD_ADD, "mvxHostName", {host})
        .add(LDAP_MOD_ADD, "mvxPortNumber", {portText});
    int rc = qoj::add(mvx_ld, dn, db.get());
    mvxlib_memfree(dn);
    if (rc != 0) return ldapErrCode = MVX_LDAPLIB_UNABLE_TO_CREATE_KORVA_DB;
    // The role has an id of its own, separate from the database's, and is named by it under
    // ou=roles.
    char* roleId = mvxlib_create_guid();
    std::string roleDN = "mvxRoleId=" + std::string(roleId) + ",ou=roles," + MVXLIB_ROOT_SUFFIX;
    qoj::Mods role;
    // The cn combines name, port and host: "db", 1521 and "h" give "db(1521@h)".
    role.add(LDAP_MOD_ADD, "objectclass", {"top", "accessRole", "sarnovalrole"})
        .add(LDAP_MOD_ADD, "cn", {std::string(name) + "(" + portText + "@" + host + ")"})
        .add(LDAP_MOD_ADD, "mvxKORVADatabaseId", {id})
        .add(LDAP_MOD_ADD, "description", {"Database Access Role"})
        .add(LDAP_MOD_ADD, "mvxRoleId", {roleId});
    mvxlib_memfree(roleId);
    rc = qoj::add(mvx_ld, roleDN.c_str(), role.get());
    return ldapErrCode = rc == 0 ? 0 : MVX_LDAPLIB_UNABLE_TO_CREATE_DATABASE_ROLE;
}

// A repository is registered as an application server, and the first value of its
// mvxExtendedJFBAttribute is taken as the database id. An entry without that value leaves
// databaseId null, so test it besides the return code. The string belongs to the caller.
int get_database_id_from_repository_id(LDAP* ld, const char* repositoryId, char** databaseId)
{
    if (databaseId) *databaseId = nullptr;
    if (!ld || !repositoryId || !databaseId) return MVX_LDAPLIB_INVALID_INPUT;
    char* dn = get_appserver_dn_from_uuid(repositoryId);
    static char* attrs[] = {QOJ_S("mvxExtendedJFBAttribute"), nullptr};
    LDAPMessage* res = nullptr;
    int rc =
        qoj::search(ld, dn, LDAP_SCOPE_BASE, "objectclass=mvxApplicationServer", attrs, 0, &res);
    // The DN was needed for the search alone and is released before the result is tested, so the
    // early return has nothing left to free.
    mvxlib_memfree(dn);
    if (!res) return rc;
    LDAPMessage* e = ldap_first_entry(ld, res);
    bool found = false;
    std::string id = e ? qoj::firstValue(ld, e, "mvxExtendedJFBAttribute", &found) : "";
    if (found) *databaseId = dup(id);
    ldap_msgfree(res);
    return rc;
}

// Reads just the login and prompt settings named in MVXLIB_KORVA_DATABASE_ATTR_LIST. Null stands
// for a missing argument, a failed search and an unknown database alike.
MVXLibEntry* mvxlib_get_database_details_internal(LDAP* ld, const char* databaseId)
{
    if (!ld || !databaseId) return nullptr;
    char* dn = get_korva_database_dn_from_id(databaseId);
    LDAPMessage* res = nullptr;
    qoj::search(ld, dn, LDAP_SCOPE_BASE, "objectclass=*", MVXLIB_KORVA_DATABASE_ATTR_LIST, 0, &res);
    mvxlib_memfree(dn);
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = res ? ldap_first_entry(ld, res) : nullptr;
    if (e) populate_mvxlibentry_entry(ld, &entry, e);
    if (res) ldap_msgfree(res);
    return entry;
}

// Goes from repository id to database id and from there to the record, which the caller frees. If
// the first step finds no id, the second gets null and returns null.
MVXLibEntry* mvxlib_get_database_details(LDAP* session, const char* repositoryId)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    char* databaseId = nullptr;
    // ldapErrCode reflects this first step alone, so a null record can come with a code of 0 when
    // the database entry itself is not found.
    ldapErrCode = get_database_id_from_repository_id(mvx_ld, repositoryId, &databaseId);
    MVXLibEntry* entry = mvxlib_get_database_details_internal(mvx_ld, databaseId);
    mvxlib_memfree(databaseId);
    return entry;
}

}  // extern "C"
