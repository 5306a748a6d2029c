/*
 * Turns an SslConfiguration into a running security-kit environment: it opens a kit handle, sets
 * attributes on it one by one and then initialises it. Each kit call goes through the
 * SslHcnWrapper table, and a non-zero return code becomes a KorvaException that names the step and
 * a key or stash file. The handle belongs to the object, while the file names and the label are
 * static and so shared by the server and client environments.
 */
#include "general/SslEnvironment.h"

#include "general/KorvaException.h"
#include "general/SslCertificate.h"
#include "general/SslConfiguration.h"
#include "general/SslError.h"
#include "general/debug.h"

KORVA_CATALOGUE(Fatal_HomeDir_Not_Set__s, 2440, "'%s' is not set");
KORVA_CATALOGUE(String_ENV_homedir, 2441, "HOME");

namespace SSL {

// Each start overwrites these for the whole process. The factory starts its server and client
// environments from the same configuration, so both starts store the same values.
std::string SslEnvironment::keyringFileName;
std::string SslEnvironment::stashFileName;
std::string SslEnvironment::keyringLabel;

namespace {

// The callback tables the kit copies.
const HcnKit::hcn_io_callbacks emptyCallbacks = {
    nullptr, nullptr, {nullptr, nullptr, nullptr, nullptr}};

// The argument names must match the inserts %ACTION, %STRERROR and %KDBFILENAME of the Error_HCNIT
// template.
[[noreturn]] void hcnFailure(const char* action, const char* strerror, const std::string& file)
{
    throw KorvaException(
        __FILE__, __LINE__,
        KorvaException::ArgsDef(Error_HCNIT.name, Error_HCNIT.text, "ACTION", action, "STRERROR",
                                strerror, "KDBFILENAME", file));
}

}  // namespace

SslEnvironment::SslEnvironment(bool server)
    : isServer(server),
      started(false),
      mcsEnabled(false),
      pkcsEnabled(false),
      hcn(SslHcnWrapper::getInstance()),
      environmentHandle(nullptr)
{}

SslEnvironment::~SslEnvironment()
{
    if (environmentHandle) hcn->hcn_environment_close(&environmentHandle);
}

// Code 0 is success. For any other code the text comes from the kit's own hcn_strerror, and
// nameStash puts the stash file instead of the key database in the message.
void SslEnvironment::check(int code, const char* action, bool nameStash)
{
    if (code == 0) return;
    hcnFailure(action, hcn->hcn_strerror(code), nameStash ? stashFileName : keyringFileName);
}

void SslEnvironment::startEnvironment(const SslConfiguration* config)
{
    if (!config) throw KorvaException("Configuration Object is NULL");
    // Stored before the first kit call, because check() reads these names for its messages.
    keyringFileName = config->getKeyringFileName();
    stashFileName = config->getStashFileName();
    keyringLabel = config->getKeyringLabel();
    if (config->getParentDirectory().empty())
        throw KorvaException(
            __FILE__, __LINE__,
            KorvaException::ArgsDef(Fatal_HomeDir_Not_Set__s.name, Fatal_HomeDir_Not_Set__s.text,
                                    "s0", String_ENV_homedir.text));

    // Opened only after the configuration has been checked, so the exceptions above leave no kit
    // handle behind. From here on a throw leaves the handle in the object, and the destructor
    // closes it.
    check(hcn->hcn_environment_open(&environmentHandle), "hcn.environment_open");
    // Attribute 201 takes either the name of the certificate store or the path of the key
    // database. The stash file is set in both cases.
    if (config->getCmsEnabled()) {
        mcsEnabled = true;
        check(hcn->hcn_attribute_set_buffer(environmentHandle, 201, "HCN_MS_CERTIFICATE_STORE", 0),
              "HCN attr set: Keyring Name");
    } else {
        check(hcn->hcn_attribute_set_buffer(environmentHandle, 201, keyringFileName.c_str(), 0),
              "HCN attr set: Keyring Name");
    }
    check(hcn->hcn_attribute_set_buffer(environmentHandle, 204, stashFileName.c_str(), 0),
          "HCN attr set: Stash File", true);
    // A server passes its label even when it is empty. A client does so only when it has one;
    // otherwise the selection callback is registered. The label goes with its explicit length, so
    // with "abc" the last argument is 3.
    if (isServer || !keyringLabel.empty()) {
        check(hcn->hcn_attribute_set_buffer(environmentHandle, 203, keyringLabel.data(),
                                            static_cast<int>(keyringLabel.size())),
              "HCN attr set: Cert Label", true);
    } else {
        check(hcn->hcn_attribute_set_callback(
                  environmentHandle, 802,
                  reinterpret_cast<const void*>(&clientCertificateSelectionCallback)),
              "HCN attr set: Client Cert Callback");
    }
    if (isServer)
        check(hcn->hcn_attribute_set_enum(environmentHandle, 402, 594),
              "HCN attr set: Session Type");
    check(hcn->hcn_attribute_set_enum(environmentHandle, 471, 1), "HCN attr set: CBCPADBYTES mode");
    check(hcn->hcn_attribute_set_enum(environmentHandle, 415, 544), "HCN attr set: FIPS mode");
    check(hcn->hcn_attribute_set_enum(environmentHandle, 404, 513), "HCN attr set: SSL V3 mode");
    check(hcn->hcn_attribute_set_enum(environmentHandle, 407, 518), "HCN attr set: TLS V1 mode");
    const std::string ciphers = config->getCipherSuite();
    check(hcn->hcn_attribute_set_buffer(environmentHandle, 218, ciphers.c_str(), 0),
          "HCN attr set: Cipher Spec");
    if (config->getPkcsEnabled()) {
        const std::string driver = config->getPkcsDriverPath();
        const std::string token = config->getPkcsTokenLabel();
        std::string password = config->getPkcsTokenPassword();
        check(hcn->hcn_attribute_set_buffer(environmentHandle, 213, driver.c_str(), 0),
              "HCN attr set: PKCS driver path");
        check(hcn->hcn_attribute_set_buffer(environmentHandle, 214, token.c_str(), 0),
              "HCN attr set: PKCS token label");
        if (!password.empty())
            check(hcn->hcn_attribute_set_buffer(environmentHandle, 215, password.c_str(), 0),
                  "HCN attr set: PKCS token password");
        password.assign(password.size(), '\0');
        check(hcn->hcn_attribute_set_callback(environmentHandle, 803, &emptyCallbacks),
              "HCN: setting PKCS11 callbacks");
        check(hcn->hcn_attribute_set_enum(environmentHandle, 418, 562),
              "HCN attr set: HCN_CC_MODE_DISABLE_PKCS11_OFF");
        // Reached only when the kit has accepted all the token settings, since a failing check()
        // throws first.
        pkcsEnabled = true;
    }
    // The attributes above are set on the open handle before it is initialised here.
    const int code = hcn->hcn_environment_init(environmentHandle);
    // Tested before the general case so that a caller can catch a refused token password by its
    // type. The text table in SslError.cpp has no row for 432, so the general path would report it
    // as unspecified.
    if (code == 432) throw BadPkcs11TokenPasswordException();
    if (code != 0) environmentInitError(code);
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal,
                                        "Initialised SSL %s environment using %s",
                                        isServer ? "server" : "client", keyringFileName.c_str());
    started = true;
}

void SslEnvironment::stopEnvironment()
{
    if (started) hcn->hcn_environment_close(&environmentHandle);
}

// Searches with the shared label of the latest start, in this object's own environment. The first
// element with id 616 and non-null data supplies the result; if there is none, the result is an
// empty string, while a failed lookup throws.
std::string SslEnvironment::getCertificateDN() const
{
    hcn_cert_data_elem_t* elements = nullptr;
    int count = 0;
    const int code =
        hcn->hcn_get_cert_by_label(environmentHandle, keyringLabel.c_str(), &elements, &count);
    if (code != 0)
        hcnFailure("getCertificateDN: hcn.get_cert_by_label", hcn->hcn_strerror(code),
                   keyringFileName);
    for (int i = 0; i < count; ++i)
        if (elements[i].id == 616 && elements[i].data) return elements[i].data;
    return std::string();
}

// Unlike check(), this takes its text from SslError's table. Code 440, for example, gives the
// advice about the stash file's permissions, and a code without a row gives the unspecified text.
void SslEnvironment::environmentInitError(int code)
{
    hcnFailure("Env Initialisation", SslError::hcnErrorString(code), keyringFileName);
}

}  // namespace SSL
