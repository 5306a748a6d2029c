// The running diagnostic log.
#include "general/debug.h"

#include <string>
#include <unistd.h>

#include "general/korva_time.h"
#include "general/sys_if.h"

namespace Debug {

ILogger::~ILogger() = default;

// The fork steps act on the same mutex that guards every log line. getLogger makes the logger if
// nothing has logged yet, so the lock exists by the time a step runs.
void Logger::atFork(ForkStep step) { forkStep(getLogger()->guard, step); }

namespace {
// A log line reads the clock and may pool a text.
const bool logForkLock = addForkLock(Logger::atFork, ForkRankLog);
}  // namespace

Logger* Logger::getLogger()
{
    // Never destroyed: code that runs during process exit may still log.
    static Logger* const instance = new Logger;
    return instance;
}

Logger::Logger() : level(0), file(nullptr) {}

Logger::~Logger() = default;

void Logger::vwrite(unsigned msgLevel, bool lineEnd, bool prefix, const char* format, va_list args)
{
    // LogAlways is the largest unsigned value, so the level comparison alone would drop it. At
    // level 1, messages of level 0 and 1 pass and level 2 is dropped.
    if (msgLevel != LogAlways && msgLevel > level) return;
    std::lock_guard<std::recursive_mutex> hold(guard);
    FILE* out = file ? file : stderr;
    if (prefix) {
        char when[DATE_TEXT_SIZE];
        timestamp_str(when, timestamp());
        std::fprintf(out, "%s (PID %d): ", when, static_cast<int>(getpid()));
    }
    if (format) std::vfprintf(out, format, args);
    if (lineEnd) std::fputc('\n', out);
    // Flushed while the lock is still held, so no buffered text remains that a fork could copy and
    // write twice.
    std::fflush(out);
}

void Logger::write(unsigned msgLevel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(msgLevel, false, true, format, args);
    va_end(args);
}

void Logger::writeContinued(unsigned msgLevel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(msgLevel, false, false, format, args);
    va_end(args);
}

void Logger::writeLn(unsigned msgLevel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vwrite(msgLevel, true, true, format, args);
    va_end(args);
}

char* Logger::start(const char* path, unsigned newLevel)
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    // Storing LogAlways as the level would let every message through, so it becomes 1.
    level = newLevel == LogAlways ? 1 : newLevel;
    // The old file is detached before anything else can fail. If the new one can't be opened, file
    // stays null and logging goes on to standard error.
    if (file) {
        FILE* old = file;
        file = nullptr;
        sys_release_outcome(sys_unix_close_file(old));
    }
    if (!path) return nullptr;
    FILE* opened = nullptr;
    char* err = sys_unix_open_file(path, SAppend, &opened, 0);
    if (!err) file = opened;
    return err;
}

void Logger::stop()
{
    std::lock_guard<std::recursive_mutex> hold(guard);
    if (!file) return;
    // Must come before file is cleared, so that the line ends up in the log being closed. write
    // takes guard again, which is why the mutex is recursive.
    write(LogAlways, "Logging stopped\n");
    FILE* old = file;
    file = nullptr;
    sys_release_outcome(sys_unix_close_file(old));
}

void Logger::setLevel(unsigned newLevel)
{
    level = newLevel == LogAlways ? 1 : newLevel;
    // Filtered by the level just stored, so setting level 0 logs nothing here.
    writeLn(1, "Logging level set to %d", static_cast<int>(newLevel));
}

unsigned Logger::getLevel() const { return level; }

}  // namespace Debug

void vrn_assert_fn(const char* expression, const char* file, unsigned line)
{
    std::string text =
        "ASSERTION FAILED, Line " + std::to_string(line) + ", " + (file ? file : "") + ": ";
    text += expression ? expression : "No information available.";
    text += "\n";
    // Written as text: an expression may hold '%'.
    Debug::Logger::getLogger()->write(Debug::Logger::LogAlways, "%s", text.c_str());
}

void vrn_diagnostic(const char*, bool) {}

void display_assert(bool) {}
