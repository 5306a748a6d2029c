// File directory and name requests.
#include "server/serverfile_dir.h"

namespace KorvadProtocol {

const char* serverProcessFileDirPacket(dbp_packet*, Process*, bool* handled)
{
    *handled = false;
    return nullptr;
}

int findDataDirectories(const char*, std::list<std::string>&, int) { return 0; }

} // namespace KorvadProtocol
