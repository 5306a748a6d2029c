// Handles to one object copied and dropped on several threads at once: the
// counts stay exact, so the object lives exactly as long as its handles.
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "general/counted_ptr.h"

namespace {

TEST(SharedHandles, CopiesOnManyThreadsKeepTheCountsExact)
{
    arg::counted_ptr<int> shared(new int(7));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int k = 0; k < 200000; ++k) {
                arg::counted_ptr<int> copy(shared);
                arg::counted_ptr<int> another = copy;
                if (*another != 7) std::abort();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(shared.handle_references(), 1);
    EXPECT_EQ(shared.strong_references(), 1);
    EXPECT_EQ(*shared, 7);
}

}  // namespace
