#ifndef KORVA_SERVER_SERVERINDEX_H
#define KORVA_SERVER_SERVERINDEX_H
// Requests of class 'I' (Index) over the index files of the storage layer:
//
//   'C' Create  0 S directory, 1 S index, 2 S name      -> 0 S number text
//                                                          ("" when present)
//   'D' Delete  0 S directory, 1 S index, 2 S data-file prefix (blank: none),
//               3... S names                            -> no arguments
//   'G' Get     0 S directory, 1 S index, 2 S name, 3 S number text (one of
//               the two empty)                          -> 0 S text found
//   'L' List    0 S directory, 1 S index, 2 I mode      -> S texts
//               (mode 1 numbers, 2 pairs number and name, else names)
//   'R' Rename  0 S directory, 1 S index, 2 S old, 3 S new -> no arguments
//
// The directory is relative to the data directory (empty: the data
// directory itself) and goes through serv_client_path; the index name and
// the data-file prefix must be plain names without a separator.  A refused
// path or name and a failing index operation are operation errors; a wrong
// argument count or kind, an empty name that must be given and an unknown
// type letter end the session ("database protocol error").
//
// Catalogue ids: 4870-4899.

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Bad_Index_File_Name, 4870,
                "invalid index name: it must be a plain file name");
KORVA_CATALOGUE(String_Bad_Data_File_Prefix, 4871,
                "invalid data file prefix: it must not hold a path separator");

// Handler of class 'I'.  Null, or an error text that ends the session.
const char* serverProcessIndexPacket(dbp_packet* request, Process* session);

}  // namespace KorvadProtocol

#endif
