#include "database/discussion_hooks.h"

namespace discussion {

NotificationHooks::~NotificationHooks() = default;

namespace {

NotificationHooks* installed = nullptr;
std::string currentRequester;
std::time_t fixedNow = 0;

}  // namespace

void installNotificationHooks(NotificationHooks* hooks) { installed = hooks; }

bool notificationsEnabled() { return installed && installed->areDcnsEnabled(); }

void sendNotification(const std::string& text)
{
    if (installed) installed->sendDcn(text);
}

void setRequester(const std::string& description) { currentRequester = description; }

const std::string& requester() { return currentRequester; }

std::string loggable(const std::string& text)
{
    std::string shown = text.substr(0, 200);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text.size() > shown.size() ? shown + "..." : shown;
}

std::time_t storeNow() { return fixedNow ? fixedNow : std::time(nullptr); }

void setStoreNow(std::time_t fixed) { fixedNow = fixed; }

}  // namespace discussion
