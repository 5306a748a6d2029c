#ifndef KORVA_GENERAL_SYS_FLUSH_H
#define KORVA_GENERAL_SYS_FLUSH_H
// The one way to the disk: every flush of a file or a directory goes
// through sys_flush_descriptor or sys_flush_path, and every caller acts on
// the error.  A flush that failed is never tried again and believed: after
// a failed flush the kernel may already have dropped the data it could not
// write, so a later flush that succeeds proves nothing.
//
// FileIdentity tells a file from another file of the same name, or from
// the same file changed behind our back.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

enum class FlushScope {
    Data,     // the contents and what is needed to read them (fdatasync)
    Metadata  // everything, times included (fsync); directories take this
};

// 0, or the errno of the failure.  EINTR is retried.
int sys_flush_descriptor(int fd, FlushScope scope);
// Opens the path read-only (a directory as one), flushes it whole and
// closes it: 0, or the errno of the open or the flush.
int sys_flush_path(const std::string& path, bool directory);
// The directory that holds a path ("." for a bare name, "/" at the top).
std::string sys_parent_directory(const std::string& path);

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified = {0, 0};
    struct timespec changed = {0, 0};

    static FileIdentity of(const struct stat& st);
    // False when the path cannot be examined or is not a plain file
    // (a symbolic link is not followed).
    static bool ofPlainFile(const std::string& path, FileIdentity& out);

    // The same file, unchanged since (every field).
    bool operator==(const FileIdentity& o) const;
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
    // The same file as last written: inode, size and modification time,
    // what a record on disk keeps of it.
    bool sameWrite(const FileIdentity& o) const;
};

#endif
