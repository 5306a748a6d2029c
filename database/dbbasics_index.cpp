// Index files: per directory and kind, a text file mapping names to unique
// seven-digit hexadecimal numbers, kept in a cache and rewritten whole.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/debug.h"
#include "general/destructor.h"
#include "general/korva_time.h"
#include "general/skip.h"
#include "general/strings.h"
#include "general/sys_flush.h"
#include "general/sys_if.h"

namespace KorvadProtocol {

void (*db_index_write_hook)(int step) = nullptr;

namespace {

// Mixed into the flags word of every index this server writes.
constexpr unsigned kFlagsConstant = 0x4B4F5256u;
constexpr unsigned kFirstNumber = 0x1000000u;
constexpr size_t kMaxName = 999;

SKIP_Item_* caches = nullptr;
indexCache* current = nullptr;

int comparePaths(long a, long b)
{
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

void step(int n)
{
    if (db_index_write_hook) db_index_write_hook(n);
}

std::string indexPath(const char* directory, const char* indexName)
{
    return std::string(directory) + "/" + indexName + "." + DB_index_ext + DB_current_suffix;
}

// A name that can be stored and read back as one line.
bool storableName(const char* name)
{
    const size_t n = std::strlen(name);
    return n <= kMaxName && !std::strpbrk(name, "\n\r");
}

std::string text(const indexCache* index)
{
    return index->text ? std::string(index->text, static_cast<size_t>(index->length))
                       : std::string();
}

// Replaces the cache's text (capacity grows by the needed length + 100).
void setText(indexCache* index, const std::string& value)
{
    if (static_cast<long>(value.size()) + 1 > index->capacity || !index->text) {
        const long capacity = static_cast<long>(value.size()) + 100 + 1;
        char* grown = static_cast<char*>(std::realloc(index->text, static_cast<size_t>(capacity)));
        if (!grown) throw std::bad_alloc();
        index->text = grown;
        index->capacity = capacity;
    }
    std::memcpy(index->text, value.data(), value.size());
    index->text[value.size()] = '\0';
    index->length = static_cast<long>(value.size());
}

// Adds an entry line after the last entry.  A last line without its LF
// (cut short, or edited by hand) is no entry; it stays last and unended, so
// that it neither runs into the new line nor becomes an entry itself.
void appendEntry(std::string& body, const std::string& number, const char* name)
{
    const std::string::size_type lastLf = body.rfind('\n');
    const std::string::size_type at = lastLf == std::string::npos ? body.size() : lastLf + 1;
    body.insert(at, number + " " + name + "\n");
}

std::string headerLine(const indexCache* index)
{
    char header[64];
    std::snprintf(header, sizeof header, "%7x %8x %8x\n", static_cast<unsigned>(index->nextNumber),
                  index->flags, index->timeStamp);
    return header;
}

// Loads the index; an index that exists but cannot be read is an error
// (treating it as new would hand out its numbers again).
const char* load(const char* directory, const char* indexName, indexCache** out)
{
    *out = nullptr;
    if (!directory || !indexName) return String_Internal_Usage.text;
    if (const char* failed = db_get_index_file(directory, indexName)) return failed;
    *out = current;
    return nullptr;
}

// Loads the index to store the name in it, walk set up at its start.
const char* loadToStore(const char* directory, const char* indexName, const char* name,
                        indexCache** out)
{
    *out = nullptr;
    if (!directory || !indexName || !name) return String_Internal_Usage.text;
    if (!storableName(name)) return String_Bad_Index_Name.text;
    if (const char* failed = load(directory, indexName, out)) return failed;
    setupEntries(*out);
    return nullptr;
}

struct Saved {
    std::string text;
    bool hadText;
    int nextNumber;
    unsigned flags, timeStamp;
    bool headerValid;
};

Saved save(const indexCache* index)
{
    return Saved{text(index),  index->text != nullptr, index->nextNumber,
                 index->flags, index->timeStamp,       index->headerValid};
}

void restore(indexCache* index, const Saved& saved)
{
    if (saved.hadText) {
        setText(index, saved.text);
    } else {
        disposeIndexContents(index);
    }
    index->nextNumber = saved.nextNumber;
    index->flags = saved.flags;
    index->timeStamp = saved.timeStamp;
    index->headerValid = saved.headerValid;
}

// Writes the current index and puts the cache back as it was when the
// write fails.
const char* writeOrRestore(indexCache* index, const Saved& saved)
{
    const char* failed = db_write_index_file();
    if (failed) restore(index, saved);
    return failed;
}

const char* systemError(const std::string& path)
{
    return sys_full_error_mess(sys_unix_err_mess(), path.c_str());
}

// The new copy, on disk before anything is renamed.
bool writeDurably(const std::string& path, const std::string& data)
{
    int fd = sys_unix_open_mode(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = sys_unix_write(fd, data.data(), static_cast<int>(data.size())) ==
                  static_cast<int>(data.size()) &&
              sys_flush_descriptor(fd, FlushScope::Metadata) == 0;
    if (sys_unix_close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

// ---- cache and walk ----------------------------------------------------------

void disposeIndexContents(indexCache* index)
{
    if (!index) return;
    std::free(index->text);
    index->text = nullptr;
    index->length = 0;
    index->capacity = 0;
}

unsigned setHeaderFlag(unsigned word, int keep, int set)
{
    if (keep) return word;
    const unsigned bit = 1u << (16 + (word & 0xFu));
    return set ? (word | bit) : (word & ~bit);
}

void setupEntries(indexCache* index)
{
    index->cursor = -1;
    index->name.clear();
    index->number.clear();
    if (index->text && index->length > 0) {
        unsigned next = 0, flags = 0, time = 0;
        index->headerValid = std::sscanf(index->text, "%7x %8x %8x", &next, &flags, &time) == 3 &&
                             next >= kFirstNumber && next <= 0xFFFFFFFu;
        index->nextNumber = static_cast<int>(next);
        index->flags = flags;
        index->timeStamp = time;
        index->cursor = 0;
        return;
    }
    const unsigned now = static_cast<unsigned>(timestamp());
    index->nextNumber = static_cast<int>(kFirstNumber);
    index->timeStamp = now;
    index->flags = setHeaderFlag(now ^ kFlagsConstant, 0, 0);
    index->headerValid = true;
}

bool getNextEntry(indexCache* index, bool)
{
    if (!index->text || index->cursor < 0) return false;
    const char* text = index->text;
    const long length = index->length;
    long at = index->cursor;
    for (;;) {
        const char* lf = static_cast<const char*>(
            std::memchr(text + at, '\n', static_cast<size_t>(length - at)));
        if (!lf) break;
        at = (lf - text) + 1;  // start of the next line
        if (at >= length) break;
        const char* end = static_cast<const char*>(
            std::memchr(text + at, '\n', static_cast<size_t>(length - at)));
        if (!end) break;  // a last line without LF ends the walk
        const long lineLength = (end - text) - at;
        if (lineLength < 8 || lineLength - 8 > static_cast<long>(kMaxName)) continue;
        index->cursor = at;
        index->number.assign(text + at, 7);
        index->name.assign(text + at + 8, static_cast<size_t>(lineLength - 8));
        return true;
    }
    index->cursor = -1;
    return false;
}

const char* db_get_index_file(const char* directory, const char* indexName, const char*)
{
    if (!directory || !indexName) return String_Internal_Usage.text;
    if (!caches) caches = Skip_CreateM(comparePaths, SKIP_MAX_LEVELS);
    const std::string path = indexPath(directory, indexName);
    long found = 0;
    indexCache* index = nullptr;
    if (Skip_Find(caches, reinterpret_cast<long>(path.c_str()), &found)) {
        index = reinterpret_cast<indexCache*>(found);
    } else {
        index = new indexCache;
        index->path = Str_Save_Ex(nullptr, path.c_str());
        SKIP_Cell* cell = nullptr;
        Skip_Put(caches, reinterpret_cast<long>(index->path), reinterpret_cast<long>(index), &cell);
    }
    current = index;
    if (index->loaded) return nullptr;
    disposeIndexContents(index);
    if (char* read = read_file(path.c_str(), 1)) {
        setText(index, read);
        std::free(read);
    } else {
        unsigned exists = 0;
        const char* unknown = sys_unix_file_exists(path.c_str(), 0, exists);
        if (exists || unknown) return unknown ? unknown : systemError(path);
    }
    index->loaded = true;
    setupEntries(index);
    return nullptr;
}

const char* db_index_set_dirty(const char* pathPrefix)
{
    if (!pathPrefix || !caches) return nullptr;
    const size_t n = std::strlen(pathPrefix);
    for (SKIP_Cell* c = caches->forward[0]; c; c = c->forward[0]) {
        indexCache* index = reinterpret_cast<indexCache*>(c->value);
        if (std::strncmp(index->path, pathPrefix, n) == 0) index->loaded = false;
    }
    return nullptr;
}

// ---- writing -------------------------------------------------------------------

const char* db_write_index_file()
{
    if (!current || !current->path) return String_Internal_Usage.text;
    const std::string currentPath = current->path;
    const std::string base = currentPath.substr(0, currentPath.size() - 1);
    const std::string fresh = base + DB_new_suffix;
    const std::string backup = base + DB_backup_suffix;
    step(0);
    if (!writeDurably(fresh, text(current))) return String_Write_Failed.text;
    step(1);
    // Keep the old copy as the backup without a moment lacking a current
    // copy: link it to a temporary name, rename that over the backup.
    if (sys_unix_file_exists(currentPath.c_str(), 0)) {
        const std::string link = db_temporary_beside(base, "index");
        sys_unix_unlink(link.c_str());
        bool linked = ::link(currentPath.c_str(), link.c_str()) == 0 ||
                      !sys_unix_copy_file(currentPath.c_str(), link.c_str(), 0, 0);
        step(2);
        if (linked && sys_unix_rename(link.c_str(), backup.c_str()) != 0) {
            Debug::Logger::getLogger()->writeLn(5, "Index backup warning: %s", backup.c_str());
            sys_unix_unlink(link.c_str());
        }
        step(3);
    }
    if (sys_unix_rename(fresh.c_str(), currentPath.c_str()) != 0) {
        Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways, "Index rename failed: %s",
                                            systemError(fresh));
        return String_Write_Failed.text;
    }
    step(4);
    // In place, but not known to be on disk: not a success.
    if (const int error = sys_flush_path(sys_parent_directory(currentPath), true)) {
        Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways,
                                            "Index directory flush error: %s: %s",
                                            currentPath.c_str(), std::strerror(error));
        return String_Write_Failed.text;
    }
    return nullptr;
}

// ---- operations ------------------------------------------------------------------

namespace {

// Calls visit(entry, position) for every live entry of the index, in order.
template <typename Visit>
const char* forEachEntry(const char* directory, const char* indexName, Visit visit)
{
    indexCache* index = nullptr;
    if (const char* failed = load(directory, indexName, &index)) return failed;
    setupEntries(index);
    long count = 0;
    while (getNextEntry(index, true)) visit(index, count++);
    return nullptr;
}

}  // namespace

const char* db_index_list(const char* directory, const char* indexName, void (*callback)(char*),
                          SKIP_Item_* list, dbi_list mode)
{
    return forEachEntry(directory, indexName, [&](const indexCache* index, long count) {
        const std::string& shown = mode == dbi_numbers ? index->number : index->name;
        if (callback) {
            std::string copy = shown;
            callback(&copy[0]);
        } else if (list) {
            SKIP_Cell* cell = nullptr;
            if (mode == dbi_map) {
                char* key = Str_Save_Ex(nullptr, index->name.c_str());
                char* value = Str_Save_Ex(nullptr, index->number.c_str());
                if (!Skip_Put(list, reinterpret_cast<long>(key), reinterpret_cast<long>(value),
                              &cell)) {
                    Str_Delete_Ex(nullptr, key);
                    Str_Delete_Ex(nullptr, value);
                }
            } else {
                char* value = Str_Save_Ex(nullptr, shown.c_str());
                if (!Skip_Put(list, count, reinterpret_cast<long>(value), &cell))
                    Str_Delete_Ex(nullptr, value);
            }
        }
    });
}

const char* db_index_list(const char* directory, const char* indexName,
                          std::map<std::string, std::string>& out, dbi_list mode)
{
    return forEachEntry(directory, indexName, [&](const indexCache* index, long count) {
        if (mode == dbi_map)
            out.emplace(index->name, index->number);
        else
            out.emplace(std::to_string(count), mode == dbi_numbers ? index->number : index->name);
    });
}

const char* db_index_get(const char* directory, const char* indexName, const char* name,
                         const char* number, char** out)
{
    if (out) *out = nullptr;
    if (!directory || !indexName || (!name && !number) || !out) return String_Internal_Usage.text;
    indexCache* index = nullptr;
    if (const char* failed = load(directory, indexName, &index)) return failed;
    if (name && number) return String_Index_Not_Found.text;
    setupEntries(index);
    while (getNextEntry(index, true)) {
        if (name && index->name == name) {
            *out = Str_Save_Ex(nullptr, index->number.c_str());
            return nullptr;
        }
        if (!name && index->number == number) {
            *out = Str_Save_Ex(nullptr, index->name.c_str());
            return nullptr;
        }
    }
    return String_Index_Not_Found.text;
}

const char* db_index_create(const char* directory, const char* indexName, const char* name,
                            char** outNumber)
{
    if (!outNumber) return String_Internal_Usage.text;
    indexCache* index = nullptr;
    if (const char* failed = loadToStore(directory, indexName, name, &index)) return failed;
    if (!index->headerValid) return String_Internal_Usage.text;
    unsigned highest = 0;
    while (getNextEntry(index, true)) {
        if (index->name == name) return nullptr;
        // A damaged number ("-000001") must not wrap the next one round to 0.
        const unsigned long value = std::strtoul(index->number.c_str(), nullptr, 16);
        if (value <= 0xFFFFFFFu) highest = std::max(highest, static_cast<unsigned>(value));
    }
    const Saved saved = save(index);
    // Never hand out a number an entry already has, whatever the header says.
    unsigned number = static_cast<unsigned>(index->nextNumber);
    if (highest >= number) number = highest + 1;
    if (number > 0xFFFFFFFu) return String_Write_Failed.text;
    char numberText[16];
    std::snprintf(numberText, sizeof numberText, "%7x", number);
    index->nextNumber = static_cast<int>(number + 1);
    index->timeStamp = static_cast<unsigned>(std::time(nullptr));
    index->flags = setHeaderFlag(index->flags ^ index->timeStamp, 0, 0);
    // The new header takes the old header line's place, whatever its
    // length: a shorter one written by hand must not cost the first entry.
    std::string body = text(index);
    const std::string::size_type headerEnd = body.find('\n');
    body.replace(0, headerEnd == std::string::npos ? body.size() : headerEnd + 1,
                 headerLine(index));
    appendEntry(body, numberText, name);
    setText(index, body);
    if (const char* failed = writeOrRestore(index, saved)) return failed;
    *outNumber = Str_Save_Ex(nullptr, numberText);
    return nullptr;
}

const char* db_index_rename_entry(const char* directory, const char* indexName, const char* oldName,
                                  const char* newName)
{
    if (!oldName) return String_Internal_Usage.text;
    indexCache* index = nullptr;
    if (const char* failed = loadToStore(directory, indexName, newName, &index)) return failed;
    while (getNextEntry(index, true)) {
        if (index->name != oldName) continue;
        const Saved saved = save(index);
        std::string body = text(index);
        const size_t start = static_cast<size_t>(index->cursor);
        const size_t end = body.find('\n', start);
        body.erase(start, end - start + 1);
        appendEntry(body, index->number, newName);
        setText(index, body);
        return writeOrRestore(index, saved);
    }
    return nullptr;
}

namespace {

// Entry numbers are written "%7x": hex digits, blanks in front.
bool isEntryNumber(const std::string& number)
{
    const size_t digits = number.find_first_not_of(' ');
    return digits != std::string::npos &&
           number.find_first_not_of("0123456789abcdefABCDEF", digits) == std::string::npos;
}

// Whether another session's transaction holds the data file (full base
// name): its lock, taken here for a moment, or a staged copy of it.
const char* heldElsewhere(Process* session, const std::string& data)
{
    if (!session) return nullptr;
    const std::string relative = db_relative_name(data);
    if (const char* staged = db_staged_copy_refused(session, relative + DB_new_suffix, false))
        return staged;
    bool granted = false;
    if (const char* failed = serv_tryAddLock(session, relative.c_str(), QR_EXCLUSIVE, granted))
        return failed;
    if (!granted) return String_Lock_Held_Elsewhere.text;
    serv_removeLock(session, relative.c_str(), QR_EXCLUSIVE, 1);
    db_cache_share_lock(session, relative.c_str());
    return nullptr;
}

// Deletes the data file's copies unless another session's transaction holds it.
const char* purgeFailure(Process* session, const std::string& data)
{
    if (const char* held = heldElsewhere(session, data)) return held;
    return db_fcdelete(data.c_str(), DB_POLICY_BACKUP);
}

}  // namespace

const char* db_index_delete(const char* directory, const char* indexName,
                            const std::set<std::string>& names, const char* dataPrefix,
                            Process* session)
{
    if (!directory || !indexName) return String_Internal_Usage.text;
    if (dataPrefix) {
        // The data files named from the prefix must stay inside the data
        // directory; refuse before anything is touched.
        std::string probe;
        const std::string composed =
            db_relative_name(std::string(directory) + "/" + dataPrefix + "1000000." + DB_data_ext);
        if (composed.empty() || db_confine_path(composed.c_str(), probe) ||
            (probe.rfind('/') == 0 && db_is_server_record(probe.substr(1))))
            return String_Bad_Path.text;
    }
    indexCache* index = nullptr;
    if (const char* failed = load(directory, indexName, &index)) return failed;
    setupEntries(index);
    std::string body = text(index);
    std::string kept;
    size_t copiedTo = 0;
    bool removed = false;
    std::vector<std::string> dataFiles;
    while (getNextEntry(index, true)) {
        if (!names.count(index->name)) continue;
        const size_t start = static_cast<size_t>(index->cursor);
        const size_t end = body.find('\n', start) + 1;
        kept.append(body, copiedTo, start - copiedTo);
        copiedTo = end;
        removed = true;
        // Only a number names a data file: the index file is the clients'
        // to write, and an entry "number" holding "/.." would lead anywhere.
        if (dataPrefix && isEntryNumber(index->number))
            dataFiles.push_back(std::string(directory) + "/" + dataPrefix + index->number + "." +
                                DB_data_ext);
    }
    if (!removed) return nullptr;
    kept.append(body, copiedTo, std::string::npos);
    const Saved saved = save(index);
    setText(index, kept);
    // The entries go first: a failed rewrite leaves every data file its
    // entry still names.
    if (const char* failed = writeOrRestore(index, saved)) return failed;
    for (const std::string& data : dataFiles)
        if (const char* failed = purgeFailure(session, data))
            Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal,
                                                String_Unable_To_Purge.text, failed);
    return nullptr;
}

}  // namespace KorvadProtocol
