// Directory registration of the server and its facilities.
#include "integration/AppRegistration.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "database/dbbasics.h"
#include "general/buffer.h"
#include "general/korva_time.h"
#include "general/maths.h"
#include "general/simple_globals.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/sys_if_unix.h"
#include "integration/DataChangeNotifications.h"
#include "integration/MVXInterface.h"
#include "integration/RegistrationContext.h"

using KorvadProtocol::MVX_FACILITY_RICH_CLIENT;
using KorvadProtocol::MVXInterface;

// These four are loaded at the top of startup, before the directory is touched, because
// registering and reconnecting the KFP facility read them.
bool AppRegistration::currentErnEnabled = false;
bool AppRegistration::currentDcnEnabled = false;
std::string AppRegistration::currentDcnBrokerUri;
std::string AppRegistration::currentDcnChannelName;

namespace {

// Key under which the KFP facility's registration, status and URL are looked up; the rich client
// has its own key.
const char* const kWebAccess = "FACILITY_APPLICATION_INTERNAL_1";
const unsigned long kStatusOn = 36;
// What rewriting the base URL after a SetOption of "urlPrefix" may cost the
// loop when the directory does not answer.
const int kBaseURLLimitMs = 2000;
// True after a startup that succeeded, which includes one with no directory configured; shutdown
// clears it first thing.
bool started = false;

// The one source of host, port, data directory and option callbacks for the code below. A callback
// that is not set reads as a missing setting, or as settings that cannot be kept.
RegistrationContext context;

bool storedSetting(const char* name, std::string& value)
{
    return registrationSetting(name, value);
}

// Host and port of a registered base URL: the text after the first "//"
// up to the next "/"; a bracketed IPv6 literal is taken whole.  False when
// the URL has no "//" or no port from 1 to 65535.
bool hostAndPort(const std::string& url, std::string& host, int& port)
{
    const std::size_t slashes = url.find("//");
    if (slashes == std::string::npos) return false;
    std::string rest = url.substr(slashes + 2);
    rest = rest.substr(0, rest.find('/'));
    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        host = rest.substr(1, close - 1);
        colon = close + 1;
        if (colon >= rest.size() || rest[colon] != ':') return false;
    } else {
        // The first colon ends the host, so an IPv6 literal without brackets fails: "fe80::1:80"
        // leaves ":1:80" as digits, which the check below rejects.
        colon = rest.find(':');
        if (colon == std::string::npos) return false;
        host = rest.substr(0, colon);
    }
    const std::string digits = rest.substr(colon + 1);
    // At most five digits keeps atoi well inside int; a value such as 99999 passes here and is
    // refused by the range check.
    if (host.empty() || digits.empty() ||
        digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
        return false;
    port = std::atoi(digits.c_str());
    return port >= 1 && port <= 65535;
}

// Compares the address alone, leaving out port and IPv6 scope; families other than IPv4 and IPv6
// never match.
bool sameAddress(const sockaddr* a, const sockaddr* b)
{
    if (a->sa_family != b->sa_family) return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr,
                           sizeof(in6_addr)) == 0;
    return false;
}

bool isLoopback(const sockaddr* a)
{
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr);
    return false;
}

// This server's own address: our port, and a host that resolves to a
// loopback address or to an address of this machine.
bool isOwnAddress(const std::string& host, int port)
{
    // Comparing ports first spares a name lookup when the answer is already no.
    if (port != registrationContext().port) return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    ifaddrs* interfaces = nullptr;
    getifaddrs(&interfaces);
    bool own = false;
    for (addrinfo* a = found; a && !own; a = a->ai_next) {
        own = isLoopback(a->ai_addr);
        // An interface may have no address, so ifa_addr is tested before it is compared.
        for (ifaddrs* i = interfaces; i && !own; i = i->ifa_next)
            own = i->ifa_addr && sameAddress(a->ai_addr, i->ifa_addr);
    }
    if (interfaces) freeifaddrs(interfaces);
    freeaddrinfo(found);
    return own;
}

// Whether something accepts connections at host:port within 3 seconds.
bool answersWithin3s(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool answered = false;
    // Addresses are tried in turn until one accepts. The 3000 ms wait applies to each address and
    // does not cover the name lookup, so a host with two silent addresses can take about 6
    // seconds.
    for (addrinfo* a = found; a && !answered; a = a->ai_next) {
        const int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) continue;
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            // A socket turns writable when the connection fails as well as when it succeeds, so
            // SO_ERROR has to be read to tell the two apart.
            pollfd p{s, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            answered = poll(&p, 1, 3000) == 1 &&
                       getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
        close(s);
    }
    freeaddrinfo(found);
    return answered;
}

}  // namespace

const RegistrationContext& registrationContext() { return context; }

void setRegistrationContext(const RegistrationContext& given) { context = given; }

bool registrationSetting(const char* name, std::string& value)
{
    // Cleared first so that a caller's earlier value does not survive when no getOption callback
    // is set.
    value.clear();
    return context.getOption && context.getOption(name, value);
}

// Convenience form for callers that need not tell a missing setting from an empty one; both give
// an empty string.
std::string registrationSetting(const char* name)
{
    std::string value;
    registrationSetting(name, value);
    return value;
}

bool AppRegistration::isStarted() { return started; }

bool AppRegistration::isMVXConfigured() { return MVXInterface::getInterface().isMVXConfigured(); }

// With data directory "/data", base name "mvx_registered" gives "/data/mvx_registered.txt".
std::string AppRegistration::fullFilename(const char* baseName)
{
    std::string path;
    StringSprl(path, "%s/%s.%s", context.dataDirectory.c_str(), baseName, "txt");
    return path;
}

std::string AppRegistration::registeredIdFile() { return fullFilename("mvx_registered"); }
std::string AppRegistration::validIdFile() { return fullFilename("mvx_valid_id"); }
std::string AppRegistration::errorLogPath() { return fullFilename(DB_error_log_file); }

std::string AppRegistration::getBaseURL()
{
    std::string prefix, url;
    if (storedSetting("urlPrefix", prefix) && !prefix.empty())
        StringSprl(url, "%s/?version=%d&prodID=%d&urn=", prefix.c_str(), 2, 0);
    else
        StringSprl(url, "korva://%s:%d/?version=%d&prodID=%d&urn=", context.host.c_str(),
                   static_cast<int>(context.port), 2, 0);
    return url;
}

std::string AppRegistration::getKFPURL() { return currentDcnBrokerUri; }

// Separates "not there" from "could not tell": a missing file gives an empty text with found
// false, a failed check gives the error text, also with found false.
std::string AppRegistration::registryFileFound(const std::string& path, bool& found)
{
    unsigned exists = 0;
    char* failed = sys_unix_file_exists(path.c_str(), 0, exists);
    found = !failed && exists;
    return failed ? failed : "";
}

std::string AppRegistration::registeredOnCurrentMVX(bool& found)
{
    return registryFileFound(registeredIdFile(), found);
}

std::string AppRegistration::validRepositoryId(bool& found)
{
    return registryFileFound(validIdFile(), found);
}

// The lookups above test only whether such a file exists, not what it holds.
std::string AppRegistration::createRegistrationFile(std::string path, const std::string& text)
{
    FILE* file = nullptr;
    if (char* failed = sys_unix_open_file(path.c_str(), SWrite, &file, 0)) return failed;
    std::fputs(text.c_str(), file);
    sys_unix_close_file(file);
    return "";
}

std::string AppRegistration::createIdRegisteredFile()
{
    return createRegistrationFile(registeredIdFile(), String_Registered_Marker.text);
}

std::string AppRegistration::createValidIdFile()
{
    return createRegistrationFile(validIdFile(), String_Valid_Id_Marker.text);
}

// The return value is an outcome text, empty for success; the id itself comes back through value.
std::string AppRegistration::getDatabaseId(std::string& value)
{
    return storedSetting("databaseId", value) ? "" : String_No_Database_Id.text;
}

std::string AppRegistration::getDatabaseName(std::string& value)
{
    return storedSetting("databaseName", value) ? "" : String_No_Database_Name.text;
}

// The valid-id file picks the path: present means reconnect under the stored id, absent means
// register as new. A failed check of that file does neither, so an unreadable data directory does
// not lead to a second registration.
bool AppRegistration::startup(bool& otherServerOnline)
{
    otherServerOnline = false;
    DataChangeNotifications::getNotificationSettings(currentErnEnabled, currentDcnEnabled,
                                                     currentDcnBrokerUri, currentDcnChannelName);
    // Running without a directory is a normal start, not an error.
    if (!isMVXConfigured()) {
        started = true;
        return true;
    }
    MVXInterface& mvx = MVXInterface::getInterface();
    if (!mvx.initialize()) {
        logMessage(String_QOJ_Init_Failed.text);
        return false;
    }
    bool found = false;
    std::string error = validRepositoryId(found);
    if (error.empty()) {
        if (found) {
            error = reconnectApplication();
            // Asked only after a failed reconnect, so the caller can tell an id in use by another
            // live server from other errors.
            if (!error.empty()) otherServerOnline = mvx.isOtherServerOnlineWithThisRepositoryId();
        } else {
            error = registerApplication("");
        }
    }
    if (!error.empty()) logMessage(error);
    started = error.empty();
    return started;
}

// An empty repositoryId asks for a new registration, whose id is then stored; a given id is
// registered again under the same id, and neither the setting nor the valid-id file is rewritten.
std::string AppRegistration::registerApplication(std::string repositoryId)
{
    MVXInterface& mvx = MVXInterface::getInterface();
    // Taken before the directory call below, which may fill in repositoryId.
    const bool fresh = repositoryId.empty();
    std::string databaseId, databaseName;
    std::string error = getDatabaseId(databaseId);
    if (error.empty()) error = getDatabaseName(databaseName);
    if (error.empty()) {
        std::string old;
        // The result is ignored, so an old entry that cannot be removed does not stop the new
        // registration.
        if (storedSetting("repositoryId", old)) mvx.unregisterApplication(old);
        error = mvx.registerApplication(repositoryId, databaseId, databaseName);
        if (error.empty()) error = mvx.createClientFacility(getBaseURL(), kStatusOn);
        if (fresh && error.empty()) {
            const char* failed = context.setOption ? context.setOption("repositoryId", repositoryId)
                                                   : String_Settings_Not_Kept.text;
            if (failed) {
                error = failed;
                // Not kept, it would be an orphan: every start would add one.
                mvx.unregisterApplication(repositoryId);
            }
            // Written only once the id is stored: this file sends the next startup to
            // reconnectApplication, which fails without a stored id.
            if (error.empty()) error = createValidIdFile();
        }
    }
    // Comes after the directory accepted the registration, because reconnectApplication reads this
    // marker as proof that the id was once known there.
    if (error.empty()) error = createIdRegisteredFile();
    registerKFP(mvx);
    return error;
}

std::string AppRegistration::registerKFP(MVXInterface& mvx)
{
    if (!currentDcnEnabled) return "";
    return mvx.createKFPFacility(getKFPURL(), kStatusOn);
}

// An id the directory knows is refreshed, facility by facility. An unknown id is registered again
// only if no marker says it was registered before; with the marker the start fails, rather than
// quietly recreating an entry that has gone.
std::string AppRegistration::reconnectApplication()
{
    MVXInterface& mvx = MVXInterface::getInterface();
    std::string id;
    if (!storedSetting("repositoryId", id)) return String_No_Repository_Id.text;
    bool registered = false;
    std::string error = mvx.isRegistered(id, registered);
    if (!error.empty()) return error;
    if (registered) {
        error = reconnectRichClient(id, mvx);
        bool kfp = false;
        if (error.empty()) error = mvx.isFacilityRegistered(id, kfp, kWebAccess);
        if (error.empty()) {
            // Three cases: no KFP entry yet, where registerKFP creates one if change notification
            // is on; an entry and notification on, which is brought up to date; an entry and
            // notification off, which is marked offline.
            if (!kfp)
                registerKFP(mvx);
            else if (currentDcnEnabled)
                error = reconnectKFP(id, mvx);
            else
                error = mvx.setFacilityStatus(id, false, kWebAccess);
        }
        if (!error.empty()) logMessage(error);
        return error;
    }
    bool marker = false;
    error = registeredOnCurrentMVX(marker);
    if (!error.empty()) return error;
    if (marker) return String_Repository_Id_Unknown.text;
    return registerApplication(id);
}

// Takes over the rich client entry unless another server is using it. A probe is made only when
// the entry is online with a URL other than ours; an offline entry or our own URL is taken over
// directly.
std::string AppRegistration::reconnectRichClient(const std::string& repositoryId, MVXInterface& mvx)
{
    bool online = false;
    std::string error = mvx.getFacilityStatus(repositoryId, online, MVX_FACILITY_RICH_CLIENT);
    if (!error.empty()) return error;
    const std::string own = getBaseURL();
    if (online) {
        std::string storedUrl;
        error = mvx.getBaseURL(repositoryId, storedUrl, MVX_FACILITY_RICH_CLIENT);
        if (storedUrl != own) {
            std::string host;
            int port = 0;
            // A URL without a usable host and port cannot be probed; that is logged and the
            // takeover goes on.
            if (!hostAndPort(storedUrl, host, port)) {
                std::string note;
                StringSprl(note, String_Url_Not_Probed__s.text, storedUrl.c_str());
                // Our own address is ruled out before probing, since this server may already be
                // listening and would answer as if it were another one.
                logMessage(note);
            } else if (!isOwnAddress(host, port) && answersWithin3s(host, port)) {
                // shutdown checks this state too and then leaves the directory entry to the other
                // server.
                mvx.setOtherServerOnlineWithThisRepositoryId(true);
                std::string text;
                StringSprl(text, String_Already_Served__s_d.text, host.c_str(), port);
                return text;
            }
        }
    }
    // The URL goes in before the status, so an offline entry does not come online still pointing
    // at an old address.
    error = mvx.setBaseURL(repositoryId, own, MVX_FACILITY_RICH_CLIENT);
    if (!error.empty()) return error;
    error = mvx.setFacilityStatus(repositoryId, true, MVX_FACILITY_RICH_CLIENT);
    if (!error.empty()) return error;
    bool marker = false;
    // Restores a missing marker, so that a later start with an id the directory has lost is
    // refused instead of registered anew.
    if (registeredOnCurrentMVX(marker).empty() && !marker) return createIdRegisteredFile();
    return "";
}

// Brings the stored broker URL in line with the current setting, logging old and new, and only
// then marks the facility online.
std::string AppRegistration::reconnectKFP(const std::string& repositoryId, MVXInterface& mvx)
{
    std::string storedUrl;
    std::string error = mvx.getBaseURL(repositoryId, storedUrl, kWebAccess);
    if (storedUrl != getKFPURL()) {
        logMessage(std::string(String_Switching_Broker_From.text) + storedUrl +
                   String_Switching_Broker_To.text + getKFPURL());
        error = mvx.setBaseURL(repositoryId, getKFPURL(), kWebAccess);
    }
    if (error.empty()) error = mvx.setFacilityStatus(repositoryId, true, kWebAccess);
    return error;
}

// Rewrites the URL only while the entry is online; an offline entry gets the current URL from
// reconnectRichClient at the next start. Failures are not reported to the caller.
void AppRegistration::updateBaseURL()
{
    MVXInterface& mvx = MVXInterface::getInterface();
    std::string id;
    if (!mvx.isMVXConfigured() || !storedSetting("repositoryId", id) || id.empty()) return;
    // The loop waits for this: a directory that does not answer costs at
    // most kBaseURLLimitMs, not an operation time-out per call.
    mvx.limitDirectoryCalls(kBaseURLLimitMs);
    bool online = false;
    if (mvx.getFacilityStatus(id, online, MVX_FACILITY_RICH_CLIENT).empty() && online)
        mvx.setBaseURL(id, getBaseURL(), MVX_FACILITY_RICH_CLIENT);
    // Ends the limit set above; a return added between the two calls would leave it in force for
    // later directory work.
    mvx.limitDirectoryCalls(0);
}

void AppRegistration::shutdown()
{
    started = false;
    MVXInterface& mvx = MVXInterface::getInterface();
    // When another server holds this repository id, marking the facilities offline would hit that
    // server's entries, so nothing is sent.
    if (!isMVXConfigured() || !mvx.isMVXConfigured() ||
        mvx.isOtherServerOnlineWithThisRepositoryId())
        return;
    // Facilities are set offline but stay registered, which lets the next startup reconnect under
    // the same id. This has to come before uninitialize, as it still uses the interface.
    mvx.setFacilityStatus(mvx.getRepositoryId(), false, MVX_FACILITY_RICH_CLIENT);
    mvx.setFacilityStatus(mvx.getRepositoryId(), false, kWebAccess);
    mvx.uninitialize();
}

void AppRegistration::logMessage(const std::string& message)
{
    // With no data directory there is no place for the log, and the message is dropped. The file
    // is opened for appending and closed again on each call, so no handle is held between
    // messages.
    if (context.dataDirectory.empty()) return;
    FILE* file = sys_unix_fopen64(errorLogPath().c_str(), "a");
    if (!file) return;
    char when[DATE_TEXT_SIZE];
    timestamp_str(when, timestamp());
    std::fprintf(file, "%s: %s\n", when, message.c_str());
    sys_unix_fclose(file);
}
