// The pieces of notification texts: escaping for attribute values, and the
// check that a text inserted as element content cannot close the element.
#include "general/notification_text.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(NotificationText, EscapingCoversTheMarkupCharacters)
{
    EXPECT_EQ(xml_escaped("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
}

TEST(NotificationText, OnlyContentThatStandsOnItsOwnIsWellFormed)
{
    const struct {
        std::string text;
        bool wellFormed;
    } cases[] = {
        {"", true},
        {"12 13 14", true},
        {"<abs n=\"1\"/>", true},
        {"<a x='1' y=\"2\">t<b/>u</a><c></c>", true},
        {"<a >x</a >", true},
        {"1 &amp; 2 &lt;&gt;&quot;&apos; &#65; &#x41;", true},
        {"a > b", true},
        {"line\nbreak\ttab\r", true},
        // a client closing the element and adding items of its own
        {"</dcset><dc uri=\"forged\"><invalidation name=\"x\" /></dc><dcset>", false},
        {"</dcset>", false},
        {"<a>", false},
        {"<a></b>", false},
        {"<a><b></a></b>", false},
        {"a < b", false},
        {"<", false},
        {"<1a/>", false},
        {"1 & 2", false},
        {"&amp", false},
        {"&nbsp;", false},
        {"&#0;", false},
        {"&#x110000;", false},
        {"&#;", false},
        {"<![CDATA[</dcset>]]>", false},
        {"<!-- c -->", false},
        {"<?pi x?>", false},
        {"<!DOCTYPE x>", false},
        {"]]>", false},
        {"<a x=1/>", false},
        {"<a x=\"1\" x=\"2\"/>", false},
        {"<a x=\"<\"/>", false},
        {"<a x=\"&\"/>", false},
        {"<a x=\"1\"y=\"2\"/>", false},
        {"<a x=\"1/>", false},
        {std::string("nul\0byte", 8), false},
        {"bell\x07", false},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_content_well_formed(c.text), c.wellFormed) << c.text;
}

}  // namespace
