#include "general/ProductVersionID.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(ProductVersionID, Parsing)
{
    struct Case {
        const char* text;
        bool valid;
        int major, minor, release, patch;
    };
    const std::vector<Case> cases = {
        {"9.3", true, 9, 3, 0, 0},
        {"9.3.0.12", true, 9, 3, 0, 12},
        {"10.3.7", true, 10, 3, 7, 0},
        {"9 . +3", true, 9, 3, 0, 0},  // blanks and a sign around a part
        {"-1.2", true, -1, 2, 0, 0},
        {"2147483647.0", true, 2147483647, 0, 0, 0},
        {"9", false, 9, 0, 0, 0},            // one part
        {"9.3.0.12.1", false, 9, 3, 0, 12},  // a fifth part
        {"9..3", false, 9, 0, 0, 0},         // empty parts
        {".9.3", false, 0, 0, 0, 0},
        {"9.3.", false, 9, 3, 0, 0},
        {"9. .3", false, 9, 0, 0, 0},
        {"9.3a", false, 9, 0, 0, 0},          // not a number
        {"9.2147483648", false, 9, 0, 0, 0},  // beyond 32 bits
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ProductVersionID id(c.text);
        EXPECT_EQ(id.isValid(), c.valid) << c.text;
        EXPECT_EQ(ProductVersionID::validString(c.text), c.valid) << c.text;
        EXPECT_EQ(id.getMajor(), c.major) << c.text;
        EXPECT_EQ(id.getMinor(), c.minor) << c.text;
        EXPECT_EQ(id.getRelease(), c.release) << c.text;
        EXPECT_EQ(id.getPatch(), c.patch) << c.text;
        // a parsed id keeps the text exactly as given; a failed one keeps none
        EXPECT_EQ(id.getString(), c.valid ? std::string(c.text) : std::string()) << c.text;
    }
}

TEST(ProductVersionID, SetStringKeepsOldTextOnFailureAndClearsMissingParts)
{
    ProductVersionID id(1, 2, 3, 4);
    EXPECT_TRUE(id.isValid());
    EXPECT_EQ(id.getString(), "1.2.3.4");
    EXPECT_FALSE(id.setString("7.x"));
    EXPECT_FALSE(id.isValid());
    EXPECT_EQ(id.getString(), "1.2.3.4");
    // parts parsed before the failure take their new values
    EXPECT_EQ(id.getMajor(), 7);
    EXPECT_EQ(id.getMinor(), 2);
    EXPECT_TRUE(id.setString("5.6"));
    EXPECT_EQ(id.getString(), "5.6");
    EXPECT_EQ(id.getRelease(), 0);
    EXPECT_EQ(id.getPatch(), 0);

    ProductVersionID none;
    EXPECT_FALSE(none.isValid());
    EXPECT_EQ(none.getString(), "");
    EXPECT_EQ(ProductVersionID(9, 3, 0, 12).getString(), "9.3.0.12");
}

TEST(ProductVersionID, ComparisonPartByPart)
{
    // pairs in ascending order: every operator must agree with the order
    struct Case {
        const char* lower;
        const char* higher;
    };
    const std::vector<Case> ascending = {
        {"9.3", "9.3.0.12"},    {"9.99", "10.0"},   {"9.3.1", "9.4"}, {"9.3.0.99", "9.3.1"},
        {"1.2.3.4", "1.2.3.5"}, {"1.9.9.9", "2.0"}, {"-1.5", "0.0"},
    };
    for (const Case& c : ascending) {
        ProductVersionID a(c.lower), b(c.higher);
        ASSERT_TRUE(a.isValid() && b.isValid()) << c.lower << " " << c.higher;
        EXPECT_TRUE(a < b) << c.lower << " < " << c.higher;
        EXPECT_FALSE(b < a) << c.higher << " < " << c.lower;
        EXPECT_TRUE(b > a);
        EXPECT_FALSE(a > b);
        EXPECT_TRUE(a <= b);
        EXPECT_FALSE(b <= a);
        EXPECT_TRUE(b >= a);
        EXPECT_FALSE(a >= b);
        EXPECT_TRUE(a != b);
        EXPECT_FALSE(a == b);
    }
    const std::vector<Case> equal = {{"9.3", "9.3.0.0"}, {"9 .3", "9.3"}, {"+10.0.1", "10.0.1.0"}};
    for (const Case& c : equal) {
        ProductVersionID a(c.lower), b(c.higher);
        EXPECT_TRUE(a == b) << c.lower << " == " << c.higher;
        EXPECT_FALSE(a != b);
        EXPECT_FALSE(a < b);
        EXPECT_FALSE(b < a);
        EXPECT_FALSE(a > b);
        EXPECT_TRUE(a <= b);
        EXPECT_TRUE(a >= b);
    }
    // validity takes no part: an invalid id compares by the parts it holds
    EXPECT_TRUE(ProductVersionID() == ProductVersionID(0, 0, 0, 0));
    EXPECT_TRUE(ProductVersionID("9") < ProductVersionID("9.1"));
}

TEST(ProductVersionID, ProcessWideIdsStartInvalid)
{
    for (const ProductVersionID* id :
         {&exeVersionID, &libVersionID, &minExeVersionID, &minLibVersionID, &korvadVersionID})
        EXPECT_FALSE(id->isValid());
}

}  // namespace
