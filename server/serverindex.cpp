// Index requests: create, get, list, rename and delete index entries.
#include "server/serverindex.h"

#include <cstring>
#include <set>
#include <string>

#include "database/DatabaseCache.h"
#include "database/dbbasics.h"
#include "general/skip.h"
#include "general/strings.h"
#include "server/protoper.h"
#include "server/serverfile.h"
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

namespace {

// An empty text counts as blank too, because the loop then never runs. Only spaces and tabs are
// skipped, so a text holding a line break is not blank.
bool blank(const char* text)
{
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t') return false;
    return true;
}

// For requests whose shape is wrong: the returned text ends the session. Refusals of well-formed
// requests go through serv_dir_operationError instead, which keeps the session open.
const char* protocolError(dbp_packet* request, Process* session)
{
    return serv_dir_fatal(request, session, String_Protocol_Error.text);
}

// The directory of argument 0 and the index name of argument 1, checked:
// the index file and its copies must lie in that directory inside the data
// directory.  On refusal the error reply has gone out (*result).
bool indexLocation(dbp_packet* request, Process* session, std::string& directory,
                   const char** result, bool changes = false)
{
    std::string relative, full;
    if (const char* refused = serv_client_path(serv_stringArg(request, 0), relative, full, true)) {
        *result = serv_dir_operationError(request, session, refused);
        return false;
    }
    // The index must be a single leaf name, since either kind of slash would let the file land
    // outside the checked directory. The empty name is refused here too, and for indexRename this
    // is the only place that catches it.
    const char* index = serv_stringArg(request, 1);
    if (!*index || std::strpbrk(index, "/\\")) {
        *result = serv_dir_operationError(request, session, String_Bad_Index_File_Name.text);
        return false;
    }
    std::string fileName, fileFull;
    // Built from the relative path because serv_client_path takes a client path, not a full one.
    // Directory "a/b" and index "x" give "a/b/x." followed by DB_index_ext. This second check is
    // needed because an accepted directory does not yet mean that the file inside it is accepted.
    const std::string file = relative + "/" + index + "." + DB_index_ext;
    const char* refused = serv_client_path(file.c_str(), fileName, fileFull);
    // An index file staged by another session's open transaction is not
    // rewritten under it.
    if (!refused && changes)
        refused = db_staged_copy_refused(session, fileName + DB_new_suffix, false);
    if (refused) {
        *result = serv_dir_operationError(request, session, refused);
        return false;
    }
    // Set only once every check has passed; after a refusal the caller's string is untouched and
    // *result holds what the caller must return.
    directory = full;
    return true;
}

// A reply of one text; a pooled text is released.
const char* textReply(dbp_packet* request, Process* session, char* text)
{
    // The reply is made before the text is released, since it is built from that text. A null text
    // goes out as the empty text.
    const char* result = serv_dir_textReply(request, session, text);
    if (text) Str_Delete_Ex(nullptr, text);
    return result;
}

const char* indexCreate(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSS") || !*serv_stringArg(request, 1) ||
        !*serv_stringArg(request, 2))
        return protocolError(request, session);
    std::string directory;
    const char* result = nullptr;
    if (!indexLocation(request, session, directory, &result, true)) return result;
    char* number = nullptr;
    if (const char* failed = db_index_create(directory.c_str(), serv_stringArg(request, 1),
                                             serv_stringArg(request, 2), &number))
        return serv_dir_operationError(request, session, failed);
    return textReply(request, session, number);
}

// Takes directory, index name and prefix, then any number of entry names. The open-ended count is
// why the arguments are checked by hand here rather than with serv_dir_argsAre.
const char* indexDelete(dbp_packet* request, Process* session)
{
    if (request->argCount < 3 || request->argsAdded != request->argCount)
        return protocolError(request, session);
    for (unsigned i = 0; i < request->argCount; ++i) {
        const dbp_arg* arg = dbp_getArg(request, i);
        if (!arg || arg->kind != 'S' || !arg->value.string) return protocolError(request, session);
    }
    if (!*serv_stringArg(request, 1)) return protocolError(request, session);
    std::string directory;
    const char* result = nullptr;
    if (!indexLocation(request, session, directory, &result, true)) return result;
    const char* prefix = serv_stringArg(request, 2);
    // A prefix that is empty or only spaces and tabs means no prefix, and is passed on as null.
    if (blank(prefix))
        prefix = nullptr;
    else if (std::strpbrk(prefix, "/\\"))
        return serv_dir_operationError(request, session, String_Bad_Data_File_Prefix.text);
    // The data files it deletes would be named like the server's temporaries.
    else if (db_is_temporary_leaf(prefix))
        return serv_dir_operationError(request, session, String_Server_File_Refused.text);
    // The set drops repeated names. With five arguments, 3 and 4 are the names; with exactly three
    // the set stays empty and is still passed on.
    std::set<std::string> names;
    for (unsigned i = 3; i < request->argCount; ++i) names.insert(serv_stringArg(request, i));
    if (const char* failed =
            db_index_delete(directory.c_str(), serv_stringArg(request, 1), names, prefix, session))
        return serv_dir_operationError(request, session, failed);
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

// Looks an entry up by name, by number or by both: an empty argument becomes null. As nothing is
// changed, indexLocation is called without the staged-copy check.
const char* indexGet(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSSS") || !*serv_stringArg(request, 1))
        return protocolError(request, session);
    std::string directory;
    const char* result = nullptr;
    if (!indexLocation(request, session, directory, &result)) return result;
    const char* name = *serv_stringArg(request, 2) ? serv_stringArg(request, 2) : nullptr;
    const char* number = *serv_stringArg(request, 3) ? serv_stringArg(request, 3) : nullptr;
    char* found = nullptr;
    if (const char* failed =
            db_index_get(directory.c_str(), serv_stringArg(request, 1), name, number, &found)) {
        // A text may have been handed back even though the call failed. It must be released here,
        // because textReply, which does so otherwise, is not reached.
        if (found) Str_Delete_Ex(nullptr, found);
        return serv_dir_operationError(request, session, failed);
    }
    return textReply(request, session, found);
}

// The skip list holds its keys as long values; in map mode these are pointers to texts, so they
// are cast back and compared by content rather than by address.
int compareTexts(long a, long b)
{
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

const char* indexList(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSI") || !*serv_stringArg(request, 1))
        return protocolError(request, session);
    std::string directory;
    const char* result = nullptr;
    if (!indexLocation(request, session, directory, &result)) return result;
    int mode = 0;
    dbp_getIntegerArg(request, 2, &mode);
    // Mode 1 lists numbers and 2 lists pairs; any other value, 0 included, lists names.
    const dbi_list listMode = mode == 1 ? dbi_numbers : mode == 2 ? dbi_map : dbi_names;
    // Pairs come in name order, each name once; lists in the file's order.
    SKIP_Item_* list = Skip_CreateM(listMode == dbi_map ? compareTexts : nullptr, 5);
    if (!list) return serv_dir_fatal(request, session, String_Protocol_Reply_Error.text);
    const char* failed =
        db_index_list(directory.c_str(), serv_stringArg(request, 1), nullptr, list, listMode);
    dbp_packet* reply = nullptr;
    if (!failed) {
        // The packet needs its argument count up front, so the list is walked once before it is
        // filled. Three entries give a count of 3, or 6 in map mode.
        unsigned count = 0;
        for (SKIP_Cell* c = list->forward[0]; c; c = c->forward[0])
            count += listMode == dbi_map ? 2 : 1;
        reply = dbp_successPacket(request, count);
        for (SKIP_Cell* c = list->forward[0]; c && reply; c = c->forward[0]) {
            const char* value = reinterpret_cast<const char*>(c->value);
            // In map mode each pair goes out value first, then key.
            bool added = dbp_addStringArg(reply, value);
            if (listMode == dbi_map)
                added = added && dbp_addStringArg(reply, reinterpret_cast<const char*>(c->key));
            if (!added) {
                // A partly filled reply is never sent. The null stops the loop and makes
                // serv_dir_reply report a fatal reply error.
                dbp_destroyPacket(reply);
                reply = nullptr;
            }
        }
    }
    // Runs after success and failure alike, so entries added before an error are released too.
    // Keys are texts only in map mode; in the other modes they must not be released as such.
    for (SKIP_Cell* c = list->forward[0]; c; c = c->forward[0]) {
        if (listMode == dbi_map) Str_Delete_Ex(nullptr, reinterpret_cast<char*>(c->key));
        Str_Delete_Ex(nullptr, reinterpret_cast<char*>(c->value));
    }
    Skip_Delete(list);
    // Tested only now so that both outcomes pass through the clean-up above.
    if (failed) return serv_dir_operationError(request, session, failed);
    return serv_dir_reply(request, session, reply);
}

// Empty third or fourth arguments end the session, while an empty index name is left to
// indexLocation, which answers with an operation error.
const char* indexRename(dbp_packet* request, Process* session)
{
    if (!serv_dir_argsAre(request, "SSSS") || !*serv_stringArg(request, 2) ||
        !*serv_stringArg(request, 3))
        return protocolError(request, session);
    std::string directory;
    const char* result = nullptr;
    if (!indexLocation(request, session, directory, &result, true)) return result;
    if (const char* failed =
            db_index_rename_entry(directory.c_str(), serv_stringArg(request, 1),
                                  serv_stringArg(request, 2), serv_stringArg(request, 3)))
        return serv_dir_operationError(request, session, failed);
    return serv_dir_reply(request, session, dbp_successPacket(request, 0));
}

}  // namespace

// Returns null to go on, or an error text that ends the session; an unknown type letter ends it.
const char* serverProcessIndexPacket(dbp_packet* request, Process* session)
{
    switch (request->packetType) {
    case 'C': return indexCreate(request, session);
    case 'D': return indexDelete(request, session);
    case 'G': return indexGet(request, session);
    case 'L': return indexList(request, session);
    case 'R': return indexRename(request, session);
    default: return protocolError(request, session);
    }
}

}  // namespace KorvadProtocol
