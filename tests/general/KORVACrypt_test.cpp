/*
 * Checks the crypto wrapper against fixed answers for MD5, SHA-1, HMAC-SHA1 and Blowfish-CBC, and
 * checks its random bytes, failures and status texts. Apart from the static statusText, the tests
 * share the one instance behind crypt(), while each cipher run has its own context. A context goes
 * through start, setKey, the encrypt or decrypt calls and then finish, which delivers or checks
 * the last block; runCipher wraps that sequence. Lengths come back through a reference argument,
 * which SHA1 and HMAC_SHA1 also read on entry as the capacity of the output.
 */
#include "general/KORVACrypt.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Writes the high four bits of a byte first, so 0xa9 gives digits[10] and digits[9], "a9".
std::string hex(const unsigned char* p, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Takes the characters without a terminating NUL, so size() is the exact length to hash or
// encrypt.
std::vector<unsigned char> bytes(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

KORVACrypt& crypt() { return *KORVACrypt::getInstance(); }

TEST(KORVACrypt, OneInstancePerProcess)
{
    EXPECT_EQ(KORVACrypt::getInstance(), KORVACrypt::getInstance());
}

TEST(KORVACrypt, Md5HexKnownAnswers)
{
    struct Case {
        std::string in, md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> in = bytes(c.in);
        unsigned char out[33];
        // The filler makes a missing terminator visible: out[32] would stay 'x', and the string
        // built from out below relies on that NUL. The 33 bytes are 32 hex digits and the
        // terminator.
        std::memset(out, 'x', sizeof out);
        int len = 0;
        EXPECT_EQ(crypt().digest(in.data(), static_cast<int>(in.size()), out, len), 1);
        EXPECT_EQ(len, 32);
        EXPECT_EQ(out[32], 0) << "hex text must be NUL-terminated";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), c.md5) << c.in;
    }
}

TEST(KORVACrypt, Sha1KnownAnswerAndCapacity)
{
    unsigned char data[] = "abc";
    unsigned char out[32];
    int len = 20;
    EXPECT_EQ(crypt().SHA1(data, 3, out, len), 1);
    EXPECT_EQ(len, 20);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

    // Capacity 19 on entry: nothing copied, outLen -1.
    unsigned char small[20];
    std::memset(small, 0xAB, sizeof small);
    len = 19;
    // The call still returns 1 when the buffer is too small, so a caller must look at the length
    // as well as the result.
    EXPECT_EQ(crypt().SHA1(data, 3, small, len), 1);
    EXPECT_EQ(len, -1);
    for (unsigned char b : small) EXPECT_EQ(b, 0xAB);
}

// RFC 2202, HMAC-SHA1 test cases 1 to 7.
TEST(KORVACrypt, HmacSha1Rfc2202)
{
    struct Case {
        std::vector<unsigned char> key, data;
        const char* mac;
    };
    // The 80-byte keys are longer than the 64-byte block of SHA-1, so HMAC hashes them down before
    // use; the shorter keys are padded with zeros instead.
    std::vector<Case> cases = {
        {std::vector<unsigned char>(20, 0x0b), bytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {bytes("Jefe"), bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {{}, std::vector<unsigned char>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<unsigned char>(20, 0x0c), bytes("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<unsigned char>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<unsigned char>(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // Completes the fourth case, whose key is the 25 bytes 0x01 to 0x19; until this loop runs that
    // key is empty.
    for (unsigned char i = 1; i <= 25; ++i) cases[3].key.push_back(i);
    for (Case& c : cases) {
        unsigned char out[20];
        int len = 20;
        EXPECT_EQ(crypt().HMAC_SHA1(c.data.data(), static_cast<int>(c.data.size()), c.key.data(),
                                    static_cast<int>(c.key.size()), out, len),
                  1);
        ASSERT_EQ(len, 20);
        EXPECT_EQ(hex(out, 20), c.mac);
    }
}

TEST(KORVACrypt, HmacSha1EmptyKeyAndDataAndCapacity)
{
    unsigned char out[20];
    int len = 20;
    // Null pointers are accepted for key and data when their lengths are 0, and the result is the
    // HMAC of an empty message under an empty key.
    EXPECT_EQ(crypt().HMAC_SHA1(nullptr, 0, nullptr, 0, out, len), 1);
    ASSERT_EQ(len, 20);
    EXPECT_EQ(hex(out, 20), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    len = 19;
    crypt().HMAC_SHA1(nullptr, 0, nullptr, 0, out, len);
    EXPECT_EQ(len, -1);
}

TEST(KORVACrypt, RandomBytesFillTheBuffer)
{
    EXPECT_EQ(crypt().RAND_bytes(nullptr, 16), 0);
    unsigned char a[64], b[64];
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    EXPECT_EQ(crypt().RAND_bytes(a, sizeof a), 1);
    EXPECT_EQ(crypt().RAND_bytes(b, sizeof b), 1);
    // Two independent draws of 64 bytes agree with a chance of 1 in 2^512, so equal buffers mean
    // that the generator repeats itself or wrote nothing.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_NE(std::memcmp(a, std::vector<unsigned char>(64, 0).data(), sizeof a), 0);
}

// One Blowfish-CBC operation over the whole input; `chunks` splits the
// encrypt calls.
std::vector<unsigned char> runCipher(bool enc, const char* key,
                                     const std::vector<unsigned char>& in, size_t chunk = 0)
{
    void* ctx = crypt().start(enc);
    // No length is passed with the key, so it must end with a NUL and hold no zero byte before
    // that.
    EXPECT_EQ(crypt().setKey(ctx, const_cast<char*>(key)), 1);
    // Padding adds between 1 and 8 bytes when encrypting, so 16 extra bytes are enough for the
    // last block.
    std::vector<unsigned char> out(in.size() + 16);
    int total = 0;
    std::vector<unsigned char> buf(in);
    // Chunk 0 means one call for the whole input. For empty input the loop does not run at all,
    // and finish alone gives the output.
    size_t step = chunk ? chunk : (in.empty() ? 1 : in.size());
    for (size_t pos = 0; pos < in.size(); pos += step) {
        int n = static_cast<int>(std::min(step, in.size() - pos));
        int got = 0;
        int ok = enc ? crypt().encrypt(ctx, buf.data() + pos, n, out.data() + total, got)
                     : crypt().decrypt(ctx, buf.data() + pos, n, out.data() + total, got);
        EXPECT_EQ(ok, 1);
        // Output goes to total and not to pos, because a partial block is held back. Encrypting in
        // pieces of 3, the first two calls give 0 bytes and the third, with 9 bytes in, gives 8.
        total += got;
    }
    int last = 0;
    EXPECT_EQ(crypt().finish(ctx, out.data() + total, last), 1);
    out.resize(static_cast<size_t>(total + last));
    return out;
}

TEST(KORVACrypt, BlowfishKnownAnswer)
{
    // Key FF x 8, plaintext FF x 8: the first CBC block with a zero IV is the
    // plain Blowfish block 51866FD5B85ECB8A.
    const char key[] = "\xff\xff\xff\xff\xff\xff\xff\xff";
    std::vector<unsigned char> plain(8, 0xff);
    std::vector<unsigned char> enc = runCipher(true, key, plain);
    ASSERT_EQ(enc.size(), 16u);  // one block and the padding block
    EXPECT_EQ(hex(enc.data(), 8), "51866fd5b85ecb8a");
    // Decrypting gives back 8 bytes from 16, as finish strips the padding block.
    EXPECT_EQ(runCipher(false, key, enc), plain);
}

TEST(KORVACrypt, BlowfishVariableKeyRoundTrip)
{
    // Published Blowfish vectors (the first CBC block with a zero IV is the
    // plain block): key 0123456789ABCDEF and a 1-byte key F0.
    const char key8[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    EXPECT_EQ(hex(runCipher(true, key8, std::vector<unsigned char>(8, 0x11)).data(), 8),
              "61f9c3802281b096");
    std::vector<unsigned char> plain = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(hex(runCipher(true, "\xf0", plain).data(), 8), "f9ad597c49db005e");

    // Long text, any split of the encrypt calls, comes back whole.
    std::vector<unsigned char> text =
        bytes("The quick brown fox jumps over the lazy dog, twice over.");
    std::vector<unsigned char> a = runCipher(true, "a password", text);
    // The text is 56 bytes, a multiple of 8, so padding adds a whole block and both results have
    // 64 bytes. Pieces of 3, and of 5 when decrypting, do not line up with the blocks, so the
    // context must carry the remainder from call to call.
    EXPECT_EQ(a, runCipher(true, "a password", text, 3));
    EXPECT_EQ(a.size() % 8, 0u);
    EXPECT_EQ(runCipher(false, "a password", a, 5), text);
    EXPECT_NE(a, runCipher(true, "another password", text));
}

TEST(KORVACrypt, EncryptFeedsBlockPiecesAndFinishPads)
{
    void* ctx = crypt().start(true);
    crypt().setKey(ctx, const_cast<char*>("key"));
    unsigned char in[20];
    std::memset(in, 'q', sizeof in);
    unsigned char out[40];
    // A value that no call here would produce shows that encrypting 0 bytes really sets the length
    // to 0.
    int len = 99;
    EXPECT_EQ(crypt().encrypt(ctx, in, 0, out, len), 1);
    EXPECT_EQ(len, 0);
    // Of the 20 bytes, 16 come out as two blocks and 4 stay in the context; finish pads those to
    // the third block of 8.
    EXPECT_EQ(crypt().encrypt(ctx, in, 20, out, len), 1);
    EXPECT_EQ(len, 16);
    int last = 0;
    EXPECT_EQ(crypt().finish(ctx, out + len, last), 1);
    EXPECT_EQ(last, 8);
}

TEST(KORVACrypt, DecryptOfDamagedTextFailsAtFinish)
{
    std::vector<unsigned char> enc = runCipher(true, "k", bytes("sixteen bytes!!!"));
    enc.back() ^= 0x5a;  // spoils the padding block
    void* ctx = crypt().start(false);
    crypt().setKey(ctx, const_cast<char*>("k"));
    std::vector<unsigned char> out(enc.size() + 8);
    int got = 0;
    // Decrypting reports success even though the text is damaged, because the padding is checked
    // only by finish. Output must therefore not be accepted until finish has returned 1.
    EXPECT_EQ(crypt().decrypt(ctx, enc.data(), static_cast<int>(enc.size()), out.data(), got), 1);
    // Starts at a value other than 0 to show that a failing finish resets the length.
    int last = 7;
    EXPECT_EQ(crypt().finish(ctx, out.data() + got, last), 0);
    EXPECT_EQ(last, 0);
}

TEST(KORVACrypt, FailuresThrowPlainTexts)
{
    try {
        int len = 0;
        // A null context is reported by throwing a const char*, not an exception object, so only a
        // handler for that type catches it. A return without a throw reaches FAIL.
        crypt().encrypt(nullptr, nullptr, 1, nullptr, len);
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Invalid cipher context");
    }
}

TEST(KORVACrypt, StatusTexts)
{
    // Type 7 has no name of its own and gets the unknown label. The two numbers are joined as type
    // and code, so 3 and 12 give "RC=3.12", and an empty detail still leaves the final colon and
    // space.
    EXPECT_EQ(KORVACrypt::statusText(7, 3, "odd"),
              "Status Check (UNKNOWN ERROR TYPE): RC=7.3: odd");
    EXPECT_EQ(KORVACrypt::statusText(3, 12, "x"), "Status Check (YCV_OPENSSL_ERROR): RC=3.12: x");
    EXPECT_EQ(KORVACrypt::statusText(1, 0, ""), "Status Check (YCV_WARNING): RC=1.0: ");
}

}  // namespace
