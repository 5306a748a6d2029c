#ifndef KORVA_GENERAL_SSLCONFIGURATION_H
#define KORVA_GENERAL_SSLCONFIGURATION_H
// Every transport-security setting of one program: key database, stash
// file, certificate label, ciphers, PKCS#11 token, receive time-out, and
// the client's certificate selection across connection attempts.

#include <map>
#include <string>

namespace SSL {

class SslConfiguration {
public:
    // Any text may be null and then takes its default; a null parent
    // directory throws SecureCommsException.
    SslConfiguration(const char* parentDirectory, const char* secureMode, const char* keyringFile,
                     const char* keyringLabel, const char* recvTimeout, const char* cmsEnabled,
                     bool isServer);
    virtual ~SslConfiguration();

    virtual void setParentDirectory(std::string value);
    virtual void setKeyringFileName(std::string value);
    virtual void setStashFileName(std::string value);
    virtual void setKeyringLabel(std::string value);
    virtual void setKeyringPassword(std::string value);
    virtual void setCmsEnabled(bool value);
    virtual void setSessionType(std::string value);
    virtual void setCipherSuite(std::string value);
    virtual void setPkcsDriverPath(std::string value);
    virtual void setPkcsTokenLabel(std::string value);
    virtual void setPkcsTokenPassword(std::string value);
    virtual void setRecvTimeout(std::string value);
    virtual std::string getParentDirectory() const;
    virtual std::string getKeyringFileName() const;
    virtual std::string getStashFileName() const;
    virtual std::string getKeyringLabel() const;
    virtual std::string getKeyringPassword() const;
    virtual std::string getSessionType() const;
    virtual std::string getCipherSuite() const;
    virtual std::string getPkcsDriverPath() const;
    virtual std::string getPkcsTokenLabel() const;
    virtual std::string getPkcsTokenPassword() const;
    virtual int getRecvTimeout() const;
    virtual bool getCmsEnabled() const;
    virtual bool getPkcsEnabled() const;
    // True, or throws SecureCommsException naming what is wrong.
    virtual bool validConfiguration();
    virtual bool secureModeEnabled();
    virtual bool isServer() const;
    virtual bool fileExistsOnDisk(std::string name);
    virtual bool certificateSelectionInProgress();
    virtual int remainingUntriedCertificateCount();
    // The first untried label, now marked tried; null when none is left.
    virtual const char* getNextCertificateLabel();
    virtual void setCertificateSelection(std::map<std::string, bool> selection);
    virtual void clearCertificateSelection();

    static bool stringValueIsEnabled(const char* text);
    static bool stringEnabledValueIsValid(std::string text);
    // The stash file beside a key database: from the first ".kdb" of the
    // file's own name to the end replaced by ".sth".
    static std::string stashFileFor(const std::string& keyringFile);

    static const char* const tlsCipherSuiteString;

private:
    std::string parentDirectory;
    std::string keyringFileName;
    std::string stashFileName;
    std::string keyringLabel;
    std::string keyringPassword;
    std::string cipherSuite;
    std::string sessionType;
    std::string pkcsDriverPath;
    std::string pkcsTokenLabel;
    std::string pkcsTokenPassword;
    bool cmsEnabled;
    bool pkcsEnabled;
    bool server;
    int recvTimeout;
    bool keyringFileSpecified;
    bool secureMode;
    std::string secureModeValue;
    std::map<std::string, bool> certificateSelection;
};

}  // namespace SSL

#endif
