#ifndef KORVA_SERVER_SLICE_BUDGET_H
#define KORVA_SERVER_SLICE_BUDGET_H
// The end of one slice of a long request that runs on the loop thread in
// slices, the request parked between them so that the other sessions are
// served meanwhile.  The clock is read once every few steps.

#include <chrono>
#include <cstdlib>

namespace KorvadProtocol {

class SliceBudget {
public:
    // A negative budget never ends.  With steps, the slice ends after that
    // many calls of over() at the latest.
    explicit SliceBudget(long long microseconds, unsigned steps = 0)
        : unbounded_(microseconds < 0),
          deadline_(Clock::now() + std::chrono::microseconds(unbounded_ ? 0 : microseconds)),
          steps_(steps)
    {}
    // Whether the slice is over, looked at every 64th call.
    bool over()
    {
        ++calls_;
        if (steps_ && calls_ >= steps_) return true;
        if (unbounded_ || calls_ % 64 != 0) return false;
        return Clock::now() >= deadline_;
    }
    bool overNow() { return !unbounded_ && Clock::now() >= deadline_; }

private:
    typedef std::chrono::steady_clock Clock;
    bool unbounded_;
    Clock::time_point deadline_;
    unsigned steps_;
    unsigned calls_ = 0;
};

// The length of one slice of a listing (Directory List, the codepage
// listing): reading the directory and building the reply.
constexpr long long LISTING_SLICE_MICROSECONDS = 5000;

// The budget of one slice of a listing.  Tests name a number of steps per
// slice in KORVAD_TEST_LISTING_STEPS, so that a few names take many slices.
inline SliceBudget listingBudget()
{
    static const unsigned steps = [] {
        const char* text = std::getenv("KORVAD_TEST_LISTING_STEPS");
        const long n = text ? std::atol(text) : 0;
        return n > 0 ? static_cast<unsigned>(n) : 0u;
    }();
    return SliceBudget(LISTING_SLICE_MICROSECONDS, steps);
}

}  // namespace KorvadProtocol

#endif
