#ifndef KORVA_GENERAL_ERROR_H
#define KORVA_GENERAL_ERROR_H
// Reports: one line per message, tagged with a severity letter and the
// program name ("-E- KORVA_DB_SERVER: ..."), written to the error log file
// when one is named, else to standard error.  The fatal severities end the
// process.  Mess_Init also installs the handlers for fatal signals.

#include <cstdarg>

#include "general/catalogue.h"

#ifndef KORVA_PRINTF
#define KORVA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Severities; the letter shown for each is MessSevChars[severity].
enum SEVERITY {
    SEV_SUCCESS = 0,         // S  continue
    SEV_INFO = 1,            // I  continue
    SEV_WARNING = 2,         // W  continue
    SEV_ERROR = 3,           // E  continue (Error_... texts)
    SEV_FATAL = 4,           // F  exit status 2 (Fatal_... texts)
    SEV_INTERNAL = 5,        // F  exit status 3 (Internal_... texts)
    SEV_A = 6,               // A  continue
    SEV_Q = 7,               // Q  continue
    SEV_FATAL_DUMP_CORE = 9  // F  abort with a core dump (FatalDumpCore_...)
};

typedef int ReturnCode;

// Program name shown in every report; "" until Mess_Init.
extern const char* MessProgram;
// Severity letters, indexed by severity 0 to 9.
extern const char MessSevChars[10];
// Path of the error log file; null in the server (standard error).
extern const char* errorLogFile;

KORVA_CATALOGUE(String_Internal_Error_Report, 1600,
                "internal error, please submit a problem report");
KORVA_CATALOGUE(String_Caught_Signal__s, 1601, "Caught UNIX signal %s");
KORVA_CATALOGUE(String_Got_SIGHUP, 1602, "Got SIGHUP\n");

// Sets the program name and installs the signal handling: SIGQUIT, SIGILL,
// SIGTRAP, SIGFPE, SIGSEGV and SIGBUS write one report line and end the
// process with the signal's default action (core dump); SIGHUP writes
// "Got SIGHUP" and the process goes on; SIGPIPE is ignored.
void Mess_Init(const char* programName);

// One report; context is not used, neither are the source file and line.
KORVA_PRINTF(3, 6)
void Mess_ReportNLS(void* context, SEVERITY severity, const char* format, const char* sourceFile,
                    int sourceLine, ...);
// Writes "-<letter>- <program>: ", the prefix (as text), the message and a
// newline; then acts on the severity (fatal ones do not return).
int Mess_vReport(void* context, SEVERITY severity, const char* format, const char* sourceFile,
                 int sourceLine, const char* prefix, va_list args);

// True when the error log file is named and usable (opened, truncating, on
// first use); writes a non-empty text to it.
bool errorCheckLog(const char* text);

// Run connection_shutdown, then exit(status), or abort() when dumpCore.
[[noreturn]] void Die(ReturnCode status, bool dumpCore);
[[noreturn]] void Fail(ReturnCode status, bool dumpCore);

// Hook run before every fatal exit.  Empty in the server; a program may link
// its own version (it lives in a source file of its own).
void connection_shutdown();

// The handler that Mess_Init installs.
void SigHandle(int signal);

#endif
