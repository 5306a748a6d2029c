// Every successful Message shares one object: made and dropped on several
// threads at once (the loop and the relational store's worker do), it stays
// whole.
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "generic/Message.h"

namespace {

TEST(SharedHandles, SuccessesMadeOnManyThreadsLeaveTheSharedOneWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int k = 0; k < 200000; ++k) {
                Message made;
                Message copied = made;
                if (!copied.success()) std::abort();
            }
        });
    for (std::thread& t : threads) t.join();
    Message after;
    EXPECT_TRUE(after.success());
    EXPECT_FALSE(after.getText().empty());
}

}  // namespace
