// Start-up, command line and shutdown of korvad.
#include "server/korvad_startup.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include "database/CommandFactory.h"
#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/protocol.h"
#include "database/tokens.h"
#include "general/KorvaException.h"
#include "general/ProductVersionID.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/debug.h"
#include "general/error.h"
#include "general/ipc.h"
#include "general/runtime_info.h"
#include "general/simple_globals.h"
#include "general/strings.h"
#include "integration/AppRegistration.h"
#include "integration/DataChangeNotifications.h"
#include "integration/RegistrationContext.h"
#include "server/korvad.h"
#include "server/korvad_options.h"
#include "server/korvad_workers.h"
#include "server/servercache.h"

namespace KorvadProtocol {

// Carries the server from its command line to an exit status: korvad_main wraps runServer in a
// catch-all, and runServer goes through the numbered steps, the main loop and an ordered stop.
// Options arrive by two paths: ProcessCommandLine puts some into the variables below, while others
// are looked up by name when their step comes. The order matters: logging starts before the data
// directory is opened, stored settings are read only after that opening, and the directory is
// claimed before recovery and listening.
unsigned short portno = 0;
// Holds until step 9 reads the real limit. If that reading fails, 256 stays and connectionLimit
// becomes 128, not the 900 it starts with.
int fileDescriptorsLimit = 256;
int connectionLimit = 900;
const char* logfile = nullptr;
unsigned debugLevel = 0;
const char* minClientVersion = nullptr;
const char* maxClientVersion = nullptr;
// Empty means not given on the command line. post_CL_init_notifications then fills each from the
// settings, or stores the given text there.
std::string dcnEnabled, dcnBrokerUri, dcnChannelName, ernEnabled;
const char* secureModeText = nullptr;
const char* keyDBText = nullptr;
const char* certNameText = nullptr;
const char* tlsTimeoutText = nullptr;
const char* certDirText = nullptr;
const char* serverHostname = "127.0.0.1";
bool passwordResetPending = false;
// Salt and digest wait here between option 'R' and passwordResetEndsStartup. They are copied in
// and out with the size of the destination, so each array must be as large as its counterpart,
// dbasepasswdseed or dbasepasswdhash.
unsigned char passwordResetSalt[32];
unsigned char passwordResetDigest[1000];

// Codes of the options that have only a long name.
enum {
    // Numbering starts at 1000 so that no code can equal the character code of a short option in
    // the same switch.
    OPT_INACTIVE_POLL = 1000,
    OPT_DCN_ENABLE = 1001,
    OPT_DCN_DISABLE = 1002,
    OPT_DCN_BROKER = 1003,
    OPT_DCN_CHANNEL = 1004,
    OPT_ERN_ENABLE = 1005,
    OPT_ERN_DISABLE = 1006,
    OPT_SECURE = 1007,
    OPT_KEYDB = 1008,
    OPT_CERTNAME = 1009,
    OPT_SERVERHOSTNAME = 1010,
    OPT_TIMEOUT = 1011,
    OPT_CERTDB = 1012
};

// The names matter beyond parsing: lookup finds values under the same texts, such as "PORTNUMBER"
// or "loglevel", so a name changed here must be changed there too. The row of zeros ends the
// table.
const getOptTable korvadOptions[] = {{'H', "HOME", 1},
                                     {'s', "SERVERDATA", 1},
                                     {'p', "PORTNUMBER", 1},
                                     {'r', "RECTIMEOUT", 1},
                                     {'l', "logfile", 1},
                                     {'Z', "compress", 1},
                                     {'D', "debug", 0},
                                     {'n', "injecterrors", 1},
                                     {'L', "loglevel", 1},
                                     {'u', "maxprotocolversion", 1},
                                     {'v', "minprotocolversion", 1},
                                     {'w', "delay", 1},
                                     {'A', "KORVA_ARCHIVE_LOCATION", 1},
                                     {'R', "korvactlpsswd", 1},
                                     {'S', "challengeResponse", 0},
                                     {OPT_INACTIVE_POLL, "inactiveClientPoll", 1},
                                     {OPT_DCN_ENABLE, "dcnEnable", 0},
                                     {OPT_DCN_DISABLE, "dcnDisable", 0},
                                     {OPT_DCN_BROKER, "dcnBrokerUri", 1},
                                     {OPT_DCN_CHANNEL, "dcnChannelName", 1},
                                     {OPT_ERN_ENABLE, "ernEnable", 0},
                                     {OPT_ERN_DISABLE, "ernDisable", 0},
                                     {OPT_SECURE, "secure", 1},
                                     {OPT_KEYDB, "keyDB", 1},
                                     {OPT_CERTNAME, "certName", 1},
                                     {OPT_TIMEOUT, "timeout", 1},
                                     {OPT_SERVERHOSTNAME, "SERVERHOSTNAME", 1},
                                     {OPT_CERTDB, "certdb", 1},
                                     {0, nullptr, 0}};

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

const char* const programVersion = "9.3.0.12";
const int buildNumber = 93685;

// Filled once by FixedChallengeResponse::init; an empty fixedNotifyKey marks them as not made yet.
std::string fixedNotifyKey, fixedClientResponseKey, fixedHandshakeValue;
// A private copy of the last log file named, used when logging is switched on later without a
// file.
const char* rememberedLogFile = nullptr;
// Written inside a signal handler, hence the type. SIGINT and SIGTERM share the count, so one of
// each makes two.
volatile sig_atomic_t stopRequests = 0;

// A whole decimal text; false leaves value unchanged.
bool parseDecimal(const char* text, long& value)
{
    if (!text || !*text) return false;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject
    // a good number. A sign is accepted: "-5" gives -5 and callers check the range themselves,
    // while "12x" fails because text is left over.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno || !end || *end) return false;
    value = parsed;
    return true;
}

[[noreturn]] void commandLineError()
{
    // Callers rely on this not returning: they go straight on to use the value they have just
    // refused, so usageOpts has to end the process.
    Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, String_Command_Line_Error.text);
    usageOpts(pname, korvadOptions);
}

// Ctrl-C and SIGTERM ask the loop to stop, so that the data directory is
// released in order; a second one ends the process at once.
void stopSignal(int signal)
{
    shutdownserver = true;
    if (++stopRequests > 1) {
        // The signal is blocked while its own handler runs, so the raised one stays pending and
        // takes the default action as soon as the handler returns.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
}

void installStopSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = stopSignal;
    sigemptyset(&action.sa_mask);
    // Reads and writes interrupted by the first signal resume instead of failing with EINTR; the
    // stop is noticed through shutdownserver.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The text belongs to the caller: the steps below free it with Str_Delete_Ex after parsing, or
// keep it for the run where a global goes on pointing to it.
char* lookup(const char* name) { return getEnvLiteral(name, 0); }

// Step 12: the TLS configuration, checked whether or not it asks for
// secure mode; in secure mode the environments are started and every
// session must answer the challenge.  A refused set-up stops the server
// rather than leave it serving in plain.  Null, or why it failed.
const char* setUpSecureMode()
{
    // Static because the caller gets a pointer into it, which must outlive this call.
    static std::string failure;
    try {
        // The unique_ptr frees the configuration when secure mode is not asked for or something
        // throws; only release() below hands it over.
        auto config = std::make_unique<SSL::SslConfiguration>(
            certDirText, secureModeText, keyDBText, certNameText, tlsTimeoutText, nullptr, true);
        if (config->validConfiguration() && config->secureModeEnabled()) {
            // Step 13 can only switch this on, so a stored "False" for challengeResponse does not
            // undo it in secure mode.
            checkHandshake = true;
            const char* named = lookup("SERVERHOSTNAME");
            if (named && *named) serverHostname = named;
            secureModeEnabled = true;
            // The factory keeps the configuration for the rest of the run.
            SSL::SslEnvFactory::getInstance()->initialise(config.release());
        }
    } catch (const BadPkcs11TokenPasswordException&) {
        failure = "the PKCS#11 token refused its password";
        return failure.c_str();
    } catch (const KorvaException& e) {
        failure = e.what(true);
        return failure.c_str();
    }
    return nullptr;
}

void releasePooled(const char*& text)
{
    // The text must come from the string pool. Nulling the caller's pointer makes a second call
    // harmless and lets an option be given twice.
    if (text) Str_Delete_Ex(nullptr, text);
    text = nullptr;
}

// Data format: 6 to 9, "8+" while a conversion runs, anything in an empty
// database.
bool dataFormatAccepted()
{
    const int current = 9;
    const int oldest = 6;
    std::string text;
    getOptionValue("dataFormatVersion", text);
    long incoming = 0;
    // A missing setting and "8+" both fail to parse and count as 0, below the oldest format. So
    // "7" passes the range test, "8+" passes by its text, and "5", "10" or a missing version are
    // accepted only if the database is empty.
    if (!parseDecimal(text.c_str(), incoming)) incoming = 0;
    logger()->writeLn(Debug::Logger::LogMinimal, "currentReleaseValue=%d", current);
    logger()->writeLn(Debug::Logger::LogMinimal, "incomingReleaseValue=%d",
                      static_cast<int>(incoming));
    logger()->writeLn(Debug::Logger::LogMinimal, "oldestValidReleaseValue=%d", oldest);
    if (incoming >= oldest && incoming <= current) return true;
    if (text == "8+") return true;
    return db_emptyDatabase();
}

// Registration learns this server's port, host, data directory and
// settings from here, not from the server's own state.
void giveRegistrationContext()
{
    // Must run after db_initialise, since it copies the data directory name. The null checks
    // matter because a std::string cannot be assigned a null pointer. Settings are passed as
    // functions, so later changes are seen, while port and host are copies.
    RegistrationContext context;
    context.port = portno;
    context.host = sys_hostname ? sys_hostname : "";
    context.dataDirectory = db_data_dir ? db_data_dir : "";
    context.getOption = [](const char* name, std::string& value) {
        return getOptionValue(name, value);
    };
    context.setOption = [](const char* name, const std::string& value) {
        return setOptionValue(name, value);
    };
    setRegistrationContext(context);
}

// A pending reset of a legacy password record.  True when start-up must
// end here (status 0).
bool passwordResetEndsStartup()
{
    unsigned ok = 0, legacy = 0;
    // A failure here is only logged. legacy then normally still holds 0, and start-up goes on
    // without a reset.
    if (const char* failed = db_password_info(1, &ok, &legacy))
        logger()->writeLn(Debug::Logger::LogAlways, "%s", failed);
    if (!legacy) return false;
    logger()->writeLn(Debug::Logger::LogMinimal, "%s", String_Legacy_Password_Detected.text);
    if (!passwordResetPending) return false;
    // Puts back what option 'R' had moved aside and zeroed in these globals, so that the call
    // below works with the new digest and salt.
    std::memcpy(dbasepasswdhash, passwordResetDigest, sizeof dbasepasswdhash);
    std::memcpy(dbasepasswdseed, passwordResetSalt, sizeof dbasepasswdseed);
    std::memset(dbasepasswd, 0, sizeof dbasepasswd);
    unsigned written = 0;
    const char* failed = db_password_info(0, &written, nullptr);
    if (!failed && written) {
        logger()->writeLn(Debug::Logger::LogMinimal, "%s", String_Legacy_Password_Reset.text);
    } else {
        AppRegistration::logMessage(String_Legacy_Password_Reset_Failed.text);
        logger()->writeLn(Debug::Logger::LogAlways, "%s", String_Legacy_Password_Reset_Failed.text);
    }
    // Also true when the reset failed: the exit status is 0 either way, and the log tells which it
    // was.
    return true;
}

// The steps of start-up up to the loop and the stop after it.
int runServer(int argc, char** argv, bool& registered)
{
    // 1-3
    pname = String_KORVA_DB_SERVER.text;
    pident = String_KORVA.text;
    // A version set before this call is kept.
    if (!pversion) pversion = Str_Save_Ex(nullptr, programVersion);
    std::setlocale(LC_TIME, "C");
    Mess_Init(pname);
    // From here on a first Ctrl-C only raises the flag, which the steps in this function do not
    // test before the loop.
    installStopSignals();
    // Has to come before the first lookup, because options such as HOME and PORTNUMBER are not
    // stored by its switch but read back by name.
    ProcessCommandLine(argc, argv);

    // 4-7: installation directory, host, port, reconnect time-out.
    char* home = lookup("HOME");
    if (isvoid(home))
        Mess_ReportNLS(nullptr, SEV_FATAL, String_Not_Set__s.text, __FILE__, __LINE__, "HOME");
    // Not freed, unlike the port text below: reqhome keeps pointing to it and the log header
    // prints it.
    reqhome = home;
    char host[1001];
    // gethostname need not terminate a name it cuts short. Zeroing the buffer and offering one
    // byte less guarantees the end; a failure gives an empty name.
    std::memset(host, 0, sizeof host);
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    sys_hostname = Str_Save_Ex(nullptr, host);
    char* port = lookup("PORTNUMBER");
    if (isvoid(port))
        Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, String_No_Port.text);
    long number = 0;
    // Port 0 and anything above 65535 are refused: "8080" is taken, "70000" is fatal.
    if (parseDecimal(port, number) && number > 0 && number <= 65535)
        portno = static_cast<unsigned short>(number);
    else
        Mess_ReportNLS(nullptr, SEV_FATAL, String_Bad_Port__s.text, __FILE__, __LINE__, port);
    // Freed only here because the message above prints the text.
    Str_Delete_Ex(nullptr, port);
    reconnect_timeout = 60;
    if (char* reconnect = lookup("RECTIMEOUT")) {
        // Zero is accepted; a negative or malformed text leaves the 60 seconds set above.
        if (parseDecimal(reconnect, number) && number >= 0)
            reconnect_timeout = static_cast<int>(number);
        Str_Delete_Ex(nullptr, reconnect);
    }

    // 8: the log.
    if (!logfile) logfile = lookup("logfile");
    // A level given with 'L' wins over the looked-up one, except 0, which cannot be told from no
    // level at all.
    if (debugLevel == 0) {
        if (char* level = lookup("loglevel")) {
            if (parseDecimal(level, number) && number >= 0)
                debugLevel = static_cast<unsigned>(number);
            Str_Delete_Ex(nullptr, level);
        }
    }
    // Comes this early so that the steps after it can log, even though the settings are not loaded
    // yet.
    serv_setLoggingLevel(logfile, debugLevel);

    // Handshake key overrides from the environment: refused ones stop here.
    if (const char* refused = loadHandshakeKeys())
        Mess_ReportNLS(nullptr, SEV_FATAL, "%s", __FILE__, __LINE__, refused);

    // 9: descriptors.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // Raises the soft limit to the hard one, which needs no privilege. The limit is then read
        // again, since setrlimit may have been refused, and cut to INT32_MAX because an unlimited
        // value would not fit an int.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
            fileDescriptorsLimit = limit.rlim_cur > static_cast<rlim_t>(INT32_MAX)
                                       ? INT32_MAX
                                       : static_cast<int>(limit.rlim_cur);
    }
    // Leaves half of the descriptors for files and everything else: a limit of 1024 allows 512
    // connections.
    connectionLimit = fileDescriptorsLimit / 2;
    logger()->writeLn(Debug::Logger::LogAlways, "File descriptors limit set to %d.",
                      fileDescriptorsLimit);
    logger()->writeLn(Debug::Logger::LogAlways, "Connections limited to %d.", connectionLimit);

    // 10-11: data directory, settings, notifications.
    if (const char* failed = db_initialise(nullptr, nullptr)) {
        Mess_ReportNLS(nullptr, SEV_ERROR, String_Init_Failed__s.text, __FILE__, __LINE__, failed);
        return KORVAD_EXIT_FATAL;
    }
    giveRegistrationContext();
    // Needs the settings loaded by db_initialise, because it compares the command line with them.
    post_CL_init_notifications();

    // 12: secure mode.
    secureModeText = lookup("secure");
    certNameText = lookup("certName");
    keyDBText = lookup("keyDB");
    tlsTimeoutText = lookup("timeout");
    certDirText = getCertDBEnvLiteral();
    if (const char* failed = setUpSecureMode()) {
        Mess_ReportNLS(nullptr, SEV_ERROR, String_Secure_Setup_Failed__s.text, __FILE__, __LINE__,
                       failed);
        logger()->writeLn(Debug::Logger::LogAlways, String_Secure_Setup_Failed__s.text, failed);
        return KORVAD_EXIT_FATAL;
    }

    // 13-15: settings.
    std::string value;
    // An absent setting changes nothing; a stored text other than exactly "False" switches the
    // challenge on.
    if (getOptionValue("challengeResponse", value) && value != "False") checkHandshake = true;
    if (!dataFormatAccepted()) {
        Mess_ReportNLS(nullptr, SEV_ERROR, String_Init_Failed__s.text, __FILE__, __LINE__,
                       String_Incompatible_Format.text);
        return KORVAD_EXIT_BAD_FORMAT;
    }
    // A failed save is only logged and start-up goes on, since the settings store keeps the new
    // value in memory.
    if (minClientVersion)
        if (const char* failed = setOptionValue("minClientVersion", minClientVersion))
            logger()->writeLn(Debug::Logger::LogAlways, "%s", failed);
    if (maxClientVersion)
        if (const char* failed = setOptionValue("maxClientVersion", maxClientVersion))
            logger()->writeLn(Debug::Logger::LogAlways, "%s", failed);

    // 16-17: header, password record.
    serv_ensureStandardHeaderLogged();
    // Leaves before the directory is claimed, so there is nothing to release on this path.
    if (passwordResetEndsStartup()) return KORVAD_EXIT_OK;

    // 18: the data directory is ours.
    if (const char* refused = db_exclusive_attempt(sys_hostname, portno)) {
        Mess_ReportNLS(nullptr, SEV_ERROR, String_Exclusive_Failed__s.text, __FILE__, __LINE__,
                       refused);
        logger()->writeLn(Debug::Logger::LogMinimal, String_Exclusive_Failed__s.text, refused);
        return KORVAD_EXIT_LOCKED;
    }

    // The data directory as a crash left it: interrupted commits are
    // completed and leftovers removed before any client comes in.
    db_recover_data_directory();

    // 19-20: listen.
    logger()->writeLn(Debug::Logger::LogMinimal, "starting server on %s via port %d",
                      (std::string(sys_hostname) + ":" + (db_data_dir ? db_data_dir : "")).c_str(),
                      static_cast<int>(portno));
    IPC* listener = nullptr;
    if (const char* failed =
            ipcServerSocket(SSL::SslEnvFactory::getInstance(), portno, &listener, true)) {
        logger()->write(Debug::Logger::LogAlways, "%s: %s\n", String_Could_Not_Create_Socket.text,
                        failed);
        db_exclusive_quit();
        return KORVAD_EXIT_FATAL;
    }

    // 21: registration.
    bool anotherServerOnline = false;
    // registered is the caller's variable, so korvad_main can still undo the registration if the
    // loop throws.
    registered = AppRegistration::startup(anotherServerOnline);
    // A failed registration alone is tolerated and the server runs unregistered; only another
    // server already online ends start-up, after the listener and the claim are given back.
    if (!registered && anotherServerOnline) {
        ipcDelete(listener);
        db_exclusive_quit();
        return KORVAD_EXIT_DUPLICATE;
    }

    // 22-23: tables, numbering, handshake values, the loop.
    serv_initLockList();
    serv_initFileList();
    initializeConnId();
    FixedChallengeResponse::init();
    installServerSessionHooks();
    serverInstallCommitFlushes();
    // Installed before the loop takes in clients, and removed only after sessions and worker
    // queues have ended.
    relationaldb::installStore(&relationaldb::RelationalStore::instance());
    mainProcessLoop(listener);

    // 24: stop.  The commits under way end first: their sessions' copies,
    // records and locks are theirs until then.
    ipcDelete(listener);
    finishCommitsUnderWay();
    while (Process* p = procs.head) {
        KillProcess(p);
        // The loop ends only when the list is empty. If KillProcess leaves the session at the
        // head, it must be unlinked by hand or the same one would be picked for ever.
        if (procs.head == p) {
            // A session whose child job still runs keeps its record.
            procs.unlink(p);
        }
    }
    // The jobs still queued finish before the store closes under them.
    stopWorkerQueues();
    serv_disposeLockList();
    serv_disposeFileList();
    // Closed while still installed, since store() is how it is reached.
    relationaldb::store()->close();
    relationaldb::installStore(nullptr);
    // The claim goes last, so that another server cannot take the directory while the store is
    // still closing.
    db_exclusive_quit();
    return KORVAD_EXIT_OK;
}

}  // namespace

std::string exceptionText(std::exception_ptr caught, bool brief)
{
    // Rethrowing is the way to learn the type behind an exception_ptr. brief matters only to
    // KorvaException; a thrown null text gives an empty string, and an unlisted type falls through
    // to the general text.
    try {
        std::rethrow_exception(caught);
    } catch (const KorvaException& e) {
        return e.what(brief);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? text : "";
    } catch (...) {}
    return String_Unknown_Exception.text;
}

void FixedChallengeResponse::init()
{
    // A second call keeps the first values, so they stay the same for the whole run.
    if (!fixedNotifyKey.empty()) return;
    char notify[65], response[65], answer[1000];
    // Tries fresh keys until the encoding yields an answer. answer is emptied before each try, so
    // one that writes nothing is seen as failed.
    do {
        createHandshakeKey(notify, sizeof notify);
        createHandshakeKey(response, sizeof response);
        answer[0] = '\0';
        encodeChallengeStr(answer, sizeof answer, notify, response, false);
    } while (answer[0] == '\0');
    fixedNotifyKey = notify;
    fixedClientResponseKey = response;
    fixedHandshakeValue = answer;
    std::memset(notify, 0, sizeof notify);
    std::memset(response, 0, sizeof response);
    std::memset(answer, 0, sizeof answer);
}

// These three are empty until init has run, which runServer does before the loop.
const std::string& FixedChallengeResponse::notifyKey() { return fixedNotifyKey; }
const std::string& FixedChallengeResponse::clientResponseKey() { return fixedClientResponseKey; }
const std::string& FixedChallengeResponse::handshakeValue() { return fixedHandshakeValue; }

void ProcessCommandLine(int argc, char** argv)
{
    if (!pident) pident = String_KORVA.text;
    if (!pname) pname = String_KORVA_DB_SERVER.text;
    // Enable and disable exclude each other and may be given once. The variables are tested too,
    // so a second parse in the same process needs korvad_reset_startup_state first.
    bool dcnGiven = false, ernGiven = false;
    for (;;) {
        char* value = nullptr;
        const int code = getOpt(argc, argv, pident, korvadOptions, &value, 1);
        if (code == -1) break;
        long number = 0;
        switch (code) {
        case 'H':
        case 's':
        case 'p':
        case 'r':
        case 'D':
        case OPT_SERVERHOSTNAME:
        case OPT_SECURE:
        case OPT_KEYDB:
        case OPT_CERTNAME:
        case OPT_TIMEOUT:
        case OPT_CERTDB:
            // Read back by name where they are used.
            break;
        case 'l':
            // A repeated option replaces the earlier one without leaking its text.
            releasePooled(logfile);
            logfile = Str_Save_Ex(nullptr, value);
            break;
        case 'Z':
            // Here and in the other numeric options that test only parseDecimal, malformed text is
            // passed over and the earlier value stays.
            if (parseDecimal(value, number)) token_set_compression(static_cast<int>(number));
            break;
        case 'n':
            if (parseDecimal(value, number)) error_rate = static_cast<int>(number);
            break;
        case 'L':
            if (parseDecimal(value, number) && number >= 0)
                debugLevel = static_cast<unsigned>(number);
            break;
        case 'u':
        case 'v': {
            if (!ProductVersionID::validString(value ? value : "")) commandLineError();
            // A reference to the pointer, so that one piece of code serves both limits: 'u' sets
            // the highest version and 'v' the lowest.
            const char*& target = code == 'u' ? maxClientVersion : minClientVersion;
            releasePooled(target);
            target = Str_Save_Ex(nullptr, value);
            break;
        }
        case 'w':
            // Allowed only when the first argument is "debug" behind a single character, in any
            // case: "-debug" passes and "--debug" does not. The test for an empty argument keeps
            // argv[1] + 1 inside the text.
            if (argc < 2 || !argv[1] || !argv[1][0] || !caseInsensitiveMatch(argv[1] + 1, "debug"))
                commandLineError();
            if (parseDecimal(value, number) && number >= 0) receiveDelay = static_cast<int>(number);
            break;
        case 'A':
            if (!isvoid(value)) {
                if (db_archive_data_dir) Str_Delete_Ex(nullptr, db_archive_data_dir);
                db_archive_data_dir = Str_Save_Ex(nullptr, value);
            }
            break;
        case 'R': {
            // The password stays in the option store only; blank it in the
            // argument vector so that process listings do not show it.
            const int at = getOptIndex();
            if (at > 0 && at < argc && argv[at]) std::memset(argv[at], 'x', std::strlen(argv[at]));
            // A null result means success, with digest and salt left in the two globals. They are
            // moved aside and the globals zeroed, because the reset is applied only if start-up
            // later finds a legacy record.
            if (db_make_password_digest(value ? value : "") == nullptr) {
                std::memcpy(passwordResetDigest, dbasepasswdhash, sizeof passwordResetDigest);
                std::memcpy(passwordResetSalt, dbasepasswdseed, sizeof passwordResetSalt);
                std::memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
                std::memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
                passwordResetPending = true;
            }
            break;
        }
        case OPT_INACTIVE_POLL:
            // Stricter than the other numbers: malformed or negative text is a usage error. Zero
            // is accepted.
            if (!parseDecimal(value, number) || number < 0) commandLineError();
            inactiveClientPollInterval = static_cast<int>(number);
            break;
        case OPT_DCN_ENABLE:
        case OPT_DCN_DISABLE:
            if (dcnGiven || !dcnEnabled.empty()) commandLineError();
            dcnGiven = true;
            dcnEnabled = code == OPT_DCN_ENABLE ? "True" : "False";
            break;
        case OPT_DCN_BROKER: dcnBrokerUri = value ? value : ""; break;
        case OPT_DCN_CHANNEL: dcnChannelName = value ? value : ""; break;
        case OPT_ERN_ENABLE:
        case OPT_ERN_DISABLE:
            if (ernGiven || !ernEnabled.empty()) commandLineError();
            ernGiven = true;
            ernEnabled = code == OPT_ERN_ENABLE ? "True" : "False";
            break;
        // Listed in the table but refused here: the challenge is switched on by the stored setting
        // or by secure mode.
        case 'S':
        default: commandLineError();
        }
    }
}

void post_CL_init_notifications()
{
    struct Merge {
        const char* name;
        std::string* variable;
    } merges[] = {{"ernEnabled", &ernEnabled},
                  {"dcnEnabled", &dcnEnabled},
                  {"dcnBrokerUri", &dcnBrokerUri},
                  {"dcnChannelName", &dcnChannelName}};
    for (const Merge& merge : merges) {
        std::string stored;
        getOptionValue(merge.name, stored);
        // The command line wins and is stored for later runs. With "False" stored and dcnEnable
        // given, "True" is saved, and the next start without the option reads "True" back. Without
        // an option the stored text, or empty if absent, is taken over.
        if (!merge.variable->empty() && *merge.variable != stored) {
            if (const char* failed = setOptionValue(merge.name, *merge.variable))
                logger()->writeLn(Debug::Logger::LogAlways, "%s", failed);
        } else {
            *merge.variable = stored;
        }
    }
    // The producer needs all three texts, whereas ERNs depend on their own switch alone.
    if (dcnEnabled == "True" && !dcnBrokerUri.empty() && !dcnChannelName.empty())
        DataChangeNotifications::createDcnProducer(dcnBrokerUri, dcnChannelName);
    if (ernEnabled == "True") DataChangeNotifications::enableErns();
}

void serv_setLoggingLevel(const char* file, unsigned level)
{
    if (file) {
        if (rememberedLogFile) Str_Delete_Ex(nullptr, rememberedLogFile);
        rememberedLogFile = Str_Save_Ex(nullptr, file);
    }
    Debug::Logger* log = logger();
    if (level != 0) {
        // Without a file, logging goes back to the one named last, if there was one.
        const char* path = file ? file : rememberedLogFile;
        // A non-null result is an error text that has to be freed here. The log is then started
        // without a path, so that the reason can still be written somewhere.
        if (char* failed = log->start(path, level)) {
            log->start(nullptr, level);
            log->writeLn(Debug::Logger::LogAlways, "%s: %s", path ? path : "", failed);
            Str_Delete_Ex(nullptr, failed);
        }
        serv_ensureStandardHeaderLogged();
    } else {
        // Level 0 only lowers the level; the logger is not stopped.
        log->setLevel(0);
    }
    // Reports the level the logger really has, which need not be the one asked for.
    log->writeLn(Debug::Logger::LogMinimal, "Logging at level %d",
                 static_cast<int>(log->getLevel()));
}

void serv_ensureStandardHeaderLogged()
{
    Debug::Logger* log = logger();
    // Start-up can write this header twice: when the log starts, before the settings are loaded,
    // and again in step 16, when the data format and both client version limits can be shown.
    const std::string version = Singleton<runtime_info>::Instance()->getKorvaVersion();
    log->writeLn(Debug::Logger::LogMinimal, "KORVAD %sv%s.%d (%s)", "", version.c_str(),
                 buildNumber, __DATE__ " " __TIME__);
    if (isvoid(reqhome))
        log->writeLn(Debug::Logger::LogMinimal, "KORVAHOME is not set!");
    else
        log->writeLn(Debug::Logger::LogMinimal, "KORVAHOME=%s", reqhome);
    if (minClientVersion)
        log->writeLn(Debug::Logger::LogMinimal, "minClientVersion=%s", minClientVersion);
    if (maxClientVersion)
        log->writeLn(Debug::Logger::LogMinimal, "maxClientVersion=%s", maxClientVersion);
    std::string format;
    if (getOptionValue("dataFormatVersion", format) && !format.empty())
        log->writeLn(Debug::Logger::LogMinimal, "formatVersionString=%s", format.c_str());
}

void korvad_reset_startup_state()
{
    releasePooled(logfile);
    releasePooled(minClientVersion);
    releasePooled(maxClientVersion);
    debugLevel = 0;
    portno = 0;
    // Clearing these texts is what lets dcnEnable or ernEnable be given again in the next parse.
    dcnEnabled.clear();
    dcnBrokerUri.clear();
    dcnChannelName.clear();
    ernEnabled.clear();
    // The numbers here must stay equal to the defaults a fresh process starts with; 60 is also
    // what runServer sets. TLS texts, descriptor limits and handshake values are left as they are.
    inactiveClientPollInterval = 120;
    reconnect_timeout = 60;
    receiveDelay = 0;
    passwordResetPending = false;
    std::memset(passwordResetSalt, 0, sizeof passwordResetSalt);
    std::memset(passwordResetDigest, 0, sizeof passwordResetDigest);
    getOptRestart();
}

int korvad_main(int argc, char** argv)
{
    int status = KORVAD_EXIT_OK;
    bool registered = false;
    std::string fatal;
    try {
        status = runServer(argc, argv, registered);
    } catch (...) {
        // The text is copied inside the handler, while the exception is certain to be alive, and
        // logged after it.
        fatal = exceptionText(std::current_exception(), true);
        status = KORVAD_EXIT_EXCEPTION;
    }
    if (status == KORVAD_EXIT_EXCEPTION)
        logger()->writeLn(Debug::Logger::LogAlways, "%s%s", String_Fatal_Exception.text,
                          fatal.c_str());
    // This tail runs after normal returns and exceptions alike. The logger stops last, so the
    // steps before it can still write to the log.
    if (registered) AppRegistration::shutdown();
    DataChangeNotifications::deleteDcnProducer();
    logger()->stop();
    return status;
}

}  // namespace KorvadProtocol
