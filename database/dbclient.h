#ifndef KORVA_DATABASE_DBCLIENT_H
#define KORVA_DATABASE_DBCLIENT_H
// The client end of the packet protocol: one connection to one server, with
// the connection handshake, request numbering, reply checks, transparent
// reconnects and a list of requests a reconnect must resend.
//
// Two ways to use it:
//  - DbClient objects, one per connection (tests and tools that need several
//    connections in one process);
//  - the db_client_* / db_* / dba_* functions below, which all work on one
//    process-wide DbClient (DbClient::process()); that one keeps its
//    connection id in the global client_connid and the server's versions in
//    serverproto_major / serverproto_minor / korvadVersionID.
//
// Every call returns null for success or an error text.  Error texts are
// catalogue texts, texts of the connection layer, or (the server's failure
// messages) pooled texts; a caller may release any of them with
// sys_release_outcome and need not.  Nothing here throws, except the TLS
// give-up of the full connection set-up (KorvaException with
// String_Client_Connection_Failed) once a TLS set-up is installed.
//
// Packets: a request handed to sendPacket stays the caller's; a reply handed
// out becomes the caller's (dbp_destroyPacket).  getResponse replaces the
// caller's request by its reply and destroys the request.
//
// Not thread-safe: one DbClient is used by one thread at a time.

#include <cstdio>
#include <deque>
#include <string>

#include "database/protocol.h"
#include "general/catalogue.h"

class IPC;
class ProductVersionID;

// Connection id given by the server at Connect, -1 before (process-wide client).
extern int client_connid;
// The server's protocol version from the last Connect reply (process-wide client).
extern int serverproto_major;
extern int serverproto_minor;

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Client_Server_Not_Found, 2300, "Server not found");
KORVA_CATALOGUE(String_Client_Argument_Error, 2301, "protocol argument error");
KORVA_CATALOGUE(String_Client_Not_Connected, 2302, "not connected to database server");
KORVA_CATALOGUE(String_Client_Invalid_Connid, 2303, "invalid connection id received");
KORVA_CATALOGUE(String_Client_Out_Of_Sequence, 2304, "out-of-sequence packet received");
KORVA_CATALOGUE(String_Client_Reconnect_Timed_Out, 2305,
                "Attempt to reconnect failed: Connection timed out.");
KORVA_CATALOGUE(String_Client_Conversion_In_Progress, 2306,
                "Connection refused: Database conversion in progress.");
KORVA_CATALOGUE(String_Client_Connection_Failed, 2307,
                "Database Connection Error: Failed to establish connection");
KORVA_CATALOGUE(String_Client_Not_Supported, 2308,
                "request is not supported by this database server");
KORVA_CATALOGUE(String_Client_Database_Error, 2309, "database error");
KORVA_CATALOGUE(String_Client_Incorrect_Password, 2310, "Incorrect password");
KORVA_CATALOGUE(String_Client_Broadcast_Heading__s_s, 2311, "Broadcast Message from %s@%s:\n");

// Told the error text when reconnecting gives up.
typedef void (*UnableToReconnectFn)(const char* error);

// The TLS step of the full connection set-up.  Without one installed the
// set-up ends with the plain attempt's error.
class ClientTlsSetup {
public:
    virtual ~ClientTlsSetup() {}
    // TLS settings were given, or the default client key database exists:
    // only TLS is tried, so that no password crosses in clear.
    virtual bool wanted() = 0;
    // Makes later connections TLS connections.  False: no usable TLS
    // configuration (the plain attempt's error stands).  May throw.
    virtual bool prepare() = 0;
    virtual bool selectionInProgress() = 0;
    virtual void clearSelection() = 0;
    // messageTemplate: the failure's template, before formatting.
    virtual bool errorIsInternal(const char* messageTemplate) = 0;
};
void db_client_setTlsSetup(ClientTlsSetup* setup);  // not owned; null removes it
// The set-up of the programs: the certificate folder (certdb, else HOME)
// with the globals secureModeFilePath, secureModeCertLabel,
// secureModeReceiveTimeout, secureModeMcsEnabled and the pkcs* texts.
ClientTlsSetup* db_client_standardTlsSetup();

// Unsolicited server messages: class 'A', type 'M', 'O' or 'K'.
bool isAdminMessagePacket(const dbp_packet* packet);

class DbClient {
public:
    DbClient();
    // Closes the connection without a Disconnect (the server times the
    // session out) and frees everything held.
    ~DbClient();
    DbClient(const DbClient&) = delete;
    DbClient& operator=(const DbClient&) = delete;

    // The instance the free functions use.
    static DbClient& process();

    // ---- connection ----
    // Full set-up: challenge form, then plain form, then TLS; answers a
    // challenge with ChallengeResponse.  connid -1: Connect; else Reconnect
    // of that connection.
    const char* connect(unsigned short port, const char* host, const char* user,
                        const char* localHost, int connid, UnableToReconnectFn cb);
    // One attempt.  challengeForm: the 'a'/'r' forms; *challenge is sent (an
    // empty text when null or when challenge is null) and replaced by the
    // server's challenge, a pooled text, on success.
    const char* connectOnce(unsigned short port, const char* host, const char* user,
                            const char* localHost, int connid, bool challengeForm,
                            UnableToReconnectFn cb, char** challenge);
    bool connected() const;
    // Sends Disconnect and reads its reply when connected, then closes and
    // forgets host, names and port.  Without a connection nothing at all.
    int disconnect();

    // ---- requests and replies ----
    const char* sendPacket(dbp_packet* request, bool reconnectAllowed);
    // The next reply, skipping unsolicited messages.
    const char* receivePacket(dbp_packet** out);
    // The same with the receive time-out raised by extraSeconds for this read.
    const char* receivePacket(dbp_packet** out, unsigned extraSeconds);
    // Sends *inOut (unless the server has it already), waits for its reply,
    // reconnecting when the connection drops; *inOut becomes the reply.
    const char* getResponse(dbp_packet** inOut);
    const char* sendAndReceivePacket(dbp_packet** inOut);

    // ---- unsolicited messages ----
    // Keep (true) instead of dropping the unsolicited messages that arrive
    // before a reply; takeUnsolicited hands them out oldest first.
    void keepUnsolicited(bool keep) { keepUnsolicited_ = keep; }
    // Null and *out set, or null and *out null when none is kept.
    const char* takeUnsolicited(dbp_packet** out);
    // A kept message, else waits up to timeoutSeconds for one on the wire.
    // A reply that arrives meanwhile is held for the next receivePacket.
    // Nothing in time: String_IPC_Data_Not_Ready.
    const char* receiveUnsolicited(dbp_packet** out, int timeoutSeconds);

    // ---- retransmission list (write requests a reconnect resends) ----
    bool cachePacket(dbp_packet* request, long long position);  // takes the packet
    void uncachePackets(int acknowledged);                      // below it; negative: all
    void cacheCleanup();
    int cachedCount() const;
    void setStreamedFile(FILE* f) { streamedFile_ = f; }  // not owned

    // ---- small requests ----
    const char* auth(const char* password);  // Management A
    const char* fullAuth(const std::string& password);
    const char* getServerOption(const char* name, char** value);       // Admin G; *value pooled
    const char* setServerOption(const char* name, const char* value);  // Admin E
    const char* setChallengeResponse(const char* key, const char* response);  // Admin y
    const char* setClientOption(const char* name, bool value);                // Admin Y
    const char* sendBroadcastMessage(const char* text);                       // Admin B
    const char* sendLockRequest(const char* a, const char* b, const char* c, int d, unsigned e,
                                const char* f, unsigned g);  // Data R
    const char* getNotificationSettings(bool& first, bool& second, std::string& brokerUri,
                                        std::string& channel);  // Admin N

    // ---- state ----
    int connectionId() const { return *connid_; }
    int clientSequence() const { return clientSequence_; }
    int serverSequence() const { return serverSequence_; }
    int serverProtocolMajor() const { return *protoMajor_; }
    int serverProtocolMinor() const { return *protoMinor_; }
    const ProductVersionID& serverVersion() const { return *version_; }
    // True when the last failed receive found the connection reset.
    bool serverDisconnected() const { return serverDisconnected_ != 0; }
    // The connection (null when none): a test may cut it under the client.
    IPC* connection() const { return ipc_; }

    // ---- tuning (defaults as the tool uses them) ----
    void setReceiveTimeout(int seconds) { receiveTimeout_ = seconds; }  // 20
    void setReconnectPolicy(int tries, int pauseMillis)
    {  // 30, 1000
        reconnectTries_ = tries;
        reconnectPauseMillis_ = pauseMillis;
    }
    void setNotReadyRetries(int reads) { notReadyRetries_ = reads; }  // 100

    const char* unableToReconnect(const char* error);

private:
    struct ProcessTag {};
    explicit DbClient(ProcessTag);

    void closeConnection();
    bool usable() const;
    const char* reconnectLoop(bool stopOnConversion);
    const char* resendCached();
    const char* readOne(dbp_packet** out, bool adminOnly);

    IPC* ipc_ = nullptr;
    int ownConnid_ = -1;
    int ownProtoMajor_ = 0;
    int ownProtoMinor_ = 0;
    ProductVersionID* ownVersion_ = nullptr;
    int* connid_;
    int* protoMajor_;
    int* protoMinor_;
    ProductVersionID* version_;
    int clientSequence_ = 0;
    int serverSequence_ = 0;
    unsigned serverDisconnected_ = 0;
    bool haveHost_ = false;
    std::string host_, localHost_, user_;
    unsigned short port_ = 0;
    UnableToReconnectFn unableCb_ = nullptr;
    dbp_packetList* retrans_ = nullptr;
    dbp_packetList* retransTail_ = nullptr;
    FILE* streamedFile_ = nullptr;
    dbp_packet* slot_ = nullptr;  // a packet read ahead by receiveUnsolicited
    bool keepUnsolicited_ = false;
    std::deque<dbp_packet*> unsolicited_;
    int receiveTimeout_ = 20;
    int reconnectTries_ = 30;
    int reconnectPauseMillis_ = 1000;
    int notReadyRetries_ = 100;
};

// ---- the process-wide client ----
const char* db_client_connect(unsigned short port, const char* host, const char* user,
                              const char* localHost, int connid, UnableToReconnectFn cb);
const char* db_client_connect(unsigned short port, const char* host, const char* user,
                              const char* localHost, int connid, bool challengeForm,
                              UnableToReconnectFn cb, char** challenge);
bool db_client_connected();
int db_client_disconnect();
const char* db_client_sendPacket(dbp_packet* request, bool reconnectAllowed);
const char* db_client_receivePacket(dbp_packet** out);
const char* db_client_receivePacket(dbp_packet** out, unsigned extraSeconds);
const char* db_client_getResponse(dbp_packet** inOut);
const char* db_client_sendAndReceivePacket(dbp_packet** inOut);
int db_client_sequence_number();
int db_server_sequence_number();
const char* db_client_unable_to_reconnect(const char* error, int code);
bool db_clientCachePacket(dbp_packet* request, int value);
void dbp_clientCacheCleanup();

// The reader with a one-packet slot: with adminOnly set, a packet that is
// not an unsolicited message is held back (null out, no error) and handed
// out by the next call without the flag.
const char* dbp_receivePacket(IPC* connection, dbp_packet** out, bool adminOnly);

const char* dba_auth(const char* password);
const char* dba_fullauth(std::string password);
const char* db_getServerOption(const char* name, char** value);
const char* db_setChallengeResponse(const char* key, const char* response);
const char* db_send_lock_request(const char* a, const char* b, const char* c, int d, unsigned e,
                                 const char* f, unsigned g);
const char* db_sendBroadcastMsg(const char* text);
const char* db_setClientOption(const char* name, bool value);
const char* db_getNotificationSettings(bool& first, bool& second, std::string& brokerUri,
                                       std::string& channel);

}  // namespace KorvadProtocol

#endif
