// Fuzzes the checks on names that come from clients: the path confinement
// and the lock-name normalisation.  Beyond crashes it checks what callers
// rely on: an accepted path starts with "/" (or is empty where allowed),
// holds no NUL, no backslash, no ".", ".." or empty segment and no trailing
// "/"; normalising is idempotent, and an accepted path is accepted again as
// itself.
//
// Input: byte 0 bit 0 allows the empty path; the rest is the name, NULs
// included.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/dbbasics.h"

using namespace KorvadProtocol;

namespace {

[[noreturn]] void broken(const char* what, const std::string& input, const std::string& out)
{
    std::fprintf(stderr, "%s\n  input  [%s]\n  output [%s]\n", what, input.c_str(), out.c_str());
    std::abort();
}

bool hasBadSegment(const std::string& name)
{
    // Segments between "/": none empty, "." or "..".  The leading "/" makes
    // the first segment empty by construction, so start after it.
    std::string::size_type start = 1;
    while (start <= name.size()) {
        std::string::size_type end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string segment = name.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const bool allowEmpty = data[0] & 1;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    // Lock names: never refused; normalising twice changes nothing.
    const std::string lock = db_normalise_name(input);
    if (db_normalise_name(lock) != lock) broken("normalised lock name is not stable", input, lock);
    if (lock.find("//") != std::string::npos) broken("lock name keeps \"//\"", input, lock);

    std::string normalised = "untouched";
    const char* refused =
        db_confine_path(input.c_str(), normalised, allowEmpty, static_cast<long>(input.size()));
    if (refused) {
        if (normalised != "untouched")
            broken("a refused path changed the output", input, normalised);
        return 0;
    }
    if (normalised.empty()) {
        if (!allowEmpty) broken("empty path accepted where not allowed", input, normalised);
    } else {
        if (normalised[0] != '/') broken("accepted path does not start with /", input, normalised);
        if (normalised.find('\0') != std::string::npos)
            broken("accepted path holds NUL", input, normalised);
        if (normalised.find('\\') != std::string::npos)
            broken("accepted path holds \\", input, normalised);
        if (hasBadSegment(normalised))
            broken("accepted path has an empty, . or .. segment", input, normalised);
    }
    if (db_normalise_name(normalised) != normalised)
        broken("accepted path is not normal", input, normalised);

    std::string again;
    if (db_confine_path(normalised.c_str(), again, allowEmpty,
                        static_cast<long>(normalised.size())) ||
        again != normalised) {
        broken("accepted path is not accepted again as itself", input, normalised);
    }
    // The C-string form must agree when the name holds no NUL.
    if (input.find('\0') == std::string::npos) {
        std::string viaStrlen;
        if (db_confine_path(input.c_str(), viaStrlen, allowEmpty) || viaStrlen != normalised) {
            broken("strlen form differs", input, normalised);
        }
    }
    return 0;
}
