// Reports with a severity, fatal exits and the handlers for fatal signals.
#include "general/error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "general/sys_if.h"

const char* MessProgram = "";
// Severities 8 and 9 have no letter of their own; 9 is a fatal one.
const char MessSevChars[10] = {'S', 'I', 'W', 'E', 'F', 'F', 'A', 'Q', '?', 'F'};
const char* errorLogFile = nullptr;

namespace {

// Opened by errorCheckLog on first use and then kept open, so later reports go into the same
// stream.
FILE* errorLogStream = nullptr;
// Set at the first failed open and not reset here, so later reports go to standard error without
// another try.
int errorLogFailed = 0;
// Where a signal handler writes its line: the error log once it is open.
volatile sig_atomic_t reportFd = STDERR_FILENO;

char severityLetter(int severity)
{
    // The range check guards the table read: 9 gives 'F', while -1 or 10 gives '?'.
    return severity >= 0 && severity < 10 ? MessSevChars[severity] : '?';
}

// The line each fatal signal writes, built in Mess_Init so that the handler
// only has to call write(2).
constexpr int kMaxSignal = 65;
char signalLines[kMaxSignal][160];
// Zero until buildSignalLine has run for the signal; SigHandle takes zero as "no line prepared".
int signalLineLengths[kMaxSignal];

void buildSignalLine(int sig)
{
    if (sig <= 0 || sig >= kMaxSignal) return;
    char name[64];
    const char* text = strsignal(sig);
    if (text && *text)
        std::snprintf(name, sizeof name, "%s", text);
    else
        std::snprintf(name, sizeof name, "#%d", sig);
    char message[96];
    std::snprintf(message, sizeof message, String_Caught_Signal__s.text, name);
    int n = std::snprintf(signalLines[sig], sizeof signalLines[sig], "-%c- %s: %s\n",
                          severityLetter(SEV_FATAL_DUMP_CORE), MessProgram, message);
    if (n < 0) n = 0;
    // snprintf returns the length the full text would need, so a 200-character line gives 200
    // although 159 were stored. The cap keeps the handler from writing past the array.
    if (n >= static_cast<int>(sizeof signalLines[sig])) n = sizeof signalLines[sig] - 1;
    signalLineLengths[sig] = n;
}

void writeAll(int fd, const char* data, size_t length)
{
    // write may take only part of the data, so the loop goes on from the first unsent byte. EINTR
    // is retried; another error ends the attempt, as a signal handler has nowhere to report it.
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Signal-safe "#<number>" line for a signal without a prepared one.
void writeUnnamedSignalLine(int fd, int sig)
{
    char digits[16];
    int i = sizeof digits;
    unsigned v = sig < 0 ? 0u : static_cast<unsigned>(sig);
    // Fills the digits from the end of the array: 42 puts '2' at 15 and '4' at 14, leaving i at 14
    // and two bytes to write. The test comes last so that 0 still yields one digit.
    do {
        digits[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && i > 0);
    writeAll(fd, "-F- ", 4);
    writeAll(fd, MessProgram, std::strlen(MessProgram));
    writeAll(fd, ": Caught UNIX signal ", 21);
    if (sig > 999) {
        writeAll(fd, "unknown", 7);
    } else {
        writeAll(fd, "#", 1);
        writeAll(fd, digits + i, sizeof digits - i);
    }
    writeAll(fd, "\n", 1);
}

const int kFatalSignals[] = {SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGSEGV, SIGBUS};

void install(int sig)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SigHandle;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART matters for SIGHUP, after which the process goes on: many interrupted system
    // calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void Mess_Init(const char* programName)
{
    // Set before the loop, because buildSignalLine copies the name into each line. Only the
    // pointer is kept, so the caller's text must stay valid.
    MessProgram = programName ? programName : "";
    for (int sig : kFatalSignals) {
        // Built before the handler is installed, so that a signal arriving at once finds its line.
        buildSignalLine(sig);
        install(sig);
    }
    install(SIGHUP);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void SigHandle(int sig)
{
    // The handler may interrupt code that is about to read errno, so its own calls must not change
    // it.
    int savedErrno = errno;
    if (sig == SIGHUP) {
        const char* text = String_Got_SIGHUP.text;
        writeAll(STDERR_FILENO, text, std::strlen(text));
        errno = savedErrno;
        return;
    }
    int fd = reportFd;
    if (sig > 0 && sig < kMaxSignal && signalLineLengths[sig] > 0)
        writeAll(fd, signalLines[sig], static_cast<size_t>(signalLineLengths[sig]));
    else
        writeUnnamedSignalLine(fd, sig);
    // Let the default action end the process (with its core dump) once the
    // handler returns: the signal stays blocked until then.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    raise(sig);
    errno = savedErrno;
}

bool errorCheckLog(const char* text)
{
    if (!errorLogFile || errorLogFailed) return false;
    if (!errorLogStream) {
        errorLogStream = sys_unix_fopen64(errorLogFile, "w");
        if (!errorLogStream) {
            errorLogFailed = 1;
            return false;
        }
        // From here on the signal handler writes to the log too.
        reportFd = fileno(errorLogStream);
    }
    if (text && *text) {
        std::fputs(text, errorLogStream);
        std::fflush(errorLogStream);
    }
    return true;
}

int Mess_vReport(void*, SEVERITY severity, const char* format, const char*, int, const char* prefix,
                 va_list args)
{
    FILE* out = errorCheckLog(nullptr) ? errorLogStream : stderr;
    std::fprintf(out, "-%c- %s: ", severityLetter(severity), MessProgram ? MessProgram : "");
    if (prefix) std::fputs(prefix, out);
    // An internal error prints only the fixed text; the caller's format and arguments are left
    // out.
    if (severity == SEV_INTERNAL)
        std::fputs(String_Internal_Error_Report.text, out);
    else if (format)
        std::vfprintf(out, format, args);
    std::fputc('\n', out);
    std::fflush(out);
    // The fatal cases need no break because Fail does not return. The status 0 passed for a core
    // dump goes unused, as Die aborts before it reaches exit.
    switch (severity) {
    case SEV_FATAL: Fail(2, false);
    case SEV_INTERNAL: Fail(3, false);
    case SEV_FATAL_DUMP_CORE: Fail(0, true);
    default: return 0;
    }
}

void Mess_ReportNLS(void* context, SEVERITY severity, const char* format, const char* sourceFile,
                    int sourceLine, ...)
{
    va_list args;
    va_start(args, sourceLine);
    Mess_vReport(context, severity, format, sourceFile, sourceLine, nullptr, args);
    va_end(args);
}

void Die(ReturnCode status, bool dumpCore)
{
    connection_shutdown();
    if (dumpCore) std::abort();
    std::exit(status);
}

void Fail(ReturnCode status, bool dumpCore) { Die(status, dumpCore); }
