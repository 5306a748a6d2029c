#ifndef KORVA_GENERAL_SSLERROR_H
#define KORVA_GENERAL_SSLERROR_H
// Texts of the security kit's return codes and of the TLS layer's own
// failure codes (901 to 905), and the shared message templates of TLS
// failures.

#include "general/catalogue.h"

KORVA_CATALOGUE(Error_HCNIT, 2400,
                "HCNit %ACTION failed: %STRERROR\n(HCNit key file=%KDBFILENAME)");
KORVA_CATALOGUE(Error_HCNIT_Soc, 2401, "HCNit %ACTION failed: %STRERROR");
KORVA_CATALOGUE(String_Secure_Error_Unspecified, 2402,
                "The secure connection failed.\n\nError Unspecified.");
KORVA_CATALOGUE(String_Secure_certNoPartnerCert, 2403,
                "The secure connection attempt failed.\n\nThe partner certificate could not be "
                "retrieved.");
KORVA_CATALOGUE(String_Secure_certCnInvalid, 2404,
                "The secure connection attempt failed.\n\nServer certificate CN discrepancy.");
KORVA_CATALOGUE(String_Secure_certNoLocalCert, 2405,
                "The secure connection attempt failed.\n\nThe local certificate could not be "
                "retrieved.");
KORVA_CATALOGUE(String_Secure_badEnvReference, 2406,
                "The secure connection failed.\n\nUnable to resolve environment reference.");
KORVA_CATALOGUE(String_Secure_badCertReference, 2407,
                "The secure connection failed.\n\nUnable to resolve certificate reference.");
KORVA_CATALOGUE(String_Secure_BadDate, 2408,
                "The secure connection attempt failed.\n\nThe system date was set to an invalid "
                "value.");
KORVA_CATALOGUE(String_Secure_NoCertificate, 2409,
                "The secure connection attempt failed.\n\nNo certificate was received.");
KORVA_CATALOGUE(String_Secure_BadCertificate, 2410,
                "The secure connection attempt failed.\n\nThe received server certificate was "
                "invalid.");
KORVA_CATALOGUE(String_Secure_SocketIOError, 2411,
                "The connection attempt failed.\n\nThe connection could not be established.");
KORVA_CATALOGUE(String_Secure_BadKeyfileLabel, 2412,
                "The secure connection attempt failed.\n\nThe specified label in the keyfile could "
                "not be found.");
KORVA_CATALOGUE(String_Secure_BadKeyfilePassword, 2413,
                "The secure connection attempt failed.\n\nEither the key or stash file are "
                "incorrect.");
KORVA_CATALOGUE(String_Secure_BadMessage, 2414,
                "Secure Mode : Received a bad message or connection attempt");
KORVA_CATALOGUE(String_Secure_SocketClosed, 2415,
                "The secure connection failed.\n\nThe secure socket was forcibly closed.");
KORVA_CATALOGUE(String_Secure_Pkcs11LibraryNotLoaded, 2416,
                "The secure connection attempt failed.\n\nUnable to load PKCS#11 library.");
// Failures of this system's own kit that the table above has no text for.
KORVA_CATALOGUE(String_Secure_StashExposed, 2417,
                "The secure connection attempt failed.\n\nThe stash file may be read by other "
                "users: allow only its owner to read it (chmod 600).");
KORVA_CATALOGUE(String_Secure_KeyfileExposed, 2418,
                "The secure connection attempt failed.\n\nThe key database may be written by "
                "other users: allow only its owner to change it.");
KORVA_CATALOGUE(String_Secure_UnsupportedSetting, 2419,
                "The secure connection attempt failed.\n\nA TLS setting is not supported here "
                "(only TLS 1.2 and 1.3, without FIPS mode).");
KORVA_CATALOGUE(String_Secure_NoCertificateStore, 2420,
                "The secure connection attempt failed.\n\nNo certificate store exists on this "
                "system: use a key database.");
KORVA_CATALOGUE(String_Secure_BadCipherList, 2421,
                "The secure connection attempt failed.\n\nThe cipher list holds an unsupported "
                "suite.");
KORVA_CATALOGUE(String_Secure_BadHandle, 2422,
                "The secure connection failed.\n\nThe security kit was given an unknown "
                "handle or setting.");
KORVA_CATALOGUE(String_Secure_BadState, 2423,
                "The secure connection failed.\n\nThe security kit was called out of order.");
KORVA_CATALOGUE(String_Secure_InternalFailure, 2424,
                "The secure connection failed.\n\nThe TLS library refused an internal step.");

namespace SSL {

class SslError {
public:
    virtual ~SslError() {}

    // Catalogue text of an internal code (901 to 905) / of a kit code;
    // String_Secure_Error_Unspecified for any other.
    static const char* internalErrorString(int code);
    static const char* hcnErrorString(int code);
    // Throws a SecureCommsException whose template is internalErrorString
    // (code).  file and line are not used: the position is this source's.
    [[noreturn]] static void internalError(int code, const char* file, int line);
    // The text is one of the five internal texts, byte for byte.  Give it
    // an exception's template (getMessageTemplate), not its formatted text.
    static bool errorIsInternal(const char* text);
};

}  // namespace SSL

#endif
