// Facts about the running program.
#include "general/runtime_info.h"

#include <cstdlib>

#include "general/ProductVersionID.h"
#include "general/simple_globals.h"
#include "general/sys_if.h"

namespace {
const int kDefaultMajor = 9, kDefaultMinor = 3, kDefaultRelease = 0, kDefaultPatch = 12;
const char kBuildNumber[] = "93685";
}  // namespace

runtime_info::runtime_info() = default;

std::string runtime_info::getKorvaVersion() const
{
    // Although the method is const, it stores the default in the global korvaVersionID, where
    // other readers then see it. The major and minor getters fall back on the same numbers without
    // storing them.
    if (!korvaVersionID.isValid())
        korvaVersionID =
            ProductVersionID(kDefaultMajor, kDefaultMinor, kDefaultRelease, kDefaultPatch);
    return korvaVersionID.getString();
}

std::string runtime_info::getKorvaExeVersion() const { return exeVersionID.getString(); }

std::string runtime_info::getMinLibVersion() const { return minLibVersionID.getString(); }

std::string runtime_info::getServerVersion() const { return korvadVersionID.getString(); }

std::string runtime_info::getKorvaMajorVersion() const
{
    return std::to_string(korvaVersionID.isValid() ? korvaVersionID.getMajor() : kDefaultMajor);
}

std::string runtime_info::getKorvaMinorVersion() const
{
    return std::to_string(korvaVersionID.isValid() ? korvaVersionID.getMinor() : kDefaultMinor);
}

std::string runtime_info::getKorvaBuildNumber() const { return kBuildNumber; }

std::string runtime_info::getKorvaBuildDate() const
{
    // The moment this source was compiled, so a build that does not recompile it keeps the earlier
    // text.
    return std::string(__DATE__) + " " + __TIME__;
}

std::string runtime_info::getProgramName() const { return pname ? pname : String_KORVA.text; }

std::string runtime_info::getKorvadInstanceID() const { return instanceID; }

void runtime_info::setKorvadInstanceID(const std::string& id) { instanceID = id; }

int createDir(const std::string& path)
{
    if (sys_unix_file_exists(path.c_str(), 1)) return 2;
    // Null means the directory was made; any other result is an outcome that has to be given back
    // through sys_release_outcome.
    char* err = sys_unix_create_directory(path.c_str(), "0700", 1);
    if (err) {
        sys_release_outcome(err);
        return 3;
    }
    return 0;
}

// With HOME "/home/u" and sub "log" this makes /home/u/Sarnoval, then KORVA inside it, then log
// inside that. HOME itself is not made.
std::string createLocalDirectory(const std::string& sub)
{
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::string();
    std::string path = home;
    for (const std::string& level :
         {std::string(String_Sarnoval.text), std::string(String_KORVA.text), sub}) {
        path += "/";
        path += level;
        // A level that exists already gives 2 and is accepted. Only 3 ends the walk, and levels
        // made before it stay in place.
        if (createDir(path) == 3) return std::string();
    }
    return path;
}
