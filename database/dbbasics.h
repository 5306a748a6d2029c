#ifndef KORVA_DATABASE_DBBASICS_H
#define KORVA_DATABASE_DBBASICS_H
// The data directory and its files: names, the data-file operations, the
// path helper that keeps client paths inside the data directory, the
// server's own files (settings, password record, server record, counters)
// and the index files.
//
// Operations return null for success or a message text (a catalogue text
// or a pooled text) describing the failure.  The open modes are the seven
// file-type pointers SRead ... SDelete of the operating-system layer; pass
// those pointers, never an equal text of your own.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "database/DBFILE.h"
#include "database/session_hooks.h"
#include "general/catalogue.h"

struct SKIP_Item_;

// The data directory (SERVERDATA without trailing slashes) and the default
// archive directory (null when not set).  Set by db_initialise.
extern const char* db_data_dir;
extern const char* db_archive_data_dir;

// Copy suffixes.
extern const char* DB_current_suffix;  // "c"
extern const char* DB_new_suffix;      // "n"
extern const char* DB_backup_suffix;   // "b"

// Names and extensions the server uses.
extern const char* DB_data_ext;               // "dt"
extern const char* DB_index_ext;              // "ix"
extern const char* DB_lock_ext;               // "lck"
extern const char* DB_text_ext;               // "txt"
extern const char* DB_settings_file;          // "server_settings"
extern const char* DB_data_file;              // "dbdata"
extern const char* DB_serv_file;              // "servdata"
extern const char* DB_lock_file;              // "lock"
extern const char* DB_tree_file;              // "treedata"
extern const char* DB_absno_file;             // "absno"
extern const char* DB_version_file;           // "version"
extern const char* DB_module_prefix;          // "m"
extern const char* DB_module_ext;             // "mod"
extern const char* DB_v6data_file;            // "v6data"
extern const char* DB_relational_store_dir;   // "relData"
extern const char* DB_relational_store_file;  // "store.rdb"
extern const char* DB_mvx_valid_id_file;      // "mvx_valid_id"
extern const char* DB_mvx_registered_file;    // "mvx_registered"
extern const char* DB_error_log_file;         // "error_log"

// The rest of the data directory's vocabulary.
extern const char *DB_baseline_index, *DB_layout_index, *DB_partdef_index, *DB_partout_index,
    *DB_partin_index, *DB_module_index, *DB_option_index, *DB_schemes_index, *DB_project_index,
    *DB_picture_index, *DB_section_index, *DB_session_index, *DB_view_index, *DB_ole_index;
extern const char *DB_access_prefix, *DB_baseline_prefix, *DB_deferred_prefix, *DB_history_prefix,
    *DB_layout_prefix, *DB_partdef_prefix, *DB_partout_prefix, *DB_partin_prefix, *DB_lock_prefix,
    *DB_option_prefix, *DB_schemes_prefix, *DB_picture_prefix, *DB_preblack_picture_prefix,
    *DB_olebitmap_prefix, *DB_preblack_olebitmap_prefix, *DB_project_prefix, *DB_session_prefix,
    *DB_section_prefix, *DB_view_prefix, *DB_ole_prefix, *DB_user_prefix,
    *DB_user_password_history_prefix;
extern const char *DB_access_file, *DB_attr_file, *DB_baseline_file, *DB_current_dir,
    *DB_compat_file, *DB_config_file, *DB_passwd_config_file, *DB_defview_file, *DB_hierarchy_file,
    *DB_history_file, *DB_index_file, *DB_inlinks_file, *DB_link_module_pairings, *DB_module_file,
    *DB_iit_file, *DB_modattr_file, *DB_ole_file, *DB_pictures_file, *DB_project_file,
    *DB_sess_file, *DB_session_file, *DB_type_file, *DB_fontinfo_file, *DB_userlist_file,
    *DB_users_file, *DB_grouplist_file, *DB_users_directory_read_lock_file,
    *DB_users_directory_write_lock_file, *DB_triggers_file, *DB_views_file, *DB_copy_file,
    *DB_signature_file, *DB_ldapconfig_file, *DB_interopGUIDmap_file, *DB_spelloptions_file,
    *DB_spelldictionary_file, *DB_dictionaryoptions_file, *DB_Bsdm_File, *DB_Bsd_File,
    *DB_BsdRef_File, *DB_BaselineSet, *DB_Outlinks, *DB_PartDef_dir, *DB_rifid_file,
    *DB_linkdefabsno_file, *DB_attrdefabsno_file, *DB_tempabsnohi_file, *DB_tempabsnolo_file,
    *DB_users;
extern const char *DB_baseline_ext, *DB_project_ext, *DB_current_ext, *DB_bsd_ext,
    *DB_archiveComponent_ext;

namespace KorvadProtocol {

// How a file is opened: 0 the base name itself; any other value staged in
// the session's transaction (reads, appends and deletes use base + "c",
// writes base + "n"); 2 also keeps / deletes the backup base + "b".
typedef int cachePolicy;
constexpr cachePolicy DB_POLICY_DIRECT = 0;
constexpr cachePolicy DB_POLICY_STAGED = 1;
constexpr cachePolicy DB_POLICY_BACKUP = 2;
constexpr cachePolicy DB_POLICY_QUERY = 99;

// The settings store: setting name -> value, in name order.  Filled by
// db_readSettings, written whole by db_saveSettings.
extern std::map<std::string, std::string> settings;
// A setting of the store: true and value filled when it exists, else false
// and value emptied.
bool db_setting_value(const std::string& name, std::string& value);

// Texts of this module.
KORVA_CATALOGUE(String_Database_Error, 3702, "database error");
KORVA_CATALOGUE(String_Path_Too_Long, 3704, "path name too long");
KORVA_CATALOGUE(String_Bad_Path, 3705, "invalid path name");
KORVA_CATALOGUE(String_Database_Locked, 3706, "Database locked by server %d@%s on %s");
KORVA_CATALOGUE(String_Data_Dir_Not_Set, 3707, "Server data directory '%s' not set");
KORVA_CATALOGUE(String_Data_Dir_Missing, 3708, "Directory '%s' specified by %s does not exist");
KORVA_CATALOGUE(String_Data_Dir_Not_Dir, 3709,
                "KORVA is unable to start because it cannot find\nthe directory '%s'\nthatwas "
                "specified for %s");
KORVA_CATALOGUE(String_Invalid_Locked_Number, 3710,
                "ERROR: Invalid locked number command - attempting to overwrite %d with %d in %s");
KORVA_CATALOGUE(String_Bad_Counter, 3711, "counter file holds no valid number");
KORVA_CATALOGUE(String_Password_Unreadable, 3712, "administrator password record cannot be read");
KORVA_CATALOGUE(String_Internal_Usage, 3713, "internal database usage error");
KORVA_CATALOGUE(String_Index_Not_Found, 3714, "index entry not found");
KORVA_CATALOGUE(String_Write_Failed, 3715, "write failed");
KORVA_CATALOGUE(String_Bad_Index_Name, 3716, "invalid index entry name");
KORVA_CATALOGUE(String_Unable_To_Purge, 3717, "Unable to purge index %s (ignored)");
KORVA_CATALOGUE(String_No_Transaction_Cache, 3718, "transaction cache not available");
KORVA_CATALOGUE(String_Lock_Held_Elsewhere, 3719, "the file is held by another session");

// ---- Paths -----------------------------------------------------------

// The one check every handler runs on a path from a client before touching
// a file.  The relative name must begin with "/" (or be empty where
// allowEmpty says the empty text means the data directory itself), hold no
// NUL and no ".." segment.  On success `normalised` is the relative name
// with repeated "/" and "/./" collapsed (and no trailing "/"), so one file
// has one name; the result is null.  Otherwise the result is
// String_Bad_Path and nothing is changed.  `length` is the byte count of
// the name (NULs inside count); -1 means strlen.
const char* db_confine_path(const char* relative, std::string& normalised, bool allowEmpty = false,
                            long length = -1);
// db_confine_path, then the data directory in front: the full path.
const char* db_client_full_path(const char* relative, std::string& full, bool allowEmpty = false,
                                long length = -1);
// Normalises a lock name that need not be a path: repeated "/" and "/./"
// collapse, nothing is refused.  A File Open's lock and its commit's lock
// come out as the same text.
std::string db_normalise_name(const std::string& name);
// The relative name of a full path under the data directory ("" for the
// data directory itself); the path unchanged when it is not under it.
std::string db_relative_name(const std::string& fullPath);
// Whether a name of the data directory's top level (no slash) is one of
// the server's own records or a copy, lock or temporary of one: the part
// before the first dot names the settings, the password or the server record.
bool db_is_server_record(const std::string& leaf);

// The server's temporary files.  Every file the server writes under a
// passing name in the data directory (a file written whole before it is
// renamed into place, a second name of a copy being kept) lies beside the
// file it stands for, with a leaf that begins with DB_temporary_prefix.  No
// client request may name a path with a segment that begins with it, so
// such a leaf is always the server's: start-up removes those, and only
// those.
extern const char* const DB_temporary_prefix;  // ".korvad-tmp-"
bool db_is_temporary_leaf(const std::string& leaf);
// Whether a segment of the path begins with DB_temporary_prefix.
bool db_names_temporary(const std::string& path);
// A name for a temporary of `kind` beside `path` (same directory), unique
// in this process: "<dir>/.korvad-tmp-<kind>-<pid>-<n>".
std::string db_temporary_beside(const std::string& path, const char* kind);
// A template for mkstemp beside `path`: "<dir>/.korvad-tmp-<kind>.XXXXXX".
std::string db_temporary_template(const std::string& path, const char* kind);
// The temporary leaf a restore writes one entry into before it is renamed
// into place, beside the entry.  A restore killed part-way leaves them;
// start-up removes them with the other temporaries.
std::string db_restore_temporary_name(long pid, unsigned long long entry);

// ---- Data files ------------------------------------------------------

const char* db_fcopen_proc(const char* baseName, const char* fileType, DBFILE** out,
                           Process* session, cachePolicy policy);
// The same, except that a symbolic link as the last component of the path
// it would open is not followed: nothing is opened, *isLink is set and the
// result is null (the caller checks where the link leads, then opens with
// db_fcopen_proc).
const char* db_fcopen_unlinked(const char* baseName, const char* fileType, DBFILE** out,
                               Process* session, cachePolicy policy, bool* isLink);
const char* db_sys_file_open(const char* path, const char* fileType, DBFILE** out);
const char* db_open_query(const char* baseName, DBFILE** out, Process* session);
// Parses a relational command with the installed store and makes a query
// handle for it; String_No_Relational_Store while there is no store.
const char* db_open_relational(std::string& commandText, DBFILE** out);
const char* db_fread(DBFILE* file, int count, char* buffer, int* got);
const char* db_fwrite(DBFILE* file, int count, const char* buffer, int* written);
const char* db_fputchar(DBFILE* file, int byte);
const char* db_fgetchar(DBFILE* file, int* byte);
const char* db_fseek(DBFILE* file, std::int64_t offset);
// Up to count bytes of a binary read handle from offset, read with pread:
// neither the handle's position nor its end-of-file state changes.  *got
// below count: the file ends there.  Text handles are refused ("database
// error"): their bytes on disk are not the bytes read.
const char* db_fpread(DBFILE* file, std::int64_t offset, int count, char* buffer, int* got);
const char* db_fclose(DBFILE* file);
bool db_fisread(const DBFILE* file);
bool db_fisquery(const DBFILE* file);
const char* db_fexists(const char* path, unsigned directory, unsigned& exists);
unsigned db_fexists(const char* path, unsigned directory);
const char* db_fcdelete(const char* baseName, cachePolicy policy);
const char* db_frename(const char* from, const char* to);
const char* db_fcopy(const char* from, const char* to);
const char* db_fmkdir(const char* path);
const char* db_fcopy_dir(const char* from, const char* to, Process* session);
const char* db_fcopy_dir_contents(const char* from, const char* to);
const char* db_fdeletedir_proc(const char* path, Process* session);
const char* db_initialise(char* unused1, char* unused2);
bool db_emptyDatabase();

// A file replaced whole, so that the old or the new one is there at any
// moment: open() makes a temporary file beside it (mode 0600), the caller
// writes through file() (text mode unless binary), commit() flushes it to
// disk, renames it over the file and flushes the directory.  Without a
// successful commit the temporary file is removed and the file untouched.
class AtomicFile {
public:
    AtomicFile(const std::string& path, bool binary);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    const char* open();
    DBFILE* file() const { return file_; }
    const char* commit();

private:
    std::string path_;
    std::string temp_;
    bool binary_;
    DBFILE* file_ = nullptr;
};

// `data` written to `path` through an AtomicFile (binary).  Null or error.
const char* db_write_atomic(const std::string& path, const std::string& data);

// ---- Server files ----------------------------------------------------

const char* db_saveSettings();
const char* db_readSettings();

// Password record.  In memory: legacy bytes, digest (zero-filled after the
// digest) and salt.
extern unsigned char dbasepasswd[16];
extern unsigned char dbasepasswdhash[1000];
extern unsigned char dbasepasswdseed[32];
// Reads (read non-zero) or writes the record.  Reading a missing record:
// null, *ok 0 (no password).  Reading a record that exists but cannot be
// read: an error text, *ok 0 (the caller must refuse administrator rights).
// A good read or write: null, *ok 1.
const char* db_password_info(unsigned read, unsigned* ok, unsigned* legacy);
// Makes a new salt and the digest of the password keyed with it into
// dbasepasswdseed / dbasepasswdhash, drawing again until neither holds a
// zero byte, so the record reads back as it was written.  Null or error.
const char* db_make_password_digest(const std::string& password);
// The HMAC-SHA1 digest of the password keyed with the 32-byte salt.
std::string db_password_digest(const std::string& password, const unsigned char* salt);

const char* db_exclusive_attempt(const char* host, int port);
const char* db_exclusive_write(const char* host, int port);
const char* db_exclusive_quit();
bool anotherServerRunningAt(const char* host, int port);

// Counter file basePath + "dt" (policy 2).  increment > 0 draws (the number
// before the increment comes back in *number), 0 only reads, -1 stores
// *number (never lowering the stored value).  The caller holds the
// counter's named lock.  A stored value that does not parse is an error.
const char* db_fget_next_locked_number(const char* basePath, const char* word1, const char* word2,
                                       const char* word3, int increment, const char* valueToken,
                                       const char* altToken, int* number, Process* session);

// ---- Index files -----------------------------------------------------

enum dbi_list { dbi_names = 0, dbi_numbers = 1, dbi_map = 2 };

struct indexCache {
    const char* path = nullptr;  // pooled path of the current copy
    char* text = nullptr;        // the file's text, or none
    long length = 0;
    long capacity = 0;
    bool loaded = false;
    long cursor = -1;    // current entry line, -1 before any
    std::string name;    // current entry's name
    std::string number;  // current entry's 7-character number
    int nextNumber = 0;
    unsigned flags = 0;
    unsigned timeStamp = 0;
    bool headerValid = false;  // the header line parsed
};

// Test seam: called at each step of an index rewrite (0 before the new
// copy, 1 after it is on disk, 2 after the backup link, 3 after the
// backup rename, 4 after the new copy became current).  Null in the server.
extern void (*db_index_write_hook)(int step);

const char* db_get_index_file(const char* directory, const char* indexName,
                              const char* unused = nullptr);
const char* db_index_list(const char* directory, const char* indexName, void (*callback)(char*),
                          SKIP_Item_* list, dbi_list mode);
// The same walk into a plain map (count or name -> name or number).
const char* db_index_list(const char* directory, const char* indexName,
                          std::map<std::string, std::string>& out, dbi_list mode);
const char* db_index_get(const char* directory, const char* indexName, const char* name,
                         const char* number, char** out);
const char* db_index_create(const char* directory, const char* indexName, const char* name,
                            char** outNumber);
const char* db_index_rename_entry(const char* directory, const char* indexName, const char* oldName,
                                  const char* newName);
// With a session, a data file that another session's transaction holds (its
// lock or a staged copy) is left where it is, as a purge that failed.
const char* db_index_delete(const char* directory, const char* indexName,
                            const std::set<std::string>& names, const char* dataPrefix,
                            Process* session = nullptr);
const char* db_index_set_dirty(const char* pathPrefix);
const char* db_write_index_file();

void setupEntries(indexCache* index);
bool getNextEntry(indexCache* index, bool skipLine);
unsigned setHeaderFlag(unsigned word, int keep, int set);
void disposeIndexContents(indexCache* index);

}  // namespace KorvadProtocol

// Forwarders for callers outside the namespace.
using KorvadProtocol::db_fclose;
using KorvadProtocol::db_fcopen_proc;
using KorvadProtocol::db_fcopy;
using KorvadProtocol::db_fexists;
using KorvadProtocol::db_fmkdir;
using KorvadProtocol::db_fread;
using KorvadProtocol::db_fwrite;
using KorvadProtocol::db_open_query;
using KorvadProtocol::db_sys_file_open;

#endif
