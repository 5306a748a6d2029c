// A child forked while another thread is in the middle of logging, pooling
// a text or reading the clock can still do all three and exit: the locks
// are held across the fork, and the child gets them free.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "general/debug.h"
#include "general/korva_time.h"
#include "general/strings.h"

namespace {

// The child's exit status, or -1 when it was still running after a minute
// (it waits for a lock no thread of it will give back) and was killed.
int exitOf(pid_t child)
{
    int status = 0;
    for (int k = 0; k < 60000; ++k) {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(ForkLocks, AChildForkedWhileAThreadHoldsTheLocksStillLogsPoolsAndReadsTheClock)
{
    Debug::Logger* logger = Debug::Logger::getLogger();
    const std::string log = testing::TempDir() + "fork_locks_test.log";
    ASSERT_EQ(logger->start(log.c_str(), 1), nullptr);
    std::atomic<bool> stop{false};
    // Each of the three locks is held most of the time.
    std::thread busy([&] {
        while (!stop) {
            char* text = Str_Save_Ex(nullptr, "busy text");
            Str_Delete_Ex(nullptr, text);
            logger->writeLn(1, "busy");
            timestamp();
        }
    });
    int hung = 0;
    for (int k = 0; k < 100 && !hung; ++k) {
        const pid_t child = fork();
        if (child == 0) {
            char* text = Str_Save_Ex(nullptr, "child text");
            logger->writeLn(1, "child");
            _exit(text && timestamp() > 0 ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        const int status = exitOf(child);
        if (status != 0) hung = status;
    }
    stop = true;
    busy.join();
    logger->stop();
    EXPECT_EQ(hung, 0) << "a child ended with " << hung << " (-1: it waited for a lock)";
}

}  // namespace
