#ifndef KORVA_GENERAL_DEBUG_H
#define KORVA_GENERAL_DEBUG_H
// The running diagnostic log: leveled lines, each prefixed with the local
// date and time and the process id, written to a log file or to standard
// error.  Failed assertions are logged here and the program goes on.

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "general/fork_locks.h"

#ifndef KORVA_PRINTF
#define KORVA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace Debug {

class ILogger {
public:
    virtual ~ILogger();
    // A prefixed message without a line end.
    KORVA_PRINTF(3, 4) virtual void write(unsigned level, const char* format, ...) = 0;
    // Continues a line: no prefix, no line end.
    KORVA_PRINTF(3, 4) virtual void writeContinued(unsigned level, const char* format, ...) = 0;
    // A prefixed message followed by a line end.
    KORVA_PRINTF(3, 4) virtual void writeLn(unsigned level, const char* format, ...) = 0;
    // Opens the log file for appending (null path: back to standard error).
    // Returns null, or a pooled error text when the file cannot be opened.
    virtual char* start(const char* path, unsigned level) = 0;
    virtual void stop() = 0;
    virtual void setLevel(unsigned level) = 0;
    virtual unsigned getLevel() const = 0;
};

class Logger : public ILogger {
public:
    // A message at LogAlways is always written; any other message only when
    // its level is at most the logger's level.
    static constexpr unsigned LogAlways = static_cast<unsigned>(-1);
    static constexpr unsigned LogMinimal = 1;

    // The process-wide logger, made on first use (level 0, standard error).
    static Logger* getLogger();

    Logger();
    ~Logger() override;  // leaves the file open

    KORVA_PRINTF(3, 4) void write(unsigned level, const char* format, ...) override;
    KORVA_PRINTF(3, 4) void writeContinued(unsigned level, const char* format, ...) override;
    KORVA_PRINTF(3, 4) void writeLn(unsigned level, const char* format, ...) override;
    char* start(const char* path, unsigned level) override;
    void stop() override;
    void setLevel(unsigned level) override;
    unsigned getLevel() const override;

    // The log's lock held across a fork (general/fork_locks.h).
    static void atFork(ForkStep step);

    // va_list forms of the three message operations.
    void vwrite(unsigned level, bool lineEnd, bool prefix, const char* format, va_list args);

private:
    // Worker threads log too: one line is written whole, and the file is
    // not swapped under a writer.
    std::recursive_mutex guard;
    std::atomic<unsigned> level;
    FILE* file;  // null: standard error
};

}  // namespace Debug

// Logs "ASSERTION FAILED, Line <line>, <file>: <expression>" at LogAlways and
// returns; never stops the program.
void vrn_assert_fn(const char* expression, const char* file, unsigned line);
// No effect in the server.
void vrn_diagnostic(const char* text, bool on);
void display_assert(bool on);

#define vrn_assert(expr) ((expr) ? (void)0 : vrn_assert_fn(#expr, __FILE__, __LINE__))

#endif
