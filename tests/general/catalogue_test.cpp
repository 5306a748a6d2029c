/*
 * Checks one catalogue entry in memory, then scans the program's sources as plain text for clashes
 * between all entries. The scan is needed because the compiler sees one module at a time and
 * cannot notice an id used twice in different ones.
 */
#include "general/catalogue.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {
KORVA_CATALOGUE(Test_Entry, 1999, "a fixed text");
}

TEST(Catalogue, EntryKeepsNameIdAndTextForTheWholeRun)
{
    EXPECT_EQ(Test_Entry.id, 1999);
    EXPECT_STREQ(Test_Entry.name, "Test_Entry");
    const char* t = Test_Entry;
    // Compared by address, so the conversion and CAT must lead to the same stored text.
    EXPECT_EQ(t, CAT(Test_Entry));
    EXPECT_EQ(0, std::strcmp(t, "a fixed text"));
}

// Every entry of the program's sources: one id per text and one text per id,
// whichever module declares it.
TEST(Catalogue, IdsAndNamesAreUniqueAcrossTheSources)
{
    namespace fs = std::filesystem;
    // Anchored at the start of the line, which leaves out commented entries and the macro's own
    // definition. Name and id must stand on the same line as the macro to be counted.
    const std::regex entry(R"(^\s*KORVA_CATALOGUE\(\s*(\w+)\s*,\s*(\d+)\s*,)");
    std::map<std::string, std::string> byId;    // id -> where
    std::map<std::string, std::string> byName;  // name -> where
    int entries = 0;
    for (const char* folder :
         {"general", "generic", "database", "server", "integration", "directory", "admin"}) {
        fs::path dir = fs::path(KORVA_SOURCE_DIR) / folder;
        if (!fs::is_directory(dir)) continue;
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(dir)) {
            std::string ext = f.path().extension().string();
            if (!f.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            std::ifstream in(f.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                std::smatch m;
                // The plain search comes first because the regular expression is far slower and
                // few lines hold an entry.
                if (line.find("KORVA_CATALOGUE(") == std::string::npos ||
                    !std::regex_search(line, m, entry))
                    continue;
                ++entries;
                std::string where = f.path().lexically_relative(KORVA_SOURCE_DIR).string() + ":" +
                                    std::to_string(n);
                // emplace does not replace an existing key. On a clash it returns the earlier
                // entry, so the message can name both places.
                auto id = byId.emplace(m[2], where);
                EXPECT_TRUE(id.second)
                    << "id " << m[2] << " at " << where << " and " << id.first->second;
                auto name = byName.emplace(m[1], where);
                EXPECT_TRUE(name.second)
                    << m[1] << " at " << where << " and " << name.first->second;
            }
        }
    }
    EXPECT_GT(entries, 50);  // the scan really found the catalogue
}
