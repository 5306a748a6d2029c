// Packets in memory, and their exchange over a real loopback connection.
#include "database/protocol.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "general/debug.h"
#include "general/ipc.h"
#include "general/korva_time.h"
#include "general/simple_globals.h"
#include "general/strings.h"
#include "general/support/temp_dir.h"

using namespace KorvadProtocol;

namespace {

// Makes PacketPtr the owner of a packet, so packets are freed through dbp_destroyPacket even when
// an assertion ends the test early.
struct PacketDeleter {
    void operator()(dbp_packet* p) const { dbp_destroyPacket(p); }
};
using PacketPtr = std::unique_ptr<dbp_packet, PacketDeleter>;

std::string takeString(const dbp_packet* p, unsigned i)
{
    char* text = nullptr;
    if (!dbp_getStringArgCopy(p, i, &text)) return "<none>";
    std::string s = text;
    Str_Delete_Ex(nullptr, text);
    return s;
}

// ---- packets in memory ------------------------------------------------------

TEST(PacketModel, ArgumentsAreKeptInOrderAndNeverBeyondTheDeclaredCount)
{
    PacketPtr p(dbp_returnPacket('F', 'O', '0', '0', 1, 2, 4));
    ASSERT_TRUE(p);
    EXPECT_EQ(0, p->sequence);
    EXPECT_EQ(0, p->ack);
    EXPECT_EQ(0, p->connectionId);
    EXPECT_EQ(1, dbp_addIntegerArg(p.get(), -7));
    EXPECT_EQ(1, dbp_addInteger64Arg(p.get(), -9000000000LL));
    // A null text is accepted and stored as an empty string, as the later read of argument 2
    // shows.
    EXPECT_EQ(1, dbp_addStringArg(p.get(), nullptr));
    // The zero byte in the middle shows that data goes by its length and not by a terminator.
    char bytes[3] = {'x', '\0', 'y'};
    EXPECT_EQ(1, dbp_addDataArg(p.get(), 3, bytes, 0));
    // The fifth argument exceeds the declared four. It is refused with 0 and argsAdded stays at 4.
    EXPECT_EQ(0, dbp_addIntegerArg(p.get(), 1));
    EXPECT_EQ(0, dbp_addStringArg(p.get(), "one too many"));
    EXPECT_EQ(4u, p->argsAdded);

    int i = 0;
    long long l = 0;
    int length = 0;
    EXPECT_EQ(1, dbp_getIntegerArg(p.get(), 0, &i));
    EXPECT_EQ(-7, i);
    EXPECT_EQ(1, dbp_getInteger64Arg(p.get(), 1, &l));
    EXPECT_EQ(-9000000000LL, l);
    EXPECT_EQ("", takeString(p.get(), 2));
    EXPECT_EQ(1, dbp_getDataArgLength(p.get(), 3, &length));
    EXPECT_EQ(3, length);
    char copy[3] = {};
    EXPECT_EQ(1, dbp_getDataArg(p.get(), 3, copy));
    EXPECT_EQ(0, std::memcmp(copy, bytes, 3));

    // Wrong kind, absent argument, null out: 0, the out value untouched.
    i = 42;
    // Argument 1 is a 64-bit integer. The 32-bit getter refuses it rather than narrowing it.
    EXPECT_EQ(0, dbp_getIntegerArg(p.get(), 1, &i));
    EXPECT_EQ(0, dbp_getIntegerArg(p.get(), 9, &i));
    EXPECT_EQ(42, i);
    EXPECT_EQ(0, dbp_getIntegerArg(p.get(), 0, nullptr));
    EXPECT_EQ(nullptr, dbp_getArg(nullptr, 0));
    EXPECT_EQ(nullptr, dbp_getArg(p.get(), 4));
}

TEST(PacketModel, GetArgStopsAtTheArgumentsAddedSoFar)
{
    PacketPtr p(dbp_returnPacket('A', 'C', '0', '0', 0, 0, 3));
    dbp_addIntegerArg(p.get(), 1);
    EXPECT_NE(nullptr, dbp_getArg(p.get(), 0));
    // Index 1 lies within the declared count of 3, but only one argument has been added, so the
    // answer is null.
    EXPECT_EQ(nullptr, dbp_getArg(p.get(), 1));
    EXPECT_EQ(nullptr, dbp_getArg(p.get(), 3));
}

TEST(PacketModel, StringArgumentIsMovedOutOnceAndCopiedAnyNumberOfTimes)
{
    PacketPtr p(dbp_returnPacket('A', 'C', '0', '0', 0, 0, 1));
    dbp_addStringArg(p.get(), "user");
    EXPECT_EQ("user", takeString(p.get(), 0));
    char* moved = nullptr;
    // Moves the text out: the caller must release it, and the argument is left without one. The
    // copy taken just before had left it in place.
    ASSERT_EQ(1, dbp_getStringArg(p.get(), 0, &moved));
    EXPECT_STREQ("user", moved);
    Str_Delete_Ex(nullptr, moved);
    EXPECT_EQ("", takeString(p.get(), 0));  // the argument no longer holds it
}

TEST(PacketModel, DataPointerCanBeHandedToTheCaller)
{
    PacketPtr p(dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 2));
    char* kept = dbp_newData(4);
    char* handed = dbp_newData(4);
    // The final 1 gives the block to the packet, which frees it when destroyed.
    dbp_addDataArg(p.get(), 4, kept, 1);
    dbp_addDataArg(p.get(), 4, handed, 1);
    char* out = nullptr;
    // The last parameter says who owns the block afterwards. With 1 the packet keeps it and the
    // pointer is good only as long as the packet; with 0 the caller takes it over and must dispose
    // of it.
    EXPECT_EQ(1, dbp_getDataArgPtr(p.get(), 0, &out, 1));
    EXPECT_EQ(kept, out);
    EXPECT_EQ(1, dbp_getDataArgPtr(p.get(), 1, &out, 0));
    EXPECT_EQ(handed, out);
    p.reset();
    dbp_disposeData(handed);  // ours now; the packet freed only the kept block
}

TEST(PacketModel, ReplyBuildersCopyTheRequestLetters)
{
    PacketPtr request(dbp_returnPacket('F', 'O', '0', '0', 77, 5, 0));
    // A success reply takes over the request's time fields, 77 and 5, along with its letters. An
    // error packet is built from the two letters alone, so its time stamp stays 0.
    PacketPtr ok(dbp_successPacket(request.get(), 2));
    EXPECT_EQ('A', ok->packetClass);
    EXPECT_EQ('S', ok->packetType);
    EXPECT_EQ('F', ok->replyClass);
    EXPECT_EQ('O', ok->replyType);
    EXPECT_EQ(77, ok->timeStamp);
    EXPECT_EQ(5, ok->timeDelta);
    EXPECT_EQ(2u, ok->argCount);

    PacketPtr failure(dbp_errorPacket('F', 'O', "no such file"));
    EXPECT_EQ('F', failure->packetType);
    EXPECT_EQ(0, failure->timeStamp);
    EXPECT_EQ("no such file", takeString(failure.get(), 0));
}

TEST(PacketModel, ErrorMessageIsAlwaysTheCallersToRelease)
{
    PacketPtr failure(dbp_errorPacket('F', 'O', "no such file"));
    const char* text = dbp_getErrorMessage(failure.get());
    EXPECT_STREQ("no such file", text);
    Str_Delete_Ex(nullptr, text);

    PacketPtr success(dbp_returnPacket('A', 'S', 'F', 'O', 0, 0, 1));
    dbp_addStringArg(success.get(), "not an error");
    // A packet that is not a failure gives the general text, even though it carries a string
    // argument. A null packet gives the same text.
    const char* other = dbp_getErrorMessage(success.get());
    EXPECT_STREQ("database protocol error", other);
    Str_Delete_Ex(nullptr, other);  // pooled as well: releasing it is safe
    const char* none = dbp_getErrorMessage(nullptr);
    EXPECT_STREQ("database protocol error", none);
    Str_Delete_Ex(nullptr, none);
    // Asks again after two releases, to show that releasing the general text did not damage it for
    // later callers.
    const char* again = dbp_getErrorMessage(nullptr);
    EXPECT_STREQ("database protocol error", again);
    Str_Delete_Ex(nullptr, again);
}

TEST(PacketModel, SizesUsedToPlanReplies)
{
    EXPECT_EQ(13, dbp_integerArgSize(123));
    // A text of 5 characters is planned as 19 bytes, 14 more than the text itself.
    EXPECT_EQ(19, dbp_stringArgSize(5));
    // The shortest header, such as P0,0,0,AC00,0,0,0 with its line feed, is 18 bytes long.
    EXPECT_EQ(18, getMinimumPacketSize());
    // Destroying null is accepted and counts as success, so cleanup code needs no test of its own.
    EXPECT_EQ(1, dbp_destroyPacket(nullptr));
    EXPECT_EQ(10, KDBP_PROTOCOL_MAJOR);
    EXPECT_EQ(3, KDBP_PROTOCOL_MINOR);
}

TEST(PacketModel, ManyLongTextsAndARaisedCountKeepEveryArgument)
{
    // Texts beyond the packet's own room, and a count raised after the
    // packet was made, as a caller may do.
    PacketPtr p(dbp_returnPacket('F', 'H', '0', '0', 0, 0, 3000));
    // Lengths run from 0 to 96 and the letter changes with each argument, so a text that overwrote
    // its neighbour would be noticed.
    for (unsigned i = 0; i < 3000; ++i)
        ASSERT_TRUE(dbp_addStringArg(p.get(), std::string(i % 97, char('a' + i % 26)).c_str()));
    // Room for two more arguments after the first 3000. The additions below succeed only if the
    // packet reads the count afresh and does not rely on space planned when it was made.
    p->argCount = 3002;
    ASSERT_TRUE(dbp_addIntegerArg(p.get(), 41));
    ASSERT_TRUE(dbp_addStringArg(p.get(), "last"));
    // 7 and 97 have no common factor, so the 429 samples still cover each length from 0 to 96.
    for (unsigned i = 0; i < 3000; i += 7)
        ASSERT_STREQ(std::string(i % 97, char('a' + i % 26)).c_str(),
                     dbp_getArg(p.get(), i)->value.string);
    int v = 0;
    EXPECT_TRUE(dbp_getIntegerArg(p.get(), 3000, &v));
    EXPECT_EQ(41, v);
    EXPECT_STREQ("last", dbp_getArg(p.get(), 3001)->value.string);
    EXPECT_EQ(nullptr, dbp_getArg(p.get(), 3002));
}

// The protocol's number reader takes and refuses exactly what strtoll with
// a range check took and refused, and stops where it stopped.
TEST(Numbers, ReaderAgreesWithStrtollOnEdgeValues)
{
    // Covers signs, leading zeros, blanks, both sides of the 32-bit and 64-bit limits, and texts
    // where the number stops early. From "12abc" the value is 12 and the reader stands at the a;
    // from "0x1f" it is 0 and the reader stands at the x.
    const char* texts[] = {"0",
                           "-0",
                           "+0",
                           "7",
                           "-7",
                           "007",
                           "-007",
                           "000000000000000000000042",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "9223372036854775807",
                           "9223372036854775808",
                           "-9223372036854775808",
                           "-9223372036854775809",
                           "99999999999999999999999",
                           " \t\r\n\v\f5",
                           "5\r",
                           "12abc",
                           "0x1f",
                           "",
                           "-",
                           "+",
                           " ",
                           "abc",
                           "--5",
                           "+-5",
                           "- 5",
                           "4294967295",
                           "4294967296",
                           "-4294967295",
                           "1e5",
                           "\r\n"};
    // The same text can pass in one range and fail in another: 2147483648 is refused in the first
    // and accepted in the second. The third range runs from 0 to 64 MiB, so it refuses negative
    // values.
    const long long ranges[][2] = {{INT_MIN, INT_MAX},
                                   {LLONG_MIN, LLONG_MAX},
                                   {0, 64LL * 1024 * 1024},
                                   {-4294967295LL, 4294967295LL}};
    for (const char* text : texts) {
        for (const auto& range : ranges) {
            SCOPED_TRACE(std::string("'") + text + "' in [" + std::to_string(range[0]) + ", " +
                         std::to_string(range[1]) + "]");
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would spoil the comparison.
            errno = 0;
            const long long expected = std::strtoll(text, &end, 10);
            // An unmoved end pointer means that no digits were found, as for "-" or "abc".
            // Overflow has to be tested apart from the range, since strtoll then returns the
            // nearest limit, which lies inside the widest range.
            const bool accepted =
                end != text && errno != ERANGE && expected >= range[0] && expected <= range[1];
            const char* p = text;
            // A marker that none of the texts spells, so a refused read that still stored
            // something would show.
            long long got = -99;
            EXPECT_EQ(accepted, dbp_readNumber(p, range[0], range[1], got));
            if (accepted) {
                EXPECT_EQ(expected, got);
                EXPECT_EQ(end, p);
            } else {
                // A refusal leaves the read position where it was, so the caller can still see the
                // text that failed.
                EXPECT_EQ(text, p);
                EXPECT_EQ(-99, got);
            }
        }
    }
}

TEST(Numbers, WriterGivesThePrintfText)
{
    // LLONG_MIN is the hard one: its positive counterpart does not fit a long long, so a writer
    // that simply negates its input would fail on it.
    const long long values[] = {0,
                                1,
                                -1,
                                9,
                                10,
                                -10,
                                2147483647,
                                -2147483648LL,
                                4294967295LL,
                                LLONG_MAX,
                                LLONG_MIN,
                                1000000000000LL,
                                -999999999999999999LL};
    for (long long v : values) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%lld", v);
        // The longest result, LLONG_MIN, takes 20 characters.
        char got[32];
        char* end = dbp_putNumber(got, v);
        // The text is taken from got up to the returned end, so nothing here relies on a
        // terminator.
        EXPECT_EQ(std::string(expected), std::string(got, end)) << v;
    }
}

// ---- the wire ---------------------------------------------------------------

// A client connection and the server side of it on loopback.  The server
// side receives with time-out 0, as in the server.
class Wire : public ::testing::Test {
protected:
    // Runs on one thread. The client can connect before ipcAccept is called because the system
    // completes the connection for a listening socket by itself. The port is read from the
    // listener, so no fixed number is needed.
    void SetUp() override
    {
        ASSERT_EQ(nullptr, ipcServerSocket(nullptr, 0, &listener, true));
        ASSERT_NE(nullptr, listener);
        ASSERT_EQ(nullptr, ipcClientSocketNative(nullptr, listener->port, "127.0.0.1", &client));
        ASSERT_EQ(nullptr, ipcAccept(listener));
        server = ipcGetServerClient(listener);
        ASSERT_NE(nullptr, server);
        // The client side waits when it receives, while the server side returns at once with "not
        // ready".
        client->setReceiveTimeout(5);
    }
    void TearDown() override
    {
        // The error rate is shared by the whole process. It is cleared first, so that an injected
        // error cannot reach the closing of the connections or the next test.
        error_rate = 0;
        ipcDeleteAndNull(&server);
        ipcDeleteAndNull(&client);
        ipcDeleteAndNull(&listener);
    }

    // Bypasses the packet sender, so a test can send malformed text and cut packets at any byte.
    void sendRaw(const std::string& bytes)
    {
        ASSERT_EQ(nullptr, ipcSendData(client, static_cast<int>(bytes.size()),
                                       reinterpret_cast<const unsigned char*>(bytes.data())));
    }

    // Looks at the socket alone. Bytes that the receiver has already taken into its buffer do not
    // count, so false does not mean that no packet is left.
    bool serverReadable(int timeoutMs)
    {
        pollfd p{server->sd_client(), POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    // Receives on the server side until the receiver has nothing more to give.
    // Packets go to `got`; returns the last result text.
    const char* drain(std::vector<PacketPtr>& got)
    {
        // Goes on while packets come out. The loop ends with the "not ready" text, a real error,
        // or null when a bad packet was dropped.
        for (;;) {
            dbp_packet* p = nullptr;
            const char* error = dbp_receivePacket(server, &p);
            if (p) {
                EXPECT_EQ(nullptr, error);
                // The list takes ownership here, so the packets live as long as the test's vector.
                got.emplace_back(p);
                continue;
            }
            return error;
        }
    }

    // One whole packet, waiting up to two seconds for its bytes.
    PacketPtr receiveOne(const char** error = nullptr)
    {
        // 200 rounds of at most 10 ms make up the two seconds.
        for (int i = 0; i < 200; ++i) {
            // The result is ignored on purpose, because a whole packet may already wait in the
            // buffer while the socket has nothing new.
            serverReadable(10);
            dbp_packet* p = nullptr;
            const char* e = dbp_receivePacket(server, &p);
            // Three outcomes end the wait: a packet, a null error without a packet (the packet was
            // dropped), and an error other than "not ready".
            if (p || !e || std::strcmp(e, String_IPC_Data_Not_Ready.text) != 0) {
                if (error) *error = e;
                return PacketPtr(p);
            }
        }
        if (error) *error = String_IPC_Data_Not_Ready.text;
        return nullptr;
    }

    // All bytes that reach the server side within a short while.
    std::string rawAtServer(int quietMs = 100)
    {
        std::string all;
        // Ends once nothing has arrived for quietMs, so each call takes at least that long unless
        // the read fails first.
        while (serverReadable(quietMs)) {
            unsigned char chunk[4096];
            int n = 0;
            if (ipcReceiveData(server, sizeof chunk, chunk, &n)) break;
            all.append(reinterpret_cast<char*>(chunk), n);
        }
        return all;
    }

    bool bufferEmpty() const
    {
        // Both positions must be back at the start. Being merely equal would mean that everything
        // was read but the buffer was not rewound.
        return server->readPos == server->bufStart && server->writePos == server->bufStart;
    }

    IPC* listener = nullptr;
    IPC* client = nullptr;
    IPC* server = nullptr;
};

// One packet with the awkward values of each kind: the lowest int, the highest 64-bit value, a
// string with a comma and a line feed, data with a zero byte, data of length zero without a
// pointer, and an empty string. The caller owns the result.
dbp_packet* samplePacket()
{
    dbp_packet* p = dbp_returnPacket('F', 'W', 'X', 'Y', 0, -4, 6);
    p->connectionId = 7;
    p->sequence = 12;
    p->ack = 11;
    dbp_addIntegerArg(p, -2147483647 - 1);
    dbp_addInteger64Arg(p, 9223372036854775807LL);
    dbp_addStringArg(p, "a,b\nc");
    // Static because the packet only points at these bytes and is used after this function has
    // returned.
    static char bytes[4] = {'\0', '\n', ',', '\xff'};
    dbp_addDataArg(p, 4, bytes, 0);
    dbp_addDataArg(p, 0, nullptr, 0);
    dbp_addStringArg(p, "");
    return p;
}

// The expected wire form, 78 bytes long. Strings and data are preceded by their length, so commas
// and line feeds inside them need no escaping. A string is followed by a line feed, data is not:
// D0 comes directly after the byte \xff. The explicit length 4 keeps the zero byte in the text.
const std::string sampleText =
    "P7,12,11,FWXY,0,-4,6\n"
    "I-2147483648\n"
    "L9223372036854775807\n"
    "S5,a,b\nc\n"
    "D4\n" +
    std::string("\0\n,\xff", 4) +
    "D0\n"
    "S0,\n";

TEST_F(Wire, SenderWritesTheTextFormExactly)
{
    PacketPtr p(samplePacket());
    ASSERT_EQ(nullptr, dbp_sendPacket(p.get(), client));
    EXPECT_EQ(sampleText, rawAtServer());
    EXPECT_EQ(6u, p->argsAdded);  // unchanged by sending
}

TEST_F(Wire, HeaderCarriesTheClockOnlyWhenAskedTo)
{
    // A time stamp that is not zero asks for the clock. The value 1 is replaced when the packet is
    // sent, while a zero stamp stays zero outside client mode, as the round trip below shows.
    PacketPtr p(dbp_returnPacket('A', 'C', '0', '0', 1, 0, 0));
    time_t before = ServerTime::timestamp();
    ASSERT_EQ(nullptr, dbp_sendPacket(p.get(), client));
    PacketPtr got = receiveOne();
    ASSERT_TRUE(got);
    EXPECT_GE(got->timeStamp, before);
    EXPECT_LE(got->timeStamp, ServerTime::timestamp());

    dbp_setClientMode(true);  // the tool always stamps
    PacketPtr unstamped(dbp_returnPacket('A', 'C', '0', '0', 0, 0, 0));
    ASSERT_EQ(nullptr, dbp_sendPacket(unstamped.get(), client));
    // Switched off before receiving, so that the mode affects the sending alone.
    dbp_setClientMode(false);
    got = receiveOne();
    ASSERT_TRUE(got);
    EXPECT_GE(got->timeStamp, before);
}

TEST_F(Wire, RoundTripKeepsEveryFieldAndArgument)
{
    PacketPtr p(samplePacket());
    ASSERT_EQ(nullptr, dbp_sendPacket(p.get(), client));
    PacketPtr got = receiveOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(7, got->connectionId);
    EXPECT_EQ(12, got->sequence);
    EXPECT_EQ(11, got->ack);
    EXPECT_EQ(std::string("FWXY"),
              std::string({got->packetClass, got->packetType, got->replyClass, got->replyType}));
    EXPECT_EQ(0, got->timeStamp);
    EXPECT_EQ(-4, got->timeDelta);
    ASSERT_EQ(6u, got->argsAdded);
    int i = 0;
    long long l = 0;
    EXPECT_TRUE(dbp_getIntegerArg(got.get(), 0, &i));
    EXPECT_EQ(-2147483647 - 1, i);
    EXPECT_TRUE(dbp_getInteger64Arg(got.get(), 1, &l));
    EXPECT_EQ(9223372036854775807LL, l);
    EXPECT_EQ("a,b\nc", takeString(got.get(), 2));
    dbp_arg* data = dbp_getArg(got.get(), 3);
    ASSERT_EQ('D', data->kind);
    ASSERT_EQ(4, data->length);
    EXPECT_EQ(0, std::memcmp(data->value.data, "\0\n,\xff", 4));
    // The sender's bytes were borrowed, but a received packet owns its data block and frees it.
    EXPECT_EQ(1u, data->owned);
    dbp_arg* empty = dbp_getArg(got.get(), 4);
    EXPECT_EQ(0, empty->length);
    // Data of length zero gets no block, so a reader must look at the length before using the
    // pointer.
    EXPECT_EQ(nullptr, empty->value.data);
    EXPECT_EQ("", takeString(got.get(), 5));
    EXPECT_TRUE(bufferEmpty());
}

TEST_F(Wire, LargePacketTravelsWhole)
{
    // Far above the stack buffer of the sender and the initial read buffer.
    std::string big(300000, '\0');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats. It therefore
    // holds zero bytes and line feeds, and a shifted block would not match.
    for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 7 + 1);
    std::string text(100000, 'q');
    PacketPtr p(dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 2));
    dbp_addDataArg(p.get(), static_cast<int>(big.size()), &big[0], 0);
    dbp_addStringArg(p.get(), text.c_str());
    ASSERT_EQ(nullptr, dbp_sendPacket(p.get(), client));
    PacketPtr got = receiveOne();
    ASSERT_TRUE(got);
    dbp_arg* data = dbp_getArg(got.get(), 0);
    ASSERT_EQ(static_cast<int>(big.size()), data->length);
    EXPECT_EQ(0, std::memcmp(data->value.data, big.data(), big.size()));
    EXPECT_EQ(text, takeString(got.get(), 1));
}

TEST_F(Wire, PacketsSplitAtEveryOffsetArriveWholeExactlyOnce)
{
    // Two packets back to back, the second with CR LF after its string.
    const std::string second = "P1,2,3,AS00,0,0,2\nS3,xyz\r\nD2\nab";
    const std::string stream = sampleText + second;
    // Runs from 1 to one below the size, so neither piece is ever empty.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<PacketPtr> got;
        sendRaw(stream.substr(0, cut));
        // The first packet is whole once the cut reaches its 78 bytes. At a cut of 77 only the
        // last line feed is missing, and no packet may come out yet.
        size_t wholeInFirstPart = cut >= sampleText.size() ? 1 : 0;
        // Wait for the first piece; every call that cannot complete a packet
        // answers "not ready".
        for (int i = 0; i < 100 && got.size() < wholeInFirstPart; ++i) {
            serverReadable(10);
            EXPECT_STREQ(String_IPC_Data_Not_Ready.text, drain(got));
        }
        // Needed for the cuts where the loop above does not run because no packet is expected. The
        // partial text is read here, and the receiver must keep it for the second piece.
        serverReadable(5);
        EXPECT_STREQ(String_IPC_Data_Not_Ready.text, drain(got));
        ASSERT_EQ(wholeInFirstPart, got.size());

        sendRaw(stream.substr(cut));
        for (int i = 0; i < 200 && got.size() < 2; ++i) {
            serverReadable(10);
            EXPECT_STREQ(String_IPC_Data_Not_Ready.text, drain(got));
        }
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(12, got[0]->sequence);
        EXPECT_EQ("a,b\nc", takeString(got[0].get(), 2));
        EXPECT_EQ(2, got[1]->sequence);
        EXPECT_EQ("xyz", takeString(got[1].get(), 0));
        ASSERT_EQ(2, dbp_getArg(got[1].get(), 1)->length);
        // The second packet ends in data, with no line feed behind it, so it is complete on the b.
        EXPECT_EQ(0, std::memcmp(dbp_getArg(got[1].get(), 1)->value.data, "ab", 2));
        EXPECT_TRUE(bufferEmpty());
    }
}

TEST_F(Wire, PacketSentByteByByteArrivesOnItsLastByte)
{
    std::vector<PacketPtr> got;
    // The sharpest form of the split: the receiver has to stop and resume at each byte, even
    // inside a number or a length.
    for (size_t k = 0; k < sampleText.size(); ++k) {
        sendRaw(sampleText.substr(k, 1));
        ASSERT_TRUE(serverReadable(1000));
        const char* error = drain(got);
        // Holds for the last byte too, because drain asks once more after taking the packet.
        EXPECT_STREQ(String_IPC_Data_Not_Ready.text, error);
        ASSERT_EQ(k + 1 == sampleText.size() ? 1u : 0u, got.size()) << "byte " << k;
    }
}

// How the receiver answers one packet text.
enum class Expect { Packet, ProtocolError, Dropped };

// The outcomes differ in what the caller sees. Packet is a packet with a null error, ProtocolError
// is the error text without a packet, and Dropped is neither: no packet and a null error.
struct ReceiveCase {
    const char* name;
    std::string text;
    Expect expect;
};

TEST_F(Wire, ReceiverAnswersEachFormAsItShould)
{
    // The 1200 zeros spell a count of 0, so the header is refused for its length and not for its
    // value.
    const std::string tooLongHeader = "P1,2,3,AS00,0,0," + std::string(1200, '0') + "\n";
    // Headers that cannot be read and unknown argument kinds give a protocol error. Readable
    // headers with an impossible count, and arguments with a bad length, number or ending, are
    // dropped. The limits are tried one above: 67108865 is 64 MiB plus 1, and 1048577 is 2^20 plus
    // 1.
    const ReceiveCase cases[] = {
        {"shortest packet", "P1,2,3,AS00,0,0,0\n", Expect::Packet},
        {"blanks, signs and CRs", "P 1,+2,-3,AS00, 5,\t6,1\r\nI -7\r\n", Expect::Packet},
        {"string then CR LF", "P1,2,3,AS00,0,0,1\nS3,abc\r\n", Expect::Packet},
        {"string length ended by LF", "P1,2,3,AS00,0,0,1\nS3\nabc\n", Expect::Packet},
        {"header not starting with P", "Q1,2,3,AS00,0,0,0\n", Expect::ProtocolError},
        {"header missing a field", "P1,2,3,AS00,0,0\n", Expect::ProtocolError},
        {"header number overflows", "P99999999999,2,3,AS00,0,0,0\n", Expect::ProtocolError},
        {"header longer than its buffer", tooLongHeader, Expect::ProtocolError},
        {"unknown argument kind", "P1,2,3,AS00,0,0,1\nX5\n", Expect::ProtocolError},
        {"string followed by another byte", "P1,2,3,AS00,0,0,1\nS3,abcX", Expect::Dropped},
        {"string carrying NUL", std::string("P1,2,3,AS00,0,0,1\nS3,a\0c\n", 26), Expect::Dropped},
        {"negative string length", "P1,2,3,AS00,0,0,1\nS-1,\n", Expect::Dropped},
        {"negative data length", "P1,2,3,AS00,0,0,1\nD-5\n", Expect::Dropped},
        {"string above the limit", "P1,2,3,AS00,0,0,1\nS67108865,\n", Expect::Dropped},
        {"data above the limit", "P1,2,3,AS00,0,0,1\nD2147483647\n", Expect::Dropped},
        {"too many arguments", "P1,2,3,AS00,0,0,1048577\n", Expect::Dropped},
        {"negative argument count", "P1,2,3,AS00,0,0,-1\n", Expect::Dropped},
        {"integer overflows", "P1,2,3,AS00,0,0,1\nI2147483648\n", Expect::Dropped},
        {"integer without digits", "P1,2,3,AS00,0,0,1\nI-\n", Expect::Dropped},
        {"number field too long", "P1,2,3,AS00,0,0,1\nI" + std::string(1000, '1') + "\n",
         Expect::Dropped},
    };
    // Once quietly, once with the packet trace on (bad packets are then read
    // again for the log).
    for (unsigned level : {0u, 3u}) {
        // Writes to /dev/null because the trace itself is not checked, only that tracing does not
        // change the outcome.
        Debug::Logger::getLogger()->start("/dev/null", level);
        for (const ReceiveCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at log level " + std::to_string(level));
            sendRaw(c.text);
            const char* error = nullptr;
            PacketPtr got = receiveOne(&error);
            switch (c.expect) {
            case Expect::Packet:
                EXPECT_TRUE(got);
                EXPECT_EQ(nullptr, error);
                break;
            case Expect::ProtocolError:
                EXPECT_FALSE(got);
                EXPECT_STREQ("database protocol error", error);
                break;
            case Expect::Dropped:
                EXPECT_FALSE(got);
                EXPECT_EQ(nullptr, error);
                break;
            }
            // After a bad packet the receiver must also rewind its buffer, otherwise the next case
            // would be read behind the remains of this one.
            EXPECT_TRUE(bufferEmpty());
            rawAtServer(20);  // whatever the receiver left unread of a bad packet
        }
        Debug::Logger::getLogger()->stop();
        Debug::Logger::getLogger()->setLevel(0);
    }
}

TEST_F(Wire, LargeDataArrivingInPiecesIsDeliveredOnce)
{
    std::string bytes(200000, 'd');
    // Marks each thousandth byte with its own number, 0 to 199, so a lost, doubled or swapped
    // piece is noticed.
    for (size_t k = 0; k < bytes.size(); k += 1000) bytes[k] = static_cast<char>(k / 1000);
    const std::string text = "P1,2,3,AS00,0,0,2\nD200000\n" + bytes + "S2,ok\n";
    std::vector<PacketPtr> got;
    // Not a multiple of 1000, so the cuts fall at changing distances from the marks. The 200032
    // bytes of text go out in ten pieces.
    const size_t piece = 20011;
    for (size_t at = 0; at < text.size(); at += piece) {
        sendRaw(text.substr(at, piece));
        for (int i = 0; i < 50 && serverReadable(2); ++i) {
            EXPECT_STREQ(String_IPC_Data_Not_Ready.text, drain(got));
        }
        if (at + piece < text.size()) {
            // As long as pieces are missing, no packet may come out, however much of the data is
            // already there.
            ASSERT_EQ(0u, got.size());
        }
    }
    // The last piece may take a moment to arrive, so the wait goes on for up to two seconds.
    for (int i = 0; i < 200 && got.empty(); ++i) {
        serverReadable(10);
        drain(got);
    }
    ASSERT_EQ(1u, got.size());
    dbp_arg* data = dbp_getArg(got[0].get(), 0);
    ASSERT_EQ(200000, data->length);
    EXPECT_EQ(0, std::memcmp(data->value.data, bytes.data(), bytes.size()));
    EXPECT_EQ("ok", takeString(got[0].get(), 1));
}

// Packets that arrive together are parsed from the buffer one by one; the
// ones after the first wait there and are taken without a new read.
TEST_F(Wire, PacketsArrivingInOneReadWaitInTheBuffer)
{
    std::string three;
    for (int k = 0; k < 3; ++k)
        three += "P1," + std::to_string(k) + ",0,AS00,0,0,1\nS3,n=" + std::to_string(k) + "\n";
    sendRaw(three);
    ASSERT_TRUE(serverReadable(1000));
    // Gives all three packets time to arrive, so that the first read can take them together.
    usleep(20000);
    PacketPtr first = receiveOne();
    ASSERT_TRUE(first);
    EXPECT_EQ(0, first->sequence);
    // True because a complete packet is already in the buffer. A caller that only polled the
    // socket would not learn of it.
    EXPECT_TRUE(dbp_packetWaiting(server));
    // Nothing more arrives: the waiting packets come from the buffer alone.
    for (int k = 1; k < 3; ++k) {
        dbp_packet* p = nullptr;
        ASSERT_EQ(nullptr, dbp_receivePacket(server, &p));
        PacketPtr got(p);
        ASSERT_TRUE(got);
        EXPECT_EQ(k, got->sequence);
        EXPECT_EQ("n=" + std::to_string(k), takeString(got.get(), 0));
        // After packet 1, packet 2 still waits; after packet 2 nothing does.
        EXPECT_EQ(k < 2, dbp_packetWaiting(server));
    }
    EXPECT_TRUE(bufferEmpty());
    // A partial packet behind a whole one is kept, not taken for waiting.
    sendRaw("P1,9,0,AS00,0,0,0\nP1,10,0,AS");
    PacketPtr ninth = receiveOne();
    ASSERT_TRUE(ninth);
    EXPECT_EQ(9, ninth->sequence);
    // The start of packet 10 is in the buffer, but it cannot be delivered yet, so it does not
    // count as waiting.
    EXPECT_FALSE(dbp_packetWaiting(server));
    EXPECT_FALSE(bufferEmpty());
    // Completes the header to P1,10,0,AS00,0,0,0, which shows that the part kept from the earlier
    // read was not lost.
    sendRaw("00,0,0,0\n");
    PacketPtr tenth = receiveOne();
    ASSERT_TRUE(tenth);
    EXPECT_EQ(10, tenth->sequence);
    EXPECT_TRUE(bufferEmpty());
}

// Packets of different shapes received in turn on one connection (each
// one's memory may be the last one's again): each carries exactly its own
// header and arguments, as its text form sent back shows byte for byte.
TEST_F(Wire, PacketsOfDifferentShapesInTurnCarryOnlyTheirOwnArguments)
{
    const std::string wide(700, 'w');  // beyond a small packet's block
    // About the most a small block holds after the header of a packet of
    // two arguments, below and above it.
    const std::string fits(330, 'f');
    const std::string over(336, 'o');
    // Written exactly as the sender writes: no blanks, no CR, and a time stamp of 0 so that no
    // clock value is put in. Otherwise the text sent back could not equal the original. Packets
    // with many, few and no arguments alternate, so anything left from the one before would show.
    const std::string texts[] = {
        "P1,10,10,AY00,0,0,2\nS330," + fits + "\nS0,\n",
        "P1,11,11,AY00,0,0,2\nS336," + over + "\nS0,\n",
        "P1,1,1,AY00,0,0,2\nS5,bench\nS5,value\n",
        "P1,2,2,AX00,0,0,1\nS1,x\n",
        "P1,3,3,AS00,0,0,0\n",
        "P-1,4,4,FW00,0,-4,4\nI-7\nL9223372036854775807\nD3\n" + std::string("\0\n,", 3) + "S0,\n",
        "P1,5,5,AY00,0,0,2\nS700," + wide + "\nS0,\n",
        "P1,6,6,AY00,0,0,2\nS1,a\nS1,b\n",
        "P1,7,7,AX00,0,0,1\nS0,\n",
        "P2147483647,8,-2147483648,AY00,0,0,3\nS2,ab\nI0\nS3,c\nd\n",
        "P1,9,9,AS00,0,0,0\n",
    };
    // The second round also puts the first text behind the last one.
    for (int round = 0; round < 2; ++round) {
        for (const std::string& t : texts) {
            SCOPED_TRACE(t.substr(0, 40));
            sendRaw(t);
            PacketPtr got = receiveOne();
            ASSERT_TRUE(got);
            EXPECT_TRUE(bufferEmpty());
            // Sends the received packet back from the server side, so that the comparison covers
            // the header and each argument at once.
            ASSERT_EQ(nullptr, dbp_sendPacket(got.get(), server));
            std::string back;
            // The text may come back in several parts, so reading goes on until its full length is
            // there. An error or an end of the connection leaves it short, and the comparison
            // fails.
            while (back.size() < t.size()) {
                char block[4096];
                int n = 0;
                if (ipcReceiveData(client, sizeof block, reinterpret_cast<unsigned char*>(block),
                                   &n) ||
                    n <= 0)
                    break;
                back.append(block, static_cast<size_t>(n));
            }
            EXPECT_EQ(t, back);
        }
    }
}

// A connection limited to a smaller packet refuses one that declares more,
// before its bytes arrive; exactly the limit passes.
TEST_F(Wire, ALimitedConnectionRefusesALargerPacketAtItsDeclaration)
{
    // Lowers the limit for this connection to 65536 bytes.
    server->packetLimit = 64 * 1024;
    const std::string head = "P0,0,0,AC00,0,0,1\n";
    const int fits = 64 * 1024 - static_cast<int>(head.size()) - 7;  // "D" + 5 digits + LF
    sendRaw(head + "D" + std::to_string(fits) + "\n" + std::string(fits, 'f'));
    PacketPtr whole = receiveOne();
    ASSERT_TRUE(whole);
    EXPECT_EQ(fits, dbp_getArg(whole.get(), 0)->length);

    // Only the declaration is sent. The refusal comes without the data, so the receiver judges by
    // the declared length and does not wait for the bytes.
    sendRaw(head + "D" + std::to_string(fits + 1) + "\n");
    const char* error = nullptr;
    PacketPtr refused = receiveOne(&error);
    EXPECT_FALSE(refused);
    // Unlike the packets that are dropped silently, this one is reported with a text of its own.
    EXPECT_STREQ(String_Protocol_Packet_Too_Large.text, error);
    EXPECT_TRUE(bufferEmpty());
}

// The packet limit both ways (client to server and server to client): a
// packet of exactly 256 MiB is taken whole, one byte more is dropped.
TEST_F(Wire, PacketsOfExactlyTheLimitPassAndOneByteMoreIsDropped)
{
    for (bool toClient : {false, true}) {
        for (int over : {0, 1}) {
            SCOPED_TRACE(std::string(toClient ? "to the client, " : "to the server, ") +
                         (over ? "one byte over" : "exactly the limit"));
            IPC* reader = toClient ? client : server;
            // The two ends keep their sockets in different places: the accepted side is reached
            // through sd_client(), the connecting side through sd().
            const int writeFd = toClient ? server->sd_client() : client->sd();
            const int readFd = toClient ? client->sd() : server->sd_client();
            const std::string head = "P1,2,3,AS00,0,0,4\n";
            const int full = DBP_MAX_ARG_LENGTH;
            // Header, three full data arguments and a last one filling the rest.
            const long long fixed = static_cast<long long>(head.size()) + 3LL * (10 + full);
            // 268435456 - 201326640 - 10 gives 67108806. That is below the limit for one argument,
            // so with one byte more it is the packet limit that refuses and not the argument
            // limit.
            const int last = static_cast<int>(DBP_MAX_PACKET_SIZE - fixed - 10) + over;
            // Writing needs its own thread. This much data does not fit into the socket's buffers,
            // so the writer would block for good if nobody read at the same time.
            std::thread writer([&] {
                std::string block(1 << 20, 'z');
                auto put = [&](const std::string& bytes) {
                    // MSG_NOSIGNAL turns a closed connection into an error result. Without it the
                    // signal would end the whole test program.
                    return ::send(writeFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
                };
                auto data = [&](int n) {
                    // Any failed send ends the rest of the writing, because each step runs only
                    // after the one before has succeeded.
                    if (!put("D" + std::to_string(n) + "\n")) return false;
                    for (int left = n; left > 0; left -= static_cast<int>(block.size()))
                        if (!put(left < static_cast<int>(block.size()) ? block.substr(0, left)
                                                                       : block))
                            return false;
                    return true;
                };
                if (put(head) && data(full) && data(full) && data(full)) data(last);
            });
            auto readable = [&](int ms) {
                pollfd p{readFd, POLLIN, 0};
                return ::poll(&p, 1, ms) > 0;
            };
            const char* error = nullptr;
            dbp_packet* p = nullptr;
            // Up to 6000 rounds of 10 ms. A null error without a packet has to end the loop as
            // well, since that is how a dropped packet is reported.
            for (int i = 0; i < 6000 && !p; ++i) {
                readable(10);
                error = dbp_receivePacket(reader, &p);
                if (error && std::strcmp(error, String_IPC_Data_Not_Ready.text) != 0) break;
                if (!error && !p) break;  // dropped
            }
            PacketPtr got(p);
            if (over) {
                EXPECT_FALSE(got);
                EXPECT_EQ(nullptr, error);
                // What the writer still sends of the dropped packet.
                while (readable(200)) {
                    // Read past the receiver, straight from the socket. If these bytes were left
                    // there, the writer would stay blocked in send and the join below would not
                    // return.
                    unsigned char chunk[65536];
                    if (::recv(readFd, chunk, sizeof chunk, 0) <= 0) break;
                }
            } else {
                ASSERT_TRUE(got);
                EXPECT_EQ(last, dbp_getArg(got.get(), 3)->length);
                EXPECT_EQ(full, dbp_getArg(got.get(), 0)->length);
                // Checks the very last byte of the packet, which shows that the final argument was
                // filled to its end.
                EXPECT_EQ('z', dbp_getArg(got.get(), 3)->value.data[last - 1]);
            }
            // Frees up to 256 MiB before the next round builds another packet of that size.
            got.reset();
            writer.join();
            EXPECT_FALSE(reader->hasUnparsed());
        }
    }
}

TEST_F(Wire, ToleratedFormsGiveTheirValues)
{
    // A blank or tab before a number, a plus sign and a CR before the line feed are all accepted,
    // and none of them changes the value.
    sendRaw("P 1,+2,-3,AS00, 5,\t6,2\r\nI -7\r\nS3,abc\r\n");
    PacketPtr got = receiveOne();
    ASSERT_TRUE(got);
    EXPECT_EQ(1, got->connectionId);
    EXPECT_EQ(2, got->sequence);
    EXPECT_EQ(-3, got->ack);
    EXPECT_EQ(5, got->timeStamp);
    EXPECT_EQ(6, got->timeDelta);
    int i = 0;
    EXPECT_TRUE(dbp_getIntegerArg(got.get(), 0, &i));
    EXPECT_EQ(-7, i);
    EXPECT_EQ("abc", takeString(got.get(), 1));
}

TEST_F(Wire, SenderRefusesIncompleteAndImpossiblePackets)
{
    // Declares two arguments and holds one. If it were sent, the peer would wait for an argument
    // that does not come.
    PacketPtr incomplete(dbp_returnPacket('A', 'C', '0', '0', 0, 0, 2));
    dbp_addIntegerArg(incomplete.get(), 1);
    EXPECT_STREQ("database protocol error", dbp_sendPacket(incomplete.get(), client));
    EXPECT_STREQ("database protocol error", dbp_sendPacket(nullptr, client));
    EXPECT_STREQ("database protocol error", dbp_sendPacket(incomplete.get(), nullptr));

    // A length the peer would refuse, or a negative one, is never sent (and
    // its bytes are never read).
    char few[8] = {};
    for (int length : {DBP_MAX_ARG_LENGTH + 1, -1}) {
        PacketPtr p(dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 1));
        // The buffer has 8 bytes while the declared length is far larger or negative, so the check
        // of the length has to come before any use of the data.
        dbp_addDataArg(p.get(), length, few, 0);
        EXPECT_STREQ("database protocol error", dbp_sendPacket(p.get(), client));
    }
    // Not even a header may have gone out, since a packet begun and then abandoned would leave the
    // peer out of step.
    EXPECT_EQ("", rawAtServer());
}

TEST_F(Wire, PeerThatGoesAwaySetsTheResetFlag)
{
    ipcDeleteAndNull(&client);
    // Closing the far end makes the socket readable as well, and the receiver then finds the end
    // of the connection instead of data.
    ASSERT_TRUE(serverReadable(1000));
    dbp_packet* p = nullptr;
    const char* error = dbp_receivePacket(server, &p);
    EXPECT_EQ(nullptr, p);
    ASSERT_NE(nullptr, error);
    EXPECT_STRNE(String_IPC_Data_Not_Ready.text, error);
    EXPECT_NE(0u, server->connectionReset);
}

// A peer that goes away in the middle of a data argument is logged with how
// far the argument came.
TEST_F(Wire, PeerGoneInsideADataArgumentIsLoggedWithItsCounts)
{
    TempDir dir;
    const std::string log = dir / "trace.log";
    Debug::Logger::getLogger()->start(log.c_str(), 2);
    // Declares 1000 bytes of data and sends 100, which leaves the 900 that the log line reports as
    // maxbytes.
    sendRaw("P1,2,3,AS00,0,0,1\nD1000\n" + std::string(100, 'd'));
    const char* error = nullptr;
    for (int i = 0; i < 100; ++i) {
        serverReadable(20);
        dbp_packet* p = nullptr;
        error = dbp_receivePacket(server, &p);
        EXPECT_EQ(nullptr, p);
        if (!error || std::strcmp(error, String_IPC_Data_Not_Ready.text) != 0) break;
        // The client closes only after the receiver has answered "not ready", when it has had a
        // chance to take in the first part. Closing at once could give other counts. The test for
        // null lets later rounds pass by.
        if (client) ipcDeleteAndNull(&client);  // the first part is in: now go
    }
    // Stopped before the file is read, so that the line is already written out.
    Debug::Logger::getLogger()->stop();
    Debug::Logger::getLogger()->setLevel(0);
    ASSERT_NE(nullptr, error);
    EXPECT_STRNE(String_IPC_Data_Not_Ready.text, error);
    EXPECT_NE(std::string::npos,
              TempDir::readFile(log).find(
                  "DBP_ARG_DATA getchar failed, count/value = 100/1000, maxbytes=900"))
        << TempDir::readFile(log);
    // The 100 bytes of the unfinished argument are given up together with the connection.
    EXPECT_TRUE(bufferEmpty());
}

TEST_F(Wire, InjectedErrorBreaksTheConnection)
{
    // With this rate the very next receive fails, although the peer has sent nothing and the
    // connection is sound. TearDown sets the rate back to 0.
    error_rate = 1000;
    dbp_packet* p = nullptr;
    EXPECT_STREQ("IPC Injected Socket Error", dbp_receivePacket(server, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_NE(0u, server->connectionReset);
    // The injected error also closes the socket, so the caller meets the same state as after a
    // real break and has no descriptor left to use.
    EXPECT_EQ(-1, server->sd_client());
}

}  // namespace
