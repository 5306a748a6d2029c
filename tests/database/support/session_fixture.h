#ifndef KORVA_TESTS_DATABASE_SESSION_FIXTURE_H
#define KORVA_TESTS_DATABASE_SESSION_FIXTURE_H
// A small stand-in for the server core in storage-layer tests: sessions
// with their storage state, a real forked child for serverFork (waited for
// at once), and a record of what the storage layer asked of the server.

#include <string>
#include <vector>

#include "database/session_hooks.h"

namespace KorvadProtocol {

// The session record as these tests need it.
class Process {
public:
    explicit Process(int connectionId = 1) : connId(connectionId) {}
    SessionStorage storage;
    int connId;
    bool waitingForLock = false;
    bool deferredCloseCache = false;
    bool deferredPop = false;
    bool parkedRequest = false;
    std::vector<std::string> failedRequests;  // texts of failed parked requests
    std::vector<std::string> messages;        // texts sent to the session
    int unblocked = 0;
};

}  // namespace KorvadProtocol

namespace korvatest {

class TestSessionHooks : public KorvadProtocol::SessionHooks {
public:
    TestSessionHooks();            // installs itself
    ~TestSessionHooks() override;  // uninstalls

    // Sessions findProcess can find.
    std::vector<KorvadProtocol::Process*> sessions;
    // What the last child job's completion callback returned, and its status.
    std::string lastChildResult;
    int lastChildStatus = -1;
    int forks = 0;
    bool failFork = false;  // serverFork refuses, as with a full child table

    KorvadProtocol::SessionStorage* storage(KorvadProtocol::Process* session) override;
    int connectionId(const KorvadProtocol::Process* session) override;
    KorvadProtocol::Process* findProcess(int connectionId) override;
    std::string logDescription(const KorvadProtocol::Process* session) override;
    const char* serverFork(KorvadProtocol::Process* session, KorvadProtocol::ChildCallback callback,
                           KorvadProtocol::cb_param_t param, KorvadProtocol::ChildFunction function,
                           void* argument) override;
    void blockForLock(KorvadProtocol::Process* session) override;
    void unblock(KorvadProtocol::Process* session) override;
    bool isWaitingForLock(const KorvadProtocol::Process* session) override;
    void setDeferredCloseCache(KorvadProtocol::Process* session, bool pop,
                               const char* notification) override;
    bool hasDeferredCloseCache(const KorvadProtocol::Process* session) override;
    bool failParkedRequest(KorvadProtocol::Process* session, const char* text) override;
    const char* serverReturnPacket(KorvadProtocol::dbp_packet* reply, char requestClass,
                                   char requestType, const char* protocolError,
                                   const char* operationError, unsigned errorFlag,
                                   KorvadProtocol::Process* session) override;
    const char* sendMessage(KorvadProtocol::Process* session, const char* text) override;
    bool getOptionValue(const std::string& name, std::string& value) override;
};

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& relative) const { return path_ + relative; }

private:
    std::string path_;
};

// Whole-file helpers for checking what is on disk.
std::string readWhole(const std::string& path);
void writeWhole(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Whether the directory of `path` holds a temporary file of the server's.
bool temporaryBeside(const std::string& path);

}  // namespace korvatest

#endif
