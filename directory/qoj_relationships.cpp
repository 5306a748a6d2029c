// External relationships: end types, relationship types, external objects
// under their repositories, relationships between objects, and marking them
// when their ends change.

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "directory/qoj_internal.h"

using qoj::dup;
using qoj::filterEscape;

namespace {

// These hold the text that the exported base pointers point into. refreshBases writes the strings
// and the pointers together, so neither should be changed on its own.
std::string gEndTypes, gRelationshipTypes, gExternalObjects, gRelationships;

}  // namespace

extern "C" {

// The four bases stay empty until refreshBases has run, so a public call has to refresh them
// before it searches or builds a DN with one.
const char* QOJ_END_TYPE_BASE = "";
const char* QOJ_RELATIONSHIP_TYPE_BASE = "";
const char* QOJ_EXTERNAL_OBJECT_BASE = "";
const char* QOJ_RELATIONSHIP_BASE = "";
// An end of rule type "any" stores this marker as its only rule value.
// create_search_filter_for_relationship_type writes the same text as a literal, so a change here
// must be made there too.
const char* QOJLIB_RULE_TYPE_ANY_VALUES = "EMPTY_STRING";

// The branches follow the suffix of the open session.
static void refreshBases()
{
    // The suffix is read again on every call, so a later session with another suffix gets its own
    // branches.
    std::string s = MVXLIB_ROOT_SUFFIX;
    gEndTypes = "ou=QOJEndTypes," + s;
    gRelationshipTypes = "ou=QOJRelationshipTypes," + s;
    gExternalObjects = "ou=ExternalRelationshipObjects," + s;
    gRelationships = "ou=QOJRelationships," + s;
    // Assigning to a std::string can move its buffer, so the pointers are taken again after all
    // four assignments. A base pointer kept from before a refresh may no longer be valid.
    QOJ_END_TYPE_BASE = gEndTypes.c_str();
    QOJ_RELATIONSHIP_TYPE_BASE = gRelationshipTypes.c_str();
    QOJ_EXTERNAL_OBJECT_BASE = gExternalObjects.c_str();
    QOJ_RELATIONSHIP_BASE = gRelationships.c_str();
}

// Joins a class test with an optional assertion, which must already carry its own parentheses and
// escaping. With class X, "(a=1)" becomes "(&(objectclass=X)(a=1))", while a null or empty filter
// becomes "(objectclass=X)" and so matches the whole class. The caller releases the copy with
// mvxlib_memfree.
char* create_ldap_filter(const char* filter, const char* objectClass)
{
    if (!filter || !*filter) return dup(std::string("(objectclass=") + objectClass + ")");
    return dup(std::string("(&(objectclass=") + objectClass + ")" + filter + ")");
}

// The common search step for the entry types here: it covers the whole subtree under the base and
// names no attributes. The result message belongs to the caller, who frees it with ldap_msgfree.
int search_for_external_relationship_object(LDAP* ld, const char* filter, const char* base,
                                            LDAPMessage** result)
{
    return qoj::search(ld, base, LDAP_SCOPE_SUBTREE, filter, nullptr, 0, result);
}

// Turns the first match into an entry that the caller must release with mvxlib_mvxlibentry_free.
// NULL means either no match or a failed search; this function sets ldapErrCode only when the
// search gave an error code and no result.
MVXLibEntry* get_object(LDAP* ld, const char* filter, const char* base)
{
    LDAPMessage* res = nullptr;
    int rc = search_for_external_relationship_object(ld, filter, base, &res);
    if (!res) {
        if (rc != 0) ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    MVXLibEntry* entry = nullptr;
    LDAPMessage* e = ldap_first_entry(ld, res);
    // The entry has to be filled before ldap_msgfree, because e points into the result message.
    if (e) populate_mvxlibentry_entry(ld, &entry, e);
    ldap_msgfree(res);
    return entry;
}

// The first entry of a class whose attribute has the value.
static MVXLibEntry* objectBy(const char* attribute, const std::string& value, const char* cls,
                             const char* base)
{
    // Only the value is escaped. The attribute and class go into the filter as they are, so
    // callers pass fixed names for them. The search runs on the global mvx_ld.
    std::string f = std::string("(") + attribute + "=" + filterEscape(value) + ")";
    char* full = create_ldap_filter(f.c_str(), cls);
    MVXLibEntry* e = get_object(mvx_ld, full, base);
    mvxlib_memfree(full);
    return e;
}

// A counted copy as a string, released; empty for NULL.
static std::string take(char* text)
{
    // The text is copied before it is released, so the caller's pointer must not be used
    // afterwards. NULL and an empty text look the same in the result, which is why callers test
    // for empty().
    std::string out = text ? text : "";
    mvxlib_memfree(text);
    return out;
}

// A NULL-terminated array over the strings (pointers into them).
static std::vector<char*> cArray(const std::vector<std::string>& v)
{
    // The pointers stay valid only while the source vector lives unchanged. Callers use data() of
    // the temporary inside a single call, where it lives until the full expression ends.
    std::vector<char*> out;
    for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Copies a NULL-terminated array up to its terminator; a NULL array gives an empty vector, so
// callers can test for empty() alone.
static std::vector<std::string> fromArray(char** v)
{
    std::vector<std::string> out;
    for (char** p = v; p && *p; ++p) out.push_back(*p);
    return out;
}

// Reads one value of an entry by numeric attribute id and releases the value array before
// returning. Callers hand it the outcome of a lookup directly and take an empty string to mean
// that the entry or the value was not there; id 0 is used this way to get the DN.
static std::string first(MVXLibEntry* e, int id)
{
    char** v = mvxlib_get_entry_vals(e, id);
    std::string out = v && v[0] ? v[0] : "";
    mvxlib_free_values(v);
    return out;
}

// Like first, but keeps every value in the order received, as the rule values and the object
// classes need.
static std::vector<std::string> all(MVXLibEntry* e, int id)
{
    std::vector<std::string> out;
    char** v = mvxlib_get_entry_vals(e, id);
    for (char** p = v; p && *p; ++p) out.push_back(*p);
    mvxlib_free_values(v);
    return out;
}

// Supplies both the UUIDs that form entry DNs and the ids given to end types and relationship
// types when the caller names none.
static std::string newId() { return take(mvxlib_create_guid()); }

// An entry's DN from its UUID, under its parent's when there is one.
char* get_obj_dn_from_uuid(const char* uuid, const char* parent, const char* base)
{
    // The parent is optional, but a missing uuid or base gives NULL, which take turns into an
    // empty DN.
    if (!uuid || !base) return nullptr;
    std::string dn = "mvxFullyQualifiedObjectId=" + qoj::dnEscape(uuid) + ",";
    // A DN runs from the entry up to the root, so the parent part follows the entry's own. With
    // uuid u1, parent p1 and base ou=X the result is
    // "mvxFullyQualifiedObjectId=u1,mvxFullyQualifiedObjectId=p1,ou=X". Both ids are escaped
    // because they may hold characters that separate DN parts.
    if (parent) dn += "mvxFullyQualifiedObjectId=" + qoj::dnEscape(parent) + ",";
    return dup(dn + base);
}

// Returns the third colon-separated field as a counted copy, or NULL with ldapErrCode set when the
// marker text, the second colon or the field itself is missing.
char* get_repository_id_from_urn(const char* urn)
{
    if (!urn || !std::strstr(urn, "urn:sarnoval")) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    std::string u = urn;
    size_t a = u.find(':');
    size_t b = a == std::string::npos ? a : u.find(':', a + 1);
    if (b == std::string::npos) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    size_t c = u.find(':', b + 1);
    // The field ends at the third colon or at the end of the text. For "urn:sarnoval:REPO1:obj"
    // the colons are at 3, 12 and 18, so substr(13, 5) gives "REPO1"; "urn:sarnoval:REPO1" gives
    // the same through npos.
    std::string id = u.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    if (id.empty()) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    return dup(id);
}

char* get_relationshipId_from_URN(const char* urn)
{
    if (!urn) return nullptr;
    // The id is whatever follows the last colon, so "a:b:77" gives "77"; a text without a colon is
    // taken to be the id itself.
    const char* p = std::strrchr(urn, ':');
    return dup(p ? p + 1 : urn);
}

// The comparison ignores case, so later tests of a stored rule type must ignore case as well, as
// those for "any" do.
int is_valid_rule_type(const char* t)
{
    return t && (strcasecmp(t, "any") == 0 || strcasecmp(t, "repository") == 0 ||
                 strcasecmp(t, "tool") == 0);
}

// The end id is the caller-visible key and differs from the UUID that names the entry in its DN.
// The returned entry is the caller's to free.
MVXLibEntry* get_end_type_object_from_end_id(const char* endId)
{
    if (!endId) return nullptr;
    return objectBy("qojEndId", endId, "qojEndTypeObject", QOJ_END_TYPE_BASE);
}

// The end type's entry; at most 19 rule values.
int create_end_type(const char* uuid, const char* endId, const char* ruleType, char** ruleValues,
                    const char* description)
{
    // Each argument is required, though the description may be empty; the values array needs at
    // least one element.
    if (!uuid || !endId || !ruleType || !ruleValues || !ruleValues[0] || !description)
        return MVX_LDAPLIB_INVALID_INPUT;
    std::vector<std::string> rules = fromArray(ruleValues);
    qoj::Mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "qojEndTypeObject"})
        .add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {uuid})
        .add(LDAP_MOD_ADD, "qojEndId", {endId})
        .add(LDAP_MOD_ADD, "qojEndRuleType", {ruleType})
        .add(LDAP_MOD_ADD, "qojEndRuleValue",
             rules.size() > 19 ? std::vector<std::string>(rules.begin(), rules.begin() + 19)
                               : rules);
    // An empty description is left out of the entry rather than written as an empty value.
    if (*description) mods.add(LDAP_MOD_ADD, "qojEndDescription", {description});
    std::string dn = take(get_obj_dn_from_uuid(uuid, nullptr, QOJ_END_TYPE_BASE));
    return qoj::add(mvx_ld, dn.c_str(), mods.get());
}

// Creates an end type and reads it back. The session is only checked for NULL; the directory work
// goes through mvx_ld. A non-NULL return does not by itself mean that something was created, so
// callers must look at ldapErrCode too.
MVXLibEntry* mvxlib_create_end_type_object(LDAP* session, const char* endId, const char* ruleType,
                                           char** ruleValues, const char* description)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    refreshBases();
    if (endId && *endId) {
        MVXLibEntry* existing = get_end_type_object_from_end_id(endId);
        if (existing) {
            // The end id is already taken: the caller gets the existing entry, which it must free,
            // together with an error code that tells this case from a new entry.
            ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
            return existing;
        }
    }
    // Rule values are demanded even for type "any", although that type then ignores them.
    if (!is_valid_rule_type(ruleType) || !ruleValues || !ruleValues[0] || !description) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    std::string uuid = newId();
    // The end id falls back to a second generated id, separate from the UUID in the DN.
    std::string id = endId && *endId ? endId : newId();
    std::vector<std::string> rules;
    if (strcasecmp(ruleType, "any") == 0) {
        // An "any" end gets the single marker value in place of the caller's values, so that the
        // search for valid types can match it with an ordinary equality test.
        rules.push_back(QOJLIB_RULE_TYPE_ANY_VALUES);
    } else {
        for (char** v = ruleValues; *v; ++v) rules.push_back(*v);
    }
    int rc = create_end_type(uuid.c_str(), id.c_str(), ruleType, cArray(rules).data(), description);
    if (rc != 0) {
        ldapErrCode = rc;
        return nullptr;
    }
    ldapErrCode = 0;
    // The new entry is found again by its UUID, so the caller receives it in the same form as one
    // from a lookup.
    return objectBy("mvxFullyQualifiedObjectId", uuid, "qojEndTypeObject", QOJ_END_TYPE_BASE);
}

// The DNs of the relationship types an assertion finds.
static std::vector<std::string> relationshipTypes(const std::string& f)
{
    // Collects DNs as strings, so the result message can be freed here and callers may change the
    // entries while walking the list.
    char* full = create_ldap_filter(f.c_str(), "qojRelationshipTypeObject");
    LDAPMessage* res = nullptr;
    search_for_external_relationship_object(mvx_ld, full, QOJ_RELATIONSHIP_TYPE_BASE, &res);
    mvxlib_memfree(full);
    std::vector<std::string> dns;
    for (LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr; e;
         e = ldap_next_entry(mvx_ld, e))
        dns.push_back(qoj::entryDN(mvx_ld, e));
    if (res) ldap_msgfree(res);
    return dns;
}

// The side is the attribute name itself, "qojEndIdA" or "qojEndIdB", so types that use the end as
// A and as B are found separately.
static std::vector<std::string> typesUsingEnd(const std::string& endId, const char* side)
{
    return relationshipTypes(std::string("(") + side + "=" + filterEscape(endId) + ")");
}

int is_end_type_used_in_relationship_type(const char* endId)
{
    if (!endId) return 0;
    // One filter covers both sides, since an end type may serve as end A in one relationship type
    // and as end B in another.
    std::string e = filterEscape(endId);
    return !relationshipTypes("(|(qojEndIdA=" + e + ")(qojEndIdB=" + e + "))").empty();
}

// Maps the public operation codes: 0 adds, 1 replaces, 2 deletes. Every other number would also
// become a delete, so callers must check the range first, as mvxlib_modify_end_rule does.
static int modOf(int op)
{
    return op == 0 ? LDAP_MOD_ADD : op == 1 ? LDAP_MOD_REPLACE : LDAP_MOD_DELETE;
}

// Changes one attribute of an end type, or removes the whole end type when attributeId is 0 and no
// values are given. A change to the rule values, id 102, is carried on into the relationship types
// that hold copies of them.
int mvxlib_modify_end_rule(LDAP* session, const char* endId, int attributeId, char** values, int op)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    bool hasValues = values && values[0];
    // Id 0 must come without values and every other id with some. Ids 100 and 101 are refused:
    // relationship types refer to an end by its id, which is read as 100, and 101 is the rule type
    // that decides how the values are treated.
    if (!endId || !*endId || (attributeId == 0 && hasValues) || (attributeId != 0 && !hasValues) ||
        attributeId == 100 || attributeId == 101 || op < 0 || op > 2)
        return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    MVXLibEntry* end = get_end_type_object_from_end_id(endId);
    std::string dn = first(end, 0);
    std::string ruleType = first(end, 101);
    mvxlib_mvxlibentry_free(end);
    if (dn.empty()) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // An "any" end must keep its marker value, so a change to its rule values is reported as done
    // without being written.
    if (strcasecmp(ruleType.c_str(), "any") == 0 && attributeId == 102) return ldapErrCode = 0;
    if (attributeId == 0) {
        // Relationship types hold the end id as plain text, so removing an end still in use would
        // leave them naming an end that no longer exists.
        if (is_end_type_used_in_relationship_type(endId))
            return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return ldapErrCode = qoj::remove(mvx_ld, dn.c_str());
    }
    int rc = change_attribute_value_object(mvx_ld, dn.c_str(), attributeId, values, modOf(op));
    // The end itself is changed first; only a successful change of the rule values goes on to the
    // copies.
    if (rc != 0 || attributeId != 102) return ldapErrCode = rc;
    // Every type using the end keeps its copy of the rule values, as A and as B.
    for (const char* side : {"qojEndIdA", "qojEndIdB"}) {
        // Attribute 121 is the copy for side A and 122 the copy for side B, so a type that uses
        // this end on both sides is updated in each pass.
        int copy = std::strcmp(side, "qojEndIdA") == 0 ? 121 : 122;
        for (const std::string& t : typesUsingEnd(endId, side)) {
            int r = change_attribute_value_object(mvx_ld, t.c_str(), copy, values, modOf(op));
            // A type that cannot be updated does not stop the others; the last failing code is the
            // one returned.
            if (r != 0) rc = r;
        }
    }
    return ldapErrCode = rc;
}

// Writes the type with its two end ids but without rule values; add_end_id_rule_vals supplies
// those in a second step, using the same uuid to reach the entry.
int create_relationship_type(const char* uuid, const char* typeId, const char* name,
                             const char* endA, const char* endB)
{
    if (!uuid || !typeId || !name || !endA || !endB) return MVX_LDAPLIB_INVALID_INPUT;
    qoj::Mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "qojRelationshipTypeObject"})
        .add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {uuid})
        .add(LDAP_MOD_ADD, "qojRelationshipTypeId", {typeId})
        .add(LDAP_MOD_ADD, "qojRelationshipTypeName", {name})
        .add(LDAP_MOD_ADD, "qojEndIdA", {endA})
        .add(LDAP_MOD_ADD, "qojEndIdB", {endB});
    std::string dn = take(get_obj_dn_from_uuid(uuid, nullptr, QOJ_RELATIONSHIP_TYPE_BASE));
    return qoj::add(mvx_ld, dn.c_str(), mods.get());
}

// The ends' rule values copied into the type, for finding valid types.
int add_end_id_rule_vals(const char* uuid, char** ruleValuesA, char** ruleValuesB)
{
    std::vector<std::string> rulesA = fromArray(ruleValuesA), rulesB = fromArray(ruleValuesB);
    // Both sides need at least one rule value, because the search for valid types requires a match
    // on each side.
    if (!uuid || rulesA.empty() || rulesB.empty()) return MVX_LDAPLIB_INVALID_INPUT;
    qoj::Mods rules;
    rules.add(LDAP_MOD_ADD, "qojEndARuleValues", rulesA)
        .add(LDAP_MOD_ADD, "qojEndBRuleValues", rulesB);
    std::string dn = take(get_obj_dn_from_uuid(uuid, nullptr, QOJ_RELATIONSHIP_TYPE_BASE));
    return qoj::modify(mvx_ld, dn.c_str(), rules.get());
}

// Builds a type from two end type entries, which stay with the caller. As with end types, an id
// already in use returns the existing entry with MVX_LDAPLIB_INVALID_INPUT in ldapErrCode.
MVXLibEntry* mvxlib_create_relationship_type(LDAP* session, const char* typeId, const char* name,
                                             MVXLibEntry* endA, MVXLibEntry* endB)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    refreshBases();
    if (typeId && *typeId) {
        MVXLibEntry* existing = objectBy("qojRelationshipTypeId", typeId,
                                         "qojRelationshipTypeObject", QOJ_RELATIONSHIP_TYPE_BASE);
        if (existing) {
            ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
            return existing;
        }
    }
    // Only the end ids, attribute 100, are stored as the link to the ends; an entry without one is
    // refused.
    std::string a = first(endA, 100), b = first(endB, 100);
    if (!name || !*name || a.empty() || b.empty()) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    // The rule values are copied as they are now. Later changes reach the type only through
    // mvxlib_modify_end_rule.
    std::vector<std::string> rulesA = all(endA, 102), rulesB = all(endB, 102);
    std::string uuid = newId();
    std::string id = typeId && *typeId ? typeId : newId();
    int rc = create_relationship_type(uuid.c_str(), id.c_str(), name, a.c_str(), b.c_str());
    // The rule values are added by a modify operation, which needs the entry to exist, so creation
    // must come first and succeed.
    if (rc == 0)
        rc = add_end_id_rule_vals(uuid.c_str(), cArray(rulesA).data(), cArray(rulesB).data());
    ldapErrCode = rc;
    if (rc != 0) return nullptr;
    return objectBy("mvxFullyQualifiedObjectId", uuid, "qojRelationshipTypeObject",
                    QOJ_RELATIONSHIP_TYPE_BASE);
}

// The tool OID of a repository's application server (a counted copy), or NULL.
char* get_tool_oid_from_server_id(const char* repositoryId)
{
    if (!repositoryId) return nullptr;
    // The repository id serves here as the UUID of an application server entry, looked up in the
    // application registry and not in the relationship branches.
    MVXLibEntry* server = objectBy("mvxFullyQualifiedObjectId", repositoryId,
                                   "mvxApplicationServer", MVX_APPLICATION_REGISTRY_BASE);
    std::string oid = first(server, 20);
    mvxlib_mvxlibentry_free(server);
    return oid.empty() ? nullptr : dup(oid);
}

char* create_search_filter_for_relationship_type(const char* RA, const char* TA, const char* RB,
                                                 const char* TB)
{
    if (!RA || !TA || !RB || !TB) return nullptr;
    // Each end admits an object by its repository, by its tool or by the "any" marker, and both
    // ends must admit theirs. With RA=r1 and TA=t1, a type whose A values are {t1} passes on side
    // A; with EMPTY_STRING among its B values it passes on side B whatever RB and TB are. The
    // sides are not swapped, so the order of the two objects matters.
    return dup("(&(|(qojEndARuleValues=" + filterEscape(RA) +
               ")(qojEndARuleValues=" + filterEscape(TA) +
               ")(qojEndARuleValues=EMPTY_STRING))(|(qojEndBRuleValues=" + filterEscape(RB) +
               ")(qojEndBRuleValues=" + filterEscape(TB) + ")(qojEndBRuleValues=EMPTY_STRING)))");
}

// The types whose ends admit the two objects, by repository or tool.
int query_valid_relationship_types(const char* urnA, const char* urnB, LDAPMessage** result)
{
    // Derives two keys for each object: the repository id from its URN, then the tool id from that
    // repository's server.
    char* ra = get_repository_id_from_urn(urnA);
    char* rb = get_repository_id_from_urn(urnB);
    std::string RA = ra ? ra : "", RB = rb ? rb : "";
    mvxlib_memfree(ra);
    mvxlib_memfree(rb);
    std::string TA = RA.empty() ? "" : take(get_tool_oid_from_server_id(RA.c_str()));
    std::string TB = RB.empty() ? "" : take(get_tool_oid_from_server_id(RB.c_str()));
    // All four keys are required, so an object whose server or tool cannot be found stops the
    // query before any search is made.
    if (RA.empty() || RB.empty() || TA.empty() || TB.empty()) return MVX_LDAPLIB_INVALID_INPUT;
    std::string f = take(
        create_search_filter_for_relationship_type(RA.c_str(), TA.c_str(), RB.c_str(), TB.c_str()));
    return search_for_external_relationship_object(mvx_ld, f.c_str(), QOJ_RELATIONSHIP_TYPE_BASE,
                                                   result);
}

int query_all_relationship_types(LDAPMessage** result)
{
    return search_for_external_relationship_object(mvx_ld, "objectclass=qojRelationshipTypeObject",
                                                   QOJ_RELATIONSHIP_TYPE_BASE, result);
}

// Lists the types that fit two objects, or all types when either URN is missing. The result is
// cleared first so that an early return leaves no stale pointer; the caller frees it with
// ldap_msgfree.
int mvxlib_search_relationship_types(LDAP* session, const char* urnA, const char* urnB,
                                     LDAPMessage** result)
{
    if (result) *result = nullptr;
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    if (!urnA || !urnB) return ldapErrCode = query_all_relationship_types(result);
    return ldapErrCode = query_valid_relationship_types(urnA, urnB, result);
}

int mvxlib_remove_relationship_type(LDAP* session, const char* typeId)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    if (!typeId) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    // Relationships name their type by its id, so a type is kept while any relationship uses it.
    // The filter does not look at the delete mark, so a relationship that is only marked still
    // blocks the removal.
    MVXLibEntry* used =
        objectBy("qojRelationshipTypeId", typeId, "qojRelationshipObject", QOJ_RELATIONSHIP_BASE);
    if (used) {
        mvxlib_mvxlibentry_free(used);
        return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
    }
    MVXLibEntry* type = objectBy("qojRelationshipTypeId", typeId, "qojRelationshipTypeObject",
                                 QOJ_RELATIONSHIP_TYPE_BASE);
    std::string dn = first(type, 0);
    mvxlib_mvxlibentry_free(type);
    if (dn.empty()) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    return ldapErrCode = qoj::remove(mvx_ld, dn.c_str());
}

// The repository's entry under the external objects' branch; its UUID (a
// counted copy) when it was added.
int create_application_repository(LDAP* ld, const char* repositoryId, char** uuid)
{
    if (uuid) *uuid = nullptr;
    if (!ld || !repositoryId || !uuid) return MVX_LDAPLIB_INVALID_INPUT;
    // The entry gets its own generated id, used for both ou and the DN. The caller's repository id
    // is kept in a separate attribute, the one create_external_object searches by.
    std::string id = newId();
    qoj::Mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "organizationalUnit", "mvxApplicationRepository"})
        .add(LDAP_MOD_ADD, "ou", {id})
        .add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {id})
        .add(LDAP_MOD_ADD, "mvxApplicationRepositoryId", {repositoryId});
    std::string dn = take(get_obj_dn_from_uuid(id.c_str(), nullptr, QOJ_EXTERNAL_OBJECT_BASE));
    int rc = qoj::add(ld, dn.c_str(), mods.get());
    // The UUID is handed out only after a successful add, so on failure the caller sees NULL.
    if (rc == 0) *uuid = dup(id);
    return rc;
}

// A known object takes the new context and description; its UUID.
int update_external_object(LDAP* ld, MVXLibEntry* object, const char* context,
                           const char* description, char** objectId)
{
    if (objectId) *objectId = nullptr;
    if (!ld || !object || !context || !description || !objectId) return MVX_LDAPLIB_INVALID_INPUT;
    std::string dn = first(object, 0);
    std::string oldContext = first(object, 109), oldDescription = first(object, 110);
    std::string uuid = first(object, 22);
    if (dn.empty()) return MVX_LDAPLIB_UNKNOWN_ERROR;
    char* ctx[] = {const_cast<char*>(context), nullptr};
    char* desc[] = {const_cast<char*>(description), nullptr};
    // A context that differs only in case counts as unchanged: "Design" to "design" writes
    // nothing. An empty new context leaves the old one in place.
    if (strcasecmp(oldContext.c_str(), context) != 0 && *context)
        change_attribute_value_object(ld, dn.c_str(), 109, ctx, LDAP_MOD_REPLACE);
    // The description, unlike the context, is compared with case, so a change of case alone is
    // written; an empty one again keeps the old text.
    if (oldDescription != description && *description)
        change_attribute_value_object(ld, dn.c_str(), 110, desc, LDAP_MOD_REPLACE);
    *objectId = dup(uuid);
    return 0;
}

// A new object under its repository's entry; its UUID.
int create_ext_object(LDAP* ld, const char* repoUuid, const char* urn, const char* context,
                      const char* description, char** objectId)
{
    if (objectId) *objectId = nullptr;
    // NULL is refused for context and description, while empty strings are accepted and simply not
    // stored.
    if (!ld || !repoUuid || !urn || !context || !description || !objectId)
        return MVX_LDAPLIB_INVALID_INPUT;
    std::string uuid = newId();
    qoj::Mods mods;
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "mvxExternalObject"})
        .add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {uuid})
        .add(LDAP_MOD_ADD, "mvxExternalObjectURN", {urn});
    if (*context) mods.add(LDAP_MOD_ADD, "mvxExternalObjectContext", {context});
    if (*description) mods.add(LDAP_MOD_ADD, "mvxExternalObjectDescription", {description});
    // The repository's UUID is the parent part of the DN, so its entry must exist before the
    // object is added.
    std::string dn = take(get_obj_dn_from_uuid(uuid.c_str(), repoUuid, QOJ_EXTERNAL_OBJECT_BASE));
    int rc = qoj::add(ld, dn.c_str(), mods.get());
    if (rc == 0) *objectId = dup(uuid);
    return rc;
}

// Finds or creates the object for a URN, adding its repository entry first when that is missing.
// On success objectId holds the object's UUID, to be released by the caller, whether the object
// was new or already known.
int create_external_object(LDAP* ld, const char* urn, const char* context, const char* description,
                           char** objectId)
{
    *objectId = nullptr;
    char* r = get_repository_id_from_urn(urn);
    if (!r) return MVX_LDAPLIB_UNKNOWN_ERROR;
    std::string repositoryId = r;
    mvxlib_memfree(r);
    MVXLibEntry* repo = objectBy("mvxApplicationRepositoryId", repositoryId,
                                 "mvxApplicationRepository", QOJ_EXTERNAL_OBJECT_BASE);
    std::string repoUuid;
    if (!repo) {
        // A repository entry added just now has no objects under it, so this path goes straight to
        // creating one and skips the lookup by URN.
        char* created = nullptr;
        int rc = create_application_repository(ld, repositoryId.c_str(), &created);
        repoUuid = take(created);
        if (rc != 0) return rc;
    } else {
        repoUuid = first(repo, 22);
        mvxlib_mvxlibentry_free(repo);
        if (repoUuid.empty()) return MVX_LDAPLIB_UNKNOWN_ERROR;
        // A URN that is already stored reuses its object and only refreshes the texts, so repeated
        // calls do not add a second entry for it.
        MVXLibEntry* object =
            objectBy("mvxExternalObjectURN", urn, "mvxExternalObject", QOJ_EXTERNAL_OBJECT_BASE);
        if (object) {
            int rc = update_external_object(ld, object, context, description, objectId);
            mvxlib_mvxlibentry_free(object);
            return rc;
        }
    }
    return create_ext_object(ld, repoUuid.c_str(), urn, context, description, objectId);
}

int create_external_relationship(const char* uuid, const char* typeId,
                                 const QOJ_RELATIONSHIP_END* a, const QOJ_RELATIONSHIP_END* b,
                                 const char* description)
{
    // Every field of both ends must be set, though the strings may be empty; only the
    // relationship's own description may be NULL.
    if (!uuid || !typeId || !a || !b || !a->uuid || !a->context || !a->urn || !a->repositoryId ||
        !b->uuid || !b->context || !b->urn || !b->repositoryId)
        return MVX_LDAPLIB_INVALID_INPUT;
    qoj::Mods mods;
    // The relationship keeps its own copies of each end's URN, context and repository id, so the
    // searches by these need only the relationship branch. The mark starts at "0" and
    // mark_relationship_object_for_delete turns it to "1".
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "qojRelationshipObject"})
        .add(LDAP_MOD_ADD, "mvxFullyQualifiedObjectId", {uuid})
        .add(LDAP_MOD_ADD, "qojRelationshipTypeId", {typeId})
        .add(LDAP_MOD_ADD, "qojExtObjectAUUID", {a->uuid})
        .add(LDAP_MOD_ADD, "qojExtObjectAContext", {a->context})
        .add(LDAP_MOD_ADD, "qojExtObjectAURN", {a->urn})
        .add(LDAP_MOD_ADD, "qojExtObjectARepId", {a->repositoryId})
        .add(LDAP_MOD_ADD, "qojExtObjectBUUID", {b->uuid})
        .add(LDAP_MOD_ADD, "qojExtObjectBContext", {b->context})
        .add(LDAP_MOD_ADD, "qojExtObjectBURN", {b->urn})
        .add(LDAP_MOD_ADD, "qojExtObjectBRepId", {b->repositoryId})
        .add(LDAP_MOD_ADD, "qojRelationshipMarkedForDelete", {"0"});
    if (description && *description)
        mods.add(LDAP_MOD_ADD, "qojRelationshipDescription", {description});
    std::string dn = take(get_obj_dn_from_uuid(uuid, nullptr, QOJ_RELATIONSHIP_BASE));
    return qoj::add(mvx_ld, dn.c_str(), mods.get());
}

// Makes sure both external objects exist, then links them under the given type. The type entry
// stays with the caller, and the returned relationship is the caller's to free.
MVXLibEntry* mvxlib_create_external_relationship(LDAP* session, const char* urnA,
                                                 const char* descriptionA, const char* contextA,
                                                 const char* urnB, const char* descriptionB,
                                                 const char* contextB, MVXLibEntry* type,
                                                 const char* description)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    refreshBases();
    if (!urnA || !descriptionA || !contextA || !urnB || !descriptionB || !contextB) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    char* a = nullptr;
    char* b = nullptr;
    int rcA = create_external_object(mvx_ld, urnA, contextA, descriptionA, &a);
    // The second object is not touched when the first one failed; its code is carried over so that
    // the check below sees it.
    int rcB = rcA == 0 ? create_external_object(mvx_ld, urnB, contextB, descriptionB, &b) : rcA;
    std::string typeId = first(type, 104);
    char* ra = get_repository_id_from_urn(urnA);
    char* rb = get_repository_id_from_urn(urnB);
    // All four texts are taken over before the error check, so the early return has nothing left
    // to release.
    std::string uuidA = take(a), uuidB = take(b), repA = take(ra), repB = take(rb);
    if (rcA != 0 || rcB != 0 || typeId.empty()) {
        ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
        return nullptr;
    }
    // The initialisers follow the field order uuid, context, urn, repositoryId. The structures
    // only borrow their pointers, so the strings above must outlive the call that uses them.
    QOJ_RELATIONSHIP_END A = {uuidA.c_str(), contextA, urnA, repA.c_str()};
    QOJ_RELATIONSHIP_END B = {uuidB.c_str(), contextB, urnB, repB.c_str()};
    std::string uuid = newId();
    int rc = create_external_relationship(uuid.c_str(), typeId.c_str(), &A, &B, description);
    ldapErrCode = rc;
    if (rc != 0) return nullptr;
    return objectBy("mvxFullyQualifiedObjectId", uuid, "qojRelationshipObject",
                    QOJ_RELATIONSHIP_BASE);
}

// The filter of the relationships of a repository, a context or both (a
// counted copy; empty for neither).
char* create_search_filter_from_repository_id(const char* r, const char* c)
{
    std::string R = r ? filterEscape(r) : "", C = c ? filterEscape(c) : "";
    // With neither argument the assertion is empty, and create_ldap_filter then reduces it to the
    // class test alone.
    if (!r && !c) return dup("");
    if (r && !c) return dup("(|(qojExtObjectARepId=" + R + ")(qojExtObjectBRepId=" + R + "))");
    if (!r) return dup("(|(qojExtObjectAContext=" + C + ")(qojExtObjectBContext=" + C + "))");
    // When both are given they must match on the same end: repository r on end A with context c
    // only on end B is not a match.
    return dup("(|(&(qojExtObjectARepId=" + R + ")(qojExtObjectAContext=" + C +
               "))(&(qojExtObjectBRepId=" + R + ")(qojExtObjectBContext=" + C + ")))");
}

char* create_filter_object_urns(char** urns)
{
    // One "or" over both sides of every URN, so a relationship is found once even if several of
    // its URNs are listed. For u1 and u2 it holds four tests: A=u1, B=u1, A=u2 and B=u2.
    std::string f = "(|";
    for (char** u = urns; u && *u; ++u)
        f += "(qojExtObjectAURN=" + filterEscape(*u) + ")(qojExtObjectBURN=" + filterEscape(*u) +
             ")";
    return dup(f + ")");
}

int mvxlib_search_external_relationship(LDAP* session, char** texts, const char* context,
                                        LDAPMessage** result, int mode)
{
    if (result) *result = nullptr;
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    std::string f;
    // Mode 0 reads only the first text, as a repository id, and may combine it with a context;
    // leaving out both finds all relationships.
    if (mode == 0)
        f = take(create_search_filter_from_repository_id(texts ? texts[0] : nullptr, context));
    else if (mode == 1 && context)
        return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    else if (mode == 1)
        f = take(create_filter_object_urns(texts));
    else
        return ldapErrCode = MVX_LDAPLIB_UNKNOWN_ERROR;
    char* full = create_ldap_filter(f.c_str(), "qojRelationshipObject");
    int rc = search_for_external_relationship_object(mvx_ld, full, QOJ_RELATIONSHIP_BASE, result);
    mvxlib_memfree(full);
    return ldapErrCode = rc;
}

int mark_relationship_object_for_delete(const char* dn)
{
    if (!dn) return MVX_LDAPLIB_INVALID_INPUT;
    // The value is replaced rather than added, so marking a relationship that is already marked
    // leaves the same single "1".
    char* one[] = {const_cast<char*>("1"), nullptr};
    return change_attribute_value_object(mvx_ld, dn, 114, one, LDAP_MOD_REPLACE);
}

// Accepts a URN or a bare relationship id. A zero mark deletes the entry; a nonzero one keeps it
// and only sets the delete mark.
int mvxlib_remove_external_relationship(LDAP* session, const char* urn, int mark)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    char* id = get_relationshipId_from_URN(urn);
    MVXLibEntry* rel = id ? objectBy("mvxFullyQualifiedObjectId", id, "qojRelationshipObject",
                                     QOJ_RELATIONSHIP_BASE)
                          : nullptr;
    mvxlib_memfree(id);
    std::string dn = first(rel, 0);
    mvxlib_mvxlibentry_free(rel);
    if (dn.empty()) return ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
    if (!mark) return ldapErrCode = qoj::remove(mvx_ld, dn.c_str());
    return ldapErrCode = mark_relationship_object_for_delete(dn.c_str());
}

// Sets the delete mark on each relationship the assertion finds; nothing is removed from the
// directory here.
static int markAll(const std::string& filter)
{
    char* full = create_ldap_filter(filter.c_str(), "qojRelationshipObject");
    LDAPMessage* res = nullptr;
    int rc = search_for_external_relationship_object(mvx_ld, full, QOJ_RELATIONSHIP_BASE, &res);
    mvxlib_memfree(full);
    if (!res) return ldapErrCode = rc;
    rc = 0;
    for (LDAPMessage* e = ldap_first_entry(mvx_ld, res); e; e = ldap_next_entry(mvx_ld, e))
        rc = mark_relationship_object_for_delete(qoj::entryDN(mvx_ld, e).c_str());
    ldap_msgfree(res);
    return ldapErrCode = rc;
}

int mvxlib_notify_external_relationship_changes_on_repository_id(LDAP* session,
                                                                 const char* repositoryId,
                                                                 const char* context)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    return markAll(take(create_search_filter_from_repository_id(repositoryId, context)));
}

int mvxlib_notify_external_relationship_changes_on_external_objects(LDAP* session, char** urns)
{
    if (!session) return ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
    refreshBases();
    // An empty list counts as success and returns before a filter without any tests could be
    // built.
    if (!urns || !urns[0]) return ldapErrCode = 0;
    return markAll(take(create_filter_object_urns(urns)));
}

// The repository's entry, found where repositories are created (a counted
// copy), or NULL.
char* get_repository_ou_dn(const char* repositoryId)
{
    if (!repositoryId) return nullptr;
    std::string f = std::string("(&(objectclass=mvxApplicationRepository)(") +
                    "mvxApplicationRepositoryId=" + filterEscape(repositoryId) + "))";
    // Only the DN is needed here, so the search asks for that directly instead of filling an
    // entry.
    return qoj::firstDN(mvx_ld, QOJ_EXTERNAL_OBJECT_BASE, LDAP_SCOPE_SUBTREE, f.c_str());
}

char** get_all_external_objects_in_repository(const char* dn)
{
    if (!dn) return nullptr;
    // Only the URN attribute is requested, as nothing else of the objects is read.
    static char* attrs[] = {const_cast<char*>("mvxExternalObjectURN"), nullptr};
    LDAPMessage* res = nullptr;
    qoj::search(mvx_ld, dn, LDAP_SCOPE_SUBTREE, "(objectclass=mvxExternalObject)", attrs, 0, &res);
    std::vector<std::string> urns;
    for (LDAPMessage* e = res ? ldap_first_entry(mvx_ld, res) : nullptr; e;
         e = ldap_next_entry(mvx_ld, e)) {
        bool found = false;
        std::string u = qoj::firstValue(mvx_ld, e, "mvxExternalObjectURN", &found);
        if (found) urns.push_back(u);
    }
    if (res) ldap_msgfree(res);
    // NULL stands for an empty list, so callers do not get an array holding just its terminator.
    return urns.empty() ? nullptr : qoj::dupArray(urns);
}

char** mvxlib_search_external_relationship_on_repository_id(LDAP* session, const char* repositoryId)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    refreshBases();
    if (!repositoryId) return nullptr;
    // take turns a repository that was not found into an empty DN, which ends the call with NULL
    // and no change to ldapErrCode here.
    std::string dn = take(get_repository_ou_dn(repositoryId));
    if (dn.empty()) return nullptr;
    return get_all_external_objects_in_repository(dn.c_str());
}

// Starts a walk over a search result and optionally fills an entry. The returned message is the
// cursor for mvxlib_next_er_entry and belongs to the result, so the result must stay alive for the
// whole walk.
LDAPMessage* mvxlib_first_er_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* result)
{
    if (entry) *entry = nullptr;
    if (!session || !result || !mvx_ld) return nullptr;
    LDAPMessage* e = ldap_first_entry(mvx_ld, result);
    if (e && entry) populate_mvxlibentry_entry(mvx_ld, entry, e);
    return e;
}

LDAPMessage* mvxlib_next_er_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* cursor)
{
    // The caller's pointer is cleared on each step, so the entry from the previous step has to be
    // released before this call.
    if (entry) *entry = nullptr;
    if (!session || !cursor || !mvx_ld) return nullptr;
    LDAPMessage* e = ldap_next_entry(mvx_ld, cursor);
    if (e && entry) populate_mvxlibentry_entry(mvx_ld, entry, e);
    return e;
}

char** get_external_object_description(const char* uuid)
{
    if (!uuid) return nullptr;
    MVXLibEntry* object =
        objectBy("mvxFullyQualifiedObjectId", uuid, "mvxExternalObject", QOJ_EXTERNAL_OBJECT_BASE);
    // The values are read before the entry is freed and remain the caller's to release afterwards.
    char** out = mvxlib_get_entry_vals(object, 110);
    mvxlib_mvxlibentry_free(object);
    return out;
}

// Reads an attribute as usual, except that 127 and 128 on a relationship fall back to the
// descriptions of its A and B objects, which the relationship itself does not store.
char** mvxlib_get_entry_er_vals(MVXLibEntry* entry, int attributeId)
{
    if (!entry) {
        ldapErrCode = MVX_LDAPLIB_INVALID_INPUT;
        return nullptr;
    }
    char** v = mvxlib_get_entry_vals(entry, attributeId);
    if (v || (attributeId != 127 && attributeId != 128)) return v;
    std::vector<std::string> classes = all(entry, 18);
    // The class is expected in second place because create_external_relationship writes "top"
    // first and "qojRelationshipObject" after it.
    if (classes.size() < 2 || strcasecmp(classes[1].c_str(), "qojRelationshipObject") != 0)
        return nullptr;
    // No session is passed in, so the bases are refreshed here before the external object is
    // looked up.
    refreshBases();
    // Attribute 111 gives the UUID of the A object and 112 that of the B object, matching 127 and
    // 128.
    std::string uuid = first(entry, attributeId == 127 ? 111 : 112);
    if (uuid.empty()) return nullptr;
    return get_external_object_description(uuid.c_str());
}

char* mvxlib_get_url(LDAP* session, int kind)
{
    if (!session) {
        ldapErrCode = MVX_LDAPLIB_SESSION_INVALID;
        return nullptr;
    }
    // A kind other than 6001 gives NULL without setting ldapErrCode here.
    if (kind != 6001) return nullptr;
    std::string base = std::string("ou=Config,") + MVXLIB_ROOT_SUFFIX;
    MVXLibEntry* e = get_object(mvx_ld, "(objectclass=qojMiniAppConfiguration)", base.c_str());
    std::string protocol = first(e, 123), host = first(e, 125), port = first(e, 126),
                query = first(e, 124);
    mvxlib_mvxlibentry_free(e);
    if (protocol.empty() || host.empty() || port.empty() || query.empty()) return nullptr;
    return dup(protocol + "://" + host + ":" + port + "/" + query);
}

// ---- called by nothing: the older external relationship attributes ---------------------------

static int searchOlderBranch(LDAP* ld, const char* attribute, const char* value, char** attrs,
                             LDAPMessage** result)
{
    if (result) *result = nullptr;
    if (!ld || !value || !result) return MVX_LDAPLIB_INVALID_INPUT;
    // This branch is built from the current suffix on each call, so these searches do not depend
    // on refreshBases.
    std::string base = std::string("ou=External Relationship,") + MVXLIB_ROOT_SUFFIX;
    std::string f = std::string("(") + attribute + "=" + filterEscape(value) + ")";
    return qoj::search(ld, base.c_str(), LDAP_SCOPE_SUBTREE, f.c_str(), attrs, 0, result);
}

// Goes from a relationship id to its end ids and delete mark; search_on_objectURN goes the other
// way, from an object to its relationship ids.
int search_on_relationshipId(LDAP* ld, const char* relationshipId, LDAPMessage** result)
{
    static char* attrs[] = {const_cast<char*>("mvxExternalRelationshipEndId"),
                            const_cast<char*>("mvxExternalRelationshipIdMarkedForDelete"), nullptr};
    return searchOlderBranch(ld, "mvxExternalRelationshipId", relationshipId, attrs, result);
}

int search_on_objectURN(LDAP* ld, const char* urn, LDAPMessage** result)
{
    static char* attrs[] = {const_cast<char*>("mvxExternalRelationshipId"), nullptr};
    return searchOlderBranch(ld, "mvxExternalObjectURN", urn, attrs, result);
}

int search_external_objects_in_repository(LDAP* ld, const char* base, const char* context,
                                          LDAPMessage** result)
{
    if (result) *result = nullptr;
    if (!ld || !base || !result) return MVX_LDAPLIB_INVALID_INPUT;
    static char* attrs[] = {const_cast<char*>("mvxExternalRelationshipId"), nullptr};
    std::string f = "(objectclass=mvxExternalObject)";
    // A context narrows the class test: c1 gives
    // "(&(objectclass=mvxExternalObject)(mvxExternalObjectContext=c1))". Without one, every
    // external object below the base matches.
    if (context) f = "(&" + f + "(mvxExternalObjectContext=" + filterEscape(context) + "))";
    return qoj::search(ld, base, LDAP_SCOPE_SUBTREE, f.c_str(), attrs, 0, result);
}

// NULL covers both missing arguments and an attribute without values. The array is the caller's to
// release with mvxlib_free_values.
char** getAttributeValue(LDAP* ld, LDAPMessage* entry, const char* name)
{
    if (!ld || !entry || !name) return nullptr;
    std::vector<std::string> v = qoj::values(ld, entry, name);
    return v.empty() ? nullptr : qoj::dupArray(v);
}

char** get_external_object_uuids(LDAP* ld, LDAPMessage* result)
{
    if (!ld || !result) return nullptr;
    std::vector<std::string> ids;
    for (LDAPMessage* e = ldap_first_entry(ld, result); e; e = ldap_next_entry(ld, e)) {
        char** v = getAttributeValue(ld, e, "mvxFullyQualifiedObjectId");
        // Each id is copied before its array is released, and the ids of all entries end up in one
        // flat list in result order.
        for (char** p = v; p && *p; ++p) ids.push_back(*p);
        mvxlib_free_values(v);
    }
    return ids.empty() ? nullptr : qoj::dupArray(ids);
}

}  // extern "C"
