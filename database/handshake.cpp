// The helpers of the challenge-response handshake: hex text, fresh keys and
// challenges, and the answer to a challenge under one of the two response
// keys that every program of the system shares.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/protocol.h"
#include "general/KorvaException.h"
#include "general/destructor.h"

namespace KorvadProtocol {

namespace {

// Response keys pass from the environment, or from the built-in table, through loadHandshakeKeys
// into the shared `keys`, and encodeChallengeStr signs with one of them. The first answer loads
// the keys if nobody has yet. A refused load sticks: each later answer throws until
// loadHandshakeKeys is called again and succeeds. createAnsweredHandshakeKey joins the two halves,
// drawing a random key and answering the challenge with it, while handshakeAnswersEqual compares
// finished hex answers.
const int kKeyBytes = 32;

// Built-in response keys; the environment may replace them.  None of their
// bytes is zero.
const unsigned char builtInKeys[2][kKeyBytes] = {
    {0x52, 0xDE, 0x09, 0x3E, 0x0B, 0xCF, 0xFB, 0x88, 0x8A, 0xB2, 0xA1,
     0x90, 0x0B, 0x4A, 0x85, 0x26, 0x28, 0x31, 0xCD, 0x0F, 0xC1, 0x3D,
     0x7D, 0xE4, 0xCF, 0x34, 0xC2, 0xD5, 0xFB, 0xBC, 0x4D, 0xED},
    {0x03, 0x4D, 0x12, 0x76, 0x2A, 0xD7, 0x08, 0x41, 0x5E, 0xF7, 0x11,
     0x60, 0xFA, 0x4F, 0x44, 0xB2, 0x7E, 0x71, 0xDC, 0x16, 0x51, 0x0C,
     0x57, 0x96, 0x17, 0x09, 0xA8, 0xE2, 0x05, 0xB3, 0x10, 0xB2}};

// The index is shared: entry k replaces builtInKeys[k], fills keys[k] and is refused with
// refusals[k]. encodeChallengeStr picks 0 for mode false and 1 for mode true.
const char* const keyVariables[2] = {"KORVAHANDSHAKEKEY1", "KORVAHANDSHAKEKEY2"};

enum class KeyState { NotLoaded, Loaded, Refused };

KeyState keyState = KeyState::NotLoaded;
// Set exactly while keyState is Refused; it becomes the text of the exception encodeChallengeStr
// throws.
const char* refusal = nullptr;
unsigned char keys[2][kKeyBytes];

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 64 hex digits making 32 bytes, none of them zero.
bool decodeKey(const char* text, unsigned char* key)
{
    // Checking the length first keeps text[2 * i + 1] inside the string for every i.
    if (std::strlen(text) != 2 * kKeyBytes) return false;
    for (int i = 0; i < kKeyBytes; ++i) {
        int high = hexValue(text[2 * i]);
        int low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The first digit is the high half: "7F" gives 7 * 16 + 15 = 127.
        key[i] = static_cast<unsigned char>(high * 16 + low);
        if (key[i] == 0) return false;
    }
    return true;
}

void wipe(unsigned char* bytes, size_t n)
{
    // Writes through a volatile pointer must be carried out, even though nobody reads the buffer
    // afterwards.
    volatile unsigned char* p = bytes;
    while (n--) *p++ = 0;
}

}  // namespace

const char* loadHandshakeKeys()
{
    static const char* const refusals[2] = {String_Protocol_HandshakeKey1Bad.text,
                                            String_Protocol_HandshakeKey2Bad.text};
    // Both keys are gathered here first, so `keys` never mixes a new key with an old one.
    unsigned char loaded[2][kKeyBytes];
    for (int k = 0; k < 2; ++k) {
        const char* text = std::getenv(keyVariables[k]);
        if (!text) {
            std::memcpy(loaded[k], builtInKeys[k], kKeyBytes);
        } else if (!decodeKey(text, loaded[k])) {
            wipe(&loaded[0][0], sizeof loaded);
            // A failed reload also takes away the pair loaded before, so no answer can be made
            // with it.
            wipe(&keys[0][0], sizeof keys);
            keyState = KeyState::Refused;
            refusal = refusals[k];
            return refusal;
        }
    }
    std::memcpy(keys, loaded, sizeof keys);
    wipe(&loaded[0][0], sizeof loaded);
    keyState = KeyState::Loaded;
    refusal = nullptr;
    return nullptr;
}

unsigned hexEncode(const char* data, unsigned length, char* out, unsigned outSize)
{
    static const char digits[] = "0123456789ABCDEF";
    // The closing zero needs room too: 32 bytes take 65 characters, so an outSize of 64 throws.
    // The 2ULL keeps the doubling from wrapping for a large length.
    if (!out || 2ULL * length >= outSize) {
        char text[80];
        std::snprintf(text, sizeof text, "hexEncode(%u,%u) buffer too small", length, outSize);
        throw KorvaException(__FILE__, __LINE__, KorvaException::ArgsDef(nullptr, text), nullptr);
    }
    // As unsigned bytes, values from 0x80 up give table indexes 8 to 15 instead of negative ones.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    for (unsigned i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out[2 * length] = '\0';
    return 2 * length;
}

int createHandshakeKey(char* out, int outSize)
{
    unsigned char bytes[kKeyBytes];
    randBytes(bytes, kKeyBytes);
    // A negative size becomes 0, which hexEncode refuses; converted directly it would look like a
    // huge buffer.
    unsigned size = outSize > 0 ? static_cast<unsigned>(outSize) : 0;
    return static_cast<int>(hexEncode(reinterpret_cast<const char*>(bytes), kKeyBytes, out, size));
}

void encodeChallengeStr(char* out, unsigned outSize, const char* challenge, const char* key,
                        bool mode)
{
    if (!challenge || !key) return;
    if (keyState == KeyState::NotLoaded) loadHandshakeKeys();
    if (keyState != KeyState::Loaded) {
        throw KorvaException(__FILE__, __LINE__, KorvaException::ArgsDef(nullptr, refusal),
                             nullptr);
    }
    // The order, challenge and then key, is part of the answer: swapping them changes the digest.
    std::string message = std::string(challenge) + key;
    // The digest is cut at its first zero byte; both peers cut it alike.
    std::string digest =
        cryptString_hmacSHA1(reinterpret_cast<unsigned char*>(&message[0]),
                             static_cast<int>(message.size()), keys[mode ? 1 : 0], kKeyBytes);
    hexEncode(digest.data(), static_cast<unsigned>(digest.size()), out, outSize);
}

bool handshakeAnswersEqual(const char* expected, const char* given)
{
    if (!expected || !given) return false;
    size_t expectedLength = std::strlen(expected);
    size_t givenLength = std::strlen(given);
    size_t n = expectedLength > givenLength ? expectedLength : givenLength;
    // Unequal lengths start this at 1, and OR never clears a bit. The loop has no early exit, so
    // it runs over the longer length wherever the first mismatch lies.
    unsigned char difference = expectedLength != givenLength;
    for (size_t i = 0; i < n; ++i) {
        unsigned char e = i < expectedLength ? expected[i] : 0;
        unsigned char g = i < givenLength ? given[i] : 0;
        difference |= static_cast<unsigned char>(e ^ g);
    }
    return difference == 0;
}

int createAnsweredHandshakeKey(char* key, int keySize, const char* challenge, bool mode,
                               char* answer, unsigned answerSize)
{
    if (!challenge || !answer) return createHandshakeKey(key, keySize);
    // An empty answer is one anybody could give: draw again.
    int length = 0;
    // The challenge and mode stay the same, so only a new key can change the answer. The key and
    // answer left in the buffers come from the same round.
    do {
        length = createHandshakeKey(key, keySize);
        encodeChallengeStr(answer, answerSize, challenge, key, mode);
    } while (answer[0] == '\0');
    return length;
}

}  // namespace KorvadProtocol
