// The TLS step of the client's connection set-up, from the programs'
// TLS settings.
#include <string>
#include <sys/stat.h>

#include "database/dbclient.h"
#include "general/KorvaException.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/SslError.h"
#include "general/getopt.h"
#include "general/simple_globals.h"

namespace KorvadProtocol {

namespace {

// A setting that is null and one that is an empty text both count as not set.
bool given(const char* text) { return text && *text; }

class StandardTlsSetup : public ClientTlsSetup {
public:
    bool wanted() override
    {
        // One of these four settings is enough by itself, and the paths are not checked for
        // existence here. The key database on disk is looked for only when all four are unset.
        if (given(secureModeFilePath) || given(secureModeCertLabel) ||
            given(secureModeMcsEnabled) || given(pkcsDriverPath))
            return true;
        const char* folder = getCertDBEnvLiteral();
        if (!folder) return false;
        const std::string kdb = std::string(folder) + "/certdb/client_authentication.kdb";
        struct stat st;
        return stat(kdb.c_str(), &st) == 0;
    }

    bool prepare() override
    {
        SSL::SslEnvFactory* factory = SSL::SslEnvFactory::getInstance();
        // An environment that is already initialised is kept as it is, so settings changed
        // afterwards have no effect on it.
        if (factory->isInitialised()) return true;
        // Without any TLS setting or key database the plain error stands.
        if (!wanted()) return false;
        // This case throws instead of returning false, so the caller gets the missing certificate
        // store as the reason. It comes before the configuration is built, so nothing is left
        // behind.
        if (SSL::SslConfiguration::stringValueIsEnabled(secureModeMcsEnabled))
            throw SecureCommsException(
                __FILE__, __LINE__,
                KorvaException::ArgsDef(Error_HCNIT_Soc.name, Error_HCNIT_Soc.text, "ACTION",
                                        "SslValidateConfig", "STRERROR",
                                        String_Secure_NoCertificateStore.text));
        // Built once and kept in the member: a later call after a failed validation checks the
        // same object again and does not reread the settings.
        if (!config) {
            config = new SSL::SslConfiguration(getCertDBEnvLiteral(), nullptr, secureModeFilePath,
                                               secureModeCertLabel, secureModeReceiveTimeout,
                                               secureModeMcsEnabled, false);
            // The PKCS values are not constructor arguments, so they have to be set before
            // validConfiguration() below looks at the configuration.
            if (given(pkcsDriverPath)) config->setPkcsDriverPath(pkcsDriverPath);
            if (given(pkcsTokenLabel)) config->setPkcsTokenLabel(pkcsTokenLabel);
            if (given(pkcsTokenPassword)) config->setPkcsTokenPassword(pkcsTokenPassword);
        }
        if (!config->validConfiguration()) return false;
        factory->initialise(config);
        return true;
    }

    bool selectionInProgress() override
    {
        SSL::SslConfiguration* c = SSL::SslEnvFactory::getInstance()->getConfiguration();
        // The factory can have no configuration yet, and then no selection is in progress.
        return c && c->certificateSelectionInProgress();
    }

    void clearSelection() override
    {
        if (SSL::SslConfiguration* c = SSL::SslEnvFactory::getInstance()->getConfiguration())
            c->clearCertificateSelection();
    }

    bool errorIsInternal(const char* messageTemplate) override
    {
        return SSL::SslError::errorIsInternal(messageTemplate);
    }

private:
    // Kept by the factory for the rest of the process once initialised.
    SSL::SslConfiguration* config = nullptr;
};

}  // namespace

ClientTlsSetup* db_client_standardTlsSetup()
{
    // Constructed on the first call and shared by all callers, together with the configuration it
    // holds. The pointer stays owned here and must not be deleted.
    static StandardTlsSetup setup;
    return &setup;
}

}  // namespace KorvadProtocol
