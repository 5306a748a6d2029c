#ifndef KORVA_GENERAL_SSLENVIRONMENT_H
#define KORVA_GENERAL_SSLENVIRONMENT_H
// One security-kit TLS environment (server or client side), configured and
// started from an SslConfiguration.

#include <string>

#include "general/SslHcnWrapper.h"

namespace SSL {

class SslConfiguration;

class SslEnvironment {
public:
    explicit SslEnvironment(bool isServer);
    // The factory never deletes its environments; one deleted otherwise
    // (a failed start) gives its kit environment back.
    ~SslEnvironment();

    // Configures and initialises the environment; throws KorvaException
    // (BadPkcs11TokenPasswordException when the token refuses its PIN).
    void startEnvironment(const SslConfiguration* config);
    void stopEnvironment();

    hcn_handle getEnvironmentHandle() const { return environmentHandle; }
    bool getMcsEnabled() const { return mcsEnabled; }
    bool getPkcsEnabled() const { return pkcsEnabled; }
    bool isStarted() const { return started; }

    // The key database, stash file and label of the latest start.
    static std::string getKeyringFileName() { return keyringFileName; }
    static std::string getStashFileName() { return stashFileName; }
    static std::string getKeyringLabel() { return keyringLabel; }

    std::string getCertificateDN() const;
    [[noreturn]] void environmentInitError(int code);

private:
    void check(int code, const char* action, bool nameStash = false);

    bool isServer;
    bool started;
    bool mcsEnabled;
    bool pkcsEnabled;
    SslHcnWrapper* hcn;
    hcn_handle environmentHandle;

    static std::string keyringFileName;
    static std::string stashFileName;
    static std::string keyringLabel;
};

}  // namespace SSL

#endif
