#ifndef KORVA_DATABASE_COMMANDFACTORY_H
#define KORVA_DATABASE_COMMANDFACTORY_H
// Turns the token text of a relational request into its command, by the
// tag of the text's first record.  Parsing failures are returned, never
// thrown.

#include <memory>
#include <string>

#include "database/relational_query.h"
#include "general/catalogue.h"
#include "generic/Message.h"

class GenericReader;

namespace relationaldb {

class Command;

KORVA_CATALOGUE(String_Request_Too_Long__d, 5070,
                "The request is longer than the limit of %d bytes");
KORVA_CATALOGUE(String_Request_Holds_Nul, 5071, "The request holds a NUL byte");

// Longest request text, also once a compressed request is inflated.
constexpr int MAX_REQUEST_BYTES = 1024 * 1024;

class CommandFactory {
public:
    // Null on success (the command in out, replacing what it held); else
    // the failure's pooled text and out unchanged.
    static const char* createCommand(std::string& text, std::unique_ptr<Command>& out);
    static Message createCommandFromTokens(std::string& text, std::unique_ptr<Command>& out);
    static Message createCommand(std::unique_ptr<GenericReader>& reader,
                                 std::unique_ptr<Command>& out);
};

// The store as the data-file layer sees it; the server installs it at
// start-up and closes it when it stops.
class RelationalStore : public Store {
public:
    static RelationalStore& instance();
    const char* createCommand(std::string& text, Command** out) override;
    Query* createQuery(const Command* command) override;
    void disposeCommand(Command* command) override;
    void close() override;
};

}  // namespace relationaldb

#endif
