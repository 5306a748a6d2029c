// Block reads of data files: every chunk size gives the bytes, offsets and
// end-of-file states that reading one byte at a time gives, pairs split at a
// block edge are joined, and interruptions and read errors are told apart
// from the end of the file.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "database/DBFILE.h"
#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/sys_if.h"
#include "support/session_fixture.h"

using namespace KorvadProtocol;
using korvatest::writeWhole;

namespace {

using KorvadProtocol::DBFILE;

constexpr unsigned char kEndFlags =
    DBFILE::F_EOF_MET | DBFILE::F_EOF_REPORTED | DBFILE::F_CLOSED_AT_EOF | DBFILE::F_OPEN;

// What one read call left behind.
struct Step {
    std::string bytes;
    const char* failure;
    long long offset;  // the stream's offset after the call, -1 once closed
    unsigned flags;
    bool operator==(const Step& o) const
    {
        return bytes == o.bytes && failure == o.failure && offset == o.offset && flags == o.flags;
    }
};

std::ostream& operator<<(std::ostream& os, const Step& s)
{
    return os << "{" << s.bytes.size() << " bytes, offset " << s.offset << ", flags " << s.flags
              << (s.failure ? ", failed" : "") << "}";
}

// A chunk read one byte at a time, as reads were made before blocks.
const char* byteByByte(DBFILE* f, int count, char* buffer, int* got)
{
    *got = 0;
    while (*got < count) {
        int c = -1;
        if (const char* failed = db_fgetchar(f, &c)) return failed;
        if (c < 0) break;
        buffer[(*got)++] = static_cast<char>(c);
    }
    return nullptr;
}

using Reader = const char* (*)(DBFILE*, int, char*, int*);

class BlockReadTest : public ::testing::Test {
protected:
    korvatest::TempDir dir;

    // Every call until two in a row return nothing; seeking to the offset
    // the stream reports before each call when `resume` (as a pushed stream
    // does).
    std::vector<Step> steps(const std::string& path, const char* type, int chunk, Reader read,
                            bool keepOpen, bool resume)
    {
        std::vector<Step> out;
        DBFILE* f = nullptr;
        EXPECT_EQ(nullptr, db_fcopen_proc(path.c_str(), type, &f, nullptr, DB_POLICY_DIRECT));
        if (!f) return out;
        if (keepOpen) f->flags |= DBFILE::F_KEEP_OPEN;
        std::vector<char> buffer(static_cast<size_t>(chunk) + 1, '\xEE');
        int empty = 0;
        long long next = 0;
        while (empty < 2 && out.size() < 100000) {
            if (resume && f->stream) {
                EXPECT_EQ(nullptr, db_fseek(f, next));
            }
            int got = -1;
            const char* failed = read(f, chunk, buffer.data(), &got);
            EXPECT_EQ('\xEE', buffer[static_cast<size_t>(chunk)]) << "wrote past the chunk";
            const long long at = f->stream ? static_cast<long long>(std::ftell(f->stream)) : -1;
            next = at;
            out.push_back(Step{std::string(buffer.data(), got > 0 ? got : 0), failed, at,
                               static_cast<unsigned>(f->flags & kEndFlags)});
            empty = got == 0 ? empty + 1 : 0;
            if (failed) break;
        }
        EXPECT_EQ(nullptr, db_fclose(f));
        return out;
    }

    // Compares block reads with byte-by-byte reads for each chunk size.
    void compare(const std::string& stored, const std::vector<int>& chunks)
    {
        const std::string path = dir.file("/d.dt");
        writeWhole(path, stored);
        for (const char* type : {SRead, SReadBinary}) {
            for (int chunk : chunks) {
                for (bool keepOpen : {false, true}) {
                    for (bool resume : {false, true}) {
                        if (resume && !keepOpen) continue;  // a stream that goes on stays open
                        EXPECT_EQ(steps(path, type, chunk, byteByByte, keepOpen, resume),
                                  steps(path, type, chunk, db_fread, keepOpen, resume))
                            << "type " << type << ", chunk " << chunk << ", kept open " << keepOpen
                            << ", resumed " << resume << ", " << stored.size() << " bytes";
                    }
                }
            }
        }
    }

    std::string readAll(const std::string& path, const char* type, int chunk)
    {
        std::string all;
        for (const Step& s : steps(path, type, chunk, db_fread, false, false)) all += s.bytes;
        return all;
    }
};

TEST_F(BlockReadTest, EveryChunkSizeReadsWhatByteByByteReads)
{
    // Dense in CR, LF, 01, 02 and 1A so pairs and lone escapes fall on every
    // block edge; the tails end in each kind of escape byte.
    std::mt19937 random(7);
    const char alphabet[] = {'\x0D', '\x0A', '\x01', '\x02', '\x1A', 'a'};
    std::string body;
    for (int i = 0; i < 20000; ++i) body += alphabet[random() % sizeof alphabet];
    const std::vector<int> chunks = {1, 2, 3, 7, 4096, DBP_CHUNK_SIZE, DBP_CHUNK_SIZE + 1, 30000};
    for (const std::string& tail : {std::string(""), std::string("\x0D"), std::string("\x01"),
                                    std::string("\x0D\x0D"), std::string("\x01\x01\x01")})
        compare(body + tail, chunks);
    compare("", {1, DBP_CHUNK_SIZE});
    compare("\x0D", {1, 2, DBP_CHUNK_SIZE});
    compare("\x0D\x0A", {1, 2, DBP_CHUNK_SIZE});
}

TEST_F(BlockReadTest, PairSplitAtTheChunkEdgeIsOneByte)
{
    const std::string path = dir.file("/split.dt");
    const int n = DBP_CHUNK_SIZE;
    writeWhole(path, std::string(n - 1, 'a') + "\r\nb\x01\x02" + std::string(n - 3, 'c') + "\r");
    DBFILE* f = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(path.c_str(), SRead, &f, nullptr, DB_POLICY_DIRECT));
    f->flags |= DBFILE::F_KEEP_OPEN;
    std::vector<char> buffer(n);
    int got = 0;
    ASSERT_EQ(nullptr, db_fread(f, n, buffer.data(), &got));
    EXPECT_EQ(std::string(n - 1, 'a') + "\n", std::string(buffer.data(), got));
    EXPECT_EQ(n + 1, std::ftell(f->stream));  // past the LF: where a stream goes on
    ASSERT_EQ(nullptr, db_fread(f, n, buffer.data(), &got));
    EXPECT_EQ("b\x1A" + std::string(n - 3, 'c') + "\r", std::string(buffer.data(), got));
    ASSERT_EQ(nullptr, db_fread(f, n, buffer.data(), &got));
    EXPECT_EQ(0, got);
    // A chunk read again from its offset is the same chunk.
    ASSERT_EQ(nullptr, db_fseek(f, n + 1));
    ASSERT_EQ(nullptr, db_fread(f, 2, buffer.data(), &got));
    EXPECT_EQ("b\x1A", std::string(buffer.data(), got));
    EXPECT_EQ(nullptr, db_fclose(f));
}

TEST_F(BlockReadTest, WholeFileInOneChunkOrByteByByte)
{
    const std::string path = dir.file("/w.dt");
    writeWhole(path,
               "l1\r\nl2\r\r\n\x01\x01\x01\x02\x01"
               "z\r");
    for (int chunk : {1, DBP_CHUNK_SIZE, 1 << 20}) {
        EXPECT_EQ("l1\nl2\r\n\x01\x1A\x01z\r", readAll(path, SRead, chunk)) << chunk;
        EXPECT_EQ(
            "l1\r\nl2\r\r\n\x01\x01\x01\x02\x01"
            "z\r",
            readAll(path, SReadBinary, chunk))
            << chunk;
    }
}

// Reads interrupted by signals (no SA_RESTART) go on where they stopped,
// also with a CR LF pair split across two writes of a pipe.
void onAlarm(int) {}

TEST_F(BlockReadTest, InterruptedReadsGoOn)
{
    for (const char* type : {SRead, SReadBinary}) {
        const std::string path = dir.file(std::string("/fifo") + type);
        ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
        const std::string first = std::string(5000, 'x') + "\r";
        const std::string second = "\n" + std::string(3000, 'y');

        struct sigaction sa, old;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = onAlarm;
        sigaction(SIGALRM, &sa, &old);
        sigset_t alarmOnly, previous;
        sigemptyset(&alarmOnly);
        sigaddset(&alarmOnly, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarmOnly, &previous);
        std::thread writer([&] {  // the alarms go to the reader
            int fd = ::open(path.c_str(), O_WRONLY);
            if (fd < 0) return;
            (void)!::write(fd, first.data(), first.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
            (void)!::write(fd, second.data(), second.size());
            ::close(fd);
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);

        DBFILE* f = nullptr;
        ASSERT_EQ(nullptr, db_sys_file_open(path.c_str(), type, &f));
        struct itimerval every5ms = {{0, 5000}, {0, 5000}};
        setitimer(ITIMER_REAL, &every5ms, nullptr);
        std::vector<char> buffer(10000);
        int got = 0;
        const char* failed = db_fread(f, static_cast<int>(buffer.size()), buffer.data(), &got);
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        writer.join();
        sigaction(SIGALRM, &old, nullptr);

        EXPECT_EQ(nullptr, failed) << type;
        const std::string expected =
            type == SRead ? std::string(5000, 'x') + "\n" + std::string(3000, 'y') : first + second;
        EXPECT_EQ(expected, std::string(buffer.data(), got)) << type;
        EXPECT_TRUE(f->flags & DBFILE::F_EOF_MET) << type;
        EXPECT_EQ(nullptr, db_fclose(f));
    }
}

// A read the kernel fails part-way (the process's own memory past the end
// of a mapping) is an error, never the end of the file.
TEST_F(BlockReadTest, ReadErrorMidFileIsAnError)
{
    const long page = sysconf(_SC_PAGESIZE);
    char* area = static_cast<char*>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, area);
    std::memset(area, 'm', page);
    ASSERT_EQ(0, munmap(area + page, page));
    for (const char* type : {SRead, SReadBinary}) {
        DBFILE* f = nullptr;
        ASSERT_EQ(nullptr, db_sys_file_open("/proc/self/mem", type, &f));
        ASSERT_EQ(nullptr,
                  db_fseek(f, static_cast<std::int64_t>(reinterpret_cast<uintptr_t>(area))));
        std::vector<char> buffer(3 * page);
        int got = 0;
        const char* failed = db_fread(f, static_cast<int>(buffer.size()), buffer.data(), &got);
        if (!failed && got == 0) {
            db_fclose(f);
            munmap(area, page);
            GTEST_SKIP() << "this system does not let a process read its own memory";
        }
        EXPECT_NE(nullptr, failed) << type;
        EXPECT_LE(got, page) << type;
        EXPECT_EQ(std::string(got, 'm'), std::string(buffer.data(), got)) << type;
        EXPECT_FALSE(f->flags & DBFILE::F_EOF_MET) << type;
        db_fclose(f);
    }
    munmap(area, page);
}

}  // namespace
