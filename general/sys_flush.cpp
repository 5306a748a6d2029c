// Flushes to disk and file identities.
#include "general/sys_flush.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "general/sys_if_unix.h"

// Forces files and directories to disk, and captures stat fields so that a file can be compared
// with itself at another time. sys_flush_path opens a path and hands the descriptor to
// sys_flush_descriptor, which repeats interrupted calls. An identity is filled by of; ofPlainFile
// reaches it only for a regular file, and operator== adds device and change time to what sameWrite
// compares.
int sys_flush_descriptor(int fd, FlushScope scope)
{
    int r;
    do {
        r = scope == FlushScope::Data ? ::fdatasync(fd) : ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    // A failure must not come back as 0, which means success, so an unset errno becomes EIO.
    return r == 0 ? 0 : (errno ? errno : EIO);
}

int sys_flush_path(const std::string& path, bool directory)
{
    const int fd =
        sys_unix_open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    const int error = sys_flush_descriptor(fd, FlushScope::Metadata);
    sys_unix_close(fd);
    return error;
}

std::string sys_parent_directory(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a" gives "/", "/a/b" gives "/a".
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileIdentity FileIdentity::of(const struct stat& st)
{
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

bool FileIdentity::ofPlainFile(const std::string& path, FileIdentity& out)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = of(st);
    return true;
}

bool FileIdentity::operator==(const FileIdentity& o) const
{
    return device == o.device && sameWrite(o) && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

bool FileIdentity::sameWrite(const FileIdentity& o) const
{
    return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec;
}
