#ifndef KORVA_GENERAL_SSLENVFACTORY_H
#define KORVA_GENERAL_SSLENVFACTORY_H
// The process-wide owner of the TLS set-up.  Connections wrap their sockets
// in TLS once it is initialised.  Only the query the connection layer needs
// lives here so far; nothing initialises the factory yet, so every
// connection is plain.

namespace SSL {

class SslEnvFactory {
public:
    // The factory, built on first use.
    static SslEnvFactory* getInstance();

    // True once the TLS environments are set up.
    bool isInitialised() const;

private:
    SslEnvFactory() {}
    static bool initialisationState;
};

}  // namespace SSL

#endif
