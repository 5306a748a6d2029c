/*
 * Answers the storage layer's calls to the server from plain fields of the test's Process objects,
 * and records in them and in the hooks object what was asked for. A TestSessionHooks is installed
 * by its constructor and replaced by null in its destructor, so it has to outlive the storage
 * calls that need it. Sessions are found through the list the test fills. The remaining code gives
 * tests a temporary directory and looks at files on disk.
 */
#include "session_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "database/dbbasics.h"

using namespace KorvadProtocol;

namespace korvatest {

TestSessionHooks::TestSessionHooks() { installSessionHooks(this); }

TestSessionHooks::~TestSessionHooks() { installSessionHooks(nullptr); }

SessionStorage* TestSessionHooks::storage(Process* session)
{
    return session ? &session->storage : nullptr;
}

int TestSessionHooks::connectionId(const Process* session)
{
    return session ? session->connId : -1;
}

Process* TestSessionHooks::findProcess(int id)
{
    for (Process* p : sessions)
        if (p->connId == id) return p;
    return nullptr;
}

std::string TestSessionHooks::logDescription(const Process* session)
{
    return session ? "session " + std::to_string(session->connId) : "void";
}

const char* TestSessionHooks::serverFork(Process*, ChildCallback callback, cb_param_t param,
                                         ChildFunction function, void* argument)
{
    // The refusal comes before the counter, so forks does not include refused attempts.
    if (failFork) return "Too many processes";
    ++forks;
    pid_t pid = fork();
    if (pid < 0) return "Fork failed";
    if (pid == 0) {
        // The job reports through errno, which becomes the exit status, with 0 for success. _exit
        // leaves out the exit handlers and buffer flushing inherited from the test program, which
        // would otherwise run in the child as well.
        errno = 0;
        function(argument);
        _exit(errno);
    }
    int status = 0;
    // A signal can interrupt the wait with EINTR; it is then repeated, so that status is filled in
    // and no zombie stays behind.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    lastChildStatus = status;
    lastChildResult.clear();
    if (callback) {
        const char* text = callback(param, status);
        lastChildResult = text ? text : "";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        lastChildResult = "child failed";
    }
    // Null means the child was started and waited for. Whether its job succeeded is told by
    // lastChildResult, where an empty text stands for success.
    return nullptr;
}

void TestSessionHooks::blockForLock(Process* session) { session->waitingForLock = true; }

void TestSessionHooks::unblock(Process* session)
{
    session->waitingForLock = false;
    ++session->unblocked;
}

bool TestSessionHooks::isWaitingForLock(const Process* session) { return session->waitingForLock; }

void TestSessionHooks::setDeferredCloseCache(Process* session, bool pop, const char*)
{
    session->deferredCloseCache = true;
    session->deferredPop = pop;
}

bool TestSessionHooks::hasDeferredCloseCache(const Process* session)
{
    return session->deferredCloseCache;
}

bool TestSessionHooks::failParkedRequest(Process* session, const char* text)
{
    // Clearing the flag makes a second call return false, so one parked request is failed once.
    if (!session->parkedRequest) return false;
    session->parkedRequest = false;
    session->failedRequests.push_back(text ? text : "");
    return true;
}

const char* TestSessionHooks::serverReturnPacket(dbp_packet*, char, char, const char* protocolError,
                                                 const char*, unsigned, Process*)
{
    return protocolError;
}

const char* TestSessionHooks::sendMessage(Process* session, const char* text)
{
    session->messages.push_back(text ? text : "");
    return nullptr;
}

bool TestSessionHooks::getOptionValue(const std::string& name, std::string& value)
{
    return db_setting_value(name, value);
}

TempDir::TempDir()
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/korva-db-XXXXXX";
    const char* made = mkdtemp(templ);
    path_ = made ? made : "/tmp";
}

TempDir::~TempDir()
{
    // Only a path with the prefix given to mkdtemp is removed. The constructor's fallback, plain
    // /tmp, does not have it and is left alone.
    if (path_.rfind("/tmp/korva-db-", 0) == 0) {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {}
    }
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeWhole(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool exists(const std::string& path)
{
    struct stat st;
    // lstat does not follow symbolic links, so a link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

bool temporaryBeside(const std::string& path)
{
    // For /tmp/x/data the directory searched is /tmp/x; the path must contain a slash.
    DIR* dir = opendir(path.substr(0, path.rfind('/')).c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir))
        found = found || KorvadProtocol::db_is_temporary_leaf(entry->d_name);
    closedir(dir);
    return found;
}

}  // namespace korvatest
