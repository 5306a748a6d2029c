#ifndef KORVA_SERVER_SLICE_BUDGET_H
#define KORVA_SERVER_SLICE_BUDGET_H
// The end of one slice of a long request that runs on the loop thread in
// slices, the request parked between them so that the other sessions are
// served meanwhile.  The clock is read once every few steps.

#include <chrono>

namespace KorvadProtocol {

class SliceBudget {
public:
    // A negative budget never ends.
    explicit SliceBudget(long long microseconds)
        : unbounded_(microseconds < 0),
          deadline_(Clock::now() + std::chrono::microseconds(unbounded_ ? 0 : microseconds))
    {}
    // Whether the slice is over, looked at every 64th call.
    bool over()
    {
        if (unbounded_ || ++calls_ % 64 != 0) return false;
        return Clock::now() >= deadline_;
    }
    bool overNow() { return !unbounded_ && Clock::now() >= deadline_; }

private:
    typedef std::chrono::steady_clock Clock;
    bool unbounded_;
    Clock::time_point deadline_;
    unsigned calls_ = 0;
};

// The length of one slice of a listing (Directory List, the codepage
// listing): reading the directory and building the reply.
constexpr long long LISTING_SLICE_MICROSECONDS = 5000;

}  // namespace KorvadProtocol

#endif
