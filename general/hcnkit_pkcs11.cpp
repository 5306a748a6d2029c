// OpenSSL's engine interface is deprecated in OpenSSL 3; the pkcs11 engine
// is only reachable through it, and only from this file.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "general/hcnkit_pkcs11.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <string>

namespace HcnKit {

namespace {

// CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED,
// CKR_PIN_LOCKED, as the engine reports them.
bool pinRefused(unsigned long error)
{
    const int reason = ERR_GET_REASON(error);
    return reason == 0xA0 || reason == 0xA1 || reason == 0xA2 || reason == 0xA3 || reason == 0xA4;
}

// OpenSSL's engine directory, from its build information text
// ENGINESDIR: "...".
std::string enginesDir()
{
    std::string text = OpenSSL_version(OPENSSL_ENGINES_DIR);
    const size_t open = text.find('"');
    const size_t close = text.rfind('"');
    if (open == std::string::npos || close <= open) return text;
    return text.substr(open + 1, close - open - 1);
}

ENGINE* loadEngine()
{
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("pkcs11");
    if (e) return e;
    ERR_clear_error();
    e = ENGINE_by_id("dynamic");
    if (!e) return nullptr;
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", (enginesDir() + "/pkcs11.so").c_str(), 0) ||
        !ENGINE_ctrl_cmd_string(e, "ID", "pkcs11", 0) ||
        !ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// Loaded once and kept: unloading the engine's module would strand what it
// allocated.  The caller frees the reference it gets.
ENGINE* pkcs11Engine()
{
    static ENGINE* kept = loadEngine();
    if (!kept || !ENGINE_up_ref(kept)) return nullptr;
    return kept;
}

}  // namespace

int pkcs11LoadKey(const std::string& module, const std::string& token, const std::string& pin,
                  const std::string& label, EVP_PKEY** key)
{
    *key = nullptr;
    ERR_clear_error();
    ENGINE* e = pkcs11Engine();
    if (!e) {
        ERR_clear_error();
        return 429;
    }
    int rc = 429;
    if (ENGINE_ctrl_cmd_string(e, "MODULE_PATH", module.c_str(), 0) && ENGINE_init(e)) {
        if (pin.empty() || ENGINE_ctrl_cmd_string(e, "PIN", pin.c_str(), 0)) {
            const std::string uri = "pkcs11:token=" + token + ";object=" + label + ";type=private";
            *key = ENGINE_load_private_key(e, uri.c_str(), nullptr, nullptr);
            if (*key) {
                rc = 0;
            } else {
                for (unsigned long err; (err = ERR_get_error()) != 0;)
                    if (pinRefused(err)) rc = 432;
            }
        }
        ENGINE_finish(e);
    }
    ENGINE_free(e);
    ERR_clear_error();
    return rc;
}

}  // namespace HcnKit
