// Fuzzes the index files as found on disk: the input is the text of an
// index file; it is listed, searched, and a new entry is added, renamed and
// deleted again.  Every number handed out must be a seven-digit number new
// to the file, and the entries the file had must survive the changes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/strings.h"
#include "tests/fuzz/fuzz_tempdir.h"

using namespace KorvadProtocol;

namespace {

// Set once by LLVMFuzzerInitialize, before the first input; the index calls and writeIndex below
// all work in this directory.
std::string dir;
const char* const kIndex = "fz";

[[noreturn]] void broken(const char* what, const std::string& detail = std::string())
{
    std::fprintf(stderr, "%s %s\n", what, detail.c_str());
    std::abort();
}

// Makes the input the current index file. Any failure aborts, since going on would test what the
// previous input left behind. An empty input is valid: fwrite then returns 0, which equals size,
// and the file is empty.
void writeIndex(const uint8_t* data, size_t size)
{
    const std::string path = dir + "/" + kIndex + "." + DB_index_ext + DB_current_suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();
    // Files left by the changes made for the previous input are removed, so that a result depends
    // on this input alone. They may be absent, so the result of unlink is ignored.
    for (const char* suffix : {DB_new_suffix, DB_backup_suffix}) {
        ::unlink((dir + "/" + kIndex + "." + DB_index_ext + suffix).c_str());
    }
    // The file was replaced without going through the db_index calls, so they are told that the
    // directory has changed.
    db_index_set_dirty(dir.c_str());
}

std::map<std::string, std::string> entries()
{
    std::map<std::string, std::string> byName;
    if (db_index_list(dir.c_str(), kIndex, byName, dbi_map)) broken("listing failed");
    return byName;
}

// The entries are those the file had, plus `added` when given.
void sameAs(std::map<std::string, std::string> now,
            const std::map<std::string, std::string>& before, const char* added,
            const std::string& number, const char* what)
{
    if (added) {
        // If the name is missing, now[added] creates it with an empty number, which differs from
        // the seven-digit one, so a lost entry is reported here too. Working on a copy lets the
        // entry be erased, after which one comparison finds lost, altered and extra entries.
        if (now[added] != number) broken(what, added);
        now.erase(added);
    }
    if (now != before) broken(what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    dir = fuzzsupport::makeScratchDir("index");
    Debug::Logger::getLogger()->start("/dev/null", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    writeIndex(data, size);

    std::map<std::string, std::string> numbers;
    if (db_index_list(dir.c_str(), kIndex, numbers, dbi_numbers)) broken("listing numbers failed");
    const std::map<std::string, std::string> before = entries();
    std::set<unsigned long> used;
    // A text with no leading hexadecimal digit counts as 0, which is below the range required of a
    // new number and so cannot clash with one.
    for (const auto& n : numbers) used.insert(std::strtoul(n.second.c_str(), nullptr, 16));

    // Look every entry up both ways.
    for (const auto& e : before) {
        char* found = nullptr;
        if (db_index_get(dir.c_str(), kIndex, e.first.c_str(), nullptr, &found) || !found) {
            broken("a listed name is not found", e.first);
        }
        Str_Delete_Ex(nullptr, found);
        // Cleared so that the second delete cannot free the first text again if the lookup leaves
        // found alone.
        found = nullptr;
        // Entries in an arbitrary file may share a number, so the name found here need not be
        // e.first and is not compared.
        db_index_get(dir.c_str(), kIndex, nullptr, e.second.c_str(), &found);
        Str_Delete_Ex(nullptr, found);
    }

    const char* const fresh = "fuzz entry";
    // With either name already in the file, the final delete would remove an old entry and the
    // comparison with before would fail.
    if (before.count(fresh) || before.count("fuzz renamed")) return 0;
    char* number = nullptr;
    if (db_index_create(dir.c_str(), kIndex, fresh, &number) == nullptr && number) {
        const std::string made = number;
        Str_Delete_Ex(nullptr, number);
        const unsigned long value = std::strtoul(made.c_str(), nullptr, 16);
        // Both tests are needed: "0000012" has seven characters but the value 0x12, and "12345g7"
        // stops at 0x12345, both below 0x1000000.
        if (made.size() != 7 || value < 0x1000000 || value > 0xFFFFFFF) {
            broken("new number is not seven hexadecimal digits:", made);
        }
        if (used.count(value)) broken("new number is already in use:", made);
        sameAs(entries(), before, fresh, made,
               "adding an entry: not the old entries and the new one");
        if (db_index_rename_entry(dir.c_str(), kIndex, fresh, "fuzz renamed") == nullptr) {
            sameAs(entries(), before, "fuzz renamed", made,
                   "renaming: not the old entries and the renamed one");
        }
        // The entry has the old name if the rename was refused and the new one if it succeeded, so
        // both are given.
        const std::set<std::string> gone = {"fuzz renamed", fresh};
        if (db_index_delete(dir.c_str(), kIndex, gone, nullptr) == nullptr) {
            sameAs(entries(), before, nullptr, made, "deleting the new entry changed others");
        }
    }
    return 0;
}
