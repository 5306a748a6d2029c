// The storage layer's way back into the server: the sessions, their state,
// replies and messages, child jobs and the settings, as SessionHooks.
#include <string>

#include "database/discussion_hooks.h"
#include "database/session_hooks.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "integration/DataChangeNotifications.h"
#include "server/korvad.h"
#include "server/korvad_options.h"
#include "server/protoper.h"
#include "server/ssystem.h"

namespace KorvadProtocol {

namespace {

// Lets code that knows only the hook interfaces act on server sessions and send notifications,
// through one object per interface. Most methods read a field of the Process or forward to a
// server function, with a neutral answer where a null session is checked. Those with logic of
// their own move a session in and out of its lock wait or end its parked request with an error.
// The objects hold no data: what changes is the Process and the runnable_procs count.
// installServerSessionHooks registers both objects.
class ServerSessionHooks : public SessionHooks {
public:
    SessionStorage* storage(Process* session) override
    {
        return session ? &session->storage : nullptr;
    }

    // A session whose connection was taken over by a Reconnect also carries -1, so the result does
    // not tell it from a null session.
    int connectionId(const Process* session) override { return session ? session->connId : -1; }

    Process* findProcess(int id) override { return db_proc_from_procid(id); }

    std::string logDescription(const Process* session) override
    {
        return session ? session->getLogDescription() : std::string("void");
    }

    const char* serverFork(Process* session, ChildCallback callback, cb_param_t param,
                           ChildFunction function, void* argument) override
    {
        // The namespace must be spelled out: the bare name would find this member and recurse
        // without end.
        return KorvadProtocol::serverFork(session, callback, param, function, argument);
    }

    void blockForLock(Process* session) override
    {
        // While in this state the session counts as serving a request, so a Reconnect to it is put
        // off as busy instead of taking it over.
        if (session) session->state = PROC_WAIT_LOCK;
    }

    void unblock(Process* session) override
    {
        // Only a sleeping session wakes; one being served or ended stays as it is.
        if (session && session->state == PROC_WAIT_LOCK) {
            // State and count change together. A second unblock finds PROC_RUNNING and does
            // nothing, so one wake-up is counted once.
            session->state = PROC_RUNNING;
            ++runnable_procs;
        }
    }

    bool isWaitingForLock(const Process* session) override
    {
        return session && session->state == PROC_WAIT_LOCK;
    }

    void setDeferredCloseCache(Process* session, bool pop, const char* notification) override
    {
        // The session keeps its own copy of the text.
        SetDeferredCloseCache(
            session, pop ? 1 : 0,
            Str_Null(notification) ? nullptr : Str_Save_Ex(nullptr, notification));
    }

    bool hasDeferredCloseCache(const Process* session) override
    {
        return session && session->deferredKind == DeferredCloseCache;
    }

    bool failParkedRequest(Process* session, const char* text) override
    {
        if (!session || !session->parkedRequest) return false;
        dbp_packet* request = session->parkedRequest;
        // Detached first, so the session does not point at a packet that is freed below. The local
        // pointer still supplies the class and type for the reply.
        session->parkedRequest = nullptr;
        // Without this a later unblock would wake the session for a request that is gone.
        if (session->state == PROC_WAIT_LOCK) session->state = PROC_WAIT_OUTPUT;
        // The text goes in as an operation error, not a protocol error, so the session goes on.
        KorvadProtocol::serverReturnPacket(nullptr, request->packetClass, request->packetType,
                                           nullptr, text, 1, session);
        dbp_destroyPacket(request);
        return true;
    }

    const char* serverReturnPacket(dbp_packet* reply, char requestClass, char requestType,
                                   const char* protocolError, const char* operationError,
                                   unsigned errorFlag, Process* session) override
    {
        return KorvadProtocol::serverReturnPacket(reply, requestClass, requestType, protocolError,
                                                  operationError, errorFlag, session);
    }

    // An unsolicited Message with an empty heading (it passes the session's
    // message filter like every Message).
    const char* sendMessage(Process* session, const char* text) override
    {
        // Null also means success here, so a caller is not told that the message was skipped.
        if (!session || !session->stream || session->connId == -1) return nullptr;
        dbp_packet* packet =
            dbp_returnPacket('A', 'M', '0', '0', static_cast<int>(ServerTime::timestamp()), 0, 2);
        // Stays the result when either argument cannot be added; a half-built packet is not sent.
        const char* result = String_Protocol_Error.text;
        if (dbp_addStringArg(packet, "") && dbp_addStringArg(packet, text))
            result = db_server_sendPacket(packet, session, false);
        dbp_destroyPacket(packet);
        return result;
    }

    bool getOptionValue(const std::string& name, std::string& value) override
    {
        return KorvadProtocol::getOptionValue(name, value);
    }

    std::string userName(const Process* session) override
    {
        // A std::string must not be built from a null pointer, so a missing name becomes empty
        // text.
        return session && session->user ? session->user : "";
    }
    std::string hostName(const Process* session) override
    {
        return session && session->host ? session->host : "";
    }
    const char* sendLockAvailable(const char* lockName, int itemNumber, unsigned mode,
                                  Process* target) override
    {
        return db_server_sendLockAvailableMessage(lockName, itemNumber, mode, target);
    }
    const char* sendMessageFrom(const char* heading, const char* message, Process* sender,
                                Process* target) override
    {
        return db_server_sendMessageFrom(heading, message, sender, target);
    }
};

ServerSessionHooks serverHooks;

// The discussion writes' notifications, through the broker producer.
class ServerNotificationHooks : public discussion::NotificationHooks {
public:
    bool areDcnsEnabled() override { return DataChangeNotifications::areDcnsEnabled(); }
    void sendDcn(const std::string& text) override { DataChangeNotifications::sendDcn(text); }
};

ServerNotificationHooks notificationHooks;

}  // namespace

void installServerSessionHooks()
{
    // Only addresses are handed over; the objects have static storage, so nobody frees them.
    installSessionHooks(&serverHooks);
    discussion::installNotificationHooks(&notificationHooks);
}

}  // namespace KorvadProtocol
