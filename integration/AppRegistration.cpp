// Directory registration without a configured directory interface.
#include "integration/AppRegistration.h"

#include <cstdio>
#include <ctime>

#include "database/dbbasics.h"
#include "general/korva_time.h"
#include "general/sys_if_unix.h"
#include "integration/DataChangeNotifications.h"

namespace {

bool started = false;

// The notification settings as they were when the server started.
struct CachedNotificationSettings {
    bool ernEnabled = false;
    bool dcnEnabled = false;
    std::string brokerUri;
    std::string channelName;
} cachedSettings;

}  // namespace

bool AppRegistration::isConfigured() { return false; }

bool AppRegistration::isStarted() { return started; }

bool AppRegistration::startup(bool& anotherServerOnline)
{
    anotherServerOnline = false;
    DataChangeNotifications::getNotificationSettings(
        cachedSettings.ernEnabled, cachedSettings.dcnEnabled, cachedSettings.brokerUri,
        cachedSettings.channelName);
    // Not configured: nothing to register.
    started = true;
    return true;
}

void AppRegistration::shutdown()
{
    // Nothing was registered, so nothing is switched off.
    started = false;
}

void AppRegistration::updateBaseURL()
{
    // No registered facility whose address could be rewritten.
}

std::string AppRegistration::errorLogPath()
{
    std::string path = db_data_dir ? db_data_dir : "";
    path += "/";
    path += DB_error_log_file;
    return path;
}

void AppRegistration::logMessage(const char* text)
{
    if (!db_data_dir || !*db_data_dir) return;
    FILE* file = sys_unix_fopen64(errorLogPath().c_str(), "a");
    if (!file) return;
    char when[DATE_TEXT_SIZE];
    timestamp_str(when, ServerTime::timestamp());
    std::fprintf(file, "%s: %s\n", when, text ? text : "");
    sys_unix_fclose(file);
}
