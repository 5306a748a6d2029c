// Hex text, handshake keys and challenge answers.  The expected answers were
// computed apart from this code with the openssl command, for example
//   printf '%s' "$CHALLENGE$KEY" | openssl dgst -sha1 -mac HMAC -macopt hexkey:$RESPONSEKEY
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>

#include "database/protocol.h"
#include "general/KorvaException.h"

using namespace KorvadProtocol;

namespace {

// The built-in response keys, as hex.
const char* const builtInKey1 = "52DE093E0BCFFB888AB2A1900B4A85262831CD0FC13D7DE4CF34C2D5FBBC4DED";
const char* const builtInKey2 = "034D12762AD708415EF71160FA4F44B27E71DC16510C57961709A8E205B310B2";

// Goes into the digest as its 64 characters, not as the 32 bytes they spell.
const char* const clientKey = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Pads to 64 uppercase hex digits, so 61 becomes 62 zeros followed by 3D. The 65th byte of the
// buffer holds the terminator.
std::string challengeNumber(int n)
{
    char text[65];
    std::snprintf(text, sizeof text, "%064X", n);
    return text;
}

std::string answer(const std::string& challenge, const char* key, bool mode)
{
    // Zeroed first, so a call that writes nothing reads as an empty answer.
    char out[1000] = {};
    encodeChallengeStr(out, sizeof out, challenge.c_str(), key, mode);
    return out;
}

// The response keys are shared by the whole process, so each test starts and ends with both
// variables unset and the built-in keys loaded again.
class Handshake : public ::testing::Test {
protected:
    void SetUp() override { useKeys(nullptr, nullptr); }
    void TearDown() override { useKeys(nullptr, nullptr); }

    // Sets or clears both variables on each call, then reloads. A null argument removes the
    // variable instead of setting it to an empty text, because an empty value is refused as
    // malformed. The result is null on success, otherwise the text naming the bad key.
    static const char* useKeys(const char* key1, const char* key2)
    {
        if (key1)
            setenv("KORVAHANDSHAKEKEY1", key1, 1);
        else
            unsetenv("KORVAHANDSHAKEKEY1");
        if (key2)
            setenv("KORVAHANDSHAKEKEY2", key2, 1);
        else
            unsetenv("KORVAHANDSHAKEKEY2");
        return loadHandshakeKeys();
    }
};

TEST(HexEncode, WritesUppercaseDigitsAndRefusesATooSmallBuffer)
{
    // The middle byte has its top bit set and is negative where char is signed. It still has to
    // give the two digits AB.
    const char bytes[] = {'\x00', '\xAB', '\x7F'};
    char out[8];
    std::memset(out, '#', sizeof out);
    // Three bytes need six digits and a terminator, so a size of 7 just fits. The returned 6
    // leaves the terminator out.
    EXPECT_EQ(6u, hexEncode(bytes, 3, out, 7));
    EXPECT_STREQ("00AB7F", out);

    char small[6];
    std::memset(small, '#', sizeof small);
    try {
        // One byte short. The exception text carries both numbers, the input length 3 and the
        // buffer size 6.
        hexEncode(bytes, 3, small, 6);
        ADD_FAILURE() << "no exception";
    } catch (KorvaException& e) {
        EXPECT_NE(nullptr, std::strstr(e.what(true), "hexEncode(3,6) buffer too small"));
    }
    EXPECT_EQ('#', small[0]);  // nothing written

    // Even an empty input needs one byte, for the terminator.
    char one[1] = {'#'};
    EXPECT_EQ(0u, hexEncode(bytes, 0, one, 1));
    EXPECT_EQ('\0', one[0]);
}

TEST(HandshakeKey, SixtyFourHexDigitsFreshEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        char key[1000];
        ASSERT_EQ(64, createHandshakeKey(key, sizeof key));
        ASSERT_EQ(64u, std::strlen(key));
        EXPECT_EQ(64u, std::strspn(key, "0123456789ABCDEF")) << key;
        seen.insert(key);
    }
    // A repeated key would collapse in the set and make it smaller than 20.
    EXPECT_EQ(20u, seen.size());
    // Room for the 64 digits but not for the terminator, so the call has to throw.
    char tooSmall[64];
    EXPECT_THROW(createHandshakeKey(tooSmall, sizeof tooSmall), KorvaException);
}

TEST_F(Handshake, AnswersMatchIndependentlyComputedDigests)
{
    struct Case {
        int challenge;
        bool mode;
        const char* expected;  // openssl's digest, cut before its first zero byte
    };
    // The mode chooses the response key: false uses the first, true the second. Challenges 20 and
    // 61 cover digests with a zero byte, where the answer ends early or is empty.
    const Case cases[] = {
        {1, false, "C449554F1B070B39100A879EA2F804208F0FADA7"},
        {1, true, "BA2E0A654C07E57ED0BD8C90941DECF517354C33"},
        {20, false, "E2FD4DCE"},  // e2fd4dce00bbd5f7...: cut at the zero byte
        {61, false, ""},          // 008356757ff2...: starts with a zero byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, answer(challengeNumber(c.challenge), clientKey, c.mode))
            << c.challenge << " mode " << c.mode;
    }
}

TEST_F(Handshake, NullChallengeOrKeyWritesNothing)
{
    char out[1000];
    std::strcpy(out, "untouched");
    // The buffer keeps its old content on null input, so a caller must prepare it beforehand.
    encodeChallengeStr(out, sizeof out, nullptr, clientKey, false);
    EXPECT_STREQ("untouched", out);
    encodeChallengeStr(out, sizeof out, "ABC", nullptr, false);
    EXPECT_STREQ("untouched", out);
}

TEST_F(Handshake, EnvironmentReplacesTheBuiltInKeys)
{
    const std::string ones(64, '1');
    // Replaces the first key alone, so the answer for mode false changes and the one for mode true
    // does not.
    ASSERT_EQ(nullptr, useKeys(ones.c_str(), nullptr));
    EXPECT_EQ("25C7B0D95DE1300F0D1098DA1B78383E1C54860B",
              answer(challengeNumber(1), clientKey, false));
    // The other key stays the built-in one.
    EXPECT_EQ("BA2E0A654C07E57ED0BD8C90941DECF517354C33",
              answer(challengeNumber(1), clientKey, true));

    // The built-in values given explicitly, in lower case, change nothing.
    std::string lower1 = builtInKey1, lower2 = builtInKey2;
    for (char& c : lower1) c = static_cast<char>(std::tolower(c));
    for (char& c : lower2) c = static_cast<char>(std::tolower(c));
    ASSERT_EQ(nullptr, useKeys(lower1.c_str(), lower2.c_str()));
    EXPECT_EQ("C449554F1B070B39100A879EA2F804208F0FADA7",
              answer(challengeNumber(1), clientKey, false));
    EXPECT_EQ("BA2E0A654C07E57ED0BD8C90941DECF517354C33",
              answer(challengeNumber(1), clientKey, true));
}

TEST_F(Handshake, MalformedKeysAreRefusedAndNoAnswerIsGiven)
{
    const std::string good(64, 'A');
    std::string zeroByte = good;
    // Offset 10 is even, so the two digits form one whole zero byte, the sixth of the key.
    zeroByte.replace(10, 2, "00");
    std::string notHex = good;
    notHex[5] = 'G';
    // The last three entries still have 64 characters, so a check of the length alone would let
    // them through. They fail on a zero byte, a letter beyond F and a leading blank.
    const std::string refused[] = {"",     good.substr(0, 63),  good + "A", zeroByte,
                                   notHex, " " + good.substr(1)};
    for (const std::string& bad : refused) {
        SCOPED_TRACE("'" + bad + "'");
        EXPECT_STREQ(String_Protocol_HandshakeKey1Bad.text, useKeys(bad.c_str(), nullptr));
        char out[1000] = "untouched";
        EXPECT_THROW(encodeChallengeStr(out, sizeof out, "C", "K", false), KorvaException);
        EXPECT_STREQ(String_Protocol_HandshakeKey2Bad.text, useKeys(nullptr, bad.c_str()));
        // Mode false uses the first key, which is good here, yet the call still throws: one bad
        // key blocks the answers of both modes.
        EXPECT_THROW(encodeChallengeStr(out, sizeof out, "C", "K", false), KorvaException);
        // The refusal names the variable, never the value.
        EXPECT_EQ(nullptr, std::strstr(String_Protocol_HandshakeKey1Bad.text, "AAAA"));
    }
    // A later good load lifts the refusal, and the usual answer comes back.
    EXPECT_EQ(nullptr, useKeys(nullptr, nullptr));
    EXPECT_EQ("C449554F1B070B39100A879EA2F804208F0FADA7",
              answer(challengeNumber(1), clientKey, false));
}

TEST(HandshakeAnswers, ComparedOverTheWholeText)
{
    struct Case {
        const char* expected;
        const char* given;
        bool equal;
    };
    // A shorter text that matches as far as it goes is unequal in either direction. Two empty
    // texts are equal, while null does not equal even an empty text.
    const Case cases[] = {
        {"E2FD4DCE", "E2FD4DCE", true},
        {"E2FD4DCE", "E2FD4DCF", false},
        {"E2FD4DCE", "E2FD4D", false},
        {"E2FD4D", "E2FD4DCE", false},
        {"", "", true},
        {"", "E2", false},
        {"E2", "", false},
        {nullptr, "", false},
        {"", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, handshakeAnswersEqual(c.expected, c.given))
            << (c.expected ? c.expected : "null") << " / " << (c.given ? c.given : "null");
    }
}

TEST_F(Handshake, OwnKeysAreDrawnUntilTheirAnswerIsNotEmpty)
{
    // One key in 256 has an empty answer; in 3000 draws a missing redraw
    // shows almost surely.
    const std::string challenge = challengeNumber(61);
    // Without a redraw, all 3000 draws would miss an empty answer with a chance of (255/256)^3000,
    // about 8 in a million.
    for (int i = 0; i < 3000; ++i) {
        char key[1000];
        char got[1000];
        ASSERT_EQ(64, createAnsweredHandshakeKey(key, sizeof key, challenge.c_str(), i % 2 == 1,
                                                 got, sizeof got));
        ASSERT_NE('\0', got[0]);
        // Computes the answer again from the returned key, which shows that key and answer belong
        // to the same draw. Odd rounds use the second response key, even rounds the first.
        ASSERT_EQ(answer(challenge, key, i % 2 == 1), got);
    }
}

}  // namespace
