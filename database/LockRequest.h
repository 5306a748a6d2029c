#ifndef KORVA_DATABASE_LOCKREQUEST_H
#define KORVA_DATABASE_LOCKREQUEST_H
// Lock requests and lock-available notices.  A client that finds an item
// tree-locked may ask to be told when it is free; the tree-lock code flags
// each change of availability here, and the five-second housekeeping sends
// the due LockAvailable notices.  Memory only.
//
// One thread: the maps are touched by request handling and the
// housekeeping only.

#include <map>
#include <set>
#include <string>

#include "database/session_hooks.h"
#include "general/catalogue.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Lock_Request_Heading__s_s, 3920, "Lock request message from %s@%s:");

struct LockAvailability;

// The key of one lockable thing.  Equality and order: lock path, then item
// number; the name only travels along (it is sent in the notice).
class LockIndex {
public:
    LockIndex(const std::string& path, int itemNumber, const std::string& name)
        : path_(path), itemNumber_(itemNumber), name_(name)
    {}
    const std::string& path() const { return path_; }
    int itemNumber() const { return itemNumber_; }
    const std::string& name() const { return name_; }

    bool operator<(const LockIndex& other) const
    {
        const int c = path_.compare(other.path_);
        if (c != 0) return c < 0;
        return itemNumber_ < other.itemNumber_;
    }
    bool operator==(const LockIndex& other) const
    {
        return path_ == other.path_ && itemNumber_ == other.itemNumber_;
    }

    // Records a notice for the next pass, only when somebody waits.
    // fully: no lock is left (or only processId's); processId 0: for all.
    void flagLockAvailable(bool fully, int processId) const;
    // Drops the pending notice (an exclusive take cancels it).
    void flagLockUnavailable() const;
    // Sends the due notices of this index; the first send failure, or null.
    const char* sendLockAvailableMessages(const LockAvailability& availability) const;
    // The five-second pass over every pending notice.  A failed send drops
    // only that request; the pass goes on.  The first failure, or null.
    static const char* sendAllLockAvailableMessages();

    static std::map<LockIndex, LockAvailability>& getAvailableRequestedLocks();

private:
    std::string path_;
    int itemNumber_;
    std::string name_;
};

// One session's wish to be told.  Order: by process id; for one id mode 0
// before any other mode, and all non-zero modes equal.
class LockRequest {
public:
    LockRequest(unsigned mode, int processId) : mode_(mode), processId_(processId) {}
    unsigned mode() const { return mode_; }
    int processId() const { return processId_; }

    bool operator<(const LockRequest& other) const
    {
        if (processId_ != other.processId_) return processId_ < other.processId_;
        return mode_ == 0 && other.mode_ != 0;
    }
    bool operator==(const LockRequest& other) const
    {
        return mode_ == other.mode_ && processId_ == other.processId_;
    }

    void addLockRequest(const LockIndex& index) const;

    static std::map<LockIndex, std::set<LockRequest>>& getRequests();

private:
    unsigned mode_;
    int processId_;
};

struct LockAvailability {
    bool fully = false;
    int processId = 0;  // 0: every waiting session
};

// A client asks about a lock: told at once when no record is left;
// registered for a notice with notify; the holders sent the message when
// it is not blank.  Null, or the first failure.
const char* process_tree_lock_request(const char* lockPath, const char* unused,
                                      const char* itemName, int itemNumber, unsigned mode,
                                      Process* requester, const char* requestingUser,
                                      const char* message, unsigned notify);

}  // namespace KorvadProtocol

#endif
