#include "general/KORVACrypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

// One Blowfish operation, handed to callers as void*.
struct KORVACryptContext {
    EVP_CIPHER_CTX* ctx;
    bool encrypt;
};

namespace {

// Status kinds of the reports, by major code.
enum { CRYPT_WARNING = 1, CRYPT_ERROR = 2, CRYPT_OPENSSL_ERROR = 3, CRYPT_OS_ERROR = 4 };

const char* statusType(int major)
{
    switch (major) {
    case CRYPT_WARNING: return "YCV_WARNING";
    case CRYPT_ERROR: return "YCV_ERROR";
    case CRYPT_OPENSSL_ERROR: return "YCV_OPENSSL_ERROR";
    case CRYPT_OS_ERROR: return "YCV_OS_ERROR";
    default: return "UNKNOWN ERROR TYPE";
    }
}

// Thrown texts live in these buffers; the next failure of the same kind
// overwrites them.
char statusBuffer[1024];
char initBuffer[1024];

// Takes the library's latest error off the queue (the queue is cleared so
// that a later, unrelated failure is not blamed on it) and throws it as a
// status report.
[[noreturn]] void throwLibraryStatus()
{
    unsigned long e = ERR_peek_last_error();
    char desc[256];
    if (e != 0)
        ERR_error_string_n(e, desc, sizeof desc);
    else
        std::snprintf(desc, sizeof desc, "%s", "operation failed");
    ERR_clear_error();
    std::string text = KORVACrypt::statusText(CRYPT_OPENSSL_ERROR, ERR_GET_REASON(e), desc);
    std::snprintf(statusBuffer, sizeof statusBuffer, "%s", text.c_str());
    throw static_cast<char*>(statusBuffer);
}

// Lower-case hexadecimal text of n bytes, high nibble first, NUL-terminated
// (out holds 2n + 1 bytes).
void bin2xn(const unsigned char* in, int n, unsigned char* out)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        out[2 * i] = static_cast<unsigned char>(hex[in[i] >> 4]);
        out[2 * i + 1] = static_cast<unsigned char>(hex[in[i] & 0x0f]);
    }
    out[2 * n] = 0;
}

// Filled into the generator once, on top of what the operating system gives
// it; it adds no entropy and never replaces the system seed.
const char seedText[] = "korva crypto utility: mixing text for the random generator ....";

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MallocFree {
    void operator()(unsigned char* p) const { std::free(p); }
};

const EVP_MD* digestByName(const char* name, const char* missing)
{
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (!md) throw missing;
    return md;
}

unsigned char* allocDigestBuffer(int size)
{
    unsigned char* p = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    if (!p) throw "Memory allocation failed while allocating buffer";
    return p;
}

// Digest of data into a heap buffer of the digest's size.
std::unique_ptr<unsigned char, MallocFree> runDigest(const EVP_MD* md, const unsigned char* data,
                                                     int len, int& size)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throwLibraryStatus();
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw "Failed to bind digest to digest context";
    size = EVP_MD_get_size(md);
    if (len > 0 && EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(len)) != 1)
        throwLibraryStatus();
    std::unique_ptr<unsigned char, MallocFree> buf(allocDigestBuffer(size));
    unsigned int got = 0;
    if (EVP_DigestFinal_ex(ctx.get(), buf.get(), &got) != 1) throwLibraryStatus();
    size = static_cast<int>(got);
    return buf;
}

// outLen is the capacity on entry: copy when it fits, else report -1.
void copyOut(const unsigned char* digest, int size, unsigned char* out, int& outLen)
{
    if (out && outLen >= size) {
        std::memcpy(out, digest, static_cast<size_t>(size));
        outLen = size;
    } else {
        outLen = -1;
    }
}

KORVACryptContext* asContext(void* context)
{
    if (!context) throw "Invalid cipher context";
    return static_cast<KORVACryptContext*>(context);
}

}  // namespace

std::string KORVACrypt::statusText(int major, int minor, const char* description)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf, "Status Check (%s): RC=%d.%d: %s", statusType(major), major,
                  minor, description ? description : "");
    return buf;
}

KORVACrypt* KORVACrypt::getInstance()
{
    static KORVACrypt* instance = new KORVACrypt();  // lives to the end of the process
    return instance;
}

KORVACrypt::KORVACrypt() : libraryContext(nullptr), cipher(nullptr), iv(nullptr), blockSize(0)
{
    // Blowfish lives in the legacy provider.  It is loaded into a library
    // context of our own so that the default context, which the TLS code
    // uses, keeps its usual providers.
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (!lib) {
        unsigned long e = ERR_get_error();
        std::snprintf(initBuffer, sizeof initBuffer, "YCV_Init() failed %i.%i: %s",
                      CRYPT_OPENSSL_ERROR, ERR_GET_REASON(e), "cannot create a library context");
        throw static_cast<char*>(initBuffer);
    }
    if (!OSSL_PROVIDER_load(lib, "legacy") || !OSSL_PROVIDER_load(lib, "default")) {
        char desc[256];
        ERR_error_string_n(ERR_peek_last_error(), desc, sizeof desc);
        ERR_clear_error();
        OSSL_LIB_CTX_free(lib);
        std::snprintf(initBuffer, sizeof initBuffer, "YCV_attach() failed: %s", desc);
        throw static_cast<char*>(initBuffer);
    }
    libraryContext = lib;

    unsigned char seed[80];
    std::memset(seed, 0, sizeof seed);
    std::memcpy(seed, seedText, sizeof seedText - 1 < 70 ? sizeof seedText - 1 : 70);
    RAND_add(seed, sizeof seed, 0.0);
}

KORVACrypt::~KORVACrypt()
{
    std::free(iv);
    EVP_CIPHER_free(const_cast<EVP_CIPHER*>(static_cast<const EVP_CIPHER*>(cipher)));
    OSSL_LIB_CTX_free(static_cast<OSSL_LIB_CTX*>(libraryContext));
}

void KORVACrypt::checkStatus()
{
    if (!libraryContext) {
        std::snprintf(statusBuffer, sizeof statusBuffer, "%s",
                      statusText(CRYPT_ERROR, 0, "library not initialised").c_str());
        throw static_cast<char*>(statusBuffer);
    }
}

int KORVACrypt::RAND_bytes(unsigned char* buf, int n)
{
    checkStatus();
    if (!buf || n < 0) return 0;
    if (n == 0) return 1;
    if (::RAND_bytes(buf, n) != 1) throwLibraryStatus();
    return 1;
}

int KORVACrypt::SHA1(unsigned char* data, int len, unsigned char* out, int& outLen)
{
    checkStatus();
    const EVP_MD* md =
        digestByName("SHA1", "digest.c: Failed to get_digestbyname for SHA1 in crypto ycv system");
    int size = 0;
    auto buf = runDigest(md, data, len, size);
    copyOut(buf.get(), size, out, outLen);
    return 1;
}

int KORVACrypt::digest(unsigned char* data, int len, unsigned char* out, int& outLen)
{
    checkStatus();
    const EVP_MD* md =
        digestByName("MD5", "digest.c: Failed to get_digestbyname for MD5 in crypto ycv system");
    int size = 0;
    auto buf = runDigest(md, data, len, size);
    bin2xn(buf.get(), size, out);
    outLen = 2 * size;
    return 1;
}

int KORVACrypt::HMAC_SHA1(unsigned char* data, int dataLen, unsigned char* key, int keyLen,
                          unsigned char* out, int& outLen)
{
    checkStatus();
    const EVP_MD* md =
        digestByName("SHA1", "digest.c: Failed to get_digestbyname for SHA1 in crypto ycv system");
    int size = EVP_MD_get_size(md);
    std::unique_ptr<unsigned char, MallocFree> buf(allocDigestBuffer(size));
    static const unsigned char none = 0;  // HMAC wants a pointer even for no bytes
    unsigned int got = 0;
    if (!HMAC(md, keyLen > 0 ? key : &none, keyLen > 0 ? keyLen : 0, dataLen > 0 ? data : &none,
              dataLen > 0 ? static_cast<size_t>(dataLen) : 0, buf.get(), &got))
        throwLibraryStatus();
    copyOut(buf.get(), static_cast<int>(got), out, outLen);
    return 1;
}

void* KORVACrypt::start(bool encrypt)
{
    checkStatus();
    if (!cipher) {
        EVP_CIPHER* c =
            EVP_CIPHER_fetch(static_cast<OSSL_LIB_CTX*>(libraryContext), "BF-CBC", nullptr);
        if (!c) {
            ERR_clear_error();
            throw "EVP_get_cipherbyname returned NULL";
        }
        int ivLen = EVP_CIPHER_get_iv_length(c);
        unsigned char* buf =
            static_cast<unsigned char*>(std::calloc(2 * (ivLen > 0 ? ivLen : 1), 1));
        if (!buf) {
            EVP_CIPHER_free(c);
            throw "Failed to malloc memory for iv";
        }
        int bs = EVP_CIPHER_get_block_size(c);
        if (bs <= 0) {
            std::free(buf);
            EVP_CIPHER_free(c);
            throw "Block size of less than 0";
        }
        cipher = c;
        iv = buf;
        blockSize = bs;
    }

    std::unique_ptr<KORVACryptContext> k(new KORVACryptContext{EVP_CIPHER_CTX_new(), encrypt});
    if (!k->ctx) throwLibraryStatus();
    struct Guard {
        KORVACryptContext* k;
        ~Guard()
        {
            if (k) EVP_CIPHER_CTX_free(k->ctx);
        }
    } guard{k.get()};

    const EVP_CIPHER* c = static_cast<const EVP_CIPHER*>(cipher);
    int ok = encrypt ? EVP_EncryptInit_ex(k->ctx, c, nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(k->ctx, c, nullptr, nullptr, nullptr);
    if (ok != 1) throwLibraryStatus();
    if (!EVP_CIPHER_CTX_cipher(k->ctx)) throw "Could not get the cipher from the cipher context";
    if (EVP_CIPHER_CTX_set_padding(k->ctx, 1) != 1) throw "Could not enable padding for cipher";
    guard.k = nullptr;
    return k.release();
}

int KORVACrypt::setKey(void* context, char* key)
{
    checkStatus();
    KORVACryptContext* k = asContext(context);
    size_t len = key ? std::strlen(key) : 0;
    if (EVP_CIPHER_CTX_set_key_length(k->ctx, static_cast<int>(len)) != 1) throwLibraryStatus();
    const unsigned char* kb = reinterpret_cast<const unsigned char*>(key);
    int ok = k->encrypt ? EVP_EncryptInit_ex(k->ctx, nullptr, nullptr, kb, iv)
                        : EVP_DecryptInit_ex(k->ctx, nullptr, nullptr, kb, iv);
    if (ok != 1) throwLibraryStatus();
    return 1;
}

int KORVACrypt::update(void* context, unsigned char* in, int inLen, unsigned char* out, int& outLen)
{
    checkStatus();
    KORVACryptContext* k = asContext(context);
    outLen = 0;
    if (inLen < 1) return 1;
    for (int pos = 0; pos < inLen; pos += blockSize) {
        int piece = inLen - pos < blockSize ? inLen - pos : blockSize;
        int got = 0;
        int ok = k->encrypt ? EVP_EncryptUpdate(k->ctx, out + outLen, &got, in + pos, piece)
                            : EVP_DecryptUpdate(k->ctx, out + outLen, &got, in + pos, piece);
        if (!ok) {
            ERR_clear_error();
            outLen = -1;
            return 0;
        }
        outLen += got;
    }
    return 1;
}

int KORVACrypt::encrypt(void* context, unsigned char* in, int inLen, unsigned char* out,
                        int& outLen)
{
    return update(context, in, inLen, out, outLen);
}

int KORVACrypt::decrypt(void* context, unsigned char* in, int inLen, unsigned char* out,
                        int& outLen)
{
    return update(context, in, inLen, out, outLen);
}

int KORVACrypt::finish(void* context, unsigned char* out, int& outLen)
{
    checkStatus();
    std::unique_ptr<KORVACryptContext> k(asContext(context));
    int got = 0;
    int ok = k->encrypt ? EVP_EncryptFinal_ex(k->ctx, out, &got)
                        : EVP_DecryptFinal_ex(k->ctx, out, &got);
    if (ok == 1) {
        outLen = got;
    } else {
        ERR_clear_error();
        outLen = 0;
    }
    EVP_CIPHER_CTX_free(k->ctx);
    return ok == 1 ? 1 : 0;
}
