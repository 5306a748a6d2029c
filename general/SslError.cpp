/*
 * Maps numeric failure codes to catalogue texts through two constant tables, one for the TLS
 * layer's own codes and one for the kit's. A single lookup serves both tables and falls back to
 * the unspecified text, so callers never get a null from a missing row. The first table is also
 * searched in reverse, from text to code row, to recognise an internal failure.
 */
#include "general/SslError.h"

#include <cstring>

#include "general/KorvaException.h"

namespace SSL {

namespace {

struct CodeText {
    int code;
    const char* text;
};

// A row added here also makes errorIsInternal accept its text, so the text should not be one that
// kitTexts uses as well.
const CodeText internalTexts[] = {
    {901, String_Secure_certNoPartnerCert.text}, {902, String_Secure_certCnInvalid.text},
    {903, String_Secure_certNoLocalCert.text},   {904, String_Secure_badEnvReference.text},
    {905, String_Secure_badCertReference.text},
};

// The search is linear, so the rows need no order, and two codes may share a text, as 404 and 414
// do.
const CodeText kitTexts[] = {
    {401, String_Secure_BadDate.text},
    {403, String_Secure_NoCertificate.text},
    {404, String_Secure_BadCertificate.text},
    {414, String_Secure_BadCertificate.text},
    {406, String_Secure_SocketIOError.text},
    {407, String_Secure_BadKeyfileLabel.text},
    {408, String_Secure_BadKeyfilePassword.text},
    {410, String_Secure_BadMessage.text},
    {420, String_Secure_SocketClosed.text},
    {429, String_Secure_Pkcs11LibraryNotLoaded.text},
    {440, String_Secure_StashExposed.text},
    {441, String_Secure_KeyfileExposed.text},
    {442, String_Secure_UnsupportedSetting.text},
    {443, String_Secure_NoCertificateStore.text},
    {444, String_Secure_BadHandle.text},
    {445, String_Secure_BadState.text},
    {446, String_Secure_BadCipherList.text},
    {447, String_Secure_InternalFailure.text},
};

// N is deduced from the table, so a new row needs no count changed.
template <size_t N>
const char* lookup(const CodeText (&table)[N], int code)
{
    for (const CodeText& c : table)
        if (c.code == code) return c.text;
    return String_Secure_Error_Unspecified.text;
}

}  // namespace

const char* SslError::internalErrorString(int code) { return lookup(internalTexts, code); }

const char* SslError::hcnErrorString(int code) { return lookup(kitTexts, code); }

void SslError::internalError(int code, const char*, int)
{
    throw SecureCommsException(__FILE__, __LINE__,
                               KorvaException::ArgsDef(nullptr, internalErrorString(code)));
}

// Compares contents, not addresses. The unspecified text is not in the table, so an exception from
// internalError(950) would give false here.
bool SslError::errorIsInternal(const char* text)
{
    if (!text) return false;
    for (const CodeText& c : internalTexts)
        if (std::strcmp(text, c.text) == 0) return true;
    return false;
}

}  // namespace SSL
