// korvactl: administers a running korvad over the packet protocol.  It
// parses its options into a set of operations, connects, authorises, runs
// the operations in a fixed order (each one request and one reply) and
// disconnects.  The first failing operation ends the run with status 2; a
// command-line error ends it with status 1 before anything is sent.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pwd.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "admin/toolruntime.h"
#include "database/dbclient.h"
#include "database/protocol.h"
#include "general/KorvaException.h"
#include "general/ProductVersionID.h"
#include "general/error.h"
#include "general/getopt.h"
#include "general/maths.h"
#include "general/simple_globals.h"
#include "general/strings.h"

namespace KorvadProtocol {

// ---- the tool's catalogue ----------------------------------------------------------

KORVA_CATALOGUE(String_KORVACTL, 8000, "KORVACTL");
KORVA_CATALOGUE(Fatal_Hostname_Not_Set, 8001, "hostname not found");
KORVA_CATALOGUE(Fatal_No_Operation, 8002, "No operation specified");
KORVA_CATALOGUE(Fatal_Server_not_specified, 8003, "Server not specified");
// The first text is the operation's name and the second the error. operationFailed fills both for
// a failed row, and main uses the same line for an exception that belongs to no operation.
KORVA_CATALOGUE(Fatal_s_Operation_Failed__s, 8004, "%s operation failed : %s");
// Takes an int, so parseServerId narrows its long long value before handing it over.
KORVA_CATALOGUE(Fatal_Illegal_Port__d, 8005, "Illegal port number '%d'");
KORVA_CATALOGUE(Fatal_Illegal_Hostname__s, 8006, "Illegal hostname in '%s'");
KORVA_CATALOGUE(Fatal_Port_Not_Specified, 8007, "server port number not specified");
KORVA_CATALOGUE(Error_Command_Line, 8008, "Error in command line parameters.");
KORVA_CATALOGUE(Error_Unknown_Option__s, 8009, "unknown command line parameter \"%s\"");
KORVA_CATALOGUE(Fatal_Password_Unreadable, 8011, "the password could not be read");
KORVA_CATALOGUE(Info_CardAuthenticationDisabled, 8020, "Card Authentication has been disabled.");
KORVA_CATALOGUE(Info_CardAuthenticationEnabled, 8021, "Card Authentication has been enabled.");
KORVA_CATALOGUE(Info_DcnBrokerUriChanged, 8022,
                "The Broker URI for Data Change Notifications has been changed. This will "
                "require a server restart to take effect.");
KORVA_CATALOGUE(Info_DcnChannelNameChanged, 8023,
                "The Channel Name for Data Change Notifications has been changed. This will "
                "require a server restart to take effect.");
KORVA_CATALOGUE(Info_DcnDisabled, 8024,
                "Data Change Notifications have been disabled. This will require a server "
                "restart to take effect.");
KORVA_CATALOGUE(Info_DcnEnabled, 8025,
                "Data Change Notifications have been enabled. This will require a server "
                "restart to take effect.");
KORVA_CATALOGUE(Info_DcnFailedToInitialise, 8026,
                "Failed to initialise Data Change Notifications.");
KORVA_CATALOGUE(Info_DcnInitialised, 8027, "Data Change Notifications have been initialised.");
KORVA_CATALOGUE(Info_KfpHostChanged, 8028, "KFP host has been set");
KORVA_CATALOGUE(Info_KfpPortChanged, 8029, "KFP port has been set");
KORVA_CATALOGUE(Info_KfpPrototcolChanged, 8030, "KFP protocol has been set");
KORVA_CATALOGUE(Info_ErnDisabled, 8031,
                "External Relationship Notifications have been disabled. This will require a "
                "server restart to take effect.");
KORVA_CATALOGUE(Info_ErnEnabled, 8032,
                "External Relationship Notifications have been enabled. This will require a "
                "server restart to take effect.");
KORVA_CATALOGUE(Info_OSUserAuthenticationDisabled, 8033,
                "OS User Authentication has been disabled.");
KORVA_CATALOGUE(Info_OSUserAuthenticationEnabled, 8034, "OS User Authentication has been enabled.");
KORVA_CATALOGUE(Info_MvxGroupFilterLimitChanged, 8035,
                "The filter limit for QOJ group searches has been changed.");
KORVA_CATALOGUE(Info_MvxUserFilterLimitChanged, 8036,
                "The filter limit for QOJ user searches has been changed.");
KORVA_CATALOGUE(Info_TomcatTimeoutChanged, 8037, "The Tomcat timeout has been changed.");
KORVA_CATALOGUE(Info_UrlPrefixChanged, 8038, "The URL prefix has been changed.");
// Server texts go through this format as an argument, so a percent sign in a lock or user name is
// printed and not read as a conversion.
KORVA_CATALOGUE(Info_s, 8039, "%s");
KORVA_CATALOGUE(String_Authorize, 8040, "Authorize");
KORVA_CATALOGUE(String_Connect, 8041, "Connect");
KORVA_CATALOGUE(String_DCN_info, 8042, "DCN info");
KORVA_CATALOGUE(String_ERN_info, 8043, "ERN info");
KORVA_CATALOGUE(String_Incompatible_versionc_database_server_does_not_support_this_operation, 8044,
                "Incompatible version: database server does not support this operation");
KORVA_CATALOGUE(String_MVX_group_filter_limit, 8045, "QOJ group filter limit");
KORVA_CATALOGUE(String_MVX_user_filter_limit, 8046, "QOJ user filter limit");
KORVA_CATALOGUE(String_disable_DCN, 8047, "disable DCN");
KORVA_CATALOGUE(String_disable_ERN, 8048, "disable ERN");
KORVA_CATALOGUE(String_disable_card_authentication, 8049, "disable card authentication");
KORVA_CATALOGUE(String_disable_os_user_authentication, 8050, "disable OS User authentication");
KORVA_CATALOGUE(String_display_registered_VQM_server, 8051, "display registered VQM server");
KORVA_CATALOGUE(String_enable_DCN, 8052, "enable DCN");
KORVA_CATALOGUE(String_enable_ERN, 8053, "enable ERN");
KORVA_CATALOGUE(String_enable_card_authentication, 8054, "enable card authentication");
KORVA_CATALOGUE(String_enable_os_user_authentication, 8055, "enable OS User authentication");
KORVA_CATALOGUE(String_initialise_DCN, 8056, "initialise DCN");
KORVA_CATALOGUE(String_kill, 8057, "kill");
KORVA_CATALOGUE(String_kill_process, 8058, "kill process");
KORVA_CATALOGUE(String_list_locks, 8059, "list locks");
KORVA_CATALOGUE(String_list_users, 8060, "list users");
KORVA_CATALOGUE(String_new_password, 8061, "new password");
KORVA_CATALOGUE(String_set_DCN_broker_uri, 8062, "set DCN broker uri");
KORVA_CATALOGUE(String_set_DCN_channel_name, 8063, "set DCN channel name");
KORVA_CATALOGUE(String_set_Tomcat_timeout, 8064, "set Tomcat instance timeout");
KORVA_CATALOGUE(String_set_kfp_host, 8065, "set KFP host");
KORVA_CATALOGUE(String_set_kfp_port, 8066, "set KFP port");
KORVA_CATALOGUE(String_set_kfp_protocol, 8067, "set KFP protocol");
KORVA_CATALOGUE(String_set_server_log_level, 8068, "set server log level");
KORVA_CATALOGUE(String_set_url_prefix, 8069, "set url prefix");

// ---- what the command line asked for ---------------------------------------------

enum : std::uint32_t {
    // Each operation owns one bit, so ProcessCommandLine can collect any mix by or-ing. The bit
    // values say nothing about the order of execution, which is the order of the tests in
    // runOperations.
    OP_USERLIST = 0x1,
    OP_LOCKLIST = 0x2,
    OP_UNLOCK = 0x4,
    OP_KILLSERVER = 0x8,
    OP_KILLPROCESS = 0x10,
    OP_NEWPASSWORD = 0x20,
    OP_VQMSERVER = 0x40,
    OP_SERVERLOGGING = 0x100,
    OP_DCNINFO = 0x200,
    OP_DCNENABLE = 0x400,
    OP_DCNDISABLE = 0x800,
    OP_DCNBROKERURI = 0x1000,
    OP_DCNCHANNELNAME = 0x2000,
    OP_DCNINIT = 0x4000,
    OP_ERNINFO = 0x8000,
    OP_ERNENABLE = 0x10000,
    OP_ERNDISABLE = 0x20000,
    OP_USERFILTERLIMIT = 0x40000,
    OP_GROUPFILTERLIMIT = 0x80000,
    OP_URLPREFIX = 0x100000,
    OP_TOMCATTIMEOUT = 0x200000,
    OP_CARDAUTH_ON = 0x400000,
    OP_CARDAUTH_OFF = 0x800000,
    OP_OSUSERAUTH_ON = 0x1000000,
    OP_OSUSERAUTH_OFF = 0x2000000,
    OP_KFPHOST = 0x4000000,
    OP_KFPPORT = 0x8000000,
    OP_KFPPROTOCOL = 0x10000000
};

// Zero after parsing means that nothing was asked for, and runTool then ends the run before it
// connects.
std::uint32_t operations = 0;
const char* server_id = nullptr;
// Zero stands for "no port given". parseServerId accepts nothing below 129, so zero can never be a
// port taken from the command line.
unsigned short portno = 0;
const char* hostname = nullptr;
// Null means that no -P was given; only then does runTool look at the environment.
const char* password = nullptr;
const char* newpassword = nullptr;
// Shared by -U and -k. When both are given, the number parsed last serves both the unlock and the
// kill request; -1 remains when neither gave a number.
int thread_id = -1;
std::string file_name;
int serverLoggingLevel = 0;
const char* outfile = nullptr;
int mvxUserFilterLimit = 0;
int mvxGroupFilterLimit = 0;
std::string dcnBrokerUri, dcnChannelName, urlPrefix, tomcatTimeoutValue, kfpHost, kfpPort,
    kfpProtocol;
// An enable and a disable of the same notifications were both asked for.
bool commandLineError = false;

// Declared here because setOptionRow calls it ahead of its definition. It returns null on success
// and an error text otherwise, like the other request functions.
const char* db_setServerOption(const char* name, const char* value);

// Each row holds the code returned by getOpt, the long name, and 1 when a value follows. The codes
// are the case labels in ProcessCommandLine, so a new row needs a case there or it ends up as an
// unknown option. Codes from 1001 up lie beyond any one-letter option, and the zero row ends the
// table.
const getOptTable ProcessCommandLineOptions[] = {
    {'d', "data", 1},
    {'P', "password", 1},
    {'p', "newpassword", 1},
    {'u', "userlist", 0},
    {'U', "unlock", 1},
    {'k', "killprocess", 1},
    {'K', "killserver", 0},
    {'l', "locklist", 0},
    {'o', "outfile", 1},
    {'D', "vqmServer", 0},
    {1001, "serverLogging", 1},
    {1002, "dcnInfo", 0},
    {1003, "dcnEnable", 0},
    {1004, "dcnDisable", 0},
    {1005, "dcnBrokerUri", 1},
    {1006, "dcnChannelName", 1},
    {1007, "dcnInit", 0},
    {1009, "ernEnable", 0},
    {1010, "ernDisable", 0},
    {1008, "ernInfo", 0},
    {1011, "mvxUserFilterLimit", 1},
    {1012, "mvxGroupFilterLimit", 1},
    {1013, "urlPrefix", 1},
    {1019, "kfpHost", 1},
    {1020, "kfpPort", 1},
    {1021, "kfpProtocol", 1},
    {1014, "tomcatTimeout", 1},
    {1015, "useCardAuthentication", 0},
    {1016, "doNotUseCardAuthentication", 0},
    {1017, "useOSUserAuthentication", 0},
    {1018, "doNotUseOSUserAuthentication", 0},
    {1022, "mcs", 1},
    {1023, "keyDB", 1},
    {1024, "certName", 1},
    {0, nullptr, 0},
};

namespace {

// Callers rely on this not coming back: they go on to use values which the failed check has just
// ruled out. Formats with one conversion or none leave the spare empty arguments unused.
[[noreturn]] void fatal(const char* format, const char* a = "", const char* b = "")
{
    Mess_ReportNLS(nullptr, SEV_FATAL, format, __FILE__, __LINE__, a, b);
    std::exit(2);  // not reached: a fatal report ends the process
}

// A null error becomes an empty text, because the format prints it with %s.
[[noreturn]] void operationFailed(const char* operation, const char* error)
{
    fatal(Fatal_s_Operation_Failed__s.text, operation, error ? error : "");
}

void info(const char* text)
{
    Mess_ReportNLS(nullptr, SEV_INFO, Info_s.text, __FILE__, __LINE__, text);
}

// A secret given on the command line leaves no trace in process listings.
void blankArgument(int argc, char** argv)
{
    // The index is that of the argument getOpt is working on, so this has to be called while the
    // option is being handled and not after the loop.
    const int at = getOptIndex();
    // Overwritten in place with the same number of characters, so the terminating zero and the
    // arguments behind it stay where they are.
    if (at > 0 && at < argc && argv[at]) std::memset(argv[at], 'x', std::strlen(argv[at]));
}

// One line from the terminal, not echoed; standard input when there is no
// terminal.
const char* readSecret(const char* prompt)
{
    // Opened for reading and writing, since the prompt goes out on the same stream the secret
    // comes in on. This also works while standard input is redirected.
    FILE* tty = std::fopen("/dev/tty", "r+");
    FILE* in = tty ? tty : stdin;
    termios saved{};
    // The test on tty comes first because fileno must not be given a null stream. When this is
    // false, nothing is prompted and no terminal setting is touched.
    const bool terminal = tty && tcgetattr(fileno(tty), &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only the echo is turned off. Line editing stays on, so the user can still correct the
        // input before pressing return.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH throws away input typed ahead, so characters entered while the echo was still
        // on do not become part of the secret.
        tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
        std::fprintf(tty, "%s", prompt);
        // The prompt has no newline and could otherwise sit in the buffer while the read waits. A
        // stream opened for update also needs a flush between writing and reading.
        std::fflush(tty);
    }
    std::string line;
    int c;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        any = true;
        // Carriage returns are dropped, so a line ending in CR LF gives the same secret as one
        // ending in LF.
        if (c != '\r') line += static_cast<char>(c);
    }
    if (terminal) {
        // The saved settings go back before anything below can end the process, which would leave
        // the user's shell without echo.
        tcsetattr(fileno(tty), TCSAFLUSH, &saved);
        // The user's return key was not echoed either, so the cursor is moved to the next line by
        // hand.
        std::fprintf(tty, "\n");
    }
    if (tty) std::fclose(tty);
    if (!any && c == EOF && std::ferror(in)) fatal(Fatal_Password_Unreadable.text);
    return Str_Save_Ex(nullptr, line.c_str());
}

const char* secretValue(const char* value, const char* prompt)
{
    // A value of "-" asks for the secret interactively; any other value is the secret itself. Both
    // ways give a saved copy that does not depend on argv.
    if (value && std::strcmp(value, "-") == 0) return readSecret(prompt);
    return Str_Save_Ex(nullptr, value ? value : "");
}

// A success reply is class A, type S, and repeats the class and type of the request: the answer to
// request('U') must carry M and U. A null reply fails the test, so after a true result the caller
// may use the packet.
bool hasHeader(const dbp_packet* p, char type)
{
    return p && p->packetClass == 'A' && p->packetType == 'S' && p->replyClass == 'M' &&
           p->replyType == type;
}

// A Management request with its arguments: "I" integers and "S" texts, in
// order, taken from the two lists.
dbp_packet* request(char type, const char* kinds = "", const int* numbers = nullptr,
                    const char* const* texts = nullptr)
{
    // The length of kinds is the argument count. For "ISS" n is 3: the first round takes
    // numbers[0], the next two take texts[0] and texts[1], because each list has its own index.
    // The lists must hold at least as many entries as kinds asks for.
    const unsigned n = static_cast<unsigned>(std::strlen(kinds));
    dbp_packet* packet = dbp_returnPacket('M', type, '0', '0', 0, 0, n);
    for (unsigned i = 0, ni = 0, si = 0; packet && i < n; ++i) {
        const bool added = kinds[i] == 'I' ? dbp_addIntegerArg(packet, numbers[ni++])
                                           : dbp_addStringArg(packet, texts[si++]);
        // One failed argument discards the whole packet; the null then ends the loop and is
        // returned. Callers need no check of their own, since exchange turns a null packet into an
        // error text.
        if (!added) {
            dbp_destroyPacket(packet);
            packet = nullptr;
        }
    }
    return packet;
}

// Sends the request (reconnect allowed) and reads its reply into *reply.
const char* exchange(dbp_packet* packet, dbp_packet** reply)
{
    *reply = nullptr;
    // Takes over the packet and destroys it whether or not the sending worked, so callers build a
    // request inside the call and never free it. The reply belongs to the caller. The result is
    // null on success.
    if (!packet) return String_Client_Argument_Error.text;
    const char* e = db_client_sendPacket(packet, true);
    // Destroyed before the result is looked at, so that both ways out have released it.
    dbp_destroyPacket(packet);
    if (e) return e;
    return db_client_receivePacket(reply);
}

// What a row accepts of its reply.
enum ReplyForm {
    AnyArguments,   // the header only
    NoArguments,    // the header and nothing else
    StringsPrinted  // each argument a text, printed
};

// Runs one Management row: the reply must carry the success header; on
// failure the run ends naming the operation.
void runRow(const char* operation, dbp_packet* packet, ReplyForm form,
            const char* success = nullptr)
{
    // Read now because exchange destroys the packet, while the reply has to be checked against
    // this type afterwards.
    const char type = packet ? packet->packetType : '\0';
    dbp_packet* reply = nullptr;
    const char* e = exchange(packet, &reply);
    // The argument count is looked at only after hasHeader has accepted the reply, so a null reply
    // is not followed.
    if (!e && (!hasHeader(reply, type) || (form == NoArguments && reply->argCount != 0)))
        e = dbp_getErrorMessage(reply);
    if (!e && form == StringsPrinted) {
        // Each text is printed as soon as it has been checked. If the third argument of a list is
        // malformed, the first two are already out when the run ends with the protocol error.
        for (unsigned i = 0; i < reply->argCount && !e; ++i) {
            const dbp_arg* arg = dbp_getArg(reply, i);
            if (!arg || arg->kind != 'S' || !arg->value.string)
                e = String_Protocol_Error.text;
            else
                info(arg->value.string);
        }
    }
    dbp_destroyPacket(reply);
    if (e) operationFailed(operation, e);
    // Reached only on success, since operationFailed does not return. Rows that print their reply,
    // or have nothing to add, pass no text.
    if (success) info(success);
}

// A row whose reply is exactly one argument of the kind given.
dbp_packet* singleValueRow(const char* operation, char type, char kind)
{
    // The reply is handed back so that the caller can read argument 0 in place, and the caller
    // must destroy it. On failure it is released here and the run ends, so a returned reply has
    // passed the checks below.
    dbp_packet* reply = nullptr;
    const char* e = exchange(request(type), &reply);
    if (!e) {
        const dbp_arg* arg =
            hasHeader(reply, type) && reply->argCount == 1 ? dbp_getArg(reply, 0) : nullptr;
        // For kind S the text must also be there, which lets the callers print it without a null
        // check.
        if (!arg || arg->kind != kind || (kind == 'S' && !arg->value.string))
            e = dbp_getErrorMessage(reply);
    }
    if (e) {
        dbp_destroyPacket(reply);
        operationFailed(operation, e);
    }
    return reply;
}

// For settings the server keeps as named options. The value travels as text, also for numbers and
// switches: a timeout is sent as its digits, a switch as "true" or "false".
void setOptionRow(const char* operation, const char* name, const char* value, const char* success)
{
    if (const char* e = db_setServerOption(name, value)) operationFailed(operation, e);
    info(success);
}

// The login name of the real user, or its number when it has none.
const char* realUserName()
{
    // The real id and not the effective one, so a tool installed with another effective id still
    // reports the person who started it.
    const uid_t uid = getuid();
    // getpwuid returns a pointer to static storage that a later call may overwrite, hence the
    // saved copy.
    if (const passwd* entry = getpwuid(uid))
        if (entry->pw_name && *entry->pw_name) return Str_Save_Ex(nullptr, entry->pw_name);
    // A user id of 1000 without an entry gives the name "1000".
    return Str_Save_Ex(nullptr, std::to_string(static_cast<unsigned long>(uid)).c_str());
}

// "<port>@<host>": the port a number from 129 to 65535, the host not empty.
void parseServerId()
{
    // For "5000@db1" p stops at the '@', value is 5000, and portno becomes 5000 with hostname
    // "db1". "5000@" and "5000x@db1" pass the port check and fail on the host name.
    const char* text = server_id;
    const char* p = text;
    while (*p >= '0' && *p <= '9') ++p;
    // "@db1" and "db1" both end up here. The missing port is reported by runTool, which tests
    // portno right after this call.
    if (p == text) return;  // no port: portno stays 0
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    // Two limits are caught: ERANGE for digits beyond long long, and INT_MAX because the message
    // prints an int.
    const bool overflow = errno == ERANGE || value > INT_MAX;
    if (overflow || value <= 128 || value > 65535) {
        // 70000 is shown as it was typed, while 99999999999 is shown as 2147483647, the largest
        // value %d can take.
        const int shown = overflow ? INT_MAX : static_cast<int>(value);
        Mess_ReportNLS(nullptr, SEV_FATAL, Fatal_Illegal_Port__d.text, __FILE__, __LINE__, shown);
    }
    if (*p != '@' || p[1] == '\0') fatal(Fatal_Illegal_Hostname__s.text, server_id);
    // The fatal report above ends the run for anything outside 129 to 65535, so the cast loses
    // nothing.
    portno = static_cast<unsigned short>(value);
    hostname = Str_Save_Ex(nullptr, p + 1);
}

}  // namespace

int ProcessCommandLine(int argc, char** argv)
{
    int code = -1;
    for (;;) {
        // Reset in each round, so an option without a value does not see the one before it.
        char* value = nullptr;
        code = getOpt(argc, argv, pident, ProcessCommandLineOptions, &value, 1);
        if (code == -1) break;
        int number = 0;
        switch (code) {
        case 'd': server_id = Str_Save_Ex(nullptr, value); break;
        case 'P':
            // The copy is taken first: blankArgument overwrites the argument, and value may point
            // into it.
            password = secretValue(value, "Password: ");
            blankArgument(argc, argv);
            break;
        case 'p':
            operations |= OP_NEWPASSWORD;
            newpassword = secretValue(value, "New password: ");
            blankArgument(argc, argv);
            break;
        case 'u': operations |= OP_USERLIST; break;
        case 'U': {
            operations |= OP_UNLOCK;
            // "<connection>:<lock name>", the name taken whole, blanks included.
            const char* colon = value ? std::strchr(value, ':') : nullptr;
            // "12:my lock" gives the id "12" and the name "my lock". Only the first colon divides,
            // so a name may contain colons itself. Without a colon the whole value is the id and
            // the name is empty.
            const std::string id =
                value ? std::string(value, colon ? colon - value : std::strlen(value)) : "";
            if (strtoint(id.c_str(), &number)) thread_id = number;
            file_name = colon ? colon + 1 : "";
            break;
        }
        case 'k':
            operations |= OP_KILLPROCESS;
            if (strtoint(value, &number)) thread_id = number;
            break;
        case 'K': operations |= OP_KILLSERVER; break;
        case 'l': operations |= OP_LOCKLIST; break;
        case 'o':
            outfile = Str_Save_Ex(nullptr, value);
            // The same saved copy serves both variables, so it must not be freed through either of
            // them.
            errorLogFile = outfile;
            break;
        case 'D': operations |= OP_VQMSERVER; break;
        case 1001:
            operations |= OP_SERVERLOGGING;
            // The operation is noted even when the value is not a number, and the level then keeps
            // its earlier value, 0 at the start.
            if (strtoint(value, &number)) serverLoggingLevel = number;
            break;
        case 1002: operations |= OP_DCNINFO; break;
        case 1003: operations |= OP_DCNENABLE; break;
        case 1004: operations |= OP_DCNDISABLE; break;
        case 1005:
            operations |= OP_DCNBROKERURI;
            dcnBrokerUri = value ? value : "";
            break;
        case 1006:
            operations |= OP_DCNCHANNELNAME;
            dcnChannelName = value ? value : "";
            break;
        case 1007: operations |= OP_DCNINIT; break;
        case 1008: operations |= OP_ERNINFO; break;
        case 1009: operations |= OP_ERNENABLE; break;
        case 1010: operations |= OP_ERNDISABLE; break;
        case 1011:
            // Here the bit depends on the number: a value that does not parse asks for nothing,
            // and the limit is not sent. The group limit and the Tomcat timeout follow the same
            // rule.
            if (strtoint(value, &number)) {
                operations |= OP_USERFILTERLIMIT;
                mvxUserFilterLimit = number;
            }
            break;
        case 1012:
            if (strtoint(value, &number)) {
                operations |= OP_GROUPFILTERLIMIT;
                mvxGroupFilterLimit = number;
            }
            break;
        case 1013:
            operations |= OP_URLPREFIX;
            urlPrefix = value ? value : "";
            break;
        case 1014:
            if (strtoint(value, &number)) {
                operations |= OP_TOMCATTIMEOUT;
                // The number was only a check. The text itself is kept, because server options are
                // sent as text.
                tomcatTimeoutValue = value;
            }
            break;
        case 1015: operations |= OP_CARDAUTH_ON; break;
        case 1016: operations |= OP_CARDAUTH_OFF; break;
        case 1017: operations |= OP_OSUSERAUTH_ON; break;
        case 1018: operations |= OP_OSUSERAUTH_OFF; break;
        case 1019:
            operations |= OP_KFPHOST;
            kfpHost = value ? value : "";
            break;
        case 1020:
            operations |= OP_KFPPORT;
            kfpPort = value ? value : "";
            break;
        case 1021:
            operations |= OP_KFPPROTOCOL;
            kfpProtocol = value ? value : "";
            break;
        // These three are left null when not given, which is how runTool knows to ask the
        // environment for them.
        case 1022: secureModeMcsEnabled = value; break;
        case 1023: secureModeFilePath = value; break;
        case 1024: secureModeCertLabel = value; break;
        default: {
            // Unknown: a command-line error, before anything is sent.
            const int at = getOptIndex();
            std::fprintf(stderr, "-E- %s: ", pname);
            std::fprintf(stderr, Error_Unknown_Option__s.text,
                         at > 0 && at < argc && argv[at] ? argv[at] : "");
            std::fprintf(stderr, "\n");
            // Status 1 marks a command-line error, as opposed to the 2 of fatal. Options are all
            // parsed before runTool connects, so no earlier option has had an effect on the
            // server.
            std::exit(1);
        }
        }
    }
    // Only the -1 of getOpt leaves the loop, as each break inside the switch ends just the switch.
    // The result is therefore -1 whenever this returns.
    return code;
}

const char* db_setServerOption(const char* name, const char* value)
{
    return DbClient::process().setServerOption(name, value);
}

// Management E or Y with 1 or 0; the Info line on success.
const char* setEnableState(char type, bool enable, const char* enabled, const char* disabled)
{
    // Sent as a number argument, hence the int: 1 to enable, 0 to disable.
    const int flag = enable ? 1 : 0;
    dbp_packet* reply = nullptr;
    const char* e = exchange(request(type, "I", &flag), &reply);
    if (!e && !hasHeader(reply, type)) e = dbp_getErrorMessage(reply);
    dbp_destroyPacket(reply);
    // The confirmation is printed here and not by the caller, so enablePair has only the failure
    // left to report.
    if (!e) info(enable ? enabled : disabled);
    return e;
}

// Has the plain bool signature that enablePair expects of its set function, as does the one for
// ERN below.
const char* dba_setDcnEnableState(bool enable)
{
    return setEnableState('E', enable, Info_DcnEnabled.text, Info_DcnDisabled.text);
}

const char* dba_setErnEnableState(bool enable)
{
    return setEnableState('Y', enable, Info_ErnEnabled.text, Info_ErnDisabled.text);
}

namespace {

// An enable/disable pair: both asked for is a command-line error.
void enablePair(std::uint32_t on, std::uint32_t off, const char* (*set)(bool), const char* enable,
                const char* disable)
{
    const bool wantOn = operations & on;
    const bool wantOff = operations & off;
    // Neither request is sent, and the run goes on with the remaining operations. The error shows
    // only at the end, when commandLineError turns the exit status into 1.
    if (wantOn && wantOff) {
        Mess_ReportNLS(nullptr, SEV_ERROR, "%s", __FILE__, __LINE__, Error_Command_Line.text);
        commandLineError = true;
    } else if (wantOn || wantOff) {
        // Exactly one of the two is set here, so wantOn alone gives both the value to send and the
        // operation to name in a failure.
        if (const char* e = set(wantOn)) operationFailed(wantOn ? enable : disable, e);
    }
}

// The order of the tests is the order of execution, whatever the order on the command line. A
// failing row ends the process inside runRow or its relatives, so later operations are not
// attempted and what went before stays done.
void runOperations()
{
    const std::uint32_t ops = operations;
    if (ops & OP_USERLIST) runRow(String_list_users.text, request('U'), StringsPrinted);
    if (ops & OP_NEWPASSWORD) {
        const char* texts[] = {newpassword ? newpassword : ""};
        runRow(String_new_password.text, request('P', "S", nullptr, texts), NoArguments);
    }
    if (ops & OP_LOCKLIST) runRow(String_list_locks.text, request('L'), StringsPrinted);
    if (ops & OP_UNLOCK) {
        const char* texts[] = {file_name.c_str()};
        runRow("unlock", request('X', "IS", &thread_id, texts), AnyArguments);
    }
    if (ops & OP_VQMSERVER) {
        // The text handed back has to be released here. Null means that no value came back and is
        // printed as an empty line.
        char* value = nullptr;
        if (const char* e = db_getServerOption("vqmServerLocation", &value))
            operationFailed(String_display_registered_VQM_server.text, e);
        info(value ? value : "");
        if (value) Str_Delete_Ex(nullptr, value);
    }
    if (ops & OP_KILLPROCESS)
        runRow(String_kill_process.text, request('T', "I", &thread_id), StringsPrinted);
    if (ops & OP_SERVERLOGGING) {
        // Protocol 9.0 and 9.1 are turned away before anything is sent for this row, while 9.2
        // passes.
        if (serverproto_major == 9 && serverproto_minor < 2)
            operationFailed(
                String_set_server_log_level.text,
                String_Incompatible_versionc_database_server_does_not_support_this_operation.text);
        // The request has three arguments, and the two texts behind the level are sent empty.
        const char* texts[] = {"", ""};
        runRow(String_set_server_log_level.text, request('B', "ISS", &serverLoggingLevel, texts),
               AnyArguments);
    }
    if (ops & OP_DCNBROKERURI) {
        const char* texts[] = {dcnBrokerUri.c_str()};
        runRow(String_set_DCN_broker_uri.text, request('R', "S", nullptr, texts), AnyArguments,
               Info_DcnBrokerUriChanged.text);
    }
    if (ops & OP_DCNCHANNELNAME) {
        const char* texts[] = {dcnChannelName.c_str()};
        runRow(String_set_DCN_channel_name.text, request('M', "S", nullptr, texts), AnyArguments,
               Info_DcnChannelNameChanged.text);
    }
    // Placed after the broker URI and the channel name, so one run can store both and then enable
    // the notifications.
    enablePair(OP_DCNENABLE, OP_DCNDISABLE, dba_setDcnEnableState, String_enable_DCN.text,
               String_disable_DCN.text);
    // Asked after the rows that change these settings, so the answer is given by a server that has
    // already accepted them.
    if (ops & OP_DCNINFO) {
        dbp_packet* reply = singleValueRow(String_DCN_info.text, 'I', 'S');
        // No checks are needed: singleValueRow returns only a reply whose single argument is a
        // text that is present. It is printed before the reply that owns it is destroyed.
        info(dbp_getArg(reply, 0)->value.string);
        dbp_destroyPacket(reply);
    }
    if (ops & OP_DCNINIT) {
        dbp_packet* reply = singleValueRow(String_initialise_DCN.text, 'Q', 'I');
        // A zero from the server is an answer and not a failed operation: it is reported as
        // information, the run continues, and the exit status is not changed.
        int sending = 0;
        dbp_getIntegerArg(reply, 0, &sending);
        dbp_destroyPacket(reply);
        info(sending ? Info_DcnInitialised.text : Info_DcnFailedToInitialise.text);
    }
    enablePair(OP_ERNENABLE, OP_ERNDISABLE, dba_setErnEnableState, String_enable_ERN.text,
               String_disable_ERN.text);
    if (ops & OP_ERNINFO) {
        dbp_packet* reply = singleValueRow(String_ERN_info.text, 'N', 'S');
        info(dbp_getArg(reply, 0)->value.string);
        dbp_destroyPacket(reply);
    }
    if (ops & OP_USERFILTERLIMIT)
        runRow(String_MVX_user_filter_limit.text, request('F', "I", &mvxUserFilterLimit),
               AnyArguments, Info_MvxUserFilterLimitChanged.text);
    if (ops & OP_GROUPFILTERLIMIT)
        runRow(String_MVX_group_filter_limit.text, request('G', "I", &mvxGroupFilterLimit),
               AnyArguments, Info_MvxGroupFilterLimitChanged.text);
    if (ops & OP_URLPREFIX)
        setOptionRow(String_set_url_prefix.text, "urlPrefix", urlPrefix.c_str(),
                     Info_UrlPrefixChanged.text);
    if (ops & OP_TOMCATTIMEOUT)
        setOptionRow(String_set_Tomcat_timeout.text, "tomcatTimeout", tomcatTimeoutValue.c_str(),
                     Info_TomcatTimeoutChanged.text);
    // Unlike the DCN and ERN pairs, these switches may be given together. "true" is then sent
    // first and "false" after it, so the off setting stands. The OS user switches below work the
    // same way.
    if (ops & OP_CARDAUTH_ON)
        setOptionRow(String_enable_card_authentication.text, "useCardAuthentication", "true",
                     Info_CardAuthenticationEnabled.text);
    if (ops & OP_CARDAUTH_OFF)
        setOptionRow(String_disable_card_authentication.text, "useCardAuthentication", "false",
                     Info_CardAuthenticationDisabled.text);
    if (ops & OP_OSUSERAUTH_ON)
        setOptionRow(String_enable_os_user_authentication.text, "useOSUserAuthentication", "true",
                     Info_OSUserAuthenticationEnabled.text);
    if (ops & OP_OSUSERAUTH_OFF)
        setOptionRow(String_disable_os_user_authentication.text, "useOSUserAuthentication", "false",
                     Info_OSUserAuthenticationDisabled.text);
    if (ops & OP_KFPHOST)
        setOptionRow(String_set_kfp_host.text, "kfpHost", kfpHost.c_str(),
                     Info_KfpHostChanged.text);
    if (ops & OP_KFPPORT)
        setOptionRow(String_set_kfp_port.text, "kfpPort", kfpPort.c_str(),
                     Info_KfpPortChanged.text);
    if (ops & OP_KFPPROTOCOL)
        setOptionRow(String_set_kfp_protocol.text, "kfpProtocol", kfpProtocol.c_str(),
                     Info_KfpPrototcolChanged.text);
    // Last of all, so that the settings above are stored before the
    // server stops; there is nobody left to say Disconnect to.
    if (ops & OP_KILLSERVER) runRow(String_kill.text, request('K'), AnyArguments);
}

int runTool(int argc, char** argv)
{
    {
        char key[1000];
        createHandshakeKey(key, sizeof key);
    }
    // Set before ProcessCommandLine, which passes pident to getOpt and puts pname in front of its
    // own error line.
    pname = String_KORVACTL.text;
    pident = String_KORVA.text;
    korva5IniSection = String_KORVA.text;
    pversion = Str_Save_Ex(nullptr, "9.3.0.12");
    // Only the time category is set: day and month names formatted by the C library do not follow
    // the user's locale.
    std::setlocale(LC_TIME, "C");
    korvaVersionID = ProductVersionID("9.3.0.12");
    Mess_Init(pname);

    ProcessCommandLine(argc, argv);
    // These checks need no server, so an incomplete command line ends the run before a connection
    // is made.
    if (operations == 0) fatal(Fatal_No_Operation.text);
    if (!server_id) fatal(Fatal_Server_not_specified.text);
    parseServerId();
    if (portno == 0) fatal(Fatal_Port_Not_Specified.text);
    if (isvoid(hostname)) fatal(Fatal_Hostname_Not_Set.text);

    sys_uname = realUserName();
    char host[1000] = {};
    // One byte less than the buffer is offered, since gethostname need not terminate a name it had
    // to cut; the zeroed last byte does that. A failure leaves an empty name.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    sys_hostname = Str_Save_Ex(nullptr, host);
    if (!reqhome)
        if (const char* home = std::getenv("HOME")) reqhome = Str_Save_Ex(nullptr, home);
    // The command line takes precedence: the environment is asked only for the settings it left
    // null.
    if (!secureModeCertLabel) secureModeCertLabel = getEnvLiteral("certName", 1);
    if (!secureModeFilePath) secureModeFilePath = getEnvLiteral("keyDB", 1);
    if (!secureModeMcsEnabled) secureModeMcsEnabled = getEnvLiteral("mcs", 1);
    // TLS after the plain attempts, or instead of them once TLS settings
    // are given or the default client key database exists; a TLS failure
    // reaches the handler below.
    db_client_setTlsSetup(db_client_standardTlsSetup());

    // -P wins over the environment variable. With neither, an empty password is sent and the
    // server decides whether to accept it.
    if (!password) {
        const char* fromEnvironment = std::getenv("KORVACTL_PASSWORD");
        password = Str_Save_Ex(nullptr, fromEnvironment ? fromEnvironment : "");
    }

    // Connecting comes first because dba_auth works over this connection, and both have to succeed
    // before the first operation is sent.
    if (const char* e = db_client_connect(portno, hostname, sys_uname, sys_hostname, -1, nullptr))
        operationFailed(String_Connect.text, e);
    if (const char* e = dba_auth(password)) operationFailed(String_Authorize.text, e);

    runOperations();
    if (!(operations & OP_KILLSERVER)) db_client_disconnect();
    // 1 when a contradictory enable and disable pair was skipped, even though the other operations
    // succeeded.
    return commandLineError ? 1 : 0;
}

}  // namespace

}  // namespace KorvadProtocol

int main(int argc, char** argv)
{
    // Outside the try block, so an exception thrown in here would not reach the handlers below.
    korvactl_runtime_init();
    std::string text;
    try {
        // A normal run leaves main here. The code behind the handlers is reached only after an
        // exception, with text filled by one of them.
        return KorvadProtocol::runTool(argc, argv);
    } catch (const KorvaException& e) {
        // The brief text: no class name, source position or version.
        text = e.what(true);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (const char* thrown) {
        // A thrown pointer may be null, and assigning null to a std::string is undefined.
        text = thrown ? thrown : "";
    } catch (...) {
        text = "Unknown exception";
    }
    text = "FATAL EXCEPTION: " + text;
    // The exception may have come before runTool set the name, and the report needs one.
    if (!pname || !*pname) pname = KorvadProtocol::String_KORVACTL.text;
    // There is no operation to name, so the line reads "Unknown operation failed : FATAL
    // EXCEPTION: " followed by the text of the exception.
    Mess_ReportNLS(nullptr, SEV_FATAL, KorvadProtocol::Fatal_s_Operation_Failed__s.text, __FILE__,
                   __LINE__, "Unknown", text.c_str());
    // The same status that fatal uses for a failed run.
    return 2;
}
