#ifndef KORVA_DATABASE_ITEMVERSION_H
#define KORVA_DATABASE_ITEMVERSION_H
// The version stamp of one item directory: a 64-bit sequence number and the
// server time of the last change, kept in "version9.ver" inside the item
// directory as a token stream with the fields ServerTimeStamp (integer) and
// Sequence (hexadecimal string).
//
// A commit bumps it: ItemVersion v(item); ++v; v.save();
// A missing file means sequence 1, time stamp 0.  A file that exists but
// cannot be opened is an error: it is logged, getLoadError() gives the
// text, and save() refuses to overwrite it with a number that was never
// read.  A file that was read but is damaged (torn, emptied, garbled) is
// rebuilt: the version starts afresh above anything the item can have had
// (see rebuilt()), and save() writes that, logging the rebuild.
//
// Versions are kept in memory after the first read, checked against the
// file's identity (inode, size, modification time) at each use, and saved
// in place: the file is rewritten by one pwrite of at most 512 bytes (one
// sector) through a descriptor kept open from its first read or save, then
// flushed with fdatasync.  The first save of a file, and one that would not
// fit, goes through a temporary file and a rename instead.  The versions
// kept, and their descriptors, are bounded by the process's descriptor
// limit; the least recently used goes first.

#include <memory>
#include <string>

#include "database/LongUnsignedInteger.h"
#include "general/catalogue.h"

class TokenReader;
class TokenWriter;

KORVA_CATALOGUE(String_ItemVersion_File_Name, 3470, "version9.ver");
KORVA_CATALOGUE(String_ItemVersion_No_Timestamp, 3471, "No timestamp part found in ItemVersion");
KORVA_CATALOGUE(String_ItemVersion_No_Version, 3472, "No version part found in ItemVersion");
KORVA_CATALOGUE(String_ItemVersion_Bad_Sequence, 3473, "Unable to set LUI from token stream");
KORVA_CATALOGUE(String_ItemVersion_Unbound, 3474,
                "Internal error: attempting to save to unbound directory");
KORVA_CATALOGUE(String_ItemVersion_Null_Directory, 3475, "null directory name");
KORVA_CATALOGUE(String_ItemVersion_Unreadable__s_s, 3476,
                "Item version file '%s' cannot be read: %s");
KORVA_CATALOGUE(String_ItemVersion_Save_Failed__s_s, 3477,
                "Failed to save item version file '%s': %s");
KORVA_CATALOGUE(String_ItemVersion_Rebuilt__s_s, 3478,
                "Item version file '%s' was damaged: rebuilt with sequence %s");
KORVA_CATALOGUE(String_ItemVersion_At_Maximum__s, 3479,
                "Item version file '%s' is at its highest sequence (ffffffffffffffff): no "
                "further change of the item can be committed");
KORVA_CATALOGUE(String_ItemVersion_Went_Back__s_s, 3480,
                "Item version file '%s' went back below the version last known for it: "
                "rebuilt with sequence %s");

class ItemVersion : public LongUnsignedInteger {
public:
    static const char* const T_ServerTimeStamp;  // "ServerTimeStamp"
    static const char* const T_Sequence;         // "Sequence"

    // Unbound: sequence 1, time stamp 0.
    ItemVersion();
    // Bound to db_data_dir + item + "/version9.ver" (item begins with "/"),
    // and loaded from that file when it exists.
    explicit ItemVersion(const char* item);
    ~ItemVersion() override = default;

    // Reads the two fields; null on success, else a pooled text.  The
    // reader's own exceptions pass through.  The sequence changes only when
    // its text is valid.
    const char* load(TokenReader& reader);
    // Null on success, else the failure text (catalogue or pooled).
    const char* save(TokenWriter& writer) const;
    // Writes the file atomically: a temporary file in the same directory,
    // flushed to disk, renamed over the path.  A failure is logged.
    // flushDirectory false leaves the rename to a directory flush of the
    // caller's (a commit flushes each directory once).
    const char* save(const char* path, bool flushDirectory = true) const;
    // To the bound path, in place when it can be; "null directory name"
    // when unbound.
    const char* save(bool flushDirectory = true) const;

    // A save whose flushes the caller makes (a commit, on its flush
    // threads): save(pending) writes the version in place, or into a
    // temporary file beside the version file, and flushes nothing; the
    // caller flushes pending.descriptor (fdatasync, any thread).  A
    // temporary is then renamed over the version file by place(), and the
    // caller flushes the version file's directory.  A save given up (a
    // flush failed, or the commit did) ends with abandon().
    struct PendingSave {
        std::string path;                       // the version file
        std::string temporary;                  // empty: saved in place
        std::shared_ptr<const int> descriptor;  // the one to flush
    };
    const char* save(PendingSave& pending) const;
    // Null, or why the rename failed (logged; the temporary is gone).
    const char* place(PendingSave& pending) const;
    static void abandon(PendingSave& pending);
    // The flush of the directory a version file was renamed into failed:
    // its name may not be on disk, and flushing the directory again would
    // prove nothing.  Its saves go through a rename again (and so through
    // a flush of the directory) until one has been flushed: settle().
    static void unsettle(const std::string& path);
    static void settle(const std::string& path);

    ItemVersion& operator++();    // sequence + 1, time stamp := server clock
    ItemVersion operator++(int);  // the old version, then the same

    int getTimestamp() const { return timestamp; }
    const std::string& getPath() const { return path; }
    // Empty when the file was missing or read whole; else why it could not be.
    const std::string& getLoadError() const { return loadError; }
    // The file was read but is damaged: the version was rebuilt above
    // every version this server can prove the item had (sequence high half
    // the server time, low half 0, taken above the damaged file's own time,
    // above every time stamp handed out in this run, and above the version
    // last read or saved for the item in this run), and save() may write it.
    // So is a whole file changed behind the server that holds a version
    // below the one it last read or saved for the item (an older one
    // restored).
    bool rebuilt() const { return rebuiltFrom; }
    // An increment found the sequence at its highest value: it stays there
    // (no wrap to 0) and save() refuses with String_ItemVersion_At_Maximum.
    bool atMaximum() const { return exhausted; }

    // Forgets every version kept in memory and closes their descriptors
    // (the data directory changed, or a test rewrote files behind it).
    static void forgetKnown();

private:
    const char* saveInPlace(bool flush) const;
    const char* writeTemporary(PendingSave& pending) const;
    // Renamed into place: a rebuild is logged, the descriptor kept.
    void placed() const;
    void rebuild(const std::string& why, long long damagedTime,
                 const LongUnsignedInteger* lastKnown);

    std::string path;  // empty = unbound
    int timestamp = 0;
    std::string loadError;
    bool rebuiltFrom = false;
    bool wentBack = false;  // the rebuild is of a whole file below the last known version
    bool exhausted = false;
};

#endif
