// In-process sessions over loopback connections.
#include "server/support/loopback_sessions.h"

#include <gtest/gtest.h>
#include <poll.h>

#include "general/debug.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "server/korvad.h"

using namespace KorvadProtocol;

namespace korvatest {

Received::~Received() { dbp_destroyPacket(p); }

std::string Received::s(unsigned i) const
{
    dbp_arg* a = dbp_getArg(p, i);
    // A string argument whose pointer is null also reads as "(none)", so the result can be
    // compared without a null check.
    return a && a->kind == 'S' && a->value.string ? a->value.string : "(none)";
}

int Received::i(unsigned k) const
{
    int v = -999;
    dbp_getIntegerArg(p, k, &v);
    return v;
}

bool receiveWithin(IPC* client, Received& r, int waitMs, const char** error)
{
    // A packet that came with an earlier one waits in the buffer already.
    pollfd p{client->sd(), POLLIN, 0};
    // Poll sees only what is still in the socket, so without the first test a packet already
    // buffered would cost the full wait and be reported as missing. A poll failure counts as a
    // time-out, and *error is then left as the caller set it.
    if (!KorvadProtocol::dbp_packetWaiting(client) && ::poll(&p, 1, waitMs) <= 0) return false;
    const char* e = dbp_receivePacket(client, &r.p);
    if (error) *error = e;
    return !e && r.p;
}

std::vector<int> cachedSequences(const Process* s)
{
    std::vector<int> n;
    for (const dbp_packetList* l = s->replyCacheHead; l; l = l->next)
        n.push_back(l->packet->sequence);
    return n;
}

const char* LoopbackSessions::listen(SSL::SslEnvFactory* factory)
{
    return ipcServerSocket(factory, 0, &listener_, true);
}

Process* LoopbackSessions::connect(int connId, unsigned clientTimeout, IPC** client)
{
    IPC* c = nullptr;
    // The connect can finish before the accept on this same thread because the kernel queues it on
    // the listening socket. EXPECT is used since ASSERT needs a function returning void.
    EXPECT_EQ(nullptr, ipcClientSocketNative(nullptr, listener_->port, "127.0.0.1", &c));
    EXPECT_EQ(nullptr, ipcAccept(listener_));
    IPC* server = ipcGetServerClient(listener_);
    EXPECT_NE(nullptr, server);
    c->setReceiveTimeout(clientTimeout);
    // The client end stays owned here; the pointer handed out is valid until close().
    clients_.push_back(c);
    if (client) *client = c;
    Process* s = new Process(server);
    s->connId = connId;
    procs.append(s);
    return s;
}

void LoopbackSessions::close()
{
    while (procs.head) {
        Process* s = procs.head;
        // Unlinking comes first so that procs never holds a freed session.
        procs.unlink(s);
        destroy(s);
    }
    for (IPC* c : clients_) ipcDelete(c);
    // Emptied because the destructor calls close() again after TearDown.
    clients_.clear();
    ipcDeleteAndNull(&listener_);
}

void LoopbackSessions::destroy(Process* s)
{
    ipcDelete(s->stream);
    dbp_uncachePackets(-1, &s->replyCacheHead, &s->replyCacheTail);
    dbp_destroyPacket(s->parkedRequest);
    dbp_destroyPacket(s->parkedReply);
    Str_Destroy(s->user);
    Str_Destroy(s->host);
    Str_Destroy(s->deferredData.lockName);
    Str_Destroy(s->deferredData.notification);
    delete s;
}

void LoopbackSessionTest::SetUp()
{
    ASSERT_EQ(nullptr, sessions.listen());
    ASSERT_FALSE(dir.path().empty());
    logPath = dir / "log";
    ASSERT_EQ(nullptr, Debug::Logger::getLogger()->start(logPath.c_str(), 1));
}

void LoopbackSessionTest::TearDown()
{
    // This runs even when an assertion in SetUp failed. Sessions end while the logger is still
    // running.
    sessions.close();
    Debug::Logger::getLogger()->stop();
}

}  // namespace korvatest
