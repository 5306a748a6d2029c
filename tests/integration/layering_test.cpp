// The source tree's layers: a folder includes only from the folders below
// it, so the server core can be rebuilt without the layers it serves
// having to follow.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

namespace {

// Reads the .h and .cpp files below each listed folder line by line and compares the folder named
// in each quoted include with that layer's list.
TEST(Layering, NoFolderIncludesFromALayerAboveIt)
{
    namespace fs = std::filesystem;
    // The lists are complete, not inherited: database and directory sit side by side, and neither
    // may include the other.
    const struct {
        const char* folder;
        std::set<std::string> allowed;
    } layers[] = {
        {"general", {"general"}},
        {"generic", {"generic", "general"}},
        {"database", {"database", "generic", "general"}},
        {"directory", {"directory", "general"}},
        {"integration", {"integration", "database", "directory", "generic", "general"}},
    };
    // Captures the first path component: "database/dbbasics.h" gives database. Angle-bracket
    // includes and quoted names without a folder do not match and are passed over.
    const std::regex include(R"(^\s*#\s*include\s*"(\w+)/)");
    int files = 0;
    for (const auto& layer : layers) {
        const fs::path dir = fs::path(KORVA_SOURCE_DIR) / layer.folder;
        ASSERT_TRUE(fs::is_directory(dir)) << dir;
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(dir)) {
            const std::string ext = f.path().extension().string();
            if (!f.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            ++files;
            std::ifstream in(f.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                std::smatch m;
                if (!std::regex_search(line, m, include)) continue;
                // A folder that is missing from the table altogether, such as server, fails here
                // too.
                EXPECT_TRUE(layer.allowed.count(m[1].str()))
                    << f.path().string() << ":" << number << ": " << line;
            }
        }
    }
    // Without this, a tree with no source files in it would pass.
    EXPECT_GT(files, 0);
}

}  // namespace
