#ifndef KORVA_DATABASE_DBFILE_H
#define KORVA_DATABASE_DBFILE_H
// Data-file handles.  ::DBFILE is what the token stream reads and writes
// through; KorvadProtocol::DBFILE is the server's handle over an open file
// (a FILE*) or over a relational query.

#include <cstdio>
#include <string>

namespace relationaldb {
class Query;
class Command;
}  // namespace relationaldb

class DBFILE {
public:
    explicit DBFILE(const std::string& fileName);
    virtual ~DBFILE();
    // Read or write through the handle; a failure is thrown as a char*.
    virtual void read(int count, char* buffer, int* got) = 0;
    virtual void write(int count, const char* buffer, int* written) = 0;
    virtual bool getIsFile() const;
    virtual std::string getFilePath() const;
    virtual std::string getFullFilename() const;

    void setEncoding(unsigned encoding) { encoding_ = encoding; }
    unsigned getEncoding() const { return encoding_; }

protected:
    std::string fileName_;
    unsigned encoding_ = 0;
};

bool DBFILE_isFile(const DBFILE* file);
std::string DBFILE_filePath(const DBFILE* file);
std::string DBFILE_fullFilename(const DBFILE* file);

namespace KorvadProtocol {

class DBFILE : public ::DBFILE {
public:
    // Flag bits.
    enum : unsigned char {
        F_OPEN = 1,            // a source is open
        F_READ = 2,            // opened for reading
        F_BINARY = 4,          // no text translation
        F_EOF_MET = 8,         // the reader met the end
        F_EOF_REPORTED = 16,   // the end was reported to a caller
        F_CLOSED_AT_EOF = 32,  // the FILE was closed at its end
        F_KEEP_OPEN = 64,      // stay open at the end (streamed files)
        F_QUERY = 128          // relational query handle
    };

    // File handle over an open stream (may be null); the handle owns it.
    // fileType is compared by content here.
    DBFILE(const char* fileType, FILE* stream, const std::string& fileName);
    // Query handle: the store makes the query, which then owns the command.
    explicit DBFILE(relationaldb::Command* command);
    // Query handle over a query already made (owned from now on).
    explicit DBFILE(relationaldb::Query* query);
    ~DBFILE() override;

    DBFILE(const DBFILE&) = delete;
    DBFILE& operator=(const DBFILE&) = delete;

    void read(int count, char* buffer, int* got) override;
    void write(int count, const char* buffer, int* written) override;
    bool getIsFile() const override { return (flags & F_OPEN) != 0; }
    std::string getFilePath() const override { return filePath; }

    int getHandle() const { return handle; }
    FILE* getStream() const { return stream; }
    relationaldb::Query* getQuery() const { return query; }

    // Numbers the query handles (0x80000000 upwards, never reused).
    static unsigned nextQueryHandle;

    // What a close does before the stream goes: nothing, or flush the
    // file to disk through its own descriptor.  A failed flush of a staged
    // new copy is left for its commit to find (the copy is then flushed
    // again by its name); of a report handle it is the close's result.
    enum SyncMode : unsigned char { SyncNone, SyncReport, SyncStaged };

    unsigned char flags = 0;
    SyncMode syncOnClose = SyncNone;
    FILE* stream = nullptr;                // source of a file handle
    relationaldb::Query* query = nullptr;  // source of a query handle
    std::string filePath;                  // directory part of the name
    int handle = -1;
};

}  // namespace KorvadProtocol

#endif
