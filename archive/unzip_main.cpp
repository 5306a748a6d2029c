// The unzip program: restores an archive into the working directory, or
// reads an archive's comment.
//
//   unzip server|pre_v8_archive ARCHIVE TEMPFILE MESSAGEFILE CONNECTION CONNID FILE|all NUMBER
//   unzip pre_v8_comment ARCHIVE COMMENTFILE MESSAGEFILE
//
// Arguments are positional only.  Entries that are absolute, hold a ".."
// segment (a backslash counts as a separator) or a control byte, or are
// links or special files are refused and nothing is written for them; no
// link already in the target is followed; an entry that yields more than it declares is stopped;
// an archive that declares more than the target's free space is refused.
// Each file is written under a temporary name and renamed into place (files
// 0600, directories 0700), so a failed or killed restore leaves no torn file.
// An item's version file is the server's: restored only where the item has
// none, never over one, and no entry makes a directory of that name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "archive/jobnotify.h"
#include "database/ItemVersion.h"
#include "database/dbbasics.h"

namespace {

bool isUnsafeName(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
    // Control bytes (LF among them) have no place in a name of the data
    // directory, as the file requests refuse them: its index files and logs
    // are line-based.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    if (name.size() > 1 && name[1] == ':') return true;  // a drive letter
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.compare(start, i - start, "..") == 0) return true;
            start = i + 1;
        }
    }
    return false;
}

bool isVersionFile(const std::string& leaf) { return leaf == String_ItemVersion_File_Name.text; }

// Whether the entry makes a directory in the place of an item's version
// file, or a path through one.
bool throughVersionFile(const std::string& name)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    const bool directory = !name.empty() && name.back() == '/';
    for (size_t i = 0; i < parts.size(); ++i)
        if (isVersionFile(parts[i]) && (directory || i + 1 < parts.size())) return true;
    return false;
}

// The entry's Unix file type from its external attributes (0: unknown).
mode_t entryType(zip_t* za, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) != 0) return 0;
    if (system != ZIP_OPSYS_UNIX) return 0;
    return static_cast<mode_t>(attributes >> 16) & S_IFMT;
}

// Opens (making when asked) each directory of path below the target without
// following a link; the descriptor of the last one, or -1.
int openParent(const std::string& path, std::string& leaf, bool makeLast)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.empty()) return -1;
    leaf = makeLast ? std::string() : parts.back();
    if (!makeLast) parts.pop_back();
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
            ::close(fd);
            return -1;
        }
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) return -1;
        fd = next;
    }
    return fd;
}

// A file written under its temporary name, waiting to be renamed.
struct Pending {
    std::string name;  // the entry's path
    std::string temp;  // its temporary name in the same directory
};

std::string extract(zip_t* za, zip_uint64_t index, const std::string& name,
                    std::vector<Pending>& pending)
{
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0) return "unzip: cannot read entry " + name;
    const bool directory = !name.empty() && name.back() == '/';
    if (directory) {
        std::string leaf;
        const int fd = openParent(name, leaf, true);
        if (fd < 0) return "unzip: cannot make directory " + name;
        ::close(fd);
        return "";
    }
    std::string leaf;
    const int dir = openParent(name, leaf, false);
    if (dir < 0) return "unzip: cannot make the directory of " + name;
    const std::string temp =
        KorvadProtocol::db_restore_temporary_name(static_cast<long>(getpid()), index);
    const int out =
        openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(dir);
        return "unzip: cannot write " + name;
    }
    std::string failure;
    zip_file_t* in = zip_fopen_index(za, index, 0);
    if (!in) failure = "unzip: cannot open entry " + name + ": " + zip_strerror(za);
    zip_uint64_t total = 0;
    char block[65536];
    while (failure.empty()) {
        const zip_int64_t n = zip_fread(in, block, sizeof block);
        if (n < 0) {
            failure = "unzip: cannot read entry " + name + ": " + zip_file_strerror(in);
            break;
        }
        if (n == 0) break;
        total += static_cast<zip_uint64_t>(n);
        if ((st.valid & ZIP_STAT_SIZE) && total > st.size) {
            failure = "unzip: entry " + name + " holds more than it declares";
            break;
        }
        if (::write(out, block, static_cast<size_t>(n)) != n)
            failure = "unzip: cannot write " + name;
    }
    if (in) zip_fclose(in);
    if (::close(out) != 0 && failure.empty()) failure = "unzip: cannot write " + name;
    if (failure.empty())
        pending.push_back(Pending{name, temp});
    else
        unlinkat(dir, temp.c_str(), 0);
    ::close(dir);
    return failure;
}

// Everything written to the target's file system reaches the disk.
bool flushAll()
{
    const int any = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = any >= 0 && syncfs(any) == 0;
    if (any >= 0) ::close(any);
    return ok;
}

// The temporary files made durable at once, then renamed into place, or all
// removed when the restore failed: no entry is ever seen half written.
std::string settle(const std::vector<Pending>& pending, bool keep)
{
    std::string failure;
    if (keep && !pending.empty()) {
        if (!flushAll()) failure = "unzip: cannot flush the restored files";
    }
    for (const Pending& p : pending) {
        std::string leaf;
        const int dir = openParent(p.name, leaf, false);
        if (dir < 0) {
            if (failure.empty()) failure = "unzip: cannot put " + p.name + " in place";
            continue;
        }
        // A version file is linked in, so that one already there stays.
        if (keep && failure.empty() &&
            (isVersionFile(leaf)
                 ? linkat(dir, p.temp.c_str(), dir, leaf.c_str(), 0) != 0 && errno != EEXIST
                 : renameat(dir, p.temp.c_str(), dir, leaf.c_str()) != 0))
            failure = "unzip: cannot put " + p.name + " in place";
        unlinkat(dir, p.temp.c_str(), 0);
        ::close(dir);
    }
    // The renames themselves, in one flush.
    if (keep && failure.empty() && !pending.empty()) {
        if (!flushAll()) failure = "unzip: cannot flush the restored files";
    }
    return failure;
}

std::string restore(const char* archive, const std::string& only, archivejob::Notifier& n)
{
    int error = 0;
    zip_t* za = zip_open(archive, ZIP_RDONLY, &error);
    if (!za) return std::string("unzip: cannot open archive ") + archive;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    // The declared sizes must fit in the target's free space.
    zip_uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE))
            declared += st.size;
    }
    struct statvfs fs;
    if (statvfs(".", &fs) == 0 && declared > static_cast<zip_uint64_t>(fs.f_bavail) * fs.f_frsize) {
        zip_discard(za);
        return "unzip: the archive does not fit in the target's free space";
    }
    std::string failure;
    std::vector<Pending> pending;
    bool found = only.empty();
    for (zip_int64_t i = 0; i < count; ++i) {
        const zip_uint64_t index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, 0);
        const std::string name = raw ? raw : "";
        if (!only.empty() && name != only) continue;
        found = true;
        std::string refused;
        const mode_t type = entryType(za, index);
        if (isUnsafeName(name))
            refused = "unzip: refused entry with an unsafe name: " + name;
        else if (type != 0 && type != S_IFREG && type != S_IFDIR)
            refused = "unzip: refused entry that is a link or special file: " + name;
        else if (archivejob::isReservedName(name) || throughVersionFile(name))
            refused = "unzip: refused entry that names one of the server's own files: " + name;
        const std::string result = refused.empty() ? extract(za, index, name, pending) : refused;
        if (!result.empty() && failure.empty()) failure = result;
        n.progress(count > 0 ? static_cast<int>((i + 1) * 100 / count) : 100);
    }
    zip_discard(za);
    if (!found) failure = "unzip: no entry " + only + " in the archive";
    // A refused entry fails the job, but what was good is restored.
    const std::string settled = settle(pending, true);
    return failure.empty() ? settled : failure;
}

int comment(const char* archive, const char* commentFile, const char* messageFile)
{
    int error = 0;
    zip_t* za = zip_open(archive, ZIP_RDONLY, &error);
    if (!za) {
        archivejob::writeMessage(messageFile, std::string("unzip: cannot open archive ") + archive);
        return 1;
    }
    int length = 0;
    const char* text = zip_get_archive_comment(za, &length, 0);
    const int fd = ::open(commentFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (text && length > 0) {
            ssize_t unused = ::write(fd, text, static_cast<size_t>(length));
            (void)unused;
        }
        ::close(fd);
    }
    zip_discard(za);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "pre_v8_comment") == 0)
        return comment(argv[2], argv[3], argv[4]);
    if (argc < 9) {
        std::fprintf(stderr,
                     "usage: unzip server|pre_v8_archive ARCHIVE TEMPFILE MESSAGEFILE CONNECTION "
                     "CONNID FILE|all NUMBER\n       unzip pre_v8_comment ARCHIVE COMMENTFILE "
                     "MESSAGEFILE\n");
        return 2;
    }
    const char* messageFile = argv[4];
    archivejob::Notifier n;
    std::string failure;
    if (!n.configure(argv[5], std::atoi(argv[6]))) failure = n.error();
    const std::string only = std::strcmp(argv[7], "all") == 0 ? std::string() : argv[7];
    if (failure.empty()) failure = restore(argv[2], only, n);
    archivejob::writeMessage(messageFile, failure);
    n.complete(failure.empty(), failure, 0, 0);
    return failure.empty() ? 0 : 1;
}
