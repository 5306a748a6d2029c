/*
 * Builds the TLS environments from one configuration and publishes them through static members, so
 * all callers share the same pointers. Inside initialise the configuration is stored first, the
 * server side is started next if wanted, then the client side, and the flag behind isInitialised()
 * is set last. A null configuration changes nothing.
 */
#include "general/SslEnvFactory.h"

#include <vector>

#include "general/SslConfiguration.h"
#include "general/SslEnvironment.h"
#include "general/debug.h"

namespace SSL {

SslConfiguration* SslEnvFactory::configObject = nullptr;
SslEnvironment* SslEnvFactory::serverEnvironment = nullptr;
SslEnvironment* SslEnvFactory::clientEnvironment = nullptr;
bool SslEnvFactory::initialisationState = false;

SslEnvFactory* SslEnvFactory::getInstance()
{
    static SslEnvFactory instance;
    return &instance;
}

void SslEnvFactory::initialise(SslConfiguration* config)
{
    if (!config) return;
    // A repeated initialisation (tests) keeps what connections may still use.
    static std::vector<void*> retired;
    if (configObject && configObject != config) retired.push_back(configObject);
    if (serverEnvironment) retired.push_back(serverEnvironment);
    if (clientEnvironment) retired.push_back(clientEnvironment);
    // Cleared by hand because a configuration that is not a server's assigns no new one; the
    // client pointer is replaced on each completed call.
    serverEnvironment = nullptr;
    // The selection callback reads the configuration during the handshakes.
    configObject = config;
    if (config->isServer()) {
        serverEnvironment = new SslEnvironment(true);
        serverEnvironment->startEnvironment(config);
    }
    clientEnvironment = new SslEnvironment(false);
    clientEnvironment->startEnvironment(config);
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways, "Initialised in secure mode.");
    initialisationState = true;
}

bool SslEnvFactory::isInitialised() const { return initialisationState; }

}  // namespace SSL
