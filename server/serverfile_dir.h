#ifndef KORVA_SERVER_SERVERFILE_DIR_H
#define KORVA_SERVER_SERVERFILE_DIR_H
// File requests that work on whole files and directories by name rather
// than through a handle, and the codepage conversion of file names:
//
//   'D' Delete      0 S name, 1 I cache policy            -> no arguments
//   'E' Exists      0 S path, 1 I directory flag          -> 0 I kind found
//   'K' Copy        0 S source, 1 S target                -> no arguments
//   'N' Rename      0 S old name, 1 S new name            -> no arguments
//   'M' DirCreate   0 S path                              -> no arguments
//   'H' DirList     0 S directory                         -> S entry names
//   'I' NewIndex    0 S name prefix                       -> 0 I the number
//   'V' DirVersion  0 S item directory                    -> 0 S version text
//   'G' DirCopy     0 S source dir, 1 S target dir        -> after the job
//   'X' DirDelete   0 S directory                         -> after the job
//   'Y' IndexList   0 S directory, 1 I sub-directory flag -> pages
//   'P' codepage conversion (serverfile_codepage.h)
//
// Every path goes through serv_client_path (serverfile.h) first; a refused
// path is an operation error and the session goes on.  DirCopy and
// DirDelete run in a child process: the reply comes after the job.  The
// data directory itself is never deleted, and a tree is never copied into
// itself.  Wrong argument counts or kinds end the session ("protocol
// argument error").
//
// Catalogue ids: 4800-4839.

#include <list>
#include <string>

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_New_Index_Failed, 4800,
                "Database server failed to allocate a new data file index");
KORVA_CATALOGUE(String_Delete_Data_Directory, 4801, "the data directory itself cannot be deleted");
KORVA_CATALOGUE(String_Copy_Into_Itself, 4802, "a directory cannot be copied into itself");
KORVA_CATALOGUE(String_Job_Busy, 4803, "the session has another job in progress: finish it first");

// The directory and name requests of class 'F' and the codepage request
// 'P'.  *handled is set false (and nothing is done) for any other type
// letter; otherwise true and the result is that of serverReturnPacket:
// null, or an error text that ends the session.
const char* serverProcessFileDirPacket(dbp_packet* request, Process* session, bool* handled);

// Appends to `names` the entry names of `directory` (a full path ending in
// "/") that look like module directories ("m" + any text + ".mod").  With
// searchSubdirectories set, then does the same in each of the hashed
// sub-directories "00", "10", ... "f0" that exist, recursively.  Returns
// the number of names found.
int findDataDirectories(const char* directory, std::list<std::string>& names,
                        int searchSubdirectories);

// Outcomes shared by the directory, codepage and Index handlers; each ends
// the request with serverReturnPacket and returns its result.
// True when the request has exactly these argument kinds ("SI" ...).
bool serv_dir_argsAre(const dbp_packet* request, const char* kinds);
// The text of string argument i (the packet keeps it); "" when absent.
const char* serv_stringArg(const dbp_packet* request, unsigned i);
// Integer argument i; 0 when absent or of another kind.
int serv_intArg(const dbp_packet* request, unsigned i);
// The reply (null: "protocol reply error", fatal).
const char* serv_dir_reply(dbp_packet* request, Process* session, dbp_packet* reply);
// A reply of one text (null: the empty text).
const char* serv_dir_textReply(dbp_packet* request, Process* session, const char* text);
// An error reply; the session goes on.  A pooled text is released.
const char* serv_dir_operationError(dbp_packet* request, Process* session, const char* text);
// An error reply, and the text comes back so that the session ends.
const char* serv_dir_fatal(dbp_packet* request, Process* session, const char* text);

}  // namespace KorvadProtocol

#endif
