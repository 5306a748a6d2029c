// Admin requests: connecting and reconnecting, the handshake answer,
// disconnecting, settings and client options, messages to other sessions,
// notification settings and web-session lists.
#include "server/serveradmin.h"

#include <cstring>
#include <set>
#include <string>

#include "database/KfpSessionsRegistry.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/lockable.h"
#include "general/ProductVersionID.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/runtime_info.h"
#include "general/strings.h"
#include "integration/AppRegistration.h"
#include "integration/DataChangeNotifications.h"
#include "server/korvad.h"
#include "server/korvad_options.h"
#include "server/korvad_startup.h"
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

const char* const currentDataFormatText = "9";

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

const char* orVoid(const char* text) { return text ? text : "void"; }

// Sessions resumed by a challenge-form Reconnect whose cached replies wait
// for the handshake answer: the client answers the challenge before it
// reads anything else, so replaying earlier would break its numbering.
std::set<int>& resendAfterAnswer()
{
    static std::set<int> ids;
    return ids;
}

bool settingIs(const char* name, const char* wanted)
{
    std::string value;
    return getOptionValue(name, value) && value == wanted;
}

bool sameText(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

void releaseText(char*& text)
{
    if (text) Str_Delete_Ex(nullptr, text);
    text = nullptr;
}

// A connection-level error reply, sent at once and never cached.
void sendErrorNow(char type, const char* text, Process* session)
{
    dbp_packet* error = dbp_errorPacket('A', type, text);
    if (!error) return;
    if (session && session->stream) db_server_sendPacket(error, session);
    dbp_destroyPacket(error);
}

// Ends a request whose reply is an operation error (the session goes on).
const char* failOperation(char type, const char* text, Process* session)
{
    return serverReturnPacket(nullptr, 'A', type, nullptr, text, 1, session);
}

// Ends a request with a protocol error reply (the session ends).
const char* failProtocol(char type, const char* text, Process* session)
{
    return serverReturnPacket(nullptr, 'A', type, text, nullptr, 1, session);
}

// A success reply with no arguments through the reply cache.
const char* succeed(const dbp_packet* request, Process* session)
{
    return serverReturnPacket(dbp_successPacket(request, 0), 'A', request->packetType, nullptr,
                              nullptr, 0, session);
}

// ---- Connect, MgmtConnect ------------------------------------------------

// Refuses a client version outside the window of "minClientVersion" and
// "maxClientVersion"; a maximum below the client's major number is dropped.
const char* checkClientVersionWindow(const ProductVersionID& client)
{
    std::string text;
    if (getOptionValue("minClientVersion", text)) {
        ProductVersionID lowest(text);
        if (lowest.isValid() && client < lowest) return String_Client_Version_Excluded.text;
    }
    if (getOptionValue("maxClientVersion", text)) {
        ProductVersionID highest(text);
        if (highest.isValid()) {
            if (highest.getMajor() < client.getMajor()) {
                deleteOptionValue("maxClientVersion");
            } else if (client > highest) {
                return String_Client_Version_Excluded.text;
            }
        }
    }
    return nullptr;
}

const char* connectChecks(const dbp_packet* request, Process* session, ProductVersionID& client)
{
    const char type = request->packetType;
    const bool withVersion = type == 'C' || type == 'c';
    const bool challengeForm = type == 'c' || type == 'a';
    const bool cardAuth = settingIs("useCardAuthentication", "true");
    const bool osUserAuth = settingIs("useOSUserAuthentication", "true");

    const char* kinds = type == 'A'   ? "SSII"
                        : type == 'a' ? "SSIIS"
                        : type == 'C' ? "SSIIS"
                                      : "SSIISSI";
    if (!serv_dir_argsAre(request, kinds)) return String_Protocol_Argument_Error.text;
    if (withVersion && !client.setString(serv_stringArg(request, 4)))
        return String_Protocol_Argument_Error.text;

    if (serv_intArg(request, 2) != KDBP_PROTOCOL_MAJOR)
        return String_Protocol_Version_Mismatch.text;

    if (challengeForm) {
        createHandshakeKey(session->challenge, sizeof session->challenge);
        session->challengeRequired = 1;
        session->challengePending = 1;
        if (type == 'c') session->handshakeKeyMode = serv_intArg(request, 6);
    } else {
        session->challengeRequired = 0;
        session->challengePending = checkHandshake ? 1 : 0;
    }

    if (withVersion) {
        if (const char* refused = checkClientVersionWindow(client)) return refused;
        if ((cardAuth || osUserAuth) && client < ProductVersionID(9, 3, 0, 0))
            return cardAuth ? String_Card_Auth_Needs_Upgrade.text
                            : String_OS_User_Auth_Needs_Upgrade.text;
    }

    int connected = 0;
    serv_Users(&connected, nullptr);
    std::string format;
    const bool currentFormat =
        getOptionValue("dataFormatVersion", format) &&
        format.compare(0, std::strlen(currentDataFormatText), currentDataFormatText) == 0;
    if (!currentFormat && connected >= 1) return String_Conversion_In_Progress.text;
    if (connected >= connectionLimit) return String_Connection_Limit_Reached.text;
    return nullptr;
}

// The address the session's connection comes from ("" for none).
std::string peerOf(const Process* session)
{
    return session->stream && session->stream->peerName ? session->stream->peerName : "";
}

const char* adminConnect(const dbp_packet* request, Process* session)
{
    const char type = request->packetType;
    char* user = Str_Save_Ex(nullptr, serv_stringArg(request, 0));
    char* host = Str_Save_Ex(nullptr, serv_stringArg(request, 1));
    ProductVersionID client;

    const char* failure = connectChecks(request, session, client);
    dbp_packet* reply = nullptr;
    if (!failure) {
        int id = 0;
        getNextId(&lConnId, &id);
        session->connId = id;
        const bool challengeForm = type == 'c' || type == 'a';
        reply = dbp_successPacket(request, challengeForm ? 5 : 4);
        const std::string version = Singleton<runtime_info>::Instance()->getKorvaVersion();
        if (!reply || !dbp_addIntegerArg(reply, session->connId) ||
            !dbp_addIntegerArg(reply, KDBP_PROTOCOL_MAJOR) ||
            !dbp_addIntegerArg(reply, KDBP_PROTOCOL_MINOR) ||
            !dbp_addStringArg(reply, version.c_str()) ||
            (challengeForm && !dbp_addStringArg(reply, session->challenge)))
            failure = String_Protocol_Reply_Error.text;
    }
    if (failure) {
        dbp_destroyPacket(reply);
        releaseText(user);
        releaseText(host);
        sendErrorNow(type, failure, session);
        return failure;
    }

    const char* sendError = db_server_sendPacket(reply, session);
    dbp_destroyPacket(reply);
    releaseText(session->user);
    releaseText(session->host);
    session->user = user;
    session->host = host;
    session->peerAddress = peerOf(session);
    if (sendError) {
        // The client never learnt its connection id, so it cannot come back.
        return sendError;
    }
    logger()->writeLn(1, "process %d connected (%s@%s)", session->connId, orVoid(user),
                      orVoid(host));
    return nullptr;
}

// ---- Reconnect -------------------------------------------------------------

// A session that waits for its client, or pushes a stream it can go on
// with on the new connection.
bool canBeResumed(const Process* broken)
{
    return broken->state == PROC_WAIT_RECONNECT || broken->state == PROC_WAIT_INPUT ||
           broken->state == PROC_WAIT_OUTPUT ||
           (broken->state == PROC_RUNNING && broken->deferredKind == DeferredFileStream);
}

// A session with a request under way: a worker job (a commit waiting for
// its flushes among them), a lock wait, a child job, a request in slices,
// or one made runnable again (its job ended, its lock granted) and not yet
// served.  It cannot take a new connection until the reply is out; its
// client is told to try again, and is then resumed and sent the reply.
bool servingARequest(const Process* broken)
{
    switch (broken->state) {
    case PROC_WAIT_WORKER:
    case PROC_WAIT_LOCK: return true;
    // A session killed meanwhile ends with the job.
    case PROC_WAIT_CHILD: return broken->deferredData.jobStatus != ChildJobClientGone;
    case PROC_RUNNING: return broken->deferredKind != DeferredFileStream;
    default: return false;
    }
}

// Sends the cached replies from `from` to the end of the cache again,
// numbered from the session's next reply number on.  Null, or the error
// that stopped the replay.
const char* replayCachedReplies(Process* session, dbp_packetList* from)
{
    for (dbp_packetList* node = from; node;) {
        dbp_packetList* following = node->next;
        dbp_packet* cached = node->packet;
        const bool streamChunk = cached->packetClass == 'A' && cached->packetType == 'S' &&
                                 cached->replyClass == 'F' && cached->replyType == 'S';
        if (const char* failed = db_server_resendCachedPacket(
                cached, session, "ADMIN_RECONNECT, send cached packet error"))
            return failed;
        if (!session->stream) return nullptr;  // the send failed: waiting for the client again
        if (streamChunk && session->deferredKind == DeferredFileStream && session->parkedRequest)
            session->parkedRequest->ack = cached->sequence + 1;
        node = following;
    }
    return nullptr;
}

const char* adminReconnect(const dbp_packet* request, Process* session)
{
    const char type = request->packetType;
    char* user = Str_Save_Ex(nullptr, serv_stringArg(request, 0));
    char* host = Str_Save_Ex(nullptr, serv_stringArg(request, 1));

    const char* failure = nullptr;
    Process* broken = nullptr;
    if (!serv_dir_argsAre(request, type == 'R' ? "SSIIIII" : "SSIIIIIS"))
        failure = String_Protocol_Argument_Error.text;
    else if (serv_intArg(request, 2) != KDBP_PROTOCOL_MAJOR)
        failure = String_Protocol_Version_Mismatch.text;
    else {
        broken = db_proc_from_procid(serv_intArg(request, 4));
        // A session ended while its commit runs is gone for its client.
        if (!broken || broken == session || broken->endAfterCommit ||
            !sameText(broken->user, user) || !sameText(broken->host, host) ||
            (!canBeResumed(broken) && !servingARequest(broken))) {
            failure = String_Reconnect_Timed_Out.text;
        } else if (peerOf(session) != broken->peerAddress) {
            // Connection ids are easy to guess and user and host are what a
            // client says: only the address the session came from may take
            // it back.
            logger()->writeLn(Debug::Logger::LogAlways,
                              "Reconnect to process %d refused: the connection comes from %s, the "
                              "session's last connection came from %s",
                              broken->connId, peerOf(session).c_str(), broken->peerAddress.c_str());
            failure = String_Reconnect_Timed_Out.text;
        } else if (type == 'R' && (checkHandshake || broken->challengeRequired)) {
            // The plain form brings no challenge to answer: taken over, the
            // session could only fail its next request and lose the replay.
            failure = String_Unmodified_Client.text;
        } else if (servingARequest(broken)) {
            // Refused as timed out, the client would give its session up.
            logger()->writeLn(
                Debug::Logger::LogMinimal,
                "Reconnect to process %d deferred: a request of it is still being served",
                broken->connId);
            failure = String_Reconnect_Busy.text;
        }
    }
    if (failure) {
        releaseText(user);
        releaseText(host);
        sendErrorNow(type, failure, session);
        if (failure == String_Reconnect_Timed_Out.text || failure == String_Reconnect_Busy.text ||
            failure == String_Unmodified_Client.text) {
            session->state = PROC_HALTED;
        } else {
            std::string reason = std::string("ADMIN_RECONNECT, error handler: ") + failure;
            session->setReconnectState(reason.c_str());
        }
        return failure;
    }

    const int clientNext = serv_intArg(request, 5);
    const int clientExpects = serv_intArg(request, 6);

    // Take-over: the new connection moves into the broken session.
    delete broken->stream;
    broken->stream = session->stream;
    session->stream = nullptr;
    const int replySeq = session->nextReplySeq;
    const int replyAck = session->expectedRequestSeq;
    session->connId = -1;
    session->state = PROC_HALTED;
    // A parked request that was answered already (the reply's send broke the
    // connection) is not served again: that would send its reply ahead of
    // the challenge's answer, and a second time after the replay.
    if (broken->parkedRequest && broken->deferredKind != DeferredFileStream &&
        serv_requestAnswered(broken->parkedRequest, broken)) {
        dbp_destroyPacket(broken->parkedRequest);
        broken->parkedRequest = nullptr;
    }
    // The resumed session goes on serving: what it had parked runs again,
    // anything else waits for the client's next request.
    if (broken->parkedRequest) {
        if (broken->state != PROC_RUNNING) ++runnable_procs;
        broken->state = PROC_RUNNING;
    } else {
        broken->state = PROC_WAIT_INPUT;
    }

    // The connection that comes back must prove itself as the first one did:
    // a challenge-form Reconnect gets a fresh challenge to answer, and a
    // session that needs the handshake is not resumed without one.
    if (type == 'r') createHandshakeKey(broken->challenge, sizeof broken->challenge);
    broken->challengePending = (checkHandshake || broken->challengeRequired) ? 1 : 0;

    const int resume =
        clientNext < broken->expectedRequestSeq ? clientNext : broken->expectedRequestSeq;
    releaseText(broken->user);
    releaseText(broken->host);
    logger()->writeLn(Debug::Logger::LogMinimal, "process %d recovered (%s@%s)", broken->connId,
                      orVoid(user), orVoid(host));
    broken->user = user;
    broken->host = host;

    dbp_packet* reply = dbp_successPacket(request, type == 'r' ? 4 : 3);
    if (!reply || !dbp_addIntegerArg(reply, broken->connId) || !dbp_addIntegerArg(reply, resume) ||
        !dbp_addIntegerArg(reply, clientExpects) ||
        (type == 'r' && !dbp_addStringArg(reply, broken->challenge))) {
        dbp_destroyPacket(reply);
        sendErrorNow(type, String_Protocol_Reply_Error.text, broken);
        std::string reason =
            std::string("ADMIN_RECONNECT, error handler: ") + String_Protocol_Reply_Error.text;
        broken->setReconnectState(reason.c_str());
        return String_Protocol_Reply_Error.text;
    }
    // Numbered as the new connection's first reply, sent through the
    // resumed session and never cached.
    reply->sequence = replySeq;
    reply->ack = replyAck;
    reply->connectionId = broken->connId;
    const char* sendError = dbp_sendPacket(reply, broken->stream);
    dbp_destroyPacket(reply);
    broken->nextReplySeq = clientExpects;
    if (sendError) {
        std::string reason = std::string("ADMIN_RECONNECT, sendPacket error: ") + sendError;
        broken->setReconnectState(reason.c_str());
        return nullptr;
    }

    dbp_uncachePackets(clientExpects, &broken->replyCacheHead, &broken->replyCacheTail);
    if (broken->deferredKind == DeferredFileStream && broken->pushStream && broken->parkedRequest)
        broken->parkedRequest->ack = clientExpects;
    if (type == 'r') {
        // The client answers the challenge before it reads anything else;
        // the replay follows the answer.
        if (broken->replyCacheHead) resendAfterAnswer().insert(broken->connId);
        return nullptr;
    }
    resendAfterAnswer().erase(broken->connId);
    return replayCachedReplies(broken, broken->replyCacheHead);
}

// ---- ChallengeResponse, Disconnect --------------------------------------------

void logHandshakeError(const char* error, bool failed, const Process* session)
{
    logger()->writeLn(Debug::Logger::LogAlways, "ERROR during Admin Challenge/Response; %s; %s; %s",
                      error ? error : "", failed ? String_Handshake_Failed.text : "",
                      session->getLogDescription().c_str());
}

// Puts the newest cached reply (the answer to this request) first, so that
// the cache stays in ascending order once the older replies are renumbered
// after it.
void moveNewestReplyFirst(Process* session)
{
    dbp_packetList* head = session->replyCacheHead;
    dbp_packetList* tail = session->replyCacheTail;
    if (!head || head == tail) return;
    dbp_packetList* before = head;
    while (before->next != tail) before = before->next;
    before->next = nullptr;
    session->replyCacheTail = before;
    tail->next = head;
    session->replyCacheHead = tail;
}

const char* adminChallengeResponse(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SS")) {
        logHandshakeError(String_Protocol_Argument_Error.text, false, session);
        resendAfterAnswer().erase(session->connId);
        return failProtocol('y', String_Protocol_Argument_Error.text, session);
    }
    const bool right = session->checkHandshakeResponse(
        session->challenge, serv_stringArg(request, 0), serv_stringArg(request, 1));
    if (!right)
        logHandshakeError(nullptr, true, session);
    else if (logger()->getLevel() != 0)
        logger()->writeLn(Debug::Logger::LogMinimal, "Admin Challenge/Response success; %s",
                          session->getLogDescription().c_str());

    const bool replay = resendAfterAnswer().erase(session->connId) != 0;
    dbp_packetList* cachedBefore = session->replyCacheTail;
    const char* result = succeed(request, session);
    // A wrong answer ends the session at its next request wherever the
    // handshake is enforced; elsewhere the replay goes ahead regardless.
    const bool enforced = checkHandshake || session->challengeRequired;
    if (result || !replay || (!right && enforced) || !session->stream) return result;
    // The answer's reply went out under the number the client expects; the
    // replies cached before it follow, renumbered after it.
    if (session->replyCacheTail == cachedBefore)
        return replayCachedReplies(session, session->replyCacheHead);
    moveNewestReplyFirst(session);
    return replayCachedReplies(session, session->replyCacheHead->next);
}

const char* adminDisconnect(const dbp_packet* request, Process* session)
{
    if (request->argCount != 0) return String_Protocol_Argument_Error.text;
    dbp_packet* reply = dbp_successPacket(request, 0);
    if (reply) {
        db_server_sendPacket(reply, session);
        dbp_destroyPacket(reply);
    }
    session->state = PROC_HALTED;
    return nullptr;
}

// ---- settings and client options ------------------------------------------

const char* adminSetOption(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SS"))
        return failProtocol('E', String_Protocol_Argument_Error.text, session);
    const char* name = serv_stringArg(request, 0);
    if (adminOnlySetting(name) && !sessionIsAdministrator(session))
        return failOperation('E', String_Only_Administrator.text, session);
    if (const char* failed = setOptionValue(name, serv_stringArg(request, 1)))
        return failOperation('E', failed, session);
    if (std::strcmp(name, "urlPrefix") == 0) AppRegistration::updateBaseURL();
    return succeed(request, session);
}

const char* adminDeleteOption(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "S"))
        return failProtocol('L', String_Protocol_Argument_Error.text, session);
    const char* name = serv_stringArg(request, 0);
    std::string ignored;
    if (adminOnlySetting(name) && getOptionValue(name, ignored) && !sessionIsAdministrator(session))
        return failOperation('L', String_Only_Administrator.text, session);
    if (const char* failed = deleteOptionValue(name)) return failOperation('L', failed, session);
    return succeed(request, session);
}

// A success reply carrying one text; "protocol argument error" when it
// cannot be built.
const char* replyWithText(const dbp_packet* request, const std::string& text, Process* session)
{
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (!reply || !dbp_addStringArg(reply, text.c_str())) {
        dbp_destroyPacket(reply);
        return failProtocol(request->packetType, String_Protocol_Argument_Error.text, session);
    }
    return serverReturnPacket(reply, 'A', request->packetType, nullptr, nullptr, 0, session);
}

const char* adminGetOption(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "S"))
        return failProtocol('G', String_Protocol_Argument_Error.text, session);
    std::string value;
    if (!getOptionValue(serv_stringArg(request, 0), value))
        return failOperation('G', String_No_Such_Option.text, session);
    return replyWithText(request, value, session);
}

const char* adminClientOption(const dbp_packet* request, Process* session)
{
    const char type = request->packetType;
    if (!serv_dir_argsAre(request, type == 'Y' ? "SS" : "S"))
        return failProtocol(type, String_Protocol_Argument_Error.text, session);
    const char* name = serv_stringArg(request, 0);
    if (type == 'Y') {
        session->setOptionValue(name, serv_stringArg(request, 1));
        return succeed(request, session);
    }
    if (type == 'Z') {
        if (const char* failed = session->deleteOptionValue(name))
            return failOperation(type, failed, session);
        return succeed(request, session);
    }
    std::string value;
    if (const char* failed = session->getOptionValue(name, value))
        return failOperation(type, failed, session);
    return replyWithText(request, value, session);
}

// ---- messages, notification settings, web sessions -------------------------

const char* adminBroadcast(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SS")) return String_Protocol_Argument_Error.text;
    if (const char* failed = db_server_broadcastPacket(const_cast<dbp_packet*>(request), session))
        return failOperation('B', failed, session);
    return succeed(request, session);
}

const char* adminUnicast(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSI")) return String_Protocol_Argument_Error.text;
    if (Process* recipient = db_proc_from_procid(serv_intArg(request, 2))) {
        // The sender is named as it connected, whatever the request says.
        const std::string heading = std::string("Message from ") + orVoid(session->user) + "@" +
                                    orVoid(session->host) + ":";
        if (const char* failed = db_server_sendMessageFrom(
                heading.c_str(), serv_stringArg(request, 0), session, recipient))
            return failOperation('U', failed, session);
    }
    return succeed(request, session);
}

const char* adminNotificationSettings(const dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, ""))
        return failProtocol('N', String_Protocol_Argument_Error.text, session);
    bool ern = false;
    bool dcn = false;
    std::string brokerUri;
    std::string channelName;
    DataChangeNotifications::getNotificationSettings(ern, dcn, brokerUri, channelName);
    dbp_packet* reply = dbp_successPacket(request, 4);
    if (!reply || !dbp_addIntegerArg(reply, ern ? 1 : 0) ||
        !dbp_addIntegerArg(reply, dcn ? 1 : 0) || !dbp_addStringArg(reply, brokerUri.c_str()) ||
        !dbp_addStringArg(reply, channelName.c_str())) {
        dbp_destroyPacket(reply);
        return failProtocol('N', String_Protocol_Argument_Error.text, session);
    }
    return serverReturnPacket(reply, 'A', 'N', nullptr, nullptr, 0, session);
}

const char* adminRegisterSessions(const dbp_packet* request, Process* session)
{
    const unsigned count = request->argCount;
    bool good = count >= 1 && request->argsAdded == count;
    KfpSessionsRegistry::SessionSet sessions;
    const dbp_arg* arg = request->firstArg;
    for (unsigned i = 0; good && i < count; ++i, arg = arg->next) {
        good = arg && arg->kind == 'S' && arg->value.string;
        if (good && i > 0) sessions.insert(arg->value.string);
    }
    if (!good) return failProtocol('T', String_Protocol_Argument_Error.text, session);
    KfpSessionsRegistry::getRegistry().replaceSessionsList(serv_stringArg(request, 0), sessions);
    return succeed(request, session);
}

}  // namespace

bool adminOnlySetting(const char* name)
{
    static const char* const guarded[] = {
        "challengeResponse", "minClientVersion", "maxClientVersion", "useCardAuthentication",
        "useOSUserAuthentication",
        // Where the next start sends its notifications, and with what login.
        "dcnEnabled", "dcnBrokerUri", "dcnChannelName", "ernEnabled",
        // Which directory gets the server's credential, and which
        // registration start-up deletes.
        "mvxEnabled", "mvxHostName", "mvxPortNumber", "mvxSSLOption", "repositoryId",
        // The web address the directory publishes for this server, how long
        // a web session lives, and the directory search limits, which the
        // management rows change only for an administrator.
        "urlPrefix", "tomcatTimeout", "mvxUserFilterLimit", "mvxGroupFilterLimit",
        // Any value but the current format's admits one session at a time,
        // for good: set by anybody, it locked every other client out.
        "dataFormatVersion"};
    if (!name) return false;
    for (const char* g : guarded)
        if (std::strcmp(name, g) == 0) return true;
    return false;
}

bool sessionIsAdministrator(const Process* session)
{
    if (session && session->adminLevel == ADMIN_AUTHORISED) return true;
    unsigned ok = 0;
    unsigned legacy = 0;
    if (db_password_info(1, &ok, &legacy)) return false;  // unreadable record: fail closed
    return ok == 0;                                       // no record: no password set
}

const char* serverProcessAdminPacket(dbp_packet* request, Process* session)
{
    if (!request || !session) return String_Protocol_Error.text;
    const char type = request->packetType;
    if (type < 'A' || type > 'y') return String_Protocol_Error.text;
    switch (type) {
    case 'A':
    case 'a':
    case 'C':
    case 'c': return adminConnect(request, session);
    case 'R':
    case 'r': return adminReconnect(request, session);
    case 'y': return adminChallengeResponse(request, session);
    case 'D': return adminDisconnect(request, session);
    case 'E': return adminSetOption(request, session);
    case 'G': return adminGetOption(request, session);
    case 'L': return adminDeleteOption(request, session);
    case 'X':
    case 'Y':
    case 'Z': return adminClientOption(request, session);
    case 'B': return adminBroadcast(request, session);
    case 'U': return adminUnicast(request, session);
    case 'N': return adminNotificationSettings(request, session);
    case 'T': return adminRegisterSessions(request, session);
    case 'F':
    case 'S': return String_Protocol_Argument_Error.text;
    default: return String_Protocol_Error.text;
    }
}

}  // namespace KorvadProtocol
