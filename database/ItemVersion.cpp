// Item versions: read from and written to version9.ver in the item directory.
#include "database/ItemVersion.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "database/DBFILE.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "general/sys_flush.h"
#include "general/sys_if.h"
#include "generic/Message.h"

const char* const ItemVersion::T_ServerTimeStamp = "ServerTimeStamp";
const char* const ItemVersion::T_Sequence = "Sequence";

namespace {

void logAlways(const char* format, const std::string& path, const char* why)
{
    Debug::Logger::getLogger()->writeLn(Debug::Logger::LogAlways, format, path.c_str(),
                                        why ? why : "");
}

// A save of a version at its highest sequence: logged and returned as a
// pooled text.
const char* atMaximumFailure(const std::string& path)
{
    logAlways(CAT(String_ItemVersion_At_Maximum__s), path, nullptr);
    return Str_Spr(CAT(String_ItemVersion_At_Maximum__s), path.c_str());
}

// A failure of the atomic save: logged, the temporary file removed, and
// returned as a pooled text.
const char* saveFailure(const std::string& path, const std::string& temp, const char* why)
{
    if (!temp.empty()) {
        ::unlink(temp.c_str());
    }
    logAlways(CAT(String_ItemVersion_Save_Failed__s_s), path, why);
    return Str_Spr(CAT(String_ItemVersion_Save_Failed__s_s), path.c_str(), why ? why : "");
}

// The mode a newly created file gets, or that of the file it replaces.
mode_t modeFor(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        return st.st_mode & 07777;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// ---- versions kept in memory ---------------------------------------------------

// A save in place rewrites at most one sector.
constexpr size_t kInPlaceLimit = 512;
// Every save writes a whole number of these, blanks after the stream (its
// reader stops at the stream's end), so that a rewrite in place keeps the
// file's size: no truncate, no extend, and fdatasync has no size to write.
constexpr size_t kSaveUnit = 256;

// Versions kept, each with its file's descriptor open for saves in place:
// an eighth of the descriptors the process may open (the sessions may take
// half), within [16, 4096].
size_t knownLimit()
{
    static const size_t limit = [] {
        struct rlimit r;
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return size_t(4096);
        return std::min<size_t>(4096, std::max<size_t>(16, static_cast<size_t>(r.rlim_cur / 8)));
    }();
    return limit;
}

struct Known {
    unsigned ms = 0;
    unsigned ls = 1;
    int timestamp = 0;
    FileIdentity identity;  // of the file as last read or written
    // Kept open for saves in place; a flush in flight holds it too, and the
    // last holder closes it.
    std::shared_ptr<const int> descriptor;
    unsigned long long used = 0;  // its key in byUse
    // Saves through a temporary file written and not yet renamed into
    // place (a commit flushes them first).  Meanwhile the version above is
    // the newest made, the next save starts from it and goes through a
    // temporary file too, and the file holds `onDisk`: a save placed late
    // never replaces a newer one.
    int placing = 0;
    LongUnsignedInteger onDisk;
};

std::unordered_map<std::string, Known> known;
// Version files whose rename into place may not be on disk (see unsettle).
std::set<std::string> unsettled;
// The paths of `known`, least recently used first.
std::map<unsigned long long, std::string> byUse;
unsigned long long useClock = 0;
// The highest time stamp this run has given a version (a bump or a
// rebuild): a rebuild starts above it, however the clock has moved since.
long long highestStamp = 0;

void handedOut(long long stamp) { highestStamp = std::max(highestStamp, stamp); }

bool atHighest(const LongUnsignedInteger& v)
{
    return v.MSInteger() == 0xffffffffu && v.LSInteger() == 0xffffffffu;
}

std::shared_ptr<const int> holdDescriptor(int fd)
{
    return std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
}

void forget(const std::string& path)
{
    auto found = known.find(path);
    if (found == known.end()) return;
    byUse.erase(found->second.used);
    known.erase(found);
}

void touch(const std::string& path, Known& k)
{
    if (k.used) byUse.erase(k.used);
    k.used = ++useClock;
    byUse.emplace(k.used, path);
}

// The least recently used version goes first, and its descriptor with it
// (never one still being placed).
void keepLimits()
{
    auto oldest = byUse.begin();
    while (known.size() > knownLimit() && oldest != byUse.end()) {
        const std::string path = oldest->second;
        ++oldest;
        if (known[path].placing == 0) forget(path);
    }
}

Known& remember(const std::string& path, const struct stat& st, unsigned ms, unsigned ls,
                int timestamp)
{
    Known& k = known[path];
    k.ms = ms;
    k.ls = ls;
    k.timestamp = timestamp;
    k.identity = FileIdentity::of(st);
    k.onDisk = LongUnsignedInteger(ms, ls);
    touch(path, k);
    return k;
}

// Opens the version file for saves in place, when it is still the file
// `k` was read from.
void keepDescriptor(const std::string& path, Known& k)
{
    if (k.descriptor) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || FileIdentity::of(st) != k.identity) {
        ::close(fd);
        return;
    }
    k.descriptor = holdDescriptor(fd);
}

// The bytes the token writer makes of a version for `path`, or a failure.
const char* composed(const ItemVersion& version, const std::string& path, std::string& bytes)
{
    char* area = nullptr;
    size_t length = 0;
    FILE* memory = ::open_memstream(&area, &length);
    if (!memory) return Str_Save_Ex(nullptr, std::strerror(errno));
    KorvadProtocol::DBFILE* file = new KorvadProtocol::DBFILE(SWrite, memory, path);
    const char* failure = nullptr;
    {
        TokenWriter writer(file, path, true);
        failure = writer.getErrorStatus();
        if (failure == nullptr) failure = version.save(writer);
        const char* closed = writer.close();
        if (failure == nullptr) failure = closed;
    }
    if (area) bytes.assign(area, length);
    std::free(area);
    if (failure == nullptr && bytes.size() % kSaveUnit)
        bytes.append(kSaveUnit - bytes.size() % kSaveUnit, ' ');
    return failure;
}

// Writes all of `bytes` to fd: an errno, or 0.
int writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Marks "not saved in place" (the caller goes through a rename instead).
const char kNotInPlace[] = "";

}  // namespace

void ItemVersion::forgetKnown()
{
    known.clear();
    byUse.clear();
    unsettled.clear();
}

void ItemVersion::unsettle(const std::string& file) { unsettled.insert(file); }

void ItemVersion::settle(const std::string& file) { unsettled.erase(file); }

ItemVersion::ItemVersion() : LongUnsignedInteger(1u) {}

ItemVersion::ItemVersion(const char* item) : LongUnsignedInteger(1u)
{
    // One spelling of the path however the data directory and item are
    // spelled: one file, one version kept.
    path = KorvadProtocol::db_normalise_name(std::string(db_data_dir ? db_data_dir : "") +
                                             (item ? item : "") + "/" +
                                             CAT(String_ItemVersion_File_Name));
    auto placing = known.find(path);
    if (placing != known.end() && placing->second.placing > 0) {
        ms = placing->second.ms;
        ls = placing->second.ls;
        timestamp = placing->second.timestamp;
        touch(path, placing->second);
        return;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // A missing file is a version never saved; any other failure is not.
        const int error = errno;
        forget(path);
        if (error == ENOENT || error == ENOTDIR) return;
        loadError = std::strerror(error);
        ms = 0;
        ls = 1;
        logAlways(CAT(String_ItemVersion_Unreadable__s_s), path, loadError.c_str());
        return;
    }
    auto found = known.find(path);
    if (found != known.end() && found->second.identity == FileIdentity::of(st)) {
        ms = found->second.ms;
        ls = found->second.ls;
        timestamp = found->second.timestamp;
        touch(path, found->second);
        keepDescriptor(path, found->second);
        return;
    }
    // The version this run last read or saved for the item: a rebuild of a
    // file changed behind us goes above it.
    LongUnsignedInteger lastKnown;
    const bool hadKnown = found != known.end();
    if (hadKnown) lastKnown = LongUnsignedInteger(found->second.ms, found->second.ls);
    forget(path);
    KorvadProtocol::DBFILE* file = nullptr;
    const char* openFailure = db_fcopen_proc(path.c_str(), SRead, &file, nullptr, 0);
    if (openFailure != nullptr || file == nullptr) {
        loadError = openFailure ? openFailure : CAT(String_ItemVersion_No_Timestamp);
        ms = 0;
        ls = 1;
        logAlways(CAT(String_ItemVersion_Unreadable__s_s), path, loadError.c_str());
        return;
    }
    try {
        TokenReader reader(file, path, true);
        const char* failure = reader.getErrorStatus();
        if (failure != nullptr) {
            loadError = failure;
        } else if (const char* loadFailure = load(reader)) {
            loadError = loadFailure;
            Str_Delete_Ex(nullptr, loadFailure);
        }
        const char* closed = reader.close();
        if (closed != nullptr && loadError.empty()) loadError = closed;
    } catch (const Message& message) {
        loadError = message.getEntryText(0);
    }
    if (!loadError.empty()) {
        // Opened but not read whole: torn, emptied or garbled.
        logAlways(CAT(String_ItemVersion_Unreadable__s_s), path, loadError.c_str());
        rebuild(loadError, static_cast<long long>(st.st_mtim.tv_sec),
                hadKnown ? &lastKnown : nullptr);
        return;
    }
    if (hadKnown && *this < lastKnown) {
        // Replaced behind the server by an older version: going on from it
        // would hand out versions again.
        rebuild("older than the version last known for the item",
                static_cast<long long>(st.st_mtim.tv_sec), &lastKnown);
        wentBack = true;
        return;
    }
    keepDescriptor(path, remember(path, st, ms, ls, timestamp));
    keepLimits();
}

void ItemVersion::rebuild(const std::string& why, long long damagedTime,
                          const LongUnsignedInteger* lastKnown)
{
    // What the damaged file held cannot be known, so the sequence starts
    // again above any it can have reached: no item comes near 2^32 changes
    // a second.  The clock alone is no bound (it may have been set back, a
    // restore may bring an old file time), so the start is also above every
    // time stamp this run handed out, and above what it knew of the item.
    const long long now = static_cast<long long>(ServerTime::timestamp());
    const long long stamp =
        std::min(std::max({now, damagedTime + 1, highestStamp + 1}), 0xffffffffLL);
    LongUnsignedInteger start(static_cast<unsigned>(stamp), 0u);
    if (lastKnown && start <= *lastKnown) {
        start = *lastKnown;
        if (atHighest(start))
            exhausted = true;
        else
            ++start;
    }
    ms = start.MSInteger();
    ls = start.LSInteger();
    timestamp = static_cast<int>(std::min<long long>(stamp, INT_MAX));
    handedOut(stamp);
    loadError = why;
    rebuiltFrom = true;
}

const char* ItemVersion::load(TokenReader& reader)
{
    if (!reader.is(T_ServerTimeStamp)) {
        return Str_Save_Ex(nullptr, CAT(String_ItemVersion_No_Timestamp));
    }
    timestamp = reader.expectInteger(T_ServerTimeStamp);
    if (!reader.is(T_Sequence)) {
        return Str_Save_Ex(nullptr, CAT(String_ItemVersion_No_Version));
    }
    LongUnsignedInteger sequence;
    if (!sequence.setBase16(reader.expectString(T_Sequence))) {
        return Str_Save_Ex(nullptr, CAT(String_ItemVersion_Bad_Sequence));
    }
    ms = sequence.MSInteger();
    ls = sequence.LSInteger();
    return nullptr;
}

const char* ItemVersion::save(TokenWriter& writer) const
{
    if (exhausted) return Str_Spr(CAT(String_ItemVersion_At_Maximum__s), path.c_str());
    if (!loadError.empty() && !rebuiltFrom) {
        // Never replace a version that could not be read by one made up.
        return Str_Spr(CAT(String_ItemVersion_Unreadable__s_s), path.c_str(), loadError.c_str());
    }
    writer.writeIntegerLn(T_ServerTimeStamp, timestamp);
    writer.writeStringLn(T_Sequence, getBase16());
    return nullptr;
}

const char* ItemVersion::save(const char* target, bool flushDirectory) const
{
    const std::string finalPath = target ? target : "";
    if (exhausted) return atMaximumFailure(finalPath);
    if (!loadError.empty() && !rebuiltFrom) {
        return saveFailure(finalPath, std::string(), loadError.c_str());
    }
    const size_t slash = finalPath.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : finalPath.substr(0, slash);

    // The new version goes to a temporary file beside the old one, reaches
    // the disk through the descriptor that wrote it, and only then replaces
    // the old one: a crash leaves one or the other.
    std::string bytes;
    if (const char* failure = composed(*this, finalPath, bytes))
        return saveFailure(finalPath, std::string(), failure);
    std::string temp = KorvadProtocol::db_temporary_template(finalPath, "version");
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        return saveFailure(finalPath, std::string(), std::strerror(errno));
    }
    ::fchmod(fd, modeFor(finalPath));
    int error = writeAll(fd, bytes);
    if (!error) error = sys_flush_descriptor(fd, FlushScope::Metadata);
    if (::close(fd) != 0 && !error) error = errno;
    if (error) return saveFailure(finalPath, temp, std::strerror(error));
    if (::rename(temp.c_str(), finalPath.c_str()) != 0) {
        return saveFailure(finalPath, temp, std::strerror(errno));
    }
    if (flushDirectory) {
        if (const int error = sys_flush_path(directory, true))
            return saveFailure(directory, std::string(), std::strerror(error));
    }
    return nullptr;
}

const char* ItemVersion::saveInPlace(bool flush) const
{
    auto found = known.find(path);
    if (found == known.end() || !found->second.descriptor || found->second.placing > 0 ||
        rebuiltFrom || unsettled.count(path))
        return kNotInPlace;
    Known& k = found->second;
    std::string bytes;
    if (const char* failure = composed(*this, path, bytes)) return saveFailure(path, "", failure);
    if (bytes.size() > kInPlaceLimit) return kNotInPlace;
    const int fd = *k.descriptor;
    const char* failed = nullptr;
    ssize_t put;
    do {
        put = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    } while (put < 0 && errno == EINTR);
    // Padded, the text keeps the size of the file; a shorter one (over a
    // file of an earlier build, or a longer text) cuts what is left of it.
    if (put != static_cast<ssize_t>(bytes.size()) ||
        (static_cast<off_t>(bytes.size()) < k.identity.size &&
         ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0))
        failed = put < 0 || errno ? std::strerror(errno) : "short write";
    if (!failed && flush)
        if (const int error = sys_flush_descriptor(fd, FlushScope::Data))
            failed = std::strerror(error);
    struct stat st;
    if (!failed && ::fstat(fd, &st) != 0) failed = std::strerror(errno);
    if (failed) {
        const std::string why = failed;
        forget(path);
        return saveFailure(path, "", why.c_str());
    }
    remember(path, st, ms, ls, timestamp);
    return nullptr;
}

const char* ItemVersion::writeTemporary(PendingSave& pending) const
{
    if (!loadError.empty() && !rebuiltFrom) return saveFailure(path, "", loadError.c_str());
    std::string bytes;
    if (const char* failure = composed(*this, path, bytes)) return saveFailure(path, "", failure);
    std::string temp = KorvadProtocol::db_temporary_template(path, "version");
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return saveFailure(path, "", std::strerror(errno));
    ::fchmod(fd, modeFor(path));
    pending.descriptor = holdDescriptor(fd);
    if (const int error = writeAll(fd, bytes)) {
        pending.descriptor.reset();
        return saveFailure(path, temp, std::strerror(error));
    }
    pending.temporary = temp;
    Known& k = known[path];
    k.ms = ms;
    k.ls = ls;
    k.timestamp = timestamp;
    ++k.placing;
    touch(path, k);
    return nullptr;
}

namespace {

// After a save through a rename: the new file's descriptor kept for the
// saves in place that follow.
void keepOpen(const std::string& path, const ItemVersion& version)
{
    // A later save still being placed stays the newest made.
    auto found = known.find(path);
    Known later;
    if (found != known.end()) later = found->second;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        st = {};
        st.st_mode = 0;
    }
    const bool opened = fd >= 0 && S_ISREG(st.st_mode);
    if (!opened && later.placing == 0) {
        forget(path);
        return;
    }
    forget(path);
    Known& k = later.placing > 0 ? (known[path] = later)
                                 : remember(path, st, version.MSInteger(), version.LSInteger(),
                                            version.getTimestamp());
    if (later.placing > 0) {
        k.used = 0;
        touch(path, k);
        k.descriptor.reset();
        if (opened) k.identity = FileIdentity::of(st);
        if (version > LongUnsignedInteger(k.ms, k.ls)) {
            k.ms = version.MSInteger();
            k.ls = version.LSInteger();
            k.timestamp = version.getTimestamp();
        }
    }
    k.onDisk = version;
    if (opened) k.descriptor = holdDescriptor(fd);
    keepLimits();
}

}  // namespace

void ItemVersion::placed() const
{
    if (rebuiltFrom)
        logAlways(wentBack ? CAT(String_ItemVersion_Went_Back__s_s)
                           : CAT(String_ItemVersion_Rebuilt__s_s),
                  path, getBase16().c_str());
    keepOpen(path, *this);
}

const char* ItemVersion::save(bool flushDirectory) const
{
    if (path.empty()) {
        vrn_assert_fn(CAT(String_ItemVersion_Unbound), __FILE__, __LINE__);
        return CAT(String_ItemVersion_Null_Directory);
    }
    if (exhausted) return atMaximumFailure(path);
    const char* inPlace = saveInPlace(true);
    if (inPlace != kNotInPlace) return inPlace;
    const char* failure = save(path.c_str(), flushDirectory);
    if (failure) return failure;
    placed();
    return nullptr;
}

const char* ItemVersion::save(PendingSave& pending) const
{
    pending = PendingSave{path, std::string(), nullptr};
    if (path.empty()) return save(false);
    if (exhausted) return atMaximumFailure(path);
    const char* inPlace = saveInPlace(false);
    if (inPlace == kNotInPlace) return writeTemporary(pending);
    if (inPlace) return inPlace;
    auto found = known.find(path);
    if (found != known.end()) pending.descriptor = found->second.descriptor;
    return nullptr;
}

const char* ItemVersion::place(PendingSave& pending) const
{
    if (pending.temporary.empty()) return nullptr;
    const std::string temp = pending.temporary;
    pending.temporary.clear();
    pending.descriptor.reset();
    auto found = known.find(path);
    if (found != known.end() && found->second.placing > 0) {
        --found->second.placing;
        if (found->second.onDisk >= *this) {
            // A later save is in place already: this one is covered by it.
            ::unlink(temp.c_str());
            return nullptr;
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        if (found != known.end() && found->second.placing == 0) forget(path);
        return saveFailure(path, temp, why.c_str());
    }
    placed();
    return nullptr;
}

void ItemVersion::abandon(PendingSave& pending)
{
    auto found = known.find(pending.path);
    if (!pending.temporary.empty()) {
        ::unlink(pending.temporary.c_str());
        if (found != known.end() && found->second.placing > 0) --found->second.placing;
    }
    pending.temporary.clear();
    pending.descriptor.reset();
    // Read afresh at its next use, unless another save is being placed.
    if (found != known.end() && found->second.placing == 0) forget(pending.path);
}

ItemVersion& ItemVersion::operator++()
{
    // At the highest sequence a wrap to 0 would hand out versions again.
    if (atHighest(*this)) {
        exhausted = true;
        return *this;
    }
    LongUnsignedInteger::operator++();
    timestamp = static_cast<int>(ServerTime::timestamp());
    handedOut(timestamp);
    return *this;
}

ItemVersion ItemVersion::operator++(int)
{
    ItemVersion old(*this);
    ++*this;
    return old;
}
