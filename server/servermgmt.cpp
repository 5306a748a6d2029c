// Management requests: authorisation, the administration password, session
// and lock lists, ending sessions or the server, forced unlocks, the log
// level and the notification and directory settings.
#include "server/servermgmt.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <string>
#include <vector>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "general/KORVACrypt.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "integration/DataChangeNotifications.h"
#include "server/korvad_options.h"
#include "server/korvad_startup.h"
#include "server/protoper.h"
#include "server/serveradmin.h"
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

// The extern declaration in servermgmt.h, included above, gives this constant external linkage;
// without it a const object at namespace scope would be private to this translation unit.
const char* const legacyPasswordKeyVariable = "KORVA_LEGACY_PASSWORD_KEY";

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// The harder of the two refusals. The handlers use it for wrong arguments and, through
// permitted(), for the rows whose missing rights are fatal; operationError() below serves the
// other refusals.
const char* fatal(dbp_packet* request, Process* session, const char* text)
{
    return serv_dir_fatal(request, session, text);
}

const char* operationError(dbp_packet* request, Process* session, const char* text)
{
    return serv_dir_operationError(request, session, text);
}

// Common ending of the requests that return no data: a success packet with zero arguments.
const char* done(dbp_packet* request, Process* session)
{
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

// The state of the password record, read afresh.
struct PasswordState {
    bool set = false;     // a record exists (or cannot be read)
    bool legacy = false;  // in the legacy form: it must be reset first
    const char* unreadable = nullptr;
};

// Fills the globals that legacyFormMatches() and hashFormMatches() compare against, so authorize()
// has to call it before either of them.
PasswordState passwordState()
{
    PasswordState state;
    unsigned ok = 0, legacy = 0;
    // Cleared before the read, so a legacy form left over from an earlier call cannot be matched
    // when this read brings none.
    std::memset(dbasepasswd, 0, sizeof dbasepasswd);
    state.unreadable = db_password_info(1, &ok, &legacy);
    // A record that cannot be read counts as set. Otherwise a failed read would look like "no
    // password" and authorize() would accept anybody.
    state.set = ok || state.unreadable;
    state.legacy = legacy != 0;
    return state;
}

// A session refused by Authorize while the record is a legacy one.
bool mustResetLegacy(const Process* session)
{
    // The level is tested first, so the record is read again only for a session that Authorize has
    // refused, not on every request.
    return session->adminLevel == ADMIN_REFUSED && passwordState().legacy;
}

// The checks of a row: legacy reset first, then the administrator.  False:
// answered (*result), as an operation error or, with fatalRefusal, fatal.
bool permitted(dbp_packet* request, Process* session, bool fatalRefusal, const char** result)
{
    // This must come before the administrator check: a session refused over a legacy record would
    // otherwise be told only that it is no administrator, and not that the password needs a reset.
    if (mustResetLegacy(session)) {
        *result = operationError(request, session, String_Legacy_Password_Needs_Reset.text);
        return false;
    }
    if (sessionIsAdministrator(session)) return true;
    *result = fatalRefusal ? fatal(request, session, String_Only_Administrator.text)
                           : operationError(request, session, String_Only_Administrator.text);
    return false;
}

// CRYPTO_memcmp takes a time that depends on n but not on where the bytes differ. Both buffers
// must hold at least n bytes.
bool sameBytes(const void* a, const void* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

// The legacy form: the first 8 bytes of the password (zero-padded)
// enciphered under the installation's legacy key.  No key, no match.
bool legacyFormMatches(const std::string& password)
{
    static const unsigned char none[sizeof dbasepasswd] = {};
    // All zeros is the cleared state that passwordState() and password() produce, so it means that
    // there is no legacy form to compare with.
    if (std::memcmp(dbasepasswd, none, sizeof dbasepasswd) == 0) return false;
    const char* key = std::getenv(legacyPasswordKeyVariable);
    if (!key || !*key) return false;
    try {
        KORVACrypt* crypt = KORVACrypt::getInstance();
        unsigned char in[8] = {};
        // At most 8 bytes are copied: a password of 3 bytes leaves in[3] to in[7] zero, and of one
        // with 12 bytes the last 4 play no part.
        std::memcpy(in, password.data(), password.size() < 8 ? password.size() : 8);
        unsigned char out[64] = {};
        std::string keyText(key);
        void* context = crypt->start(true);
        // The key is passed from a copy of its own, so whatever happens through this pointer, the
        // environment's string stays as it is.
        crypt->setKey(context, &keyText[0]);
        int length = 0;
        crypt->encrypt(context, in, 8, out, length);
        int last = 0;
        // A negative length from encrypt is kept as -1, but finish is still called for the
        // context. With length 8 the closing bytes go to out + 8; with -1 they go to the start of
        // out, and the test below discards the result.
        const int total = length < 0 ? -1 : length;
        crypt->finish(context, out + (total > 0 ? total : 0), last);
        // The sum must be exactly the size of the stored form. A shorter output would leave part
        // of the comparison to the zeros that out was filled with.
        if (total < 0 || last < 0 || total + last != static_cast<int>(sizeof dbasepasswd))
            return false;
        return sameBytes(out, dbasepasswd, sizeof dbasepasswd);
    } catch (...) {
        // A cipher that throws counts as no match, so authorize() can still go on to the hash
        // form.
        return false;
    }
}

bool hashFormMatches(const std::string& password)
{
    const std::string digest = db_password_digest(password, dbasepasswdseed);
    // An empty digest has to be refused here, because comparing zero bytes reports equality and
    // would let every password match. A digest longer than dbasepasswdhash would make the
    // comparison read past its end.
    if (digest.empty() || digest.size() > sizeof dbasepasswdhash) return false;
    return sameBytes(digest.data(), dbasepasswdhash, digest.size());
}

// Leaves its outcome in session->adminLevel, which later requests are judged by. A request with
// wrong arguments returns before the level is touched.
const char* authorize(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "S"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const PasswordState state = passwordState();
    // With a legacy record the password given is not even looked at. The refused level set here is
    // what makes mustResetLegacy() repeat the reset message for later requests of this session.
    if (state.legacy) {
        session->adminLevel = ADMIN_REFUSED;
        return operationError(request, session, String_Legacy_Password_Needs_Reset.text);
    }
    // Without a password any text is accepted. An unreadable record does not get here, since
    // passwordState() reports it as set.
    if (!state.set) {
        session->adminLevel = ADMIN_AUTHORISED;
        return done(request, session);
    }
    const std::string password = serv_stringArg(request, 0);
    // Both forms are always tried, so the time taken does not tell which.
    const bool legacy = !state.unreadable && legacyFormMatches(password);
    const bool hash = !state.unreadable && hashFormMatches(password);
    if (!legacy && !hash) {
        // This also withdraws an earlier authorisation: a session that was let in and then sends a
        // wrong password is refused from here on.
        session->adminLevel = ADMIN_REFUSED;
        logger()->writeLn(Debug::Logger::LogAlways, "Management Authorize failed: %s",
                          session->getLogDescription().c_str());
        // When the record could not be read, both checks were skipped, and the client gets the
        // read error instead of being told that its password is wrong.
        return operationError(request, session,
                              state.unreadable ? state.unreadable : String_Invalid_Password.text);
    }
    session->adminLevel = ADMIN_AUTHORISED;
    return done(request, session);
}

const char* password(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "S"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, false, &result)) return result;
    // The digest is made first and the record written after it, so a password that cannot be
    // digested leaves the stored record unwritten.
    if (const char* failed = db_make_password_digest(serv_stringArg(request, 0)))
        return operationError(request, session, failed);
    unsigned written = 0;
    // The first argument selects the direction: 0 writes the record here, while passwordState()
    // passes 1 to read it.
    if (const char* failed = db_password_info(0, &written, nullptr))
        return operationError(request, session, failed);
    // The old legacy form must not authorise any more.
    std::memset(dbasepasswd, 0, sizeof dbasepasswd);
    return done(request, session);
}

// A reply of one string per line.
const char* linesReply(dbp_packet* request, Process* session, const std::vector<std::string>& lines)
{
    dbp_packet* reply = dbp_successPacket(request, static_cast<unsigned>(lines.size()));
    for (const std::string& line : lines) {
        // After a failed add the packet is destroyed and reply stays null, so the remaining lines
        // are skipped and serv_dir_reply() gets null rather than a packet with fewer strings than
        // it announced.
        if (reply && !dbp_addStringArg(reply, line.c_str())) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
    }
    return serv_dir_reply(request, session, reply);
}

// "<id>*user@host" or "<id>:user@host" per session, as long as they are.
std::vector<std::string> userLines()
{
    std::vector<std::string> lines;
    int count = 0;
    // The first call passes no buffers and is made only for the number of sessions; the second
    // one, below, fills in the lines.
    serv_Users(&count, nullptr);
    if (count <= 0) return lines;
    size_t size = 64;
    for (Process* p = procs.head; p; p = p->next) {
        // The 32 extra bytes leave room for the id, the separators and the terminating zero. A
        // user name of 40 characters and a host of 50 need 122, so the size grows from 64 to 122.
        const size_t need =
            32 + (p->user ? std::strlen(p->user) : 0) + (p->host ? std::strlen(p->host) : 0);
        if (need > size) size = need;
    }
    // serv_Users takes a single size for all its buffers, so each one is made as large as the
    // longest line needs.
    std::vector<std::vector<char>> buffers(static_cast<size_t>(count),
                                           std::vector<char>(size, '\0'));
    std::vector<char*> pointers;
    // The pointers refer to the storage inside buffers, which therefore must not be resized or
    // released before the lines are copied out.
    for (auto& b : buffers) pointers.push_back(b.data());
    int written = 0;
    serv_Users(&written, pointers.data(), static_cast<int>(size));
    // Bounded by count as well as by written, because only count pointers exist.
    for (int i = 0; i < written && i < count; ++i) lines.push_back(pointers[i]);
    return lines;
}

const char* listUsers(dbp_packet* request, Process* session, bool needsAdmin)
{
    if (request->argCount != 0) return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    // Connections and Users give the same list and differ only here: Users needs an administrator,
    // while Connections turns away only a session refused over a legacy record.
    if (needsAdmin) {
        if (!permitted(request, session, false, &result)) return result;
    } else if (mustResetLegacy(session)) {
        return operationError(request, session, String_Legacy_Password_Needs_Reset.text);
    }
    return linesReply(request, session, userLines());
}

const char* listLocks(dbp_packet* request, Process* session)
{
    if (request->argCount != 0) return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, false, &result)) return result;
    std::vector<std::string> lines;
    int count = 0;
    // Called without a list first to learn the count; the names are fetched only when there are
    // locks at all.
    serv_LockedFiles(&count, nullptr);
    if (count > 0) serv_LockedFiles(&count, &lines);
    return linesReply(request, session, lines);
}

const char* serverLogging(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "ISS"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, false, &result)) return result;
    serv_setLoggingLevel(nullptr, static_cast<unsigned>(serv_intArg(request, 0)));
    return done(request, session);
}

const char* killServer(dbp_packet* request, Process* session)
{
    // Arguments mean a client that speaks another protocol: no reply.
    if (request->argCount != 0) return String_Protocol_Error.text;
    const char* result = nullptr;
    if (!permitted(request, session, false, &result)) return result;
    logger()->writeLn(Debug::Logger::LogAlways, "Server shutdown requested: %s",
                      session->getLogDescription().c_str());
    // These two assignments only mark the session and the server for ending. done() still runs
    // afterwards, so the request is answered like the others.
    session->state = PROC_HALTED;
    shutdownserver = true;
    return done(request, session);
}

const char* killProcess(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "I"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, false, &result)) return result;
    // No result is looked at, so the client gets a success reply whatever became of the id.
    serv_shutdownProcess(serv_intArg(request, 0));
    return done(request, session);
}

// Whether a cache level of the session keeps a hold of the lock.
bool transactionHolds(const Process* target, const std::string& lockName)
{
    // Each cache level is searched, since the hold may sit in any of them. Entry names are made
    // relative and normalised before the comparison, so lockName must already be normalised, as
    // unlock() does; a raw spelling would miss the hold.
    for (const cache_list* level = target->storage.cacheRoot; level; level = level->next)
        for (const cache_entry* e = level->entries; e; e = e->next)
            if ((e->flags & CACHE_ENTRY_HOLDS_LOCK) && e->name &&
                db_normalise_name(db_relative_name(e->name)) == lockName)
                return true;
    return false;
}

const char* unlock(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "IS"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, false, &result)) return result;
    const int id = serv_intArg(request, 0);
    // Normalised once, so the check for a transaction's hold and the release work on the same
    // spelling.
    const std::string name = db_normalise_name(serv_stringArg(request, 1));
    // Releasing a transaction's hold would let another writer overwrite
    // the staged copy before the commit.
    if (Process* target = db_proc_from_procid(id))
        if (transactionHolds(target, name))
            return operationError(request, session, String_Unlock_Transaction_Hold.text);
    // Also reached when no session has this id; only a hold found in an existing session's
    // transaction prevents the call.
    serv_forceUnlockFile(id, name.c_str());
    return done(request, session);
}

// The settings rows: dcnEnabled, ernEnabled, broker URI, channel name.
const char* flagSetting(dbp_packet* request, Process* session, const char* setting,
                        const char* enabling, const char* disabling)
{
    if (!serv_dir_argsAre(request, "I"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, true, &result)) return result;
    // Any value other than zero switches the setting on: 1, 5 and -1 are stored as "True", 0 as
    // "False".
    const bool on = serv_intArg(request, 0) != 0;
    logger()->writeLn(2, "%s", on ? enabling : disabling);
    setOptionValue(setting, on ? "True" : "False");
    return done(request, session);
}

const char* textSetting(dbp_packet* request, Process* session, const char* setting,
                        const char* logLine)
{
    if (!serv_dir_argsAre(request, "S"))
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, true, &result)) return result;
    // The log line names the setting that changes but not the new text, which is stored as the
    // client sent it.
    logger()->writeLn(2, "%s", logLine);
    setOptionValue(setting, serv_stringArg(request, 0));
    return done(request, session);
}

// logFormat is used as a format string and must hold exactly one %s, which receives the number as
// text.
const char* limitSetting(dbp_packet* request, Process* session, const char* setting,
                         const char* logFormat)
{
    // The argument's kind is checked before its value is read. A limit of 0 or -3 is treated like
    // a malformed request and refused even before the rights are checked.
    if (!serv_dir_argsAre(request, "I") || serv_intArg(request, 0) < 1)
        return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, true, &result)) return result;
    const std::string value = std::to_string(serv_intArg(request, 0));
    logger()->writeLn(2, logFormat, value.c_str());
    setOptionValue(setting, value);
    return done(request, session);
}

// The function is passed in uncalled, so the summary is put together only once the session has
// proved its rights. The whole text goes out as one string.
const char* summary(dbp_packet* request, Process* session, std::string (*text)())
{
    if (request->argCount != 0) return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, true, &result)) return result;
    return linesReply(request, session, {text()});
}

const char* dcnInitialise(dbp_packet* request, Process* session)
{
    if (request->argCount != 0) return fatal(request, session, String_Protocol_Argument_Error.text);
    const char* result = nullptr;
    if (!permitted(request, session, true, &result)) return result;
    // States 0 and 2 are refused, as there is nothing to start or it has been started already; any
    // other state goes on to the initialisation.
    switch (DataChangeNotifications::getDcnEnableState()) {
    case 0: return fatal(request, session, String_Dcn_Init_Disabled.text);
    case 2: return fatal(request, session, String_Dcn_Init_Enabled.text);
    default: break;
    }
    logger()->writeLn(2, "KORVACTL is initialising dcn");
    DataChangeNotifications::initialiseDcnProducer();
    dbp_packet* reply = dbp_successPacket(request, 1);
    // The state is read again after the attempt, so the client gets 1 when it is now 2 and
    // otherwise 0. An initialisation that did not take hold is thus a success reply with 0, not an
    // error.
    if (reply && !dbp_addIntegerArg(reply, DataChangeNotifications::getDcnEnableState() == 2)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return serv_dir_reply(request, session, reply);
}

}  // namespace

// Picks the handler by the packet's letter. The handlers check the arguments before the rights, so
// a malformed request is reported as malformed even to a session that may not make it.
const char* serverProcessMgmtPacket(dbp_packet* request, Process* session)
{
    switch (request->packetType) {
    case 'A': return authorize(request, session);
    case 'B': return serverLogging(request, session);
    case 'C': return listUsers(request, session, false);
    case 'U': return listUsers(request, session, true);
    case 'L': return listLocks(request, session);
    case 'P': return password(request, session);
    case 'K': return killServer(request, session);
    case 'T': return killProcess(request, session);
    case 'X': return unlock(request, session);
    case 'E':
        return flagSetting(
            request, session, "dcnEnabled",
            "KORVACTL is enabling dcn - will require a server restart to take effect",
            "KORVACTL is disabling dcn - will require a server restart to take effect");
    case 'Y':
        return flagSetting(
            request, session, "ernEnabled",
            "KORVACTL is enabling ern - will require a server restart to take effect",
            "KORVACTL is disabling ern - will require a server restart to take effect");
    case 'R':
        return textSetting(request, session, "dcnBrokerUri",
                           "KORVACTL is changing the broker uri for dcn - will require a server "
                           "restart to take effect");
    case 'M':
        return textSetting(request, session, "dcnChannelName",
                           "KORVACTL is changing the channel name for dcn - will require a "
                           "server restart to take effect");
    case 'F':
        return limitSetting(request, session, "mvxUserFilterLimit",
                            "KORVACTL is changing the qoj user filter limit to %s");
    case 'G':
        return limitSetting(request, session, "mvxGroupFilterLimit",
                            "KORVACTL is changing the qoj group filter limit to %s");
    case 'I': return summary(request, session, &DataChangeNotifications::getDcnSettingsSummary);
    case 'N': return summary(request, session, &DataChangeNotifications::getErnSettingsSummary);
    case 'Q': return dcnInitialise(request, session);
    // Returned directly and not through fatal(), so no reply is built for an unknown letter.
    default: return String_Protocol_Error.text;
    }
}

}  // namespace KorvadProtocol
