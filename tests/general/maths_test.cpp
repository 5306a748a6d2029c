/*
 * Pins down the conversions between text and numbers with tables of inputs and expected results.
 * Parsing reports success separately from the value, and blank or null text counts as a valid
 * zero. Output variables start with a marker value such as 12345 or 99.0, so a conversion that
 * succeeds without writing its result shows up.
 */
#include "general/maths.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(StrToInt, StrictParse)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    // Range is judged by value, not by digit count: leading zeros are harmless, while 2147483650
    // must fail although its last digit is below the 7 of INT_MAX.
    const Case cases[] = {
        {"  42  ", true, 42},
        {"2147483647", true, INT_MAX},
        {"-2147483648", true, INT_MIN},
        {"+2147483647", true, INT_MAX},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"2147483650", false, 0},
        {"21474836470", false, 0},
        {"99999999999999999999", false, 0},
        {"000000000002147483647", true, INT_MAX},
        {"-0", true, 0},
        {"12a", false, 0},
        {"12 3", false, 0},
        {"+", false, 0},
        {"- 5", false, 0},
        {"--5", false, 0},
        {"", true, 0},
        {" \t\n", true, 0},
        {nullptr, true, 0},
        {"0x10", false, 0},
        {"\t-17\n", true, -17},
    };
    for (const Case& c : cases) {
        int out = 12345;
        EXPECT_EQ(strtoint(c.text, &out), c.ok) << (c.text ? c.text : "null");
        // After a refused text the content of out is left open here; strtoreal below is held to
        // more.
        if (c.ok) {
            EXPECT_EQ(out, c.value) << (c.text ? c.text : "null");
        }
    }
}

TEST(StrToReal, ValidatesThenConverts)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {"1.5e3", true, 1500.0}, {"1.5e", true, 1.5},
        {"1.5x", false, 0.0},    {"-.5", true, -0.5},
        {" 2.25 ", true, 2.25},  {"1e-2", true, 0.01},
        {"1e2.5", false, 0.0},   {"1e99999999999", false, 0.0},
        {"+", true, 0.0},        {".", true, 0.0},
        {"", true, 0.0},         {nullptr, true, 0.0},
        {"1..2", false, 0.0},
    };
    for (const Case& c : cases) {
        double out = 99.0;
        EXPECT_EQ(strtoreal(c.text, &out), c.ok) << (c.text ? c.text : "null");
        // Checked for refused texts as well: the marker 99.0 must have been replaced by 0.0.
        EXPECT_DOUBLE_EQ(out, c.value) << (c.text ? c.text : "null");
    }
}

TEST(NumberText, AppendsAndWrites)
{
    std::string s = "n=";
    // The string overloads append to what is there; the buffer overloads further down write from
    // the start and return the length.
    inttostr(s, 5);
    EXPECT_EQ(s, "n=5");
    inttostr(s, INT_MIN);
    EXPECT_EQ(s, "n=5-2147483648");
    std::string r;
    realtostr(r, 1.5);
    EXPECT_EQ(r, "1.500000");

    char buf[400];
    EXPECT_EQ(inttostr(buf, -42), 3);
    EXPECT_STREQ(buf, "-42");
    EXPECT_EQ(realtostr(buf, -0.25), 9);
    EXPECT_STREQ(buf, "-0.250000");
}

TEST(NumberText, HexAndRounding)
{
    EXPECT_EQ(hexVal('0'), 0);
    EXPECT_EQ(hexVal('9'), 9);
    EXPECT_EQ(hexVal('a'), 10);
    EXPECT_EQ(hexVal('F'), 15);
    EXPECT_EQ(hexVal('g'), -1);
    EXPECT_EQ(getHexChar('4', '1'), 'A');
    EXPECT_EQ(static_cast<unsigned char>(getHexChar('f', 'F')), 0xFF);
    EXPECT_EQ(getHexChar('x', '1'), 0);

    struct Case {
        double in;
        int out;
    };
    // Halves round away from zero, and values beyond the int range are clamped to its ends.
    const Case cases[] = {{2.5, 3}, {-2.5, -3},      {-0.7, -1},
                          {0.4, 0}, {1e20, INT_MAX}, {-1e20, INT_MIN}};
    for (const Case& c : cases) {
        int out = 77;
        realtoint(&out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
    realtoint(nullptr, 1.0);
}

}  // namespace
