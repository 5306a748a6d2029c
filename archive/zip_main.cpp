// The zip program: archives the working directory.
//
//   zip server ARCHIVE INCLUDE COMMENTFILE CONNECTION CONNID EXCLUDE [MESSAGEFILE]
//
// Arguments are positional only: a value that starts with "-" is data.
// Only regular files and directories are taken, and no symbolic link is
// followed (each file is opened with O_NOFOLLOW when its bytes are read).
// INCLUDE is a shell wildcard over the path relative to the working
// directory ("*" takes all); EXCLUDE a POSIX extended regular expression
// over the same path.  The archive is created exclusively, ZIP64 when needed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "archive/jobnotify.h"
#include "database/dbbasics.h"

namespace {

// Lists the working directory, filters the list into a zip archive and reports the outcome to a
// connection's notifier. walk() collects Entry records before the archive is opened, and main()
// drops those the two patterns reject. Directories are added directly; each file goes in as a
// FileSource, whose bytes libzip asks readFile() for only in zip_close(). From configure() on, the
// exits of main() go through finish(), where an empty message means success. The notifier pointer
// is shared state, since the progress callback is registered without any of its own.
struct Entry {
    std::string path;  // relative, without "./"
    bool directory;
    mode_t mode;
    off_t size;
    time_t mtime;
};

// A file source that opens its file without following a link at the moment
// libzip reads it.
struct FileSource {
    std::string path;
    off_t size;
    time_t mtime;
    // -1 means not open; CLOSE and FREE test it, so a descriptor is closed once.
    int fd = -1;
    zip_error_t error{};
};

// libzip drives this with one command per call. A negative return makes it ask again with
// ZIP_SOURCE_ERROR, so each failure is stored in f->error first.
zip_int64_t readFile(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
{
    FileSource* f = static_cast<FileSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN: {
        f->fd = ::open(f->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // The type is checked again on the open descriptor, because the path may have been
        // replaced since walk() saw it.
        if (f->fd < 0 || fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (f->fd >= 0) ::close(f->fd);
            f->fd = -1;
            zip_error_set(&f->error, ZIP_ER_OPEN, errno ? errno : EINVAL);
            return -1;
        }
        return 0;
    }
    case ZIP_SOURCE_READ: {
        const ssize_t n = ::read(f->fd, data, length);
        if (n < 0) {
            zip_error_set(&f->error, ZIP_ER_READ, errno);
            return -1;
        }
        // Zero tells libzip that the file has ended.
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        zip_stat_t* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->mtime = f->mtime;
        // Only the time is marked valid. The size stays undeclared, so libzip reads until the end
        // of the file, even if it grew or shrank after the walk.
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&f->error, data, length);
    case ZIP_SOURCE_FREE:
        if (f->fd >= 0) ::close(f->fd);
        zip_error_fini(&f->error);
        // The source owns its state: after this command libzip makes no further call with it.
        delete f;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default: zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// Every regular file and directory below dir, links and specials left out.
void walk(const std::string& dir, std::vector<Entry>& out)
{
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    // Names are gathered and the directory closed before any recursion, so a deep tree holds one
    // directory descriptor at a time.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir.empty() ? name : dir + "/" + name;
        // The server's own records stay out of an archive of its data
        // directory: a client could read them from it.
        if (dir.empty() && archivejob::isReservedName(name)) continue;
        // Nor do its temporary files, writes under way.
        if (KorvadProtocol::db_is_temporary_leaf(name)) continue;
        struct stat st;
        // lstat reports a link as a link, which matches neither branch below. An entry that
        // vanished since readdir is skipped as well.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A directory precedes its contents: "a" comes before "a/b".
            out.push_back(Entry{path, true, st.st_mode, 0, st.st_mtime});
            walk(path, out);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(Entry{path, false, st.st_mode, st.st_size, st.st_mtime});
        }
    }
}

// A null path, a file that cannot be opened and an empty file all give an empty text, which main()
// takes as no comment.
std::string readAll(const char* path)
{
    std::string text;
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) return text;
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    std::fclose(f);
    return text;
}

archivejob::Notifier* notifier = nullptr;

void progressCallback(zip_t*, double done, void*)
{
    // libzip passes a fraction from 0 to 1; 0.379 becomes 37, as the cast truncates.
    if (notifier) notifier->progress(static_cast<int>(done * 100));
}

// Ends a job on success and failure alike: stores the message, completes the notification and
// returns the exit status, 0 or 1. The length stays 0 unless the message is empty and the archive
// can be examined.
int finish(archivejob::Notifier& n, const char* messageFile, const std::string& message,
           const char* archive)
{
    archivejob::writeMessage(messageFile, message);
    long long length = 0;
    struct stat st;
    if (message.empty() && archive && stat(archive, &st) == 0) length = st.st_size;
    n.complete(message.empty(), message, length, 0);
    return message.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Eight counts the program name, the word "server" and six values. With fewer there is no
    // connection to report to, so only stderr and status 2 tell of it.
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: zip server ARCHIVE INCLUDE COMMENTFILE CONNECTION CONNID EXCLUDE "
                     "[MESSAGEFILE]\n");
        return 2;
    }
    const char* archive = argv[2];
    const std::string include = *argv[3] ? argv[3] : "*";
    const char* commentFile = argv[4];
    const char* messageFile = argc > 8 ? argv[8] : nullptr;
    archivejob::Notifier n;
    const bool configured = n.configure(argv[5], std::atoi(argv[6]));
    notifier = &n;
    if (!configured) return finish(n, messageFile, n.error(), nullptr);

    regex_t exclude;
    const bool excluding = *argv[7] != '\0';
    if (excluding && regcomp(&exclude, argv[7], REG_EXTENDED | REG_NOSUB) != 0)
        return finish(n, messageFile, "zip: the exclusion pattern is not a valid expression",
                      nullptr);

    std::vector<Entry> entries;
    walk("", entries);
    int error = 0;
    zip_t* za = zip_open(archive, ZIP_CREATE | ZIP_EXCL, &error);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        const std::string text =
            std::string("zip: cannot create ") + archive + ": " + zip_error_strerror(&e);
        zip_error_fini(&e);
        if (excluding) regfree(&exclude);
        return finish(n, messageFile, text, nullptr);
    }
    std::string failure;
    for (const Entry& e : entries) {
        // The expression is searched for anywhere in the path, and an excluded directory does not
        // take its contents along: "^tmp$" drops the entry tmp but keeps tmp/a, while "^tmp" drops
        // both.
        if (excluding && regexec(&exclude, e.path.c_str(), 0, nullptr, 0) == 0) continue;
        // Without flags "*" also matches slashes, so "*.txt" takes a/b.txt. Directories skip this
        // test and are stored even when no file in them matches.
        if (!e.directory && fnmatch(include.c_str(), e.path.c_str(), 0) != 0) continue;
        zip_int64_t index;
        if (e.directory) {
            index = zip_dir_add(za, e.path.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            FileSource* f = new FileSource();
            f->path = e.path;
            f->size = e.size;
            f->mtime = e.mtime;
            zip_error_init(&f->error);
            zip_source_t* src = zip_source_function(za, readFile, f);
            if (!src) {
                // No source exists yet to free the state through readFile(), so it is released by
                // hand.
                zip_error_fini(&f->error);
                delete f;
                failure = "zip: out of memory";
                break;
            }
            index = zip_file_add(za, e.path.c_str(), src, ZIP_FL_ENC_UTF_8);
            // A failed add leaves the source with the caller; freeing it also deletes f through
            // ZIP_SOURCE_FREE.
            if (index < 0) zip_source_free(src);
        }
        if (index < 0) {
            failure = std::string("zip: cannot add ") + e.path + ": " + zip_strerror(za);
            break;
        }
        // Unix attributes keep the mode in the upper 16 bits: a regular file with 0644 is 0x81A4,
        // stored as 0x81A40000.
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(e.mode) << 16);
    }
    if (excluding) regfree(&exclude);
    const std::string comment = readAll(commentFile);
    if (failure.empty() && !comment.empty())
        zip_set_archive_comment(
            za, comment.data(),
            static_cast<zip_uint16_t>(comment.size() > 65535 ? 65535 : comment.size()));
    if (!failure.empty()) {
        zip_discard(za);
        return finish(n, messageFile, failure, nullptr);
    }
    zip_register_progress_callback_with_state(za, 0.01, progressCallback, nullptr, nullptr);
    if (zip_close(za) != 0) {
        failure = std::string("zip: cannot write ") + archive + ": " + zip_strerror(za);
        // A failed zip_close() leaves the handle allocated. Its error text is taken first, because
        // discarding frees it.
        zip_discard(za);
        return finish(n, messageFile, failure, nullptr);
    }
    return finish(n, messageFile, "", archive);
}
