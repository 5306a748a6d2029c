// The counting allocators, the release functions, and the text and entry
// helpers the other sources build on.

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "directory/qoj_internal.h"

extern "C" {

// Balance of live blocks: it rises by one per successful calloc in the allocators, newEntry and
// appendRecordArray, and mvxlib_memfree lowers it by one. A counted block released with plain free
// would leave the balance too high.
int _memCnt = 0;

// A size of 0 still gets one byte, so a null result means failure. The block is zeroed, so text
// that leaves the last byte untouched is already terminated.
char* mvxlib_str_malloc(size_t size)
{
    char* p = static_cast<char*>(std::calloc(size ? size : 1, 1));
    if (p) ++_memCnt;
    return p;
}

// The count must include the slot for the closing NULL. Zeroed slots make the new array a valid
// empty list from the start.
char** mvxlib_arr_malloc(size_t count)
{
    char** p = static_cast<char**>(std::calloc(count ? count : 1, sizeof(char*)));
    if (p) ++_memCnt;
    return p;
}

MVXLibInfo* mvxlib_mvxlibinfo_malloc(void)
{
    MVXLibInfo* p = static_cast<MVXLibInfo*>(std::calloc(1, sizeof(MVXLibInfo)));
    if (p) ++_memCnt;
    return p;
}

// Null returns before the count changes, so cleanup code can pass pointers that were never filled.
void mvxlib_memfree(void* block)
{
    if (!block) return;
    std::free(block);
    --_memCnt;
}

char* _mvxlib_dupString(const char* text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    char* p = mvxlib_str_malloc(n + 1);
    if (p) std::memcpy(p, text, n + 1);
    return p;
}

char** mvxlib_duparray(char** values)
{
    if (!values) return nullptr;
    size_t n = 0;
    while (values[n]) ++n;
    char** out = mvxlib_arr_malloc(n + 1);
    if (!out) return nullptr;
    for (size_t i = 0; i < n; ++i) out[i] = _mvxlib_dupString(values[i]);
    return out;
}

// The walk stops at the first NULL slot, so the list must be terminated; the strings go before the
// array that holds their pointers.
void mvxlib_free_values(char** values)
{
    if (!values) return;
    for (char** v = values; *v; ++v) mvxlib_memfree(*v);
    mvxlib_memfree(values);
}

// Releases from the inside out, since each pointer has to be read before the block holding it is
// gone. An entry whose attribute array could not be allocated is accepted too.
void mvxlib_mvxlibentry_free(MVXLibEntry* entry)
{
    if (!entry) return;
    if (entry->attributes) {
        for (MVXLibEntryAttribute** r = entry->attributes; *r; ++r) {
            mvxlib_memfree((*r)->attributeName);
            mvxlib_free_values((*r)->values);
            mvxlib_memfree(*r);
        }
        mvxlib_memfree(entry->attributes);
    }
    mvxlib_memfree(entry);
}

void mvxlib_mvxlibinfo_free(MVXLibInfo* info)
{
    if (!info) return;
    mvxlib_memfree(info->clientLibraryVersion);
    mvxlib_memfree(info->serverVersion);
    mvxlib_memfree(info->compatibleLibraryVersion);
    mvxlib_memfree(info);
}

// Messages are allocated by libldap and not counted in _memCnt, so they must not go through
// mvxlib_memfree.
void mvxlib_mvxmessage_free(LDAPMessage* message)
{
    if (message) ldap_msgfree(message);
}

}  // extern "C"

namespace qoj {

char* dup(const std::string& s)
{
    char* p = mvxlib_str_malloc(s.size() + 1);
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// An empty vector gives an array holding just the closing NULL, which is different from the null
// returned on failure.
char** dupArray(const std::vector<std::string>& v)
{
    char** out = mvxlib_arr_malloc(v.size() + 1);
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) out[i] = dup(v[i]);
    return out;
}

std::string lower(const std::string& s)
{
    std::string out = s;
    // tolower is undefined for negative values, and char may be signed, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Blanks inside values go as well ("cn=A B, o=X" becomes "cn=AB,o=X"), so the result is fit for
// comparing DNs, not for sending them.
std::string noSpaces(const std::string& s)
{
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

bool icontains(const std::string& hay, const std::string& needle)
{
    return lower(hay).find(lower(needle)) != std::string::npos;
}

namespace {

const char* kHex = "0123456789abcdef";

std::string escapeWith(const std::string& v, bool keepStar)
{
    std::string out;
    for (unsigned char c : v) {
        if (c == '\\' || c == '(' || c == ')' || c == 0 || (c == '*' && !keepStar)) {
            out += '\\';
            // With c unsigned both halves lie in 0 to 15; "(" is 0x28 and comes out as "\28".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string filterEscape(const std::string& v) { return escapeWith(v, false); }

// Keeps "*" working as a wildcard, where filterEscape turns it into "\2a" and matches a literal
// star.
std::string wildcardEscape(const std::string& v) { return escapeWith(v, true); }

std::string dnEscape(const std::string& v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(v[i]);
        bool edgeBlank = c == ' ' && (i == 0 || i + 1 == v.size());
        // Tested first because strchr also finds the terminating NUL, so a zero byte would
        // otherwise take the next branch and be copied raw.
        if (c == 0) {
            out += "\\00";
        } else if (std::strchr(",+\"\\<>;=", c) || edgeBlank || (c == '#' && i == 0)) {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The values of an attribute as the entry names it.
static std::vector<std::string> valuesOf(LDAP* ld, LDAPMessage* entry, const char* attribute)
{
    std::vector<std::string> out;
    struct berval** vals = ldap_get_values_len(ld, entry, attribute);
    // Built from pointer and length, so binary values with zero bytes stay whole.
    for (int i = 0; vals && vals[i]; ++i) out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    if (vals) ldap_value_free_len(vals);
    return out;
}

// Matches the name without regard to case, then fetches the values under the entry's own spelling.
// A missing attribute gives an empty vector.
std::vector<std::string> values(LDAP* ld, LDAPMessage* entry, const char* name)
{
    std::vector<std::string> out;
    if (!ld || !entry || !name) return out;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, entry, &ber); a;
         a = ldap_next_attribute(ld, entry, ber)) {
        bool match = strcasecmp(a, name) == 0;
        if (match) out = valuesOf(ld, entry, a);
        ldap_memfree(a);
        if (match) break;
    }
    // The 0 keeps the buffer, which still belongs to the message.
    if (ber) ber_free(ber, 0);
    return out;
}

// The found flag tells a missing attribute from one whose first value is empty; both return "".
std::string firstValue(LDAP* ld, LDAPMessage* entry, const char* name, bool* found)
{
    std::vector<std::string> v = values(ld, entry, name);
    if (found) *found = !v.empty();
    return v.empty() ? std::string() : v[0];
}

std::string entryDN(LDAP* ld, LDAPMessage* entry)
{
    char* dn = ldap_get_dn(ld, entry);
    std::string out = dn ? dn : "";
    if (dn) ldap_memfree(dn);
    return out;
}

MVXLibEntry* newEntry()
{
    MVXLibEntry* e = static_cast<MVXLibEntry*>(std::calloc(1, sizeof(MVXLibEntry)));
    if (!e) return nullptr;
    ++_memCnt;
    e->attributes = reinterpret_cast<MVXLibEntryAttribute**>(mvxlib_arr_malloc(MVXLIB_ENTRY_SLOTS));
    return e;
}

// Takes ownership of vals: they end up in the record or are freed on failure, so the caller must
// not free them. Creates the entry on first use.
void appendRecordArray(MVXLibEntry** entry, uint32_t id, const char* name, char** vals)
{
    if (!*entry) *entry = newEntry();
    MVXLibEntry* e = *entry;
    if (!e || !e->attributes) {
        mvxlib_free_values(vals);
        return;
    }
    size_t n = 0;
    while (e->attributes[n]) ++n;
    // The array holds max(50, n + 1) slots; a full one grows by one.
    if (n + 2 > (n + 1 > MVXLIB_ENTRY_SLOTS ? n + 1 : size_t(MVXLIB_ENTRY_SLOTS))) {
        // With 50 slots, 48 records still leave room for one more and the NULL; at 49 the test is
        // 51 > 50 and the array grows to 51. On failure the old array stays valid. The block count
        // is unchanged, since one block replaces another.
        void* grown = std::realloc(e->attributes, (n + 2) * sizeof(MVXLibEntryAttribute*));
        if (!grown) {
            mvxlib_free_values(vals);
            return;
        }
        e->attributes = static_cast<MVXLibEntryAttribute**>(grown);
        // realloc does not zero the added slot, and the new record is about to overwrite the old
        // terminator.
        e->attributes[n + 1] = nullptr;
    }
    MVXLibEntryAttribute* r =
        static_cast<MVXLibEntryAttribute*>(std::calloc(1, sizeof(MVXLibEntryAttribute)));
    if (!r) {
        mvxlib_free_values(vals);
        return;
    }
    ++_memCnt;
    r->attributeId = id;
    r->attributeName = _mvxlib_dupString(name);
    r->values = vals;
    e->attributes[n] = r;
}

void appendRecord(MVXLibEntry** entry, uint32_t id, const char* name,
                  const std::vector<std::string>& vals)
{
    appendRecordArray(entry, id, name, dupArray(vals));
}

void appendAttributes(LDAP* ld, MVXLibEntry** entry, LDAPMessage* position)
{
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, position, &ber); a;
         a = ldap_next_attribute(ld, position, ber)) {
        appendRecord(entry, getMappedAttrId(a), a, valuesOf(ld, position, a));
        ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
}

}  // namespace qoj
