#ifndef KORVA_INTEGRATION_REGISTRATIONCONTEXT_H
#define KORVA_INTEGRATION_REGISTRATIONCONTEXT_H
// What directory registration needs to know of the server it registers:
// given by the server at start-up (before the first registration call, as
// soon as its data directory and settings are loaded), so that this layer
// reads nothing of the server's own state.

#include <string>

struct RegistrationContext {
    unsigned short port = 0;    // the listening port
    std::string host;           // this machine's host name
    std::string dataDirectory;  // the marker files and the error log are here
    // The settings store: a setting's value (false, and the value emptied,
    // when absent); a changed setting stored (null, or why the settings file
    // was not rewritten).  Without them no setting exists and none is kept.
    bool (*getOption)(const char* name, std::string& value) = nullptr;
    const char* (*setOption)(const char* name, const std::string& value) = nullptr;
};

// The context in force; empty until the server gives one.
const RegistrationContext& registrationContext();
void setRegistrationContext(const RegistrationContext& context);

// A setting through the context's store ("" when absent).
bool registrationSetting(const char* name, std::string& value);
std::string registrationSetting(const char* name);

#endif
