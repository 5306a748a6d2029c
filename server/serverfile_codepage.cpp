// Codepage conversion of file names.
#include "server/serverfile_codepage.h"

#include "server/protoper.h"

namespace KorvadProtocol {

CodepageState& codepageState()
{
    static CodepageState state;
    return state;
}

int listCodepageNames(CodepageTable&, CodepageDirectories&, const char*, int& listed)
{
    return listed;
}

const char* planDirectoryRenames(const std::string&, const std::list<std::string>&,
                                 const CodepageTable&, const std::vector<std::string>&,
                                 std::vector<std::pair<std::string, std::string>>& steps)
{
    steps.clear();
    return nullptr;
}

const char* renameFiles(CodepageTable&, CodepageDirectories&, Process*) { return nullptr; }

const char* serverProcessCodepagePacket(dbp_packet* request, Process* session)
{
    return serverReturnPacket(nullptr, request->packetClass, request->packetType,
                              String_Protocol_Error.text, nullptr, 0, session);
}

} // namespace KorvadProtocol
