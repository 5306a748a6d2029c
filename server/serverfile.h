#ifndef KORVA_SERVER_SERVERFILE_H
#define KORVA_SERVER_SERVERFILE_H
// Requests of class 'F' (File): the dispatcher of the class and the
// requests that work through a handle (Open, Read, Stream, Write, Close)
// or on named locks (Lock, Unlock).  The directory and name requests of
// the class are handled in serverfile_dir.h, which the dispatcher calls
// for every type letter that is not one of these.
//
// Paths in requests are relative to the data directory and begin with "/".
// Every one goes through serv_client_path before anything is touched: a
// refused path is an operation error (the session goes on).  A handle and
// its named lock are kept under the normalised relative name, however the
// client spelled it.  A handle belongs to the session that opened it;
// another session naming it gets an operation error.
//
// Chunks are DBP_CHUNK_SIZE (6,144) bytes; a shorter chunk is the last.
//
// Catalogue ids: 4700-4749.

#include <string>

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Near_Descriptor_Limit__d, 4700,
                "Near file descriptor limit: number %d assigned");
KORVA_CATALOGUE(String_Unknown_Filename, 4701, "<unknown filename>");
KORVA_CATALOGUE(String_Unknown_File, 4702, "<unknown file>");
KORVA_CATALOGUE(String_Path_Leaves_Data_Directory, 4703,
                "invalid path name: it leads out of the data directory");
KORVA_CATALOGUE(String_Copy_Locked, 4710, "the file is locked by another session");
KORVA_CATALOGUE(String_Server_Stopping, 4711, "the server is stopping");

// Handler of class 'F'.  Null, or an error text that ends the session.
const char* serverProcessFilePacket(dbp_packet* request, Process* session);

// Maps an access mode text ("r", "rb", "w", "wb", "a", "ab") to its lock
// mode (2 shared for reading, 1 exclusive otherwise), read flag (1 for
// reading) and open type (the SRead ... SAppendBinary pointer itself).
// False, with the outputs untouched, for any other text.
bool do_access_modes(const char* mode, int* lockMode, int* readFlag, const char** openType);

// Opens cache levels for a File Open or Stream: nothing when the policy is
// 0 or the count is -1 (or below); count 0 starts the top level afresh;
// count n > 0 pushes n new levels.  More than DB_MAX_CACHE_LEVELS open in
// the session is refused (the text says so) and nothing is opened.
const char* do_cache_policy(Process* session, int levelCount, int policy);
// The refusal of do_cache_policy, checked before anything is touched.
const char* cache_levels_refused(Process* session, int levelCount, int policy);

// Closes a handle of the session: unregisters it, closes the file and gives
// up its named lock.  For a write handle the last bytes (length may be 0)
// are written first and *written counts them; a pending error of an
// earlier write, or a failed last write, is set in *operationError (the
// handle is closed all the same).  Last bytes on a read handle, a failed
// close or release, or an unknown handle set *protocolError.  The result
// is *protocolError.  Output pointers may be null.
const char* do_file_close(dbp_packet* request, Process* session, const char** protocolError,
                          const char** operationError, int handle, int length, const char* bytes,
                          int* written);

// The reply cache's end of a pushed stream: called when the client has
// acknowledged a stream chunk shorter than a full one.  Closes the stream's
// file, clears the stream state and frees the held Stream request.
// Installed with dbp_setReplyCacheHooks by serverInstallFileHooks.
void serverEndFileStream(dbp_packet* reply, Process* session);
// The file offset at which the session's latest pushed stream chunk was
// read, -1 when there is none.  It differs from the bytes streamed before
// that chunk where text line ends were translated; the reply cache keeps it
// to read that chunk again for a resend.
long long serverStreamChunkOffset(const Process* session);
// Installs the reply cache's hooks (session lookup and serverEndFileStream).
// The File handler installs them itself before it streams; start-up may
// call it earlier.  Idempotent.
void serverInstallFileHooks();

// The path check of every client path: db_client_full_path, and then no
// symbolic link on the way may lead out of the data directory (the parent
// directory must resolve inside it, and so must the file and its copies
// with the suffixes c, n and b when they are links).  On success
// `normalised` is the relative name, `full` the full path, the result null;
// else an error text and nothing is set.  allowEmpty: the empty text
// means the data directory itself.
// checkCopies false leaves the file's copies to the caller, which opens one
// of them without following a link (serv_link_refused then decides).
const char* serv_client_path(const char* relative, std::string& normalised, std::string& full,
                             bool allowEmpty = false, bool checkCopies = true);
// Null when the path is no symbolic link, or one that leads to a place
// inside the data directory; else String_Path_Leaves_Data_Directory.
const char* serv_link_refused(const std::string& path);

KORVA_CATALOGUE(String_Server_File_Refused, 4900,
                "invalid path name: it names one of the server's own files");

// Whether a normalised relative name is one of the server's own files in the
// data directory (settings, password record, server record, any copy, lock
// or temporary of them; the relational store file and its journal; any
// path through a temporary file's name, DB_temporary_prefix).  serv_client_path refuses them: a client that wrote
// the password record would make itself administrator.
bool serv_is_server_file(const std::string& normalised);
// Whether a normalised relative name is an item's version file.  Clients
// may read one; no request of theirs writes, deletes, makes or renames onto
// or away one (String_Server_File_Refused): the server alone keeps it, and
// a commit's bump must find it whole.  Its temporaries are the server's
// temporaries (serv_is_server_file).
bool serv_is_version_file(const std::string& normalised);

// The relational store's normalised relative name (its journal and other
// files of the store begin with it).
std::string serv_relational_store_name();

}  // namespace KorvadProtocol

#endif
