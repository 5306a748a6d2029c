#include "general/catalogue.h"

#include <gtest/gtest.h>
#include <cstring>

namespace {
KORVA_CATALOGUE(Test_Entry, 1999, "a fixed text");
}

TEST(Catalogue, EntryKeepsNameIdAndTextForTheWholeRun) {
    EXPECT_EQ(Test_Entry.id, 1999);
    EXPECT_STREQ(Test_Entry.name, "Test_Entry");
    const char* t = Test_Entry;
    EXPECT_EQ(t, CAT(Test_Entry));
    EXPECT_EQ(0, std::strcmp(t, "a fixed text"));
}
