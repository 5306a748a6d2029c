#include "general/ipc.h"

#include "general/ISocket.h"
#include "general/SslEnvFactory.h"

#include <cstdlib>

IPC::IPC(SSL::SslEnvFactory* factory, IpcType t)
    : sock(nullptr), clientSock(nullptr), type(t), connectionReset(0), peerName(nullptr),
      bufStart(nullptr), readPos(nullptr), writePos(nullptr), bufEnd(nullptr), lastActivity(0),
      bytesReceived(0), envFactory(factory), receiveTimeout(0),
      sendTimeout(isServer() ? IPC_SERVER_SEND_TIMEOUT : 0), port(0)
{
}

IPC::~IPC()
{
    std::free(bufStart);
    delete clientSock;
    delete sock;
}

bool IPC::useSecure() const { return envFactory != nullptr && envFactory->isInitialised(); }
const char* IPC::accept() { return String_IPC_Not_Connected.text; }
IPC* IPC::getClient() { return nullptr; }
const char* IPC::sendDataEvenIfEmpty(int, const unsigned char*) { return String_IPC_Not_Connected.text; }
const char* IPC::receiveData(int, unsigned char*, int* received, int)
{
    if (received)
        *received = 0;
    return String_IPC_Not_Connected.text;
}
const char* IPC::receiveString(char**, int) { return String_IPC_Not_Connected.text; }
const char* IPC::receiveBuffer(BUF*, int) { return String_IPC_Not_Connected.text; }
const char* IPC::receiveFixedLengthString(char*, unsigned, unsigned& received, int)
{
    received = 0;
    return String_IPC_Not_Connected.text;
}
int IPC::sd() const { return sock ? sock->getRawSocket() : -1; }
int IPC::sd_client() const { return clientSock ? clientSock->getRawSocket() : -1; }
std::string IPC::getTextualDescription() const { return "void"; }
bool IPC::descriptorsValid() const { return false; }
bool IPC::shutdownSocket(int) { return false; }
void IPC::disconnect() {}
void IPC::setSendTimeout(int seconds) { sendTimeout = seconds; }
void IPC::allocateBuffer() {}

const char* ipcServerSocket(SSL::SslEnvFactory*, unsigned short, IPC** out, bool)
{
    *out = nullptr;
    return String_IPC_Not_Connected.text;
}
const char* ipcAccept(IPC* ipc) { return ipc ? ipc->accept() : nullptr; }
IPC* ipcGetServerClient(IPC* ipc) { return ipc ? ipc->getClient() : nullptr; }
const char* ipcClientSocketNative(SSL::SslEnvFactory*, unsigned short, const char*, IPC** out)
{
    *out = nullptr;
    return String_IPC_Not_Connected.text;
}
const char* ipcClientSocket(SSL::SslEnvFactory* f, unsigned short p, const char* h, IPC** out)
{
    return ipcClientSocketNative(f, p, h, out);
}
void ipcDisconnect(IPC* ipc) { if (ipc) ipc->disconnect(); }
void ipcDelete(IPC* ipc) { delete ipc; }
void ipcDeleteAndNull(IPC** ipc)
{
    if (ipc) {
        delete *ipc;
        *ipc = nullptr;
    }
}
const char* ipcServer(const char*, IPC** out) { *out = nullptr; return String_IPC_Not_Connected.text; }
const char* ipcClient(const char*, IPC** out) { *out = nullptr; return String_IPC_Not_Connected.text; }
const char* ipcSendDataEvenIfEmpty(IPC*, int, const unsigned char*) { return String_IPC_No_Data.text; }
const char* ipcSendData(IPC*, int, const unsigned char*) { return String_IPC_No_Data.text; }
const char* ipcSendString(IPC*, int, const char*) { return String_IPC_No_Data.text; }
const char* ipcSendString(IPC*, const char*) { return String_IPC_No_Data.text; }
const char* ipcReceiveData(IPC*, int, unsigned char*, int*) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveString(IPC*, int, char*, int*) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveTimeout(IPC*, int, unsigned char*, unsigned) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveString(IPC*, char**) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveTimeout(IPC*, char**, int) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveBuffer(IPC*, BUF*) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveBufferTimeout(IPC*, BUF*, int) { return String_IPC_Not_Connected.text; }
const char* ipcReceiveFixedLengthString(IPC*, char*, unsigned, int, unsigned& received)
{
    received = 0;
    return String_IPC_Not_Connected.text;
}
const char* ipcReceiveFixedLenBuffer(IPC*, std::string&, int, unsigned& received)
{
    received = 0;
    return String_IPC_Not_Connected.text;
}
bool ipcPollReady(IPC*) { return false; }
int ipcGetSocket(IPC*, ISocket** out) { if (out) *out = nullptr; return -1; }
const char* ipcSocketError(int, unsigned*) { return String_IPC_Not_Connected.text; }
char* ipcAddr(const char*) { return nullptr; }
char* ipcHostName(const char*) { return nullptr; }
char* getFullHostName() { return nullptr; }
