#ifndef KORVA_SERVER_SERVERDATA_H
#define KORVA_SERVER_SERVERDATA_H
// Requests of class 'D' (Data):
//
//   'D' SendDcn          0 S notification text                  -> none
//   'L' GetLockedNumber  0 S counter base path, 1 I number, 2 I increment,
//                        3 S value token, 4 S alternative token,
//                        5-7 S header words                      -> 0 I number
//   'Q' LockQuery        0 S lock-record base path, 1 S annotation,
//                        2 S identifier (blank: none)            -> 0 I 1 or 0
//   'R' LockRequest      0 S lock-record base path, 1 S (unused),
//                        2 S user, 3 S item name, 4 I item number,
//                        5 I mode, 6 S message, 7 I notify flag  -> none
//   'T' ModuleLock       0 S named lock, 1 S lock-record base path,
//                        2-4 S header words, 5 S identifier, 6 S annotation,
//                        7 S user, 8 I item number, 9 I mode,
//                        10 I release, 11 I web-session flag
//                        -> 0 S identifier, 1 S holder user, 2 S holder
//                           host, 3 S text (a refusal by a holder arrives
//                           as a success carrying the holder)
//
// Paths are relative to the data directory and go through serv_client_path;
// a refused path is an operation error, and so is one whose records or
// counter would be one of the server's own files (settings, password
// record, server record).  GetLockedNumber commits the
// counter before it answers, so a number once handed out is never handed
// out again, whenever the server stops.
//
// Catalogue ids: 4900-4919.

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

// Handler of class 'D'.  Null, or an error text that ends the session.
const char* serverProcessDataPacket(dbp_packet* request, Process* session);

}  // namespace KorvadProtocol

#endif
