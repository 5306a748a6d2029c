// Operating-system layer, Unix half: system-call wrappers, names and
// environment, and the file operations that a program never replaces.
#include "general/sys_if_unix.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <unistd.h>

#include "general/buffer.h"
#include "general/debug.h"
#include "general/simple_globals.h"
#include "general/strings.h"

namespace {

// Runs between two tries, after errno has been tested, so whatever logging does to errno cannot
// upset the retry.
void logInterrupted(const char* what)
{
    Debug::Logger::getLogger()->writeLn(20, "%s: Interrupted", what);
}

char* fixed(const KorvadProtocol::CatalogueText& text) { return const_cast<char*>(text.text); }

// The error number is passed in, so that a caller can save it before its clean-up changes errno,
// as sys_unix_lock_file does.
char* failure(int err, const KorvadProtocol::CatalogueText& fallback, const char* path)
{
    return sys_errno_outcome(err, fallback.text, path);
}

// Examines a link itself, not its target; deleteTree depends on this.
int lstatRetry(const char* path, struct stat* st)
{
    int r;
    while ((r = ::lstat(path, st)) < 0 && errno == EINTR) {}
    return r;
}

void pauseMs(unsigned ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so an interrupted pause goes on with the
    // remainder. 1500 ms starts as 1 s and 500000000 ns.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
}

}  // namespace

// Pause between two tries of sys_unix_lock_file. Five tries have four pauses, so at 1000 ms a held
// lock is given up after about four seconds.
unsigned sys_unix_lock_retry_pause_ms = 1000;

// ---------------------------------------------------------------- wrappers

int sys_unix_rmdir(const char* path)
{
    int r;
    while ((r = ::rmdir(path)) < 0 && errno == EINTR) {}
    return r;
}

int sys_unix_mkdir(const char* path, mode_t mode)
{
    int r;
    while ((r = ::mkdir(path, mode)) < 0 && errno == EINTR) {}
    return r;
}

int sys_unix_unlink(const char* path)
{
    int r;
    while ((r = ::unlink(path)) < 0 && errno == EINTR) logInterrupted("sys_unix_unlink");
    return r;
}

int sys_unix_rename(const char* oldPath, const char* newPath)
{
    int r;
    while ((r = ::rename(oldPath, newPath)) < 0 && errno == EINTR)
        logInterrupted("sys_unix_rename");
    return r;
}

int sys_unix_stat(const char* path, struct stat* st)
{
    int r;
    while ((r = ::stat(path, st)) < 0 && errno == EINTR) logInterrupted("sys_unix_stat");
    return r;
}

int sys_unix_open(const char* path, int flags)
{
    int r;
    // Close-on-exec is added whatever the caller asks for, so programs started later do not
    // inherit the descriptor.
    while ((r = ::open(path, flags | O_CLOEXEC)) < 0 && errno == EINTR) {}
    return r;
}

// The mode matters only when the flags let open create the file, and the umask is taken off it.
int sys_unix_open_mode(const char* path, int flags, mode_t mode)
{
    int r;
    while ((r = ::open(path, flags | O_CLOEXEC, mode)) < 0 && errno == EINTR)
        logInterrupted("sys_unix_open_mode");
    return r;
}

int sys_unix_close(int fd)
{
    // Not repeated: Linux releases the descriptor even when close reports EINTR.
    return ::close(fd);
}

FILE* sys_unix_fopen64(const char* path, const char* mode)
{
    // Leaves errno alone, so a caller that reports errno must handle a null argument itself.
    if (!path || !mode) return nullptr;
    std::string m = mode;
    // "rb" becomes "rbe".
    if (m.find('e') == std::string::npos) m += 'e';  // close-on-exec
    FILE* f;
    while (!(f = ::fopen64(path, m.c_str())) && errno == EINTR) logInterrupted("sys_unix_fopen64");
    return f;
}

int sys_unix_fclose(FILE* file)
{
    // Not repeated: the stream is freed by the first call.
    return std::fclose(file);
}

int sys_unix_fputc(int c, FILE* file)
{
    int r;
    for (;;) {
        // errno is cleared so that an EINTR seen below can only come from this call. The stream's
        // error mark stays set until clearerr removes it.
        errno = 0;
        r = std::fputc(c, file);
        if (r != EOF || errno != EINTR) return r;
        std::clearerr(file);
    }
}

int sys_unix_fgetc(FILE* file)
{
    for (int tries = 1;; ++tries) {
        errno = 0;
        int c = std::fgetc(file);
        // EOF is returned for the end of the file and for a real error; only an interrupted read
        // is tried again.
        if (c != EOF || !std::ferror(file) || errno != EINTR) return c;
        std::clearerr(file);
        // Logs at tries 10, 20 and so on, so a storm of signals does not flood the log.
        if (tries % 10 == 0) {
            char link[64];
            char target[1025];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
            // readlink adds no terminator. Asking for 1024 bytes leaves room for one in target,
            // and a failure gives an empty name.
            ssize_t n = ::readlink(link, target, 1024);
            target[n > 0 ? n : 0] = '\0';
            Debug::Logger::getLogger()->writeLn(
                Debug::Logger::LogAlways,
                "dbg sys_unix_fgetc: {%s} Interrupted %d - setting errno to 0.", target, tries);
        }
    }
}

DIR* sys_unix_opendir(const char* path)
{
    DIR* d;
    while (!(d = ::opendir(path)) && errno == EINTR) {}
    return d;
}

struct dirent* sys_unix_readdir(DIR* dir)
{
    struct dirent* e;
    do {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        // After the last entry the caller finds errno at 0.
        errno = 0;
        e = ::readdir(dir);
    } while (!e && errno == EINTR);
    return e;
}

int sys_unix_closedir(DIR* dir)
{
    // Not repeated: the directory stream is freed by the first call.
    return ::closedir(dir);
}

// Returns length or -1, never a partial count. If 60 of 100 bytes go out, the next write starts at
// data + 60 with 40 left. A length of 0 returns 0 without a system call.
int sys_unix_write(int fd, const char* data, int length)
{
    int done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) {
            logInterrupted("sys_unix_write");
            continue;
        }
        if (n < 0) return static_cast<int>(n);
        // Without this a write that makes no progress would loop forever.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return length;
}

size_t sys_unix_fwrite(const void* data, size_t size, size_t count, FILE* file)
{
    // A short count goes to the caller as it is; nothing is retried here.
    return std::fwrite(data, size, count, file);
}

int sys_unix_fputs(const char* text, FILE* file)
{
    if (!text || !*text) return 0;
    for (;;) {
        errno = 0;
        if (std::fputs(text, file) != EOF) return static_cast<int>(std::strlen(text));
        if (errno != EINTR) return -1;
        std::clearerr(file);
    }
}

// The offset counts from the start of the file.
int sys_fseek(FILE* file, int64_t offset) { return ::fseeko64(file, offset, SEEK_SET); }

// Call it right after the failed call, before anything else can change errno.
char* sys_unix_err_mess() { return Str_Save_Ex(nullptr, std::strerror(errno)); }

// ---------------------------------------------------- names and environment

char* sys_unix_get_entry_name(const struct dirent* entry)
{
    // d_name belongs to the directory stream and may be overwritten by the next read, so the
    // pooled copy is what can be kept.
    return entry ? Str_Save_Ex(nullptr, entry->d_name) : nullptr;
}

char* sys_unix_get_wd()
{
    char buffer[4096];
    // A directory whose name does not fit the buffer with its terminator also ends here.
    if (!::getcwd(buffer, sizeof buffer)) return nullptr;
    return Str_Save_Ex(nullptr, buffer);
}

char* sys_unix_realpath(const char* path)
{
    if (!path) return nullptr;
    char* resolved = ::realpath(path, nullptr);
    // A path that cannot be resolved, such as one that does not exist, comes back as given.
    if (!resolved) return Str_Save_Ex(nullptr, path);
    char* pooled = Str_Save_Ex(nullptr, resolved);
    // realpath allocated this block because it was given no buffer.
    std::free(resolved);
    return pooled;
}

char* sys_unix_good_file_name(const char* name)
{
    if (isvoid(name)) return Str_NullStr;
    std::string out;
    for (const char* p = name; *p; ++p) {
        // As a plain char, a byte above 0x7f could be negative and be dropped as a control
        // character; unsigned keeps UTF-8 names whole.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ')
            out += '_';
        else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f)
            continue;
        else
            out += static_cast<char>(c);
        // The longest name returned has 4095 bytes. "a b/c" becomes "a_bc".
        if (out.size() >= 4096) return nullptr;
    }
    return Str_Save_Ex(nullptr, out.c_str());
}

char* sys_unix_get_env_literal(const char* name)
{
    if (!name) return nullptr;
    const char* value = std::getenv(name);
    return value ? Str_Save_Ex(nullptr, value) : nullptr;
}

// Looks for the name with the pident prefix first, then without it, whichever form the caller
// uses. If pident were "X_", both "HOME" and "X_HOME" would try "X_HOME" and then "HOME". A
// variable set to the empty text counts as found.
char* sys_unix_get_env(const char* name)
{
    if (!name) return nullptr;
    size_t prefixLength = pident ? std::strlen(pident) : 0;
    if (prefixLength == 0) return sys_unix_get_env_literal(name);
    if (std::strncmp(name, pident, prefixLength) == 0) {
        char* value = sys_unix_get_env_literal(name);
        return value ? value : sys_unix_get_env_literal(name + prefixLength);
    }
    std::string prefixed = std::string(pident) + name;
    char* value = sys_unix_get_env_literal(prefixed.c_str());
    return value ? value : sys_unix_get_env_literal(name);
}

void sys_unix_put_env(const char* name, const char* value)
{
    std::string text;
    // A null value gives "NAME=", which sets the variable to the empty text and does not remove
    // it.
    StringSprl(text, String_Env_Format__s_s.text, name ? name : "", value ? value : "");
    // The pooled text keeps its reference for the rest of the run, as putenv
    // keeps the pointer.
    char* pooled = Str_Save_Ex(nullptr, text.c_str());
    if (pooled && *pooled) ::putenv(pooled);
}

// --------------------------------------------------------- file operations

char* sys_unix_close_file(FILE* file)
{
    if (!file) return fixed(Error_Null_File_Handle);
    // Keeps an old error out of the outcome if fclose fails without setting errno.
    errno = 0;
    if (sys_unix_fclose(file) != 0) return failure(errno, Error_Close_File_Failed, nullptr);
    return nullptr;
}

char* sys_unix_create_link(const char* target, const char* link)
{
    if (!target) return fixed(Error_Null_File_Name);
    if (!link) return fixed(Error_Null_Link_Name);
    VrnString t(target);
    VrnString l(link);
    slasher(t.c_str());
    slasher(l.c_str());
    int r;
    while ((r = ::symlink(t.c_str(), l.c_str())) < 0 && errno == EINTR) {}
    // The outcome names the target, not the link.
    return r == 0 ? nullptr : failure(errno, Error_Create_Link_Failed, t.c_str());
}

unsigned sys_unix_file_exists(const char* path, unsigned asRealUser)
{
    unsigned exists = 0;
    // The error text is dropped, so a path that could not be examined reads as 0, like a missing
    // one.
    sys_release_outcome(sys_unix_file_exists(path, asRealUser, exists));
    return exists;
}

namespace {
// stat of the normalised path; false when it fails.
bool statPath(const char* path, struct stat* st)
{
    if (!path) return false;
    VrnString p(path);
    slasher(p.c_str());
    // Links are followed, so a link to a directory passes as a directory and a link to a plain
    // file as a plain file.
    return sys_unix_stat(p.c_str(), st) == 0;
}
}  // namespace

bool is_unix_directory(const char* path)
{
    struct stat st;
    return statPath(path, &st) && S_ISDIR(st.st_mode);
}

bool normal_unix_file(const char* path)
{
    struct stat st;
    return statPath(path, &st) && S_ISREG(st.st_mode);
}

int64_t sys_unix_file_length(const char* path)
{
    if (!path) return 0;
    struct stat st;
    // -1 sets a failed stat apart from an empty file; a null path gives 0.
    if (!statPath(path, &st)) return -1;
    return static_cast<int64_t>(st.st_size);
}

namespace {

// Empties the directory depth first, then removes it. The first failure stops the whole deletion
// at every level and leaves the rest in place. Each level keeps its directory stream open while it
// goes deeper, so a deep tree needs as many descriptors.
char* deleteTree(const std::string& dir)
{
    DIR* d = sys_unix_opendir(dir.c_str());
    if (!d) return failure(errno, Error_Delete_Directory_Failed, dir.c_str());
    char* err = nullptr;
    while (struct dirent* e = sys_unix_readdir(d)) {
        // Following these would recurse into the same directory or climb above the tree.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string full = dir + "/" + e->d_name;
        struct stat st;
        // With lstat a link to a directory is unlinked as a link, and what it points to is not
        // entered.
        if (lstatRetry(full.c_str(), &st) != 0) {
            err = failure(errno, Error_File_Access_Failed, full.c_str());
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            err = deleteTree(full);
        } else if (sys_unix_unlink(full.c_str()) != 0) {
            err = failure(errno, Error_Delete_File_Failed, full.c_str());
        }
        if (err) break;
    }
    sys_unix_closedir(d);
    if (err) return err;
    if (sys_unix_rmdir(dir.c_str()) != 0)
        return failure(errno, Error_Delete_Directory_Failed, dir.c_str());
    return nullptr;
}

}  // namespace

char* sys_unix_dir_delete(const char* path)
{
    if (!path) return fixed(Error_Null_File_Name);
    std::string p = path;
    // A lone "/" becomes the empty text, which opendir refuses, so the root is not walked.
    slasher(p);
    return deleteTree(p);
}

char* sys_unix_lock_file(const char* path, int* fd)
{
    if (fd) *fd = -1;
    if (!path) return fixed(Error_Null_File_Name);
    if (!fd) return fixed(Error_Null_File_Handle);
    VrnString p(path);
    slasher(p.c_str());
    // lockf needs a descriptor open for writing. A missing lock file is created, readable and
    // writable by its owner only.
    int handle = sys_unix_open_mode(p.c_str(), O_RDWR | O_CREAT, 0600);
    if (handle < 0) return failure(errno, Error_Lock_File_Failed, p.c_str());
    // Never wait on the lock itself: try, pause, try again, a few times.
    const int attempts = 5;
    int err = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        // Length 0 from offset 0 covers the whole file, however long it grows. On success the
        // caller owns the descriptor, and the lock lasts until the process closes the file.
        if (::lockf(handle, F_TLOCK, 0) == 0) {
            *fd = handle;
            return nullptr;
        }
        err = errno;
        if (err == EINTR) {
            // An interrupted try is not counted and is repeated without a pause.
            --attempt;
            continue;
        }
        if (attempt < attempts) pauseMs(sys_unix_lock_retry_pause_ms);
    }
    sys_unix_close(handle);
    // Reports the error of the last lock attempt, saved before the close could change errno.
    return failure(err, Error_Lock_File_Failed, p.c_str());
}

char* sys_unix_unlock_file(int fd)
{
    errno = 0;
    // Closing the descriptor is what gives up the lock.
    if (fd < 0 || sys_unix_close(fd) != 0)
        return failure(fd < 0 ? EBADF : errno, Error_Unlock_File_Failed, nullptr);
    return nullptr;
}

// Normalises the caller's pattern in place. "logs/a*.txt" is split into the directory "logs" and
// the pattern "a*.txt"; wildcards work only in the last part. Names are appended without their
// directory, in the order readdir gives them. A directory that cannot be opened returns 0, like
// one without a match.
int sys_unix_file_count(std::string& pattern, std::list<std::string>& names)
{
    slasher(pattern);
    std::string::size_type pos = pattern.rfind('/');
    std::string dir = pos == std::string::npos ? "." : (pos == 0 ? "/" : pattern.substr(0, pos));
    std::string namePattern = pos == std::string::npos ? pattern : pattern.substr(pos + 1);
    DIR* d = sys_unix_opendir(dir.c_str());
    if (!d) return 0;
    int count = 0;
    while (struct dirent* e = sys_unix_readdir(d)) {
        // With flags 0 a "*" also matches names with a leading dot, "." and ".." among them.
        if (::fnmatch(namePattern.c_str(), e->d_name, 0) == 0) {
            names.push_back(e->d_name);
            ++count;
        }
    }
    sys_unix_closedir(d);
    return count;
}

// Keeps a counter in the name of a file. With prefix "out/run" and a file "out/run5.0", it returns
// 5 and renames the file to "out/run6.0". 0 means that no number could be had.
int sys_unix_get_newIndex(const char* prefix)
{
    if (!prefix) return 0;
    std::string full = prefix;
    slasher(full);
    std::string::size_type pos = full.rfind('/');
    std::string dir = pos == std::string::npos ? "." : (pos == 0 ? "/" : full.substr(0, pos));
    std::string base = pos == std::string::npos ? full : full.substr(pos + 1);
    std::string namePattern = base + "*.0";

    DIR* d = sys_unix_opendir(dir.c_str());
    if (!d) return 0;
    long n = 0;
    while (struct dirent* e = sys_unix_readdir(d)) {
        const char* name = e->d_name;
        // The length test makes sure that name + base.size() below stays inside the name.
        if (std::strlen(name) <= base.size() || ::fnmatch(namePattern.c_str(), name, 0) != 0)
            continue;
        const char* digits = name + base.size();
        char* end = nullptr;
        errno = 0;
        // For "run5.0" this reads 5 and leaves end at ".0"; "runx.0" has no digits and is passed
        // over. INT_MAX is refused because n + 1 must still fit an int.
        long v = std::strtol(digits, &end, 10);
        // Only base + number + ".0" is a counter file.
        if (end == digits || errno != 0 || std::strcmp(end, ".0") != 0 || v < INT_MIN ||
            v >= INT_MAX)
            continue;
        n = v;
        break;
    }
    sys_unix_closedir(d);

    // Built on full, directory included, whereas the scan above compares bare names.
    auto fileFor = [&full](long value) { return full + std::to_string(value) + ".0"; };
    if (n == 0) {
        FILE* f = nullptr;
        // The first call hands out 1, so the file created already carries the next number, 2. It
        // stays empty, since only its name counts.
        char* err = sys_unix_open_file(fileFor(2).c_str(), SWriteBinary, &f, 0);
        if (err) {
            sys_release_outcome(err);
            return 0;
        }
        char* closeErr = sys_unix_close_file(f);
        if (closeErr) {
            sys_release_outcome(closeErr);
            return 0;
        }
        return 1;
    }
    // The rename claims the number. If two callers found the same n, the later one no longer finds
    // the old name and gets 0.
    if (sys_unix_rename(fileFor(n).c_str(), fileFor(n + 1).c_str()) != 0) return 0;
    return static_cast<int>(n);
}
