#ifndef KORVA_GENERAL_KORVACRYPT_H
#define KORVA_GENERAL_KORVACRYPT_H
// The process-wide crypto utility: random bytes, SHA-1, MD5 as hex text,
// HMAC-SHA1 and one Blowfish-CBC operation (start, setKey, encrypt/decrypt
// any number of times, finish).  Built on OpenSSL's libcrypto.
//
// Every failure throws a plain NUL-terminated text (catch `const char*`),
// never a KorvaException.  The text of a failure is overwritten by the next
// failure of the same kind.

#include <string>

struct KORVACryptContext;

class KORVACrypt {
public:
    // Created on first call, never destroyed.
    static KORVACrypt* getInstance();

    // n random bytes from the OS-seeded generator: 1 on success; 0 for a null
    // buffer.  A generator failure throws, it never leaves buf unfilled.
    int RAND_bytes(unsigned char* buf, int n);

    // outLen is the capacity of out on entry; it becomes 20, or -1 (nothing
    // copied) when out is too small.  Returns 1.
    int SHA1(unsigned char* data, int len, unsigned char* out, int& outLen);
    int HMAC_SHA1(unsigned char* data, int dataLen, unsigned char* key, int keyLen,
                  unsigned char* out, int& outLen);

    // MD5 as 32 lower-case hex digits and a NUL: out must hold 33 bytes.
    // outLen = 32; returns 1.
    int digest(unsigned char* data, int len, unsigned char* out, int& outLen);

    // Blowfish-CBC with a zero IV and standard padding.  start gives the
    // operation's context; finish ends and frees it.
    void* start(bool encrypt);
    int setKey(void* context, char* key);  // key length = strlen(key)
    // Output of each call is written at out; outLen = bytes written (0 for
    // an empty input).  On failure outLen = -1 and the result is 0.
    int encrypt(void* context, unsigned char* in, int inLen, unsigned char* out, int& outLen);
    int decrypt(void* context, unsigned char* in, int inLen, unsigned char* out, int& outLen);
    // Writes the last (padded) block; returns whether that worked.  The
    // context is gone afterwards either way.
    int finish(void* context, unsigned char* out, int& outLen);

    // The text a library status is reported with:
    // "Status Check (%s): RC=%d.%d: %s".  Exposed for its callers' tests.
    static std::string statusText(int major, int minor, const char* description);

private:
    KORVACrypt();
    ~KORVACrypt();
    KORVACrypt(const KORVACrypt&) = delete;
    KORVACrypt& operator=(const KORVACrypt&) = delete;

    int update(void* context, unsigned char* in, int inLen, unsigned char* out, int& outLen);
    void checkStatus();

    void* libraryContext;  // the legacy provider that holds Blowfish
    const void* cipher;    // the Blowfish-CBC cipher, looked up on first start
    unsigned char* iv;     // 2 x IV length bytes, the first IV length zero
    int blockSize;
};

#endif
