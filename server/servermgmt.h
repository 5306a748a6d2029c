#ifndef KORVA_SERVER_SERVERMGMT_H
#define KORVA_SERVER_SERVERMGMT_H
// Requests of class 'M' (Management), sent by korvactl:
//
//   'A' Authorize        0 S password                 anyone
//   'B' ServerLogging    0 I level, 1 S, 2 S          admin (error)
//   'C' Connections      -> one S per session          anyone
//   'U' Users            -> one S per session          admin (error)
//   'L' Locks            -> one S per named lock       admin (error)
//   'P' Password         0 S new password             admin (error)
//   'K' KillServer                                    admin (error)
//   'T' KillProcess      0 I connection id            admin (error)
//   'X' Unlock           0 I connection id, 1 S lock  admin (error)
//   'E' dcnEnabled / 'Y' ernEnabled      0 I flag     admin (fatal)
//   'R' dcnBrokerUri / 'M' dcnChannelName 0 S text    admin (fatal)
//   'F' / 'G' user / group filter limit  0 I >= 1     admin (fatal)
//   'I' / 'N' DCN / ERN summary   -> 0 S text         admin (fatal)
//   'Q' DCN initialise            -> 0 I now sending  admin (fatal)
//
// "admin" means sessionIsAdministrator (serveradmin.h): authorised, or no
// password is set.  A session refused by Authorize while the password
// record is a legacy one gets "Legacy-encryption password needs reset"
// before anything else.  Any other letter ends the session unanswered.
//
// Passwords are checked against the HMAC-SHA1 digest of the password
// record and, when the environment names the key in
// KORVA_LEGACY_PASSWORD_KEY, against the legacy enciphered form; without
// that variable the legacy form never matches.
//
// Catalogue ids: 4920-4949.

#include "database/protocol.h"
#include "general/catalogue.h"
#include "server/korvad.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Legacy_Password_Needs_Reset, 4920, "Legacy-encryption password needs reset");
KORVA_CATALOGUE(String_Invalid_Password, 4921, "Invalid password");
KORVA_CATALOGUE(String_Dcn_Init_Disabled, 4922,
                "You cannot initialise Data Change Notifications if they are disabled.");
KORVA_CATALOGUE(String_Dcn_Init_Enabled, 4923,
                "You cannot initialise Data Change Notifications if they are already enabled.");
KORVA_CATALOGUE(String_Unlock_Transaction_Hold, 4924,
                "The lock is held by an open transaction of that session and cannot be "
                "released");

// The environment variable that holds the legacy password key.
extern const char* const legacyPasswordKeyVariable;  // "KORVA_LEGACY_PASSWORD_KEY"

// Handler of class 'M'.  Null, or an error text that ends the session.
const char* serverProcessMgmtPacket(dbp_packet* request, Process* session);

}  // namespace KorvadProtocol

#endif
