#include "general/SslEnvFactory.h"

namespace SSL {

bool SslEnvFactory::initialisationState = false;

SslEnvFactory* SslEnvFactory::getInstance()
{
    static SslEnvFactory instance;
    return &instance;
}

bool SslEnvFactory::isInitialised() const { return initialisationState; }

}  // namespace SSL
