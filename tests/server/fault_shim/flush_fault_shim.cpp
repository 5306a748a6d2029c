// Preloaded into a korvad by the flush fault tests: fails chosen flushes
// with EIO, as a failing disk does, and records every flush and rename the
// process makes, so that a flush the server forgets shows as missing.
//
// KORVA_TEST_FLUSH_FAULTS names a file of rules, read again at every
// flush, one rule a line: "<text> <skip> <count>": of the flushes (fsync
// or fdatasync) of a file whose path holds the text (a text ending in '$'
// must end the path), the first <skip> pass, the next <count> fail (-1:
// all of them).  A flush that fails never reaches the kernel.
// KORVA_TEST_FLUSH_LOG names a file that gets a line per call:
// "<thread id>\t<call>\t<errno or 0>\t<path>[\t<new path>]".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex& guard()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

// Flushes seen so far by rule line.
std::map<std::string, long>& seen()
{
    static auto* m = new std::map<std::string, long>;
    return *m;
}

std::string readAll(const char* path)
{
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char block[1024];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::string pathOf(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

bool matches(const std::string& path, std::string text)
{
    if (!text.empty() && text.back() == '$') {
        text.pop_back();
        return path.size() >= text.size() &&
               path.compare(path.size() - text.size(), text.size(), text) == 0;
    }
    return path.find(text) != std::string::npos;
}

// True when a rule says this flush fails.
bool shallFail(const std::string& path)
{
    const char* rules = std::getenv("KORVA_TEST_FLUSH_FAULTS");
    if (!rules) return false;
    const std::string text = readAll(rules);
    bool fail = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char pattern[1024];
        long skip = 0, count = 0;
        if (std::sscanf(line.c_str(), "%1023s %ld %ld", pattern, &skip, &count) != 3 ||
            !matches(path, pattern))
            continue;
        const long n = seen()[line]++;
        if (n >= skip && (count < 0 || n < skip + count)) fail = true;
    }
    return fail;
}

void record(const char* call, int error, const std::string& path, const char* second = nullptr)
{
    const char* log = std::getenv("KORVA_TEST_FLUSH_LOG");
    if (!log) return;
    std::string line = std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "\t" + call +
                       "\t" + std::to_string(error) + "\t" + path;
    if (second) line += std::string("\t") + second;
    line += "\n";
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) {}
    ::close(fd);
}

template <typename Real>
Real real(const char* name)
{
    return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

int flush(int fd, const char* call)
{
    const int saved = errno;
    const std::string path = pathOf(fd);
    bool fail;
    {
        std::lock_guard<std::mutex> hold(guard());
        fail = shallFail(path);
    }
    int result;
    int error = 0;
    if (fail) {
        result = -1;
        error = EIO;
    } else {
        typedef int (*Flush)(int);
        static const Flush realFsync = real<Flush>("fsync");
        static const Flush realFdatasync = real<Flush>("fdatasync");
        errno = saved;
        result = (std::strcmp(call, "fsync") == 0 ? realFsync : realFdatasync)(fd);
        error = result == 0 ? 0 : errno;
    }
    record(call, error, path);
    errno = result == 0 ? saved : error;
    return result;
}

}  // namespace

extern "C" {

int fsync(int fd) { return flush(fd, "fsync"); }

int fdatasync(int fd) { return flush(fd, "fdatasync"); }

int rename(const char* from, const char* to)
{
    typedef int (*Rename)(const char*, const char*);
    static const Rename realRename = real<Rename>("rename");
    const int result = realRename(from, to);
    const int error = result == 0 ? 0 : errno;
    record("rename", error, from ? from : "", to ? to : "");
    errno = error ? error : errno;
    return result;
}
}
