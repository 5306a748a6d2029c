// Index requests.
#include "server/serverindex.h"

#include "server/protoper.h"

namespace KorvadProtocol {

const char* serverProcessIndexPacket(dbp_packet* request, Process* session)
{
    return serverReturnPacket(nullptr, request->packetClass, request->packetType,
                              String_Protocol_Error.text, nullptr, 0, session);
}

} // namespace KorvadProtocol
