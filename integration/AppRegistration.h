#ifndef KORVA_INTEGRATION_APPREGISTRATION_H
#define KORVA_INTEGRATION_APPREGISTRATION_H
// Registration of the server and its facilities in the directory.
//
// This build has no directory interface configured: startup does nothing
// but remember the notification settings and report success, shutdown and
// updateBaseURL have nothing to switch off or rewrite.  logMessage writes
// the data directory's error log, which start-up uses for failures that an
// administrator must see even when the server log is off.
//
// Catalogue ids: 7000-7099.

#include <string>

#include "general/catalogue.h"

KORVA_CATALOGUE(String_QOJ_Init_Failed, 7000, "Failed to initialise QOJ library");

class AppRegistration {
public:
    // Called once after the listening socket exists.  True when no error
    // occurred; anotherServerOnline is set only when another live server
    // holds this repository (never here: nothing is registered).
    static bool startup(bool& anotherServerOnline);
    // Called at stop only when startup returned true.
    static void shutdown();
    // Appends "<time stamp>: <text>" as one line to the data directory's
    // error log; nothing happens when the file cannot be opened.
    static void logMessage(const char* text);
    // Called after the setting "urlPrefix" was stored.
    static void updateBaseURL();

    // Whether the directory interface is configured (false in this build).
    static bool isConfigured();
    // Whether startup ran and succeeded.
    static bool isStarted();
    // Path of the error log: <data directory>/error_log.
    static std::string errorLogPath();
};

#endif
