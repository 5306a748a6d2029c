#ifndef KORVA_GENERAL_HCNKIT_PKCS11_H
#define KORVA_GENERAL_HCNKIT_PKCS11_H
// The security kit's PKCS#11 path: a private key kept on a token, reached
// through OpenSSL's pkcs11 engine.  Kept apart because that engine is only
// reachable through OpenSSL's deprecated engine interface.

#include <string>

struct evp_pkey_st;

namespace HcnKit {

// Loads the key of the object labelled `label` on the token `token` of the
// PKCS#11 module `module`, logging in with `pin` when it is not empty.
// 0 and *key (the caller frees it), 429 when the module or engine cannot be
// used or no such key exists, 432 when the token refuses the PIN.
int pkcs11LoadKey(const std::string& module, const std::string& token, const std::string& pin,
                  const std::string& label, evp_pkey_st** key);

}  // namespace HcnKit

#endif
