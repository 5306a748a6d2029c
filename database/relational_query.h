#ifndef KORVA_DATABASE_RELATIONAL_QUERY_H
#define KORVA_DATABASE_RELATIONAL_QUERY_H
// What the data-file layer needs of the relational store: a query that runs
// one command and hands its result text out in chunks.  The store installs
// itself at start-up (installStore); until then a relational command cannot
// be opened and File Open reports String_No_Relational_Store.

#include <string>

#include "general/catalogue.h"

class Message;  // result of a relational operation (generic/Message.h)

namespace relationaldb {

class Command;  // a relational command parsed from token text

KORVA_CATALOGUE(String_No_Relational_Store, 3701, "the relational store is not available");

class Query {
public:
    virtual ~Query();
    // Runs the command on the first call; copies the next at most size bytes
    // of the result into buffer and sets *count; a count below size means
    // the result is exhausted.  A failure comes back as a failed Message.
    virtual Message fillBuffer(int size, char* buffer, int* count) = 0;
};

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
};

// Installs the store (not owned); null removes it.
void installStore(Store* store);
// The installed store, or null.
Store* store();

}  // namespace relationaldb

#endif
