#ifndef KORVA_DATABASE_DISCUSSION_HOOKS_H
#define KORVA_DATABASE_DISCUSSION_HOOKS_H
// What the discussion writes need of the server: whether data change
// notifications are enabled and a way to send one, who sent the request
// (for the log), and the clock of their time stamps.  The server installs
// its notification hooks at start-up; with none installed notifications are
// disabled and nothing is built or sent.

#include <ctime>
#include <string>
#include <vector>

namespace discussion {

class NotificationHooks {
public:
    virtual ~NotificationHooks();
    virtual bool areDcnsEnabled() = 0;
    // The result of the send never changes a command's result.
    virtual void sendDcn(const std::string& text) = 0;
};

// Installs the hooks (not owned); null disables notifications.
void installNotificationHooks(NotificationHooks* hooks);
bool notificationsEnabled();
void sendNotification(const std::string& text);

// Notifications of commands run off the loop thread: while a collector is
// set on a thread, notificationsEnabled answers its `enabled` (taken on the
// loop before the command went) and sendNotification keeps the text in it,
// for the loop to send when the command is done.
struct NotificationCollector {
    bool enabled = false;
    std::vector<std::string> texts;
};
// Sets the calling thread's collector (not owned); null sends again.
void collectNotifications(NotificationCollector* collector);

// The session running the current request on this thread, as the log names
// it; set by the server around a relational request.
void setRequester(const std::string& description);
const std::string& requester();

// A client's text as a log line shows it: control bytes as '?', at most
// 200 bytes.
std::string loggable(const std::string& text);

// Seconds since 1970, 64 bits; tests may fix it (0 goes back to the clock).
std::time_t storeNow();
void setStoreNow(std::time_t fixed);

}  // namespace discussion

#endif
