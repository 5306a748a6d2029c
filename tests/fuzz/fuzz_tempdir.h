#ifndef KORVA_TESTS_FUZZ_TEMPDIR_H
#define KORVA_TESTS_FUZZ_TEMPDIR_H
// A scratch directory for one fuzzing process, on a memory file system when
// there is one, removed with everything in it when the process exits.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace fuzzsupport {

inline std::string& scratchPath()
{
    static std::string path;
    return path;
}

inline int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

inline void removeScratch()
{
    if (!scratchPath().empty())
        ::nftw(scratchPath().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

inline std::string makeScratchDir(const char* name)
{
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/korva-fuzz-" + name + "-XXXXXX";
    if (!::mkdtemp(&pattern[0])) ::abort();
    scratchPath() = pattern;
    ::atexit(removeScratch);
    return pattern;
}

}  // namespace fuzzsupport

#endif
