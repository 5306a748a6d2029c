#ifndef KORVA_DATABASE_DBLOCKS_H
#define KORVA_DATABASE_DBLOCKS_H
// Tree locks: locks on items (modules, projects, objects, attributes) that
// outlive a request and a reconnect.  Each locked item has a lock-record
// file, a token stream at <base>"c" (previous copy <base>"b"), holding one
// `Lock` record per holder, newest first.  A file without records does not
// exist.
//
// A record belongs to the session whose connection id it carries, or with
// connection id -1 to a web session.  Records of ended sessions (and shared
// web-session records whose web session is gone) are dropped on the next
// load.  A release only ever removes records of the releasing session (or,
// with the web-session flag, web-session records): naming another session's
// user and identifier removes nothing.
//
// Operations return null on success or a text.  Single-threaded: the data
// requests hold a named lock around every take and release.
//
// Catalogue ids: 3900-3919.

#include <string>

#include "database/session_hooks.h"
#include "general/catalogue.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Item_Locked_Shared_One, 3900, "Item %s locked (shared) by %d user");
KORVA_CATALOGUE(String_Item_Locked_Shared_Many, 3901, "Item %s locked (shared) by %d users");
KORVA_CATALOGUE(String_Duplicate_Lock_Annotation, 3902, "Duplicate lock annotation");
KORVA_CATALOGUE(String_Lock_Held_By_Other_Session, 3903, "Lock is held by another session");
KORVA_CATALOGUE(String_Bad_Lock_Record, 3904, "lock record file is damaged");

// One lock record (a list is linked newest first).  The texts are pooled.
struct treelock {
    char* user = nullptr;
    char* date = nullptr;
    char* host = nullptr;
    char* identifier = nullptr;  // may be null
    char* annotation = nullptr;  // may be null
    int shared = 0;
    treelock* next = nullptr;
    int connId = -1;  // -1: a web session's lock
};

void delete_treelock(treelock* lock);
void db_destroy_locks(treelock* list);

// The Info text of an item lock: "Obj:<n>[ Attr:<a>][ Session:<s>][ Tomcat:<t>]",
// backslash and colon in values escaped with a backslash.
class StructuredAnnotation {
public:
    StructuredAnnotation();
    explicit StructuredAnnotation(const std::string& text);
    StructuredAnnotation(int objNumber, const std::string& attrName, const std::string& sessionID,
                         const std::string& tomcatID);

    bool isObjectLock() const { return objNumber_ > 0; }
    bool isAttributeLock() const { return !attrName_.empty(); }
    bool isSessionLock() const { return !sessionID_.empty(); }
    int objNumber() const { return objNumber_; }
    const std::string& attrName() const { return attrName_; }
    const std::string& sessionID() const { return sessionID_; }
    const std::string& tomcatID() const { return tomcatID_; }
    const std::string& getString() const { return text_; }

    static const std::string& objPrefix();
    static const std::string& attrPrefix();
    static const std::string& sessionPrefix();
    static const std::string& tomcatPrefix();
    static const std::string& escapeChars();

private:
    std::string text_;
    int objNumber_ = 0;
    std::string attrName_;
    std::string sessionID_;
    std::string tomcatID_;
};

// Whether a lock with annotation `existing` keeps out one with `requested`:
// both object locks of one object, and one of them whole or both on the
// same attribute.
bool objectAttrLockConflict(const std::string& existing, const std::string& requested);

// Reads one record's fields after its `Lock` token (the token included).
// False when the record is not whole; the texts set so far are the
// caller's either way.
bool db_read_lock_info(char** user, char** date, char** host, int* shared, char** identifier,
                       char** annotation, int* connId);

// The live records of base: stale ones dropped and, with drop, the records
// of (user, identifier) owned by connection dropOwner removed.  An absent
// identifier matches records without one.  A missing file: no records.
const char* db_load_locks(const char* base, const char* user, const char* host, const char* word1,
                          const char* word2, const char* word3, const char* identifier,
                          unsigned drop, treelock** out, int dropOwner = -2);
// Writes the list (committed at once, inside a transaction scope of the
// session's own); an empty list deletes the file and its backup.
const char* db_save_locks(const char* base, const char* word1, const char* word2, const char* word3,
                          treelock* list, Process* session);

// Takes (release 0) or releases a tree lock.  A refusal by a holder comes
// back as a text with *holderUser set (and *holderHost); texts handed out
// through identifier, holderUser and holderHost are pooled, the caller's.
// mode: low bits 0 exclusive, 2 shared, 1 or 3 exclusive on top of shared.
const char* db_fgen_tree_lock(const char* lockName, const char* base, const char* user,
                              const char* host, const char* annotation, const char* word1,
                              const char* word2, const char* word3, char** identifier,
                              char** holderUser, char** holderHost, int itemNumber, int mode,
                              unsigned release, Process* session, unsigned webSession,
                              void* unused = nullptr);

// Whether a live record matches: by identifier when given; else an
// unannotated record of this session; else by annotation.
const char* db_fgen_lock_exists(const char* base, const char* identifier, const char* annotation,
                                Process* session, bool& exists);

}  // namespace KorvadProtocol

#endif
