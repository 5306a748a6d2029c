/*
 * Makes a uniquely named directory when constructed and deletes its whole tree when destroyed;
 * tests build paths inside it and read or write complete files there.
 */
#ifndef KORVA_TESTS_GENERAL_TEMP_DIR_H
#define KORVA_TESTS_GENERAL_TEMP_DIR_H
// A fresh directory under /tmp for one test, removed with everything in it.

#include <fstream>
#include <ftw.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <unistd.h>

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/korva-test-XXXXXX";
        char* made = mkdtemp(tmpl);
        // When mkdtemp fails the path stays empty, and the destructor then removes nothing.
        dir = made ? made : "";
    }
    ~TempDir()
    {
        // FTW_DEPTH visits the contents before their directory, so rmdir can succeed; FTW_PHYS
        // keeps the walk from following symbolic links out of the tree.
        if (!dir.empty()) nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

    static void writeFile(const std::string& path, const std::string& content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static int removeEntry(const char* p, const struct stat*, int, struct FTW*)
    {
        ::remove(p);
        // A nonzero result would end the walk at the first entry that cannot be removed.
        return 0;
    }
    std::string dir;
};

#endif
