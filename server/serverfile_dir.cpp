// File requests by name: delete, existence, copy, rename, directories,
// new numbers, item versions, tree jobs in a child, and module listings.
#include "server/serverfile_dir.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/ItemVersion.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/readgate.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/protoper.h"
#include "server/serverfile.h"
#include "server/serverfile_codepage.h"
#include "server/slice_budget.h"

namespace KorvadProtocol {

namespace {

void releaseText(const char* text)
{
    if (text && Str_PoolCount(text) > 0) Str_Destroy(text);
}

const char* argumentError(dbp_packet* request, Process* session)
{
    return serv_dir_fatal(request, session, String_Protocol_Argument_Error.text);
}

// A success reply without arguments.
const char* done(dbp_packet* request, Process* session)
{
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

// A path argument through the path check.  On refusal the error reply has
// gone out, *result holds its outcome and the answer is false.
bool checkedPath(dbp_packet* request, Process* session, unsigned i, bool allowEmpty,
                 std::string& normalised, std::string& full, const char** result)
{
    if (const char* refused =
            serv_client_path(serv_stringArg(request, i), normalised, full, allowEmpty)) {
        *result = serv_dir_operationError(request, session, refused);
        return false;
    }
    return true;
}

// The argument kinds and the path of argument 0.  False when the request
// has been answered already (*result).
bool pathRequest(dbp_packet* request, Process* session, const char* kinds, bool allowEmpty,
                 std::string& name, std::string& full, const char** result)
{
    if (!serv_dir_argsAre(request, kinds)) {
        *result = argumentError(request, session);
        return false;
    }
    return checkedPath(request, session, 0, allowEmpty, name, full, result);
}

const char* integerReply(dbp_packet* request, Process* session, int value)
{
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply && !dbp_addIntegerArg(reply, value)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return serv_dir_reply(request, session, reply);
}

// A copy that a request changes by its own name (base name + "c", "n" or
// "b") is guarded by its base name's lock, as a staged write of the file
// is: taken here without waiting (another session's hold refuses the
// request) and given back when the request is done.  A new copy that
// another session's open transaction staged is never changed.
class CopyGuard {
public:
    explicit CopyGuard(Process* owner) : session(owner) {}
    ~CopyGuard()
    {
        for (const std::string& lock : held) {
            serv_removeLock(session, lock.c_str(), QR_EXCLUSIVE, 1);
            db_cache_share_lock(session, lock.c_str());
        }
    }
    CopyGuard(const CopyGuard&) = delete;
    CopyGuard& operator=(const CopyGuard&) = delete;

    // Null, or why the file must not be changed.
    const char* take(const std::string& normalised, bool tree = false)
    {
        if (const char* refused = db_staged_copy_refused(session, normalised, tree)) return refused;
        if (!db_is_copy_name(normalised)) return nullptr;
        const std::string lock = db_copy_lock_name(normalised);
        bool granted = false;
        if (const char* failed = serv_tryAddLock(session, lock.c_str(), QR_EXCLUSIVE, granted))
            return failed;
        if (!granted) return String_Copy_Locked.text;
        held.push_back(lock);
        return nullptr;
    }

private:
    Process* session;
    std::vector<std::string> held;
};

// Whether a request on the whole tree (normalised; "" the data directory)
// would delete or move the relational store's files, or, copying the tree
// from copyFrom (a full path), write over them: the server holds them open.
bool reachesStore(const std::string& tree, const std::string& copyFrom = std::string())
{
    const std::string store = serv_relational_store_name();
    if (!tree.empty() && store.compare(0, tree.size() + 1, tree + "/") != 0) return false;
    const std::string::size_type slash = store.rfind('/');
    const std::string leaf = store.substr(slash + 1);
    const std::string dir =
        copyFrom.empty() ? std::string(db_data_dir ? db_data_dir : "") + store.substr(0, slash)
                         : copyFrom + store.substr(tree.size(), slash - tree.size());
    bool found = false;
    if (DIR* listing = sys_unix_opendir(dir.c_str())) {
        while (struct dirent* entry = sys_unix_readdir(listing))
            if (std::strncmp(entry->d_name, leaf.c_str(), leaf.size()) == 0) found = true;
        sys_unix_closedir(listing);
    }
    return found;
}

// ---- simple requests --------------------------------------------------------

const char* fileDelete(dbp_packet* request, Process* session)
{
    std::string name, full;
    const char* result = nullptr;
    if (!pathRequest(request, session, "SI", false, name, full, &result)) return result;
    const int policy = serv_intArg(request, 1);
    if (policy == DB_POLICY_DIRECT && serv_is_version_file(name))
        return serv_dir_operationError(request, session, String_Server_File_Refused.text);
    // Not while a listing reads the directory.
    if (db_gate_change_waits(session, db_gate_directory_of(name))) return nullptr;
    // By the base name the delete reaches its current and backup copies:
    // guarded as a delete of the current copy by its own name is.
    CopyGuard guard(session);
    const std::string target = policy == DB_POLICY_DIRECT ? name : name + DB_current_suffix;
    if (const char* refused = guard.take(target))
        return serv_dir_operationError(request, session, refused);
    if (const char* failed = db_fcdelete(full.c_str(), policy))
        return serv_dir_operationError(request, session, failed);
    return done(request, session);
}

const char* fileExists(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SI")) return argumentError(request, session);
    std::string name, full;
    const char* failed = serv_client_path(serv_stringArg(request, 0), name, full, true);
    // Not while a commit's renames of its directory are under way.
    if (!failed && db_gate_reader_waits(session, db_gate_directory_of(name))) return nullptr;
    unsigned kind = 0;
    if (!failed)
        failed = db_fexists(full.c_str(), static_cast<unsigned>(serv_intArg(request, 1)), kind);
    if (failed) {
        const std::string text = std::string(failed) + ": " + serv_stringArg(request, 0);
        releaseText(failed);
        return serv_dir_operationError(request, session, Str_Save_Ex(nullptr, text.c_str()));
    }
    return integerReply(request, session, static_cast<int>(kind));
}

// Copy and Rename: two paths, one operation.
const char* twoPaths(dbp_packet* request, Process* session,
                     const char* (*operation)(const char*, const char*))
{
    if (!serv_dir_argsAre(request, "SS")) return argumentError(request, session);
    std::string fromName, from, toName, to;
    const char* result = nullptr;
    if (!checkedPath(request, session, 0, false, fromName, from, &result) ||
        !checkedPath(request, session, 1, false, toName, to, &result))
        return result;
    const bool rename = operation == db_frename;
    // An item's version file is neither written over nor taken away.
    if (serv_is_version_file(toName) || (rename && serv_is_version_file(fromName)))
        return serv_dir_operationError(request, session, String_Server_File_Refused.text);
    // Not while a listing reads a directory whose entries change.
    if ((rename && db_gate_change_waits(session, db_gate_directory_of(fromName))) ||
        db_gate_change_waits(session, db_gate_directory_of(toName)))
        return nullptr;
    // A rename takes the source away too (a directory with what is in it).
    CopyGuard guard(session);
    const char* refused = rename ? guard.take(fromName, true) : nullptr;
    if (!refused) refused = guard.take(toName, rename);
    // A renamed tree neither takes the store away nor brings one in.
    if (!refused && rename && (reachesStore(fromName) || reachesStore(toName, from)))
        refused = String_Server_File_Refused.text;
    if (refused) return serv_dir_operationError(request, session, refused);
    if (const char* failed = operation(from.c_str(), to.c_str()))
        return serv_dir_operationError(request, session, failed);
    return done(request, session);
}

const char* dirCreate(dbp_packet* request, Process* session)
{
    std::string name, full;
    const char* result = nullptr;
    if (!pathRequest(request, session, "S", false, name, full, &result)) return result;
    // A directory in the version file's place would leave the item unversioned.
    if (serv_is_version_file(name))
        return serv_dir_operationError(request, session, String_Server_File_Refused.text);
    if (db_gate_change_waits(session, db_gate_directory_of(name))) return nullptr;
    if (const char* failed = db_fmkdir(full.c_str()))
        return serv_dir_operationError(request, session, failed);
    return done(request, session);
}

// A Directory List under way: the directory is read and the reply built
// in slices, the request parked between them.
struct DirListing : SlicedRequest {
    DIR* dir = nullptr;
    GateId gate = 0;   // while the directory is read, its changes wait
    bool top = false;  // the data directory itself: the server's own files are left out
    // The names read, each with its NUL, one after the other: no allocation
    // per name, and the reply takes them in one block of its own.
    std::string names;
    std::vector<size_t> starts;
    dbp_packet* reply = nullptr;
    size_t added = 0;
    bool failed = false;  // the reply could not be built

    ~DirListing() override
    {
        if (dir) sys_unix_closedir(dir);
        db_gate_listing_end(gate);
        dbp_destroyPacket(reply);
    }
    // Goes on for the budget; true once the reply is complete.
    bool some(dbp_packet* request, SliceBudget& budget)
    {
        while (dir) {
            struct dirent* entry = sys_unix_readdir(dir);
            if (!entry) {
                sys_unix_closedir(dir);
                dir = nullptr;
                db_gate_listing_end(gate);
                gate = 0;
                break;
            }
            // Nor the temporaries of the server's writes under way (a commit's
            // version file waits for its flush as one).
            if ((!top || !db_is_server_path(std::string("/") + entry->d_name)) &&
                !db_is_temporary_leaf(entry->d_name)) {
                starts.push_back(names.size());
                names.append(entry->d_name, std::strlen(entry->d_name) + 1);
            }
            if (budget.over()) return false;
        }
        if (!reply && !failed) {
            reply = dbp_successPacket(request, static_cast<unsigned>(starts.size()));
            failed = !reply || !dbp_reserveText(reply, names.size());
        }
        for (; !failed && added < starts.size(); ++added) {
            if (budget.over()) return false;
            if (!dbp_addStringArg(reply, names.data() + starts[added])) failed = true;
        }
        return true;
    }
};

const char* dirList(dbp_packet* request, Process* session)
{
    DirListing* listing = session->deferredKind == DeferredListing
                              ? dynamic_cast<DirListing*>(session->sliced.get())
                              : nullptr;
    if (!listing) {
        std::string name, full;
        const char* result = nullptr;
        if (!pathRequest(request, session, "S", true, name, full, &result)) return result;
        slasher(full);
        // Not while a commit's renames are under way there.
        const GateId gate = db_gate_listing_begin(session, name, false);
        if (!gate) return nullptr;
        auto made = std::make_unique<DirListing>();
        made->gate = gate;
        made->top = name.empty();
        made->dir = sys_unix_opendir(full.c_str());
        listing = made.get();
        session->sliced = std::move(made);
    }
    SliceBudget budget = listingBudget();
    if (!listing->some(request, budget)) {
        // The rest in a later pass, after the other sessions.
        session->deferredKind = DeferredListing;
        session->state = PROC_RUNNING;
        return nullptr;
    }
    dbp_packet* reply = nullptr;
    if (!listing->failed) std::swap(reply, listing->reply);
    session->deferredKind = DeferredNone;
    session->sliced.reset();
    return serv_dir_reply(request, session, reply);
}

const char* newIndex(dbp_packet* request, Process* session)
{
    std::string name, full;
    const char* result = nullptr;
    if (!pathRequest(request, session, "S", false, name, full, &result)) return result;
    // The number's file is made beside the others.
    if (db_gate_change_waits(session, db_gate_directory_of(name))) return nullptr;
    const int number = sys_unix_get_newIndex(full.c_str());
    if (number == 0) return serv_dir_fatal(request, session, String_New_Index_Failed.text);
    return integerReply(request, session, number);
}

const char* dirVersion(dbp_packet* request, Process* session)
{
    std::string name, full;
    const char* result = nullptr;
    if (!pathRequest(request, session, "S", true, name, full, &result)) return result;
    if (db_gate_reader_waits(session, name)) return nullptr;
    ItemVersion version(name.c_str());
    // A damaged file is answered by its rebuilt version, saved now (with its
    // log line) so that every reader sees the same one; a file that cannot
    // be opened at all must not be answered as a fresh item.
    if (version.rebuilt())
        releaseText(version.save());
    else if (!version.getLoadError().empty())
        return serv_dir_operationError(request, session,
                                       Str_Save_Ex(nullptr, version.getLoadError().c_str()));
    // A commit's bump is answered once its renames have ended.
    db_gate_published_version(name, version);
    std::string text;
    const char* failed = nullptr;
    {
        TokenWriter writer(text);
        failed = version.save(writer);
        const char* closed = writer.close();
        if (!failed) failed = closed;
    }
    if (failed) return serv_dir_fatal(request, session, failed);
    return serv_dir_textReply(request, session, text.c_str());
}

// ---- tree jobs in a child ---------------------------------------------------

// True when `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer)
{
    if (outer.empty()) return true;  // the data directory holds everything
    return inner == outer ||
           (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
            (outer.back() == '/' || inner[outer.size()] == '/'));
}

// Where a full path really leads: its nearest existing ancestor resolved,
// and the rest of the path as written.
std::string realLocation(const std::string& full)
{
    std::string head = full;
    std::string tail;
    while (!head.empty()) {
        if (char* real = ::realpath(head.c_str(), nullptr)) {
            std::string resolved = real;
            std::free(real);
            return resolved + tail;
        }
        const size_t slash = head.rfind('/');
        if (slash == std::string::npos) break;
        tail = head.substr(slash) + tail;
        head.erase(slash);
    }
    return full;
}

const char* childJob(dbp_packet* request, Process* session, bool copy)
{
    if (session->deferredKind == DeferredChildJob) {
        // Second run: the job has ended and the parked reply (success, or the
        // failure that replaced it) is the answer.
        dbp_packet* reply = session->parkedReply;
        session->parkedReply = nullptr;
        db_gate_tree_job_end(session);
        session->deferredKind = DeferredNone;
        session->deferredData.clear();
        if (!reply) return serv_dir_operationError(request, session, String_Database_Error.text);
        return serverReturnPacket(reply, request->packetClass, request->packetType, nullptr,
                                  nullptr, 0, session);
    }
    if (!serv_dir_argsAre(request, copy ? "SS" : "S")) return argumentError(request, session);
    if (session->deferredKind != DeferredNone)
        return serv_dir_operationError(request, session, String_Job_Busy.text);

    std::string fromName, from, toName, to;
    const char* result = nullptr;
    for (unsigned i = 0; i < (copy ? 2u : 1u); ++i) {
        if (!*serv_stringArg(request, i))
            return serv_dir_operationError(request, session, Error_Null_Directory_Name.text);
    }
    if (!checkedPath(request, session, 0, true, fromName, from, &result)) return result;
    if (copy && !checkedPath(request, session, 1, true, toName, to, &result)) return result;
    if (fromName.empty() && !copy)
        return serv_dir_operationError(request, session, String_Delete_Data_Directory.text);
    // Nor does a tree job make or delete an item's version file by its name.
    if (serv_is_version_file(copy ? toName : fromName))
        return serv_dir_operationError(request, session, String_Server_File_Refused.text);
    // A tree job never deletes or overwrites another transaction's new copy.
    if (const char* refused = db_staged_copy_refused(session, copy ? toName : fromName, true))
        return serv_dir_operationError(request, session, refused);
    // Nor does it delete the relational store or copy files over it.
    if (copy ? reachesStore(toName, from) : reachesStore(fromName))
        return serv_dir_operationError(request, session, String_Server_File_Refused.text);
    // A target inside the source would be copied into itself again and
    // again; a link on the way must not hide that.
    if (copy && (within(toName, fromName) || within(realLocation(to), realLocation(from))))
        return serv_dir_operationError(request, session, String_Copy_Into_Itself.text);

    // Nor while a listing reads the tree or the directory that holds it.
    const std::string& tree = copy ? toName : fromName;
    if (db_gate_change_waits(session, db_gate_directory_of(tree)) ||
        db_gate_change_waits(session, tree, true))
        return nullptr;

    session->deferredKind = DeferredChildJob;
    session->deferredData.clear();
    session->deferredData.jobStatus = ChildJobNone;
    dbp_packet* prepared = dbp_successPacket(request, 0);
    if (!prepared) {
        session->deferredKind = DeferredNone;
        return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
    }
    dbp_destroyPacket(session->parkedReply);
    session->parkedReply = prepared;
    const char* failed = copy ? db_fcopy_dir(from.c_str(), to.c_str(), session)
                              : db_fdeletedir_proc(from.c_str(), session);
    if (failed) {
        dbp_destroyPacket(session->parkedReply);
        session->parkedReply = nullptr;
        session->deferredKind = DeferredNone;
        session->deferredData.clear();
        return serv_dir_operationError(request, session, failed);
    }
    session->deferredData.jobStatus = ChildJobRunning;
    session->state = PROC_WAIT_CHILD;
    // Listings of the tree wait for the job: it changes them as it goes.
    db_gate_tree_job_begin(session, tree);
    return nullptr;
}

// ---- module listing ---------------------------------------------------------

// Module numbers from names "m<number>.mod".
std::string moduleNumber(const std::string& name)
{
    const size_t prefix = std::strlen(DB_module_prefix);
    const size_t suffix = std::strlen(DB_module_ext) + 1;
    if (name.size() < prefix + suffix) return std::string();
    return name.substr(prefix, name.size() - prefix - suffix);
}

const char* indexList(dbp_packet* request, Process* session)
{
    std::string name, full;
    const char* result = nullptr;
    if (!pathRequest(request, session, "SI", true, name, full, &result)) return result;
    std::list<std::string> names;
    findDataDirectories((full + "/").c_str(), names, serv_intArg(request, 1));

    // Pages of at most one chunk: every page but the last goes out at once
    // as a reply to the same request.
    std::vector<std::vector<std::string>> pages(1);
    int size = dbp_integerArgSize(0);
    for (const std::string& entry : names) {
        std::string number = moduleNumber(entry);
        const int add = dbp_stringArgSize(static_cast<int>(number.size()));
        if (size + add > DBP_CHUNK_SIZE && !pages.back().empty()) {
            pages.emplace_back();
            size = dbp_integerArgSize(0);
        }
        size += add;
        pages.back().push_back(std::move(number));
    }
    for (size_t p = 0; p < pages.size(); ++p) {
        const bool last = p + 1 == pages.size();
        dbp_packet* reply = dbp_successPacket(request, static_cast<unsigned>(pages[p].size() + 1));
        bool built = reply && dbp_addIntegerArg(reply, last ? 1 : 0);
        for (const std::string& number : pages[p])
            built = built && dbp_addStringArg(reply, number.c_str());
        if (!built) {
            dbp_destroyPacket(reply);
            return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
        }
        if (last) return serv_dir_reply(request, session, reply);
        // A send failure moves the session into the reconnect wait; the
        // pages are still cached, so that a reconnect resends them all.
        if (const char* fatalText = serv_dir_reply(request, session, reply)) return fatalText;
    }
    return nullptr;
}

}  // namespace

// ---- shared outcomes ---------------------------------------------------------

const char* serv_stringArg(const dbp_packet* request, unsigned i)
{
    const dbp_arg* arg = dbp_getArg(request, i);
    return arg && arg->kind == 'S' && arg->value.string ? arg->value.string : "";
}

int serv_intArg(const dbp_packet* request, unsigned i)
{
    int value = 0;
    dbp_getIntegerArg(request, i, &value);
    return value;
}

bool serv_dir_argsAre(const dbp_packet* request, const char* kinds)
{
    const unsigned n = static_cast<unsigned>(std::strlen(kinds));
    if (!request || request->argCount != n || request->argsAdded != n) return false;
    for (unsigned i = 0; i < n; ++i) {
        const dbp_arg* arg = dbp_getArg(request, i);
        if (!arg || arg->kind != kinds[i] || (arg->kind == 'S' && !arg->value.string)) return false;
    }
    return true;
}

const char* serv_dir_reply(dbp_packet* request, Process* session, dbp_packet* reply)
{
    if (!reply) return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
    return serverReturnPacket(reply, request->packetClass, request->packetType, nullptr, nullptr, 0,
                              session);
}

const char* serv_dir_textReply(dbp_packet* request, Process* session, const char* text)
{
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply && !dbp_addStringArg(reply, text ? text : "")) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return serv_dir_reply(request, session, reply);
}

const char* serv_dir_operationError(dbp_packet* request, Process* session, const char* text)
{
    const char* result =
        serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr,
                           text ? text : String_Database_Error.text, 1, session);
    releaseText(text);
    return result;
}

const char* serv_dir_fatal(dbp_packet* request, Process* session, const char* text)
{
    return serverReturnPacket(nullptr, request->packetClass, request->packetType,
                              text ? text : String_Protocol_Error.text, nullptr, 1, session);
}

// ---- entry points ------------------------------------------------------------

int findDataDirectories(const char* directory, std::list<std::string>& names,
                        int searchSubdirectories)
{
    if (!directory) return 0;
    std::string pattern = std::string(directory) + DB_module_prefix + "*." + DB_module_ext;
    int found = sys_unix_file_count(pattern, names);
    if (!searchSubdirectories) return found;
    static const char* const hashed[] = {"00", "10", "20", "30", "40", "50", "60", "70",
                                         "80", "90", "a0", "b0", "c0", "d0", "e0", "f0"};
    for (const char* sub : hashed) {
        const std::string path = std::string(directory) + sub;
        struct stat st;
        // A link is not searched: it could lead out of the data directory.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        found += findDataDirectories((path + "/").c_str(), names, searchSubdirectories);
    }
    return found;
}

const char* serverProcessFileDirPacket(dbp_packet* request, Process* session, bool* handled)
{
    *handled = true;
    switch (request->packetType) {
    case 'D': return fileDelete(request, session);
    case 'E': return fileExists(request, session);
    case 'K': return twoPaths(request, session, db_fcopy);
    case 'N': return twoPaths(request, session, db_frename);
    case 'M': return dirCreate(request, session);
    case 'H': return dirList(request, session);
    case 'I': return newIndex(request, session);
    case 'V': return dirVersion(request, session);
    case 'G': return childJob(request, session, true);
    case 'X': return childJob(request, session, false);
    case 'Y': return indexList(request, session);
    case 'P': return serverProcessCodepagePacket(request, session);
    default: *handled = false; return nullptr;
    }
}

}  // namespace KorvadProtocol
