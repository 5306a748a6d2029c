#ifndef KORVA_TESTS_INTEGRATION_REGISTRATION_CONTEXT_H
#define KORVA_TESTS_INTEGRATION_REGISTRATION_CONTEXT_H
// The registration context a test gives in place of a server: a data
// directory, a port, and the settings map of the database layer (changes
// are kept in memory only).

#include <string>

#include "database/dbbasics.h"
#include "integration/RegistrationContext.h"

namespace korvatest {

inline void giveRegistrationContext(const std::string& dataDirectory, unsigned short port = 0,
                                    const std::string& host = "")
{
    RegistrationContext context;
    context.port = port;
    context.host = host;
    context.dataDirectory = dataDirectory;
    context.getOption = [](const char* name, std::string& value) {
        const auto found = KorvadProtocol::settings.find(name);
        value = found == KorvadProtocol::settings.end() ? std::string() : found->second;
        return found != KorvadProtocol::settings.end();
    };
    context.setOption = [](const char* name, const std::string& value) -> const char* {
        KorvadProtocol::settings[name] = value;
        return nullptr;
    };
    setRegistrationContext(context);
}

}  // namespace korvatest

#endif
