// Admin requests.
#include "server/serveradmin.h"

namespace KorvadProtocol {

const char* const currentDataFormatText = "9";

const char* serverProcessAdminPacket(dbp_packet*, Process*) { return String_Protocol_Error.text; }

} // namespace KorvadProtocol
