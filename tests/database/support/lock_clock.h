#ifndef KORVA_TESTS_DATABASE_LOCK_CLOCK_H
#define KORVA_TESTS_DATABASE_LOCK_CLOCK_H
// A server clock the test moves by hand, for lock time-outs.

#include <ctime>

#include "general/korva_time.h"

namespace korvatest {

inline time_t& testClockNow()
{
    static time_t now = 1700000000;
    return now;
}

inline time_t testClockSource() { return testClockNow(); }

// Installs the hand clock for its lifetime.
class TestClock {
public:
    TestClock() { ServerTime::setTimeSource(testClockSource); }
    ~TestClock() { ServerTime::setTimeSource(nullptr); }
    void advance(time_t seconds) { testClockNow() += seconds; }
    time_t now() const { return ServerTime::timestamp(); }
};

}  // namespace korvatest

#endif
