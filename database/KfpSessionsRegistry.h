#ifndef KORVA_DATABASE_KFPSESSIONSREGISTRY_H
#define KORVA_DATABASE_KFPSESSIONSREGISTRY_H
// Web sessions per web-server instance.  A web-server instance holds many
// user sessions over one server connection, and a lock taken for one of
// them is bound to no connection; the instance therefore tells the server
// from time to time which of its sessions are alive, and the lock code asks
// here whether a session still exists.  Lists older than the age limit (the
// setting "tomcatTimeout", 600 seconds without it, 0 = never) count as gone.
// Memory only: nothing survives a restart.
//
// One thread; no locking.  Times are seconds of the system clock; every
// operation has a form taking "now" so that ageing can be shown without
// waiting.

#include <ctime>
#include <map>
#include <set>
#include <string>

namespace KorvadProtocol {

class KfpSessionsRegistry {
public:
    typedef std::set<std::string> SessionSet;

    // The process-wide registry, made on first use.
    static KfpSessionsRegistry& getRegistry();

    // The age limit in seconds: "tomcatTimeout" read with "%d"; 600 without
    // the setting or when its text does not start with a number.
    static int getTimeout();

    // The instance's list becomes a copy of sessions, stamped now.
    void replaceSessionsList(const std::string& instanceId, const SessionSet& sessions);
    void replaceSessionsList(const std::string& instanceId, const SessionSet& sessions, time_t now);

    // Adds one session to a live list (and stamps it now); an expired or
    // missing list is replaced by one holding only this session.
    void registerSession(const std::string& instanceId, const std::string& sessionId);
    void registerSession(const std::string& instanceId, const std::string& sessionId, time_t now);

    // Whether the instance's live list holds the session.  An expired list
    // is removed here and answers false.
    bool sessionIsRegisteredForInstance(const std::string& sessionId,
                                        const std::string& instanceId);
    bool sessionIsRegisteredForInstance(const std::string& sessionId, const std::string& instanceId,
                                        time_t now);

    // Whether the instance has a list (live or not yet found expired).
    bool hasInstance(const std::string& instanceId) const;
    // Forgets every list.
    void clear();

private:
    struct DatedSessionList {
        time_t registeredAt = 0;
        SessionSet sessions;
    };
    static bool expired(const DatedSessionList& list, int timeout, time_t now);

    std::map<std::string, DatedSessionList> lists_;
};

}  // namespace KorvadProtocol

#endif
