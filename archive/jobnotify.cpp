/*
 * Reports a job's progress and completion to the server on the local host, writes its message file
 * and decides which entry names are off limits. A Notifier must be configured first; with the
 * argument "0" it sends nothing. The connection is opened on the first report: progress goes
 * through report, which calls open, and complete forces a report if none has got through, then
 * sends its own packet. Once connecting has failed, it is not tried again.
 */
#include "archive/jobnotify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/KorvaException.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/ipc.h"

namespace archivejob {

namespace {

// Turns each pair of digits into one byte, so "2f61" gives "/a". An odd length fails, but an empty
// field succeeds with an empty string, which configure takes as a connection without TLS.
bool hexDecode(const std::string& hex, std::string& out)
{
    out.clear();
    if (hex.size() % 2) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        const long v = std::strtol(pair, &end, 16);
        if (*end) return false;
        out += static_cast<char>(v);
    }
    return true;
}

bool parsePort(const std::string& text, unsigned short& port)
{
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || v < 1 || v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
}

}  // namespace

bool Notifier::configure(const char* argument, int connectionId)
{
    connectionId_ = connectionId;
    if (const char* a = std::getenv("KORVA_JOB_ANSWER")) answer_ = a;
    const std::string text = argument ? argument : "";
    // Returns before connect_ is set, so open gives false and nothing is sent.
    if (text == "0") return true;
    connect_ = true;
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        if (!parsePort(text, port_)) error_ = "bad connection argument";
        return error_.empty();
    }
    std::string fields[5];
    size_t at = 0;
    // The first four fields end at a comma and the fifth takes the rest: in "aa,bb,cc,,5000"
    // fields[3] is empty and fields[4] is "5000". A sixth field would stay inside fields[4] and
    // fail parsePort.
    for (int i = 0; i < 5; ++i) {
        const size_t next = i < 4 ? text.find(',', at) : std::string::npos;
        if (i < 4 && next == std::string::npos) {
            error_ = "bad connection argument";
            return false;
        }
        fields[i] = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next + 1;
    }
    if (!hexDecode(fields[0], keyDb_) || !hexDecode(fields[1], stash_) ||
        !hexDecode(fields[2], label_) || !parsePort(fields[4], port_)) {
        error_ = "bad connection argument";
        return false;
    }
    tls_ = !keyDb_.empty();
    return true;
}

Notifier::~Notifier() { ipcDeleteAndNull(&ipc_); }

bool Notifier::open()
{
    if (ipc_) return true;
    if (!connect_ || failed_) return false;
    try {
        if (tls_ && !SSL::SslEnvFactory::getInstance()->isInitialised()) {
            const char* home = std::getenv("HOME");
            auto* config = new SSL::SslConfiguration(home ? home : "/", nullptr, keyDb_.c_str(),
                                                     label_.c_str(), nullptr, nullptr, false);
            config->setStashFileName(stash_);
            config->validConfiguration();
            SSL::SslEnvFactory::getInstance()->initialise(config);
        }
        const char* e = ipcClientSocketNative(tls_ ? SSL::SslEnvFactory::getInstance() : nullptr,
                                              port_, "127.0.0.1", &ipc_);
        if (e) {
            error_ = e;
            failed_ = true;
            // Clears ipc_, since the next open would take a pointer left here for a working
            // connection.
            ipcDeleteAndNull(&ipc_);
            return false;
        }
    } catch (const KorvaException& x) {
        error_ = x.what(true);
        failed_ = true;
        ipcDeleteAndNull(&ipc_);
        return false;
    }
    return true;
}

void Notifier::progress(int value) { report(value, false); }

// The time test comes before open, so a held-back value costs no connection attempt and is not
// remembered: of 10, 11 and 12 within one second, only 10 reaches lastValue_. force skips that
// test but still needs a connection.
void Notifier::report(int value, bool force)
{
    const long now = static_cast<long>(std::time(nullptr));
    if ((!force && now == lastSecond_) || !open()) return;
    lastSecond_ = now;
    lastValue_ = value;
    using namespace KorvadProtocol;
    dbp_packet* p = dbp_returnPacket('N', 'P', '0', '0', 0, 0, 3);
    dbp_addIntegerArg(p, connectionId_);
    dbp_addIntegerArg(p, value);
    dbp_addStringArg(p, answer_.c_str());
    p->sequence = 0;
    if (dbp_sendPacket(p, ipc_))
        failed_ = true;
    else
        answerShown_ = true;
    dbp_destroyPacket(p);
}

void Notifier::complete(bool ok, const std::string& message, long long first, long long second)
{
    // The server takes a completion only on a connection that showed the
    // job's answer.
    if (!answerShown_) report(lastValue_, true);
    // Without a connection the completion is dropped and the caller is not told.
    if (!open()) return;
    using namespace KorvadProtocol;
    dbp_packet* p = dbp_returnPacket('N', 'A', '0', '0', 0, 0, 5);
    dbp_addIntegerArg(p, ok ? 1 : 0);
    dbp_addIntegerArg(p, connectionId_);
    dbp_addStringArg(p, message.c_str());
    dbp_addInteger64Arg(p, first);
    dbp_addInteger64Arg(p, second);
    p->sequence = 0;
    dbp_sendPacket(p, ipc_);
    dbp_destroyPacket(p);
    // The server ends the connection; wait for that so the request is read.
    char byte;
    int got = 0;
    // The timeout bounds the wait. The byte, the count and the result are ignored, because the
    // program goes on however the read ends.
    ipc_->setReceiveTimeout(10);
    ipcReceiveData(ipc_, 1, reinterpret_cast<unsigned char*>(&byte), &got);
}

void writeMessage(const char* path, const std::string& text)
{
    if (!path || !*path || text.empty()) return;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Mode 0600
    // applies only to a file created here; an existing one is emptied and keeps its mode.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = text + "\n";
    ssize_t unused = ::write(fd, line.data(), line.size());
    (void)unused;
    ::close(fd);
}

bool isReservedName(const std::string& name)
{
    // The path as it lands on disk: empty and "." segments dropped, so that
    // ".//a/b" is "a/b".
    std::string clean;
    for (size_t at = 0; at <= name.size();) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        if (!part.empty() && part != ".") clean += (clean.empty() ? "" : "/") + part;
        at = end + 1;
    }
    // A temporary file of the server's, anywhere.
    if (KorvadProtocol::db_names_temporary(clean)) return true;
    // A file the server holds open below the target (KORVA_JOB_RESERVED_PATH,
    // relative to it): the path must not begin with it.
    const char* path = std::getenv("KORVA_JOB_RESERVED_PATH");
    // A plain prefix test that ignores segment ends: with "log/cur" set, "log/current" is reserved
    // too.
    if (path && *path && clean.compare(0, std::strlen(path), path) == 0) return true;
    const char* reserved = std::getenv("KORVA_JOB_RESERVED");
    if (!reserved || !*reserved) return false;
    const std::string first = clean.substr(0, clean.find('/'));
    const std::string stem = first.substr(0, first.find('.'));
    // Colons at both ends make the search match whole names: "base:wal" becomes ":base:wal:", so
    // "wal.old" is reserved through its stem "wal", while "wa" is not.
    const std::string list = std::string(":") + reserved + ":";
    for (const std::string& candidate : {first, stem})
        if (!candidate.empty() && list.find(":" + candidate + ":") != std::string::npos)
            return true;
    return false;
}

}  // namespace archivejob
