// The tool's file operations with an asRealUser flag: with the flag set the
// file-system call runs under the real user id, so that a tool installed
// with another effective id touches only what its caller may touch.
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "admin/toolruntime.h"
#include "general/sys_if.h"

namespace {

uid_t euid = static_cast<uid_t>(-1);
uid_t uid = static_cast<uid_t>(-1);

char* fixedText(const KorvadProtocol::CatalogueText& text) { return const_cast<char*>(text.text); }

// Switches to the real user for one call when asked; back on restore or at
// the end of the scope.  errno survives the switch back.
class AsRealUser {
public:
    explicit AsRealUser(unsigned asRealUser) : active_(asRealUser != 0)
    {
        if (active_) sys_unix_do_pushuser();
    }
    ~AsRealUser() { restore(); }
    void restore()
    {
        if (!active_) return;
        int saved = errno;
        sys_unix_do_popuser();
        errno = saved;
        active_ = false;
    }
    AsRealUser(const AsRealUser&) = delete;
    AsRealUser& operator=(const AsRealUser&) = delete;

private:
    bool active_;
};

std::string normalised(const char* path)
{
    std::string p(path);
    slasher(p);
    return p;
}

}  // namespace

int sys_unix_do_pushuser()
{
    if (euid == static_cast<uid_t>(-1)) {
        euid = ::geteuid();
        uid = ::getuid();
    }
    return ::seteuid(uid);
}

void sys_unix_do_popuser()
{
    if (euid != static_cast<uid_t>(-1) && ::seteuid(euid) != 0) {
        // Not reported: the next privileged call fails on its own.
    }
}

char* sys_unix_open_file(const char* path, const char* fileType, FILE** out, unsigned asRealUser)
{
    if (out) *out = nullptr;
    if (!path) return fixedText(Error_Null_File_Name);
    if (!out) return fixedText(Error_Null_File_Handle);
    std::string p = normalised(path);
    AsRealUser as(asRealUser);
    errno = 0;
    FILE* f = fileType ? sys_unix_fopen64(p.c_str(), fileType) : nullptr;
    int err = fileType ? errno : EINVAL;
    as.restore();
    if (!f) return sys_errno_outcome(err, Error_Open_File_Failed.text, p.c_str());
    if (fileType == SRead && asRealUser) {
        struct stat st;
        if (::fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
            sys_unix_fclose(f);
            return sys_full_error_mess(Error_Illegal_File_Type.text, p.c_str());
        }
    }
    *out = f;
    return nullptr;
}

char* sys_unix_rename_file(const char* oldPath, const char* newPath, unsigned asRealUser)
{
    if (!oldPath || !newPath) return fixedText(Error_Null_File_Name);
    std::string from = normalised(oldPath);
    std::string to = normalised(newPath);
    AsRealUser as(asRealUser);
    int rc = sys_unix_rename(from.c_str(), to.c_str());
    as.restore();
    return rc == 0 ? nullptr
                   : sys_errno_outcome(errno, Error_Rename_File_Failed.text, from.c_str());
}

char* sys_unix_delete_file(const char* path, unsigned asRealUser)
{
    if (!path) return fixedText(Error_Null_File_Name);
    std::string p = normalised(path);
    AsRealUser as(asRealUser);
    int rc = sys_unix_unlink(p.c_str());
    as.restore();
    return rc == 0 ? nullptr : sys_errno_outcome(errno, Error_Delete_File_Failed.text, p.c_str());
}

char* sys_unix_file_exists(const char* path, unsigned asRealUser, unsigned& exists)
{
    exists = 0;
    if (!path) return nullptr;
    std::string p = normalised(path);
    AsRealUser as(asRealUser);
    struct stat st;
    int rc = sys_unix_stat(p.c_str(), &st);
    as.restore();
    if (rc == 0) {
        exists = 1;
        return nullptr;
    }
    return errno == ENOENT ? nullptr : fixedText(Error_File_Access_Failed);
}

char* sys_unix_create_directory(const char* path, const char* octalMode, unsigned asRealUser)
{
    if (!path) return fixedText(Error_Null_Directory_Name);
    mode_t mode = 0700;
    if (octalMode) {
        const char* digits = octalMode;
        while (*digits == '0') ++digits;
        unsigned parsed = 0;
        if (*digits && std::sscanf(digits, "%o", &parsed) == 1 && parsed != 0)
            mode = static_cast<mode_t>(parsed);
    }
    std::string p = normalised(path);
    AsRealUser as(asRealUser);
    int rc = sys_unix_mkdir(p.c_str(), mode);
    as.restore();
    return rc == 0 ? nullptr
                   : sys_errno_outcome(errno, Error_Create_Directory_Failed.text, p.c_str());
}

// The source is opened before the target is created, so that a missing
// source leaves an existing target as it was; both opens honour the flag.
char* sys_unix_copy_file(const char* from, const char* to, unsigned, unsigned asRealUser)
{
    if (!from || !to) return fixedText(Error_Null_File_Name);
    std::string source = normalised(from);
    std::string target = normalised(to);
    FILE* in = nullptr;
    char* err = sys_unix_open_file(source.c_str(), SReadBinary, &in, asRealUser);
    if (err) return err;
    struct stat sourceStat, targetStat;
    if (::fstat(fileno(in), &sourceStat) == 0 && sys_unix_stat(target.c_str(), &targetStat) == 0 &&
        sourceStat.st_dev == targetStat.st_dev && sourceStat.st_ino == targetStat.st_ino) {
        // Onto itself: opening the target would empty the source.
        sys_unix_fclose(in);
        return sys_full_error_mess(Error_Copy_File_Failed.text, target.c_str());
    }
    FILE* out = nullptr;
    err = sys_unix_open_file(target.c_str(), SWriteBinary, &out, asRealUser);
    if (err) {
        sys_unix_fclose(in);
        return err;
    }
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (std::fputc(c, out) == EOF) {
            err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, target.c_str());
            break;
        }
    }
    if (!err && std::ferror(in))
        err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, source.c_str());
    if (sys_unix_fclose(out) != 0 && !err)
        err = sys_errno_outcome(errno, Error_Copy_File_Failed.text, target.c_str());
    sys_unix_fclose(in);
    return err;
}
