#include "general/PlainSocket.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A connected pair: `sock` owns one end, `peer` is the raw other end.
struct PlainSocketPair : ::testing::Test {
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        sock = new PlainSocket(fds[0]);
        raw = fds[0];
        peer = fds[1];
    }
    void TearDown() override
    {
        delete sock;
        if (peer != -1) ::close(peer);
    }
    PlainSocket* sock = nullptr;
    int raw = -1;
    int peer = -1;
};

TEST_F(PlainSocketPair, IdleSocketReportsNothingAtOnceAndRecvGivesEagain)
{
    EXPECT_TRUE(sock->isDataAvailable(-1));  // never asks the system
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sock->isDataAvailable(0));
    unsigned char buf[8];
    int error = 0;
    EXPECT_EQ(-1, sock->recv(buf, sizeof buf, error, 0));
    EXPECT_EQ(11, error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));

    // A positive time-out waits about that long.
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, sock->recv(buf, sizeof buf, error, 150));
    EXPECT_EQ(11, error);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
}

TEST_F(PlainSocketPair, ReceivesDataThenZeroAfterThePeerCloses)
{
    ASSERT_EQ(3, ::write(peer, "abc", 3));
    EXPECT_TRUE(sock->isDataAvailable(1000));
    unsigned char buf[8];
    int error = -5;
    ASSERT_EQ(3, sock->recv(buf, sizeof buf, error, 1000));
    EXPECT_EQ(0, error);
    EXPECT_EQ(0, std::memcmp(buf, "abc", 3));

    ::close(peer);
    peer = -1;
    EXPECT_EQ(0, sock->recv(buf, sizeof buf, error, 1000));
}

TEST_F(PlainSocketPair, SendOfNothingSendsNothingAndLeavesErrorAlone)
{
    int error = 1234;
    EXPECT_EQ(0, sock->send(reinterpret_cast<const unsigned char*>("x"), 0, error));
    EXPECT_EQ(1234, error);
    char c;
    EXPECT_EQ(-1, ::recv(peer, &c, 1, MSG_DONTWAIT));
}

TEST_F(PlainSocketPair, SendToAClosedPeerFailsWithEpipeAndDoesNotKillTheProcess)
{
    ::close(peer);
    peer = -1;
    int error = 0;
    EXPECT_EQ(-1, sock->send(reinterpret_cast<const unsigned char*>("abc"), 3, error));
    EXPECT_EQ(EPIPE, error);
}

TEST_F(PlainSocketPair, CloseTwiceClosesTheDescriptorOnlyOnce)
{
    EXPECT_EQ("FD: " + std::to_string(raw), sock->getTextualDescription());
    EXPECT_EQ(raw, sock->getRawSocket());
    sock->close();
    EXPECT_FALSE(descriptorOpen(raw));
    EXPECT_EQ(-1, sock->getRawSocket());
    EXPECT_EQ("FD: -1", sock->getTextualDescription());

    // The number is free again; a second close must not touch its new owner.
    int other = ::dup(peer);
    ASSERT_NE(-1, other);
    sock->close();
    EXPECT_TRUE(descriptorOpen(other));
    ::close(other);
}

TEST(PlainSocket, DestructorClosesTheDescriptor)
{
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    delete new PlainSocket(fds[0]);
    EXPECT_FALSE(descriptorOpen(fds[0]));
    ::close(fds[1]);
}

void onSignal(int) {}

// A send that signals interrupt part-way (no SA_RESTART) still delivers every
// byte, in order, and reports the whole length.
TEST_F(PlainSocketPair, SendInterruptedBySignalsDeliversEveryByte)
{
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    int small = 4096;
    setsockopt(raw, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    const size_t total = 512 * 1024;
    std::vector<unsigned char> data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);

    std::atomic<bool> done(false);
    pthread_t sender = pthread_self();
    std::thread pester([&] {
        while (!done) {
            pthread_kill(sender, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<unsigned char> got;
    std::thread reader([&] {
        unsigned char buf[3000];
        while (got.size() < total) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            else if (n == 0 || errno != EINTR)
                break;
        }
    });

    int error = 0;
    int sent = sock->send(data.data(), static_cast<int>(total), error);
    done = true;
    pester.join();
    ::shutdown(raw, SHUT_WR);  // the reader stops at the end of what was sent
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(static_cast<int>(total), sent);
    ASSERT_EQ(total, got.size());
    EXPECT_TRUE(got == data);
}

}  // namespace
