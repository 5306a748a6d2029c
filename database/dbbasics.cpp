// Names of the data directory and the path helper.
#include "database/dbbasics.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

// Set it without a trailing slash: db_client_full_path appends names that start with "/", and
// db_relative_name expects a "/" right after this text. A null is treated as empty.
const char* db_data_dir = "";
const char* db_archive_data_dir = nullptr;

// The texts are constant but the pointers are not, so an assignment to one changes the name for
// everything that reads it afterwards.
const char* DB_current_suffix = "c";
const char* DB_new_suffix = "n";
const char* DB_backup_suffix = "b";

// The extensions carry no dot, so whoever builds a file name has to add it.
const char* DB_data_ext = "dt";
const char* DB_index_ext = "ix";
const char* DB_lock_ext = "lck";
const char* DB_text_ext = "txt";
const char* DB_settings_file = "server_settings";
// This name, DB_settings_file and DB_serv_file are the ones db_is_server_record recognises;
// renaming one changes that test too.
const char* DB_data_file = "dbdata";
const char* DB_serv_file = "servdata";
const char* DB_lock_file = "lock";
const char* DB_tree_file = "treedata";
const char* DB_absno_file = "absno";
const char* DB_version_file = "version";
const char* DB_module_prefix = "m";
const char* DB_module_ext = "mod";
const char* DB_v6data_file = "v6data";
const char* DB_relational_store_dir = "relData";
const char* DB_relational_store_file = "store.rdb";
const char* DB_mvx_valid_id_file = "mvx_valid_id";
const char* DB_mvx_registered_file = "mvx_registered";
const char* DB_error_log_file = "error_log";

// "baseline", "module", "project" and "session" occur again among the file names below as separate
// variables, so a change here does not reach those.
const char* DB_baseline_index = "baseline";
const char* DB_layout_index = "layout";
const char* DB_partdef_index = "partdef";
const char* DB_partout_index = "partout";
const char* DB_partin_index = "partin";
const char* DB_module_index = "module";
const char* DB_option_index = "option";
const char* DB_schemes_index = "scheme";
const char* DB_project_index = "project";
const char* DB_picture_index = "picture";
const char* DB_section_index = "section";
const char* DB_session_index = "session";
const char* DB_view_index = "view";
const char* DB_ole_index = "ole";

// Prefixes are not unique: layout and lock share "l", partout and section share "t", option and
// ole share "o". A prefix alone does not tell what kind of file it marks.
const char* DB_access_prefix = "a";
const char* DB_baseline_prefix = "b";
const char* DB_deferred_prefix = "dd";
const char* DB_history_prefix = "h";
const char* DB_layout_prefix = "l";
const char* DB_partdef_prefix = "d";
const char* DB_partout_prefix = "t";
const char* DB_partin_prefix = "i";
const char* DB_lock_prefix = "l";
const char* DB_option_prefix = "o";
const char* DB_schemes_prefix = "sc";
const char* DB_picture_prefix = "pic";
const char* DB_preblack_picture_prefix = "p";
const char* DB_olebitmap_prefix = "obm";
const char* DB_preblack_olebitmap_prefix = "p";
const char* DB_project_prefix = "p";
const char* DB_session_prefix = "s";
const char* DB_section_prefix = "t";
const char* DB_view_prefix = "v";
const char* DB_ole_prefix = "o";
const char* DB_user_prefix = "u";
const char* DB_user_password_history_prefix = "w";

const char* DB_access_file = "access";
const char* DB_attr_file = "attrs";
const char* DB_baseline_file = "baseline";
const char* DB_current_dir = "current";
const char* DB_compat_file = "compat";
const char* DB_config_file = "config";
const char* DB_passwd_config_file = "passwd_config";
const char* DB_defview_file = "defview";
const char* DB_hierarchy_file = "hierarchy";
const char* DB_history_file = "history";
const char* DB_index_file = "index";
const char* DB_inlinks_file = "inlinks";
const char* DB_link_module_pairings = "linkmod_pairings";
const char* DB_module_file = "module";
const char* DB_iit_file = "indirection";
const char* DB_modattr_file = "module_attributes";
const char* DB_ole_file = "oleobjs";
const char* DB_pictures_file = "pics";
const char* DB_project_file = "project";
const char* DB_sess_file = "sess";
const char* DB_session_file = "session";
const char* DB_type_file = "types";
const char* DB_fontinfo_file = "fontinfo";
const char* DB_userlist_file = "userlist";
const char* DB_users_file = "users";
const char* DB_grouplist_file = "grouplist";
const char* DB_users_directory_read_lock_file = "usersread";
const char* DB_users_directory_write_lock_file = "userswrite";
const char* DB_triggers_file = "triggers";
const char* DB_views_file = "views";
const char* DB_copy_file = "data_to_copy";
const char* DB_signature_file = "signatures";
const char* DB_ldapconfig_file = "ldapconfig";
const char* DB_interopGUIDmap_file = "guidmap";
const char* DB_spelloptions_file = "spell_options";
const char* DB_spelldictionary_file = "spell_dictionary";
const char* DB_dictionaryoptions_file = "dictionary_options";
const char* DB_Bsdm_File = "bsdm";
const char* DB_Bsd_File = "bsd";
const char* DB_BsdRef_File = "bsdref";
const char* DB_BaselineSet = "bs";
const char* DB_Outlinks = "outlinks";
const char* DB_PartDef_dir = "PartDef";
const char* DB_rifid_file = "rifids";
const char* DB_linkdefabsno_file = "linkdef_absno";
const char* DB_attrdefabsno_file = "attrdef_absno";
const char* DB_tempabsnohi_file = "temporary_absnohi";
const char* DB_tempabsnolo_file = "temporary_absnolo";
const char* DB_users = "Users";

const char* DB_baseline_ext = "bas";
const char* DB_project_ext = "pro";
const char* DB_current_ext = "ver";
const char* DB_bsd_ext = "bsd";
const char* DB_archiveComponent_ext = "dac";

namespace KorvadProtocol {

std::map<std::string, std::string> settings;

namespace {

// Collapses runs of "/" and "/./" segments; keeps everything else.  A
// trailing "/" or "/." goes, so "/a/" and "/a" are one name.  Backslashes
// count as "/", as they do for every file operation below us.
std::string collapse(const std::string& raw)
{
    std::string name = raw;
    // With backslashes turned first, the loop below has only one separator to look for.
    for (char& c : name)
        if (c == '\\') c = '/';
    std::string out;
    out.reserve(name.size());
    std::string::size_type i = 0;
    const std::string::size_type n = name.size();
    while (i < n) {
        // Traced on "/a//./b/": the slash at 2 swallows everything up to the b at 6 and leaves one
        // "/", and the slash at 7 finds nothing after it and is dropped, giving "/a/b".
        char c = name[i];
        if (c == '/') {
            // skip further slashes and "./" segments
            std::string::size_type j = i + 1;
            for (;;) {
                if (j < n && name[j] == '/') {
                    // A dot is skipped only when a slash or the end follows, so "/.x" and "/.."
                    // keep theirs. A leading "./" with no slash before it is kept as well.
                    ++j;
                } else if (j < n && name[j] == '.' && (j + 1 == n || name[j + 1] == '/')) {
                    j += 1;
                } else {
                    break;
                }
            }
            if (j < n)
                out += '/';
            else if (out.empty() && i == 0)
                out += '/';  // the name was only slashes and dots
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    // The root becomes the empty name, so that appending it to the data directory adds no trailing
    // slash.
    if (out == "/") out.clear();
    return out;
}

}  // namespace

// Only tidies the spelling: ".." segments pass through, and refusing them is the work of
// db_confine_path.
std::string db_normalise_name(const std::string& name) { return collapse(name); }

// Returns null on success and the refusal text otherwise. The normalised argument is written only
// on success, so a refused call leaves the caller's string alone.
const char* db_confine_path(const char* relative, std::string& normalised, bool allowEmpty,
                            long length)
{
    if (!relative) return String_Bad_Path.text;
    // A negative length means NUL-terminated text. With an explicit length, a NUL inside the name
    // is copied too and then refused by the loop below, whose unsigned cast keeps bytes from 0x80
    // up from counting as control bytes where char is signed.
    const std::string name(relative,
                           length < 0 ? std::strlen(relative) : static_cast<size_t>(length));
    // Control bytes (LF among them) have no place in a name: index files
    // and log lines are line-based.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return String_Bad_Path.text;
    if (name.empty()) {
        if (!allowEmpty) return String_Bad_Path.text;
        normalised.clear();
        return nullptr;
    }
    // The leading separator is required because the full path is a plain concatenation:
    // "/srv/data" and "x" would give "/srv/datax", a name beside the directory.
    if (name[0] != '/' && name[0] != '\\') return String_Bad_Path.text;
    // Any ".." segment, wherever it stands, is refused; a backslash
    // separates segments as a slash does.
    std::string::size_type start = 0;
    // In "/a/.." the segments start at 0, 1 and 3; the last one has no separator after it, so its
    // end is the size, 5, and its two characters are compared. The step past the end then stops
    // the loop for a name that passes.
    while (start <= name.size()) {
        std::string::size_type end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        // Whole segments are compared, so "/a..b" and "/..." are accepted.
        if (end - start == 2 && name.compare(start, 2, "..") == 0) return String_Bad_Path.text;
        start = end + 1;
    }
    std::string out = collapse(name);
    // Emptiness is tested again because "/" and "/./" are not empty on entry but collapse to
    // nothing.
    if (out.empty() && !allowEmpty) return String_Bad_Path.text;
    normalised = out;
    return nullptr;
}

const char* db_client_full_path(const char* relative, std::string& full, bool allowEmpty,
                                long length)
{
    std::string normalised;
    if (const char* refused = db_confine_path(relative, normalised, allowEmpty, length))
        return refused;
    // With the data directory "/srv/data", "/a//b" becomes "/srv/data/a/b", and "/" with
    // allowEmpty gives "/srv/data" itself.
    full = std::string(db_data_dir ? db_data_dir : "") + normalised;
    return nullptr;
}

// Undoes db_client_full_path; a path outside the data directory comes back whole, and the
// directory itself gives an empty name.
std::string db_relative_name(const std::string& fullPath)
{
    const std::string dir = db_data_dir ? db_data_dir : "";
    // The character after the prefix must be a slash or the end, otherwise "/srv/database/x" would
    // count as lying under "/srv/data".
    if (!dir.empty() && fullPath.compare(0, dir.size(), dir) == 0 &&
        (fullPath.size() == dir.size() || fullPath[dir.size()] == '/'))
        return fullPath.substr(dir.size());
    return fullPath;
}

// Shared by the functions that make temporary names and the tests that recognise them. After a
// change, files left under the old prefix are no longer recognised.
const char* const DB_temporary_prefix = ".korvad-tmp-";

bool db_is_temporary_leaf(const std::string& leaf)
{
    // compare stops at the end of a shorter leaf, which then simply does not match.
    return leaf.compare(0, std::strlen(DB_temporary_prefix), DB_temporary_prefix) == 0;
}

// Checks directories as well as the last segment, so a file inside a temporary directory counts
// too. Only "/" separates segments here, so pass a normalised path.
bool db_names_temporary(const std::string& path)
{
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        // The length test passes over empty segments, such as the one before a leading slash.
        if (end > at && db_is_temporary_leaf(path.substr(at, end - at))) return true;
        at = end + 1;
    }
    return false;
}

namespace {
std::string directoryPart(const std::string& path)
{
    // The slash stays on the result, so a leaf can be appended directly: "/a/b" gives "/a/", and
    // "b" gives an empty text.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

std::string db_temporary_beside(const std::string& path, const char* kind)
{
    // One atomic counter serves all calls in the process, so concurrent callers get different
    // numbers, and the process id separates processes. For "/d/x", kind "k" and process 42, the
    // first call gives "/d/.korvad-tmp-k-42-1". No file is created here.
    static std::atomic<unsigned long long> counter{0};
    return directoryPart(path) + DB_temporary_prefix + kind + "-" +
           std::to_string(static_cast<long>(::getpid())) + "-" + std::to_string(++counter);
}

std::string db_temporary_template(const std::string& path, const char* kind)
{
    // The six X characters are the ending that mkstemp replaces, so nothing may be appended after
    // them.
    return directoryPart(path) + DB_temporary_prefix + kind + ".XXXXXX";
}

std::string db_restore_temporary_name(long pid, unsigned long long entry)
{
    // Gives a bare leaf with no directory. The process id is an argument, so the name can be
    // worked out for a process other than the caller: 42 and entry 3 give
    // ".korvad-tmp-unzip-42-3".
    return std::string(DB_temporary_prefix) + "unzip-" + std::to_string(pid) + "-" +
           std::to_string(entry);
}

bool db_is_server_record(const std::string& leaf)
{
    if (leaf.find('/') != std::string::npos) return false;
    // Everything from the first dot on is ignored, so "dbdata", "dbdata.dt" and "dbdata.c.dt" all
    // match, while "dbdata2" does not because the whole stem is compared.
    const std::string stem = leaf.substr(0, leaf.find('.'));
    for (const char* name : {DB_data_file, DB_settings_file, DB_serv_file})
        if (stem == name) return true;
    return false;
}

}  // namespace KorvadProtocol
