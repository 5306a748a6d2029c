#ifndef KORVA_DATABASE_SESSION_HOOKS_H
#define KORVA_DATABASE_SESSION_HOOKS_H
// The narrow way back from the storage layer into the server core.
//
// The storage layer sits below the server, yet it has to reach a session
// (its staged writes, its held locks, its state), start a child job, send
// a reply and read a setting.  The server installs one SessionHooks object
// at start-up (installSessionHooks); tests install a small fixture.  Until
// something is installed every call fails cleanly: a null or false result
// and, where a text is returned, String_No_Server_Core.
//
// The session record itself (KorvadProtocol::Process) stays opaque here.

#include <cstdint>
#include <map>
#include <string>

#include "general/catalogue.h"

namespace KorvadProtocol {

class Process;      // the session record, defined by the server core
struct dbp_packet;  // a protocol packet
struct cache_list;  // one transaction cache level
class HeldLock;     // one named lock held or waited for by a session

KORVA_CATALOGUE(String_No_Server_Core, 3700, "server core not available");

// Argument of a child job's completion callback.
typedef void* cb_param_t;
// Runs in the server after the child has ended, with the child's wait
// status; it consumes param.  An error text (the waiting request then fails
// with it) or null.
typedef const char* (*ChildCallback)(cb_param_t param, int waitStatus);
// Runs in the forked child; the child exits with errno as its status, so a
// job reports failure by leaving errno non-zero.
typedef void (*ChildFunction)(void* argument);

// Storage-layer state kept on every session.  The server's session record
// holds one and hands it out through SessionHooks::storage.
struct SessionStorage {
    cache_list* cacheRoot = nullptr;             // top transaction level
    std::map<const char*, HeldLock*> heldLocks;  // by pooled lock name
    std::int64_t lockDeadline = 0;               // end of a lock wait
    void* lockState = nullptr;                   // lock tables' own use
};

class SessionHooks {
public:
    virtual ~SessionHooks();

    // Storage-layer state of the session (never null for a live session).
    virtual SessionStorage* storage(Process* session) = 0;
    // Connection identifier of the session, -1 when unknown.
    virtual int connectionId(const Process* session) = 0;
    // The session with that connection identifier, or null.
    virtual Process* findProcess(int connectionId) = 0;
    // Text describing the session for log lines.
    virtual std::string logDescription(const Process* session) = 0;

    // Runs function(argument) in a forked child; on the child's end the
    // server calls callback(param, status) when given and wakes the session;
    // without a callback a non-zero exit status fails the waiting request
    // with the system text for it.  Null, or an error text when the child
    // could not be started (the callback is then never called).
    virtual const char* serverFork(Process* session, ChildCallback callback, cb_param_t param,
                                   ChildFunction function, void* argument) = 0;

    // Puts the session to sleep until a lock is granted (PROC_WAIT_LOCK).
    virtual void blockForLock(Process* session) = 0;
    // Makes a sleeping session runnable again (PROC_RUNNING, counted in
    // runnable_procs).
    virtual void unblock(Process* session) = 0;
    // True while the session waits for locks (PROC_WAIT_LOCK).
    virtual bool isWaitingForLock(const Process* session) = 0;
    // Hands the commit of the top cache level to the session: it runs
    // after the session's reply has gone out.  notification may be null.
    virtual void setDeferredCloseCache(Process* session, bool pop, const char* notification) = 0;
    // True when the session's deferred work is a commit.
    virtual bool hasDeferredCloseCache(const Process* session) = 0;
    // Answers the session's parked request with an error reply carrying
    // the text and drops the request; false when nothing was parked.
    virtual bool failParkedRequest(Process* session, const char* text) = 0;
    // Sends a reply (or, with texts, an error reply) for a request.
    virtual const char* serverReturnPacket(dbp_packet* reply, char requestClass, char requestType,
                                           const char* protocolError, const char* operationError,
                                           unsigned errorFlag, Process* session) = 0;
    // Sends an unsolicited text message to the session.
    virtual const char* sendMessage(Process* session, const char* text) = 0;

    // A server setting: true and value filled when it exists.
    virtual bool getOptionValue(const std::string& name, std::string& value) = 0;

    // Used by the tree locks and their notices; the defaults refuse.
    // The user and host the session gave at Connect ("" when unknown).
    virtual std::string userName(const Process* session);
    virtual std::string hostName(const Process* session);
    // Unsolicited LockAvailable (lock name, item number, mode) to target.
    virtual const char* sendLockAvailable(const char* lockName, int itemNumber, unsigned mode,
                                          Process* target);
    // Unsolicited MessageFrom: heading and message from sender to target.
    virtual const char* sendMessageFrom(const char* heading, const char* message, Process* sender,
                                        Process* target);
};

// Installs the server's hooks (not owned); null goes back to the default.
void installSessionHooks(SessionHooks* hooks);
// The installed hooks, or the default set that refuses everything.
SessionHooks& sessionHooks();
// True when the server (or a test) has installed hooks.
bool sessionHooksInstalled();

}  // namespace KorvadProtocol

#endif
