#ifndef KORVA_INTEGRATION_MVXINTERFACE_H
#define KORVA_INTEGRATION_MVXINTERFACE_H
// The server's one door to the directory library libqoj: the library's
// caller handshake, the directory session from the server settings, and the
// application-registry operations that registration is built from.  Every
// operation returns a text: empty on success, else why not.  Everything the
// library hands out is released with its own release function.
//
// Catalogue ids: 7200-7249.

#include <string>

#include "general/catalogue.h"

struct MVXLibEntry;
struct MVXLibInfo;
typedef struct ldap LDAP;

KORVA_CATALOGUE(String_MVX_Search_Error, 7200, "QOJ search function returned error code: ");
KORVA_CATALOGUE(String_MVX_Modify_Error, 7201, "QOJ modify function returned error code: ");
KORVA_CATALOGUE(String_MVX_Could_Not_Connect, 7202, "Could not connect to QOJ server");
KORVA_CATALOGUE(String_MVX_Not_Connected, 7203, "The KORVA server is not connected to QOJ");
KORVA_CATALOGUE(String_MVX_No_Client_Facility, 7204, "Could not add application facility to QOJ");
KORVA_CATALOGUE(String_MVX_No_KFP_Facility, 7205, "Could not add web service facility to QOJ");
KORVA_CATALOGUE(String_MVX_Bad_Repository_Id__s, 7206,
                "Repository ID '%s' is not valid: 1 to 64 letters, digits, '-', '_' or '.'");

namespace KorvadProtocol {

extern const char* const MVX_FACILITY_RICH_CLIENT;    // "FACILITY_RICH_CLIENT"
extern const char* const MVX_FACILITY_STATUS_ONLINE;  // "ON"
extern const char* const MVX_SEARCH_ERROR;
extern const char* const MVX_MODIFY_ERROR;

// One facility as read from the directory.
class MVXAppRegFacilityRecord {
public:
    std::string getFacilityType() const { return facilityType; }
    std::string getBaseURL() const { return baseURL; }
    std::string getApplicationStatus() const { return applicationStatus; }
    std::string getFullyQualifiedID() const { return fullyQualifiedID; }
    std::string getFullDN() const { return fullDN; }
    void setFacilityType(const std::string& v) { facilityType = v; }
    void setBaseURL(const std::string& v) { baseURL = v; }
    // Online exactly when the status is "ON" (case-sensitive).
    void setApplicationStatus(const std::string& v);
    void setFullyQualifiedID(const std::string& v) { fullyQualifiedID = v; }
    void setFullDN(const std::string& v) { fullDN = v; }
    bool facilityOnlineStatus() const { return online; }

private:
    std::string facilityType, baseURL, applicationStatus, fullyQualifiedID, fullDN;
    bool online = false;
};

// The connection settings, read from the server settings.
class MVXConfigurationOptions {
public:
    MVXConfigurationOptions();
    std::string enabled;   // mvxEnabled
    std::string hostName;  // mvxHostName
    int portNumber = 0;    // mvxPortNumber
    int sslOption = 0;     // mvxSSLOption: 0 plain, 1 TLS
};

class MVXInterface {
public:
    static MVXInterface& getInterface();

    // The setting "mvxEnabled" exists, whatever its value.
    bool isMVXConfigured() const;
    // True when not configured or connected.
    bool initialize();
    bool initializeLibrary();
    bool uninitialize();
    // Releases the library's cached state (mvxlib_uninitialize_lib).
    bool uninitializeLibrary();
    // The directory calls from now on end within milliseconds in all; 0
    // lifts the limit.
    void limitDirectoryCalls(int milliseconds);
    std::string connect(MVXConfigurationOptions options);
    std::string disconnect();

    std::string registerApplication(std::string& repositoryId, const std::string& databaseId,
                                    const std::string& databaseName);
    std::string unregisterApplication(const std::string& repositoryId);
    std::string isRegistered(const std::string& repositoryId, bool& registered);
    std::string isFacilityRegistered(std::string repositoryId, bool& registered,
                                     std::string facilityType);
    std::string getFacilityRecord(std::string repositoryId, MVXAppRegFacilityRecord& record,
                                  std::string facilityType);
    std::string getBaseURL(std::string repositoryId, std::string& baseURL,
                           std::string facilityType);
    std::string setBaseURL(std::string repositoryId, std::string baseURL, std::string facilityType);
    std::string getFacilityStatus(std::string repositoryId, bool& online, std::string facilityType);
    std::string setFacilityStatus(std::string repositoryId, bool online, std::string facilityType);
    std::string createClientFacility(std::string baseURL, unsigned long status);
    std::string createKFPFacility(std::string baseURL, unsigned long status);
    std::string setClientFacilityAttribute(unsigned long attributeId, std::string entryDN,
                                           std::string value);
    std::string getSingleValuedMVXAttribute(MVXLibEntry* entry, unsigned long attributeId);

    std::string getRepositoryId() const { return repositoryId; }
    void setOtherServerOnlineWithThisRepositoryId(bool on)
    {
        otherServerOnlineWithThisRepositoryId = on;
    }
    bool isOtherServerOnlineWithThisRepositoryId() const
    {
        return otherServerOnlineWithThisRepositoryId;
    }

    // The caller handshake, with the library's own transformations.
    static char* clientResponse(const char* challenge);  // free() it
    static int applyAlgorithmToQuestion(int selector, int number);
    static char* constructChallengeResponse(int transformed, const char* challenge);

    // An id the directory could have given: 1 to 64 letters, digits, '-',
    // '_' or '.'.  Anything else could act as a filter of its own.
    static bool isSafeRepositoryId(const std::string& id);

    static LDAP* ldapHandle;
    static MVXLibInfo* libinfo;

    // Back to the state before the first initialize (for tests).
    void reset();

private:
    MVXInterface() = default;
    ~MVXInterface();
    std::string safeId(const std::string& id) const;
    void keepServerEntry(MVXLibEntry* entry);

    bool connected = false;
    bool otherServerOnlineWithThisRepositoryId = false;
    std::string repositoryId;
    MVXLibEntry* serverEntry = nullptr;
    MVXLibEntry* clientFacilityEntry = nullptr;
};

}  // namespace KorvadProtocol

#endif
