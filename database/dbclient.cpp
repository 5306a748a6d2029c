// The client end of the packet protocol.
#include "database/dbclient.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "general/KorvaException.h"
#include "general/ProductVersionID.h"
#include "general/SslEnvFactory.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/simple_globals.h"
#include "general/strings.h"
#include "general/sys_if.h"

// -1 means that no session was ever set up. The process-wide client works on these three globals
// through pointers, so other code sees its session directly; other DbClient objects keep their own
// values.
int client_connid = -1;
int serverproto_major = 0;
int serverproto_minor = 0;

namespace KorvadProtocol {

namespace {

// Not owned. Null means that connect makes plain attempts only.
ClientTlsSetup* tlsSetup = nullptr;

// Probe passwords of the full authorisation: a server that accepts one of
// them accepts any password.
const char* const fullAuthProbe1 = "QUUX";
const char* const fullAuthProbe2 = "FROB";

// Compares the text and not the pointer, so a copy of a catalogue message matches as well. A null
// error matches nothing.
bool sameText(const char* a, const CatalogueText& t) { return a && std::strcmp(a, t.text) == 0; }
// The one receive error that leaves the connection intact: nothing has arrived yet and the caller
// may simply read again.
bool notReady(const char* e) { return sameText(e, String_IPC_Data_Not_Ready); }

void pause(int millis)
{
    if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
}

// A good reply has class 'A' and type 'S' and repeats the request's own class and type as reply
// class and type. The answer to request 'M','A' is thus 'A','S','M','A'.
bool hasHeader(const dbp_packet* p, char c, char t, char rc, char rt)
{
    return p && p->packetClass == c && p->packetType == t && p->replyClass == rc &&
           p->replyType == rt;
}

// One packet from the connection, or the one held in the slot.  With
// adminOnly, a packet that is not an unsolicited message goes into the slot.
const char* readWithSlot(IPC* ipc, dbp_packet** slot, dbp_packet** out, bool adminOnly)
{
    *out = nullptr;
    if (*slot) {
        // Success with *out null tells the caller that a reply is waiting in the slot. The socket
        // is not read, since the slot has room for one packet only.
        if (adminOnly && !isAdminMessagePacket(*slot)) return nullptr;
        *out = *slot;
        *slot = nullptr;
        return nullptr;
    }
    // Tested after the slot, so a packet already held can still be delivered when the connection
    // is gone.
    if (!ipc) return String_Client_Not_Connected.text;
    dbp_packet* p = nullptr;
    const char* e = dbp_receivePacket(ipc, &p);
    if (e) return e;
    // The reader dropped a malformed packet: the stream cannot be trusted.
    if (!p) return String_Protocol_Error.text;
    // A reply met while looking for messages must not be lost, or the next receivePacket would see
    // a gap in the server's sequence numbers.
    if (adminOnly && !isAdminMessagePacket(p)) {
        *slot = p;
        return nullptr;
    }
    *out = p;
    return nullptr;
}

// A request with reply-to '0','0' and timing values 0.
dbp_packet* newRequest(char c, char t, unsigned args)
{
    return dbp_returnPacket(c, t, '0', '0', 0, 0, args);
}

// Puts the connection's receive time-out back when a read is done.
class TimeoutRestorer {
public:
    // Takes the owner's pointer by reference and also copies its value, so the destructor can tell
    // whether the owner still has the same connection. Only pointers are compared, and a freed
    // connection is not touched.
    TimeoutRestorer(IPC* const& slot, int seconds) : slot_(slot), ipc_(slot), old_(0)
    {
        if (ipc_) {
            old_ = ipc_->getReceiveTimeout();
            ipc_->setReceiveTimeout(static_cast<unsigned>(seconds));
        }
    }
    ~TimeoutRestorer()
    {
        // The read may have dropped (and freed) the connection.
        if (ipc_ && slot_ == ipc_) ipc_->setReceiveTimeout(static_cast<unsigned>(old_));
    }
    TimeoutRestorer(const TimeoutRestorer&) = delete;
    TimeoutRestorer& operator=(const TimeoutRestorer&) = delete;

private:
    IPC* const& slot_;
    IPC* ipc_;
    int old_;
};

}  // namespace

// These packets arrive outside the exchange of request and reply. receivePacket therefore sorts
// them out before it checks and counts sequence numbers.
bool isAdminMessagePacket(const dbp_packet* p)
{
    return p && p->packetClass == 'A' &&
           (p->packetType == 'M' || p->packetType == 'O' || p->packetType == 'K');
}

// Only the pointer is kept, so the setup object must outlive every later connect.
void db_client_setTlsSetup(ClientTlsSetup* setup) { tlsSetup = setup; }

// ---- life ---------------------------------------------------------------------

DbClient::DbClient()
    : ownVersion_(new ProductVersionID()),
      connid_(&ownConnid_),
      protoMajor_(&ownProtoMajor_),
      protoMinor_(&ownProtoMinor_),
      version_(ownVersion_)
{}

// Points at the process's globals and not at members, so connectOnce updates them in place.
DbClient::DbClient(ProcessTag)
    : connid_(&::client_connid),
      protoMajor_(&::serverproto_major),
      protoMinor_(&::serverproto_minor),
      version_(&::korvadVersionID)
{}

DbClient::~DbClient()
{
    // Closes the transport without telling the server. For an orderly end, disconnect has to be
    // called before the object goes.
    closeConnection();
    cacheCleanup();
    dbp_destroyPacket(slot_);
    for (dbp_packet* p : unsolicited_) dbp_destroyPacket(p);
    delete ownVersion_;
}

DbClient& DbClient::process()
{
    // Never destroyed: the exit hook may still use it while statics go away.
    static DbClient* instance = new DbClient(ProcessTag{});
    return *instance;
}

// Only the transport goes. Host, user, connection id, sequence numbers and the retransmission list
// stay, because reconnectLoop needs them to resume the session.
void DbClient::closeConnection() { ipcDeleteAndNull(&ipc_); }

// Stricter than connected(): that one asks whether there is a session with a connection object,
// while this asks whether packets can be sent on it now. A connection reset by the other end can
// be connected but not usable.
bool DbClient::usable() const
{
    return ipc_ && !ipc_->connectionReset && ipc_->activeSocket() != nullptr;
}

bool DbClient::connected() const { return ipc_ != nullptr && *connid_ != -1; }

// Hands the error back unchanged, so that callers can report and return in one statement.
const char* DbClient::unableToReconnect(const char* error)
{
    if (unableCb_) unableCb_(error);
    return error;
}

// ---- connection set-up -------------------------------------------------------------

const char* DbClient::connectOnce(unsigned short port, const char* host, const char* user,
                                  const char* localHost, int connid, bool challengeForm,
                                  UnableToReconnectFn cb, char** challenge)
{
    const bool reconnect = connid != -1;
    char type = reconnect ? 'R' : 'A';
    // The lower-case letter asks for the form with a challenge. The cast matters because tolower
    // is undefined for negative char values.
    if (challengeForm) type = static_cast<char>(std::tolower(static_cast<unsigned char>(type)));
    const unsigned extra = challengeForm ? 1 : 0;
    // A new session sends user, local host and two version numbers (4) and expects id, two version
    // numbers and a version text (4). A reconnect sends 7 and expects 3. The challenge adds one to
    // each side, making 5 and 5, or 8 and 4.
    const unsigned argCount = (reconnect ? 7 : 4) + extra;
    const unsigned expected = (reconnect ? 3 : 4) + extra;

    // A working connection is kept and reported as success. *challenge is not set in that case, so
    // the caller must have initialised it.
    if (usable()) return nullptr;
    closeConnection();

    IPC* ipc = nullptr;
    const char* e = ipcClientSocketNative(SSL::SslEnvFactory::getInstance(), port, host, &ipc);
    if (e || !ipc) {
        if (e) {
            Debug::Logger::getLogger()->write(6, "Client connect to %s:%u failed: %s\n",
                                              host ? host : "", port, e);
            // The cause goes to the log only. As the caller gets a fixed text instead, the
            // original has to be released here.
            sys_release_outcome(e);
        }
        ipcDeleteAndNull(&ipc);
        return String_Client_Server_Not_Found.text;
    }
    ipc->setReceiveTimeout(static_cast<unsigned>(receiveTimeout_));

    // The next number we would send and the next we expect. They are taken before the counters are
    // reset, to be told to the server on a reconnect and to restore the counters if it fails.
    const int nextClient = clientSequence_ + 1;
    const int nextServer = serverSequence_ + 1;

    dbp_packet* request = newRequest('A', type, argCount);
    bool built = request && dbp_addStringArg(request, user) &&
                 dbp_addStringArg(request, localHost) &&
                 dbp_addIntegerArg(request, KDBP_PROTOCOL_MAJOR) &&
                 dbp_addIntegerArg(request, KDBP_PROTOCOL_MINOR);
    if (built && reconnect) {
        built = dbp_addIntegerArg(request, connid) && dbp_addIntegerArg(request, nextClient) &&
                dbp_addIntegerArg(request, nextServer);
    }
    if (built && challengeForm) {
        built = dbp_addStringArg(request, challenge && *challenge ? *challenge : "");
    }
    // Leaves before the counters and the slot are touched, so a failed build does not disturb the
    // state kept for a reconnect.
    if (!built) {
        dbp_destroyPacket(request);
        ipcDeleteAndNull(&ipc);
        return String_Client_Argument_Error.text;
    }

    // The connect exchange stands outside the count, and its reply must carry sequence 0. A new
    // session goes on from 0, while a reconnect takes both counters from the server's reply.
    clientSequence_ = 0;
    serverSequence_ = 0;
    // Cleared by the new connection: a packet read ahead on the old one.
    dbp_destroyPacket(slot_);
    slot_ = nullptr;

    dbp_packet* reply = nullptr;
    e = dbp_sendPacket(request, ipc);
    if (!e) {
        // An empty slot of its own, so that the reply is certain to come from the new connection.
        dbp_packet* none = nullptr;
        e = readWithSlot(ipc, &none, &reply, false);
    }
    // The reply must repeat the request letter in the same case, so an answer to 'A' is not
    // accepted for 'a'.
    if (!e && (reply->sequence != 0 || !hasHeader(reply, 'A', 'S', 'A', type) ||
               reply->argCount != expected)) {
        e = dbp_getErrorMessage(reply);
    }

    if (!e && !reconnect) {
        int id = 0, major = 0, minor = 0;
        char* version = nullptr;
        if (!dbp_getIntegerArg(reply, 0, &id) || !dbp_getIntegerArg(reply, 1, &major) ||
            !dbp_getIntegerArg(reply, 2, &minor) || !dbp_getStringArgCopy(reply, 3, &version)) {
            e = String_Protocol_Error.text;
        } else {
            bool valid = version_->setString(version ? version : "");
            Str_Delete_Ex(nullptr, version);
            // The id comes twice, as an argument and in the packet header, and both must agree. It
            // is checked before anything is stored, so a bad reply leaves the old id in place.
            if (!valid || id < 0 || id != reply->connectionId) {
                e = String_Protocol_Error.text;
            } else {
                *protoMajor_ = major;
                *protoMinor_ = minor;
                *connid_ = id;
                // Requests still cached belong to an earlier session and must not be resent into
                // this one.
                cacheCleanup();
            }
        }
    } else if (!e) {
        int id = 0, expectedRequest = 0, nextReply = 0;
        if (!dbp_getIntegerArg(reply, 0, &id) || !dbp_getIntegerArg(reply, 1, &expectedRequest) ||
            !dbp_getIntegerArg(reply, 2, &nextReply) || id < 0 || id != reply->connectionId) {
            e = String_Protocol_Error.text;
        } else {
            *connid_ = id;
            // Both counters hold the last number used, one below the next. If the server expects
            // request 8, the counter becomes 7 and sendPacket raises it to 8 before sending.
            clientSequence_ = expectedRequest - 1;
            serverSequence_ = nextReply - 1;
        }
    }

    char* serverChallenge = nullptr;
    // The challenge is the last argument: index 4 in a new session's reply, index 3 in a
    // reconnect's.
    if (!e && challengeForm && !dbp_getStringArgCopy(reply, expected - 1, &serverChallenge)) {
        e = String_Protocol_Error.text;
    }

    if (!e) {
        // The object takes over the connection. Nulling the local pointer keeps the error path
        // below from freeing it a second time.
        ipc_ = ipc;
        ipc = nullptr;
        haveHost_ = true;
        host_ = host ? host : "";
        localHost_ = localHost ? localHost : "";
        user_ = user ? user : "";
        port_ = port;
        unableCb_ = cb;
        if (reconnect) {
            // What the server has already received leaves the list first, and only the rest is
            // sent again. If that fails the connection is closed, but the host data stays for
            // another attempt.
            uncachePackets(clientSequence_ + 1);
            e = resendCached();
            if (e) closeConnection();
        }
    }

    dbp_destroyPacket(request);
    dbp_destroyPacket(reply);
    if (e) {
        Str_Delete_Ex(nullptr, serverChallenge);
        ipcDeleteAndNull(&ipc);
        // The counters are put back only if they are still at the reset value, so the next attempt
        // offers the server the same numbers. With 7 requests sent, nextClient is 8 and 7 is
        // restored. Numbers already taken from a server's reply are kept.
        if (reconnect && clientSequence_ == 0) {
            clientSequence_ = nextClient - 1;
            serverSequence_ = nextServer - 1;
        }
        return e;
    }
    // Ownership passes to the caller, who must free the text with Str_Delete_Ex. It is written on
    // success only.
    if (challenge) {
        *challenge = serverChallenge;
    } else {
        Str_Delete_Ex(nullptr, serverChallenge);
    }
    return nullptr;
}

// Sends the packets of the retransmission list that the server has not seen.
const char* DbClient::resendCached()
{
    for (dbp_packetList* node = retrans_; node && node->packet; node = node->next) {
        dbp_packet* p = node->packet;
        // Only packets of type 'W' and 'C' are sent again; the first one of another type ends the
        // walk.
        if (p->packetType != 'W' && p->packetType != 'C') break;
        if (p->sequence != clientSequence_ + 1) break;  // a gap: the server has what it needs
        // Counted before the send and taken back on each failure, so the counter always names the
        // last request that really went out.
        ++clientSequence_;
        // The acknowledgement and connection id in the cached packet date from the first send and
        // may be out of date after the reconnect.
        p->ack = serverSequence_ + 1;
        p->connectionId = *connid_;
        dbp_arg* second = dbp_getArg(p, 1);
        // A data argument with a length but no bytes is one that cachePacket emptied. Its content
        // has to be read again before the packet can go out.
        if (second && second->kind == 'D' && !second->value.data && second->length > 0) {
            char* bytes = dbp_newData(second->length);
            // position is the offset just behind the block, so the read starts at position minus
            // length. A block of 1024 bytes with position 4096 is read from 3072. A short read
            // counts as failure, as the server would otherwise get wrong data.
            bool read = streamedFile_ &&
                        fseeko(streamedFile_, second->position - second->length, SEEK_SET) == 0 &&
                        std::fread(bytes, 1, second->length, streamedFile_) ==
                            static_cast<size_t>(second->length);
            if (!read) {
                dbp_disposeData(bytes);
                --clientSequence_;
                return String_Client_Database_Error.text;
            }
            // The packet now owns the bytes. As the pointer is no longer null, another resend uses
            // them without reading the file again.
            second->value.data = bytes;
            second->owned = 1;
        }
        const char* e = dbp_sendPacket(p, ipc_);
        if (e) {
            --clientSequence_;
            return e;
        }
    }
    return nullptr;
}

// Tries the challenge form first, then the form without it, then TLS if a setup is there. Failures
// come back in two ways: plain attempts return a text, while the TLS part may also throw
// KorvaException, so callers must be ready for both.
const char* DbClient::connect(unsigned short port, const char* host, const char* user,
                              const char* localHost, int connid, UnableToReconnectFn cb)
{
    // The server's challenge is answered with a key of our own.
    auto answer = [this](char* challenge) {
        // The answer is a request on the new connection, so it can only run after connectOnce has
        // succeeded. A failure in it is logged and connect still reports success. The challenge is
        // freed on every path.
        if (challenge && *challenge) {
            char key[1000] = "";
            char response[1000] = "";
            try {
                createAnsweredHandshakeKey(key, sizeof key, challenge, interopServer, response,
                                           sizeof response);
            } catch (const KorvaException& x) {
                // No answer can be made: an empty one is refused by the server.
                Debug::Logger::getLogger()->write(Debug::Logger::LogAlways,
                                                  "Handshake answer failed: %s\n", x.what(true));
                key[0] = response[0] = '\0';
            }
            const char* e = setChallengeResponse(key, response);
            if (e) Debug::Logger::getLogger()->write(6, "ChallengeResponse: %s\n", e);
        }
        Str_Delete_Ex(nullptr, challenge);
    };

    char* challenge = nullptr;
    const char* e = nullptr;
    // With TLS settings, a plain attempt would show the server (or whoever
    // listens in between) the Authorize password in clear.
    const bool tlsOnly = tlsSetup && tlsSetup->wanted();
    if (!tlsOnly) {
        e = connectOnce(port, host, user, localHost, connid, true, cb, &challenge);
        if (!e) {
            answer(challenge);
            return nullptr;
        }
        // The timed-out reconnect is final for this call, so neither the other form nor TLS is
        // tried after it.
        if (sameText(e, String_Client_Reconnect_Timed_Out)) return e;

        e = connectOnce(port, host, user, localHost, connid, false, cb, nullptr);
        if (!e || sameText(e, String_Client_Reconnect_Timed_Out)) return e;
    }

    if (!tlsSetup) return e;
    // With TLS only, no plain attempt has been made and e is still null. The general text is
    // returned then, so that a failure is not reported as success.
    if (!tlsSetup->prepare()) return e ? e : String_Client_Server_Not_Found.text;
    // Another round is made only while the setup says a selection is still in progress. The bound
    // of 11 keeps an endless selection from hanging the caller.
    for (int attempt = 0; attempt < 11; ++attempt) {
        try {
            challenge = nullptr;
            e = connectOnce(port, host, user, localHost, connid, true, cb, &challenge);
            if (!e) {
                tlsSetup->clearSelection();
                answer(challenge);
                return nullptr;
            }
            if (!tlsSetup->selectionInProgress()) return e;
        } catch (const KorvaException& x) {
            const char* text = x.what(true);
            // This exception already has the form that callers expect, so it goes on as it is.
            // Others are wrapped when no selection is running or the error is internal; the
            // remaining ones lead to the next attempt.
            if (sameText(text, String_Client_Connection_Failed)) throw;
            if (!tlsSetup->selectionInProgress() ||
                tlsSetup->errorIsInternal(x.getMessageTemplate())) {
                tlsSetup->clearSelection();
                // The cause goes with it: a wrong server name must be told
                // from a server that cannot be reached.
                throw KorvaException(__FILE__, __LINE__,
                                     KorvaException::ArgsDef("String_Client_Connection_Failed",
                                                             String_Client_Connection_Failed.text),
                                     &x);
            }
        }
    }
    // Reached only when all 11 attempts failed with a selection still running. The selection is
    // cleared so that a later connect starts afresh.
    tlsSetup->clearSelection();
    throw KorvaException(__FILE__, __LINE__,
                         KorvaException::ArgsDef("String_Client_Connection_Failed",
                                                 String_Client_Connection_Failed.text));
}

int DbClient::disconnect()
{
    if (!connected()) return 0;
    dbp_packet* request = newRequest('A', 'D', 0);
    // Reconnecting is not allowed here, since a session should not be built up again just to be
    // ended. The reply is read and thrown away, and a failure changes nothing in the clean-up
    // below.
    if (request && !sendPacket(request, false)) {
        dbp_packet* reply = nullptr;
        receivePacket(&reply);
        dbp_destroyPacket(reply);
    }
    dbp_destroyPacket(request);
    closeConnection();
    // Without a host, sendPacket and getResponse no longer reconnect by themselves after a
    // deliberate disconnect.
    haveHost_ = false;
    host_.clear();
    localHost_.clear();
    user_.clear();
    port_ = 0;
    return 0;
}

const char* DbClient::reconnectLoop(bool stopOnConversion)
{
    // Copies, because connectOnce assigns these same members from the texts it is given.
    const std::string host = host_, user = user_, localHost = localHost_;
    const unsigned short port = port_;
    const char* e = String_Client_Not_Connected.text;
    for (int attempt = 1; attempt <= reconnectTries_; ++attempt) {
        // Passing the stored connection id makes this a resumption of the old session and not a
        // new one.
        e = connect(port, host.c_str(), user.c_str(), localHost.c_str(), *connid_, unableCb_);
        if (!e) return nullptr;
        // These errors will not be cured by waiting, so the loop ends early. A conversion in
        // progress counts only if the caller asked for that.
        if (sameText(e, String_Client_Reconnect_Timed_Out) ||
            (stopOnConversion && sameText(e, String_Client_Conversion_In_Progress))) {
            break;
        }
        // No pause after the last try: three tries wait twice.
        if (attempt < reconnectTries_) pause(reconnectPauseMillis_);
    }
    return unableToReconnect(e);
}

// ---- requests and replies -------------------------------------------------------------

const char* DbClient::sendPacket(dbp_packet* request, bool reconnectAllowed)
{
    if (!request) return String_Client_Argument_Error.text;
    const char* e = String_Client_Not_Connected.text;
    // Each round repairs the connection if needed and sends once. The request remains the caller's
    // on success and on failure, and must be destroyed there.
    for (int round = 0; round < 10; ++round) {
        if (!usable()) {
            closeConnection();
            if (!reconnectAllowed || !haveHost_) return String_Client_Not_Connected.text;
            e = reconnectLoop(false);
            if (e) return e;
        }
        // Numbered anew in every round, since a reconnect may have moved both counters. The
        // acknowledgement names the next packet expected from the server, one more than the last
        // received.
        request->sequence = ++clientSequence_;
        request->ack = serverSequence_ + 1;
        request->connectionId = *connid_;
        e = dbp_sendPacket(request, ipc_);
        if (!e) return nullptr;
        // The number was not used, so it is given back; a gap would be refused as out of sequence.
        // Closing the connection makes the next round reconnect, or end if that is not allowed.
        --clientSequence_;
        closeConnection();
    }
    return e;
}

const char* DbClient::readOne(dbp_packet** out, bool adminOnly)
{
    return readWithSlot(ipc_, &slot_, out, adminOnly);
}

const char* DbClient::receivePacket(dbp_packet** out)
{
    if (!out) return String_Client_Argument_Error.text;
    *out = nullptr;
    // Records for getResponse whether the connection was lost at the other end. It is cleared
    // first so that an old loss does not trigger a reconnect.
    serverDisconnected_ = 0;
    if (!slot_ && !usable()) {
        closeConnection();
        return String_Client_Not_Connected.text;
    }
    // Reads the reset flag before closing, because closeConnection frees the object that holds it.
    auto drop = [this](const char* error) {
        serverDisconnected_ = ipc_ ? ipc_->connectionReset : 0;
        closeConnection();
        return error;
    };
    for (;;) {
        dbp_packet* p = nullptr;
        const char* e = readOne(&p, false);
        // Data that is not ready yet keeps the connection and the counters, so the caller can ask
        // again. Any other error ends the connection.
        if (e) return notReady(e) ? e : drop(e);
        if (p->connectionId != *connid_) {
            dbp_destroyPacket(p);
            return drop(String_Client_Invalid_Connid.text);
        }
        // Must come before the sequence check, as these packets are not counted. They are queued
        // or dropped, and the loop goes on until a real reply or an error arrives.
        if (isAdminMessagePacket(p)) {
            if (keepUnsolicited_) {
                unsolicited_.push_back(p);
            } else {
                dbp_destroyPacket(p);
            }
            continue;
        }
        ++serverSequence_;
        if (p->sequence != serverSequence_) {
            --serverSequence_;
            dbp_destroyPacket(p);
            return drop(String_Client_Out_Of_Sequence.text);
        }
        // The server acknowledges with the number it expects next. After our request 7 the reply
        // must carry 8; anything else means that the two sides disagree about what was sent.
        if (p->ack != clientSequence_ + 1) {
            dbp_destroyPacket(p);
            return drop(String_Client_Out_Of_Sequence.text);
        }
        // Requests the server has confirmed are no longer needed for a resend.
        uncachePackets(p->ack);
        *out = p;
        return nullptr;
    }
}

const char* DbClient::receivePacket(dbp_packet** out, unsigned extraSeconds)
{
    // The longer time-out holds for this one receive; the restorer puts the old value back unless
    // the connection was dropped meanwhile. Without a connection it does nothing and receivePacket
    // reports the error.
    int seconds = ipc_ ? ipc_->getReceiveTimeout() + static_cast<int>(extraSeconds) : 0;
    TimeoutRestorer restore(ipc_, seconds);
    return receivePacket(out);
}

// Exchanges the caller's request for the reply. On success the request is destroyed and *inOut is
// the reply; on failure *inOut is still the request. Either way the caller destroys what it finds
// there.
const char* DbClient::getResponse(dbp_packet** inOut)
{
    if (!inOut || !*inOut) {
        if (inOut) *inOut = nullptr;
        return nullptr;
    }
    dbp_packet* request = *inOut;
    for (int reconnects = 0;; ++reconnects) {
        // After a reconnect the counter tells what the server has seen. If request 8 finds it at
        // 7, the request was lost and is sent again. If it is at 8, the server has the request and
        // only the reply is still to be read, so nothing is carried out twice.
        if (reconnects == 0 || request->sequence > clientSequence_) {
            const char* e = sendPacket(request, true);
            if (e) return unableToReconnect(e);
        }
        dbp_packet* reply = nullptr;
        const char* e = receivePacket(&reply);
        // The first read counts, so notReadyRetries_ is the total number of reads and not of extra
        // ones.
        for (int reads = 1; notReady(e) && reads < notReadyRetries_; ++reads) {
            e = receivePacket(&reply);
        }
        if (!e) {
            dbp_destroyPacket(request);
            *inOut = reply;
            return nullptr;
        }
        if (reconnects == 10) return unableToReconnect(e);
        // Only a loss at the other end is worth a reconnect. Time-outs and protocol errors go back
        // to the caller.
        if (!serverDisconnected_) return e;
        if (!haveHost_) return String_Client_Not_Connected.text;
        e = reconnectLoop(true);
        if (e) return e;
    }
}

const char* DbClient::sendAndReceivePacket(dbp_packet** inOut)
{
    if (!inOut || !*inOut) return nullptr;
    return getResponse(inOut);
}

// ---- unsolicited messages -------------------------------------------------------------

const char* DbClient::takeUnsolicited(dbp_packet** out)
{
    // Hands out the oldest message first, and ownership goes with it. An empty queue is no error:
    // the result is null and *out stays null.
    if (!out) return String_Client_Argument_Error.text;
    *out = nullptr;
    if (!unsolicited_.empty()) {
        *out = unsolicited_.front();
        unsolicited_.pop_front();
    }
    return nullptr;
}

const char* DbClient::receiveUnsolicited(dbp_packet** out, int timeoutSeconds)
{
    if (!out) return String_Client_Argument_Error.text;
    // Queued messages come first, then the check for a held reply, and the socket last. That way
    // messages are delivered in the order they arrived.
    takeUnsolicited(out);
    if (*out) return nullptr;
    if (slot_) return String_IPC_Data_Not_Ready.text;  // a reply waits to be received first
    if (!usable()) {
        closeConnection();
        return String_Client_Not_Connected.text;
    }
    const char* e = nullptr;
    dbp_packet* p = nullptr;
    {
        // The inner block ends the restorer's life before the error handling below, so the old
        // time-out is back whatever happens next.
        TimeoutRestorer restore(ipc_, timeoutSeconds);
        e = readOne(&p, true);
    }
    if (e) {
        if (notReady(e)) return e;
        serverDisconnected_ = ipc_ ? ipc_->connectionReset : 0;
        closeConnection();
        return e;
    }
    // A reply came instead of a message and now sits in slot_. Until receivePacket takes it,
    // further calls here get no new message.
    if (!p) return String_IPC_Data_Not_Ready.text;
    if (p->connectionId != *connid_) {
        dbp_destroyPacket(p);
        closeConnection();
        return String_Client_Invalid_Connid.text;
    }
    *out = p;
    return nullptr;
}

// ---- retransmission list -------------------------------------------------------------

bool DbClient::cachePacket(dbp_packet* request, long long position)
{
    if (!request) return false;
    // The second argument is where a data block travels. Its bytes are dropped to save memory, and
    // resendCached fetches them again from streamedFile_.
    dbp_arg* second = dbp_getArg(request, 1);
    if (second && second->kind == 'D') {
        // The bytes are read back from the streamed file when resent.
        if (second->owned) dbp_disposeData(second->value.data);
        // Null with the length unchanged is the mark by which resendCached knows that the bytes
        // must be read again.
        second->value.data = nullptr;
        second->owned = 0;
        // Must be the file offset just behind the block, because resendCached subtracts the length
        // to find its start.
        second->position = position;
    }
    return dbp_cachePacket(request, &retrans_, &retransTail_, position) != 0;
}

void DbClient::uncachePackets(int acknowledged)
{
    dbp_uncachePackets(acknowledged, &retrans_, &retransTail_);
}

void DbClient::cacheCleanup() { uncachePackets(-1); }

int DbClient::cachedCount() const
{
    int n = 0;
    for (const dbp_packetList* node = retrans_; node; node = node->next) ++n;
    return n;
}

// ---- small requests -------------------------------------------------------------

const char* DbClient::auth(const char* password)
{
    dbp_packet* request = newRequest('M', 'A', 1);
    // A null password is sent as an empty one.
    if (!request || !dbp_addStringArg(request, password ? password : "")) {
        dbp_destroyPacket(request);
        return String_Client_Argument_Error.text;
    }
    // Sends and receives directly and not through getResponse, so a connection lost while waiting
    // for the reply is reported and not repaired.
    const char* e = sendPacket(request, true);
    dbp_destroyPacket(request);
    if (e) return e;
    dbp_packet* reply = nullptr;
    e = receivePacket(&reply);
    if (e) return e;
    // Acceptance is a reply without arguments; anything else is turned into its error text.
    if (!hasHeader(reply, 'A', 'S', 'M', 'A') || reply->argCount != 0)
        e = dbp_getErrorMessage(reply);
    dbp_destroyPacket(reply);
    return e;
}

const char* DbClient::fullAuth(const std::string& password)
{
    const char* e = auth(password.c_str());
    if (e) return e;
    // The probe must differ from the real password, or its acceptance would prove nothing. For
    // "QUUX" the other probe, "FROB", is used.
    const char* probe = password == fullAuthProbe1 ? fullAuthProbe2 : fullAuthProbe1;
    e = auth(probe);
    // A server that takes the probe as well does not really check passwords, so a non-empty
    // password is reported as incorrect. An empty one is let through.
    if (!e && !password.empty()) return String_Client_Incorrect_Password.text;
    if (e) sys_release_outcome(e);
    return nullptr;
}

const char* DbClient::getServerOption(const char* name, char** value)
{
    // Cleared first, so that every failure leaves the caller with null and not an old pointer.
    if (value) *value = nullptr;
    if (*protoMajor_ < 5 && *protoMinor_ < 3) return String_Client_Not_Supported.text;
    dbp_packet* packet = newRequest('A', 'G', 1);
    if (!packet || !dbp_addStringArg(packet, name)) {
        dbp_destroyPacket(packet);
        return String_Client_Argument_Error.text;
    }
    // On success packet is now the reply, on failure still the request. The single destroy at the
    // end fits both.
    const char* e = sendAndReceivePacket(&packet);
    if (!e) {
        char* text = nullptr;
        if (hasHeader(packet, 'A', 'S', 'A', 'G') && packet->argCount == 1 &&
            dbp_getStringArg(packet, 0, &text)) {
            // The text goes to the caller, who must free it. If no place was given for it, it is
            // freed here.
            if (value) {
                *value = text;
            } else {
                Str_Delete_Ex(nullptr, text);
            }
        } else {
            e = dbp_getErrorMessage(packet);
        }
    }
    dbp_destroyPacket(packet);
    return e;
}

const char* DbClient::setServerOption(const char* name, const char* value)
{
    dbp_packet* packet = newRequest('A', 'E', 2);
    if (!packet || !dbp_addStringArg(packet, name) || !dbp_addStringArg(packet, value)) {
        dbp_destroyPacket(packet);
        return String_Client_Argument_Error.text;
    }
    const char* e = sendAndReceivePacket(&packet);
    if (!e && (!hasHeader(packet, 'A', 'S', 'A', 'E') || packet->argCount != 0)) {
        e = dbp_getErrorMessage(packet);
    }
    dbp_destroyPacket(packet);
    return e;
}

namespace {

// Sends a request whose reply is not examined beyond the transport.
const char* sendUnexamined(DbClient& client, dbp_packet* packet, bool built)
{
    // Takes over the packet on every path, so callers must not destroy it themselves. A null
    // result only says that a reply came, not that the server agreed.
    if (!built) {
        dbp_destroyPacket(packet);
        return String_Client_Argument_Error.text;
    }
    const char* e = client.sendAndReceivePacket(&packet);
    dbp_destroyPacket(packet);
    return e;
}

}  // namespace

const char* DbClient::setChallengeResponse(const char* key, const char* response)
{
    if (*protoMajor_ < 11 && *protoMinor_ < 3) return String_Client_Not_Supported.text;
    dbp_packet* packet = newRequest('A', 'y', 2);
    // The chain stops at the first failure, and sendUnexamined then destroys the partly filled
    // packet.
    bool built = packet && dbp_addStringArg(packet, key) && dbp_addStringArg(packet, response);
    return sendUnexamined(*this, packet, built);
}

const char* DbClient::setClientOption(const char* name, bool value)
{
    if (*protoMajor_ <= 9 && *protoMinor_ < 4) return String_Client_Not_Supported.text;
    dbp_packet* packet = newRequest('A', 'Y', 2);
    // The flag travels as the word "True" or "False", not as an integer argument.
    bool built = packet && dbp_addStringArg(packet, name) &&
                 dbp_addStringArg(packet, value ? "True" : "False");
    return sendUnexamined(*this, packet, built);
}

const char* DbClient::sendBroadcastMessage(const char* text)
{
    if (*protoMajor_ == 9 && *protoMinor_ < 2) return String_Client_Not_Supported.text;
    // The heading names the sending user and machine. It is built here, so the caller supplies the
    // message text only.
    char* heading = Str_Spr(String_Client_Broadcast_Heading__s_s.text, this_user ? this_user : "",
                            sys_hostname ? sys_hostname : "");
    dbp_packet* packet = newRequest('A', 'B', 2);
    bool built =
        packet && heading && dbp_addStringArg(packet, heading) && dbp_addStringArg(packet, text);
    Str_Delete_Ex(nullptr, heading);
    return sendUnexamined(*this, packet, built);
}

const char* DbClient::sendLockRequest(const char* a, const char* b, const char* c, int d,
                                      unsigned e, const char* f, unsigned g)
{
    if (*protoMajor_ == 9 && *protoMinor_ < 3) return String_Client_Not_Supported.text;
    // Eight arguments in a fixed order. The current user is put in third, between the caller's b
    // and c.
    dbp_packet* packet = newRequest('D', 'R', 8);
    bool built = packet && dbp_addStringArg(packet, a) && dbp_addStringArg(packet, b) &&
                 dbp_addStringArg(packet, this_user) && dbp_addStringArg(packet, c) &&
                 dbp_addIntegerArg(packet, d) && dbp_addIntegerArg(packet, static_cast<int>(e)) &&
                 dbp_addStringArg(packet, f) && dbp_addIntegerArg(packet, static_cast<int>(g));
    // Handled here and not left to sendUnexamined, which would answer with
    // String_Client_Argument_Error where this call gives String_Protocol_Error.
    if (!built) {
        dbp_destroyPacket(packet);
        return String_Protocol_Error.text;
    }
    return sendUnexamined(*this, packet, true);
}

const char* DbClient::getNotificationSettings(bool& first, bool& second, std::string& brokerUri,
                                              std::string& channel)
{
    dbp_packet* packet = newRequest('A', 'N', 0);
    if (!packet) return String_Client_Argument_Error.text;
    const char* e = sendAndReceivePacket(&packet);
    if (!e) {
        int one = 0, two = 0;
        char* uri = nullptr;
        char* name = nullptr;
        if (hasHeader(packet, 'A', 'S', 'A', 'N') && packet->argCount == 4 &&
            dbp_getIntegerArg(packet, 0, &one) && dbp_getIntegerArg(packet, 1, &two) &&
            dbp_getStringArgCopy(packet, 2, &uri) && dbp_getStringArgCopy(packet, 3, &name)) {
            // The two flags are only switched on, never off, so the caller must set them to false
            // beforehand to learn the server's answer.
            if (one) first = true;
            if (two) second = true;
            brokerUri = uri ? uri : "";
            channel = name ? name : "";
        } else {
            e = dbp_getErrorMessage(packet);
        }
        // Freed outside the test, because a reply may yield the first text and fail on the second.
        Str_Delete_Ex(nullptr, uri);
        Str_Delete_Ex(nullptr, name);
    }
    dbp_destroyPacket(packet);
    return e;
}

// ---- the process-wide client -------------------------------------------------------------

const char* db_client_connect(unsigned short port, const char* host, const char* user,
                              const char* localHost, int connid, UnableToReconnectFn cb)
{
    // This function and the wrappers after it work on the one client from DbClient::process(), so
    // they share its session, sequence numbers and slot.
    return DbClient::process().connect(port, host, user, localHost, connid, cb);
}

const char* db_client_connect(unsigned short port, const char* host, const char* user,
                              const char* localHost, int connid, bool challengeForm,
                              UnableToReconnectFn cb, char** challenge)
{
    return DbClient::process().connectOnce(port, host, user, localHost, connid, challengeForm, cb,
                                           challenge);
}

bool db_client_connected() { return DbClient::process().connected(); }
int db_client_disconnect() { return DbClient::process().disconnect(); }

const char* db_client_sendPacket(dbp_packet* request, bool reconnectAllowed)
{
    return DbClient::process().sendPacket(request, reconnectAllowed);
}

const char* db_client_receivePacket(dbp_packet** out)
{
    return DbClient::process().receivePacket(out);
}

const char* db_client_receivePacket(dbp_packet** out, unsigned extraSeconds)
{
    return DbClient::process().receivePacket(out, extraSeconds);
}

const char* db_client_getResponse(dbp_packet** inOut)
{
    return DbClient::process().getResponse(inOut);
}

const char* db_client_sendAndReceivePacket(dbp_packet** inOut)
{
    return DbClient::process().sendAndReceivePacket(inOut);
}

int db_client_sequence_number() { return DbClient::process().clientSequence(); }
int db_server_sequence_number() { return DbClient::process().serverSequence(); }

const char* db_client_unable_to_reconnect(const char* error, int)
{
    // The integer argument is not used.
    return DbClient::process().unableToReconnect(error);
}

bool db_clientCachePacket(dbp_packet* request, int value)
{
    // value becomes the file position behind the packet's data block. Being an int, it limits this
    // way in to offsets that an int can hold.
    return DbClient::process().cachePacket(request, static_cast<long long>(value));
}

void dbp_clientCacheCleanup() { DbClient::process().cacheCleanup(); }

const char* dbp_receivePacket(IPC* connection, dbp_packet** out, bool adminOnly)
{
    // This slot is separate from the one in DbClient. Reading one connection both through here and
    // through a client could leave a packet held on the side that is not asked next.
    static dbp_packet* slot = nullptr;
    static IPC* slotOwner = nullptr;
    if (!out) return String_Client_Argument_Error.text;
    if (slot && slotOwner != connection) {
        // Held for a connection that is not asking: it is stale.
        dbp_destroyPacket(slot);
        slot = nullptr;
    }
    slotOwner = connection;
    if (!slot && !connection) {
        *out = nullptr;
        return String_Protocol_Error.text;
    }
    // Does none of the checks of DbClient::receivePacket: connection id, sequence and
    // acknowledgement are left to the caller, who also owns the packet.
    return readWithSlot(connection, &slot, out, adminOnly);
}

const char* dba_auth(const char* password) { return DbClient::process().auth(password); }
const char* dba_fullauth(std::string password) { return DbClient::process().fullAuth(password); }

const char* db_getServerOption(const char* name, char** value)
{
    return DbClient::process().getServerOption(name, value);
}

const char* db_setChallengeResponse(const char* key, const char* response)
{
    return DbClient::process().setChallengeResponse(key, response);
}

const char* db_send_lock_request(const char* a, const char* b, const char* c, int d, unsigned e,
                                 const char* f, unsigned g)
{
    return DbClient::process().sendLockRequest(a, b, c, d, e, f, g);
}

const char* db_sendBroadcastMsg(const char* text)
{
    return DbClient::process().sendBroadcastMessage(text);
}

const char* db_setClientOption(const char* name, bool value)
{
    return DbClient::process().setClientOption(name, value);
}

const char* db_getNotificationSettings(bool& first, bool& second, std::string& brokerUri,
                                       std::string& channel)
{
    return DbClient::process().getNotificationSettings(first, second, brokerUri, channel);
}

}  // namespace KorvadProtocol
