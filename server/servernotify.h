#ifndef KORVA_SERVER_SERVERNOTIFY_H
#define KORVA_SERVER_SERVERNOTIFY_H
// Notify requests (class 'N'): the zip and unzip programs report progress
// and completion of the job they do for a session, over a connection of
// their own (no Connect; every request numbered 0); no reply is sent.
//
// A Progress carries the job's answer, which is always checked; a
// completion is taken only on a connection that has shown that job's
// answer, so no other local process can end or fail another session's job.
// Shutdown is refused: no shutdown key is configured, and with the empty
// one anybody could stop the server.

#include "database/protocol.h"
#include "general/catalogue.h"

namespace KorvadProtocol {

class Process;

KORVA_CATALOGUE(String_Unknown_Sub_Process_Notify, 4620, "Unknown sub process notify");

// Null, or an error text that ends the reporting connection.
const char* serverProcessNotifyPacket(dbp_packet* request, Process* session);

}  // namespace KorvadProtocol

#endif
