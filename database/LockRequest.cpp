// Lock requests and the lock-available notices sent every five seconds.
#include "database/LockRequest.h"

#include <vector>

#include "database/dblocks.h"
#include "general/strings.h"

namespace KorvadProtocol {

// Joins two maps that share the key of lock path and item number: the sessions waiting for a lock,
// and the locks with a notice pending. Asking fills the first; a change of availability enters the
// second only when the first has the key. The periodic pass empties the second map and sends to
// the waiting sessions that are due, dropping each request after its one attempt.
std::map<LockIndex, std::set<LockRequest>>& LockRequest::getRequests()
{
    static std::map<LockIndex, std::set<LockRequest>> requests;
    return requests;
}

std::map<LockIndex, LockAvailability>& LockIndex::getAvailableRequestedLocks()
{
    static std::map<LockIndex, LockAvailability> notices;
    return notices;
}

void LockRequest::addLockRequest(const LockIndex& index) const
{
    // The set treats all non-zero modes of one process as equal, so asking with mode 1 and then
    // mode 2 keeps only the mode 1 request, and the notice reports mode 1.
    getRequests()[index].insert(*this);
}

void LockIndex::flagLockAvailable(bool fully, int processId) const
{
    if (LockRequest::getRequests().count(*this) == 0) return;
    LockAvailability& notice = getAvailableRequestedLocks()[*this];
    // One notice is kept per index, so a later flag before the next pass replaces both values of
    // the earlier one.
    notice.fully = fully;
    notice.processId = processId;
}

// Only the notice goes; the requests stay and wait for the next flag.
void LockIndex::flagLockUnavailable() const { getAvailableRequestedLocks().erase(*this); }

const char* LockIndex::sendLockAvailableMessages(const LockAvailability& availability) const
{
    auto& requests = LockRequest::getRequests();
    auto found = requests.find(*this);
    if (found == requests.end()) return nullptr;
    // The notice carries the name the latest ask gave.
    const std::string name = found->first.name();
    std::set<LockRequest>& waiting = found->second;
    const char* first = nullptr;
    for (auto it = waiting.begin(); it != waiting.end();) {
        // While some lock remains, only mode 0 requests are due; a request with mode 1 waits for a
        // notice with fully set.
        const bool due = availability.fully || it->mode() == 0;
        if (!due) {
            ++it;
            continue;
        }
        Process* target = sessionHooks().findProcess(it->processId());
        // This comes before the process filter, so a request whose session is gone is dropped even
        // when the notice is meant for another process.
        if (!target) {
            it = waiting.erase(it);
            continue;
        }
        if (availability.processId != 0 && availability.processId != it->processId()) {
            ++it;
            continue;
        }
        // A failed send drops the request: a broken connection must not
        // hold the notice back for ever.
        const char* failed =
            sessionHooks().sendLockAvailable(name.c_str(), itemNumber_, it->mode(), target);
        if (failed && !first) first = failed;
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = waiting.erase(it);
    }
    // An emptied entry must go, since flagLockAvailable() takes the mere presence of the key to
    // mean that somebody waits.
    if (waiting.empty()) requests.erase(found);
    return first;
}

const char* LockIndex::sendAllLockAvailableMessages()
{
    auto& notices = getAvailableRequestedLocks();
    // Sending may not change the notices, but take them off first anyway.
    std::vector<std::pair<LockIndex, LockAvailability>> pending(notices.begin(), notices.end());
    // Requests that were not due stay registered, but need a fresh flag before a later pass looks
    // at them.
    notices.clear();
    const char* first = nullptr;
    for (const auto& notice : pending) {
        const char* failed = notice.first.sendLockAvailableMessages(notice.second);
        if (failed && !first) first = failed;
    }
    return first;
}

const char* process_tree_lock_request(const char* lockPath, const char*, const char* itemName,
                                      int itemNumber, unsigned mode, Process* requester,
                                      const char*, const char* message, unsigned notify)
{
    treelock* list = nullptr;
    if (const char* failed =
            db_load_locks(lockPath, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &list))
        return failed;
    SessionHooks& hooks = sessionHooks();
    // With no lock left the answer goes out at once and nothing is registered, even when notify is
    // set.
    if (!list)
        return hooks.sendLockAvailable(itemName ? itemName : "", itemNumber, mode, requester);
    // Registration precedes the messages, so a failed message does not cancel the wish to be told.
    if (notify)
        LockRequest(mode, hooks.connectionId(requester))
            .addLockRequest(
                LockIndex(lockPath ? lockPath : "", itemNumber, itemName ? itemName : ""));
    const char* result = nullptr;
    if (!isvoid(message)) {
        // The heading names the requester as it connected, whatever the
        // request claims.
        char* heading =
            Str_Spr(String_Lock_Request_Heading__s_s.text, hooks.userName(requester).c_str(),
                    hooks.hostName(requester).c_str());
        // The message goes out once per lock record, not once per holder, and stops at the first
        // failure. Records without a connection (-1) or whose process is not found are passed
        // over.
        for (const treelock* l = list; l && !result; l = l->next) {
            if (l->connId == -1) continue;
            Process* holder = hooks.findProcess(l->connId);
            if (!holder) continue;
            result = hooks.sendMessageFrom(heading, message, requester, holder);
        }
        Str_Delete_Ex(nullptr, heading);
    }
    db_destroy_locks(list);
    return result;
}

}  // namespace KorvadProtocol
