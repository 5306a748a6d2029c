/*
 * Gives the storage layer a SessionHooks object to call whether or not a server has installed one.
 * sessionHooks() returns the installed object, else a built-in one that refuses with null, false,
 * -1 or String_No_Server_Core. Settings are the exception: its getOptionValue looks them up
 * through db_setting_value, so they can be read without a server. The installed pointer is shared
 * and not owned, so whoever installs an object must put null back before destroying it.
 */
#include "database/session_hooks.h"

#include "database/dbbasics.h"

namespace KorvadProtocol {

SessionHooks::~SessionHooks() = default;

// These four are not pure, so a set of hooks without tree locks need not override them.
std::string SessionHooks::userName(const Process*) { return ""; }
std::string SessionHooks::hostName(const Process*) { return ""; }
const char* SessionHooks::sendLockAvailable(const char*, int, unsigned, Process*)
{
    return String_No_Server_Core.text;
}
const char* SessionHooks::sendMessageFrom(const char*, const char*, Process*, Process*)
{
    return String_No_Server_Core.text;
}

namespace {

// Used until the server installs its own: refuses everything.
class NoServerCore : public SessionHooks {
public:
    SessionStorage* storage(Process*) override { return nullptr; }
    int connectionId(const Process*) override { return -1; }
    Process* findProcess(int) override { return nullptr; }
    std::string logDescription(const Process*) override { return "void"; }
    const char* serverFork(Process*, ChildCallback, cb_param_t, ChildFunction, void*) override
    {
        return String_No_Server_Core.text;
    }
    // Does nothing, so without a server a session told to wait is not put to sleep.
    void blockForLock(Process*) override {}
    void unblock(Process*) override {}
    bool isWaitingForLock(const Process*) override { return false; }
    void setDeferredCloseCache(Process*, bool, const char*) override {}
    bool hasDeferredCloseCache(const Process*) override { return false; }
    bool failParkedRequest(Process*, const char*) override { return false; }
    const char* serverReturnPacket(dbp_packet*, char, char, const char*, const char*, unsigned,
                                   Process*) override
    {
        return String_No_Server_Core.text;
    }
    const char* sendMessage(Process*, const char*) override { return String_No_Server_Core.text; }
    bool getOptionValue(const std::string& name, std::string& value) override
    {
        return db_setting_value(name, value);
    }
};

NoServerCore defaultHooks;
SessionHooks* installed = nullptr;

}  // namespace

bool db_setting_value(const std::string& name, std::string& value)
{
    auto it = settings.find(name);
    if (it == settings.end()) {
        // Cleared on a miss, so a caller that reuses its string does not keep an earlier setting's
        // text.
        value.clear();
        return false;
    }
    value = it->second;
    return true;
}

void installSessionHooks(SessionHooks* hooks) { installed = hooks; }

SessionHooks& sessionHooks() { return installed ? *installed : defaultHooks; }

bool sessionHooksInstalled() { return installed != nullptr; }

}  // namespace KorvadProtocol
