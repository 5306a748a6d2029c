#ifndef KORVA_TESTS_DATABASE_DCN_REQUEST_H
#define KORVA_TESTS_DATABASE_DCN_REQUEST_H
// The token text of a notification request as a client attaches it to a
// commit: DcnMessages, then container and module-save items.

#include <string>
#include <vector>

#include "database/TokenWriter.h"
#include "database/tokens.h"

namespace korvatest {

// One item: kind "C" (container) or "M" (module save; absnos is its text).
struct DcnItem {
    const char* kind;
    std::string directory, uri, absnos;
};

inline std::string dcnRequestText(const std::vector<DcnItem>& items)
{
    std::string text;
    {
        TokenWriter writer(text);
        writer.writeLn(T_DcnMessages);
        for (const DcnItem& item : items) {
            TokenWriter::Helper record(writer,
                                       *item.kind == 'C' ? T_DcnContainer : T_DcnModuleSave);
            writer.writeStringLn(T_Directory, item.directory);
            writer.writeStringLn(T_Uri, item.uri);
            if (*item.kind == 'M') writer.writeStringLn(T_DcnAbsnos, item.absnos);
        }
    }
    return text;
}

}  // namespace korvatest

#endif
