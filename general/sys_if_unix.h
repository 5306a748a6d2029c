#ifndef KORVA_GENERAL_SYS_IF_UNIX_H
#define KORVA_GENERAL_SYS_IF_UNIX_H
// Operating-system layer, Unix half.
//
// Wrappers repeat a system call while it fails with EINTR and otherwise return
// the call's own result.  Close-type calls are never repeated: the descriptor
// or stream is gone after the first call whatever it returned.  Every
// descriptor opened here is close-on-exec.
//
// File operations normalise a copy of the path (slasher), do one job and
// return an outcome text (see sys_if.h): null means success.  The unsigned
// asRealUser argument is ignored by the server (the administration tool links
// its own versions of those operations).

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "general/sys_if.h"

// --- system-call wrappers ---
int sys_unix_rmdir(const char* path);
int sys_unix_mkdir(const char* path, mode_t mode);
int sys_unix_unlink(const char* path);
int sys_unix_rename(const char* oldPath, const char* newPath);
int sys_unix_stat(const char* path, struct stat* st);  // follows symbolic links
int sys_unix_open(const char* path, int flags);
int sys_unix_open_mode(const char* path, int flags, mode_t mode);
int sys_unix_close(int fd);
FILE* sys_unix_fopen64(const char* path, const char* mode);
int sys_unix_fclose(FILE* file);
int sys_unix_fputc(int c, FILE* file);
int sys_unix_fgetc(FILE* file);  // EOF only at a real end of file or error
DIR* sys_unix_opendir(const char* path);
struct dirent* sys_unix_readdir(DIR* dir);  // null with errno 0 at the end
int sys_unix_closedir(DIR* dir);
// Writes all length bytes; returns length, or the negative result of a failure.
int sys_unix_write(int fd, const char* data, int length);
size_t sys_unix_fwrite(const void* data, size_t size, size_t count, FILE* file);
// Returns the text's length, 0 for an empty text, -1 on failure.
int sys_unix_fputs(const char* text, FILE* file);
// Seek to offset from the start of the file.
int sys_fseek(FILE* file, int64_t offset);
// Pooled strerror(errno).
char* sys_unix_err_mess();

// --- names and environment (pooled results) ---
char* sys_unix_get_entry_name(const struct dirent* entry);
char* sys_unix_get_wd();
char* sys_unix_realpath(const char* path);
char* sys_unix_good_file_name(const char* name);
// The environment variable of exactly that name, or null.
char* sys_unix_get_env_literal(const char* name);
// The name looked up with the program prefix (pident) and without it.
char* sys_unix_get_env(const char* name);
// Puts "name=value" into the environment; the text stays for the whole run.
void sys_unix_put_env(const char* name, const char* value);

// --- file operations (outcome texts) ---
// With fileType == SRead and typeCheck set, a path that is not a regular file
// gives "illegal file type" and *out = null.
char* sys_unix_open_file(const char* path, const char* fileType, FILE** out, unsigned typeCheck);
// The same without following a symbolic link as the last component: such a
// path opens nothing and sets *isLink (the result is then null).
char* sys_unix_open_file_nofollow(const char* path, const char* fileType, FILE** out,
                                  unsigned typeCheck, bool* isLink);
char* sys_unix_close_file(FILE* file);
char* sys_unix_rename_file(const char* oldPath, const char* newPath, unsigned asRealUser);
char* sys_unix_delete_file(const char* path, unsigned asRealUser);
char* sys_unix_create_link(const char* target, const char* link);
// octalMode: e.g. "0755"; null, empty, unreadable or zero means 0700.
char* sys_unix_create_directory(const char* path, const char* octalMode, unsigned asRealUser);
// exists = 1 when stat succeeds; "file access failed" when stat fails for
// another reason than a missing file.
char* sys_unix_file_exists(const char* path, unsigned asRealUser, unsigned& exists);
unsigned sys_unix_file_exists(const char* path, unsigned asRealUser);
bool is_unix_directory(const char* path);
bool normal_unix_file(const char* path);
// Size in bytes; -1 when stat fails; 0 for a null path.
int64_t sys_unix_file_length(const char* path);
// Copies from into to.  The target is created only after the source opened;
// a failed read, write or close is reported.
char* sys_unix_copy_file(const char* from, const char* to, unsigned unused, unsigned asRealUser);
// Deletes a directory tree; symbolic links are removed, never followed.
char* sys_unix_dir_delete(const char* path);
// Opens (creating, mode 0600) and locks the whole file without blocking,
// trying up to 5 times a second apart.  Success: null and *fd open and
// locked; failure: an outcome text and *fd = -1.
char* sys_unix_lock_file(const char* path, int* fd);
// Releases such a lock by closing the descriptor.
char* sys_unix_unlock_file(int fd);
// Pause between lock attempts, in milliseconds (a test seam; 1000).
extern unsigned sys_unix_lock_retry_pause_ms;
// Appends the names in the pattern's directory that match its last component
// (fnmatch) to names; returns their count (0 when the directory cannot be read).
int sys_unix_file_count(std::string& pattern, std::list<std::string>& names);
// The counter kept in a file name prefix + N + ".0": returns N and renames the
// file to N + 1 (no file: creates the one for 2 and returns 1).  0 on failure.
int sys_unix_get_newIndex(const char* prefix);

#endif
