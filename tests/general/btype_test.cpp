/*
 * Checks the character class functions and the two tables behind them. For ASCII the C library
 * serves as the reference, while the upper half is pinned by chosen Latin-1 and Central European
 * codes. The vrn_ functions keep to the Latin-1 answers, whereas the char_ functions use a table
 * chosen at their first call from system_default_charset and kept from then on. Both tables hold
 * the class byte of code c at index c + 1.
 */
#include "general/btype.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(CharClasses, AsciiAgreesWithTheCLocale)
{
    // The library functions follow the current locale, so it is fixed here to keep the reference
    // independent of the environment.
    std::setlocale(LC_CTYPE, "C");
    for (int c = 0; c < 0x80; ++c) {
        unsigned char u = static_cast<unsigned char>(c);
        SCOPED_TRACE(c);
        // The library promises only some non-zero value for true, while the vrn_ functions return
        // exactly 1. The reference is therefore reduced to 1 or 0.
        EXPECT_EQ(vrn_iswupper(u), std::isupper(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswlower(u), std::islower(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswalpha(u), std::isalpha(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswdigit(u), std::isdigit(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswxdigit(u), std::isxdigit(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswspace(u), std::isspace(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswcntrl(u), std::iscntrl(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswpunct(u), std::ispunct(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswprint(u), std::isprint(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswalnum(u), std::isalnum(c) ? 1 : 0);
        EXPECT_EQ(vrn_iswgraph(u), std::isgraph(c) ? 1 : 0);
        // Both charsets share ASCII, so the tables must agree here: 'A', 0x41, sits at index 0x42
        // in each.
        EXPECT_EQ(_BType_[c + 1], _BTypeCE_[c + 1]);
    }
    // Index 0 belongs to code -1, which has no class.
    EXPECT_EQ(_BType_[0], 0);
    EXPECT_EQ(_BTypeCE_[0], 0);
}

TEST(CharClasses, Latin1UpperHalf)
{
    struct Case {
        unsigned char c;
        int (*fn)(unsigned char);
        int want;
        const char* what;
    };
    // Codes such as 0xAA appear twice, to pin both the class they have and the one they might be
    // expected to have.
    const Case cases[] = {
        {0xA0, vrn_iswspace, 0, "no-break space is not space"},
        {0xA0, vrn_iswprint, 1, "no-break space is printable"},
        {0x85, vrn_iswcntrl, 0, "C1 codes have no class"},
        {0x85, vrn_iswprint, 0, "C1 codes have no class"},
        {0xAA, vrn_iswalpha, 0, "ordinal indicator"},
        {0xAA, vrn_iswpunct, 1, "ordinal indicator"},
        {0xB5, vrn_iswlower, 0, "micro sign"},
        {0xFF, vrn_iswlower, 1, "y diaeresis"},
        {0xD7, vrn_iswalpha, 0, "multiplication sign"},
        {0xD7, vrn_iswpunct, 1, "multiplication sign"},
        {0xF7, vrn_iswpunct, 1, "division sign"},
        {0xC9, vrn_iswupper, 1, "E acute"},
        {0xDF, vrn_iswlower, 1, "sharp s"},
        {0xE9, vrn_iswxdigit, 0, "e acute"},
        {0x8A, vrn_iswupper, 0, "S caron is no Latin-1 letter"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.c), c.want) << c.what;
}

TEST(CharClasses, CentralEuropeanTable)
{
    struct Case {
        int code;
        unsigned char want;
    };
    // The complete byte is compared and not a single class bit, so an extra class fails as well.
    // Code 0x8A, for example, is read at index 0x8B.
    const Case cases[] = {
        {0x8A, 0x81}, {0x9A, 0x82}, {0xA3, 0x81}, {0xB3, 0x82}, {0xBC, 0x81}, {0xBE, 0x82},
        {0x80, 0x00}, {0x81, 0x00}, {0x98, 0x00}, {0xA0, 0x80}, {0xD7, 0xC0}, {0xF7, 0xC0},
        {0xFF, 0xC0}, {0xFE, 0x82}, {0xDE, 0x81}, {0x82, 0xC0}, {0xB5, 0xC0},
    };
    for (const Case& c : cases) EXPECT_EQ(_BTypeCE_[c.code + 1], c.want) << std::hex << c.code;
}

TEST(CharClasses, MappingsAndNegativeChars)
{
    // Being a lower case letter does not imply a mapping: 0xE9 comes back unchanged.
    EXPECT_EQ(vrn_towupper(0xE9), 0xE9);
    EXPECT_EQ(vrn_towupper('q'), 'Q');
    EXPECT_EQ(vrn_towlower('Q'), 'q');
    EXPECT_EQ(vrn_towascii(0xC1), 0x41);
    // char_is* take the byte as 0..255, whatever the sign of char.
    EXPECT_EQ(char_isupper(static_cast<char>(0xC9)), 0x01);
    // The char_ functions return the class bit itself and not 1, so callers may test only for zero
    // or non-zero.
    EXPECT_EQ(char_isprint('a'), 0x80);
    EXPECT_EQ(char_isalnum('7'), 0x04);
    EXPECT_EQ(char_isgraph(' '), 0);
    EXPECT_NE(char_isxdigit('F'), 0);
    EXPECT_EQ(char_isxdigit('G'), 0);
}

// Clearing _BTypeDefault_ makes the next char_isupper choose again. With charset 238 it takes 0x8A
// for upper case while vrn_iswupper still says no, and changing the charset to 0 afterwards has no
// effect. The child exits with 0 only if both findings hold.
TEST(CharClassesDeath, CharsetIsChosenOnFirstUse)
{
    // In a child process, so that this process's choice stays untouched.
    EXPECT_EXIT(
        {
            _BTypeDefault_ = nullptr;
            system_default_charset = 238;
            bool ce = char_isupper(static_cast<char>(0x8A)) != 0 && vrn_iswupper(0x8A) == 0;
            system_default_charset = 0;  // too late: the choice is made
            bool kept = char_isupper(static_cast<char>(0x8A)) != 0;
            std::exit(ce && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
