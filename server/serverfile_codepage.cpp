// Codepage conversion of file names: the listing of "/conf/" and the
// renaming to the names the client sends back.
#include "server/serverfile_codepage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/buffer.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/korvad_options.h"
#include "server/protoper.h"
#include "server/serverfile.h"
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

namespace {

const char* const convertedTree = "/conf/";
const char* const listedFormatText = "9";
const char* const renamedFormatText = "8";
// Renaming time in one pass of the loop, before the other sessions are
// served again.
const long long renamingSliceMicroseconds = 20000;

std::string dataDirectory() { return db_data_dir ? db_data_dir : ""; }

const char* pooled(const std::string& text) { return Str_Save_Ex(nullptr, text.c_str()); }

// A new name must stay a plain entry of its own directory.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name.find_first_of("/\\") == std::string::npos &&
           name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// The entries of a directory now, without "." and "..".
std::vector<std::string> entriesOf(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = sys_unix_opendir(path.c_str())) {
        while (struct dirent* entry = sys_unix_readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        sys_unix_closedir(dir);
    }
    return names;
}

// rename(2) that refuses to replace an existing entry.  Where the file
// system cannot promise that, the target is looked at first (the server is
// the only writer of the data directory).
const char* renameNoReplace(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return nullptr;
    if (errno != EINVAL && errno != ENOSYS) return sys_unix_err_mess();
#endif
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return sys_unix_err_mess();
    }
    return db_frename(from.c_str(), to.c_str());
}

// One file handled: counted, and about once a second the client hears how
// far the renaming has gone.
const char* countHandled(Process* session, dbp_packet* request)
{
    CodepageState& state = codepageState();
    ++state.renamed;
    const long now = static_cast<long>(std::time(nullptr));
    if (!session || now == state.lastProgress) return nullptr;
    state.lastProgress = now;
    dbp_packet* progress = dbp_returnPacket('A', 'S', 'F', 'P', 0, 0, 1);
    if (!progress || !dbp_addIntegerArg(progress, state.renamed)) {
        dbp_destroyPacket(progress);
        return String_Protocol_Argument_Error.text;
    }
    // A lost progress reply is no reason to stop: the final reply is kept
    // in the reply cache and reaches the client after a reconnect.
    if (session->stream) {
        db_server_sendPacket(progress, session);
        // The request runs again for the next slice: it acknowledges the
        // progress reply, so that it is not taken for a stale one.
        if (request) ++request->ack;
    }
    dbp_destroyPacket(progress);
    return nullptr;
}

}  // namespace

CodepageState& codepageState()
{
    static CodepageState state;
    return state;
}

int listCodepageNames(CodepageTable& table, CodepageDirectories& directories,
                      const char* relativeDirectory, int& listed)
{
    const std::string relative = relativeDirectory ? relativeDirectory : "";
    std::string pattern = dataDirectory() + relative + "*";
    std::list<std::string> entries;
    sys_unix_file_count(pattern, entries);
    entries.remove(".");
    entries.remove("..");
    for (const std::string& entry : entries) {
        // Links are not followed: one could lead out of the data directory.
        struct stat st;
        const std::string path = dataDirectory() + relative + entry;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            listCodepageNames(table, directories, (relative + entry + "/").c_str(), listed);
    }
    if (entries.empty()) return listed;
    directories.push_back(DirectoryContents{relative, entries});
    for (const std::string& entry : entries) {
        table[entry].clear();
        ++listed;
    }
    return listed;
}

const char* planDirectoryRenames(const std::string& directory, const std::list<std::string>& files,
                                 const CodepageTable& table,
                                 const std::vector<std::string>& present,
                                 std::vector<CodepageStep>& steps, int& kept)
{
    steps.clear();
    kept = 0;
    // Views into `files`, `present` and the table, which stay put while
    // planning: hashing them costs no copies.
    struct Move {
        std::string_view name;    // what the file is called now
        std::string_view target;  // what it is to be called
    };
    static const size_t keeps = static_cast<size_t>(-1);
    std::vector<Move> moves;
    std::unordered_map<std::string_view, size_t> listed;  // name -> its move, or keeps
    std::unordered_set<std::string_view> finalNames;
    listed.reserve(files.size());
    finalNames.reserve(files.size());
    std::string text;
    for (const std::string& file : files) {
        const auto found = table.find(file);
        static const std::string none;
        const std::string& target = found == table.end() ? none : found->second;
        if (!plainName(target)) {
            StringSprl(text, String_Codepage_Bad_Name__s.text, target.c_str());
            return pooled(text);
        }
        if (!finalNames.insert(target).second) {
            StringSprl(text, String_Codepage_Collision__s_s.text, directory.c_str(),
                       target.c_str());
            return pooled(text);
        }
        if (target == file) {
            ++kept;
            listed.emplace(file, keeps);
        } else {
            listed.emplace(file, moves.size());
            moves.push_back(Move{file, target});
        }
    }
    const std::unordered_set<std::string_view> existing(present.begin(), present.end());
    for (const Move& move : moves) {
        // A name not being renamed away that is there already (an entry made
        // after the listing) would be replaced.
        if (!listed.count(move.target) && existing.count(move.target)) {
            kept = 0;
            StringSprl(text, String_Codepage_Target_Exists__s.text,
                       (directory + std::string(move.target)).c_str());
            return pooled(text);
        }
    }

    // A file can move once no other file that is still to move holds its
    // new name.  New names are unique, so each file waits for one other at
    // most and is waited for by one at most: the waits form chains, renamed
    // from their far end, and cycles, whose first file first steps aside to
    // a temporary name.  Each file is walked over once.
    enum Mark : char { Waiting, OnPath, Moved };
    std::vector<Mark> mark(moves.size(), Waiting);
    std::vector<size_t> path;
    std::list<std::string> temporaries;
    int temporaryNumber = 0;
    steps.reserve(moves.size());
    for (size_t first = 0; first < moves.size(); ++first) {
        if (mark[first] != Waiting) continue;
        path.assign(1, first);
        mark[first] = OnPath;
        bool cycle = false;
        for (;;) {
            const auto blocking = listed.find(moves[path.back()].target);
            if (blocking == listed.end() || blocking->second == keeps ||
                mark[blocking->second] == Moved)
                break;
            if (mark[blocking->second] == OnPath) {  // back at `first`
                cycle = true;
                break;
            }
            mark[blocking->second] = OnPath;
            path.push_back(blocking->second);
        }
        if (cycle) {
            std::string temporary;
            do {
                temporary = "~korva-codepage-" + std::to_string(++temporaryNumber);
            } while (existing.count(temporary) || listed.count(temporary) ||
                     finalNames.count(temporary));
            temporaries.push_back(temporary);
            steps.push_back(CodepageStep{std::string(moves[first].name), temporary, true});
            moves[first].name = temporaries.back();
        }
        for (size_t k = path.size(); k-- > 0;) {
            const Move& move = moves[path[k]];
            steps.push_back(CodepageStep{std::string(move.name), std::string(move.target), false});
            mark[path[k]] = Moved;
        }
    }
    return nullptr;
}

const char* beginRenaming(const CodepageTable& table, CodepageDirectories& directories,
                          CodepageRun& run)
{
    run = CodepageRun();
    CodepageState& state = codepageState();
    if (state.lastProgress < 0) state.lastProgress = static_cast<long>(std::time(nullptr));
    const std::string dataDir = dataDirectory();

    // Every directory is planned before the first rename: a refused name
    // leaves the whole subtree as it was.
    for (const DirectoryContents& contents : directories) {
        std::vector<CodepageStep> steps;
        int kept = 0;
        const std::vector<std::string> present = entriesOf(dataDir + contents.directory);
        if (const char* refused = planDirectoryRenames(contents.directory, contents.files, table,
                                                       present, steps, kept)) {
            run = CodepageRun();
            return refused;
        }
        run.plans.push_back(std::move(steps));
        run.kept.push_back(kept);
    }
    run.directories = &directories;
    run.directory = directories.begin();
    run.active = true;
    return nullptr;
}

const char* continueRenaming(CodepageRun& run, Process* session, dbp_packet* request,
                             long long budgetMicroseconds, bool& finished)
{
    finished = false;
    if (!run.active || !run.directories) {
        finished = true;
        return nullptr;
    }
    typedef std::chrono::steady_clock Clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(budgetMicroseconds);
    const std::string dataDir = dataDirectory();
    int renamedNow = 0;
    while (run.directory != run.directories->end()) {
        DirectoryContents& contents = *run.directory;
        const std::vector<CodepageStep>& steps = run.plans[run.index];
        if (!run.started) {
            for (int i = 0; i < run.kept[run.index]; ++i) {
                if (const char* failed = countHandled(session, request)) {
                    run.active = false;
                    return failed;
                }
            }
            // Where each name is in the list, so that a handled name is
            // taken out without a search.
            run.positions.clear();
            for (auto it = contents.files.begin(); it != contents.files.end(); ++it)
                run.positions.emplace(*it, it);
            run.started = true;
        }
        while (run.step < steps.size()) {
            if (budgetMicroseconds >= 0 && renamedNow > 0 && Clock::now() >= deadline)
                return nullptr;  // the rest in a later slice
            const CodepageStep& step = steps[run.step++];
            ++renamedNow;
            const std::string fromName = contents.directory + step.from;
            const std::string toName = contents.directory + step.to;
            std::string normalised;
            const char* failed = db_confine_path(fromName.c_str(), normalised);
            if (!failed) failed = db_confine_path(toName.c_str(), normalised);
            if (!failed) failed = renameNoReplace(dataDir + fromName, dataDir + toName);
            if (failed) {
                std::string text;
                StringSprl(text, String_Codepage_Rename_Failed__s_s_s.text, fromName.c_str(),
                           toName.c_str(), failed);
                sys_release_outcome(failed);
                Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways, "%s", text.c_str());
                run.active = false;
                return pooled(text);
            }
            if (step.temporary) {
                Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal,
                                                    "Codepage renaming: '%s' moved aside to '%s'",
                                                    fromName.c_str(), toName.c_str());
                continue;
            }
            const auto position = run.positions.find(step.from);
            if (position != run.positions.end()) {
                contents.files.erase(position->second);
                run.positions.erase(position);
            }
            if (const char* stopped = countHandled(session, request)) {
                run.active = false;
                return stopped;
            }
        }
        contents.files.clear();
        run.positions.clear();
        ++run.directory;
        ++run.index;
        run.step = 0;
        run.started = false;
    }
    run.active = false;
    finished = true;
    return nullptr;
}

const char* renameFiles(CodepageTable& table, CodepageDirectories& directories, Process* session)
{
    CodepageRun run;
    if (const char* refused = beginRenaming(table, directories, run)) return refused;
    bool finished = false;
    return continueRenaming(run, session, nullptr, -1, finished);
}

namespace {

// One slice of the session's renaming; the reply once it has ended.
const char* renamingSlice(dbp_packet* request, Process* session)
{
    CodepageState& state = codepageState();
    bool finished = false;
    const char* failed =
        state.run.active && state.runOwner == session
            ? continueRenaming(state.run, session, request, renamingSliceMicroseconds, finished)
            : String_Codepage_Busy.text;
    if (!failed && !finished) {
        // Stays runnable: the loop serves the other sessions, then runs the
        // parked request again for the next slice.
        session->deferredKind = DeferredCodepage;
        session->state = PROC_RUNNING;
        return nullptr;
    }
    session->deferredKind = DeferredNone;
    if (state.runOwner == session) {
        state.run = CodepageRun();
        state.runOwner = nullptr;
    }
    if (failed) return serv_dir_operationError(request, session, failed);
    if (const char* refused = setOptionValue("dataFormatVersion", renamedFormatText))
        return serv_dir_operationError(request, session, refused);
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

// A renaming of another session that is still going on.
bool renamingInProgress(Process* session)
{
    const CodepageState& state = codepageState();
    if (!state.run.active || !state.runOwner || state.runOwner == session) return false;
    return db_proc_from_procid(state.runOwnerConnId) == state.runOwner;
}

}  // namespace

const char* serverProcessCodepagePacket(dbp_packet* request, Process* session)
{
    CodepageState& state = codepageState();
    if (session->deferredKind == DeferredCodepage) return renamingSlice(request, session);
    if (request->argCount != state.table.size() || request->argsAdded != request->argCount)
        return serv_dir_fatal(request, session, String_Protocol_Argument_Error.text);

    if (request->argCount == 0) {
        state.table.clear();
        state.directories.clear();
        std::string normalised, full;
        if (const char* refused = serv_client_path(convertedTree, normalised, full))
            return serv_dir_operationError(request, session, refused);
        const int count =
            listCodepageNames(state.table, state.directories, convertedTree, state.listed);
        if (count == 0) {
            if (const char* failed = setOptionValue("dataFormatVersion", listedFormatText))
                return serv_dir_operationError(request, session, failed);
            return serv_dir_reply(request, session, dbp_successPacket(request, 0));
        }
        dbp_packet* reply =
            dbp_successPacket(request, static_cast<unsigned>(state.table.size() + 2));
        bool built = reply && dbp_addIntegerArg(reply, 0) && dbp_addIntegerArg(reply, count);
        for (const auto& entry : state.table)
            built = built && dbp_addStringArg(reply, entry.first.c_str());
        if (!built) {
            dbp_destroyPacket(reply);
            return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
        }
        return serv_dir_reply(request, session, reply);
    }

    // A new name that is not a text: nothing is renamed and the data format
    // stays as it is, yet the request succeeds.
    for (const dbp_arg* arg = request->firstArg; arg; arg = arg->next) {
        if (arg->kind != 'S' || !arg->value.string)
            return serv_dir_reply(request, session, dbp_successPacket(request, 0));
    }
    if (renamingInProgress(session))
        return serv_dir_operationError(request, session, String_Codepage_Busy.text);
    const dbp_arg* arg = request->firstArg;
    for (auto& entry : state.table) {
        entry.second = arg->value.string;
        arg = arg->next;
    }
    if (const char* refused = beginRenaming(state.table, state.directories, state.run))
        return serv_dir_operationError(request, session, refused);
    // A staged copy of another session's open transaction, or a directory
    // holding one, keeps its name: its commit renames it by that name.
    auto contents = state.directories.begin();
    for (size_t i = 0; i < state.run.plans.size(); ++i, ++contents) {
        for (const CodepageStep& step : state.run.plans[i]) {
            if (const char* refused =
                    db_staged_copy_refused(session, contents->directory + step.from, true)) {
                state.run = CodepageRun();
                return serv_dir_operationError(request, session, refused);
            }
        }
    }
    state.runOwner = session;
    state.runOwnerConnId = session->connId;
    return renamingSlice(request, session);
}

}  // namespace KorvadProtocol
