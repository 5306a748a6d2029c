// Crash safety of the transaction cache: the record a commit of several
// files writes before its first rename, the register of staged copies, and
// the start-up pass that completes interrupted commits and removes what a
// stopped server left behind.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "database/DatabaseCache.h"
#include "database/ItemVersion.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_flush.h"
#include "general/sys_if_unix.h"

namespace KorvadProtocol {

const char* DB_commit_dir = ".commits";

namespace {

const char* const kRecordHeader = "korvad commit record 1\n";
const char* const kRegisterName = "staged";
const char* const kRecordExt = ".rec";
// The register is written anew from the live table past this size.
constexpr off_t kRegisterLimit = 1 << 20;

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

std::string dataDir() { return db_data_dir ? db_data_dir : ""; }
std::string folder() { return dataDir() + "/" + DB_commit_dir; }

bool syncDirectory(const std::string& path) { return sys_flush_path(path, true) == 0; }

// The record folder, made (and made durable) on first use.
bool ensureFolder()
{
    const std::string path = folder();
    if (::mkdir(path.c_str(), 0700) == 0) return syncDirectory(dataDir());
    return errno == EEXIST;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string checksumOf(const std::string& text)
{
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(crc));
    return hex;
}

// A relative name a record or the register may hold: a clean path inside
// the data directory, outside the record folder.
bool acceptableName(const std::string& name)
{
    std::string normalised;
    return !db_confine_path(name.c_str(), normalised) && normalised == name &&
           !db_is_server_path(normalised);
}

// An item a record may name: as a file's name, or "/", the data directory
// itself (the item of the files at its top).
bool acceptableItem(const std::string& item) { return item == "/" || acceptableName(item); }

// ---- the register of staged copies ---------------------------------------------

int registerFd = -1;
std::string registerPath;
off_t registerSize = 0;
// Its size when last written anew: it is written anew once it has doubled
// since, so that many copies staged at once cost no rewrite each.
off_t rewrittenSize = 0;
// The names the register holds already, each with the file it was last
// noted to be ("device:inode", empty until its open): a file staged again
// and again is noted once, and again only as another file.
std::map<std::string, std::string> registered;

// Device, inode and, where the file system keeps it, the birth time: an
// inode freed by a commit or an abandon may be given to the next file made.
std::string identityOf(int dir, const char* path, int flags)
{
    struct statx sx;
    if (::statx(dir, path, flags, STATX_INO | STATX_BTIME, &sx) != 0) return std::string();
    std::string text = std::to_string(sx.stx_dev_major) + ":" + std::to_string(sx.stx_dev_minor) +
                       ":" + std::to_string(static_cast<unsigned long long>(sx.stx_ino));
    if (sx.stx_mask & STATX_BTIME)
        text += ":" + std::to_string(static_cast<long long>(sx.stx_btime.tv_sec)) + "." +
                std::to_string(sx.stx_btime.tv_nsec);
    return text;
}

// A register line noting which file a staged copy is: the name, a tab, the
// identity (names hold no control bytes).
std::string identityLine(const std::string& name, const std::string& identity)
{
    return identity.empty() ? std::string() : name + "\t" + identity + "\n";
}

void closeRegister()
{
    if (registerFd >= 0) sys_unix_close(registerFd);
    registerFd = -1;
    registerPath.clear();
    registerSize = 0;
    registered.clear();
}

bool openRegister()
{
    const std::string path = folder() + "/" + kRegisterName;
    if (registerFd >= 0 && registerPath == path) return true;
    closeRegister();
    if (!ensureFolder()) return false;
    registerFd = sys_unix_open_mode(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (registerFd < 0) return false;
    registerPath = path;
    struct stat st;
    registerSize = ::fstat(registerFd, &st) == 0 ? st.st_size : 0;
    return true;
}

// Written anew from the copies staged now; the old lines name copies that
// have been committed or dropped since.
void rewriteRegister()
{
    std::map<std::string, std::string> kept;
    std::string text;
    for (const std::string& name : db_staged_copies()) {
        const auto found = registered.find(name);
        kept[name] = found != registered.end() ? found->second : std::string();
        text += name + "\n" + identityLine(name, kept[name]);
    }
    const std::string temporary = registerPath + ".new";
    const int fd =
        sys_unix_open_mode(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = writeAll(fd, text);
    sys_unix_close(fd);
    if (!written || sys_unix_rename(temporary.c_str(), registerPath.c_str()) != 0) {
        sys_unix_unlink(temporary.c_str());
        return;
    }
    closeRegister();
    openRegister();
    registered = std::move(kept);
    rewrittenSize = registerSize;
}

// ---- commit records ------------------------------------------------------------

struct Record {
    struct File {
        std::string name;
        bool keepBackup = false;
        FileIdentity identity;  // what tells the staged copy from a later file
    };
    std::vector<File> files;
    std::vector<std::string> items;
};

// The record's text, or false when it is cut short, damaged or names a
// path it must not.
bool parseRecord(const std::string& text, Record& out)
{
    const size_t endLine = text.rfind("end ");
    if (endLine == std::string::npos || text.compare(0, std::strlen(kRecordHeader), kRecordHeader))
        return false;
    if (endLine > 0 && text[endLine - 1] != '\n') return false;
    unsigned long long length = 0;
    char crc[16] = {0};
    char tail = 0;
    if (std::sscanf(text.c_str() + endLine, "end %llu %8s%c", &length, crc, &tail) != 3 ||
        tail != '\n' || length != endLine || endLine + std::strlen("end ") >= text.size())
        return false;
    const std::string body = text.substr(0, endLine);
    if (checksumOf(body) != crc) return false;
    std::istringstream lines(body.substr(std::strlen(kRecordHeader)));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "item ") == 0) {
            const std::string item = line.substr(5);
            if (!acceptableItem(item)) return false;
            out.items.push_back(item);
            continue;
        }
        Record::File file;
        int backup = 0;
        int consumed = 0;
        unsigned long long inode = 0;
        long long size = 0, seconds = 0, nanoseconds = 0;
        if (std::sscanf(line.c_str(), "file %d %llu %lld %lld %lld %n", &backup, &inode, &size,
                        &seconds, &nanoseconds, &consumed) != 5 ||
            consumed <= 0)
            return false;
        file.identity.inode = static_cast<ino_t>(inode);
        file.identity.size = static_cast<off_t>(size);
        file.identity.modified.tv_sec = static_cast<time_t>(seconds);
        file.identity.modified.tv_nsec = static_cast<long>(nanoseconds);
        file.keepBackup = backup != 0;
        file.name = line.substr(static_cast<size_t>(consumed));
        if (!acceptableName(file.name)) return false;
        out.files.push_back(file);
    }
    return !out.files.empty();
}

std::string readWhole(const std::string& path)
{
    std::string text;
    const int fd = sys_unix_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    sys_unix_close(fd);
    return text;
}

// Completes one record as its commit would have: each staged copy still
// there (the very file the commit named) goes over its target, the
// versions are bumped, the directories flushed.
void completeRecord(const std::string& path, const Record& record)
{
    const std::string dir = dataDir();
    std::set<std::string> directories;
    int moved = 0;
    for (const Record::File& file : record.files) {
        const std::string base = dir + file.name;
        FileIdentity now;
        if (!FileIdentity::ofPlainFile(base + DB_new_suffix, now) || !now.sameWrite(file.identity))
            continue;
        if (db_roll_copy(base, file.keepBackup) == 0) {
            ++moved;
            directories.insert(db_normalise_name(base.substr(0, base.rfind('/'))));
        }
    }
    for (const std::string& item : record.items) {
        ItemVersion version(item.c_str());
        ++version;
        // One spelling, so that a directory is flushed once.
        if (!version.save(false)) directories.insert(db_normalise_name(dir + item));
    }
    bool flushed = true;
    for (const std::string& d : directories) {
        if (const int error = sys_flush_path(d, true)) {
            // Kept: the next start completes it again (a flush that failed
            // proves nothing when tried again).
            logger()->writeLn(Debug::Logger::LogAlways, "Commit directory flush error: %s: %s",
                              d.c_str(), std::strerror(error));
            flushed = false;
        }
    }
    if (flushed) sys_unix_unlink(path.c_str());
    logger()->writeLn(Debug::Logger::LogAlways,
                      "Completed an interrupted commit (%s): %d of %d files moved into place",
                      path.c_str(), moved, static_cast<int>(record.files.size()));
}

// ---- what a stopped server leaves -------------------------------------------

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether `path` (a regular file, `st`) is a second name of the file
// `other`: removing it loses nothing.
bool sameFile(const struct stat& st, const std::string& other)
{
    struct stat o;
    return st.st_nlink > 1 && ::lstat(other.c_str(), &o) == 0 && S_ISREG(o.st_mode) &&
           o.st_dev == st.st_dev && o.st_ino == st.st_ino;
}

// The server's temporary files: every leaf with the reserved prefix, which
// no client path may have.  Of the names an older build gave them only
// those that can be nothing else count: a kept backup's or an index
// backup's second name ("<name>b.tmp", "<name>.lnk") that is still a hard
// link to the current or backup copy beside it (no request makes links),
// and a server record's temporary at the top ("<record>...tmpXXXXXX",
// names no client may use).  Whatever else only looks like one may be a
// client's file, and stays.
bool isTemporary(const std::string& dir, const std::string& leaf, const struct stat& st, bool top)
{
    if (db_is_temporary_leaf(leaf)) return true;
    const std::string backupTemp = std::string(DB_backup_suffix) + ".tmp";
    for (const std::string& end : {backupTemp, std::string(".lnk")}) {
        if (leaf.size() <= end.size() || !endsWith(leaf, end)) continue;
        const std::string base = dir + "/" + leaf.substr(0, leaf.size() - end.size());
        if (sameFile(st, base + DB_current_suffix) || sameFile(st, base + DB_backup_suffix))
            return true;
    }
    return top && leaf.size() > 10 && leaf.compare(leaf.size() - 10, 4, ".tmp") == 0 &&
           db_is_server_record(leaf);
}

// A version file a crash tore (or anything else damaged) is rebuilt now,
// before a client can read it: the rebuild is logged by the save.
void rebuildVersion(const std::string& itemDir)
{
    const std::string data = dataDir();
    if (itemDir.compare(0, data.size(), data) != 0) return;
    std::string item = itemDir.substr(data.size());
    if (item.empty() || item[0] != '/') item = "/" + item;
    ItemVersion version(item.c_str());
    if (version.rebuilt()) version.save(true);
}

void removeTemporaries(const std::string& dir, bool top)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> subdirectories;
    std::vector<std::string> temporaries;
    std::vector<std::string> versions;
    while (struct dirent* entry = ::readdir(d)) {
        const std::string leaf = entry->d_name;
        if (leaf == "." || leaf == ".." || (top && leaf == DB_commit_dir)) continue;
        const std::string path = dir + "/" + leaf;
        struct stat st;
        // Links are never followed: they may lead out of the data directory.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            subdirectories.push_back(path);
        else if (S_ISREG(st.st_mode) && isTemporary(dir, leaf, st, top))
            temporaries.push_back(path);
        else if (S_ISREG(st.st_mode) && leaf == String_ItemVersion_File_Name.text)
            versions.push_back(dir);
    }
    ::closedir(d);
    for (const std::string& path : temporaries) {
        if (sys_unix_unlink(path.c_str()) == 0)
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Removed a temporary file a stopped server left: %s", path.c_str());
    }
    for (const std::string& item : versions) rebuildVersion(item);
    for (const std::string& sub : subdirectories) removeTemporaries(sub, false);
}

void removeDeadStagedCopies()
{
    const std::string path = folder() + "/" + kRegisterName;
    std::istringstream lines(readWhole(path));
    std::vector<std::string> names;
    std::map<std::string, std::string> identities;  // the last noted of each
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos)
            identities[line.substr(0, tab)] = line.substr(tab + 1);
        else if (identities.emplace(line, std::string()).second)
            names.push_back(line);
    }
    for (const std::string& name : names) {
        if (!acceptableName(name) || !db_is_copy_name(name) || name.back() != *DB_new_suffix)
            continue;
        const std::string copy = dataDir() + name;
        struct stat st;
        if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Another file than the staged copy noted: the copy was committed or
        // dropped, and a client has made a file of that name since.
        const std::string& noted = identities[name];
        if (!noted.empty() && noted != identityOf(AT_FDCWD, copy.c_str(), AT_SYMLINK_NOFOLLOW))
            continue;
        if (sys_unix_unlink(copy.c_str()) == 0)
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Removed the staged copy of a session that no longer exists: %s",
                              copy.c_str());
    }
    sys_unix_unlink(path.c_str());
    sys_unix_unlink((path + ".new").c_str());
}

}  // namespace

bool db_is_server_path(const std::string& normalised)
{
    const std::string top = std::string("/") + DB_commit_dir;
    return normalised.compare(0, top.size(), top) == 0 &&
           (normalised.size() == top.size() || normalised[top.size()] == '/');
}

void db_register_staged_copy(const std::string& relativeCopy)
{
    if (relativeCopy.empty() || relativeCopy[0] != '/' || !db_data_dir) return;
    if (!openRegister()) return;
    if (registerSize > kRegisterLimit && registerSize > 2 * rewrittenSize) rewriteRegister();
    if (registerFd < 0) return;
    const auto noted = registered.emplace(relativeCopy, std::string());
    if (!noted.second && noted.first->second.empty()) return;
    // A copy staged again is made anew, maybe as another file than the one
    // noted: which it is stays unknown until its open has noted it.
    const std::string line = relativeCopy + (noted.second ? "\n" : "\t\n");
    // Not flushed: the register only has to outlive the server process.
    if (writeAll(registerFd, line)) {
        registerSize += static_cast<off_t>(line.size());
        noted.first->second.clear();
    }
}

void db_register_staged_identity(const std::string& relativeCopy, int fd)
{
    auto found = registered.find(relativeCopy);
    if (registerFd < 0 || found == registered.end()) return;
    const std::string identity = identityOf(fd, "", AT_EMPTY_PATH);
    if (identity.empty() || found->second == identity) return;
    if (writeAll(registerFd, identityLine(relativeCopy, identity))) {
        registerSize += static_cast<off_t>(relativeCopy.size() + identity.size() + 2);
        found->second = identity;
    }
}

const char* db_write_commit_record(const std::vector<CommitMove>& moves,
                                   const std::set<std::string>& items, std::string& recordPath,
                                   bool flushNow)
{
    recordPath.clear();
    // Without its record a kill between the renames would leave the commit
    // half applied: whatever cannot be recorded fails it, nothing renamed.
    const auto refuse = [](const std::string& what, const char* why) {
        logger()->writeLn(Debug::Logger::LogAlways, "Commit record not written: %s: %s",
                          what.c_str(), why);
        return String_Commit_Record_Failed.text;
    };
    std::string text = kRecordHeader;
    for (const CommitMove& move : moves) {
        const std::string relative = db_relative_name(move.name);
        // Only files of the data directory can be completed at start-up.
        if (relative == move.name || !acceptableName(relative))
            return refuse(move.name, "not a name of the data directory");
        FileIdentity identity;
        if (!FileIdentity::ofPlainFile(move.name + DB_new_suffix, identity))
            return refuse(move.name + DB_new_suffix, "not a plain file");
        char fields[128];
        std::snprintf(fields, sizeof fields, "file %d %llu %lld %lld %lld ",
                      move.keepBackup ? 1 : 0, static_cast<unsigned long long>(identity.inode),
                      static_cast<long long>(identity.size),
                      static_cast<long long>(identity.modified.tv_sec),
                      static_cast<long long>(identity.modified.tv_nsec));
        text += fields + relative + "\n";
    }
    for (const std::string& item : items) {
        if (!acceptableItem(item)) return refuse(item, "not an item of the data directory");
        text += "item " + item + "\n";
    }
    text += "end " + std::to_string(text.size()) + " " + checksumOf(text) + "\n";

    // Records are written on the flush threads too.
    static std::atomic<unsigned> sequence(0);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char leaf[64];
    std::snprintf(leaf, sizeof leaf, "%020lld-%08u%s",
                  static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, ++sequence,
                  kRecordExt);
    const std::string path = folder() + "/" + leaf;
    if (!ensureFolder()) return String_Commit_Record_Failed.text;
    const int fd = sys_unix_open_mode(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return String_Commit_Record_Failed.text;
    const bool ok =
        writeAll(fd, text) && (!flushNow || sys_flush_descriptor(fd, FlushScope::Metadata) == 0);
    sys_unix_close(fd);
    if (!ok || (flushNow && !syncDirectory(folder()))) {
        sys_unix_unlink(path.c_str());
        logger()->writeLn(Debug::Logger::LogAlways, "Commit record not written: %s: %s",
                          path.c_str(), sys_unix_err_mess());
        return String_Commit_Record_Failed.text;
    }
    recordPath = path;
    return nullptr;
}

void db_drop_commit_record(const std::string& recordPath)
{
    // Not flushed: a record found again only repeats what is done already
    // (its copies are gone or are not the files it named).
    sys_unix_unlink(recordPath.c_str());
}

void db_recover_data_directory()
{
    if (!db_data_dir) return;
    closeRegister();
    std::vector<std::string> records;
    if (DIR* d = ::opendir(folder().c_str())) {
        while (struct dirent* entry = ::readdir(d)) {
            const std::string leaf = entry->d_name;
            if (endsWith(leaf, kRecordExt)) records.push_back(leaf);
        }
        ::closedir(d);
    }
    // Oldest first, as they were written.
    std::sort(records.begin(), records.end());
    for (const std::string& leaf : records) {
        const std::string path = folder() + "/" + leaf;
        Record record;
        if (!parseRecord(readWhole(path), record)) {
            sys_unix_unlink(path.c_str());
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Dropped a commit record cut short (no file was moved): %s",
                              path.c_str());
            continue;
        }
        completeRecord(path, record);
    }
    removeDeadStagedCopies();
    removeTemporaries(dataDir(), true);
}

}  // namespace KorvadProtocol
