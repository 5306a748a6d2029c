// Sessions and request intake.
#include "server/korvad.h"

#include <cstring>

#include "server/protoper.h"

namespace KorvadProtocol {

ProcList procs;
bool checkHandshake = false;
int receiveDelay = 0;

const char* procStateName(int state)
{
    static const char* const names[] = {
        "PROC_INITIALIZING", "PROC_WAIT_INPUT", "PROC_WAIT_OUTPUT",
        "PROC_WAIT_CHILD",   "PROC_WAIT_RECONNECT", "PROC_WAIT_LOCK",
        "PROC_RUNNING",      "PROC_HALTED",     "PROC_SHUTDOWN"};
    if (state < 0 || state > PROC_SHUTDOWN)
        return "UNKNOWN";
    return names[state];
}

Process::Process(IPC* connection)
    : stream(connection), state(PROC_INITIALIZING), adminLevel(ADMIN_NOT_AUTHORISED),
      parkedRequest(nullptr), parkedReply(nullptr), replyCacheHead(nullptr),
      replyCacheTail(nullptr), next(nullptr), prev(nullptr), connId(-1),
      deferredKind(DeferredNone), pushStream(0), nextReplySeq(0), expectedRequestSeq(0),
      user(nullptr), host(nullptr), progress(0), progressSentAt(0), reconnectDeadline(0),
      tmpDirs(nullptr), challengePending(1), handshakeFailed(0), challengeRequired(0),
      handshakeKeyMode(-1)
{
    std::memset(challenge, 0, sizeof challenge);
}

Process::~Process() {}

void Process::setReconnectState(const char*) { state = PROC_WAIT_RECONNECT; }
bool Process::descriptorsValid() const { return true; }
std::string Process::getLogDescription() const { return "void"; }
bool Process::checkHandshakeResponse(const char*, const char*, const char*) { return false; }
void Process::addTmpDir(const char*) {}
const char* Process::removeTmpDir(const char*) { return nullptr; }
void Process::deleteTmpDirs() {}
const char* Process::deleteDirectory(const char*) { return String_No_Directory.text; }

void ProcList::append(Process* session)
{
    session->next = nullptr;
    session->prev = tail;
    if (tail)
        tail->next = session;
    else
        head = session;
    tail = session;
    ++count;
}

void ProcList::unlink(Process* session)
{
    if (session->prev)
        session->prev->next = session->next;
    else
        head = session->next;
    if (session->next)
        session->next->prev = session->prev;
    else
        tail = session->prev;
    session->next = session->prev = nullptr;
    --count;
}

void ProcList::moveToTail(Process* session)
{
    if (tail == session)
        return;
    unlink(session);
    append(session);
}

const char* RunProcess(Process*) { return String_Not_Connected.text; }

Process* db_proc_from_procid(int connectionId)
{
    if (connectionId == -1)
        return nullptr;
    for (Process* p = procs.head; p; p = p->next)
        if (p->connId == connectionId)
            return p;
    return nullptr;
}

void SetDeferredCloseCache(Process*, unsigned, const char*) {}
void SetDeferredCacheLockfile(Process*, const char*) {}
void SetDeferredFileWrite(Process*, FileNode*, int, char*) {}

} // namespace KorvadProtocol
