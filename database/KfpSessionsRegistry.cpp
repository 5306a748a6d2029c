// Web-session registry.
#include "database/KfpSessionsRegistry.h"

#include <cstdio>

#include "database/session_hooks.h"

namespace KorvadProtocol {

namespace {
// Keeps one set of session ids per web-server instance, with a single time stamp for the whole
// set. Replacing or registering writes the stamp and a check only reads it, so a list ages from
// its last write, not its last use. The forms without a time pass the system clock to the forms
// with one. No sweep runs here: an aged list stays in the map until a check erases it, a write
// replaces it or the registry is cleared.
const int defaultTimeout = 600;
}

KfpSessionsRegistry& KfpSessionsRegistry::getRegistry()
{
    static KfpSessionsRegistry registry;
    return registry;
}

int KfpSessionsRegistry::getTimeout()
{
    std::string text;
    if (!sessionHooks().getOptionValue("tomcatTimeout", text)) return defaultTimeout;
    // A text that is not a number leaves the default.
    int seconds = defaultTimeout;
    // Scanning stops at the first character that is not part of the number, so "90s" gives 90.
    std::sscanf(text.c_str(), "%d", &seconds);
    return seconds;
}

// The comparison is strict: with a limit of 600, a list stamped 1000 still counts at 1600 and is
// expired at 1601.
bool KfpSessionsRegistry::expired(const DatedSessionList& list, int timeout, time_t now)
{
    // Negative limits never expire either.
    return timeout > 0 && list.registeredAt + static_cast<time_t>(timeout) < now;
}

void KfpSessionsRegistry::replaceSessionsList(const std::string& instanceId,
                                              const SessionSet& sessions)
{
    replaceSessionsList(instanceId, sessions, std::time(nullptr));
}

void KfpSessionsRegistry::replaceSessionsList(const std::string& instanceId,
                                              const SessionSet& sessions, time_t now)
{
    DatedSessionList& list = lists_[instanceId];
    list.registeredAt = now;
    // An empty set is stored too, so hasInstance() then answers true although no session is
    // registered.
    list.sessions = sessions;
}

void KfpSessionsRegistry::registerSession(const std::string& instanceId,
                                          const std::string& sessionId)
{
    registerSession(instanceId, sessionId, std::time(nullptr));
}

void KfpSessionsRegistry::registerSession(const std::string& instanceId,
                                          const std::string& sessionId, time_t now)
{
    auto found = lists_.find(instanceId);
    // Age is tested before the insert because the new stamp renews every session in the list;
    // without the test, one registration would revive long-dead ones.
    if (found != lists_.end() && !expired(found->second, getTimeout(), now)) {
        found->second.sessions.insert(sessionId);
        found->second.registeredAt = now;
        return;
    }
    DatedSessionList& list = lists_[instanceId];
    list.registeredAt = now;
    // The expired list may still be in the map, so its old sessions are removed first.
    list.sessions.clear();
    list.sessions.insert(sessionId);
}

bool KfpSessionsRegistry::sessionIsRegisteredForInstance(const std::string& sessionId,
                                                         const std::string& instanceId)
{
    return sessionIsRegisteredForInstance(sessionId, instanceId, std::time(nullptr));
}

bool KfpSessionsRegistry::sessionIsRegisteredForInstance(const std::string& sessionId,
                                                         const std::string& instanceId, time_t now)
{
    auto found = lists_.find(instanceId);
    if (found == lists_.end()) return false;
    if (expired(found->second, getTimeout(), now)) {
        lists_.erase(found);
        return false;
    }
    return found->second.sessions.count(sessionId) != 0;
}

bool KfpSessionsRegistry::hasInstance(const std::string& instanceId) const
{
    return lists_.count(instanceId) != 0;
}

void KfpSessionsRegistry::clear() { lists_.clear(); }

}  // namespace KorvadProtocol
