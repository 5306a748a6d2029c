/*
 * Implements the data-file handles and keeps the pointer through which they reach the relational
 * store. A server handle wraps either a FILE stream or a query; one made from a command asks the
 * installed store for its query, so installStore has to run first for it to open. Reads and writes
 * go to db_fread and db_fwrite, and an error text they return is thrown.
 */
#include "database/DBFILE.h"

#include "database/dbbasics.h"
#include "database/relational_query.h"
#include "general/sys_if.h"

// ---- ::DBFILE ----------------------------------------------------------

DBFILE::DBFILE(const std::string& fileName) : fileName_(fileName) {}

DBFILE::~DBFILE() = default;

bool DBFILE::getIsFile() const { return false; }

std::string DBFILE::getFilePath() const { return std::string(); }

std::string DBFILE::getFullFilename() const { return fileName_; }

// This and the next two functions accept a null handle and answer false or an empty string.
bool DBFILE_isFile(const DBFILE* file) { return file && file->getIsFile(); }

std::string DBFILE_filePath(const DBFILE* file)
{
    return file ? file->getFilePath() : std::string();
}

std::string DBFILE_fullFilename(const DBFILE* file)
{
    return file ? file->getFullFilename() : std::string();
}

// ---- relational store seam ----------------------------------------------

namespace relationaldb {

Store::~Store() = default;

namespace {
// Borrowed: installing another store or null deletes nothing.
Store* installedStore = nullptr;
}

void installStore(Store* s) { installedStore = s; }

Store* store() { return installedStore; }

}  // namespace relationaldb

// ---- KorvadProtocol::DBFILE ------------------------------------------------

namespace KorvadProtocol {

// As an int the first number is -2147483648 and later ones count up from there, which keeps them
// apart from file descriptors, which are never negative.
unsigned DBFILE::nextQueryHandle = 0x80000000u;

DBFILE::DBFILE(const char* fileType, FILE* source, const std::string& name)
    : ::DBFILE(name), stream(source)
{
    const std::string type = fileType ? fileType : "";
    if (stream) flags |= F_OPEN;
    if (type == "r" || type == "rb") flags |= F_READ;
    if (type == "rb" || type == "wb" || type == "ab") flags |= F_BINARY;
    handle = stream ? fileno(stream) : -1;
    // Worked out on a copy, so fileName_ keeps the name as given. "a/b/c.dt" gives "a/b"; a name
    // without a slash gives an empty path.
    std::string dir = name;
    slasher(dir);
    std::string::size_type slash = dir.rfind('/');
    filePath = slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

DBFILE::DBFILE(relationaldb::Command* command) : ::DBFILE(std::string())
{
    flags = F_READ | F_QUERY;
    handle = static_cast<int>(nextQueryHandle++);
    if (relationaldb::Store* s = relationaldb::store()) {
        query = s->createQuery(command);
        if (query) flags |= F_OPEN;
    }
}

DBFILE::DBFILE(relationaldb::Query* made) : ::DBFILE(std::string()), query(made)
{
    flags = F_READ | F_QUERY | (made ? F_OPEN : 0);
    handle = static_cast<int>(nextQueryHandle++);
}

DBFILE::~DBFILE()
{
    // db_fclose normally gives the source up first; this is the safety net.
    delete query;
    // A stream already closed at its end must not be closed a second time.
    if (stream && !(flags & F_CLOSED_AT_EOF)) fclose(stream);
}

void DBFILE::read(int count, char* buffer, int* got)
{
    // The cast is needed because a thrown const char* would not match a handler for char*.
    if (const char* message = db_fread(this, count, buffer, got)) throw const_cast<char*>(message);
}

void DBFILE::write(int count, const char* buffer, int* written)
{
    if (const char* message = db_fwrite(this, count, buffer, written))
        throw const_cast<char*>(message);
}

}  // namespace KorvadProtocol
