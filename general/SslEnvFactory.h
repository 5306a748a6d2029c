#ifndef KORVA_GENERAL_SSLENVFACTORY_H
#define KORVA_GENERAL_SSLENVFACTORY_H
// The process-wide owner of the TLS configuration and of the server and
// client environments.  Connections wrap their sockets in TLS once it is
// initialised; it stays so for the rest of the process.

namespace SSL {

class SslConfiguration;
class SslEnvironment;

class SslEnvFactory {
public:
    // The factory, built on first use.
    static SslEnvFactory* getInstance();

    // Starts the server environment (server configurations only), then the
    // client environment, and keeps the configuration.  Exceptions of the
    // starts pass to the caller and leave the factory uninitialised.
    void initialise(SslConfiguration* config);

    SslConfiguration* getConfiguration() const { return configObject; }
    SslEnvironment* getServerEnvironment() const { return serverEnvironment; }
    SslEnvironment* getClientEnvironment() const { return clientEnvironment; }

    // True once the TLS environments are set up.
    bool isInitialised() const;

private:
    SslEnvFactory() {}
    static SslConfiguration* configObject;
    static SslEnvironment* serverEnvironment;
    static SslEnvironment* clientEnvironment;
    static bool initialisationState;
};

}  // namespace SSL

#endif
