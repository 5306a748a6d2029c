// The file operations that take an asRealUser flag.  The server ignores the
// flag; a program that must act as its real user links its own versions of
// exactly the functions in this file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "general/buffer.h"
#include "general/sys_if_unix.h"

namespace {

// The cast only fits the char* type of outcomes; the text itself is constant and must not be
// written to.
char* fixedText(const KorvadProtocol::CatalogueText& text) { return const_cast<char*>(text.text); }

// An open failure of the copy: the open's outcome, then the path once more.
char* copyOpenFailure(char* outcome, const char* path)
{
    // The outcome normally ends with the path already, so the result reads system text, path,
    // path. It is a new text, and the outcome's own reference is then given back.
    char* full = sys_full_error_mess(outcome, path);
    if (full != outcome) sys_release_outcome(outcome);
    return full;
}

}  // namespace

char* sys_unix_open_file(const char* path, const char* fileType, FILE** out, unsigned typeCheck)
{
    // Cleared before the checks, so no failure leaves an old stream pointer with the caller.
    if (out) *out = nullptr;
    if (!path) return fixedText(Error_Null_File_Name);
    if (!out) return fixedText(Error_Null_File_Handle);
    VrnString p(path);
    slasher(p.c_str());
    // A failure that sets no errno then gets the fixed text instead of the message of some earlier
    // error.
    errno = 0;
    FILE* f = fileType ? sys_unix_fopen64(p.c_str(), fileType) : nullptr;
    if (!f)
        return sys_errno_outcome(fileType ? errno : EINVAL, Error_Open_File_Failed.text, p.c_str());
    // This compares pointers: only SRead itself asks for the plain-file test, not SReadBinary or
    // an equal text. The test looks at the open stream, not the path, so it judges the very file
    // that was opened.
    if (fileType == SRead && typeCheck) {
        struct stat st;
        if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
            sys_unix_fclose(f);
            return sys_full_error_mess(Error_Illegal_File_Type.text, p.c_str());
        }
    }
    *out = f;
    return nullptr;
}

// Has three results: a text for a failure, null with a stream, and null without a stream when the
// path is a link. A caller that passes isLink must look at it before using *out.
char* sys_unix_open_file_nofollow(const char* path, const char* fileType, FILE** out,
                                  unsigned typeCheck, bool* isLink)
{
    if (isLink) *isLink = false;
    if (out) *out = nullptr;
    if (!path) return fixedText(Error_Null_File_Name);
    if (!out) return fixedText(Error_Null_File_Handle);
    const std::string type = fileType ? fileType : "";
    // O_NOFOLLOW concerns only the last part of the path; links among the directories above it are
    // still followed.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (type == "r" || type == "rb")
        flags |= O_RDONLY;
    else if (type == "w" || type == "wb")
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else if (type == "a" || type == "ab")
        flags |= O_WRONLY | O_CREAT | O_APPEND;
    else
        return sys_errno_outcome(EINVAL, Error_Open_File_Failed.text, path);
    VrnString p(path);
    slasher(p.c_str());
    int fd;
    while ((fd = ::open(p.c_str(), flags, 0666)) < 0 && errno == EINTR) {}
    if (fd < 0) {
        // Opening a link with O_NOFOLLOW fails with ELOOP. Without isLink there is no way to tell
        // the caller, so the link becomes an ordinary failure.
        if (errno == ELOOP && isLink) {
            *isLink = true;
            return nullptr;
        }
        return sys_errno_outcome(errno, Error_Open_File_Failed.text, p.c_str());
    }
    // fdopen neither creates nor truncates, which is why the flags above had to do both.
    FILE* f = ::fdopen(fd, type.c_str());
    if (!f) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        return sys_errno_outcome(error, Error_Open_File_Failed.text, p.c_str());
    }
    if (fileType == SRead && typeCheck) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // Closes the descriptor along with the stream.
            sys_unix_fclose(f);
            return sys_full_error_mess(Error_Illegal_File_Type.text, p.c_str());
        }
    }
    *out = f;
    return nullptr;
}

char* sys_unix_rename_file(const char* oldPath, const char* newPath, unsigned)
{
    if (!oldPath || !newPath) return fixedText(Error_Null_File_Name);
    VrnString from(oldPath);
    VrnString to(newPath);
    slasher(from.c_str());
    slasher(to.c_str());
    // The outcome names the old path only, whichever of the two caused the failure.
    if (sys_unix_rename(from.c_str(), to.c_str()) != 0)
        return sys_errno_outcome(errno, Error_Rename_File_Failed.text, from.c_str());
    return nullptr;
}

char* sys_unix_delete_file(const char* path, unsigned)
{
    if (!path) return fixedText(Error_Null_File_Name);
    VrnString p(path);
    slasher(p.c_str());
    if (sys_unix_unlink(p.c_str()) != 0)
        return sys_errno_outcome(errno, Error_Delete_File_Failed.text, p.c_str());
    return nullptr;
}

// A null path and ENOENT both mean "not there" and are no error. Other failures leave exists at 0
// and return the fixed text. Since stat follows links, a link whose target is gone counts as
// missing.
char* sys_unix_file_exists(const char* path, unsigned, unsigned& exists)
{
    exists = 0;
    if (!path) return nullptr;
    VrnString p(path);
    slasher(p.c_str());
    struct stat st;
    if (sys_unix_stat(p.c_str(), &st) == 0) {
        exists = 1;
        return nullptr;
    }
    return errno == ENOENT ? nullptr : fixedText(Error_File_Access_Failed);
}

char* sys_unix_create_directory(const char* path, const char* octalMode, unsigned)
{
    if (!path) return fixedText(Error_Null_Directory_Name);
    // Used when octalMode is null, is all zeros or does not start with an octal digit. "0755" is
    // read from "755" and gives octal 755. mkdir still takes the umask off the mode.
    mode_t mode = 0700;
    if (octalMode) {
        const char* digits = octalMode;
        while (*digits == '0') ++digits;
        unsigned parsed = 0;
        if (*digits && std::sscanf(digits, "%o", &parsed) == 1 && parsed != 0)
            mode = static_cast<mode_t>(parsed);
    }
    VrnString p(path);
    slasher(p.c_str());
    if (sys_unix_mkdir(p.c_str(), mode) != 0)
        return sys_errno_outcome(errno, Error_Create_Directory_Failed.text, p.c_str());
    return nullptr;
}

char* sys_unix_copy_file(const char* from, const char* to, unsigned, unsigned)
{
    if (!from || !to) return fixedText(Error_Null_File_Name);
    VrnString source(from);
    VrnString target(to);
    slasher(source.c_str());
    slasher(target.c_str());

    // The source is opened first so that a missing source leaves the target
    // untouched.
    FILE* in = nullptr;
    char* err = sys_unix_open_file(source.c_str(), SReadBinary, &in, 0);
    if (err) return copyOpenFailure(err, source.c_str());

    // Copying a file onto itself would truncate it before reading it.
    struct stat sourceStat, targetStat;
    // This must come before the target is opened, since SWriteBinary truncates. Device and inode
    // together also catch a second name or a link to the same file. A target that does not exist
    // fails the stat, and the copy goes on.
    if (::fstat(fileno(in), &sourceStat) == 0 && sys_unix_stat(target.c_str(), &targetStat) == 0 &&
        sourceStat.st_dev == targetStat.st_dev && sourceStat.st_ino == targetStat.st_ino) {
        sys_unix_fclose(in);
        return sys_full_error_mess(Error_Copy_File_Failed.text, target.c_str());
    }

    FILE* out = nullptr;
    err = sys_unix_open_file(target.c_str(), SWriteBinary, &out, 0);
    if (err) {
        // From here on the source is open and has to be closed on every way out.
        sys_unix_fclose(in);
        return copyOpenFailure(err, target.c_str());
    }

    // Neither stream has buffered anything: copy through their descriptors.
    int inFd = fileno(in);
    int outFd = fileno(out);
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(inFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, source.c_str());
            break;
        }
        if (n == 0) break;
        // sys_unix_write carries on after short writes, so anything but n is a failure. n is at
        // most 65536 and fits an int.
        if (sys_unix_write(outFd, buffer, static_cast<int>(n)) != n) {
            err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, target.c_str());
            break;
        }
    }

    errno = 0;
    // Some write errors show up only when the file is closed, so this result counts too. Both
    // streams are closed even after an error, and the first error is the one reported.
    if (sys_unix_fclose(out) != 0 && !err)
        err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, target.c_str());
    errno = 0;
    if (sys_unix_fclose(in) != 0 && !err)
        err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, source.c_str());
    return err;
}
