/*
 * Runs archive and restore jobs for a client session by starting the zip and unzip programs as
 * child processes, and answers the short directory and comment commands itself.
 * serverProcessArchivePacket checks a request, turns client paths into server paths, starts the
 * job and parks its reply on the session; a second call, once the job has ended, sends that reply.
 * A heap-allocated JobParam holds what the job needs at its end. It is released by startJob when
 * the start fails, by unix_zip_process at the program's exit, or by db_detach_jobs when the
 * session lets go first; each of them also drops the job's answer and restore fence.
 */
#include "server/serverarchive.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/SslEnvironment.h"
#include "general/debug.h"
#include "general/destructor.h"
#include "general/simple_globals.h"
#include "general/skip.h"
#include "general/strings.h"
#include "general/sys_if_unix.h"
#include "server/korvad.h"
#include "server/korvad_startup.h"
#include "server/protoper.h"
#include "server/serverfile.h"
#include "server/serverfile_dir.h"
#include "server/ssystem.h"

namespace KorvadProtocol {

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Answers of the running jobs, by the connection id of their session.
std::map<int, std::string> jobAnswers;

// The completion parameter of one job.
struct JobParam {
    // Empty for a restore, so the cleanup code tests it before unlinking.
    std::string commentFile;
    std::string messageFile;
    // Empty for a restore, which makes addJobValues send 0 as the length.
    std::string archive;  // measured at the end (zip jobs)
    // Empty for a zip job; a non-empty value also tells the cleanup code that a restore fence has
    // to be lifted.
    std::string target;   // indexes marked stale after a good restore
    Process* session;
    // Kept beside the session pointer because the cleanup in unix_zip_process looks up the answer
    // and the fence by this id, and there the session is allowed to be null.
    int connectionId;
    bool madeTarget;  // the restore made its target directory
};

// A restore that failed takes away the target directory it made, when
// nothing was put there.
void dropMadeTarget(const JobParam* param)
{
    // rmdir refuses a directory that is not empty, so a target that already received files stays
    // in place.
    if (param->madeTarget) ::rmdir(param->target.c_str());
}

// A private directory (0700) for the comment and message files.
const std::string& jobDirectory()
{
    // Made on first use and then kept for the life of the process. If mkdtemp fails the string
    // stays empty, and the next call tries again.
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/korvad-jobs-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
    }
    return dir;
}

// A fresh name in the private directory; the file is made (exclusively)
// when create is set.
std::string jobFile(const char* prefix, bool create)
{
    // The counter runs on across calls, so one process does not hand out the same name twice.
    // Prefix "m", process id 4711 and counter 3 give "m4711-3".
    static unsigned counter = 0;
    const std::string& dir = jobDirectory();
    if (dir.empty()) return std::string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            dir + "/" + prefix + std::to_string(getpid()) + "-" + std::to_string(++counter);
        // Without create, only the name is checked to be free and the file is left for the started
        // program to write. lstat looks at the entry itself, so a dangling symbolic link also
        // counts as taken.
        if (!create) {
            struct stat st;
            if (lstat(name.c_str(), &st) != 0) return name;
            continue;
        }
        // O_EXCL makes the open fail when the name exists, even as a symbolic link, and the loop
        // then moves on to the next counter value.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
    }
    // An empty string means no name could be had, either because there is no private directory or
    // because 100 attempts failed.
    return std::string();
}

// A file that cannot be opened reads as empty text. For a message file this means that one the
// program did not write counts as "no message".
std::string readWhole(const std::string& path)
{
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
    std::fclose(f);
    return text;
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Takes ownership of param. On success it travels with the child as the callback parameter and is
// deleted at the job's end; on failure it is deleted here, so a caller must not touch it after
// this call. Returns null when the program was started, else the error text.
const char* startJob(std::vector<std::string> args, JobParam* param, const std::string& directory)
{
    const std::string answer = db_new_job_answer();
    Process* session = param->session;
    session->progress = 0;
    session->progressSentAt = 0;
    // Recorded before the program starts, so db_job_answer finds it however soon it is asked for.
    jobAnswers[session->connId] = answer;
    std::vector<std::string> environment = {"KORVA_JOB_ANSWER=" + answer};
    // In the data directory itself a restore leaves the server's records
    // and commit folder alone.
    const std::string relative = db_relative_name(directory);
    // An empty relative name stands for the data directory itself; the reserved names are passed
    // as one list joined by colons.
    if (relative.empty())
        environment.push_back(std::string("KORVA_JOB_RESERVED=") + DB_commit_dir + ":" +
                              DB_data_file + ":" + DB_serv_file + ":" + DB_settings_file);
    // Nor does it write over the relational store the server holds open.
    const std::string store = serv_relational_store_name();
    // The slash added to the prefix keeps the match on whole path components. With relative "/a",
    // the store "/a/b.db" matches and "b.db" is passed on, while "/ab/c.db" does not match. With
    // an empty relative name the prefix is just "/".
    if (store.compare(0, relative.size() + 1, relative + "/") == 0)
        environment.push_back("KORVA_JOB_RESERVED_PATH=" + store.substr(relative.size() + 1));
    const char* failed =
        serverSystem(args, session, param, unix_zip_process, directory, environment);
    // No child exists to report an end, so everything set up for the job is undone here. The
    // fields of param are needed for that, hence the delete comes last.
    if (failed) {
        jobAnswers.erase(session->connId);
        dropMadeTarget(param);
        if (!param->target.empty()) db_unfence_restore(session->connId);
        if (!param->commentFile.empty()) ::unlink(param->commentFile.c_str());
        delete param;
    }
    return failed;
}

// The values a job's reply ends with: the archive's length (a zip job; -1
// when it cannot be measured), else 0, and 0.
void addJobValues(Process* session, const JobParam* param)
{
    // Without a session or a parked reply there is nothing to complete. The parked reply already
    // holds its first argument, the path text, and the two integers added below fill the other two
    // of the three it was created for.
    if (!session || !session->parkedReply) return;
    long long length = 0;
    if (!param->archive.empty()) {
        struct stat st;
        length = stat(param->archive.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }
    dbp_addInteger64Arg(session->parkedReply, length);
    dbp_addInteger64Arg(session->parkedReply, 0);
}

// A null reqhome is treated as empty, because building a std::string from a null pointer is
// undefined.
std::string programPath(const char* name)
{
    return std::string(reqhome ? reqhome : "") + "/etc/" + name;
}

}  // namespace

// The encoded answer ends at the digest's first zero byte, so a draw can be
// as short as two characters, which a peer could guess.  Draws go on until
// the answer is long enough (one in sixteen draws falls short).
constexpr size_t kJobAnswerMinLength = 32;

std::string db_new_job_answer()
{
    std::string answer;
    // The longest draw so far is kept, and the loop stops as soon as it has 32 characters. The cap
    // of 64 draws bounds the time spent here.
    for (int attempt = 0; attempt < 64 && answer.size() < kJobAnswerMinLength; ++attempt) {
        char fresh[1000] = "";
        char encoded[1000] = "";
        createHandshakeKey(fresh, sizeof fresh);
        encodeChallengeStr(encoded, sizeof encoded, FixedChallengeResponse::notifyKey().c_str(),
                           fresh, false);
        if (std::strlen(encoded) > answer.size()) answer = encoded;
    }
    return answer;
}

// ---- the job's end ----------------------------------------------------------

const char* unix_zip_process(cb_param_t raw, int status)
{
    // Static, so that the pointer returned at the end outlives the call. The next finished job
    // overwrites it, so a caller has to use the text before then.
    static std::string message;
    JobParam* param = static_cast<JobParam*>(raw);
    if (!param) return nullptr;
    Process* session = param->session;
    // Done while param still exists, since the archive's length is measured through the path it
    // holds.
    addJobValues(session, param);
    message = readWhole(param->messageFile);
    if (!param->target.empty()) db_unfence_restore(param->connectionId);
    if (!param->commentFile.empty()) ::unlink(param->commentFile.c_str());
    ::unlink(param->messageFile.c_str());
    jobAnswers.erase(param->connectionId);
    // Success needs all three: no message text, a normal exit, and exit code 0. WIFEXITED is
    // tested first because WEXITSTATUS has a meaning only for a normal exit. A program that exits
    // with 0 but wrote a message has failed.
    const bool ok = blank(message) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A program killed by a signal, or ending with a code such as 1 without writing a message,
    // would otherwise give the client an empty error text.
    if (blank(message) && !ok) message = "the archive program failed";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    // The restore may have replaced index files, so the cached ones under the target must be read
    // again.
    if (ok && !param->target.empty()) db_index_set_dirty(param->target.c_str());
    if (!ok) {
        dropMadeTarget(param);
        message = db_job_message_for_client(message);
    }
    // The program had already reported its end as good, so this later failure is also written to
    // the log.
    if (!ok && session && session->deferredData.jobStatus == ChildJobFinished)
        logger()->writeLn(Debug::Logger::LogAlways,
                          "Archive job of %s reported success, then at its exit: %s",
                          session->getLogDescription().c_str(), message.c_str());
    delete param;
    return ok ? nullptr : message.c_str();
}

// ---- command pieces ---------------------------------------------------------

void replaceStr(std::string& text, const std::string& from, const std::string& to)
{
    // An empty search text would be found at position 0 for ever. For the same reason the
    // replacement must not contain the search text. Each search starts again at the beginning, so
    // "///" with "//" replaced by "/" shrinks to "/" in two rounds.
    if (from.empty()) return;
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
}

std::string db_exclusion_expression(const std::string& wildcards)
{
    if (isvoid(wildcards.c_str())) return std::string();
    std::string expression;
    size_t start = 0;
    bool first = true;
    // The index runs one past the last character so that the final word, which has no space after
    // it, is closed as well.
    for (size_t i = 0; i <= wildcards.size(); ++i) {
        if (i < wildcards.size() && wildcards[i] != ' ') continue;
        std::string word = wildcards.substr(start, i - start);
        start = i + 1;
        replaceStr(word, "\\", "/");
        while (word.find("//") != std::string::npos) replaceStr(word, "//", "/");
        // "logs/" and "logs" are to mean the same; a lone "/" is kept, as removing it would leave
        // an empty word.
        if (word.size() > 1 && word.back() == '/') word.pop_back();
        const bool directoryPattern = word.find("/*.*") != std::string::npos;
        replaceStr(word, "/*.*", "");
        std::string re;
        for (char c : word) {
            if (c == '.')
                re += "\\.";
            else if (c == '*')
                re += ".*";
            else if (c == '?')
                re += ".";
            else if (std::strchr("^$+()[]{}|\\", c)) {
                // These characters have a special meaning in a regular expression but not in a
                // wildcard, so they are escaped to match themselves.
                re += '\\';
                re += c;
            } else
                re += c;
        }
        // A directory pattern is anchored only at the start, so it also matches the paths below
        // that directory. A word with a slash must match the whole path. A plain name such as
        // "a.txt" matches either the whole path or its last component, hence the two alternatives.
        if (directoryPattern)
            re = "^" + re;
        else if (word.find('/') != std::string::npos)
            re = "^" + re + "$";
        else
            re = "^" + re + "$|/" + re + "$";
        if (!first) expression += "|";
        expression += re;
        first = false;
    }
    return expression;
}

// Writes the connection argument for the zip and unzip programs. Without handshake checking it is
// the bare port, whatever noConnection says; with it, "0" tells of no connection, and otherwise
// five fields separated by commas are written, the port last.
char* FormatCpioPortNoAndSslArgs(char* buffer, unsigned size, bool noConnection)
{
    std::string text;
    if (!checkHandshake) {
        text = std::to_string(portno);
    } else if (noConnection) {
        text = "0";
    } else {
        // Hex keeps a comma inside a file name or label from being taken for a field separator.
        auto hex = [](const std::string& s) {
            // Two hex digits for each byte and one byte for the terminator: "ab" becomes "6162"
            // and needs 5 bytes.
            std::vector<char> out(2 * s.size() + 1);
            hexEncode(s.data(), static_cast<unsigned>(s.size()), out.data(),
                      static_cast<unsigned>(out.size()));
            return std::string(out.data());
        };
        // The answer field stays empty: the program gets it in its environment.
        text = hex(SSL::SslEnvironment::getKeyringFileName()) + "," +
               hex(SSL::SslEnvironment::getStashFileName()) + "," +
               hex(SSL::SslEnvironment::getKeyringLabel()) + ",," + std::to_string(portno);
    }
    vrn_strncpy(buffer, text.c_str(), static_cast<int>(size));
    return buffer;
}

std::string db_job_message_for_client(const std::string& message)
{
    // The client knows the database by its own paths, never the server's.
    if (isvoid(db_data_dir)) return message;
    // The slash at the end keeps a longer name from matching: with the data directory "/srv/data",
    // a path in "/srv/data2" is left alone. "cannot open /srv/data/a/b" becomes "cannot open
    // /a/b", as the slash is put back for each match.
    const std::string prefix = std::string(db_data_dir) + "/";
    std::string text;
    size_t from = 0;
    for (size_t at; (at = message.find(prefix, from)) != std::string::npos;
         from = at + prefix.size())
        text += message.substr(from, at - from) + "/";
    return text + message.substr(from);
}

// An empty string means that no job is recorded for this connection. The entry lives from startJob
// until the job ends or is detached.
std::string db_job_answer(int connectionId)
{
    auto it = jobAnswers.find(connectionId);
    return it == jobAnswers.end() ? std::string() : it->second;
}

const char* db_unixZip(const char* archive, const char* directory, const char* includePattern,
                       const char* excludeRegex, const char* comment, Process* session)
{
    // The comment file is created at once, because it is filled below before the program starts;
    // the message file only gets a free name.
    const std::string commentFile = jobFile("c", true);
    const std::string messageFile = jobFile("m", false);
    if (commentFile.empty() || messageFile.empty()) return String_Cannot_Create_Comment_File.text;
    if (comment && *comment) {
        FILE* f = std::fopen(commentFile.c_str(), "wb");
        if (!f) return String_Cannot_Create_Comment_File.text;
        std::fputs(comment, f);
        std::fclose(f);
    }
    char connection[1000];
    FormatCpioPortNoAndSslArgs(connection, sizeof connection, false);
    // The empty target and the false flag mark this as a zip job: no fence to lift, no index to
    // mark, and no directory to take away.
    JobParam* param =
        new JobParam{commentFile, messageFile, archive, "", session, session->connId, false};
    // Defaults stand in for missing patterns, so the program's argument positions stay fixed. "*"
    // includes everything, and "^$" matches only an empty name, so it excludes nothing.
    return startJob(
        {programPath("zip"), "server", archive, isvoid(includePattern) ? "*" : includePattern,
         commentFile, connection, std::to_string(session->connId),
         isvoid(excludeRegex) ? "^$" : excludeRegex, messageFile},
        param, directory);
}

const char* db_unixUnzip(const char* archive, const char* directory, const char* file,
                         unsigned number, Process* session, bool preV8)
{
    // Remembers whether this call made the directory, since only then may a failed restore remove
    // it. An existing one is accepted after the check below.
    const bool made = ::mkdir(directory, 0700) == 0;
    if (!made && errno != EEXIST) return String_Cannot_Make_Target.text;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a directory is refused as a target.
    if (lstat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) return String_Cannot_Make_Target.text;
    const std::string tempFile = jobFile("t", false);
    const std::string messageFile = jobFile("m", false);
    if (tempFile.empty() || messageFile.empty()) {
        if (made) ::rmdir(directory);
        return String_Cannot_Create_Comment_File.text;
    }
    char connection[1000];
    // An archive in the older form passes noConnection, so with handshake checking on the program
    // receives "0" in place of the connection details.
    FormatCpioPortNoAndSslArgs(connection, sizeof connection, preV8);
    JobParam* param = new JobParam{"", messageFile, "", directory, session, session->connId, made};
    // Until the job ends no other session stages a file in the target.
    db_fence_restore(session->connId, db_relative_name(directory));
    // The fence is already set at this point, so the target is covered from the program's first
    // write; startJob lifts it again if the start fails. Without a file name, "all" is passed.
    return startJob({programPath("unzip"), preV8 ? "pre_v8_archive" : "server", archive, tempFile,
                     messageFile, connection, std::to_string(session->connId),
                     isvoid(file) ? "all" : file, std::to_string(number)},
                    param, directory);
}

// Runs the unzip program and waits for it, so the calling session gets its result directly and no
// JobParam is involved. The buffer must hold 1000 bytes. It is left untouched by failures that
// come before the comment file is opened, and it can hold a comment even when a message is
// returned.
const char* unixZipGetComment(const char* archive, char* buffer)
{
    const std::string commentFile = jobFile("c", false);
    const std::string messageFile = jobFile("m", false);
    if (commentFile.empty()) return String_Cannot_Open_Comment_File.text;
    const std::string program = programPath("unzip");
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "pre_v8_comment", archive, commentFile.c_str(),
              messageFile.c_str(), static_cast<char*>(nullptr));
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // output buffers. The parent then finds no comment file and reports that.
        _exit(127);
    }
    if (pid < 0) return String_Fork_Failed.text;
    // Only this child is waited for, and not for long.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running; its process id or an error
    // ends the loop. The limit uses the steady clock, so a change of the system time does not
    // shorten or stretch it.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            // This wait blocks, but the child has just been killed. It collects the exit status,
            // so that no zombie process remains.
            waitpid(pid, &status, 0);
            ::unlink(commentFile.c_str());
            ::unlink(messageFile.c_str());
            return String_Comment_Timed_Out.text;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FILE* f = std::fopen(commentFile.c_str(), "rb");
    if (!f) {
        ::unlink(messageFile.c_str());
        return String_Cannot_Open_Comment_File.text;
    }
    buffer[0] = '\0';
    // Only the first line is read, at most 999 characters, and its newline is kept. An empty file
    // makes fgets return null and yields an empty comment.
    if (!std::fgets(buffer, 1000, f)) buffer[0] = '\0';
    std::fclose(f);
    ::unlink(commentFile.c_str());
    // Static, so that the returned text is still there after the return; the next call replaces
    // it.
    static std::string message;
    message = readWhole(messageFile);
    ::unlink(messageFile.c_str());
    return blank(message) ? nullptr : message.c_str();
}

const char* db_archive_files(const char* archive, const char* directory, const char* includePattern,
                             const char* exclusions, const char* comment, Process* session)
{
    if (!archive) return String_Null_File_Name.text;
    if (!directory) return String_Null_Directory_Name.text;
    if (std::strlen(directory) > 4095) return String_Directory_Too_Long.text;
    const std::string expression = db_exclusion_expression(exclusions ? exclusions : "");
    return db_unixZip(archive, directory, includePattern, expression.c_str(), comment, session);
}

// Only the low 32 bits of number reach the program, so 4294967297 is passed on as 1.
const char* db_restore_files(const char* archive, const char* directory, const char* file,
                             long long number, Process* session, bool preV8)
{
    if (!archive) return String_Null_File_Name.text;
    if (!directory) return String_Null_Directory_Name.text;
    if (std::strlen(directory) > 4095) return String_Directory_Too_Long.text;
    return db_unixUnzip(archive, directory, file, static_cast<unsigned>(number & 0xffffffffu),
                        session, preV8);
}

// The last two parameters are accepted but not used; errors come back as the return value.
const char* db_do_archive(const char* archive, const char* directory, const char* includePattern,
                          const char* exclusions, const char* comment, Process* session, char*,
                          unsigned)
{
    return db_archive_files(archive, directory, includePattern, exclusions, comment, session);
}

// Passes no file name, which db_unixUnzip turns into "all", so the whole archive is restored.
const char* db_do_restore(const char* archive, const char* directory, long long number,
                          Process* session, char*, unsigned, bool preV8)
{
    if (!archive) return String_Null_File_Name.text;
    if (!directory) return String_Null_Directory_Name.text;
    return db_restore_files(archive, directory, nullptr, number, session, preV8);
}

// A message counts only when no comment was read: with text in the buffer the call succeeds. The
// caller must therefore pass the buffer in empty, or an early failure would look like success.
// With skip set, the buffer is not touched.
const char* db_get_comment(const char* archive, char* buffer, unsigned, bool skip)
{
    if (skip) return nullptr;
    const char* message = unixZipGetComment(archive, buffer);
    if (!message || *buffer) return nullptr;
    return message;
}

// ---- progress -----------------------------------------------------------------

void zipProgress(Process* session)
{
    if (!session) return;
    const time_t now = ServerTime::timestamp();
    // Sends at most one packet for each timestamp value, however often it is called. startJob
    // resets progressSentAt to 0, so the first call of a new job gets through.
    if (now == session->progressSentAt) return;
    session->progressSentAt = now;
    dbp_packet* packet = dbp_returnPacket('B', 'P', '0', '0', 0, 0, 1);
    dbp_addIntegerArg(packet, session->progress);
    if (session->state != PROC_WAIT_CHILD)
        vrn_assert_fn(
            "proc->state == PROC_WAIT_CHILD && NLS_(\"Internal error: progress "
            "thread's proc is not in the right state\")",
            __FILE__, __LINE__);
    if (!db_server_sendPacket(packet, session, true)) {
        if (session->parkedRequest)
            session->parkedRequest->ack = session->nextReplySeq;
        else
            logger()->write(1, "ERROR: No lastPacket for A/R progress thread\n");
    }
    // The packet belongs to this function and is released whether or not it was sent.
    dbp_destroyPacket(packet);
}

// ---- the requests -------------------------------------------------------------

namespace {

// The kinds of each request's arguments; a request with others, or with
// more or fewer, is refused as a whole.
const char* argumentKinds(char type)
{
    switch (type) {
    case 'A': return "SSS";
    case 'B':
    case 'F': return "SSSS";
    case 'G': return "SSSSS";
    case 'R':
    case 'S':
    case 'L':
    case 'T': return "SSL";
    case 'U': return "SSSLI";
    case 'Z': return "SSII";
    case 'C': return "ISS";
    default: return nullptr;
    }
}

// The leading string arguments, read in place (checked by argumentKinds).
std::vector<std::string> texts(const dbp_packet* request, unsigned count)
{
    // The count must not exceed the number of leading S letters that argumentKinds gives for the
    // request's type.
    std::vector<std::string> out;
    for (unsigned i = 0; i < count; ++i) out.push_back(serv_stringArg(request, i));
    return out;
}

// A path the client names, relative to the data directory: its full path.
const char* clientPath(const std::string& relative, std::string& normalised, std::string& full)
{
    // Returns null when the path is accepted, else the refusal text. A missing leading slash is
    // added first, so "a/b" and "/a/b" name the same file.
    std::string name = relative;
    if (name.empty() || name[0] != '/') name = "/" + name;
    const char* refused = serv_client_path(name.c_str(), normalised, full, true);
    // Nor an item's version file: an archive written there, or a restore
    // target made in its place, would leave the item without its version.
    if (!refused && serv_is_version_file(normalised)) return String_Server_File_Refused.text;
    return refused;
}

// A file of the archive directory: its full path; names stay inside it.
const char* archiveDirPath(const std::string& name, std::string& full)
{
    // Returns null when the name is accepted. Separators and the two dot names are refused before
    // the path is put together; with the archive directory "arch", the name "x.zip" becomes
    // "/arch/x.zip" and then goes through clientPath like other client paths.
    if (isvoid(db_archive_data_dir)) return "no archive directory is configured";
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name == ".." || name == "." || name.empty())
        return "archive names are plain file names";
    std::string normalised;
    return clientPath(std::string("/") + db_archive_data_dir + "/" + name, normalised, full);
}

// lstat, so a symbolic link counts as existing even when its target is gone.
bool fileExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A null reply, when the packet could not be built, is sent as a failure with code 1.
const char* answer(Process* session, dbp_packet* request, dbp_packet* reply)
{
    return serverReturnPacket(reply, 'B', request->packetType, nullptr, nullptr, reply ? 0 : 1,
                              session);
}

// The text goes into the fifth argument of serverReturnPacket, whereas fatal puts it into the
// fourth; the two kinds of error differ only in that.
const char* operationError(Process* session, dbp_packet* request, const char* text)
{
    return serverReturnPacket(nullptr, 'B', request->packetType, nullptr, text, 1, session);
}

const char* fatal(Process* session, dbp_packet* request, const char* text)
{
    return serverReturnPacket(nullptr, 'B', request->packetType, text, nullptr, 1, session);
}

}  // namespace

void db_complete_job_reply(Process* session)
{
    // Finds the session's job by its callback and adds the closing values to the parked reply. It
    // returns after the first match, so the values are added once per call. An entry that
    // db_detach_jobs has cleared no longer matches.
    for (const ChildEntry& entry : children)
        if (entry.used && entry.session == session && entry.callback == unix_zip_process &&
            entry.param)
            return addJobValues(session, static_cast<const JobParam*>(entry.param));
}

void db_detach_jobs(Process* session, bool succeeded)
{
    for (ChildEntry& entry : children) {
        if (!entry.used || entry.session != session || entry.callback != unix_zip_process) continue;
        JobParam* param = static_cast<JobParam*>(entry.param);
        // The entry stays in use for the child that may still be running, but with these fields
        // cleared its exit no longer reaches this session or the param deleted below.
        entry.session = nullptr;
        entry.callback = nullptr;
        entry.param = nullptr;
        if (!param) continue;
        // The program may still write its message file; the names go with
        // the private directory's other leftovers.
        jobAnswers.erase(param->connectionId);
        if (!param->target.empty()) db_unfence_restore(param->connectionId);
        if (!param->commentFile.empty()) ::unlink(param->commentFile.c_str());
        // A failed job's own empty target goes away, as it does in unix_zip_process. The caller
        // supplies the outcome, because no exit status is known here.
        if (!succeeded) dropMadeTarget(param);
        // A restore that ended well: the cached indexes under its target are
        // read again; one that failed leaves them as they were.
        if (succeeded && !param->target.empty()) db_index_set_dirty(param->target.c_str());
        delete param;
    }
}

namespace {

// Answers the numbered commands at once, without a parked job. A successful reply holds a code,
// which starts out as the command number, then a text and an empty string.
const char* serverArchiveCmd(dbp_packet* request, Process* session)
{
    const int command = serv_intArg(request, 0);
    const std::string argument = serv_stringArg(request, 1);
    int code = command;
    std::string text;
    const std::string archiveDir =
        isvoid(db_archive_data_dir) ? "" : std::string(db_data_dir) + "/" + db_archive_data_dir;
    // 101 means that no archive directory is configured, 102 that the configured one is not there
    // or is not a directory, and 0 that it can be used.
    auto dirState = [&]() {
        if (archiveDir.empty()) return 101;
        struct stat st;
        if (stat(archiveDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 102;
        return 0;
    };
    switch (command) {
    case 1: code = dirState() ? dirState() : 1; break;
    case 2: {
        code = dirState();
        if (code) break;
        std::string full;
        // 201 needs both an accepted name and an existing file of that name; otherwise the code is
        // 2.
        code = !archiveDirPath(argument, full) && fileExists(full) ? 201 : 2;
        break;
    }
    case 3: {
        if (dirState()) return operationError(session, request, "no archive directory");
        const std::string tmp = archiveDir + "/TMP";
        // TMP is shared by such requests, so finding it already there is fine. The directory made
        // inside it below must be new, so there EEXIST is an error as well.
        if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
            return operationError(session, request, "cannot create the TMP directory");
        char made[4096];
        if (const char* e = TempFileNameSafe(tmp.c_str(), "sa", made, 0))
            return operationError(session, request, e);
        if (::mkdir(made, 0700) != 0)
            return operationError(session, request, "cannot create a temporary directory");
        // Registered with the session, because command 4 removes only directories found in this
        // list.
        session->addTmpDir(made);
        // Skips the data directory, which the path begins with: "/srv/data/arch/TMP/sa1" under
        // "/srv/data" is reported as "/arch/TMP/sa1".
        text = made + std::strlen(db_data_dir);
        break;
    }
    case 4: {
        std::string normalised, full;
        long value = 0;
        // The order matters: clientPath fills in full, the list is tested for null, and only then
        // is it searched with that path as the key.
        if (clientPath(argument, normalised, full) || argument.empty() || !session->tmpDirs ||
            !Skip_Find(session->tmpDirs, reinterpret_cast<long>(full.c_str()), &value))
            return fatal(session, request, String_Not_A_Temporary_Directory.text);
        if (const char* e = session->removeTmpDir(full.c_str())) return fatal(session, request, e);
        break;
    }
    case 5:
    case 6: {
        code = 5;
        if (command == 6) break;
        std::string full;
        if (const char* e = archiveDirPath(argument, full)) return fatal(session, request, e);
        // Starts empty because db_get_comment judges by the first character whether a comment was
        // read.
        char comment[1000] = "";
        if (const char* e = db_get_comment(full.c_str(), comment, sizeof comment, false))
            return fatal(session, request, e);
        text = comment;
        break;
    }
    default: return fatal(session, request, String_Unknown_Server_Command.text);
    }
    dbp_packet* reply = dbp_successPacket(request, 3);
    if (reply) {
        dbp_addIntegerArg(reply, code);
        dbp_addStringArg(reply, text.c_str());
        dbp_addStringArg(reply, "");
    }
    return answer(session, request, reply);
}

}  // namespace

// Runs twice for a job. The first call starts it, parks the reply and returns null with nothing
// sent; the second finds DeferredChildJob set and sends the parked reply. Command requests and
// errors are answered within one call.
const char* serverProcessArchivePacket(dbp_packet* request, Process* session)
{
    if (!request || !session) return String_Protocol_Error.text;
    const char type = request->packetType;
    // The range test comes first because strchr would also find a zero byte, at the end of the
    // list.
    if (type < 'A' || type > 'Z' || !std::strchr("ABCFGLRSTUZ", type))
        return String_Protocol_Error.text;
    if (session->deferredKind == DeferredChildJob) {
        // The job has ended: its reply goes now.  A program that reported
        // its completion before exiting is let go of: its exit must not
        // touch the session's next job.
        dbp_packet* reply = session->parkedReply;
        // A parked reply of type 'S' is what marks the job as good; a missing one or another type
        // counts as failure, and a target directory the job made is removed if empty.
        db_detach_jobs(session, reply && reply->packetType == 'S');
        // The session lets go of the reply before it is sent or destroyed, so the same packet is
        // not used again through the session.
        session->parkedReply = nullptr;
        session->deferredKind = DeferredNone;
        session->deferredData.clear();
        // A session now waiting for a lock gets no answer: the reply is destroyed here.
        if (session->state == PROC_WAIT_LOCK) {
            dbp_destroyPacket(reply);
            return nullptr;
        }
        return answer(session, request, reply);
    }
    if (!serv_dir_argsAre(request, argumentKinds(type)))
        return fatal(session, request, String_Protocol_Argument_Error.text);
    // Comes before the check for a deferred job, as these commands do not park a reply or touch
    // the deferred state.
    if (type == 'C') return serverArchiveCmd(request, session);
    if (session->deferredKind != DeferredNone)
        return operationError(session, request, "the session has another job in progress");

    std::vector<std::string> a;
    const char* failed = nullptr;
    std::string first;
    const std::string data = db_data_dir ? db_data_dir : "";
    std::string normalised, directory, archive;
    switch (type) {
    case 'A':
    case 'B':
    case 'F':
    case 'G': {
        const bool partial = type == 'F' || type == 'G';
        const bool named = type == 'B' || type == 'G';
        // The arguments are directory, comment, then the include pattern if partial, the
        // exclusions, and the archive name if named. That gives 3 for 'A', 4 for 'B' and 'F', and
        // 5 for 'G'; the archive name, when there is one, is the last.
        const unsigned count = 3 + (partial ? 1 : 0) + (named ? 1 : 0);
        a = texts(request, count);
        if ((failed = clientPath(a[0], normalised, directory))) break;
        const std::string include = partial ? a[2] : "";
        const std::string exclusions = partial ? a[3] : a[2];
        if (named) {
            std::string relative;
            if ((failed = clientPath(a[count - 1], relative, archive))) break;
            // An archive is not written over an existing file; the client has to choose another
            // name.
            if (fileExists(archive)) {
                failed = String_File_Exists_On_Server.text;
                break;
            }
            first = relative;
        } else {
            char temp[4096];
            if ((failed = TempFileNameSafe(data.c_str(), "ar", temp, 0))) break;
            archive = std::string(temp) + ".zip";
            // Drops the data directory from the generated name, so the client gets a path it can
            // send back: "/srv/data/ar1.zip" becomes "/ar1.zip".
            first = archive.substr(data.size());
        }
        failed = db_do_archive(archive.c_str(), directory.c_str(), include.c_str(),
                               exclusions.c_str(), a[1].c_str(), session, nullptr, 0);
        break;
    }
    case 'R':
    case 'S':
    case 'L':
    case 'T':
    case 'U': {
        // 'U' takes its archive from the archive directory and can name a single file and carry
        // the format flag. The other types give a client path, and there the letter itself
        // decides: 'L' and 'T' mean the older format.
        const bool unzip = type == 'U';
        a = texts(request, unzip ? 3 : 2);
        long long number = 0;
        // The number follows the strings, so its index equals their count: 3 for 'U', else 2.
        dbp_getInteger64Arg(request, unzip ? 3 : 2, &number);
        const bool preV8 = unzip ? serv_intArg(request, 4) != 0 : type == 'L' || type == 'T';
        std::string relative;
        if (unzip)
            failed = archiveDirPath(a[0], archive);
        else
            failed = clientPath(a[0], relative, archive);
        if (failed) break;
        if ((failed = clientPath(a[1], normalised, directory))) break;
        // Another session's commit would move restored bytes into place.
        if ((failed = db_staged_copy_refused(session, normalised, true))) break;
        // The path goes back just as the client sent it, not in its normalised form; 'U' returns
        // an empty text.
        first = unzip ? "" : a[0];
        if (unzip)
            failed = db_restore_files(archive.c_str(), directory.c_str(),
                                      isvoid(a[2].c_str()) ? nullptr : a[2].c_str(), number,
                                      session, preV8);
        else
            failed = db_do_restore(archive.c_str(), directory.c_str(), number, session, nullptr, 0,
                                   preV8);
        break;
    }
    case 'Z': {
        a = texts(request, 2);
        if ((failed = archiveDirPath(a[0], archive))) break;
        if (fileExists(archive)) {
            failed = String_Archive_Exists.text;
            break;
        }
        if ((failed = clientPath(a[1], normalised, directory))) break;
        first = archive;
        failed = db_archive_files(archive.c_str(), directory.c_str(), "", "", "", session);
        break;
    }
    default: return String_Protocol_Error.text;
    }
    // Nothing has been parked yet, so after an error the session is free for its next request.
    if (failed) return operationError(session, request, failed);

    dbp_packet* reply = dbp_successPacket(request, 3);
    if (!reply || !dbp_addStringArg(reply, first.c_str())) {
        dbp_destroyPacket(reply);
        return fatal(session, request, String_Protocol_Reply_Error.text);
    }
    // Releases a reply still parked from before, which the assignment below would otherwise leak.
    dbp_destroyPacket(session->parkedReply);
    session->parkedReply = reply;
    // From here on the session waits for its child. zipProgress expects PROC_WAIT_CHILD, and
    // DeferredChildJob leads the next call into the branch that sends the parked reply.
    session->deferredKind = DeferredChildJob;
    session->deferredData.clear();
    session->deferredData.jobStatus = ChildJobRunning;
    session->state = PROC_WAIT_CHILD;
    return nullptr;
}

}  // namespace KorvadProtocol
