// The directory adapter over libqoj.
#include "integration/MVXInterface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "database/dbbasics.h"
#include "directory/qoj.h"
#include "general/buffer.h"
#include "general/getopt.h"
#include "general/maths.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "integration/RegistrationContext.h"

namespace KorvadProtocol {

const char* const MVX_FACILITY_RICH_CLIENT = "FACILITY_RICH_CLIENT";
const char* const MVX_FACILITY_STATUS_ONLINE = "ON";
// Prefixes only: withCode puts the library's numeric result behind them.
const char* const MVX_SEARCH_ERROR = String_MVX_Search_Error.text;
const char* const MVX_MODIFY_ERROR = String_MVX_Modify_Error.text;

// The session handle and library info are static, so they belong to the class and not to the
// instance. connect() fills both and reset() releases them.
LDAP* MVXInterface::ldapHandle = nullptr;
MVXLibInfo* MVXInterface::libinfo = nullptr;

namespace {

const int kChallengeIssued = 3011;
const int kSessionActive = 3040;
const int kAppServers = 5006;
const int kAppFacilities = 5007;
const int kToolId = 24;
const int kAttrDN = 0, kAttrId = 22, kAttrBaseURL = 30, kAttrType = 31, kAttrStatus = 32;
const int kRichClient = 33, kWebAccess = 39;
const int kReplace = 1;
const int kNoSuchObject = 32;

// Code 4 passes as well as 0, and setClientFacilityAttribute applies the same test to
// modifications. kNoSuchObject is not accepted here; getFacilityRecord excuses it on its own.
bool searchOk(int code) { return code == 0 || code == 4; }

std::string withCode(const char* prefix, int code)
{
    std::string text = prefix;
    inttostr(text, code);
    return text;
}

std::string stored(const char* name) { return registrationSetting(name); }

// The library's last error, copied, its text released.
std::string lastError()
{
    char* message = nullptr;
    mvxlib_get_last_error(nullptr, &message);
    std::string text = message ? message : "";
    mvxlib_memfree(message);
    return text;
}

}  // namespace

void MVXAppRegFacilityRecord::setApplicationStatus(const std::string& v)
{
    applicationStatus = v;
    // The flag is derived here so that it follows the text. The match is exact: "OFF", an empty
    // text or "on" all mean offline.
    online = v == MVX_FACILITY_STATUS_ONLINE;
}

MVXConfigurationOptions::MVXConfigurationOptions()
{
    enabled = stored("mvxEnabled");
    hostName = stored("mvxHostName");
    const std::string port = stored("mvxPortNumber");
    const std::string ssl = stored("mvxSSLOption");
    // A missing or non-numeric setting becomes 0. For the SSL option that value makes initialize()
    // skip the certificate path.
    if (!strtoint(port.c_str(), &portNumber)) portNumber = 0;
    if (!strtoint(ssl.c_str(), &sslOption)) sslOption = 0;
}

MVXInterface& MVXInterface::getInterface()
{
    // Built on the first call and destroyed at program exit, when the destructor frees the entries
    // still held.
    static MVXInterface instance;
    return instance;
}

MVXInterface::~MVXInterface()
{
    if (connected) disconnect();
    mvxlib_mvxlibentry_free(serverEntry);
    mvxlib_mvxlibentry_free(clientFacilityEntry);
}

// Each pointer is nulled after its release, because the single instance lives on: the destructor
// or a later keepServerEntry would otherwise free the same entry twice.
void MVXInterface::reset()
{
    mvxlib_mvxlibentry_free(serverEntry);
    mvxlib_mvxlibentry_free(clientFacilityEntry);
    serverEntry = clientFacilityEntry = nullptr;
    connected = false;
    otherServerOnlineWithThisRepositoryId = false;
    repositoryId.clear();
    if (ldapHandle) mvxlib_unbind(ldapHandle);
    ldapHandle = nullptr;
    mvxlib_mvxlibinfo_free(libinfo);
    libinfo = nullptr;
}

// Accepts 1 to 64 characters from letters, digits, '-', '_' and '.'. The id is pasted into a
// search filter in getFacilityRecord, so characters with a meaning there, such as '*' or
// parentheses, must not get through.
bool MVXInterface::isSafeRepositoryId(const std::string& id)
{
    if (id.empty() || id.size() > 64) return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : id)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

std::string MVXInterface::safeId(const std::string& id) const
{
    // Follows the convention of the string-returning methods here: empty means accepted, anything
    // else is the error text.
    if (isSafeRepositoryId(id)) return "";
    std::string text;
    StringSprl(text, String_MVX_Bad_Repository_Id__s.text, id.c_str());
    return text;
}

void MVXInterface::keepServerEntry(MVXLibEntry* entry)
{
    // Takes ownership of the entry. The comparison lets the entry already held be passed again
    // without being freed under the caller.
    if (serverEntry && serverEntry != entry) mvxlib_mvxlibentry_free(serverEntry);
    serverEntry = entry;
}

bool MVXInterface::isMVXConfigured() const
{
    std::string value;
    // Only the presence of the setting decides; its value is read but not looked at.
    return registrationSetting("mvxEnabled", value);
}

int MVXInterface::applyAlgorithmToQuestion(int selector, int number)
{
    return mvxlib_challenge_transform(selector, number);
}

char* MVXInterface::constructChallengeResponse(int transformed, const char* challenge)
{
    char* count = mvxlib_utils_itoa(mvxlib_utils_num_digits(transformed));
    char* digits = mvxlib_utils_itoa(transformed);
    // Digit count, digits, then the challenge as received: a transformed number 1234 and the
    // challenge "5678" give "412345678".
    std::string answer = std::string(count ? count : "") + (digits ? digits : "") + challenge;
    mvxlib_memfree(count);
    mvxlib_memfree(digits);
    // Allocated with strdup, so the caller releases it with free; the two library strings above
    // need mvxlib_memfree instead.
    return strdup(answer.c_str());
}

char* MVXInterface::clientResponse(const char* challenge)
{
    // Even an unusable challenge yields an allocated empty string, so the caller can free the
    // result without a test.
    if (!challenge || !isdigit(static_cast<unsigned char>(challenge[0]))) return strdup("");
    // The first digit selects the transformation and the rest is its operand: "3127" gives
    // selector 3 and number 127.
    const int selector = challenge[0] - '0';
    const int number = std::atoi(challenge + 1);
    return constructChallengeResponse(applyAlgorithmToQuestion(selector, number), challenge);
}

bool MVXInterface::initializeLibrary()
{
    char* challenge = nullptr;
    // First half of a two-step handshake: this call must answer with a challenge, and the second
    // call passes the response and returns 0 on success.
    if (mvxlib_init(&challenge, nullptr) != kChallengeIssued) {
        std::printf("Error message:%s\n", lastError().c_str());
        mvxlib_memfree(challenge);
        return false;
    }
    char* answer = clientResponse(challenge);
    const int result = mvxlib_init(nullptr, answer);
    mvxlib_memfree(challenge);
    std::free(answer);
    if (result == 0) return true;
    // The error text is fetched before the library is shut down, while it can still be asked for.
    std::printf("Error message:%s\n", lastError().c_str());
    uninitializeLibrary();
    return false;
}

bool MVXInterface::initialize()
{
    // Without a configured directory there is nothing to start, and that counts as success.
    if (!isMVXConfigured()) return true;
    initializeLibrary();
    MVXConfigurationOptions options;
    if (options.sslOption != 0) {
        // Without certdb or HOME there is no directory to give; TLS then
        // fails in the library and the server runs on.
        if (char* dir = getCertDBEnvLiteral()) {
            // Copied into a string because the pooled text is released on the next line. The path
            // has to be set before connect() opens the session below.
            std::string path = dir;
            Str_Delete_Ex(nullptr, dir);
            slasher(path);
            path += "/";
            mvxlib_setcertdb_path(path.c_str());
        }
    }
    return connect(options).empty();
}

bool MVXInterface::uninitialize()
{
    if (isMVXConfigured()) uninitializeLibrary();
    return true;
}

bool MVXInterface::uninitializeLibrary()
{
    mvxlib_uninitialize_lib();
    return true;
}

void MVXInterface::limitDirectoryCalls(int milliseconds)
{
    qoj_limit_directory_calls(milliseconds);
}

std::string MVXInterface::connect(MVXConfigurationOptions options)
{
    // An existing session is reused, so the options matter only while one is being made. At most
    // two attempts are made, and the loop stops at the first handle.
    if (!ldapHandle || !libinfo) {
        for (int attempt = 0; attempt < 2 && !ldapHandle; ++attempt)
            ldapHandle = mvxlib_getsession_context(options.hostName.c_str(), options.portNumber,
                                                   &libinfo, options.sslOption);
    }
    // A handle alone is not enough: the session must also report itself active before other
    // methods may rely on connected.
    if (ldapHandle && mvxlib_get_connection_status(ldapHandle) == kSessionActive) {
        connected = true;
        return "";
    }
    connected = false;
    return String_MVX_Could_Not_Connect.text;
}

std::string MVXInterface::disconnect() { return ""; }

// id works both ways: an empty one asks the directory for a new id, a given one is checked and
// registered again. On success it is overwritten with the id found in the returned entry, which is
// kept for the facility calls.
std::string MVXInterface::registerApplication(std::string& id, const std::string& databaseId,
                                              const std::string& databaseName)
{
    if (!connected) return String_MVX_Not_Connected.text;
    if (!id.empty()) {
        const std::string bad = safeId(id);
        if (!bad.empty()) return bad;
    }
    // Copies, because the library takes an array of writable char pointers ended by null, while
    // the parameters are const.
    std::string dbId = databaseId, dbName = databaseName;
    char* values[] = {&dbId[0], &dbName[0], nullptr};
    MVXLibEntry* entry = mvxlib_register_application_server(
        ldapHandle, kToolId, id.empty() ? nullptr : id.c_str(), values);
    if (!entry) return lastError();
    keepServerEntry(entry);
    id = getSingleValuedMVXAttribute(entry, kAttrId);
    repositoryId = id;
    return "";
}

std::string MVXInterface::unregisterApplication(const std::string& id)
{
    const std::string bad = safeId(id);
    if (!bad.empty()) return bad;
    LDAPMessage* result = nullptr;
    const int code = mvxlib_search_ext_s(ldapHandle, id.c_str(), kAppServers, &result);
    if (!searchOk(code)) {
        mvxlib_mvxmessage_free(result);
        return withCode(MVX_SEARCH_ERROR, code);
    }
    MVXLibEntry* entry = nullptr;
    std::string error;
    if (mvxlib_first_entry(ldapHandle, &entry, result) && entry) {
        // If the search hands back the very entry this object holds, it is forgotten first; it is
        // freed below and must not be freed again later. An id without an entry ends with no
        // error.
        if (entry == serverEntry) serverEntry = nullptr;
        const int removed = mvxlib_remove_object_entry(ldapHandle, entry);
        if (removed != 0) error = withCode(MVX_SEARCH_ERROR, removed);
        mvxlib_mvxlibentry_free(entry);
    }
    mvxlib_mvxmessage_free(result);
    return error;
}

std::string MVXInterface::isRegistered(const std::string& id, bool& registered)
{
    registered = false;
    const std::string bad = safeId(id);
    if (!bad.empty()) return bad;
    std::string error;
    LDAPMessage* result = nullptr;
    const int code = mvxlib_search_ext_s(ldapHandle, id.c_str(), kAppServers, &result);
    if (!searchOk(code)) error = withCode(MVX_SEARCH_ERROR, code);
    MVXLibEntry* entry = nullptr;
    if (result && mvxlib_first_entry(ldapHandle, &entry, result) && entry) {
        // The entry is kept, not freed as in the other searches: createClientFacility and
        // createKFPFacility attach to it.
        keepServerEntry(entry);
        registered = true;
        repositoryId = id;
    }
    mvxlib_mvxmessage_free(result);
    return error;
}

std::string MVXInterface::getFacilityRecord(std::string id, MVXAppRegFacilityRecord& record,
                                            std::string facilityType)
{
    const std::string bad = safeId(id);
    if (!bad.empty()) return bad;
    std::string error;
    const std::string filter = "mvxFullyQualifiedObjectId=" + id;
    LDAPMessage* result = nullptr;
    const int code = mvxlib_search_ext_s(ldapHandle, filter.c_str(), kAppFacilities, &result);
    // No such object: the id has no server entry to search under, so it
    // has no facility either.
    if (!searchOk(code) && code != kNoSuchObject) error = withCode(MVX_SEARCH_ERROR, code);
    MVXLibEntry* entry = nullptr;
    // c is the cursor while entry receives a separately owned object. That object is freed on
    // every pass, before the loop advances or breaks on the first facility of the wanted type.
    // Without a match the record stays untouched and the error empty.
    for (LDAPMessage* c = result ? mvxlib_first_entry(ldapHandle, &entry, result) : nullptr; c;
         c = mvxlib_next_entry(ldapHandle, &entry, c)) {
        const bool match = getSingleValuedMVXAttribute(entry, kAttrType) == facilityType;
        if (match) {
            record.setFacilityType(getSingleValuedMVXAttribute(entry, kAttrType));
            record.setBaseURL(getSingleValuedMVXAttribute(entry, kAttrBaseURL));
            record.setApplicationStatus(getSingleValuedMVXAttribute(entry, kAttrStatus));
            record.setFullyQualifiedID(getSingleValuedMVXAttribute(entry, kAttrId));
            record.setFullDN(getSingleValuedMVXAttribute(entry, kAttrDN));
        }
        mvxlib_mvxlibentry_free(entry);
        entry = nullptr;
        if (match) break;
    }
    mvxlib_mvxmessage_free(result);
    return error;
}

std::string MVXInterface::isFacilityRegistered(std::string id, bool& registered,
                                               std::string facilityType)
{
    registered = false;
    MVXAppRegFacilityRecord record;
    const std::string error = getFacilityRecord(id, record, facilityType);
    registered = !record.getFacilityType().empty();  // set only by a match
    return error;
}

std::string MVXInterface::getBaseURL(std::string id, std::string& baseURL, std::string facilityType)
{
    MVXAppRegFacilityRecord record;
    const std::string error = getFacilityRecord(id, record, facilityType);
    // After an error the caller's baseURL keeps its old value.
    if (error.empty()) baseURL = record.getBaseURL();
    return error;
}

std::string MVXInterface::setBaseURL(std::string id, std::string baseURL, std::string facilityType)
{
    MVXAppRegFacilityRecord record;
    const std::string error = getFacilityRecord(id, record, facilityType);
    if (!error.empty()) return error;
    // The lookup comes first because a modification addresses the facility by its full DN, not by
    // the repository id.
    return setClientFacilityAttribute(kAttrBaseURL, record.getFullDN(), baseURL);
}

std::string MVXInterface::getFacilityStatus(std::string id, bool& online, std::string facilityType)
{
    MVXAppRegFacilityRecord record;
    const std::string error = getFacilityRecord(id, record, facilityType);
    // Written even after an error, from the fresh record, so callers should look at the returned
    // text first.
    online = record.facilityOnlineStatus();
    return error;
}

std::string MVXInterface::setFacilityStatus(std::string id, bool online, std::string facilityType)
{
    MVXAppRegFacilityRecord record;
    const std::string error = getFacilityRecord(id, record, facilityType);
    if (!error.empty()) return error;
    return setClientFacilityAttribute(kAttrStatus, record.getFullDN(), online ? "ON" : "OFF");
}

std::string MVXInterface::createClientFacility(std::string baseURL, unsigned long status)
{
    // registerApplication or isRegistered must have stored a server entry before this; without one
    // nothing is created and no error is returned.
    if (!serverEntry) return "";
    MVXLibEntry* entry = mvxlib_add_application_facility(ldapHandle, serverEntry, baseURL.c_str(),
                                                         static_cast<int>(status), kRichClient);
    if (!entry) return String_MVX_No_Client_Facility.text;
    // The former entry is released only once the new one exists, so a failed call leaves it in
    // place.
    mvxlib_mvxlibentry_free(clientFacilityEntry);
    clientFacilityEntry = entry;
    return "";
}

std::string MVXInterface::createKFPFacility(std::string baseURL, unsigned long status)
{
    if (!serverEntry) return "";
    MVXLibEntry* entry = mvxlib_add_application_facility(ldapHandle, serverEntry, baseURL.c_str(),
                                                         static_cast<int>(status), kWebAccess);
    if (!entry) return String_MVX_No_KFP_Facility.text;
    // Nothing refers to this entry later, so unlike the rich-client one it is released at once.
    mvxlib_mvxlibentry_free(entry);
    return "";
}

std::string MVXInterface::setClientFacilityAttribute(unsigned long attributeId, std::string entryDN,
                                                     std::string value)
{
    // value is taken by copy so that the library can be given a writable buffer; the null ends the
    // list of values.
    char* values[] = {&value[0], nullptr};
    const int code = mvxlib_modify_ext_s(ldapHandle, entryDN.c_str(), kReplace,
                                         static_cast<int>(attributeId), values);
    return searchOk(code) ? "" : withCode(MVX_MODIFY_ERROR, code);
}

// Returns a copy of the first value, so the library's array can be released here. A null entry, an
// absent attribute and an empty value all give "", and callers cannot tell them apart.
std::string MVXInterface::getSingleValuedMVXAttribute(MVXLibEntry* entry, unsigned long attributeId)
{
    if (!entry) return "";
    char** values = mvxlib_get_entry_vals(entry, static_cast<int>(attributeId));
    if (!values) return "";
    std::string value = values[0] ? values[0] : "";
    mvxlib_free_values(values);
    return value;
}

}  // namespace KorvadProtocol
