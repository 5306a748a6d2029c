// Tree locks and their lock-record files.
#include "database/dblocks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "database/DatabaseCache.h"
#include "database/KfpSessionsRegistry.h"
#include "database/LockRequest.h"
#include "database/dbbasics.h"
#include "database/filecache.h"
#include "database/tokens.h"
#include "general/korva_time.h"
#include "general/strings.h"
#include "general/sys_if.h"

namespace KorvadProtocol {

namespace {

char* pooled(const char* text) { return text ? Str_Save_Ex(nullptr, text) : nullptr; }

void release(char*& text)
{
    if (text) Str_Delete_Ex(nullptr, text);
    // Nulling the caller's pointer makes a second release of the same field do nothing.
    text = nullptr;
}

bool sameText(const char* a, const char* b)
{
    // Two nulls are equal, but null and "" are not. A release without an identifier therefore
    // matches just the records that have none.
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// The value of one field "<Name value>" into a pooled text.
bool readText(const char* name, char** out)
{
    // Consumes the field's name, which the caller has only looked at with is_token. The text is
    // stored before the closing token is checked, so *out can be set even when this returns false,
    // and the caller has to free it.
    get_token(name);
    std::string value;
    if (!get_string_value(value)) return false;
    *out = Str_Save_Ex(nullptr, value.c_str());
    return get_token(T_EndToken) != 0;
}

bool readNumber(const char* name, int* out)
{
    get_token(name);
    // getInteger reports failure with a nonzero result, the opposite sense of get_string_value
    // above.
    if (getInteger(*out)) return false;
    return get_token(T_EndToken) != 0;
}

// Stale: its session has ended, or it is a shared web-session lock whose
// web session is no longer registered.
bool isStale(const treelock* lock)
{
    // A connection id settles the question alone: the record lives exactly as long as findProcess
    // still finds that session. The checks below are reached just for id -1, where an exclusive
    // lock or one without a session in its annotation is never stale.
    if (lock->connId != -1) return sessionHooks().findProcess(lock->connId) == nullptr;
    if (!lock->shared || isvoid(lock->annotation)) return false;
    StructuredAnnotation parsed(lock->annotation);
    if (!parsed.isSessionLock()) return false;
    return !KfpSessionsRegistry::getRegistry().sessionIsRegisteredForInstance(parsed.sessionID(),
                                                                              parsed.tomcatID());
}

int countLocks(const treelock* list)
{
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

bool identifierTaken(const treelock* list, const std::string& identifier)
{
    // Records without an identifier are passed over, as they cannot clash.
    for (; list; list = list->next)
        if (list->identifier && identifier == list->identifier) return true;
    return false;
}

// The part of text before the first prefix, and the unescaped rest after it.
bool splitAt(std::string& text, const std::string& prefix, std::string& value)
{
    // The first match is the real field start, because colons inside values are escaped: a value
    // containing " Attr:" is stored as " Attr\:" and does not match. When the prefix is absent,
    // both text and value stay unchanged.
    const std::string::size_type at = text.find(prefix);
    if (at == std::string::npos) return false;
    value = Str_Unescaped(text.substr(at + prefix.size()), StructuredAnnotation::escapeChars()[0]);
    // Cutting the text here is what lets the next call find the field before this one, so callers
    // must split from the last field to the first.
    text.erase(at);
    return true;
}

// Step 7 of a take or release: what other sessions' lock requests learn.
void flagNotices(const char* base, int itemNumber, const char* word2, unsigned release,
                 bool sharedTake, const treelock* left)
{
    LockIndex index(base ? base : "", itemNumber, word2 ? word2 : "");
    if (!release) {
        if (sharedTake)
            index.flagLockAvailable(false, 0);
        else
            index.flagLockUnavailable();
        return;
    }
    // left is the list after the removal. With no record left the item is free for everybody; with
    // a single shared record left on item number 0, that holder's connection id is passed along.
    // In the remaining cases, such as two sharers still holding, nothing is flagged.
    if (!left)
        index.flagLockAvailable(true, 0);
    else if (!left->next && itemNumber == 0 && left->shared)
        index.flagLockAvailable(true, left->connId);
}

}  // namespace

// ---- records ------------------------------------------------------------------

void delete_treelock(treelock* lock)
{
    if (!lock) return;
    release(lock->user);
    release(lock->date);
    release(lock->host);
    release(lock->identifier);
    release(lock->annotation);
    delete lock;
}

void db_destroy_locks(treelock* list)
{
    while (list) {
        // The link has to be read before the record that holds it is deleted.
        treelock* next = list->next;
        delete_treelock(list);
        list = next;
    }
}

bool db_read_lock_info(char** user, char** date, char** host, int* shared, char** identifier,
                       char** annotation, int* connId)
{
    *connId = -1;
    // The fields are accepted in one fixed order, the one db_save_locks writes: user, date, host
    // and shared must be there, while identifier, info and connection id may be missing. A new
    // field has to be added at the same place in both functions. The connection id starts at -1
    // because the writer leaves the token out for that value.
    if (!get_token(T_Lock)) return false;
    if (!is_token(T_Username) || !readText(T_Username, user)) return false;
    if (!is_token(T_Date) || !readText(T_Date, date)) return false;
    if (!is_token(T_Hostname) || !readText(T_Hostname, host)) return false;
    if (!is_token(T_Shared) || !readNumber(T_Shared, shared)) return false;
    if (is_token(T_Identifier) && !readText(T_Identifier, identifier)) return false;
    if (is_token(T_Info) && !readText(T_Info, annotation)) return false;
    if (is_token(T_ConnId) && !readNumber(T_ConnId, connId)) return false;
    return get_token(T_EndToken) != 0;
}

// Filters while reading: released and stale records are left out of the returned list, but the
// file itself is not touched. They disappear from disk only when the caller passes the list on to
// db_save_locks.
const char* db_load_locks(const char* base, const char* user, const char*, const char* word1,
                          const char* word2, const char* word3, const char* identifier,
                          unsigned drop, treelock** out, int dropOwner)
{
    *out = nullptr;
    if (!base) return String_Internal_Usage.text;
    const std::string current = std::string(base) + DB_current_suffix;
    if (!db_fexists(current.c_str(), 0)) return nullptr;
    DBFILE* file = nullptr;
    if (const char* failed = db_fcopen_proc(base, SRead, &file, nullptr, DB_POLICY_BACKUP))
        return failed;
    if (const char* failed = db_ftoken_init(word1, word2, word3, file, 1)) {
        // The file is already open at this point, so the failed start still has to close it.
        token_close_opt(1);
        return failed;
    }
    treelock* tail = nullptr;
    bool whole = true;
    // is_token only looks at the token; db_read_lock_info consumes it. Reading stops at the first
    // token that is not a Lock.
    while (is_token(T_Lock)) {
        treelock* lock = new treelock;
        if (!db_read_lock_info(&lock->user, &lock->date, &lock->host, &lock->shared,
                               &lock->identifier, &lock->annotation, &lock->connId)) {
            delete_treelock(lock);
            whole = false;
            break;
        }
        // User, identifier and owner must all match. A null user is compared as "" because a take
        // stores "" for a null user, and otherwise such a record could not be released.
        const bool removed = drop && sameText(lock->user, user ? user : "") &&
                             sameText(lock->identifier, identifier) && lock->connId == dropOwner;
        if (removed || isStale(lock)) {
            delete_treelock(lock);
            continue;
        }
        // Appending at the tail keeps the file's order, newest first, which db_fgen_tree_lock
        // relies on when it looks at the first record.
        if (tail)
            tail->next = lock;
        else
            *out = lock;
        tail = lock;
    }
    const char* closed = token_close_opt(1);
    // A failure reported by the close takes precedence over the damaged-record text. In both cases
    // the whole list is thrown away, since saving a partly read list would wipe out the records
    // that were not read.
    if (!closed && !whole) closed = String_Bad_Lock_Record.text;
    if (closed) {
        db_destroy_locks(*out);
        *out = nullptr;
    }
    return closed;
}

const char* db_save_locks(const char* base, const char* word1, const char* word2, const char* word3,
                          treelock* list, Process* session)
{
    if (!base) return String_Internal_Usage.text;
    // An empty list must not leave an empty file behind. With neither file present there is
    // nothing to do, which is the normal case for a release of an item without records; with just
    // the backup present, that one file is deleted directly.
    if (!list) {
        const std::string current = std::string(base) + DB_current_suffix;
        const std::string backup = std::string(base) + DB_backup_suffix;
        if (!db_fexists(current.c_str(), 0) && !db_fexists(backup.c_str(), 0)) return nullptr;
        if (!db_fexists(current.c_str(), 0)) return db_fcdelete(backup.c_str(), DB_POLICY_DIRECT);
        return db_fcdelete(base, DB_POLICY_BACKUP);
    }
    // Opened before the file so that the write falls inside the scope. Its result is asked for
    // only after close(), once the tokens have been written out.
    DatabaseCache scope("locks", __FILE__, __LINE__, true, session);
    DBFILE* out = nullptr;
    if (const char* failed = db_fcopen_proc(base, SWrite, &out, session, DB_POLICY_BACKUP))
        return failed;
    db_ftoken_init(word1, word2, word3, out, 0);
    for (const treelock* lock = list; lock; lock = lock->next) {
        put_token(0, T_Lock);
        end_line();
        put_token_string(1, T_Username, lock->user);
        put_token_string(1, T_Date, lock->date);
        put_token_string(1, T_Hostname, lock->host);
        put_token_integer(1, T_Shared, lock->shared);
        if (lock->identifier) put_token_string(1, T_Identifier, lock->identifier);
        if (lock->annotation) put_token_string(1, T_Info, lock->annotation);
        // Id -1 is expressed by leaving the token out, and db_read_lock_info turns the absence
        // back into -1.
        if (lock->connId != -1) put_token_integer(1, T_ConnId, lock->connId);
        end_token(0);
    }
    // The close reports a failed write first.
    if (const char* failed = token_close_opt(1)) return failed;
    scope.close();
    return scope.result();
}

// ---- taking and releasing --------------------------------------------------------

const char* db_fgen_tree_lock(const char* lockName, const char* base, const char* user,
                              const char* host, const char* annotation, const char* word1,
                              const char* word2, const char* word3, char** identifier,
                              char** holderUser, char** holderHost, int itemNumber, int mode,
                              unsigned release, Process* session, unsigned webSession, void*)
{
    // Checked before the named lock is taken, so this return has nothing to undo.
    if (!base || !identifier || !holderUser || !holderHost) return String_Internal_Usage.text;
    if (lockName) {
        // The named lock covers load, check and save as one step; without it two takers could both
        // see the item free. From here on the function must run through to the unlock at its end,
        // so later failures go into result instead of returning.
        if (const char* failed = db_flock_proc(lockName, 1, session)) return failed;
    }
    // The same value marks a new record and selects the records to release, so a web session
    // touches just records with id -1 and another session just its own.
    const int owner = webSession ? -1 : sessionHooks().connectionId(session);
    // Only the two low bits choose the kind: mode 6 gives 6 & 3 = 2, shared. Values 1 and 3 are
    // not shared either, but they skip the test for mode 0 below and so go on top of existing
    // sharers.
    const bool sharedTake = (mode & 3) == 2;
    const char* result = nullptr;
    bool saved = false;
    treelock* list = nullptr;

    // For a release the removal happens in this load, through the drop argument; what remains is
    // only saved below.
    result =
        db_load_locks(base, user, host, word1, word2, word3, *identifier, release, &list, owner);
    // Looking at the first record is enough to find an exclusive holder: new records go to the
    // front, and nothing can be added above an exclusive one, so an exclusive record is at the
    // head or absent.
    if (!result && !release) {
        // A refusal by the newest record.
        if (list && !list->shared) {
            *holderUser = pooled(list->user);
            *holderHost = pooled(list->host);
            // The refusal text is the date of the holder's lock; *holderUser being set is what
            // tells it from an error.
            result = pooled(list->date);
        } else if (list && (mode & 3) == 0) {
            // Several holders are packed into *holderUser as the count followed by user and host
            // pairs, for example "2,ann,pc1,bob,pc2". *holderHost is left as it was.
            const int count = countLocks(list);
            std::string holders = std::to_string(count);
            for (const treelock* l = list; l; l = l->next)
                holders +=
                    std::string(",") + (l->user ? l->user : "") + "," + (l->host ? l->host : "");
            *holderUser = pooled(holders.c_str());
            result = Str_Spr(count == 1 ? String_Item_Locked_Shared_One.text
                                        : String_Item_Locked_Shared_Many.text,
                             word2 ? word2 : "", count);
        }
        // Item locks that overlap.
        if (!result && sharedTake && itemNumber != 0 && annotation) {
            // The web session is registered before the new record exists, because a shared
            // web-session record whose session is not registered would be dropped as stale by the
            // next load. The registration happens even if the take is then refused.
            StructuredAnnotation requested(annotation);
            if (requested.isSessionLock() && !requested.tomcatID().empty())
                KfpSessionsRegistry::getRegistry().registerSession(requested.tomcatID(),
                                                                   requested.sessionID());
            // The first overlapping record decides. A web session is told who holds it; for other
            // sessions the text differs by whether the record is their own, and *holderUser is not
            // set.
            for (const treelock* l = list; l && !result; l = l->next) {
                if (!l->annotation || !objectAttrLockConflict(l->annotation, annotation)) continue;
                if (webSession) {
                    *holderUser = pooled(l->user);
                    *holderHost = pooled(l->host);
                    result = pooled(l->date);
                } else if (l->connId == sessionHooks().connectionId(session)) {
                    result = String_Duplicate_Lock_Annotation.text;
                } else {
                    result = String_Lock_Held_By_Other_Session.text;
                }
            }
        }
        if (!result) {
            treelock* lock = new treelock;
            char date[DATE_TEXT_SIZE];
            timestamp_str(date, ServerTime::timestamp());
            lock->user = pooled(user ? user : "");
            lock->date = pooled(date);
            lock->host = pooled(host ? host : "");
            lock->annotation = isvoid(annotation) ? nullptr : pooled(annotation);
            lock->shared = sharedTake ? 1 : 0;
            lock->connId = owner;
            if (sharedTake) {
                // The identifier is user-host-date, so two takes with the same user, host and date
                // text would collide. The later one gets dots added until it is unique in the
                // list: "ann-pc1-<date>", then "ann-pc1-<date>.".
                std::string id = std::string(lock->user) + "-" + lock->host + "-" + lock->date;
                while (identifierTaken(list, id)) id += ".";
                lock->identifier = pooled(id.c_str());
                // identifier is both input and output: the caller's old text is freed here and
                // replaced by a new pooled one, separate from the copy in the record.
                if (*identifier) Str_Delete_Ex(nullptr, *identifier);
                *identifier = pooled(id.c_str());
            } else if (itemNumber != 0 && *identifier) {
                // An exclusive lock keeps the caller's identifier only for a nonzero item number.
                // For item number 0 the record has none, so its release must pass a null
                // identifier to match.
                lock->identifier = pooled(*identifier);
            }
            lock->next = list;
            // The new record goes to the front to keep the list newest first, and the save then
            // rewrites the whole file.
            list = lock;
            result = db_save_locks(base, word1, word2, word3, list, session);
            saved = !result;
        }
    } else if (!result) {
        // Saves even when the release matched nothing, which also clears stale records from the
        // file. If no record remains, the save deletes the file.
        result = db_save_locks(base, word1, word2, word3, list, session);
        saved = !result;
    }
    // A save that failed changed nothing on disk: nobody is told anything.
    if (saved) flagNotices(base, itemNumber, word2, release, sharedTake, list);
    db_destroy_locks(list);
    if (lockName) {
        const char* unlocked = db_funlock_proc(lockName, 1, session);
        // An unlock failure is reported only when there is no earlier text, so a refusal or a save
        // error is not hidden.
        if (!result) result = unlocked;
    }
    return result;
}

const char* db_fgen_lock_exists(const char* base, const char* identifier, const char* annotation,
                                Process* session, bool& exists)
{
    exists = false;
    treelock* list = nullptr;
    // Passing drop as 0 makes this a pure query: stale records are ignored, but none is released
    // and nothing is saved. After a failed load the list is empty, so exists stays false and the
    // text tells the caller why.
    const char* result =
        db_load_locks(base, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &list);
    const int own = sessionHooks().connectionId(session);
    for (const treelock* l = list; l && !exists; l = l->next) {
        // The identifier, when given, decides alone and the annotation is ignored. Only the case
        // with neither one looks at the owner; the other two match records of any session.
        if (identifier)
            exists = l->identifier && std::strcmp(identifier, l->identifier) == 0;
        else if (!annotation)
            exists = !l->annotation && l->connId == own;
        else
            exists = l->annotation && std::strcmp(annotation, l->annotation) == 0;
    }
    db_destroy_locks(list);
    return result;
}

// ---- annotations -----------------------------------------------------------------

const std::string& StructuredAnnotation::objPrefix()
{
    // Built on first use, so the prefixes can be used while static objects elsewhere are still
    // being constructed. This one has no leading space because it starts the text; the others
    // include the space that separates the fields.
    static const std::string text = "Obj:";
    return text;
}
const std::string& StructuredAnnotation::attrPrefix()
{
    static const std::string text = " Attr:";
    return text;
}
const std::string& StructuredAnnotation::sessionPrefix()
{
    static const std::string text = " Session:";
    return text;
}
const std::string& StructuredAnnotation::tomcatPrefix()
{
    static const std::string text = " Tomcat:";
    return text;
}
const std::string& StructuredAnnotation::escapeChars()
{
    // The backslash has to stay first: splitAt takes element 0 as the escape character when it
    // restores a value.
    static const std::string text = "\\:";
    return text;
}

StructuredAnnotation::StructuredAnnotation() = default;

StructuredAnnotation::StructuredAnnotation(const std::string& text) : text_(text)
{
    // Peels fields off the end. "Obj:12 Attr:Name Session:s1" has no Tomcat part, gives session
    // "s1", then attribute "Name", and leaves "Obj:12", from which 12 is read. A text without the
    // Obj: prefix or a number keeps object number 0 and is not an object lock.
    std::string rest = text;
    splitAt(rest, tomcatPrefix(), tomcatID_);
    splitAt(rest, sessionPrefix(), sessionID_);
    splitAt(rest, attrPrefix(), attrName_);
    if (rest.compare(0, objPrefix().size(), objPrefix()) == 0) {
        int number = 0;
        if (std::sscanf(rest.c_str() + objPrefix().size(), "%d", &number) == 1) objNumber_ = number;
    }
}

StructuredAnnotation::StructuredAnnotation(int objNumber, const std::string& attrName,
                                           const std::string& sessionID,
                                           const std::string& tomcatID)
    : objNumber_(objNumber), attrName_(attrName), sessionID_(sessionID), tomcatID_(tomcatID)
{
    // Writes the fields in the order the parsing constructor takes apart. Only text_ holds escaped
    // values, for example attribute "a:b" as " Attr:a\:b"; the members keep the plain ones. Empty
    // fields are left out entirely.
    text_ = objPrefix() + std::to_string(objNumber);
    if (!attrName.empty()) text_ += attrPrefix() + Str_Escaped(attrName, escapeChars());
    if (!sessionID.empty()) text_ += sessionPrefix() + Str_Escaped(sessionID, escapeChars());
    if (!tomcatID.empty()) text_ += tomcatPrefix() + Str_Escaped(tomcatID, escapeChars());
}

bool objectAttrLockConflict(const std::string& existing, const std::string& requested)
{
    const StructuredAnnotation held(existing);
    const StructuredAnnotation wanted(requested);
    // Annotations without a positive object number never conflict here.
    if (!held.isObjectLock() || !wanted.isObjectLock()) return false;
    if (held.objNumber() != wanted.objNumber()) return false;
    // A lock on the whole object overlaps every attribute of it: "Obj:5" conflicts with "Obj:5
    // Attr:x" in either order, while "Obj:5 Attr:x" and "Obj:5 Attr:y" can be held together.
    if (!held.isAttributeLock() || !wanted.isAttributeLock()) return true;
    return held.attrName() == wanted.attrName();
}

}  // namespace KorvadProtocol
