/*
 * Runs both ends of real connections inside one process and checks what arrives, which error text
 * comes back and what state the connection is left in. The fixture opens a listener, connects a
 * client, accepts, and then takes the server end from the listener; this order matters because an
 * accepted connection stays with the listener until it is taken. Calls report success as null and
 * failure as a text, so most checks compare texts. The later tests work without the fixture and
 * cover sockets on a path, failing set-up, error objects and address lookups.
 */
#include "general/ipc.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "general/ISocket.h"
#include "general/SslEnvFactory.h"
#include "general/buffer.h"
#include "general/simple_globals.h"
#include "general/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

// Building a std::string from a null pointer is undefined, so null becomes a visible word. An
// unexpected success then shows up as a readable mismatch.
std::string text(const char* t) { return t ? std::string(t) : std::string("(null)"); }

// Returns a copy because a later strerror call may overwrite the buffer behind the pointer.
std::string errnoText(int e) { return std::strerror(e); }

bool closeOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // The result -1 has every bit set and would pass the mask, so a failed fcntl has to be ruled
    // out first.
    return flags != -1 && (flags & FD_CLOEXEC);
}

// A listener on a free loopback port, a client connected to it and the
// server's per-client end of that connection.
struct Loopback : ::testing::Test {
    void SetUp() override
    {
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen
        // number is read back from listener->port.
        ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, false));
        ASSERT_NE(nullptr, listener);
        ASSERT_NE(0, listener->port);
        connect(&client, &server);
    }
    // The ends are returned through pointers because the ASSERT macros need a function that
    // returns void.
    void connect(IPC** c, IPC** s)
    {
        // The kernel completes the connection in the listen queue, so a single thread can connect
        // first and accept afterwards.
        ASSERT_EQ(nullptr, ipcClientSocketNative(nullptr, listener->port, "127.0.0.1", c));
        ASSERT_NE(nullptr, *c);
        ASSERT_EQ(nullptr, ipcAccept(listener));
        *s = ipcGetServerClient(listener);
        ASSERT_NE(nullptr, *s);
    }
    // Tests may delete an end themselves through ipcDeleteAndNull. The pointer is then null and
    // deleting it here again does nothing.
    void TearDown() override
    {
        ipcDeleteAndNull(&client);
        ipcDeleteAndNull(&server);
        ipcDeleteAndNull(&listener);
        // error_rate is global, so a rate set by one test would otherwise break connections in the
        // next.
        error_rate = 0;
    }
    // Receives exactly n bytes with the given end's receive, waiting up to 5 s.
    std::string receiveAll(IPC* ipc, size_t n)
    {
        std::string got;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (got.size() < n && Clock::now() < deadline) {
            unsigned char buf[4096];
            int r = 0;
            // Asking for no more than the missing bytes leaves any later data unread for the next
            // call.
            const char* e = ipc->receiveData(static_cast<int>(std::min(n - got.size(), sizeof buf)),
                                             buf, &r, 1);
            // Not ready is recognised by the address of the message, not by its text. It only
            // means another round until the deadline; any other error ends the loop with what has
            // arrived so far.
            if (e && e != String_IPC_Data_Not_Ready.text) {
                ADD_FAILURE() << "receive failed: " << e;
                break;
            }
            // When no data was ready, r is 0 and nothing is appended. A result cut short by the
            // deadline is returned as it is and fails the caller's comparison.
            got.append(reinterpret_cast<char*>(buf), r);
        }
        return got;
    }
    IPC* listener = nullptr;
    IPC* client = nullptr;
    IPC* server = nullptr;
};

TEST_F(Loopback, ConnectSendAndReceiveBothWays)
{
    EXPECT_TRUE(client->isClient());
    EXPECT_TRUE(server->isServer());
    EXPECT_EQ("127.0.0.1", text(client->peerName));
    EXPECT_EQ("127.0.0.1", text(listener->peerName));
    EXPECT_EQ("127.0.0.1", text(server->peerName));
    EXPECT_NE(0, server->lastActivity);
    // Taking the server end clears the listener's own slot, which leaves it free for the next
    // accept.
    EXPECT_EQ(nullptr, listener->clientSock);
    EXPECT_FALSE(listener->isAccepted());
    EXPECT_TRUE(server->isAccepted());
    // An accepted connection holds no read buffer until bytes arrive.
    EXPECT_EQ(nullptr, server->bufStart);
    EXPECT_FALSE(server->hasUnparsed());

    ASSERT_EQ(nullptr, ipcSendString(client, "hello, server\n"));
    EXPECT_EQ("hello, server\n", receiveAll(server, 14));
    EXPECT_EQ(14, server->bytesReceived);

    std::string big(100000, 'x');
    // The alphabet repeats every 26 bytes and a 4096-byte read is 14 more than a multiple of 26,
    // so a lost block would shift the letters after it and be noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(nullptr, ipcSendString(server, static_cast<int>(big.size()), big.c_str()));
    EXPECT_EQ(big, receiveAll(client, big.size()));
    EXPECT_EQ(0u, client->connectionReset);
    EXPECT_EQ(0u, server->connectionReset);
}

TEST_F(Loopback, EveryDescriptorIsCloseOnExec)
{
    EXPECT_TRUE(closeOnExec(listener->sd()));
    EXPECT_TRUE(closeOnExec(client->sd()));
    // A server end keeps its connection in sd_client(), while a client uses sd(). Without the
    // flag, a program started by exec would inherit the descriptor and hold the connection open.
    EXPECT_TRUE(closeOnExec(server->sd_client()));
}

TEST_F(Loopback, PeerThatDisconnectsSetsTheResetFlag)
{
    ipcDeleteAndNull(&client);
    EXPECT_EQ(nullptr, client);
    unsigned char buf[16];
    // The peer closed normally, yet the end of the stream is reported as ECONNRESET, so callers
    // have one case to handle for a lost peer.
    const char* e = ipcReceiveTimeout(server, 5, buf, sizeof buf);
    EXPECT_EQ(errnoText(ECONNRESET), text(e));
    EXPECT_EQ(1u, server->connectionReset);
    EXPECT_EQ(nullptr, server->activeSocket());
    EXPECT_EQ("void", server->getTextualDescription());
    // The end is left without a connection; it does not pretend to accept.
    EXPECT_EQ(text(String_IPC_Not_Connected.text), text(ipcReceiveData(server, 4, buf, nullptr)));
}

TEST_F(Loopback, OrderlyShutdownOfTheWriteSideReadsAsReset)
{
    // Only the sending direction is closed and the client's descriptor stays open. The server
    // still reads end of stream and treats it like a full disconnect.
    ASSERT_TRUE(client->shutdownSocket(SHUT_WR));
    char* out = nullptr;
    EXPECT_EQ(errnoText(ECONNRESET), text(ipcReceiveTimeout(server, &out, 5)));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(1u, server->connectionReset);
}

TEST_F(Loopback, ReceiveTimeOuts)
{
    unsigned char buf[16];
    int got = -1;
    // Own time-out 0 (the server's): looks once and returns at once.
    auto t0 = Clock::now();
    EXPECT_EQ(text(String_IPC_Data_Not_Ready.text), text(ipcReceiveData(server, 16, buf, &got)));
    EXPECT_EQ(0, got);
    // The bound is generous for slow machines but still well below one second, the smallest
    // time-out that could have been waited for.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));

    // Own time-out of one second (the administration tool sets 20).
    client->setReceiveTimeout(1);
    EXPECT_EQ(1, client->getReceiveTimeout());
    t0 = Clock::now();
    EXPECT_EQ(text(String_IPC_Data_Not_Ready.text), text(ipcReceiveData(client, 16, buf, &got)));
    auto waited = Clock::now() - t0;
    // The lower bound sits a little under the full second to allow for timer rounding.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(3));

    // A mapped positive time-out reports that it ran out.
    t0 = Clock::now();
    // ipcReceiveTimeout gives a different text from ipcReceiveData when nothing comes: timed out
    // instead of not ready.
    EXPECT_EQ(text(String_IPC_Timed_Out.text), text(ipcReceiveTimeout(server, 1, buf, sizeof buf)));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));

    // Time-outs are no connection failure.
    EXPECT_EQ(0u, server->connectionReset);
    // Sending after the time-outs shows that the connection is still usable, beyond the flag being
    // 0.
    ASSERT_EQ(nullptr, ipcSendString(client, "ok"));
    EXPECT_EQ("ok", receiveAll(server, 2));
}

TEST_F(Loopback, MappedTimeOutZeroWaitsForData)
{
    std::thread later([this] {
        // The clock below starts after this thread has been created, so the measured wait can be a
        // little shorter than 300 ms. The check therefore asks for 250.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ipcSendString(client, "late");
    });
    char* out = nullptr;
    auto t0 = Clock::now();
    // Here 0 means waiting without a limit, whereas 0 as a connection's own time-out means looking
    // once.
    const char* e = ipcReceiveTimeout(server, &out, 0);
    // The thread must be joined before the test ends, because destroying a joinable std::thread
    // terminates the program.
    later.join();
    EXPECT_EQ(nullptr, e);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
    EXPECT_EQ("late", text(out));
    // The received text belongs to the caller and has to be released.
    Str_Delete_Ex(nullptr, out);
}

TEST_F(Loopback, FixedLengthReceiveCollectsPiecesSentApart)
{
    // The first seven bytes come in two pieces 200 ms apart, and "NEXT" follows without a pause.
    // It may already be waiting when the seventh byte is read, so the receive must not take more
    // than it was asked for.
    std::thread sender([this] {
        ipcSendString(client, "abc");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ipcSendString(client, "defg");
        ipcSendString(client, "NEXT");
    });
    std::string out;
    unsigned received = 0;
    // The own time-out is 0: the first receive only looks, later ones wait.
    const char* e = ipcReceiveFixedLenBuffer(server, out, 7, received);
    sender.join();
    EXPECT_EQ(nullptr, e);
    EXPECT_EQ(7u, received);
    EXPECT_EQ("abcdefg", out);
    // Nothing of what followed was taken.
    char buf[8];
    EXPECT_EQ(nullptr, ipcReceiveFixedLengthString(server, buf, 4, 5, received));
    EXPECT_STREQ("NEXT", buf);
}

TEST_F(Loopback, FixedLengthReceiveReportsABreakWithWhatArrived)
{
    ASSERT_EQ(nullptr, ipcSendString(client, "ab"));
    // Gives the two bytes time to arrive, so that the break is met after them and not before.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ipcDeleteAndNull(&client);
    // One byte more than the 10 requested, for the terminator. It is written after the bytes that
    // arrived even when the call fails, so buf reads "ab" here.
    char buf[11];
    unsigned received = 0;
    const char* e = ipcReceiveFixedLengthString(server, buf, 10, 5, received);
    EXPECT_EQ(errnoText(ECONNRESET), text(e));
    EXPECT_EQ(2u, received);
    EXPECT_STREQ("ab", buf);
}

TEST_F(Loopback, ReceiveIntoABufferReplacesItsText)
{
    BUF* b = NewBuf();
    // If the receive appended instead of replacing, the result would be "oldfresh".
    BufCat(b, "old");
    ASSERT_EQ(nullptr, ipcSendString(client, "fresh"));
    EXPECT_EQ(nullptr, ipcReceiveBufferTimeout(server, b, 5));
    EXPECT_STREQ("fresh", BufGetTempString(b));
    BufDelete(b);
}

TEST_F(Loopback, PollReadyFollowsArrivingData)
{
    EXPECT_FALSE(ipcPollReady(server));
    ASSERT_EQ(nullptr, ipcSendString(client, "z"));
    // Data sent over loopback may take a moment to become readable, so readiness is polled for up
    // to 5 seconds and not checked just once.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!ipcPollReady(server) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ipcPollReady(server));
    EXPECT_FALSE(ipcPollReady(nullptr));
}

TEST_F(Loopback, NothingToSend)
{
    // An empty text, a null text and a length of 0 beside a real text are all refused with the
    // same message.
    EXPECT_EQ(text(String_IPC_No_Data.text), text(ipcSendString(client, "")));
    EXPECT_EQ(text(String_IPC_No_Data.text), text(ipcSendString(client, nullptr)));
    EXPECT_EQ(text(String_IPC_No_Data.text), text(ipcSendString(client, 0, "abc")));
    EXPECT_EQ(
        text(String_IPC_No_Data.text),
        text(ipcSendDataEvenIfEmpty(nullptr, 1, reinterpret_cast<const unsigned char*>("a"))));
    // This variant accepts a length of 0 as success. The receive below confirms that no byte
    // reached the server.
    EXPECT_EQ(nullptr,
              ipcSendDataEvenIfEmpty(client, 0, reinterpret_cast<const unsigned char*>("")));
    unsigned char buf[4];
    EXPECT_EQ(text(String_IPC_Data_Not_Ready.text), text(ipcReceiveData(server, 4, buf, nullptr)));
}

// A server end never waits for its peer: what the socket does not take
// waits in order behind what waits already, and the time since the socket
// last took bytes tells the caller when the peer stopped reading.
TEST_F(Loopback, ServerSendToAPeerThatStopsReadingKeepsTheRestInOrder)
{
    EXPECT_EQ(IPC_SERVER_SEND_TIMEOUT, server->getSendTimeout());
    EXPECT_EQ(0, client->getSendTimeout());
    // More than the socket buffers of a loopback connection hold.
    std::string block(32 * 1024 * 1024, 'q');
    // Marks the first byte of each 4096-byte block with a letter that advances from block to
    // block, so bytes that are lost, doubled or out of order show up in the final comparison.
    for (size_t k = 0; k < block.size(); k += 4096)
        block[k] = static_cast<char>('a' + k / 4096 % 26);
    auto t0 = Clock::now();
    // Success means that the data was taken over, not that it was delivered. The rest waits in the
    // server end, and "tail" has to queue behind it.
    ASSERT_EQ(nullptr, ipcSendString(server, static_cast<int>(block.size()), block.data()));
    ASSERT_EQ(nullptr, ipcSendString(server, "tail"));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    ASSERT_TRUE(server->hasUnsent());
    const time_t stalled = server->unsentSince;
    EXPECT_NE(0, stalled);

    // Reading on the client side while the server end flushes gets every
    // byte once, in order.
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (got.size() < block.size() + 4 && Clock::now() < deadline) {
        // Nothing else in this loop moves the queued bytes, so without the flush the client would
        // run dry and the loop would end at its deadline.
        ASSERT_EQ(nullptr, server->flushUnsent());
        unsigned char buf[65536];
        int n = 0;
        const char* e = client->receiveData(sizeof buf, buf, &n, 0);
        // Not ready is expected whenever the client reads faster than the server flushes. In that
        // case n stays 0 and the loop goes on.
        if (e && text(e) != text(String_IPC_Data_Not_Ready.text)) FAIL() << e;
        got.append(reinterpret_cast<char*>(buf), n);
    }
    EXPECT_FALSE(server->hasUnsent());
    ASSERT_EQ(block.size() + 4, got.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 32 MiB each.
    EXPECT_TRUE(got == block + "tail");
    // Queued bytes count once they have gone out: 33554432 for the block plus 4 for the tail makes
    // 33554436.
    EXPECT_EQ(static_cast<long long>(block.size() + 4), server->bytesSent);
}

TEST_F(Loopback, InjectedErrorsBreakTheConnection)
{
    error_rate = 1000;
    EXPECT_EQ(text(String_IPC_Injected_Error.text), text(ipcSendString(client, "x")));
    EXPECT_EQ(1u, client->connectionReset);
    EXPECT_EQ(nullptr, client->activeSocket());
    // The injected error dropped the socket, so the second send finds no connection and reports
    // that instead of another injected error.
    EXPECT_EQ(text(String_IPC_Not_Connected.text), text(ipcSendString(client, "x")));
}

TEST_F(Loopback, AcceptRules)
{
    IPC* second = nullptr;
    IPC* third = nullptr;
    // Both clients connect before anything is accepted. They wait in the listen queue and are
    // accepted in this order, which is why s2 belongs to second and s3 to third.
    ASSERT_EQ(nullptr, ipcClientSocketNative(nullptr, listener->port, "127.0.0.1", &second));
    ASSERT_EQ(nullptr, ipcClientSocketNative(nullptr, listener->port, "localhost", &third));
    EXPECT_EQ(nullptr, ipcGetServerClient(listener));  // nothing accepted yet
    ASSERT_EQ(nullptr, ipcAccept(listener));
    // The listener holds one accepted connection at a time. A further accept is refused until
    // ipcGetServerClient has taken the first.
    EXPECT_EQ(text(String_IPC_Already_Accepted.text), text(ipcAccept(listener)));
    IPC* s2 = ipcGetServerClient(listener);
    ASSERT_NE(nullptr, s2);
    ASSERT_EQ(nullptr, ipcAccept(listener));  // the listener goes on working
    IPC* s3 = ipcGetServerClient(listener);
    ASSERT_NE(nullptr, s3);

    ASSERT_EQ(nullptr, ipcSendString(second, "2"));
    ASSERT_EQ(nullptr, ipcSendString(third, "3"));
    EXPECT_EQ("2", receiveAll(s2, 1));
    EXPECT_EQ("3", receiveAll(s3, 1));

    // Accepting on a client end is a usage error that the program survives.
    EXPECT_EQ(text(String_IPC_Not_Client.text), text(ipcAccept(client)));
    // A null listener returns null, the same value as success, so this result alone does not prove
    // that a connection was accepted.
    EXPECT_EQ(nullptr, ipcAccept(nullptr));
    EXPECT_EQ(nullptr, ipcGetServerClient(nullptr));
    EXPECT_EQ(nullptr, ipcGetServerClient(client));

    // The fixture deletes only its own three ends, so the additional ones must be released here.
    ipcDelete(s2);
    ipcDelete(s3);
    ipcDeleteAndNull(&second);
    ipcDeleteAndNull(&third);
    ipcDelete(nullptr);
    ipcDeleteAndNull(nullptr);
}

TEST_F(Loopback, DescriptorChecksAndDescriptions)
{
    EXPECT_TRUE(client->descriptorsValid());
    EXPECT_TRUE(server->descriptorsValid());
    EXPECT_TRUE(listener->descriptorsValid());
    EXPECT_EQ("FD: " + std::to_string(client->sd()), client->getTextualDescription());
    ISocket* s = nullptr;
    EXPECT_EQ(server->sd_client(), ipcGetSocket(server, &s));
    EXPECT_EQ(server->clientSock, s);
    // The out pointer is also cleared on failure, so the socket from the call before does not
    // linger in s.
    EXPECT_EQ(-1, ipcGetSocket(nullptr, &s));
    EXPECT_EQ(nullptr, s);

    // Disconnecting closes the socket but keeps the object. It can still be queried, and TearDown
    // deletes it later.
    ipcDisconnect(client);
    ipcDisconnect(nullptr);
    EXPECT_EQ("void", client->getTextualDescription());
    EXPECT_EQ(-1, client->sd());
    EXPECT_FALSE(client->shutdownSocket(SHUT_RDWR));
    EXPECT_EQ(text(String_IPC_Not_Connected.text), text(ipcSendString(client, "x")));
}

// Local named sockets: a listener on a path, a client, both ways, and the
// failures named by their step.
TEST(IpcLocal, ServerAndClientTalkOverAPath)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ipc-local-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/socket";
    IPC* listener = nullptr;
    ASSERT_EQ(nullptr, ipcServer(path.c_str(), &listener));
    ASSERT_NE(nullptr, listener);
    EXPECT_TRUE(listener->isPipe());
    EXPECT_TRUE(listener->isServer());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The path carries full permissions for owner, group and others, so processes of other users
    // can connect as well.
    EXPECT_EQ(0777u, st.st_mode & 0777u);

    IPC* client = nullptr;
    ASSERT_EQ(nullptr, ipcClient(path.c_str(), &client));
    EXPECT_TRUE(client->isClient());
    EXPECT_TRUE(client->isPipe());
    ASSERT_EQ(nullptr, ipcAccept(listener));
    IPC* server = ipcGetServerClient(listener);
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(IpcLocalServer, server->type);

    ASSERT_EQ(nullptr, ipcSendString(client, "ping"));
    char buf[16] = {};
    unsigned got = 0;
    ASSERT_EQ(nullptr, ipcReceiveFixedLengthString(server, buf, 4, 5, got));
    EXPECT_EQ("ping", std::string(buf));
    ASSERT_EQ(nullptr, ipcSendString(server, "pong"));
    ASSERT_EQ(nullptr, ipcReceiveFixedLengthString(client, buf, 4, 5, got));
    EXPECT_EQ("pong", std::string(buf));
    ipcDelete(server);
    ipcDelete(client);

    // The path is taken: a second listener cannot bind it.
    IPC* second = reinterpret_cast<IPC*>(&listener);
    const char* e = ipcServer(path.c_str(), &second);
    EXPECT_EQ("bind() failed; " + errnoText(EADDRINUSE), text(e));
    EXPECT_EQ(nullptr, second);
    Str_Delete_Ex(nullptr, e);
    ipcDelete(listener);
    // The path must be gone before the next step: a socket file without a listener would give
    // ECONNREFUSED instead of the expected ENOENT.
    unlink(path.c_str());

    // No listener on the path any more; a path longer than an address holds.
    IPC* c = reinterpret_cast<IPC*>(&listener);
    e = ipcClient(path.c_str(), &c);
    EXPECT_EQ("connect failed; " + errnoText(ENOENT), text(e));
    EXPECT_EQ(nullptr, c);
    Str_Delete_Ex(nullptr, e);
    // On Linux a local address holds 108 bytes including the terminator, so 108 characters are one
    // too many.
    const std::string tooLong(108, 'p');
    e = ipcClient(tooLong.c_str(), &c);
    EXPECT_NE(nullptr, e);
    EXPECT_EQ(nullptr, c);
    Str_Delete_Ex(nullptr, e);
    e = ipcServer(tooLong.c_str(), &c);
    EXPECT_NE(nullptr, e);
    Str_Delete_Ex(nullptr, e);
    // rmdir removes only an empty directory, so it has to come after the unlink.
    rmdir(dir);
}

TEST(IpcSetUp, PortInUseWithoutReuseFailsWithTheReason)
{
    IPC* first = nullptr;
    ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &first, true));
    IPC* second = reinterpret_cast<IPC*>(&first);  // must be cleared
    const char* e = ipcServerSocket(nullptr, first->port, &second, false);
    EXPECT_EQ("bind() failed; " + errnoText(EADDRINUSE), text(e));
    EXPECT_EQ(nullptr, second);
    Str_Delete_Ex(nullptr, e);
    ipcDelete(first);
}

TEST(IpcSetUp, ConnectToAClosedPortFails)
{
    IPC* listener = nullptr;
    ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, false));
    unsigned short port = listener->port;
    // Opening a listener and deleting it again yields a port number that was free a moment ago and
    // has nobody listening.
    ipcDelete(listener);
    IPC* c = reinterpret_cast<IPC*>(&listener);
    const char* e = ipcClientSocket(nullptr, port, "127.0.0.1", &c);
    EXPECT_EQ("connect() failed; " + errnoText(ECONNREFUSED), text(e));
    EXPECT_EQ(nullptr, c);
    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, before
    // any connection attempt.
    EXPECT_NE(nullptr, ipcClientSocket(nullptr, port, "no-such-host.invalid", &c));
    EXPECT_EQ(nullptr, c);
}

TEST(IpcSetUp, PlainFactoryIsUsedAsPlain)
{
    SSL::SslEnvFactory* f = SSL::SslEnvFactory::getInstance();
    IPC* listener = nullptr;
    IPC* c = nullptr;
    ASSERT_EQ(nullptr, ipcServerSocket(f, 0, &listener, false));
    EXPECT_FALSE(listener->useSecure());
    ASSERT_EQ(nullptr, ipcClientSocket(f, listener->port, "127.0.0.1", &c));
    ASSERT_EQ(nullptr, ipcAccept(listener));
    IPC* s = ipcGetServerClient(listener);
    ASSERT_NE(nullptr, s);
    // The accepted end takes over the factory that was given to the listener. With this factory
    // the connection stays plain, as useSecure() shows above.
    EXPECT_EQ(f, s->envFactory);
    ipcDelete(s);
    ipcDelete(c);
    ipcDelete(listener);
}

TEST(IpcErrors, SocketErrorSetsTheResetFlagOnlyForAReset)
{
    // Neither expected result is 7, so the checks prove that the flag is written in both cases: 1
    // for a reset and 0 for EPIPE.
    unsigned flag = 7;
    const char* t = ipcSocketError(ECONNRESET, &flag);
    EXPECT_EQ(1u, flag);
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_EQ(errnoText(ECONNRESET), text(t));
    Str_Delete_Ex(nullptr, t);
    t = ipcSocketError(EPIPE, &flag);
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(errnoText(EPIPE), text(t));
    Str_Delete_Ex(nullptr, t);
}

TEST(IpcErrors, ExceptionRecordsErrnoAndKeepsItsClassWhenCloned)
{
    // The constructor reads errno, so it is set directly before the exception is built. Any call
    // in between could change it.
    errno = EACCES;
    IPCException e(__FILE__, __LINE__, KorvaException::ArgsDef("id", "listen() failed"));
    EXPECT_EQ(EACCES, e.getErrorCode());
    EXPECT_EQ("listen() failed; " + errnoText(EACCES), std::string(e.what()));
    // The copy is reached through a base class pointer and must still report the derived class and
    // the recorded code. It belongs to the caller, who deletes it.
    KorvaException* c = e.clone();
    EXPECT_EQ("IPCException", c->whatAmI());
    EXPECT_EQ(EACCES, c->getErrorCode());
    delete c;

    // errno is set again to show that it is ignored when a cause is passed: the outer exception
    // has code 0, not EACCES.
    errno = EACCES;
    KorvaException inner("cause");
    IPCException outer(__FILE__, __LINE__, KorvaException::ArgsDef("id", "outer"), &inner);
    EXPECT_EQ(0, outer.getErrorCode());
}

TEST(IpcNames, AddressLookups)
{
    // A numeric address comes back unchanged in a text that the caller releases. The failed
    // lookups below return null, so there is nothing to free.
    char* a = ipcAddr("127.0.0.1");
    EXPECT_EQ("127.0.0.1", text(a));
    Str_Delete_Ex(nullptr, a);
    EXPECT_EQ(nullptr, ipcAddr("no-such-host.invalid"));
    EXPECT_EQ(nullptr, ipcAddr(nullptr));
    EXPECT_EQ(nullptr, ipcHostName(nullptr));
    EXPECT_EQ(nullptr, ipcHostName("not an address"));
}

}  // namespace
