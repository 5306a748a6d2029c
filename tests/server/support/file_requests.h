#ifndef KORVA_TESTS_SERVER_FILE_REQUESTS_H
#define KORVA_TESTS_SERVER_FILE_REQUESTS_H
// File and Cache requests built by hand and sent through the client side
// of the protocol, replies read with a deadline, and files of the data
// directory read and written directly.  No test framework here: the
// benchmarks use it too.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "database/dbclient.h"
#include "database/protocol.h"
#include "general/ipc.h"
#include "korvad_fixture.h"

namespace filetest {

using namespace KorvadProtocol;
using korvatest::KorvadServer;

// ---- requests and replies -----------------------------------------------------

class Request {
public:
    // stamped: the header carries the clock, as clients send a Stream.
    Request(char c, char t, unsigned n, bool stamped = false)
        : p_(dbp_returnPacket(c, t, '0', '0', stamped ? 1 : 0, 0, n))
    {}
    ~Request() { dbp_destroyPacket(p_); }
    Request& s(const std::string& v)
    {
        dbp_addStringArg(p_, v.c_str());
        return *this;
    }
    Request& i(int v)
    {
        dbp_addIntegerArg(p_, v);
        return *this;
    }
    Request& d(const std::string& bytes)
    {
        char* b = dbp_newData(static_cast<int>(bytes.size()));
        std::memcpy(b, bytes.data(), bytes.size());
        dbp_addDataArg(p_, static_cast<int>(bytes.size()), b, 1);
        return *this;
    }
    dbp_packet* take()
    {
        dbp_packet* r = p_;
        p_ = nullptr;
        return r;
    }

private:
    dbp_packet* p_;
};

struct Reply {
    dbp_packet* p = nullptr;
    std::string error;  // the client side's own failure
    Reply() = default;
    Reply(Reply&& o) noexcept : p(o.p), error(o.error) { o.p = nullptr; }
    ~Reply() { dbp_destroyPacket(p); }
    bool ok() const { return p && p->packetClass == 'A' && p->packetType == 'S'; }
    bool failed() const { return p && p->packetClass == 'A' && p->packetType == 'F'; }
    std::string text() const { return korvatest::stringArg(p, 0); }
    int integer(unsigned i) const { return korvatest::intArg(p, i); }
    std::string data(unsigned i) const
    {
        const dbp_arg* a = p ? dbp_getArg(p, i) : nullptr;
        if (!a || a->kind != 'D') return "<no data>";
        return a->length > 0 ? std::string(a->value.data, a->length) : std::string();
    }
    std::string describe() const
    {
        if (!p) return "no reply: " + error;
        return korvatest::letters(p) + (failed() ? " " + text() : std::string());
    }
};

inline Reply call(DbClient& c, Request& r)
{
    Reply out;
    dbp_packet* io = r.take();
    if (const char* e = c.sendAndReceivePacket(&io)) {
        out.error = e;
        dbp_destroyPacket(io);
        return out;
    }
    out.p = io;
    return out;
}

// Sends without waiting for a reply.
inline std::string post(DbClient& c, Request& r)
{
    dbp_packet* p = r.take();
    const char* e = c.sendPacket(p, false);
    dbp_destroyPacket(p);
    return e ? e : "";
}

// The next reply within seconds; no packet when none came.
inline Reply await(DbClient& c, int seconds)
{
    Reply out;
    IPC* ipc = c.connection();
    if (!ipc) {
        out.error = "not connected";
        return out;
    }
    const int old = ipc->getReceiveTimeout();
    ipc->setReceiveTimeout(static_cast<unsigned>(seconds));
    const char* e = c.receivePacket(&out.p);
    if (c.connection()) c.connection()->setReceiveTimeout(static_cast<unsigned>(old));
    if (e) out.error = e;
    return out;
}

inline Reply open(DbClient& c, const std::string& name, const std::string& mode, int levels = -1,
                  int policy = 0)
{
    Request r('F', 'O', 4);
    r.s(name).s(mode).i(levels).i(policy);
    return call(c, r);
}

inline Reply write(DbClient& c, int handle, const std::string& bytes)
{
    Request r('F', 'W', 2);
    r.i(handle).d(bytes);
    return call(c, r);
}

inline Reply closeHandle(DbClient& c, int handle, const std::string& last = "")
{
    Request r('F', 'C', 2);
    r.i(handle).d(last);
    return call(c, r);
}

inline Reply readHandle(DbClient& c, int handle)
{
    Request r('F', 'R', 1);
    r.i(handle);
    return call(c, r);
}

inline Reply lock(DbClient& c, char type, const std::string& name, int exclusive)
{
    Request r('F', type, 2);
    r.s(name).i(exclusive);
    return call(c, r);
}

inline Reply cache(DbClient& c, char type, int pop)
{
    Request r('C', type, 1);
    r.i(pop);
    return call(c, r);
}

// A Lock, or a Cache Close, sent without waiting for its reply.
// Milliseconds of one round trip of a cheap request (a shared lock of
// `name`), or -1 when it failed.
inline double roundTripMs(DbClient& c, const std::string& name = "/probe")
{
    const auto t0 = std::chrono::steady_clock::now();
    Request r('F', 'L', 2);
    r.s(name).i(0);
    if (!call(c, r).ok()) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline std::string postLock(DbClient& c, const std::string& name, int exclusive)
{
    Request r('F', 'L', 2);
    r.s(name).i(exclusive);
    return post(c, r);
}

// Starts a File Stream of a whole file; its chunks are awaited after.
inline std::string postStream(DbClient& c, const std::string& name, const std::string& mode = "rb")
{
    Request r('F', 'S', 4, true);
    r.s(name).s(mode).i(-1).i(0);
    return post(c, r);
}

inline std::string postCacheClose(DbClient& c, int pop)
{
    Request r('C', 'C', 1);
    r.i(pop);
    return post(c, r);
}

// Gives up every hold the session has of a lock.
inline void unlockAll(DbClient& c, const std::string& name)
{
    while (lock(c, 'U', name, 1).ok()) {}
}

// The chunks of a pushed read stream up to the short last one, joined; on
// a failed reply *failure says which, after how many bytes.
inline std::string streamChunks(DbClient& c, std::string* failure, int seconds = 20)
{
    std::string got;
    for (;;) {
        Reply r = await(c, seconds);
        if (!r.ok()) {
            *failure = r.describe() + " after " + std::to_string(got.size()) + " bytes";
            return got;
        }
        const std::string chunk = r.data(0);
        got += chunk;
        if (chunk.size() < DBP_CHUNK_SIZE) return got;
    }
}

// The whole content through Open and Reads.
inline std::string getFile(DbClient& c, const std::string& name, int policy,
                           std::string* error = nullptr)
{
    Reply o = open(c, name, "rb", -1, policy);
    if (!o.ok()) {
        if (error) *error = o.describe();
        return "<failed>";
    }
    std::string content = o.data(1);
    std::string chunk = content;
    const int handle = o.integer(0);
    while (chunk.size() == static_cast<size_t>(DBP_CHUNK_SIZE)) {
        Reply r = readHandle(c, handle);
        if (!r.ok()) return "<read failed: " + r.describe() + ">";
        chunk = r.data(0);
        content += chunk;
    }
    return content;
}

// Polls done every 10 ms until it holds, for up to seconds; its last answer.
inline bool waitFor(const std::function<bool()>& done, int seconds = 30)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// ---- the data directory ----------------------------------------------------------

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return s;
}

// Streams (binary, pushed) a file of each size from about the chunk's edge,
// about the edges of the block a stream reads ahead or maps, and far beyond what
// the sockets hold at once, and compares each byte for byte.  The files
// are made under dir (relative to the data directory, which must exist).
inline void checkStreamsOfEverySize(DbClient& c, const std::string& dataDir, const std::string& dir)
{
    const size_t block = 256 * 1024;
    const size_t window = 8u * 1024 * 1024;  // of a mapped file
    const size_t sizes[] = {0,
                            1,
                            6143,
                            6144,
                            6145,
                            block - 1,
                            block,
                            block + 1,
                            block + 6144,
                            3 * block + 5000,
                            window,
                            window + 1,
                            64u * 1024 * 1024};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = dir + "/f" + std::to_string(size);
        const std::string content = pattern(size, static_cast<unsigned>(size % 251));
        spit(dataDir + name, content);
        ASSERT_EQ(postStream(c, name), "");
        std::string failure;
        const std::string got = streamChunks(c, &failure);
        ASSERT_EQ(failure, "");
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == content);
        ASSERT_TRUE(lock(c, 'L', name + ".ack", 1).ok());  // acknowledges the last chunk
    }
}

// A streamed file changed under the stream by another process while the
// client pauses (the socket full, the rest of the stream waiting in
// korvad): cut short, cut to nothing, extended, rewritten in place.  korvad
// stays up; every byte that arrives is the file's, old or new, at its
// offset; the stream ends with a short chunk, or, where bytes already
// promised to the client are gone, its connection ends with a line in the
// log and the client learns that the stream cannot go on.  Another client
// then gets the file as it is, whole.
inline void checkStreamsOfAChangingFile(KorvadServer& server, const std::string& dir)
{
    const size_t size = 24u * 1024 * 1024 + 333;
    const std::string old = pattern(size, 3);
    const std::string rewritten = pattern(size, 11);
    const std::string longer = old + pattern(3u * 1024 * 1024, 17);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        const std::string& after;  // the file's content once changed
    };
    const std::string shortened = old.substr(0, 2u * 1024 * 1024 + 100);
    const std::string empty;
    const Case cases[] = {
        {"cut short",
         [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 2u * 1024 * 1024 + 100), 0); },
         shortened},
        {"cut to nothing", [&](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
         empty},
        {"extended", [&](const std::string& p) { spit(p, longer); }, longer},
        {"rewritten", [&](const std::string& p) { spit(p, rewritten); }, rewritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir + "/" + c.name[0] + c.name[4];
        spit(server.dataDir() + name, old);
        DbClient a;
        ASSERT_EQ(server.connect(a), "");
        ASSERT_EQ(postStream(a, name), "");
        std::string got;
        while (got.size() < 1024u * 1024) {
            Reply r = await(a, 20);
            ASSERT_TRUE(r.ok()) << r.describe();
            got += r.data(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.change(server.dataDir() + name);
        std::string failure;
        got += streamChunks(a, &failure);
        ASSERT_TRUE(server.running()) << server.log();
        // Old bytes, or the new ones where the file has them.
        for (size_t at = 0; at < got.size(); ++at) {
            if ((at < size && got[at] == old[at]) ||
                (at < c.after.size() && got[at] == c.after[at]))
                continue;
            ADD_FAILURE() << "byte " << at << " of " << got.size() << " is no byte of the file";
            break;
        }
        EXPECT_LE(got.size(), std::max(size, c.after.size()));
        if (failure.empty())
            EXPECT_TRUE(got.size() == size || got.size() == c.after.size() ||
                        got.size() % 6144 == 0)
                << got.size();
        else
            EXPECT_NE(server.log().find("bytes promised to the peer are gone"), std::string::npos)
                << failure;
        if (!failure.empty()) {
            // Back again, the chunks it missed cannot be read again whole.
            Reply again = lock(a, 'L', name + ".after", 1);
            EXPECT_FALSE(again.ok()) << again.describe();
        }
        a.disconnect();

        DbClient b;
        ASSERT_EQ(server.connect(b), "");
        ASSERT_EQ(postStream(b, name), "");
        failure.clear();
        const std::string whole = streamChunks(b, &failure);
        ASSERT_EQ(failure, "");
        EXPECT_TRUE(whole == c.after) << whole.size() << " bytes";
        ASSERT_TRUE(lock(b, 'L', name + ".ack", 1).ok());
    }
}

}  // namespace filetest

#endif
