#ifndef KORVA_DATABASE_RELATIONAL_QUERY_H
#define KORVA_DATABASE_RELATIONAL_QUERY_H
// What the data-file layer needs of the relational store: a query (Query.h)
// that runs one command and hands its result text out in chunks.  The store installs
// itself at start-up (installStore); until then a relational command cannot
// be opened and File Open reports String_No_Relational_Store.

#include <string>

#include "database/Query.h"
#include "general/catalogue.h"

namespace relationaldb {

class Command;  // a relational command parsed from token text

KORVA_CATALOGUE(String_No_Relational_Store, 3701, "the relational store is not available");
KORVA_CATALOGUE(String_Too_Many_Queries__d, 5080,
                "A session may have at most %d relational queries open");

// Query handles one session may hold open at once.
constexpr int MAX_OPEN_QUERIES = 16;

// The relational store as the storage layer sees it.
class Store {
public:
    virtual ~Store();
    // Parses the command text; on success *out holds the new command (the
    // caller owns it until it hands it to createQuery) and the result is
    // null, else a failure text and *out stays null.
    virtual const char* createCommand(std::string& text, Command** out) = 0;
    // A new query that owns the command; never null.
    virtual Query* createQuery(const Command* command) = 0;
    // Frees a command that never reached a query.
    virtual void disposeCommand(Command* command) = 0;
    // Gives up the store's connection (the server's orderly stop).
    virtual void close() {}
};

// Installs the store (not owned); null removes it.
void installStore(Store* store);
// The installed store, or null.
Store* store();

}  // namespace relationaldb

#endif
