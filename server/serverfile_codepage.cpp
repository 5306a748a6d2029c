// Codepage conversion of file names: the listing of "/conf/" and the
// renaming to the names the client sends back.
#include "server/serverfile_codepage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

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
const char* countHandled(Process* session)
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
    if (session->stream) db_server_sendPacket(progress, session);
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
    struct Move {
        std::string name;    // what the file is called now
        std::string target;  // what it is to be called
    };
    std::deque<Move> moves;
    std::set<std::string> finalNames;
    const std::set<std::string> listed(files.begin(), files.end());
    const std::set<std::string> existing(present.begin(), present.end());
    std::string text;
    for (const std::string& file : files) {
        const auto found = table.find(file);
        const std::string target = found == table.end() ? std::string() : found->second;
        if (!plainName(target)) {
            StringSprl(text, String_Codepage_Bad_Name__s.text, target.c_str());
            return pooled(text);
        }
        if (!finalNames.insert(target).second) {
            StringSprl(text, String_Codepage_Collision__s_s.text, directory.c_str(),
                       target.c_str());
            return pooled(text);
        }
        if (target == file)
            ++kept;
        else
            moves.push_back(Move{file, target});
    }
    for (const Move& move : moves) {
        // A name not being renamed away that is there already (an entry made
        // after the listing) would be replaced.
        if (!listed.count(move.target) && existing.count(move.target)) {
            kept = 0;
            StringSprl(text, String_Codepage_Target_Exists__s.text,
                       (directory + move.target).c_str());
            return pooled(text);
        }
    }

    // Names still held by files that are to be renamed: a file waits until
    // its new name has been given up.  When every waiting file waits for
    // another, they form cycles; the first one steps aside to a temporary
    // name, which frees its old name for the file that wants it.
    std::set<std::string> held;
    for (const Move& move : moves) held.insert(move.name);
    size_t waitedInARow = 0;
    int temporaryNumber = 0;
    while (!moves.empty()) {
        Move move = moves.front();
        moves.pop_front();
        if (!held.count(move.target)) {
            steps.push_back(CodepageStep{move.name, move.target, false});
            held.erase(move.name);
            waitedInARow = 0;
            continue;
        }
        moves.push_back(move);
        if (++waitedInARow < moves.size()) continue;
        std::string temporary;
        do {
            temporary = "~korva-codepage-" + std::to_string(++temporaryNumber);
        } while (existing.count(temporary) || listed.count(temporary) ||
                 finalNames.count(temporary));
        steps.push_back(CodepageStep{move.name, temporary, true});
        held.erase(move.name);
        moves.back().name = temporary;
        waitedInARow = 0;
    }
    return nullptr;
}

const char* renameFiles(CodepageTable& table, CodepageDirectories& directories, Process* session)
{
    CodepageState& state = codepageState();
    if (state.lastProgress < 0) state.lastProgress = static_cast<long>(std::time(nullptr));
    const std::string dataDir = dataDirectory();

    // Every directory is planned before the first rename: a refused name
    // leaves the whole subtree as it was.
    std::vector<std::vector<CodepageStep>> plans;
    std::vector<int> keptCounts;
    for (const DirectoryContents& contents : directories) {
        std::vector<CodepageStep> steps;
        int kept = 0;
        const std::vector<std::string> present = entriesOf(dataDir + contents.directory);
        if (const char* refused = planDirectoryRenames(contents.directory, contents.files, table,
                                                       present, steps, kept))
            return refused;
        plans.push_back(std::move(steps));
        keptCounts.push_back(kept);
    }

    size_t index = 0;
    for (DirectoryContents& contents : directories) {
        const std::vector<CodepageStep>& steps = plans[index];
        for (int i = 0; i < keptCounts[index]; ++i) {
            if (const char* failed = countHandled(session)) return failed;
        }
        for (const CodepageStep& step : steps) {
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
                return pooled(text);
            }
            if (step.temporary) {
                Debug::Logger::getLogger()->writeLn(Debug::Logger::LogMinimal,
                                                    "Codepage renaming: '%s' moved aside to '%s'",
                                                    fromName.c_str(), toName.c_str());
                continue;
            }
            contents.files.remove(step.from);
            if (const char* stopped = countHandled(session)) return stopped;
        }
        contents.files.clear();
        ++index;
    }
    return nullptr;
}

const char* serverProcessCodepagePacket(dbp_packet* request, Process* session)
{
    CodepageState& state = codepageState();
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
    for (unsigned i = 0; i < request->argCount; ++i) {
        const dbp_arg* arg = dbp_getArg(request, i);
        if (!arg || arg->kind != 'S' || !arg->value.string)
            return serv_dir_reply(request, session, dbp_successPacket(request, 0));
    }
    unsigned position = 0;
    for (auto& entry : state.table) entry.second = dbp_getArg(request, position++)->value.string;
    if (const char* failed = renameFiles(state.table, state.directories, session))
        return serv_dir_operationError(request, session, failed);
    if (const char* failed = setOptionValue("dataFormatVersion", renamedFormatText))
        return serv_dir_operationError(request, session, failed);
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

}  // namespace KorvadProtocol
