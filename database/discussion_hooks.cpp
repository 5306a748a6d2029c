/*
 * Routes notifications to the calling thread's collector if one is set and otherwise to the
 * process-wide hooks, and keeps a requester text per thread and a clock shared by all threads.
 */
#include "database/discussion_hooks.h"

#include <atomic>

namespace discussion {

NotificationHooks::~NotificationHooks() = default;

namespace {

NotificationHooks* installed = nullptr;
thread_local NotificationCollector* collector = nullptr;
thread_local std::string currentRequester;
std::atomic<std::time_t> fixedNow{0};

}  // namespace

void installNotificationHooks(NotificationHooks* hooks) { installed = hooks; }

bool notificationsEnabled()
{
    if (collector) return collector->enabled;
    return installed && installed->areDcnsEnabled();
}

void sendNotification(const std::string& text)
{
    if (collector) {
        collector->texts.push_back(text);
        return;
    }
    if (installed) installed->sendDcn(text);
}

void collectNotifications(NotificationCollector* into) { collector = into; }

void setRequester(const std::string& description) { currentRequester = description; }

const std::string& requester() { return currentRequester; }

std::string loggable(const std::string& text)
{
    std::string shown = text.substr(0, 200);
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into '?'.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    // The dots come on top of the cut: 250 bytes give 203.
    return text.size() > shown.size() ? shown + "..." : shown;
}

std::time_t storeNow()
{
    const std::time_t fixed = fixedNow;
    return fixed ? fixed : std::time(nullptr);
}

void setStoreNow(std::time_t fixed) { fixedNow = fixed; }

}  // namespace discussion
