// The server's own files in the data directory: settings, the administrator
// password record, the one-server record, and the counter files.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/KORVACrypt.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "general/sys_flush.h"
#include "general/sys_if.h"

namespace KorvadProtocol {

// Filled by db_password_info from the T_AdmPassNewCrypt fields, one integer field for each byte,
// in file order and 16 at most.
unsigned char dbasepasswd[16];
// Zero-terminated text. A stored hash of 1000 bytes or more is refused on reading, so a zero byte
// always follows a hash that was accepted.
unsigned char dbasepasswdhash[1000];
// Has no terminator: a seed may fill all 32 bytes, so code that measures it must stop at the
// array's size and not look for a zero.
unsigned char dbasepasswdseed[32];

namespace {

const char* const kServerHost = "ServerHost";
const char* const kServerPort = "ServerPort";

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// A std::string cannot be built from a null pointer, hence the test before the directory is set.
std::string dataDir() { return db_data_dir ? db_data_dir : ""; }

// "<data dir>/<name>.dtc" and "<data dir>/<name>.lck".
std::string serverFilePath(const char* name)
{
    return dataDir() + "/" + name + "." + DB_data_ext + DB_current_suffix;
}

// The lock lives in a file of its own because the data file is replaced by rename. A lock taken on
// the data file itself would stay with the old file and guard nothing afterwards.
std::string lockFilePath(const char* name) { return dataDir() + "/" + name + "." + DB_lock_ext; }

// Holds a server file's lock file for one scope.
class LockFile {
public:
    // A lock that cannot be had does not throw. It is kept as a text, so the user of this class
    // must test failure() before touching the guarded file.
    explicit LockFile(const char* name)
    {
        const std::string path = lockFilePath(name);
        failure_ = sys_unix_lock_file(path.c_str(), &fd_);
    }
    ~LockFile()
    {
        // fd_ starts at -1, so a lock attempt that gave no descriptor releases nothing here.
        if (fd_ >= 0) sys_unix_unlock_file(fd_);
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    const char* failure() const { return failure_; }

private:
    int fd_ = -1;
    const char* failure_ = nullptr;
};

// Opens a server file for reading.  Missing: null and *out stays null.
// Present but unopenable: the open's failure.
const char* openForReading(const std::string& path, DBFILE** out)
{
    *out = nullptr;
    const char* failed = db_fcopen_proc(path.c_str(), SRead, out, nullptr, DB_POLICY_DIRECT);
    if (!failed) return nullptr;
    unsigned exists = 0;
    // The file counts as missing only when this check itself worked and found nothing. If the
    // check fails too, the open's failure is returned, because callers read "missing" as "nothing
    // was ever stored", which for the password record means no password.
    const char* unknown = sys_unix_file_exists(path.c_str(), 0, exists);
    if (!exists && !unknown) return nullptr;
    return failed;
}

// Reads one field <name <value> > into value; false when it is not there
// whole (nothing of a following field is consumed).
bool readStringField(const char* name, std::string& value)
{
    if (!is_token(name)) return false;
    get_token(name);
    if (!get_string_value(value)) return false;
    return get_token(T_EndToken) != 0;
}

// There are three outcomes. True with present false means the field is absent, true with present
// true means value was read, and false means the field is there but damaged. Callers that need the
// value must test both.
bool readIntegerField(const char* name, int& value, bool& present)
{
    present = is_token(name);
    if (!present) return true;
    get_token(name);
    // A nonzero result from getInteger means failure, the reverse of get_string_value and
    // get_token.
    if (getInteger(value)) return false;
    return get_token(T_EndToken) != 0;
}

// A string field whose value may be any bytes (zero bytes included).
int putBytesField(int indent, const char* name, const std::string& value)
{
    return put_token(indent, name) && put_string(value) && token_puts("> ");
}

// Writes a token stream whole: the writer fills it, then it replaces the
// file atomically.  The result is the first failure, or null.
template <typename Fill>
const char* writeServerFile(const std::string& path, const char* word1, const char* word2,
                            const char* word3, Fill fill)
{
    AtomicFile out(path, false);
    if (const char* failed = out.open()) return failed;
    const char* failed = db_ftoken_init(word1, word2, word3, out.file(), 0);
    // The results of the put calls inside fill are not looked at. A failure during any of them is
    // picked up afterwards by token_write_failed.
    if (!failed) {
        fill();
        failed = token_write_failed();
    }
    // The argument 0 leaves the DBFILE open, since commit still has to flush and close it. The
    // readers in this file pass 1 because they are finished with theirs.
    const char* closed = token_close_opt(0);
    if (!failed) failed = closed;
    // Leaving without commit keeps the old file as it was, and out's destructor removes the
    // temporary one.
    if (failed) return failed;
    return out.commit();
}

}  // namespace

// ---- atomic replacement ----------------------------------------------------

AtomicFile::AtomicFile(const std::string& path, bool binary) : path_(path), binary_(binary) {}

// Cleans up after an open that was never committed or a commit that failed. After a successful
// rename file_ is null and temp_ is empty, so nothing is left to do.
AtomicFile::~AtomicFile()
{
    if (file_) {
        db_fclose(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) sys_unix_unlink(temp_.c_str());
}

const char* AtomicFile::open()
{
    std::string buffer = db_temporary_template(path_, "file");
    // mkostemp writes the chosen name into buffer in place, which is why temp_ is copied from it
    // only after success. O_CLOEXEC keeps the descriptor out of programs started by exec.
    int fd = mkostemp(&buffer[0], O_CLOEXEC);
    if (fd < 0) return sys_full_error_mess(sys_unix_err_mess(), buffer.c_str());
    temp_ = buffer;
    // Owner-only access is set before any data is written, and the rename carries this mode over
    // to the final file. From here on a failure just returns, since temp_ is set and the
    // destructor unlinks the file.
    if (fchmod(fd, 0600) != 0) {
        // The message is built before close, because close may change errno.
        const char* failed = sys_full_error_mess(sys_unix_err_mess(), temp_.c_str());
        close(fd);
        return failed;
    }
    const char* type = binary_ ? SWriteBinary : SWrite;
    FILE* stream = fdopen(fd, binary_ ? "wb" : "w");
    if (!stream) {
        const char* failed = sys_full_error_mess(sys_unix_err_mess(), temp_.c_str());
        // Until fdopen succeeds the descriptor belongs to this function and must be closed by
        // hand. Afterwards the stream owns it.
        close(fd);
        return failed;
    }
    file_ = new DBFILE(type, stream, path_);
    return nullptr;
}

// The order is flush, sync, close, rename, then sync of the directory, so that a reader of path_
// sees either the whole old content or the whole new one. A second call, or one without open,
// finds file_ null and is refused.
const char* AtomicFile::commit()
{
    if (!file_) return String_Internal_Usage.text;
    FILE* stream = file_->stream;
    const char* failed = nullptr;
    // fflush reports an error of this last write, while ferror remembers one from an earlier write
    // whose errno may be gone. EIO stands in when errno is 0, so that error cannot end up as "no
    // error".
    int error = fflush(stream) != 0 || ferror(stream) ? (errno ? errno : EIO) : 0;
    // The content must reach the disk before the rename. Otherwise a crash could leave the final
    // name pointing at a file whose data was never stored.
    if (!error) error = sys_flush_descriptor(fileno(stream), FlushScope::Metadata);
    if (error) failed = sys_full_error_mess(std::strerror(error), temp_.c_str());
    // The file is closed even after a failure, and file_ is nulled so that the destructor does not
    // close it again. The earlier failure takes precedence over one from the close.
    const char* closed = db_fclose(file_);
    file_ = nullptr;
    if (!failed) failed = closed;
    if (!failed && sys_unix_rename(temp_.c_str(), path_.c_str()) != 0)
        failed = sys_full_error_mess(sys_unix_err_mess(), path_.c_str());
    if (failed) return failed;  // the destructor removes the temporary file
    // The temporary name no longer exists after the rename. Clearing it keeps the destructor from
    // unlinking a name that is no longer ours.
    temp_.clear();
    // In place, but not known to be on disk: not a success.
    const std::string dir = sys_parent_directory(path_);
    if (const int dirError = sys_flush_path(dir, true))
        return sys_full_error_mess(std::strerror(dirError), dir.c_str());
    return nullptr;
}

const char* db_write_atomic(const std::string& path, const std::string& data)
{
    AtomicFile out(path, true);
    if (const char* failed = out.open()) return failed;
    int written = 0;
    // Empty data skips the write but still goes through commit, so the result is an empty file and
    // not an unchanged one.
    if (!data.empty()) {
        if (const char* failed =
                db_fwrite(out.file(), static_cast<int>(data.size()), data.data(), &written))
            return failed;
    }
    return out.commit();
}

// ---- settings ----------------------------------------------------------------

const char* db_saveSettings()
{
    // The lock is held until return, so it covers both the writing of the temporary file and the
    // rename. db_readSettings takes the same lock.
    LockFile lock(DB_settings_file);
    if (lock.failure()) return lock.failure();
    return writeServerFile(serverFilePath(DB_settings_file), nullptr, nullptr, DB_settings_file,
                           [] {
                               // Each setting becomes a name field followed directly by its value
                               // field. db_readSettings depends on that order.
                               for (const auto& entry : settings) {
                                   put_token_string(0, T_OptionName, entry.first.c_str());
                                   put_token_string(0, T_OptionVal, entry.second.c_str());
                                   end_line();
                               }
                           });
}

const char* db_readSettings()
{
    LockFile lock(DB_settings_file);
    if (lock.failure()) return lock.failure();
    DBFILE* file = nullptr;
    const std::string path = serverFilePath(DB_settings_file);
    if (openForReading(path, &file) || !file) return nullptr;  // no settings file: no settings
    db_ftoken_init(nullptr, nullptr, DB_settings_file, file, 1);
    // Anything that is not an option name is skipped one token at a time, so an unknown field does
    // not stop the reading of the settings after it.
    while (!token_read_failed() && !got_eof()) {
        if (!is_token(T_OptionName)) {
            if (got_eof()) break;
            skip_token();
            continue;
        }
        std::string name;
        std::string value;
        if (!readStringField(T_OptionName, name)) break;
        // A name without a whole value ends the loop. The pairs stored before it stay in settings.
        if (!readStringField(T_OptionVal, value)) break;
        // Entries are merged into what settings already holds: a name that occurs twice keeps its
        // last value, and a name not in the file keeps its old one.
        settings[name] = value;
    }
    return token_close_opt(1);
}

// ---- administrator password record -----------------------------------------------

const char* db_password_info(unsigned read, unsigned* ok, unsigned* legacy)
{
    // Cleared first so that every early return leaves it 0. When reading, a null result with *ok 0
    // means there is no record, and a null result with *ok 1 means a usable one was loaded.
    // *legacy is only ever set to 1, so the caller must clear it beforehand.
    if (ok) *ok = 0;
    LockFile lock(DB_data_file);
    if (lock.failure()) return lock.failure();
    const std::string path = serverFilePath(DB_data_file);

    if (!read) {
        const std::string hash(
            reinterpret_cast<const char*>(dbasepasswdhash),
            strnlen(reinterpret_cast<const char*>(dbasepasswdhash), sizeof dbasepasswdhash - 1));
        // A seed of full length has no zero, so the count stops at 32. A zero byte inside the seed
        // would cut it short here, which is why db_make_password_digest rejects such salts.
        const std::string seed(
            reinterpret_cast<const char*>(dbasepasswdseed),
            strnlen(reinterpret_cast<const char*>(dbasepasswdseed), sizeof dbasepasswdseed));
        const char* failed = writeServerFile(path, DB_data_file, DB_data_file, DB_data_file, [&] {
            putBytesField(0, T_AdmPassHash, hash);
            end_line();
            putBytesField(0, T_AdmPassSeed, seed);
            end_line();
        });
        if (!failed && ok) *ok = 1;
        return failed;
    }

    DBFILE* file = nullptr;
    // A record that exists but cannot be opened is an error. Taking it for a missing one would
    // look as if no password had been set.
    if (const char* failed = openForReading(path, &file)) {
        logger()->writeLn(Debug::Logger::LogAlways, "%s: %s", String_Password_Unreadable.text,
                          failed);
        return String_Password_Unreadable.text;
    }
    if (!file) return nullptr;  // no record: no password set

    db_ftoken_init(DB_data_file, DB_data_file, DB_data_file, file, 1);
    bool whole = !token_read_failed();
    bool legacyRecord = false;
    int cryptBytes = 0;
    std::string hash;
    std::string seed;
    bool haveHash = false;
    bool haveSeed = false;
    if (whole && is_token(T_AdmPass)) legacyRecord = true;
    while (whole && is_token(T_AdmPassNewCrypt)) {
        int value = 0;
        bool present = false;
        // The field is read first, then its place and range are checked. Sixteen fields fill
        // indexes 0 to 15; at a seventeenth cryptBytes is already 16 and the record is refused
        // before anything is written past the array.
        if (!readIntegerField(T_AdmPassNewCrypt, value, present) || cryptBytes >= 16 || value < 0 ||
            value > 255) {
            whole = false;
            break;
        }
        dbasepasswd[cryptBytes++] = static_cast<unsigned char>(value);
    }
    if (whole && is_token(T_AdmPassHash)) {
        // The length must be below 1000, so that at least one zero byte remains behind the longest
        // hash accepted, 999 bytes.
        haveHash = readStringField(T_AdmPassHash, hash) && hash.size() < sizeof dbasepasswdhash;
        whole = haveHash;
    }
    if (whole && is_token(T_AdmPassSeed)) {
        // Here the full 32 bytes are allowed, because the seed is used by length and needs no
        // terminator.
        haveSeed = readStringField(T_AdmPassSeed, seed) && seed.size() <= sizeof dbasepasswdseed;
        whole = haveSeed;
    }
    const char* closed = token_close_opt(1);
    // A record that is there must say something we can check a password
    // against; anything else refuses administrator rights.
    const bool usable = legacyRecord || cryptBytes > 0 || (haveHash && haveSeed);
    // A hash without its seed, or a seed alone, is not enough, as the digest could not be computed
    // again for comparison. The log gets the cause or the path, while the caller gets only the
    // general text.
    if (closed || !whole || !usable) {
        logger()->writeLn(Debug::Logger::LogAlways, "%s: %s", String_Password_Unreadable.text,
                          closed ? closed : path.c_str());
        return String_Password_Unreadable.text;
    }
    if (legacyRecord && legacy) *legacy = 1;
    // Hash and seed reach the globals only once the whole record has been accepted, so a refused
    // one leaves the earlier pair alone. Clearing first prevents the tail of a longer old value
    // from staying behind a shorter new one.
    if (haveHash) {
        std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
        std::memcpy(dbasepasswdhash, hash.data(), hash.size());
    }
    if (haveSeed) {
        std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
        std::memcpy(dbasepasswdseed, seed.data(), seed.size());
    }
    if (ok) *ok = 1;
    return nullptr;
}

// The salt's length is not passed but taken as the size of dbasepasswdseed, so salt must point to
// 32 readable bytes. The result is raw bytes and may contain zeros.
std::string db_password_digest(const std::string& password, const unsigned char* salt)
{
    unsigned char out[1000];
    std::memset(out, 0, sizeof out);
    // Goes in as the room in out and comes back as the length of the digest. A negative length
    // becomes an empty string, which db_make_password_digest treats as a failed attempt.
    int length = sizeof out;
    std::string data(password);
    KORVACrypt::getInstance()->HMAC_SHA1(
        reinterpret_cast<unsigned char*>(&data[0]), static_cast<int>(password.size()),
        const_cast<unsigned char*>(salt), sizeof dbasepasswdseed, out, length);
    if (length < 0) length = 0;
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
}

const char* db_make_password_digest(const std::string& password)
{
    try {
        // About one random salt in eight contains a zero byte, since (255/256) to the power 32 is
        // roughly 0.88. Retries are therefore normal, and using up 1000 attempts points to a fault
        // in the crypt calls.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            unsigned char salt[sizeof dbasepasswdseed];
            KORVACrypt::getInstance()->RAND_bytes(salt, sizeof salt);
            if (std::memchr(salt, 0, sizeof salt)) continue;
            const std::string digest = db_password_digest(password, salt);
            if (digest.empty() || digest.find('\0') != std::string::npos) continue;
            // Salt and digest are stored together, and only after both passed, so the globals
            // never hold a mixed pair. This changes memory only; db_password_info with read 0
            // writes them to the file.
            std::memcpy(dbasepasswdseed, salt, sizeof salt);
            std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
            std::memcpy(dbasepasswdhash, digest.data(), digest.size());
            return nullptr;
        }
    } catch (const char* text) {
        return Str_Save_Ex(nullptr, text);
    }
    return String_Database_Error.text;
}

// ---- the one-server record ---------------------------------------------------------

bool anotherServerRunningAt(const char* host, int port)
{
    // Port 0 is what db_exclusive_attempt keeps when the record gave no readable port, so such a
    // record is never probed.
    if (!host || port <= 0 || port > 65535) return false;
    char* dotted = ipcAddr(host);
    IPC* ipc = nullptr;
    const char* failed =
        ipcClientSocket(nullptr, static_cast<unsigned short>(port), dotted ? dotted : host, &ipc);
    if (dotted) Str_Delete_Ex(nullptr, dotted);
    // Any failure to connect is taken as "nobody there", and its text is freed because only the
    // yes or no matters.
    if (failed) {
        Str_Delete_Ex(nullptr, failed);
        return false;
    }
    ipcDelete(ipc);
    return ipc != nullptr;
}

const char* db_exclusive_write(const char* host, int port)
{
    date today;
    date_today(&today);
    char when[DATE_TEXT_SIZE];
    datetostr(when, &today);
    // Takes no lock itself; db_exclusive_attempt calls it with the lock held. Host, port and date
    // must keep this order, as they are read back one after the other.
    return writeServerFile(serverFilePath(DB_serv_file), DB_serv_file, DB_serv_file, DB_serv_file,
                           [&] {
                               put_token_string(1, kServerHost, host ? host : "");
                               end_line();
                               put_token_integer(1, kServerPort, port);
                               end_line();
                               put_token_string(1, T_Date, when);
                               end_line();
                           });
}

const char* db_exclusive_attempt(const char* host, int port)
{
    // Held over the look at the record, the probe and the rewrite, so two servers starting at the
    // same moment cannot both find the place free.
    LockFile lock(DB_serv_file);
    if (lock.failure()) return lock.failure();
    DBFILE* file = nullptr;
    const std::string path = serverFilePath(DB_serv_file);
    if (const char* failed = openForReading(path, &file)) return failed;
    if (!file) return db_exclusive_write(host, port);

    // These defaults stay for fields that cannot be read. With port 0 left in place, a damaged
    // record does not match our own real port and so counts as another server's.
    std::string recordedHost = "Unknown";
    std::string recordedDate = "Unknown";
    int recordedPort = 0;
    db_ftoken_init(DB_serv_file, DB_serv_file, DB_serv_file, file, 1);
    std::string value;
    if (readStringField(kServerHost, value)) recordedHost = value;
    bool present = false;
    int number = 0;
    // readIntegerField also returns true for an absent field, so present has to be tested as well.
    if (readIntegerField(kServerPort, number, present) && present) recordedPort = number;
    if (readStringField(T_Date, value)) recordedDate = value;
    token_close_opt(1);

    const bool ours = recordedPort == port && recordedHost == (host ? host : "");
    // The probe runs only for our own address. A record with any other address refuses the start
    // without a connection attempt.
    if (!ours || anotherServerRunningAt(recordedHost.c_str(), recordedPort))
        return Str_Spr(String_Database_Locked.text, recordedPort, recordedHost.c_str(),
                       recordedDate.c_str());
    // Our own address and nobody answers: a record left by a run that died.
    return db_exclusive_write(host, port);
}

const char* db_exclusive_quit()
{
    // With the record gone, the next db_exclusive_attempt finds no file and writes its own at
    // once.
    return db_fcdelete(serverFilePath(DB_serv_file).c_str(), DB_POLICY_DIRECT);
}

// ---- counters ------------------------------------------------------------------------

const char* db_fget_next_locked_number(const char* basePath, const char* word1, const char* word2,
                                       const char* word3, int increment, const char* valueToken,
                                       const char* altToken, int* number, Process* session)
{
    // An increment of -1 stores the caller's number, 0 only reads the counter, and a positive one
    // advances it. Anything lower is refused.
    if (!basePath || !valueToken || !number || increment < -1) return String_Internal_Usage.text;
    // The extension is joined on without the dot that serverFilePath adds, so basePath must
    // already end with any separator that is needed.
    const std::string path = std::string(basePath) + DB_data_ext;
    DBFILE* file = nullptr;
    const char* opened = db_fcopen_proc(path.c_str(), SRead, &file, session, DB_POLICY_BACKUP);
    if (!opened && file) {
        db_ftoken_init(word1, word2, word3, file, 1);
        // The other token name is accepted for reading only. The write below always uses
        // valueToken, so such a file changes to that name the first time it is rewritten.
        const char* name = is_token(valueToken)               ? valueToken
                           : (altToken && is_token(altToken)) ? altToken
                                                              : nullptr;
        int stored = 0;
        bool present = false;
        const bool parsed = name && readIntegerField(name, stored, present) && present;
        // Closed before any decision is taken, because the same path is opened for writing further
        // down.
        const char* closed = token_close_opt(1);
        if (closed) return closed;
        // A file under some other token name is not this counter's: it is
        // left as it is and the caller's number is answered unchanged.
        if (!name) return nullptr;
        if (!parsed) {
            logger()->writeLn(Debug::Logger::LogAlways, "%s: %s", String_Bad_Counter.text,
                              path.c_str());
            return String_Bad_Counter.text;
        }
        if (increment != -1) {
            *number = stored;
            if (increment == 0) return nullptr;
            // Tests the sum without computing it, as signed overflow is undefined. With an
            // increment of 1, a stored 2147483646 still passes and 2147483647 is refused.
            if (stored > INT_MAX - increment) return String_Bad_Counter.text;
        } else if (stored > *number) {
            // A stored number is never moved backwards. If the file holds 120 and the caller
            // brings 100, the difference is logged and 120 is both kept and answered.
            logger()->writeLn(Debug::Logger::LogAlways, String_Invalid_Locked_Number.text, stored,
                              *number, basePath);
            *number = stored;
        }
    } else if (increment != -1) {
        // Reading or advancing needs an existing counter. Only with -1 does the code go on without
        // one, and the write below then creates it.
        return opened ? opened : String_Database_Error.text;
    }

    // The caller's number stays at the old value while the file moves on: with 41 stored and an
    // increment of 5, *number is 41 and 46 is written.
    const int value = increment == -1 ? *number : *number + increment;
    DatabaseCache scope("counter", __FILE__, __LINE__, true, session);
    DBFILE* out = nullptr;
    if (const char* failed = db_fcopen_proc(path.c_str(), SWrite, &out, session, DB_POLICY_BACKUP))
        return failed;
    db_ftoken_init(word2, word1, word3, out, 0);
    put_token_integer(0, valueToken, value);
    end_line();
    // The new value is on disk before anyone is told a number, so a server
    // stopped at any moment never hands one out twice.  The close reports a
    // failed write first.
    if (const char* failed = token_close_opt(1)) return failed;
    // Closed by hand and not left to the destructor, so that the outcome can still be returned.
    scope.close();
    return scope.result();
}

}  // namespace KorvadProtocol
