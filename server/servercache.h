#ifndef KORVA_SERVER_SERVERCACHE_H
#define KORVA_SERVER_SERVERCACHE_H
// Requests of class 'C' (Cache): a client ends the transaction it opened
// with the cache-level count of a File Open or Stream.
//
//   'C' Close    0 I pop flag [, 1 S notification text]: commits the top
//                cache level.  The reply goes out when the commit has
//                finished: a success reply (no arguments) when it was
//                committed, an error reply with the reason when it was not
//                (lock time-out, rename failure).  While the commit waits
//                for a lock the session sleeps and no reply is sent.  A
//                notification text that is not empty is sent as a data
//                change notification only after a commit that happened.
//   'A' Abandon  0 I pop flag [, 1 S ignored]: rolls the top level back at
//                once (the new copies are deleted; with the pop flag the
//                level goes); success reply.
//
// Any other argument count or kind: "protocol argument error"; any other
// type letter: "database protocol error"; both end the session.
//
// Catalogue ids: 4750-4799.

#include "database/protocol.h"
#include "server/korvad.h"

namespace KorvadProtocol {

// Handler of class 'C'.  Null, or an error text that ends the session.
const char* serverProcessCachePacket(dbp_packet* request, Process* session);
// Hands the commits' flushes to the flush threads (at start-up).
void serverInstallCommitFlushes();

}  // namespace KorvadProtocol

#endif
