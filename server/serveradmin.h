#ifndef KORVA_SERVER_SERVERADMIN_H
#define KORVA_SERVER_SERVERADMIN_H
// Requests of class 'A' (Admin): connecting (Connect, MgmtConnect and their
// challenge forms), Reconnect, the handshake answer, Disconnect, server
// settings and client options, Broadcast and Unicast messages, the
// notification settings and the web-session lists.
//
// serverProcessAdminPacket (declared with the dispatcher in protoper.h) is
// the entry point: null, or a text that makes the loop end the session.
// The connection replies go out at once and are never cached; every other
// reply goes through serverReturnPacket and stays cached until
// acknowledged.
//
// Catalogue ids: 4500-4599.

#include "general/catalogue.h"
#include "server/protoper.h"

namespace KorvadProtocol {

KORVA_CATALOGUE(String_Protocol_Version_Mismatch, 4500,
                "Database protocol version mismatch: check that\nyour server and client are the "
                "same version.");
KORVA_CATALOGUE(String_Client_Version_Excluded, 4501,
                "The database is configured to exclude connections from this client version.");
KORVA_CATALOGUE(String_Card_Auth_Needs_Upgrade, 4502,
                "Card authentication is enabled on the server.\nTo connect to the server, you must "
                "upgrade your client to version 9.3 or later.");
KORVA_CATALOGUE(String_OS_User_Auth_Needs_Upgrade, 4503,
                "OS user authentication is enabled on the server.\nTo connect to the server, you "
                "must upgrade your client to version 9.3 or later.");
KORVA_CATALOGUE(String_Conversion_In_Progress, 4504,
                "Connection refused: Database conversion in progress.");
KORVA_CATALOGUE(String_Connection_Limit_Reached, 4505,
                "Connection refused: Maximum number of connections reached.");
KORVA_CATALOGUE(String_Reconnect_Timed_Out, 4506,
                "Attempt to reconnect failed: Connection timed out.");
KORVA_CATALOGUE(String_Only_Administrator, 4507,
                "Only an administrator can carry out this operation");
KORVA_CATALOGUE(String_Handshake_Failed, 4508, "Handshake failed");
KORVA_CATALOGUE(String_Reconnect_Busy, 4509,
                "Attempt to reconnect failed: the session is still serving a request; try again.");

// Server settings that weaken the server's checks: only an administrator
// may set or delete them (while no administrator password is set, every
// session counts as one).
bool adminOnlySetting(const char* name);
// Whether the session may change those settings: it authorised, or no
// administrator password is set.  A password record that cannot be read
// counts as set.
bool sessionIsAdministrator(const Process* session);

// The current data format: while the setting "dataFormatVersion" does not
// begin with it, only one connection at a time is admitted.
extern const char* const currentDataFormatText;  // "9"

}  // namespace KorvadProtocol

#endif
