#include "general/korva_time.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "general/fork_locks.h"

namespace {

// Clock state.  The loop and the worker threads (log lines, token headers)
// all read the clock, and each reading may move the state.
// Written under the guard; the atomics are also read without it, by a
// reading within the second last returned.
std::mutex clockGuard;
std::atomic<ServerTime::TimeSource> timeSource{nullptr};
std::atomic<time_t> clockOffset{0};  // seconds added to the system time
std::atomic<time_t> lastReturned{0};
time_t lastCatchUp = 0;
const bool clockForkLock =
    addForkLock([](ForkStep step) { forkStep(clockGuard, step); }, ForkRankClock);

time_t systemTime()
{
    const ServerTime::TimeSource source = timeSource.load(std::memory_order_relaxed);
    return source ? source() : time(nullptr);
}

const char* monthName(int month)
{
    static const char* const names[12] = {
        String_January.text,   String_February.text, String_March.text,    String_April.text,
        String_May.text,       String_June.text,     String_July.text,     String_August.text,
        String_September.text, String_October.text,  String_November.text, String_December.text,
    };
    return month >= 0 && month < 12 ? names[month] : "";
}

}  // namespace

time_t ServerTime::timestamp(bool)
{
    // Within the second last returned and with no offset to work off, the
    // reading changes nothing: no lock (every request reads the clock).
    const time_t seen = systemTime();
    if (seen == lastReturned.load(std::memory_order_relaxed) &&
        clockOffset.load(std::memory_order_relaxed) == 0)
        return seen;
    std::lock_guard<std::mutex> hold(clockGuard);
    time_t now = systemTime();
    time_t offset = clockOffset.load(std::memory_order_relaxed);
    const time_t last = lastReturned.load(std::memory_order_relaxed);
    time_t t = now + offset;
    if (t < last) {
        // The system clock went back: go on from the last value at real
        // speed, and work the difference off below.  A further step back
        // while an offset is still pending just adds to it.
        clockOffset.store(last - now, std::memory_order_relaxed);
        lastCatchUp = last;
        return last;
    }
    if (offset != 0 && t - lastCatchUp > 4) {
        // Run at four fifths of real speed until the offset is used up.
        time_t step = (t - lastCatchUp) / 5;
        if (step > offset) step = offset;
        t -= step;
        offset -= step;
        clockOffset.store(offset, std::memory_order_relaxed);
        if (t < last) t = last;
        lastCatchUp = t;
        lastReturned.store(t, std::memory_order_relaxed);
        return t;
    }
    lastReturned.store(t, std::memory_order_relaxed);
    return t;
}

void ServerTime::updateSync(int, int) {}

void ServerTime::setTimeSource(TimeSource source)
{
    std::lock_guard<std::mutex> hold(clockGuard);
    timeSource.store(source, std::memory_order_relaxed);
    clockOffset.store(0, std::memory_order_relaxed);
    lastReturned.store(0, std::memory_order_relaxed);
    lastCatchUp = 0;
}

time_t timestamp() { return ServerTime::timestamp(); }

void date_today(date* d, bool)
{
    if (!d) return;
    d->value = timestamp();
    d->flags = 0;
}

void datetostr(char* buffer, const date* d)
{
    buffer[0] = '\0';
    if (!d) return;
    struct tm local;
    time_t value = d->value;
    if ((d->flags & DATE_UNDEFINED) || !localtime_r(&value, &local)) {
        std::snprintf(buffer, DATE_TEXT_SIZE, "%s", String_Not_Defined.text);
        return;
    }
    int year = local.tm_year + 1900;
    if (d->flags & DATE_BEFORE_1970)
        year -= 66;
    else if (d->flags & DATE_AFTER_2036)
        year += 66;
    else if (d->flags & DATE_HAS_TIME) {
        if (std::strftime(buffer, DATE_TEXT_SIZE, "%x %X", &local) == 0) buffer[0] = '\0';
        return;
    }
    std::snprintf(buffer, DATE_TEXT_SIZE, String_Date_Format.text, local.tm_mday,
                  monthName(local.tm_mon), year);
}

int timestamp_str(char* buffer, time_t t)
{
    buffer[0] = '\0';
    struct tm local;
    if (!localtime_r(&t, &local)) return 0;
    size_t n = std::strftime(buffer, DATE_TEXT_SIZE, "%x %X", &local);
    buffer[n] = '\0';
    return static_cast<int>(n);
}
