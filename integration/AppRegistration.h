#ifndef KORVA_INTEGRATION_APPREGISTRATION_H
#define KORVA_INTEGRATION_APPREGISTRATION_H
// Registration of the server and its facilities in the directory's
// application registry (through MVXInterface), with two marker files and an
// error log in the data directory.
//
// With the setting "mvxEnabled" absent nothing is registered and startup
// succeeds.  Otherwise startup registers the server under a new repository
// id or re-attaches to its stored one, with a rich-client facility (where
// this database is served) and, while notifications are on, a web-access
// facility carrying the broker URI; shutdown switches both OFF.  Failures
// go to the error log and never stop a server that can serve, except that
// another live server at the registered address makes start-up end.
//
// Catalogue ids: 7000-7099.

#include <string>

#include "general/catalogue.h"

namespace KorvadProtocol {
class MVXInterface;
}

KORVA_CATALOGUE(String_QOJ_Init_Failed, 7000, "Failed to initialise QOJ library");
KORVA_CATALOGUE(String_Valid_Id_Marker, 7001,
                "Only delete this file to register this database with a new repository ID");
KORVA_CATALOGUE(String_Registered_Marker, 7002,
                "Only delete this file to register this database on a new QOJ server\n with its "
                "current repository ID");
KORVA_CATALOGUE(String_No_Database_Id, 7003,
                "The database identifier is not available to use as an alias.");
KORVA_CATALOGUE(String_No_Database_Name, 7004,
                "The database name is not available to use as an alias.");
KORVA_CATALOGUE(String_No_Repository_Id, 7005, "Failed to find repository ID in server settings.");
KORVA_CATALOGUE(String_Repository_Id_Unknown, 7006, "Repository ID not recognized by QOJ.");
KORVA_CATALOGUE(String_Already_Served__s_d, 7007, "This database is already served at %s:%d.");
KORVA_CATALOGUE(String_Switching_Broker_From, 7008, "Switching KFP broker from ");
KORVA_CATALOGUE(String_Switching_Broker_To, 7009, " to ");
KORVA_CATALOGUE(String_Url_Not_Probed__s, 7010,
                "The registered address '%s' names no host and port: not checked for another "
                "server");
KORVA_CATALOGUE(String_Settings_Not_Kept, 7011,
                "The server gave no settings store: the repository ID cannot be kept.");

class AppRegistration {
public:
    static bool currentErnEnabled;
    static bool currentDcnEnabled;
    static std::string currentDcnBrokerUri;
    static std::string currentDcnChannelName;

    // Once after the listening socket exists.  True when no error occurred;
    // otherServerOnline is set when another live server holds this
    // registration (the server then exits with status 4).
    static bool startup(bool& otherServerOnline);
    // At stop, only when startup returned true.
    static void shutdown();
    // Appends "<local time>: <message>" to the error log; nothing happens
    // when it cannot be opened.
    static void logMessage(const std::string& message);
    // After the setting "urlPrefix" was changed.
    static void updateBaseURL();

    static std::string registerApplication(std::string repositoryId);
    static std::string reconnectApplication();
    static std::string reconnectRichClient(const std::string& repositoryId,
                                           KorvadProtocol::MVXInterface& mvx);
    static std::string reconnectKFP(const std::string& repositoryId,
                                    KorvadProtocol::MVXInterface& mvx);
    static std::string registerKFP(KorvadProtocol::MVXInterface& mvx);
    static std::string registeredOnCurrentMVX(bool& found);
    static std::string validRepositoryId(bool& found);
    static std::string registryFileFound(const std::string& path, bool& found);
    static std::string createRegistrationFile(std::string path, const std::string& text);
    static std::string createIdRegisteredFile();
    static std::string createValidIdFile();
    static std::string getDatabaseId(std::string& value);
    static std::string getDatabaseName(std::string& value);
    static bool isMVXConfigured();
    static std::string getBaseURL();
    static std::string getKFPURL();
    static std::string fullFilename(const char* baseName);
    static std::string registeredIdFile();
    static std::string validIdFile();

    // Whether the directory interface is configured.
    static bool isConfigured() { return isMVXConfigured(); }
    // Whether startup ran and succeeded.
    static bool isStarted();
    // Path of the error log: <data directory>/error_log.txt.
    static std::string errorLogPath();
};

#endif
