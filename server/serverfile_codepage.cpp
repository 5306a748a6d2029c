// Codepage conversion of file names: the listing of "/conf/" and the
// renaming to the names the client sends back.
#include "server/serverfile_codepage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <list>
#include <memory>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/readgate.h"
#include "general/buffer.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/korvad_options.h"
#include "server/protoper.h"
#include "server/serveradmin.h"
#include "server/serverfile.h"
#include "server/serverfile_dir.h"
#include "server/slice_budget.h"

namespace KorvadProtocol {

namespace {

const char* const convertedTree = "/conf/";
const char* const listedFormatText = "9";
const char* const renamedFormatText = "8";
// Renaming time in one pass of the loop, before the other sessions are
// served again.
const long long renamingSliceMicroseconds = 10000;

std::string dataDirectory() { return db_data_dir ? db_data_dir : ""; }

const char* pooled(const std::string& text) { return Str_Save_Ex(nullptr, text.c_str()); }

// A new name must stay a plain entry of its own directory, without the
// control bytes no file request accepts (index files and logs are
// line-based).
bool plainName(const std::string& name)
{
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return !name.empty() && name != "." && name.find_first_of("/\\") == std::string::npos &&
           name.find("..") == std::string::npos;
}

// A renaming that would take an item's version file away, make one, or
// give a file a temporary's name (start-up removes those).
bool namesServerFile(const std::string& file, const std::string& target)
{
    return target != file && (db_is_temporary_leaf(target) || serv_is_version_file(target) ||
                              serv_is_version_file(file));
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

namespace {

// The walk of a listing, resumable between slices: each directory is read,
// then those below it are walked, then it is entered (deepest first).
class CodepageWalk {
public:
    CodepageWalk(CodepageTable& table, CodepageDirectories& directories, int& listed,
                 const std::string& relative)
        : table(table), directories(directories), listed(listed), base(dataDirectory())
    {
        levels.emplace_back();
        levels.back().relative = relative;
    }
    ~CodepageWalk()
    {
        for (Level& l : levels)
            if (l.dir) sys_unix_closedir(l.dir);
    }
    CodepageWalk(const CodepageWalk&) = delete;
    CodepageWalk& operator=(const CodepageWalk&) = delete;

    // Goes on for the budget; true once the whole subtree is listed.
    bool some(SliceBudget& budget)
    {
        while (!levels.empty()) {
            // A deque keeps its elements in place as it grows.
            Level& l = levels.back();
            if (!l.opened) {
                l.opened = true;
                l.dir = sys_unix_opendir((base + l.relative).c_str());
            }
            while (l.dir) {
                struct dirent* entry = sys_unix_readdir(l.dir);
                if (!entry) {
                    sys_unix_closedir(l.dir);
                    l.dir = nullptr;
                    break;
                }
                // Nor the temporaries of the server's writes under way.
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
                    db_is_temporary_leaf(entry->d_name))
                    continue;
                l.entries.push_back(entry->d_name);
                // Links are not followed: one could lead out of the data
                // directory.  The entry's type saves a look at each file.
                bool directory = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st;
                    directory = ::lstat((base + l.relative + entry->d_name).c_str(), &st) == 0 &&
                                S_ISDIR(st.st_mode);
                }
                if (directory) l.subdirectories.push_back(&l.entries.back());
                if (budget.over()) return false;
            }
            if (l.nextSubdirectory < l.subdirectories.size()) {
                const std::string below =
                    l.relative + *l.subdirectories[l.nextSubdirectory++] + "/";
                levels.emplace_back();
                levels.back().relative = below;
                continue;
            }
            if (!l.entries.empty()) {
                if (!l.entering) {
                    l.entering = true;
                    l.next = l.entries.begin();
                }
                for (; l.next != l.entries.end(); ++l.next) {
                    if (budget.over()) return false;
                    table[*l.next].clear();
                    ++listed;
                }
                directories.push_back(DirectoryContents{l.relative, std::move(l.entries)});
            }
            levels.pop_back();
        }
        return true;
    }

private:
    struct Level {
        std::string relative;
        DIR* dir = nullptr;
        bool opened = false;
        std::list<std::string> entries;
        std::vector<const std::string*> subdirectories;
        size_t nextSubdirectory = 0;
        bool entering = false;
        std::list<std::string>::const_iterator next;
    };
    CodepageTable& table;
    CodepageDirectories& directories;
    int& listed;
    const std::string base;
    std::deque<Level> levels;
};

}  // namespace

int listCodepageNames(CodepageTable& table, CodepageDirectories& directories,
                      const char* relativeDirectory, int& listed)
{
    CodepageWalk walk(table, directories, listed, relativeDirectory ? relativeDirectory : "");
    SliceBudget unbounded(-1);
    walk.some(unbounded);
    return listed;
}

namespace {

typedef std::chrono::steady_clock Clock;
const size_t none = CodepageNameIndex::none;

}  // namespace

void CodepageNameIndex::reserve(size_t names)
{
    size_t slots = 16;
    while (slots < 2 * names + 2) slots *= 2;
    if (slots > slots_.size()) {
        entries_.reserve(names);
        slots_.assign(slots, Slot());
        for (size_t k = 0; k < entries_.size(); ++k) {
            const size_t hash = std::hash<std::string_view>()(entries_[k].first);
            slots_[slotOf(entries_[k].first, hash)] = Slot{hash, k + 1};
        }
    }
}

size_t CodepageNameIndex::slotOf(std::string_view name, size_t hash) const
{
    const size_t mask = slots_.size() - 1;
    size_t k = hash & mask;
    while (slots_[k].entry != 0 &&
           (slots_[k].hash != hash || entries_[slots_[k].entry - 1].first != name))
        k = (k + 1) & mask;
    return k;
}

void CodepageNameIndex::grow() { reserve(entries_.size() * 2 + 8); }

bool CodepageNameIndex::insert(std::string_view name, size_t value)
{
    if (2 * (entries_.size() + 1) >= slots_.size()) grow();
    const size_t hash = std::hash<std::string_view>()(name);
    Slot& slot = slots_[slotOf(name, hash)];
    if (slot.entry != 0) return false;
    entries_.emplace_back(name, value);
    slot = Slot{hash, entries_.size()};
    return true;
}

size_t CodepageNameIndex::find(std::string_view name) const
{
    if (slots_.empty()) return none;
    const Slot& slot = slots_[slotOf(name, std::hash<std::string_view>()(name))];
    return slot.entry == 0 ? none : entries_[slot.entry - 1].second;
}

namespace {

void beginPlanning(CodepagePlanning& p, const std::list<std::string>& files)
{
    p = CodepagePlanning();
    p.file = files.begin();
    p.listed.reserve(files.size());
    p.finalNames.reserve(files.size());
    p.existing.reserve(files.size());
    p.moves.reserve(files.size());
}

// Plans one directory as far as the budget goes; `done` once its steps are
// made.  Null, or why the directory cannot be renamed (a pooled text).
const char* planSome(CodepagePlanning& p, const std::string& fullDirectory,
                     const std::string& directory, const std::list<std::string>& files,
                     const CodepageTable& table, SliceBudget& budget, bool& done)
{
    done = false;
    std::string text;
    if (p.stage == CodepagePlanning::Reading) {
        if (!p.dir) p.dir.reset(sys_unix_opendir(fullDirectory.c_str()));
        while (p.dir) {
            struct dirent* entry = sys_unix_readdir(p.dir.get());
            if (!entry) {
                p.dir.reset();
                break;
            }
            // Nor the temporaries of the server's writes under way.
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                !db_is_temporary_leaf(entry->d_name)) {
                p.read.emplace_back(entry->d_name);
                p.existing.insert(p.read.back(), 0);
            }
            if (budget.over()) return nullptr;
        }
        p.stage = CodepagePlanning::Indexing;
    }
    if (p.stage == CodepagePlanning::Indexing) {
        static const std::string noName;
        for (; p.file != files.end(); ++p.file) {
            if (budget.over()) return nullptr;
            const std::string& file = *p.file;
            const auto found = table.find(file);
            const std::string& target = found == table.end() ? noName : found->second;
            if (!plainName(target)) {
                StringSprl(text, String_Codepage_Bad_Name__s.text, target.c_str());
                return pooled(text);
            }
            if (namesServerFile(file, target)) return pooled(String_Server_File_Refused.text);
            if (!p.finalNames.insert(target, 0)) {
                StringSprl(text, String_Codepage_Collision__s_s.text, directory.c_str(),
                           target.c_str());
                return pooled(text);
            }
            if (target == file) {
                ++p.kept;
                p.listed.insert(file, none);
            } else {
                p.listed.insert(file, p.moves.size());
                p.moves.push_back(CodepagePlanning::Move{file, target, none, p.file});
            }
        }
        p.stage = CodepagePlanning::Checking;
    }
    if (p.stage == CodepagePlanning::Checking) {
        for (; p.next < p.moves.size(); ++p.next) {
            if (budget.over()) return nullptr;
            CodepagePlanning::Move& move = p.moves[p.next];
            if (!p.listed.contains(move.target)) {
                // A name not being renamed away that is there already (an
                // entry made after the listing) would be replaced.
                if (p.existing.contains(move.target)) {
                    StringSprl(text, String_Codepage_Target_Exists__s.text,
                               (directory + std::string(move.target)).c_str());
                    return pooled(text);
                }
            } else {
                move.blocker = p.listed.find(move.target);  // none when that file keeps its name
            }
        }
        p.marks.assign(p.moves.size(), 0);
        p.steps.reserve(p.moves.size());
        p.next = 0;
        p.stage = CodepagePlanning::Ordering;
    }
    if (p.stage == CodepagePlanning::Ordering) {
        // A file can move once no other file that is still to move holds
        // its new name.  New names are unique, so each file waits for one
        // other at most and is waited for by one at most: the waits form
        // chains, renamed from their far end, and cycles, whose first file
        // first steps aside to a temporary name.  Each file is walked over
        // once, and a long chain may span slices.
        enum Mark : char { Waiting, OnPath, Moved };
        for (;;) {
            if (p.path.empty()) {
                while (p.next < p.moves.size() && p.marks[p.next] != Waiting) ++p.next;
                if (p.next == p.moves.size()) break;
                if (budget.over()) return nullptr;
                p.path.assign(1, p.next);
                p.marks[p.next] = OnPath;
                p.walked = false;
            }
            const size_t first = p.path.front();
            while (!p.walked) {
                if (budget.over()) return nullptr;
                const size_t blocker = p.moves[p.path.back()].blocker;
                if (blocker == none || p.marks[blocker] == Moved) {
                    p.walked = true;
                } else if (p.marks[blocker] == OnPath) {  // back at `first`
                    std::string temporary;
                    do {
                        temporary = "~korva-codepage-" + std::to_string(++p.temporaryNumber);
                    } while (p.existing.contains(temporary) || p.listed.contains(temporary) ||
                             p.finalNames.contains(temporary));
                    p.temporaries.push_back(temporary);
                    p.steps.push_back(
                        CodepageStep{std::string(p.moves[first].name), temporary, true});
                    p.moves[first].name = p.temporaries.back();
                    p.walked = true;
                } else {
                    p.marks[blocker] = OnPath;
                    p.path.push_back(blocker);
                }
            }
            while (!p.path.empty()) {
                if (budget.over()) return nullptr;
                const CodepagePlanning::Move& move = p.moves[p.path.back()];
                p.steps.push_back(CodepageStep{std::string(move.name), std::string(move.target),
                                               false, true, move.file});
                p.marks[p.path.back()] = Moved;
                p.path.pop_back();
            }
        }
        p.stage = CodepagePlanning::Planned;
    }
    done = true;
    return nullptr;
}

// Plans the directories in turn as far as the budget goes.
const char* planSomeDirectories(CodepageRun& run, SliceBudget& budget)
{
    const std::string dataDir = dataDirectory();
    while (run.planning != run.directories->end()) {
        if (!run.planBegun) {
            beginPlanning(run.plan, run.planning->files);
            run.planBegun = true;
        }
        bool done = false;
        if (const char* refused =
                planSome(run.plan, dataDir + run.planning->directory, run.planning->directory,
                         run.planning->files, *run.table, budget, done))
            return refused;
        if (!done) return nullptr;
        run.plans.push_back(std::move(run.plan.steps));
        run.kept.push_back(run.plan.kept);
        ++run.planning;
        run.planBegun = false;
        if (budget.overNow()) return nullptr;
    }
    run.plan = CodepagePlanning();
    run.planned = true;
    return nullptr;
}

// A staged copy of another session's open transaction, or a directory
// holding one, keeps its name: its commit renames it by that name.  Every
// step is looked at, as far as the budget goes, before the first rename.
const char* guardSomeSteps(CodepageRun& run, Process* session, SliceBudget& budget)
{
    for (; run.guarding != run.directories->end(); ++run.guarding, ++run.guardIndex) {
        const std::vector<CodepageStep>& steps = run.plans[run.guardIndex];
        for (; run.guardStep < steps.size(); ++run.guardStep) {
            if (budget.over()) return nullptr;
            if (const char* refused = db_staged_copy_refused(
                    session, run.guarding->directory + steps[run.guardStep].from, true))
                return refused;
        }
        run.guardStep = 0;
    }
    run.guarded = true;
    return nullptr;
}

}  // namespace

void CodepagePlanning::DirCloser::operator()(DIR* dir) const
{
    if (dir) sys_unix_closedir(dir);
}

const char* planDirectoryRenames(const std::string& directory, const std::list<std::string>& files,
                                 const CodepageTable& table,
                                 const std::vector<std::string>& present,
                                 std::vector<CodepageStep>& steps, int& kept)
{
    steps.clear();
    kept = 0;
    CodepagePlanning p;
    beginPlanning(p, files);
    for (const std::string& entry : present) p.existing.insert(entry, 0);
    p.stage = CodepagePlanning::Indexing;
    SliceBudget unbounded(-1);
    bool done = false;
    if (const char* refused = planSome(p, std::string(), directory, files, table, unbounded, done))
        return refused;
    steps = std::move(p.steps);
    kept = p.kept;
    return nullptr;
}

void startRenaming(const CodepageTable& table, CodepageDirectories& directories, CodepageRun& run)
{
    run = CodepageRun();
    CodepageState& state = codepageState();
    if (state.lastProgress < 0) state.lastProgress = static_cast<long>(std::time(nullptr));
    run.table = &table;
    run.directories = &directories;
    run.planning = directories.begin();
    run.guarding = directories.begin();
    run.directory = directories.begin();
    run.active = true;
}

const char* beginRenaming(const CodepageTable& table, CodepageDirectories& directories,
                          CodepageRun& run)
{
    startRenaming(table, directories, run);
    // Every directory is planned before the first rename: a refused name
    // leaves the whole subtree as it was.
    SliceBudget unbounded(-1);
    if (const char* refused = planSomeDirectories(run, unbounded)) {
        run = CodepageRun();
        return refused;
    }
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
    SliceBudget budget(budgetMicroseconds);
    if (!run.planned) {
        if (const char* refused = planSomeDirectories(run, budget)) {
            run = CodepageRun();
            return refused;
        }
        if (!run.planned || budget.overNow()) return nullptr;
    }
    if (!run.guarded) {
        if (const char* refused = guardSomeSteps(run, session, budget)) {
            run = CodepageRun();
            return refused;
        }
        if (!run.guarded) return nullptr;
    }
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
            run.started = true;
        }
        while (run.step < steps.size()) {
            if (renamedNow > 0 && budget.overNow()) return nullptr;  // the rest in a later slice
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
            if (step.listed) contents.files.erase(step.file);
            if (const char* stopped = countHandled(session, request)) {
                run.active = false;
                return stopped;
            }
        }
        contents.files.clear();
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

// Takes the request's new names into the table, in table order, as far
// as the budget goes.  False when an argument is not a text: then nothing
// is to be renamed.
bool takeNewNames(CodepageRun& run, CodepageTable& table, SliceBudget& budget)
{
    for (; run.assignEntry != table.end(); ++run.assignEntry, run.assignArg = run.assignArg->next) {
        if (budget.over()) return true;
        if (!run.assignArg || run.assignArg->kind != 'S' || !run.assignArg->value.string)
            return false;
        run.assignEntry->second = run.assignArg->value.string;
    }
    run.assigning = false;
    return true;
}

// One slice of the session's renaming; the reply once it has ended.
const char* renamingSlice(dbp_packet* request, Process* session)
{
    CodepageState& state = codepageState();
    bool finished = false;
    const char* failed = nullptr;
    bool names = true;
    if (!state.run.active || state.runOwner != session) {
        failed = String_Codepage_Busy.text;
    } else if (state.run.assigning) {
        SliceBudget budget(renamingSliceMicroseconds);
        names = takeNewNames(state.run, state.table, budget);
    } else {
        failed = continueRenaming(state.run, session, request, renamingSliceMicroseconds, finished);
    }
    if (names && !failed && !finished) {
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
    // A new name that is not a text: nothing is renamed and the data format
    // stays as it is, yet the request succeeds.
    if (!names) return serv_dir_reply(request, session, dbp_successPacket(request, 0));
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

// A listing of the session, slice by slice: the walk of the subtree into
// the process-wide table, then the reply.
struct CodepageListing : SlicedRequest {
    CodepageListing(CodepageState& state, GateId held)
        : walk(state.table, state.directories, state.listed, convertedTree), gate(held)
    {}
    ~CodepageListing() override
    {
        db_gate_listing_end(gate);
        dbp_destroyPacket(reply);
    }

    CodepageWalk walk;
    GateId gate;  // while the tree is read, its changes wait
    bool walked = false;
    dbp_packet* reply = nullptr;
    CodepageTable::const_iterator adding;
};

// Another live session's listing is under way.
bool listingInProgress(Process* session)
{
    const CodepageState& state = codepageState();
    if (!state.lister || state.lister == session) return false;
    return db_proc_from_procid(state.listerConnId) == state.lister;
}

// A listing whose session ended before it was done: what it entered goes.
void dropAbandonedListing()
{
    CodepageState& state = codepageState();
    if (!state.lister || db_proc_from_procid(state.listerConnId) == state.lister) return;
    state.table.clear();
    state.directories.clear();
    state.lister = nullptr;
}

const char* listingSlice(dbp_packet* request, Process* session)
{
    CodepageState& state = codepageState();
    auto* listing = dynamic_cast<CodepageListing*>(session->sliced.get());
    if (!listing) return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
    SliceBudget budget = listingBudget();
    bool complete = false;
    if (!listing->walked) listing->walked = listing->walk.some(budget);
    if (listing->walked) {
        db_gate_listing_end(listing->gate);
        listing->gate = 0;
    }
    // Nothing ever listed: the data format is marked current instead.
    if (listing->walked && state.listed != 0) {
        if (!listing->reply) {
            listing->reply =
                dbp_successPacket(request, static_cast<unsigned>(state.table.size() + 2));
            if (!listing->reply || !dbp_addIntegerArg(listing->reply, 0) ||
                !dbp_addIntegerArg(listing->reply, static_cast<int>(state.listed))) {
                session->deferredKind = DeferredNone;
                session->sliced.reset();
                state.lister = nullptr;
                return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
            }
            listing->adding = state.table.begin();
        }
        for (; listing->adding != state.table.end(); ++listing->adding) {
            if (budget.over()) break;
            if (!dbp_addStringArg(listing->reply, listing->adding->first.c_str())) {
                session->deferredKind = DeferredNone;
                session->sliced.reset();
                state.lister = nullptr;
                return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
            }
        }
        complete = listing->adding == state.table.end();
    } else if (listing->walked) {
        complete = true;
    }
    if (!complete) {
        // The rest in a later pass, after the other sessions.
        session->deferredKind = DeferredListing;
        session->state = PROC_RUNNING;
        return nullptr;
    }
    dbp_packet* reply = nullptr;
    std::swap(reply, listing->reply);
    session->deferredKind = DeferredNone;
    session->sliced.reset();
    state.lister = nullptr;
    if (state.listed == 0) {
        if (const char* failed = setOptionValue("dataFormatVersion", listedFormatText))
            return serv_dir_operationError(request, session, failed);
        return serv_dir_reply(request, session, dbp_successPacket(request, 0));
    }
    return serv_dir_reply(request, session, reply);
}

}  // namespace

const char* serverProcessCodepagePacket(dbp_packet* request, Process* session)
{
    CodepageState& state = codepageState();
    if (session->deferredKind == DeferredCodepage) return renamingSlice(request, session);
    if (session->deferredKind == DeferredListing) return listingSlice(request, session);
    // Both forms set the data format, which only an administrator may: a
    // renaming left unfinished would leave one session at a time admitted.
    if (!sessionIsAdministrator(session))
        return serv_dir_operationError(request, session, String_Only_Administrator.text);
    dropAbandonedListing();
    if (listingInProgress(session))
        return serv_dir_operationError(request, session, String_Codepage_Listing_Busy.text);
    if (request->argCount != state.table.size() || request->argsAdded != request->argCount)
        return serv_dir_fatal(request, session, String_Protocol_Argument_Error.text);

    if (request->argCount == 0) {
        state.table.clear();
        state.directories.clear();
        std::string normalised, full;
        if (const char* refused = serv_client_path(convertedTree, normalised, full))
            return serv_dir_operationError(request, session, refused);
        // Not while a commit's renames are under way in the tree.
        const GateId gate = db_gate_listing_begin(session, convertedTree, true);
        if (!gate) return nullptr;
        session->sliced = std::make_unique<CodepageListing>(state, gate);
        state.lister = session;
        state.listerConnId = session->connId;
        return listingSlice(request, session);
    }

    if (renamingInProgress(session)) {
        // A new name that is not a text: nothing is renamed and the data
        // format stays as it is, yet the request succeeds.
        for (const dbp_arg* arg = request->firstArg; arg; arg = arg->next) {
            if (arg->kind != 'S' || !arg->value.string)
                return serv_dir_reply(request, session, dbp_successPacket(request, 0));
        }
        return serv_dir_operationError(request, session, String_Codepage_Busy.text);
    }
    // The names are taken, every directory planned and the files renamed
    // in later slices.
    startRenaming(state.table, state.directories, state.run);
    state.run.assigning = true;
    state.run.assignEntry = state.table.begin();
    state.run.assignArg = request->firstArg;
    state.runOwner = session;
    state.runOwnerConnId = session->connId;
    session->deferredKind = DeferredCodepage;
    session->state = PROC_RUNNING;
    return nullptr;
}

}  // namespace KorvadProtocol
