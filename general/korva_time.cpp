#include "general/korva_time.h"

time_t ServerTime::timestamp(bool)
{
    return time(nullptr);
}

void ServerTime::updateSync(int, int) {}

void ServerTime::setTimeSource(TimeSource) {}

time_t timestamp()
{
    return ServerTime::timestamp();
}

void date_today(date* d, bool)
{
    if (d) {
        d->value = timestamp();
        d->flags = 0;
    }
}

void datetostr(char* buffer, const date*)
{
    buffer[0] = '\0';
}

int timestamp_str(char* buffer, time_t)
{
    buffer[0] = '\0';
    return 0;
}
