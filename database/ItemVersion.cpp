// Item versions: read from and written to version9.ver in the item directory.
#include "database/ItemVersion.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "database/DBFILE.h"
#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/korva_time.h"
#include "general/strings.h"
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

bool fsyncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r == 0;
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

}  // namespace

ItemVersion::ItemVersion() : LongUnsignedInteger(1u) {}

ItemVersion::ItemVersion(const char* item) : LongUnsignedInteger(1u)
{
    path = std::string(db_data_dir ? db_data_dir : "") + (item ? item : "") + "/" +
           CAT(String_ItemVersion_File_Name);
    KorvadProtocol::DBFILE* file = nullptr;
    const char* openFailure = db_fcopen_proc(path.c_str(), SRead, &file, nullptr, 0);
    if (openFailure != nullptr || file == nullptr) {
        // A missing file is a version never saved; any other failure is not.
        if (db_fexists(path.c_str(), 0) != 0) {
            loadError = openFailure ? openFailure : CAT(String_ItemVersion_No_Timestamp);
        }
    } else {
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
            if (closed != nullptr && loadError.empty()) {
                loadError = closed;
            }
        } catch (const Message& message) {
            loadError = message.getEntryText(0);
        }
    }
    if (!loadError.empty()) {
        ms = 0;
        ls = 1;
        timestamp = 0;
        logAlways(CAT(String_ItemVersion_Unreadable__s_s), path, loadError.c_str());
    }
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
    if (!loadError.empty()) {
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
    if (!loadError.empty()) {
        return saveFailure(finalPath, std::string(), loadError.c_str());
    }
    const size_t slash = finalPath.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string(".")
                                  : slash == 0               ? std::string("/")
                                                             : finalPath.substr(0, slash);

    // The new version goes to a temporary file beside the old one, reaches
    // the disk through the descriptor that wrote it, and only then replaces
    // the old one: a crash leaves one or the other.
    std::string temp = finalPath + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        return saveFailure(finalPath, std::string(), std::strerror(errno));
    }
    ::fchmod(fd, modeFor(finalPath));
    FILE* stream = ::fdopen(fd, "w");
    if (!stream) {
        const int error = errno;
        ::close(fd);
        return saveFailure(finalPath, temp, std::strerror(error));
    }
    KorvadProtocol::DBFILE* file = new KorvadProtocol::DBFILE(SWrite, stream, temp);
    file->syncOnClose = KorvadProtocol::DBFILE::SyncReport;
    const char* failure = nullptr;
    {
        TokenWriter writer(file, finalPath, true);
        failure = writer.getErrorStatus();
        if (failure == nullptr) {
            failure = save(writer);
        }
        const char* closed = writer.close();
        if (failure == nullptr) {
            failure = closed;
        }
    }
    if (failure != nullptr) {
        return saveFailure(finalPath, temp, failure);
    }
    if (::rename(temp.c_str(), finalPath.c_str()) != 0) {
        return saveFailure(finalPath, temp, std::strerror(errno));
    }
    if (flushDirectory && !fsyncPath(directory, O_RDONLY | O_DIRECTORY)) {
        logAlways(CAT(String_ItemVersion_Save_Failed__s_s), directory, std::strerror(errno));
    }
    return nullptr;
}

const char* ItemVersion::save(bool flushDirectory) const
{
    if (path.empty()) {
        vrn_assert_fn(CAT(String_ItemVersion_Unbound), __FILE__, __LINE__);
        return CAT(String_ItemVersion_Null_Directory);
    }
    return save(path.c_str(), flushDirectory);
}

ItemVersion& ItemVersion::operator++()
{
    LongUnsignedInteger::operator++();
    timestamp = static_cast<int>(ServerTime::timestamp());
    return *this;
}

ItemVersion ItemVersion::operator++(int)
{
    ItemVersion old(*this);
    ++*this;
    return old;
}
