// Names of the class and type letters of packets, and the log form of a
// packet.  Secrets carried in arguments are never written.
#include <string>

#include "database/protocol.h"
#include "general/buffer.h"
#include "general/debug.h"

namespace KorvadProtocol {

namespace {

// One letter and the name it stands for. The lookup loops stop at a zero letter and keep no count,
// so each table must end with {0, nullptr}; without it the search would run past the array.
struct TypeName {
    char letter;
    const char* name;
};

// Ties a class letter to the table of its type letters. A type letter has a meaning only within
// its class: 'C' is "Connect" under 'A' but "Close" under 'F', so a type is looked up only after
// its class is found.
struct ClassNames {
    char letter;
    const char* name;
    const TypeName* types;  // ends with a zero letter
};

// Gives the '0','0' reply letters of a packet that answers nothing a printable name.
const TypeName noneTypes[] = {{'0', "None"}, {0, nullptr}};
// Letters are compared with case: 'A' is "MgmtConnect" while 'a' is "MgmtConnect-S", and 'R' and
// 'r' differ in the same way.
const TypeName adminTypes[] = {{'A', "MgmtConnect"},       {'B', "Broadcast"},
                               {'C', "Connect"},           {'D', "Disconnect"},
                               {'E', "SetOption"},         {'F', "Failure"},
                               {'G', "GetOption"},         {'I', "Internals"},
                               {'K', "LockAvailable"},     {'L', "DeleteOption"},
                               {'M', "Message"},           {'N', "GetNotificationSettings"},
                               {'O', "MessageFrom"},       {'R', "Reconnect"},
                               {'S', "Success"},           {'T', "RegisterSessions"},
                               {'U', "Unicast"},           {'X', "GetClientOption"},
                               {'Y', "SetClientOption"},   {'Z', "DeleteClientOption"},
                               {'a', "MgmtConnect-S"},     {'r', "Reconnect-S"},
                               {'y', "ChallengeResponse"}, {0, nullptr}};
const TypeName archiveTypes[] = {{'A', "Archive"},
                                 {'B', "Server Archive"},
                                 {'C', "Server Archive Cmd"},
                                 {'F', "Partial Archive"},
                                 {'G', "Partial Server Archive"},
                                 {'P', "Progress"},
                                 {'R', "Restore"},
                                 {'U', "Server UnZip file"},
                                 {'Z', "Server Zip file"},
                                 {0, nullptr}};
const TypeName cacheTypes[] = {{'A', "Abandon"}, {'C', "Close"}, {0, nullptr}};
const TypeName dataTypes[] = {{'D', "SendDcn"},     {'L', "GetLockedNumber"}, {'Q', "LockQuery"},
                              {'R', "LockRequest"}, {'T', "ModuleLock"},      {0, nullptr}};
const TypeName fileTypes[] = {
    {'C', "Close"},     {'D', "Delete"},    {'E', "Exists"},     {'G', "DirCopy"},
    {'H', "DirList"},   {'I', "NewIndex"},  {'K', "Copy"},       {'L', "Lock"},
    {'M', "DirCreate"}, {'N', "Rename"},    {'O', "Open"},       {'R', "Read"},
    {'S', "Stream"},    {'U', "Unlock"},    {'V', "DirVersion"}, {'W', "Write"},
    {'X', "DirDelete"}, {'Y', "IndexList"}, {0, nullptr}};
const TypeName indexTypes[] = {{'C', "Create"}, {'D', "Delete"}, {'G', "Get"},
                               {'L', "List"},   {'R', "Rename"}, {0, nullptr}};
const TypeName managementTypes[] = {{'A', "Authorize"},   {'B', "ServerLogging"},
                                    {'C', "Connections"}, {'K', "KillServer"},
                                    {'L', "Locks"},       {'P', "Password"},
                                    {'T', "KillProcess"}, {'U', "Users"},
                                    {'X', "Unlock"},      {0, nullptr}};
const TypeName notifyTypes[] = {{'P', "Progress"}, {'S', "Shutdown"}, {0, nullptr}};

// A new class needs its row before the zero-letter row, since the search ends there.
const ClassNames classes[] = {{'0', "None", noneTypes},       {'A', "Admin", adminTypes},
                              {'B', "Archive", archiveTypes}, {'C', "Cache", cacheTypes},
                              {'D', "Data", dataTypes},       {'F', "File", fileTypes},
                              {'I', "Index", indexTypes},     {'M', "Management", managementTypes},
                              {'N', "Notify", notifyTypes},   {0, nullptr, nullptr}};

const char* const unknownName = "Unknown";
const char* const maskedText = "****************";

// Arguments that carry a password, a handshake answer or a value that stands
// for one: they never reach the log.
bool isMasked(const dbp_packet* p, unsigned position)
{
    // Positions count from 0 and must match the counter i of dbp_printPacket, which passes the
    // place of the argument in the list. Anything not listed here is printed in clear, so a new
    // packet type that carries a secret needs a case of its own.
    switch (p->packetClass) {
    case 'M': return position == 0 && (p->packetType == 'A' || p->packetType == 'P');
    case 'N':
        return (p->packetType == 'P' && position == 2) || (p->packetType == 'S' && position <= 1);
    // Only the second argument of a ChallengeResponse is hidden; the others are printed.
    case 'A': return p->packetType == 'y' && position == 1;
    }
    return false;
}

// Appending a null pointer to a std::string is undefined, so an absent text becomes an empty one.
const char* stringOf(const dbp_arg* arg) { return arg->value.string ? arg->value.string : ""; }

}  // namespace

// Both results point to constant strings that the caller must not release. An unknown class leaves
// both as "Unknown"; a known class with an unknown type keeps the class name, so 'F','Z' gives
// "File" and "Unknown".
void dbp_getClassAndType(char classLetter, char typeLetter, const char** className,
                         const char** typeName)
{
    const char* cls = unknownName;
    const char* type = unknownName;
    for (const ClassNames* c = classes; c->letter; ++c) {
        if (c->letter != classLetter) continue;
        // Leaves the search before cls is set, so class and type both stay "Unknown".
        if (classLetter == 'N' && dbp_getClientMode()) break;  // unnamed in the tool
        cls = c->name;
        for (const TypeName* t = c->types; t->letter; ++t) {
            if (t->letter == typeLetter) {
                type = t->name;
                break;
            }
        }
        break;
    }
    // Either out pointer may be null when the caller wants just one of the names.
    if (className) *className = cls;
    if (typeName) *typeName = type;
}

// The log level picks the form: 0 writes nothing, 1 and 2 a header line, 3 that line plus the
// arguments, 5 nothing for a real packet, and the remaining levels a form of several lines.
void dbp_printPacket(const dbp_packet* p)
{
    Debug::Logger* log = Debug::Logger::getLogger();
    unsigned level = log->getLevel();
    if (level == 0) return;
    // Tested before the level 5 exit, so a null packet is reported at that level too.
    if (!p) {
        log->writeContinued(level, "Null packet\n");
        return;
    }
    const char* className = nullptr;
    const char* typeName = nullptr;
    dbp_getClassAndType(p->packetClass, p->packetType, &className, &typeName);
    const char* replyClassName = nullptr;
    const char* replyTypeName = nullptr;
    dbp_getClassAndType(p->replyClass, p->replyType, &replyClassName, &replyTypeName);
    // False only when both reply letters are '0'.
    bool answers = !(p->replyClass == '0' && p->replyType == '0');

    if (level == 5) return;
    // The whole print goes to the log in one write: a packet of many
    // arguments costs one flush, and no other line lands inside it.
    std::string out;
    if (level <= 3) {
        StringSprl(out, "Id=%d; Seq=%d; Ack=%d; Packet=%s,%s;", p->connectionId, p->sequence,
                   p->ack, className, typeName);
        if (p->replyClass != '0' && p->replyType != '0')
            StringSprl(out, " Return=%s,%s;", replyClassName, replyTypeName);
        out += '\n';
        // Compares declared with added arguments: a packet declaring 3 and holding 2 gets this
        // extra line.
        if (p->argsAdded != p->argCount) out += "ERROR - Wrong number of args\n";
        if (level == 3 && p->argCount != 0) {
            unsigned i = 0;
            // Stops at the end of the list or at the declared count, whichever comes first, so a
            // packet with fewer arguments than declared is printed without following a null
            // pointer.
            for (const dbp_arg* a = p->firstArg; a && i < p->argCount; a = a->next, ++i) {
                // Other kinds print nothing here, but i still advances, so the positions given to
                // isMasked stay right.
                switch (a->kind) {
                // Only the length is shown, for example " D(6144)". The byte pointer is not
                // touched, so a stream reply whose bytes the reply cache has dropped can still be
                // printed.
                case 'D': out.append(" D(").append(std::to_string(a->length)) += ')'; break;
                case 'I': out.append(" I(").append(std::to_string(a->value.integer)) += ')'; break;
                case 'L':
                    out.append(" L(").append(std::to_string(a->value.integer64)) += ')';
                    break;
                case 'S':
                    // The mask is the same text whatever the length of the secret, so the log does
                    // not reveal that length either.
                    out.append(" S(").append(isMasked(p, i) ? maskedText : stringOf(a)) += ')';
                    break;
                }
            }
            out += '\n';
        }
        // Written at level 2, as the one-line form is (only level 3 gets here
        // with arguments).
        log->writeContinued(2, "%s", out.c_str());
        return;
    }

    StringSprl(out, "Packet connection id = %d; packet seq/ack numbers = %d/%d\n", p->connectionId,
               p->sequence, p->ack);
    StringSprl(out, "\tClass = %s; Type = %s;", className, typeName);
    if (answers)
        StringSprl(out, " replying to Class = %s; Type = %s;\n", replyClassName, replyTypeName);
    else
        out += '\n';
    // Goes by the declared count: a packet that declares arguments but holds none gets the
    // "Arguments:" heading with no rows under it.
    if (p->argCount == 0) {
        out += "\tNo args\n\n";
    } else {
        out += "\tArguments:\n";
        unsigned i = 0;
        for (const dbp_arg* a = p->firstArg; a && i < p->argCount; a = a->next, ++i) {
            switch (a->kind) {
            case 'D': StringSprl(out, "\t\tData:    %d bytes\n", a->length); break;
            case 'I': StringSprl(out, "\t\tInteger: %d\n", a->value.integer); break;
            case 'L': StringSprl(out, "\t\tInteger64:  L(%lld)\n", a->value.integer64); break;
            case 'S':
                out.append("\t\tString:  ").append(isMasked(p, i) ? maskedText : stringOf(a)) +=
                    '\n';
                break;
            // Unlike the short form, this one shows a row for an unexpected kind.
            default: out += "\t\tUnknown argument type\n"; break;
            }
        }
        out += '\n';
    }
    log->writeContinued(level, "%s", out.c_str());
}

}  // namespace KorvadProtocol
