#ifndef KORVA_SERVER_KORVAD_STARTUP_H
#define KORVA_SERVER_KORVAD_STARTUP_H
// Start-up, command line and shutdown of korvad, and the process-wide values
// they set.  korvad_main runs the whole program: command line, environment,
// log, descriptor limit, data directory and settings, notifications, secure
// mode, data format, password reset, the claim of the data directory, the
// listening socket, registration, the poll loop, and the orderly stop.  Every
// exit status of the server is decided there (KorvadExitStatus).
//
// Also declared here: the session-wide queries of the main loop that the
// Management requests use (defined in korvad_loop.cpp).
//
// Catalogue ids: 4200-4299.

#include <exception>
#include <string>
#include <vector>

#include "general/catalogue.h"
#include "general/getopt.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Command_Line_Error, 4200, "Error in command line parameters.");
KORVA_CATALOGUE(String_Not_Set__s, 4201, "'%s' is not set");
KORVA_CATALOGUE(String_No_Port, 4202, "server port number not specified");
KORVA_CATALOGUE(String_Init_Failed__s, 4203, "Error failed to initialize database: %s");
KORVA_CATALOGUE(String_Incompatible_Format, 4204, "Incompatible database format");
KORVA_CATALOGUE(String_Exclusive_Failed__s, 4205, "Error getting exclusive lock on data: %s");
KORVA_CATALOGUE(String_Could_Not_Create_Socket, 4206, "could not create socket");
KORVA_CATALOGUE(String_Legacy_Password_Detected, 4207,
                "Legacy-encrypted korvactl password detected");
KORVA_CATALOGUE(String_Legacy_Password_Reset, 4208, "Legacy-encrypted korvactl password reset");
KORVA_CATALOGUE(String_Legacy_Password_Reset_Failed, 4209,
                "Failed to reset legacy-encrypted korvactl password");
KORVA_CATALOGUE(String_Secure_Setup_Failed__s, 4210,
                "Secure mode could not be set up; the server does not start in plain mode in "
                "its place: %s");
KORVA_CATALOGUE(String_Unknown_Exception, 4211, "Unknown exception");
KORVA_CATALOGUE(String_Fatal_Exception, 4212, "FATAL EXCEPTION: ");
KORVA_CATALOGUE(String_Bad_Port__s, 4213,
                "server port number '%s' is not a number from 1 to 65535");

// Exit statuses of korvad.
enum KorvadExitStatus {
    KORVAD_EXIT_OK = 0,          // normal stop, usage listing, command-line error, password reset
    KORVAD_EXIT_BAD_FORMAT = 1,  // incompatible data format
    KORVAD_EXIT_FATAL = 2,       // HOME or port missing, no listening socket, TLS set-up refused
    KORVAD_EXIT_LOCKED = 3,      // another server holds the data directory
    KORVAD_EXIT_DUPLICATE = 4,   // registration found another live server
    KORVAD_EXIT_EXCEPTION = 9    // an exception ended start-up
};

// ---- process-wide values set at start-up --------------------------------
extern unsigned short portno;         // listening port (0 until start-up)
extern int fileDescriptorsLimit;      // raised soft limit of descriptors (256 until start-up)
extern int connectionLimit;           // sessions admitted at Connect (half the descriptors)
extern const char* logfile;           // pooled log file path, or null
extern unsigned debugLevel;           // log level from -L / loglevel
extern const char* minClientVersion;  // pooled -v text, or null
extern const char* maxClientVersion;  // pooled -u text, or null
extern std::string dcnEnabled, dcnBrokerUri, dcnChannelName, ernEnabled;
// TLS texts as given (null when absent).
extern const char* secureModeText;
extern const char* keyDBText;
extern const char* certNameText;
extern const char* tlsTimeoutText;
extern const char* certDirText;
extern const char* serverHostname;  // "127.0.0.1" unless secure mode names one
// A pending reset of the administration tool's password (option -R).
extern bool passwordResetPending;
extern unsigned char passwordResetSalt[32];
extern unsigned char passwordResetDigest[1000];

// Handshake values shared with the zip and unzip programs: never written to
// any file or log.
class FixedChallengeResponse {
public:
    // Fills the three values once: two fresh handshake keys and the answer
    // derived from them, drawn again until that answer is not empty.
    static void init();
    static const std::string& notifyKey();
    static const std::string& clientResponseKey();
    static const std::string& handshakeValue();
};

// The option table of korvad (ends with code 0).
extern const getOptTable korvadOptions[];

// The whole program; returns the exit status.
int korvad_main(int argc, char** argv);

// Parses every option.  A command-line error reports "Error in command line
// parameters." and ends the process with the usage listing (status 0).
void ProcessCommandLine(int argc, char** argv);
// Merges the notification options with the stored settings and starts them.
void post_CL_init_notifications();
// Starts (or restarts) the log on file (null: the last one given) at level;
// level 0 silences it.  Never fails.
void serv_setLoggingLevel(const char* file, unsigned level);
// The header lines of the log.
void serv_ensureStandardHeaderLogged();

// The text of a caught exception: a KorvaException's brief or full text, an
// std::exception's what(), a thrown text, else "Unknown exception".
std::string exceptionText(std::exception_ptr caught, bool brief);

// Puts every start-up value back to its initial state (for tests that run
// the command line more than once in one process).
void korvad_reset_startup_state();

// ---- session-wide queries of the main loop (korvad_loop.cpp) -------------

// Counts the sessions answered at least once; with lines (count buffers of
// lineSize bytes) writes "<connId><'*' or ':'><user>@<host>" for each.
int serv_Users(int* count, char** lines, int lineSize = 141);
// Counts the named locks held or waited for over all sessions; with lines
// appends "<connId>:<name>:<mode>:<count>:<pending|acquired>" for each.
int serv_LockedFiles(int* count, std::vector<std::string>* lines);
// Releases the session's hold of a named lock, in the mode it holds.
int serv_forceUnlockFile(int connectionId, const char* lockName);

}  // namespace KorvadProtocol

#endif
