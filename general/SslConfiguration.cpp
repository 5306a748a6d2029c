/*
 * Gathers the TLS settings of a client or server from option texts, fills in defaults and judges
 * whether the combination can be used. The constructor and setters mostly store what they get;
 * validConfiguration does the cross-checks afterwards and throws on the first problem. A separate
 * part holds a map of certificate labels with a tried flag, which
 * clientCertificateSelectionCallback fills and walks through over several handshakes.
 */
#include "general/SslConfiguration.h"

#include <sys/stat.h>

#include "general/KorvaException.h"
#include "general/SslError.h"
#include "general/maths.h"
#include "general/strings.h"

KORVA_CATALOGUE(String_Secure_BadCLOption, 2430,
                "The secure connection attempt failed.\n\nThe command line option was incorrectly "
                "formed");
KORVA_CATALOGUE(String_Secure_InvalidConfig, 2431,
                "The secure connection attempt failed.\n\nThe supplied configuration options are "
                "invalid.");
KORVA_CATALOGUE(String_Secure_InvalidKeyringFile, 2432,
                "The secure connection attempt failed.\n\nThe keyring file could not be found.");
KORVA_CATALOGUE(String_Secure_InvalidStashfile, 2433,
                "The secure connection attempt failed.\n\nThe stash file could not be found.");
KORVA_CATALOGUE(String_Secure_BadPkcsDriverPath, 2434,
                "The secure connection attempt failed.\n\nNo PKCS#11 driver path was specified.");
KORVA_CATALOGUE(String_Secure_BadPkcsTokenLabel, 2435,
                "The secure connection attempt failed.\n\nNo PKCS#11 token label was specified.");
KORVA_CATALOGUE(String_Secure_TimeoutOutOfRange, 2436,
                "The secure connection attempt failed.\n\nTimeout value out of range.");
KORVA_CATALOGUE(String_Secure_HomeNotSet, 2437, "KORVAHOME is not set");

namespace SSL {

namespace {

const char* const defaultCertPath = "/certdb/";
const char* const defaultServerKeyrg = "server_authentication.kdb";
const char* const defaultClientKeyrg = "client_authentication.kdb";
const char* const kdbExtension = ".kdb";
const char* const sthExtension = ".sth";
const char* const defaultServerCertificate = "ZYLSV1";
const char* const defaultOn = "on";
const char* const defaultOff = "off";
const char* const defaultClientCertificate = "";

[[noreturn]] void socFailure(const char* action, const char* strerror)
{
    throw SecureCommsException(__FILE__, __LINE__,
                               KorvaException::ArgsDef(Error_HCNIT_Soc.name, Error_HCNIT_Soc.text,
                                                       "ACTION", action, "STRERROR", strerror));
}

[[noreturn]] void fileFailure(const char* action, const char* strerror, const std::string& file)
{
    throw SecureCommsException(
        __FILE__, __LINE__,
        KorvaException::ArgsDef(Error_HCNIT.name, Error_HCNIT.text, "ACTION", action, "STRERROR",
                                strerror, "KDBFILENAME", file));
}

}  // namespace

const char* const SslConfiguration::tlsCipherSuiteString = "352F0A";

SslConfiguration::SslConfiguration(const char* parent, const char* secureModeText,
                                   const char* keyringFile, const char* label, const char* timeout,
                                   const char* cms, bool isServerSide)
    : cipherSuite(tlsCipherSuiteString),
      cmsEnabled(false),
      pkcsEnabled(false),
      server(isServerSide),
      recvTimeout(5000),
      keyringFileSpecified(false),
      secureMode(false)
{
    if (!parent) socFailure("", String_Secure_HomeNotSet.text);
    parentDirectory = parent;
    if (secureModeText) {
        // A server strips the quotes and works out the on/off state. A client keeps the raw text
        // only so that validConfiguration can refuse it if it is not empty.
        if (server) {
            secureModeValue = withoutSurroundingQuotes(secureModeText);
            secureMode = stringValueIsEnabled(secureModeText);
        } else {
            secureModeValue = secureModeText;
        }
    }
    if (keyringFile) {
        keyringFileName = keyringFile;
        // Remembered because an explicit key database cannot be combined with CMS, while the
        // default name can.
        keyringFileSpecified = true;
    } else {
        keyringFileName =
            parentDirectory + defaultCertPath + (server ? defaultServerKeyrg : defaultClientKeyrg);
    }
    // Derived once from the name chosen above, so this has to follow both branches.
    stashFileName = stashFileFor(keyringFileName);
    if (label)
        keyringLabel = label;
    else
        keyringLabel = server ? defaultServerCertificate : defaultClientCertificate;
    cmsEnabled = stringValueIsEnabled(cms);
    // Without a text the default of 5000 stays. A virtual call made during construction runs this
    // class's version, not an override.
    if (timeout) setRecvTimeout(timeout);
}

SslConfiguration::~SslConfiguration() {}

std::string SslConfiguration::stashFileFor(const std::string& keyringFile)
{
    // Searching from behind the last slash keeps a directory name from matching: "/a.kdb/keys.kdb"
    // has its base at 7 and gives "/a.kdb/keys.sth". Text after the extension is dropped, so
    // "keys.kdb.old" gives "keys.sth". A name without the extension comes back unchanged.
    const size_t slash = keyringFile.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    const size_t at = keyringFile.find(kdbExtension, base);
    if (at == std::string::npos) return keyringFile;
    return keyringFile.substr(0, at) + sthExtension;
}

void SslConfiguration::setParentDirectory(std::string v) { parentDirectory = v; }
// Leaves the stash name and keyringFileSpecified as they were; a caller that switches to another
// database sets the matching stash file separately.
void SslConfiguration::setKeyringFileName(std::string v) { keyringFileName = v; }
void SslConfiguration::setStashFileName(std::string v) { stashFileName = v; }
void SslConfiguration::setKeyringLabel(std::string v) { keyringLabel = v; }
void SslConfiguration::setKeyringPassword(std::string v) { keyringPassword = v; }
void SslConfiguration::setCmsEnabled(bool v) { cmsEnabled = v; }
void SslConfiguration::setSessionType(std::string v) { sessionType = v; }
void SslConfiguration::setCipherSuite(std::string v) { cipherSuite = v; }

// Like the token label and password setters, this turns PKCS#11 on even for an empty value.
// validConfiguration then refuses a server, and demands both a driver path and a token label from
// a client.
void SslConfiguration::setPkcsDriverPath(std::string v)
{
    pkcsDriverPath = v;
    pkcsEnabled = true;
}

void SslConfiguration::setPkcsTokenLabel(std::string v)
{
    pkcsTokenLabel = v;
    pkcsEnabled = true;
}

void SslConfiguration::setPkcsTokenPassword(std::string v)
{
    pkcsTokenPassword = v;
    pkcsEnabled = true;
}

void SslConfiguration::setRecvTimeout(std::string v)
{
    // A text that is no number leaves 0, which the server's check refuses.
    int value = 0;
    // The reset to 0 drops anything a failed conversion may have left in value. The range is not
    // checked here but in validConfiguration.
    if (!strtoint(v.c_str(), &value)) value = 0;
    recvTimeout = value;
}

std::string SslConfiguration::getParentDirectory() const { return parentDirectory; }
std::string SslConfiguration::getKeyringFileName() const { return keyringFileName; }
std::string SslConfiguration::getStashFileName() const { return stashFileName; }
std::string SslConfiguration::getKeyringLabel() const { return keyringLabel; }
std::string SslConfiguration::getKeyringPassword() const { return keyringPassword; }
std::string SslConfiguration::getSessionType() const { return sessionType; }
std::string SslConfiguration::getCipherSuite() const { return cipherSuite; }
std::string SslConfiguration::getPkcsDriverPath() const { return pkcsDriverPath; }
std::string SslConfiguration::getPkcsTokenLabel() const { return pkcsTokenLabel; }
std::string SslConfiguration::getPkcsTokenPassword() const { return pkcsTokenPassword; }
int SslConfiguration::getRecvTimeout() const { return recvTimeout; }
bool SslConfiguration::getCmsEnabled() const { return cmsEnabled; }
bool SslConfiguration::getPkcsEnabled() const { return pkcsEnabled; }
bool SslConfiguration::isServer() const { return server; }
bool SslConfiguration::secureModeEnabled() { return server && secureMode; }

bool SslConfiguration::fileExistsOnDisk(std::string name)
{
    struct stat st;
    // Shows only that the name exists: stat also succeeds for a directory or for a file this
    // process may not read.
    return stat(name.c_str(), &st) == 0;
}

bool SslConfiguration::stringValueIsEnabled(const char* text)
{
    if (!text) return false;
    // Quotes and letter case are ignored, so "ON" with or without quotes is on; other text, like
    // null, counts as off.
    return caseInsensitiveMatch(withoutSurroundingQuotes(text), defaultOn);
}

bool SslConfiguration::stringEnabledValueIsValid(std::string text)
{
    // Empty means the option was not given, which is allowed.
    return text.empty() || caseInsensitiveMatch(text, defaultOn) ||
           caseInsensitiveMatch(text, defaultOff);
}

// Either returns true or throws, so a caller handles the exception rather than a false result. The
// order of the checks decides which problem is reported when there are several.
bool SslConfiguration::validConfiguration()
{
    const char* action = "SslValidateConfig";
    if (server && !stringEnabledValueIsValid(secureModeValue))
        socFailure(action, String_Secure_BadCLOption.text);
    if (cmsEnabled && keyringFileSpecified) socFailure(action, String_Secure_InvalidConfig.text);
    bool checkFiles = true;
    if (server) {
        if (cmsEnabled || pkcsEnabled) socFailure(action, String_Secure_InvalidConfig.text);
        // A server that has secure mode off needs no key files, so a missing database does not
        // stop it. A client's files are checked in each case.
        checkFiles = secureMode;
    } else if (!secureModeValue.empty()) {
        // Secure mode is a server option; on a client even the text "off" is refused, since any
        // non-empty value gets here.
        socFailure(action, String_Secure_InvalidConfig.text);
    }
    if (checkFiles) {
        if (!fileExistsOnDisk(keyringFileName))
            fileFailure("SslValidateConfig:KDBexist", String_Secure_InvalidKeyringFile.text,
                        keyringFileName);
        if (!fileExistsOnDisk(stashFileName))
            fileFailure(action, String_Secure_InvalidStashfile.text, stashFileName);
    }
    if (pkcsEnabled) {
        if (pkcsDriverPath.empty()) fileFailure(action, String_Secure_BadPkcsDriverPath.text, "0");
        if (pkcsTokenLabel.empty()) fileFailure(action, String_Secure_BadPkcsTokenLabel.text, "0");
    }
    // Both limits are allowed: 100 and 60000 pass, 99 and 60001 do not. A time-out text that was
    // no number arrives here as 0 and is refused. Clients and servers without secure mode skip
    // this check.
    if (server && secureMode && (recvTimeout < 100 || recvTimeout > 60000))
        fileFailure(action, String_Secure_TimeoutOutOfRange.text, std::to_string(recvTimeout));
    return true;
}

bool SslConfiguration::certificateSelectionInProgress()
{
    // False both before a selection is stored and after its last label is handed out; in either
    // case the callback asks the kit for candidates again.
    return remainingUntriedCertificateCount() > 0;
}

int SslConfiguration::remainingUntriedCertificateCount()
{
    int untried = 0;
    for (const auto& entry : certificateSelection)
        if (!entry.second) ++untried;
    return untried;
}

const char* SslConfiguration::getNextCertificateLabel()
{
    for (auto& entry : certificateSelection) {
        if (entry.second) continue;
        // Marked before it is handed out, so the next handshake moves on to another label whether
        // or not this one worked.
        entry.second = true;
        // Points into the map's key, so it stays valid only until setCertificateSelection replaces
        // the map or this object is destroyed.
        return entry.first.c_str();
    }
    return nullptr;
}

void SslConfiguration::setCertificateSelection(std::map<std::string, bool> selection)
{
    // Replaces the whole earlier walk, tried flags included. Entries must come in as false to be
    // offered.
    certificateSelection = selection;
}

// The walk ends by itself once every label is tried; a later handshake
// then starts a new one.
void SslConfiguration::clearCertificateSelection() {}

}  // namespace SSL
