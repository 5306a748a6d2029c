// Data requests: change notifications, counters and tree locks.
#include "server/serverdata.h"

#include <string>

#include "database/LockRequest.h"
#include "database/dbbasics.h"
#include "database/dblocks.h"
#include "database/filecache.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "integration/DataChangeNotifications.h"
#include "server/protoper.h"
#include "server/serverfile.h"
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

namespace {

// Blank texts stand for none.
const char* orNone(const char* text) { return isvoid(text) ? nullptr : text; }

const char* argumentError(dbp_packet* request, Process* session)
{
    return serv_dir_fatal(request, session, String_Protocol_Argument_Error.text);
}

const char* done(dbp_packet* request, Process* session)
{
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

// The full path of a client path argument whose files are base + suffix;
// a refused path has been answered as an operation error (*result).
bool clientPath(dbp_packet* request, Process* session, unsigned i, const char* suffix,
                std::string& relative, std::string& full, const char** result)
{
    const char* refused = serv_client_path(serv_stringArg(request, i), relative, full);
    // A lock record or counter on the server's own files would overwrite or
    // delete the settings, the password record or the server record.
    if (!refused && serv_is_server_file(relative + suffix))
        refused = String_Server_File_Refused.text;
    if (refused) {
        *result = serv_dir_operationError(request, session, refused);
        return false;
    }
    return true;
}

// Takes a named lock exclusively.  False: answered (*result) or parked
// until the lock is granted, when the request runs again from the start.
bool takeNamedLock(dbp_packet* request, Process* session, const std::string& name,
                   const char** result)
{
    bool granted = false;
    *result = nullptr;
    if (const char* failed = serv_addLock(session, name.c_str(), 1, granted)) {
        *result = serv_dir_fatal(request, session, failed);
        return false;
    }
    if (granted) return true;
    // A claim that neither was granted nor put the session to sleep would
    // leave the request unanswered for ever.
    if (session->state != PROC_WAIT_LOCK)
        *result = serv_dir_fatal(request, session, String_Invalid_Parameter.text);
    return false;
}

const char* sendDcn(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "S")) return argumentError(request, session);
    DataChangeNotifications::sendDcn(serv_stringArg(request, 0));
    return done(request, session);
}

const char* getLockedNumber(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SIISSSSS")) return argumentError(request, session);
    std::string relative, full;
    const char* result = nullptr;
    if (!clientPath(request, session, 0, DB_data_ext, relative, full, &result)) return result;
    const std::string lockName = relative + DB_lock_ext;
    if (!takeNamedLock(request, session, lockName, &result)) return result;

    int number = serv_intArg(request, 1);
    const char* failed = db_fget_next_locked_number(
        full.c_str(), serv_stringArg(request, 5), serv_stringArg(request, 6),
        serv_stringArg(request, 7), serv_intArg(request, 2), serv_stringArg(request, 3),
        serv_stringArg(request, 4), &number, session);
    if (const char* released = serv_removeLock(session, lockName.c_str(), 1, 1)) {
        if (failed) sys_release_outcome(failed);
        return serv_dir_fatal(request, session, released);
    }
    if (failed) return serv_dir_operationError(request, session, failed);
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply && !dbp_addIntegerArg(reply, number)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return serv_dir_reply(request, session, reply);
}

const char* lockQuery(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSS")) return argumentError(request, session);
    std::string relative, full;
    const char* result = nullptr;
    if (!clientPath(request, session, 0, "", relative, full, &result)) return result;
    bool exists = false;
    if (const char* failed =
            db_fgen_lock_exists(full.c_str(), orNone(serv_stringArg(request, 2)),
                                orNone(serv_stringArg(request, 1)), session, exists))
        return serv_dir_fatal(request, session, failed);
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply && !dbp_addIntegerArg(reply, exists ? 1 : 0)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return serv_dir_reply(request, session, reply);
}

const char* lockRequest(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSSSIISI")) return argumentError(request, session);
    std::string relative, full;
    const char* result = nullptr;
    if (!clientPath(request, session, 0, "", relative, full, &result)) return result;
    if (const char* failed = process_tree_lock_request(
            full.c_str(), serv_stringArg(request, 1), serv_stringArg(request, 3),
            serv_intArg(request, 4), static_cast<unsigned>(serv_intArg(request, 5)), session,
            serv_stringArg(request, 2), serv_stringArg(request, 6),
            static_cast<unsigned>(serv_intArg(request, 7))))
        return serv_dir_fatal(request, session, failed);
    return done(request, session);
}

const char* moduleLock(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSSSSSSSIIII")) return argumentError(request, session);
    std::string relative, full;
    const char* result = nullptr;
    if (!clientPath(request, session, 1, "", relative, full, &result)) return result;
    const std::string lockName = db_normalise_name(serv_stringArg(request, 0));
    if (!takeNamedLock(request, session, lockName, &result)) return result;

    const char* given = orNone(serv_stringArg(request, 5));
    char* identifier = given ? Str_Save_Ex(nullptr, given) : nullptr;
    char* holderUser = nullptr;
    char* holderHost = nullptr;
    const char* failed = db_fgen_tree_lock(
        nullptr, full.c_str(), serv_stringArg(request, 7), session->host ? session->host : "",
        serv_stringArg(request, 6), serv_stringArg(request, 2), serv_stringArg(request, 3),
        serv_stringArg(request, 4), &identifier, &holderUser, &holderHost, serv_intArg(request, 8),
        serv_intArg(request, 9), static_cast<unsigned>(serv_intArg(request, 10)), session,
        static_cast<unsigned>(serv_intArg(request, 11)));
    const bool refusedByHolder = failed && !isvoid(holderUser);

    dbp_packet* reply = nullptr;
    if (!failed || refusedByHolder) {
        reply = dbp_successPacket(request, 4);
        if (reply && !(dbp_addStringArg(reply, identifier ? identifier : "") &&
                       dbp_addStringArg(reply, holderUser ? holderUser : "") &&
                       dbp_addStringArg(reply, holderHost ? holderHost : "") &&
                       dbp_addStringArg(reply, failed ? failed : ""))) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
        if (failed) sys_release_outcome(failed);
        failed = nullptr;
    }
    for (char* text : {identifier, holderUser, holderHost})
        if (text) Str_Delete_Ex(nullptr, text);

    if (const char* released = serv_removeLock(session, lockName.c_str(), 1, 1)) {
        dbp_destroyPacket(reply);
        if (failed) sys_release_outcome(failed);
        return serv_dir_fatal(request, session, released);
    }
    if (failed) return serv_dir_operationError(request, session, failed);
    return serv_dir_reply(request, session, reply);
}

}  // namespace

const char* serverProcessDataPacket(dbp_packet* request, Process* session)
{
    switch (request->packetType) {
    case 'D': return sendDcn(request, session);
    case 'L': return getLockedNumber(request, session);
    case 'Q': return lockQuery(request, session);
    case 'R': return lockRequest(request, session);
    case 'T': return moduleLock(request, session);
    default: return serv_dir_fatal(request, session, String_Protocol_Error.text);
    }
}

}  // namespace KorvadProtocol
