// Data-file operations: open with the copy suffixes, text translation,
// reading, writing, seeking, closing, and the plain file-system helpers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DatabaseCache.h"
#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/relational_query.h"
#include "general/debug.h"
#include "general/error.h"
#include "general/getopt.h"
#include "general/strings.h"
#include "general/sys_flush.h"
#include "general/sys_if.h"

namespace KorvadProtocol {

namespace {

// Longest path a directory job accepts (its name areas are 4,096 bytes).
constexpr size_t kMaxJobPath = 4095;

bool isFileType(const char* type)
{
    return type == SRead || type == SReadBinary || type == SWrite || type == SWriteBinary ||
           type == SAppend || type == SAppendBinary || type == SDelete;
}

// The current system error text followed by the path.
const char* systemError(const std::string& path)
{
    return sys_full_error_mess(sys_unix_err_mess(), path.c_str());
}

// End of the file met by the reader: close unless it must stay open.
const char* endOfFile(DBFILE* file)
{
    if (file->flags & DBFILE::F_KEEP_OPEN) return nullptr;
    FILE* stream = file->stream;
    file->stream = nullptr;
    file->flags =
        static_cast<unsigned char>((file->flags | DBFILE::F_CLOSED_AT_EOF) & ~DBFILE::F_OPEN);
    return stream ? sys_unix_close_file(stream) : nullptr;
}

// One raw byte, -1 at the end; an error is reported through *failure.
int rawGet(DBFILE* file, const char** failure)
{
    int c = sys_unix_fgetc(file->stream);
    if (c == EOF && ferror(file->stream)) {
        *failure = systemError(file->getFullFilename());
        return -1;
    }
    return c == EOF ? -1 : c;
}

// Up to count raw bytes in one read, repeated only after an interruption.
// *atEnd when the file ended first; a read error goes to *failure, never
// taken for the end.
size_t rawRead(DBFILE* file, char* to, size_t count, bool* atEnd, const char** failure)
{
    size_t total = 0;
    while (total < count) {
        errno = 0;
        total += std::fread(to + total, 1, count - total, file->stream);
        if (total == count) break;
        if (!std::ferror(file->stream)) {
            *atEnd = true;
            break;
        }
        if (errno != EINTR) {
            *failure = systemError(file->getFullFilename());
            break;
        }
        std::clearerr(file->stream);
    }
    return total;
}

// The byte a text-mode pair stands for, or -1 when the two are no pair.
int pairedByte(int first, int second)
{
    if (first == 0x0D && second == 0x0A) return 0x0A;
    if (first == 0x01 && second == 0x02) return 0x1A;
    if (first == 0x01 && second == 0x01) return 0x01;
    return -1;
}

// Text-mode translation of a block in place (CR LF to LF, 01 02 to 1A,
// 01 01 to 01); the number of bytes kept.  A CR or 01 that is the block's
// last byte is left out and given in *escape, for the caller to pair with
// the file's next byte.
size_t translateText(char* area, size_t raw, int* escape)
{
    size_t w = 0;
    size_t r = 0;
    while (r < raw) {
        const unsigned char c = static_cast<unsigned char>(area[r]);
        if (c != 0x0D && c != 0x01) {
            area[w++] = static_cast<char>(c);
            ++r;
            continue;
        }
        if (r + 1 == raw) {
            *escape = c;
            break;
        }
        const int pair = pairedByte(c, static_cast<unsigned char>(area[r + 1]));
        // No pair: the escape byte stands for itself and the next is read anew.
        area[w++] = static_cast<char>(pair < 0 ? c : pair);
        r += pair < 0 ? 1 : 2;
    }
    return w;
}

}  // namespace

// ---- open ------------------------------------------------------------------

namespace {

// The open of db_fcopen_proc; with isLink, a link as the last component of
// the path opened is not followed: nothing is opened and *isLink is set.
const char* openData(const char* baseName, const char* fileType, DBFILE** out, Process* session,
                     cachePolicy policy, bool* isLink)
{
    if (!isFileType(fileType) || !baseName) return String_Database_Error.text;
    const bool writing = fileType == SWrite || fileType == SWriteBinary;
    std::string path = baseName;
    if (policy != DB_POLICY_DIRECT) path += writing ? DB_new_suffix : DB_current_suffix;

    if (fileType == SDelete) return db_fcdelete(baseName, policy);

    // A staged write without a session (or without the cache) would leave a
    // new copy that no commit ever moves into place: refuse it up front.
    if (writing && policy != DB_POLICY_DIRECT && !session) return String_Internal_Usage.text;

    if (writing && policy != DB_POLICY_DIRECT) {
        // Tree lock records and counters are staged too: whatever the
        // request, another session's open transaction keeps its new copy.
        const std::string fresh = db_relative_name(baseName) + DB_new_suffix;
        if (const char* refused = db_staged_copy_refused(session, fresh, false)) return refused;
        if (const char* refused = db_restore_fence_refused(session, fresh)) return refused;
        db_cache_before_staging(baseName);
    }
    FILE* stream = nullptr;
    // Reading a directory would look like an empty file: only regular files.
    const unsigned regularOnly = fileType == SRead ? 1 : 0;
    if (const char* failed =
            isLink
                ? sys_unix_open_file_nofollow(path.c_str(), fileType, &stream, regularOnly, isLink)
                : sys_unix_open_file(path.c_str(), fileType, &stream, regularOnly))
        return failed;
    if (isLink && *isLink) return nullptr;
    if (!stream) return String_Database_Error.text;
    if (writing && policy != DB_POLICY_DIRECT) {
        db_cache_staged_opened(baseName, fileno(stream));
        db_cache_file(session, baseName, policy);  // moved into place at commit
    }
    DBFILE* file = new (std::nothrow) DBFILE(fileType, stream, baseName);
    if (!file) {
        sys_unix_close_file(stream);
        return String_Database_Error.text;
    }
    // A staged copy reaches the disk through the descriptor that wrote it.
    if (writing && policy != DB_POLICY_DIRECT) file->syncOnClose = DBFILE::SyncStaged;
    *out = file;
    return nullptr;
}

}  // namespace

const char* db_fcopen_proc(const char* baseName, const char* fileType, DBFILE** out,
                           Process* session, cachePolicy policy)
{
    return openData(baseName, fileType, out, session, policy, nullptr);
}

const char* db_fcopen_unlinked(const char* baseName, const char* fileType, DBFILE** out,
                               Process* session, cachePolicy policy, bool* isLink)
{
    *isLink = false;
    return openData(baseName, fileType, out, session, policy, isLink);
}

const char* db_sys_file_open(const char* path, const char* fileType, DBFILE** out)
{
    if (!isFileType(fileType) || fileType == SDelete || !out) return String_Database_Error.text;
    FILE* stream = nullptr;
    if (const char* failed = sys_unix_open_file(path, fileType, &stream, 0)) return failed;
    if (!stream) return String_Database_Error.text;
    *out = new DBFILE(fileType, stream, path);
    return nullptr;
}

const char* db_open_query(const char* baseName, DBFILE** out, Process* session)
{
    return db_fcopen_proc(baseName, SRead, out, session, DB_POLICY_QUERY);
}

const char* db_open_relational(std::string& commandText, DBFILE** out)
{
    relationaldb::Store* store = relationaldb::store();
    if (!store) return relationaldb::String_No_Relational_Store.text;
    relationaldb::Command* command = nullptr;
    if (const char* failed = store->createCommand(commandText, &command)) return failed;
    if (!command) return String_Database_Error.text;
    relationaldb::Query* query = store->createQuery(command);
    if (!query) {
        store->disposeCommand(command);
        return String_Database_Error.text;
    }
    *out = new DBFILE(query);
    return nullptr;
}

// ---- bytes -----------------------------------------------------------------

const char* db_fputchar(DBFILE* file, int byte)
{
    if (!file || (file->flags & DBFILE::F_READ) || !file->stream) return String_Database_Error.text;
    FILE* stream = file->stream;
    const unsigned char c = static_cast<unsigned char>(byte);
    auto put = [stream](int v) { return sys_unix_fputc(v, stream) != EOF; };
    bool ok = true;
    if (file->flags & DBFILE::F_BINARY) {
        ok = put(c);
    } else if (c == 0x0A) {
        ok = put(0x0D) && put(0x0A);
    } else if (c == 0x1A) {
        ok = put(0x01) && put(0x02);
    } else if (c == 0x01) {
        ok = put(0x01) && put(0x01);
    } else {
        ok = put(c);
    }
    if (!ok || ferror(stream)) return systemError(file->getFullFilename());
    return nullptr;
}

const char* db_fgetchar(DBFILE* file, int* byte)
{
    if (!file || !(file->flags & DBFILE::F_READ) || !byte || (file->flags & DBFILE::F_QUERY))
        return String_Database_Error.text;
    if (file->flags & DBFILE::F_EOF_REPORTED) {
        *byte = -1;
        return nullptr;
    }
    if ((file->flags & DBFILE::F_EOF_MET) || !file->stream) {
        file->flags |= DBFILE::F_EOF_MET | DBFILE::F_EOF_REPORTED;
        *byte = -1;
        return nullptr;
    }
    const char* failure = nullptr;
    int c = rawGet(file, &failure);
    if (failure) {
        *byte = -1;
        return failure;
    }
    if (c < 0) {
        file->flags |= DBFILE::F_EOF_MET | DBFILE::F_EOF_REPORTED;
        *byte = -1;
        return endOfFile(file);
    }
    if (!(file->flags & DBFILE::F_BINARY) && (c == 0x0D || c == 0x01)) {
        int next = rawGet(file, &failure);
        if (failure) {
            *byte = -1;
            return failure;
        }
        if (next < 0) {
            // A lone escape byte at the end stands for itself.
            file->flags |= DBFILE::F_EOF_MET;
            *byte = c;
            return endOfFile(file);
        }
        const int pair = pairedByte(c, next);
        if (pair < 0 && ungetc(next, file->stream) == EOF) {
            *byte = -1;
            return systemError(file->getFullFilename());
        }
        *byte = pair < 0 ? c : pair;
        return nullptr;
    }
    *byte = c;
    return nullptr;
}

const char* db_fpread(DBFILE* file, std::int64_t offset, int count, char* buffer, int* got)
{
    if (got) *got = 0;
    if (!file || !(file->flags & DBFILE::F_READ) || !(file->flags & DBFILE::F_BINARY) ||
        !file->stream || offset < 0 || count < 1 || !buffer || !got)
        return String_Database_Error.text;
    const int fd = fileno(file->stream);
    while (*got < count) {
        const ssize_t n = ::pread(fd, buffer + *got, static_cast<size_t>(count - *got),
                                  static_cast<off_t>(offset + *got));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return systemError(file->getFullFilename());
        }
        *got += static_cast<int>(n);
    }
    return nullptr;
}

const char* db_fread(DBFILE* file, int count, char* buffer, int* got)
{
    if (got) *got = 0;
    if (!file || !(file->flags & DBFILE::F_READ) || count < 1 || !buffer || !got ||
        (file->flags & DBFILE::F_QUERY))
        return String_Database_Error.text;
    if (file->flags & DBFILE::F_EOF_REPORTED) return nullptr;
    if ((file->flags & DBFILE::F_EOF_MET) || !file->stream) {
        file->flags |= DBFILE::F_EOF_MET | DBFILE::F_EOF_REPORTED;
        return nullptr;
    }
    const bool binary = (file->flags & DBFILE::F_BINARY) != 0;
    while (*got < count) {
        char* area = buffer + *got;
        bool atEnd = false;
        const char* failure = nullptr;
        const size_t raw = rawRead(file, area, static_cast<size_t>(count - *got), &atEnd, &failure);
        // Each raw byte gives at most one byte, so the block never holds
        // more than the caller asked for and the file is never read past
        // what is returned: the stream's offset stays the true one.
        int escape = -1;
        const size_t kept = binary ? raw : translateText(area, raw, &escape);
        *got += static_cast<int>(kept);
        if (failure) return failure;
        if (escape >= 0) {
            // A CR or escape byte ended the block: its partner is the next byte.
            int next = rawGet(file, &failure);
            if (failure) return failure;
            if (next < 0) {
                // A lone escape byte at the end stands for itself.
                file->flags |= DBFILE::F_EOF_MET;
                if (const char* closed = endOfFile(file)) return closed;
                buffer[(*got)++] = static_cast<char>(escape);
                if (*got < count) file->flags |= DBFILE::F_EOF_REPORTED;
                return nullptr;
            }
            const int pair = pairedByte(escape, next);
            if (pair < 0 && ungetc(next, file->stream) == EOF)
                return systemError(file->getFullFilename());
            buffer[(*got)++] = static_cast<char>(pair < 0 ? escape : pair);
            continue;
        }
        if (atEnd) {
            file->flags |= DBFILE::F_EOF_MET | DBFILE::F_EOF_REPORTED;
            return endOfFile(file);
        }
    }
    return nullptr;
}

const char* db_fwrite(DBFILE* file, int count, const char* buffer, int* written)
{
    if (written) *written = 0;
    if (!file || (file->flags & DBFILE::F_READ) || count < 0 || !buffer || !written)
        return String_Database_Error.text;
    if (count == 0) return nullptr;
    if (!file->stream) return String_Database_Error.text;
    FILE* stream = file->stream;
    const bool binary = (file->flags & DBFILE::F_BINARY) != 0;
    // Runs of bytes that need no translation go out in one call; a byte
    // that does goes out as its pair.  *written counts the caller's bytes
    // fully written.
    char pair[2];
    int i = 0;
    while (i < count) {
        int run = i;
        if (binary) {
            run = count;
        } else {
            while (run < count) {
                const unsigned char c = static_cast<unsigned char>(buffer[run]);
                if (c == 0x0A || c == 0x1A || c == 0x01) break;
                ++run;
            }
        }
        if (run > i) {
            const size_t want = static_cast<size_t>(run - i);
            const size_t put = std::fwrite(buffer + i, 1, want, stream);
            *written += static_cast<int>(put);
            if (put != want || std::ferror(stream)) return systemError(file->getFullFilename());
            i = run;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(buffer[i]);
        pair[0] = c == 0x0A ? 0x0D : 0x01;
        pair[1] = c == 0x0A ? 0x0A : c == 0x1A ? 0x02 : 0x01;
        if (std::fwrite(pair, 1, 2, stream) != 2 || std::ferror(stream))
            return systemError(file->getFullFilename());
        ++*written;
        ++i;
    }
    return nullptr;
}

const char* db_fseek(DBFILE* file, std::int64_t offset)
{
    if (!file || !(file->flags & DBFILE::F_OPEN) || !(file->flags & DBFILE::F_READ) ||
        !file->stream || (file->flags & DBFILE::F_QUERY) || offset < 0)
        return String_Database_Error.text;
    if (sys_fseek(file->stream, offset) != 0) return String_Database_Error.text;
    file->flags =
        static_cast<unsigned char>(file->flags & ~(DBFILE::F_EOF_MET | DBFILE::F_EOF_REPORTED));
    return nullptr;
}

const char* db_fclose(DBFILE* file)
{
    if (!file) return String_Database_Error.text;
    const char* result = nullptr;
    if (file->flags & DBFILE::F_QUERY) {
        delete file->query;
        file->query = nullptr;
    } else if (!(file->flags & DBFILE::F_CLOSED_AT_EOF) && file->stream) {
        FILE* stream = file->stream;
        file->stream = nullptr;
        if (file->syncOnClose != DBFILE::SyncNone) {
            // Once: a second fflush after a failed one finds the buffer
            // gone and succeeds.
            int error =
                std::fflush(stream) == 0 && !std::ferror(stream) ? 0 : (errno ? errno : EIO);
            const bool staged = file->syncOnClose == DBFILE::SyncStaged;
            if (!error && staged && db_cache_keep_written(file->getFullFilename(), stream)) {
                // Synced and closed by the commit, off the loop thread.
                delete file;
                return nullptr;
            }
            if (!error) error = sys_flush_descriptor(fileno(stream), FlushScope::Metadata);
            if (staged) db_cache_copy_flushed(file->getFullFilename(), error);
            if (error) {
                errno = error;
                result = systemError(file->getFullFilename());
            }
        }
        const char* closed = sys_unix_close_file(stream);
        if (!result) result = closed;
    }
    delete file;
    return result;
}

bool db_fisread(const DBFILE* file) { return file && (file->flags & DBFILE::F_READ); }

bool db_fisquery(const DBFILE* file) { return file && (file->flags & DBFILE::F_QUERY); }

// ---- file system -------------------------------------------------------------

const char* db_fexists(const char* path, unsigned directory, unsigned& exists)
{
    exists = 0;
    if (!path) return nullptr;
    std::string p = path;
    if (!directory) return sys_unix_file_exists(p.c_str(), 0, exists);
    p += (!p.empty() && p.back() == '/') ? "." : "/.";
    errno = 0;
    const char* failed = sys_unix_file_exists(p.c_str(), 0, exists);
    // "Is this a directory?" of a file (or of a path through one) is
    // answered no, not taken for an access failure.
    if (failed && errno == ENOTDIR) {
        sys_release_outcome(failed);
        return nullptr;
    }
    return failed;
}

unsigned db_fexists(const char* path, unsigned directory)
{
    unsigned exists = 0;
    if (db_fexists(path, directory, exists)) return 0;
    return exists;
}

const char* db_fcdelete(const char* baseName, cachePolicy policy)
{
    if (!baseName) return String_Database_Error.text;
    std::string path = baseName;
    if (policy != DB_POLICY_DIRECT) path += DB_current_suffix;
    const char* result = sys_unix_delete_file(path.c_str(), 0);
    if (!result && policy == DB_POLICY_BACKUP) {
        const std::string backup = std::string(baseName) + DB_backup_suffix;
        if (sys_unix_file_exists(backup.c_str(), 0))
            result = sys_unix_delete_file(backup.c_str(), 0);
    }
    return result;
}

const char* db_frename(const char* from, const char* to)
{
    return sys_unix_rename_file(from, to, 0);
}

const char* db_fcopy(const char* from, const char* to)
{
    return sys_unix_copy_file(from, to, 0, 0);
}

const char* db_fmkdir(const char* path) { return sys_unix_create_directory(path, "0700", 0); }

namespace {

// Copies a version file to a temporary beside its target and links it in
// only where no file of that name is: a version saved there meanwhile stays.
const char* copyVersionFile(const std::string& from, const std::string& to)
{
    const std::string temporary = db_temporary_beside(to, "copy");
    if (const char* failed = db_fcopy(from.c_str(), temporary.c_str())) {
        ::unlink(temporary.c_str());  // a copy cut short must not stay behind
        return failed;
    }
    const int linked = ::link(temporary.c_str(), to.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && error != EEXIST) {
        errno = error;
        return systemError(to);
    }
    errno = 0;  // the caller tells a failed readdir by errno
    return nullptr;
}

}  // namespace

const char* db_fcopy_dir_contents(const char* from, const char* to)
{
    if (!from || !to) return Error_Null_File_Name.text;
    std::string source = from;
    std::string target = to;
    if (source.size() > kMaxJobPath || target.size() > kMaxJobPath)
        return String_Path_Too_Long.text;
    if (!is_unix_directory(source.c_str())) return db_fcopy(source.c_str(), target.c_str());
    slasher(source);
    slasher(target);
    DIR* dir = sys_unix_opendir(source.c_str());
    if (!dir) return systemError(source);
    if (!is_unix_directory(target.c_str())) {
        if (const char* failed = db_fmkdir(target.c_str())) {
            sys_unix_closedir(dir);
            return failed;
        }
    }
    const char* result = nullptr;
    // The server's commit records never go into a copy, nor come from one
    // into the data directory (they are read at start-up); nor do its
    // settings, password and server records (a planted password record
    // would make its planter administrator).
    std::string dataDir = db_data_dir ? db_data_dir : "";
    slasher(dataDir);
    const bool rootInvolved = !dataDir.empty() && (source == dataDir || target == dataDir);
    while (struct dirent* entry = sys_unix_readdir(dir)) {
        const char* name = entry->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        if (rootInvolved && (!std::strcmp(name, DB_commit_dir) || db_is_server_record(name)))
            continue;
        // A temporary is a write of the server's under way, no file of the tree.
        if (db_is_temporary_leaf(name)) continue;
        const std::string childFrom = source + "/" + name;
        const std::string childTo = target + "/" + name;
        struct stat st;
        // Links are not followed: a link to a directory above would recurse
        // for ever, and one to a file outside the tree must not be copied in.
        if (lstat(childFrom.c_str(), &st) != 0) {
            result = systemError(childFrom);
            break;
        }
        // An item's version file is the server's: a copy brings one where
        // the item has none, never over one (the item's version would go
        // back), nor a directory in its place.
        if (!std::strcmp(name, String_ItemVersion_File_Name.text)) {
            if (S_ISREG(st.st_mode)) result = copyVersionFile(childFrom, childTo);
            if (result) break;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            result = db_fcopy_dir_contents(childFrom.c_str(), childTo.c_str());
        else if (S_ISREG(st.st_mode))
            result = db_fcopy(childFrom.c_str(), childTo.c_str());
        if (result) break;
    }
    if (!result && errno != 0) {
        // readdir itself failed part-way
        result = systemError(source);
    }
    sys_unix_closedir(dir);
    if (!result) errno = 0;
    return result;
}

namespace {

struct DirJob {
    std::string from;
    std::string to;
};

// In the child: the exit status is errno, so a failure must leave it set.
void exitStatusFrom(const char* failed)
{
    if (failed && errno == 0) errno = EIO;
    if (!failed) errno = 0;
}

void copyDirChild(void* argument)
{
    DirJob* job = static_cast<DirJob*>(argument);
    exitStatusFrom(db_fcopy_dir_contents(job->from.c_str(), job->to.c_str()));
}

void deleteDirChild(void* argument)
{
    DirJob* job = static_cast<DirJob*>(argument);
    errno = 0;
    exitStatusFrom(sys_unix_dir_delete(job->from.c_str()));
}

// The outcome of a directory job from its child's wait status.
const char* childOutcome(int waitStatus)
{
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) return nullptr;
    if (WIFEXITED(waitStatus)) {
        errno = WEXITSTATUS(waitStatus);
        return sys_unix_err_mess();
    }
    return String_Database_Error.text;
}

// In the server, once the copy has ended: indexes under the target are read
// again (the child may have replaced them), and a failed copy is reported.
const char* copyDirFinished(cb_param_t param, int waitStatus)
{
    DirJob* job = static_cast<DirJob*>(param);
    db_index_set_dirty(job->to.c_str());
    delete job;
    return childOutcome(waitStatus);
}

// Indexes cached under the deleted tree are read again, or a directory made
// again under the same name would bring the old entries back.
const char* deleteDirFinished(cb_param_t param, int waitStatus)
{
    DirJob* job = static_cast<DirJob*>(param);
    db_index_set_dirty(job->from.c_str());
    delete job;
    return childOutcome(waitStatus);
}

}  // namespace

const char* db_fcopy_dir(const char* from, const char* to, Process* session)
{
    if (isvoid(from) || isvoid(to)) return Error_Null_Directory_Name.text;
    if (std::strlen(from) > kMaxJobPath || std::strlen(to) > kMaxJobPath)
        return String_Path_Too_Long.text;
    DirJob* job = new DirJob{from, to};
    const char* failed =
        sessionHooks().serverFork(session, copyDirFinished, job, copyDirChild, job);
    if (failed) delete job;
    return failed;
}

const char* db_fdeletedir_proc(const char* path, Process* session)
{
    if (isvoid(path)) return Error_Null_Directory_Name.text;
    if (std::strlen(path) > kMaxJobPath) return String_Path_Too_Long.text;
    DirJob* job = new DirJob{path, std::string()};
    const char* failed =
        sessionHooks().serverFork(session, deleteDirFinished, job, deleteDirChild, job);
    if (failed) delete job;
    return failed;
}

// ---- start-up ------------------------------------------------------------------

const char* db_initialise(char*, char*)
{
    static const char* const setting = "SERVERDATA";
    char* value = getEnvLiteral(setting, 0);
    if (isvoid(value)) {
        Mess_ReportNLS(nullptr, SEV_FATAL, String_Data_Dir_Not_Set.text, __FILE__, __LINE__,
                       setting);
        return String_Data_Dir_Not_Set.text;
    }
    std::string dir = value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    db_data_dir = Str_Save_Ex(nullptr, dir.c_str());
    Str_Delete_Ex(nullptr, value);
    unsigned exists = 0;
    sys_unix_file_exists(db_data_dir, 0, exists);
    if (!exists) {
        Mess_ReportNLS(nullptr, SEV_FATAL, String_Data_Dir_Missing.text, __FILE__, __LINE__,
                       db_data_dir, setting);
        return String_Data_Dir_Missing.text;
    }
    if (!is_unix_directory(db_data_dir)) {
        Mess_ReportNLS(nullptr, SEV_FATAL, String_Data_Dir_Not_Dir.text, __FILE__, __LINE__,
                       db_data_dir, setting);
        return String_Data_Dir_Not_Dir.text;
    }
    if (!db_archive_data_dir) {
        char* archive = getEnvLiteral("KORVA_ARCHIVE_LOCATION", 0);
        if (!isvoid(archive)) db_archive_data_dir = archive;
    }
    return db_readSettings();
}

bool db_emptyDatabase()
{
    const std::string path = std::string(db_data_dir ? db_data_dir : "") + "/" + DB_hierarchy_file;
    return !is_unix_directory(path.c_str());
}

}  // namespace KorvadProtocol
