#ifndef KORVA_DATABASE_COMMAND_H
#define KORVA_DATABASE_COMMAND_H
// Relational commands: parsed from a client's token text, run as SQL
// through a Query, their rows written by the tokeniser they make.  Commands
// are immutable once made.  Catalogue ids 5000-5999.

#include <memory>
#include <string>

#include "general/catalogue.h"
#include "generic/Message.h"

class GenericReader;
class GenericWriter;

namespace relationaldb {

class Query;
class StoredProcedureQuery;
class ResultTokeniser;
class Statement;

KORVA_CATALOGUE(Error_Sprocs_Not_Supported, 5000,
                "This command does not support Stored Procedures");
KORVA_CATALOGUE(Error_UnrecognisedStatementToken, 5001,
                "The token is not valid within a statement");
KORVA_CATALOGUE(Error_UnrecognisedCommandToken, 5002, "The token is not valid command");
KORVA_CATALOGUE(String_Statement_Too_Deep__d, 5003,
                "The token is not valid within a statement: statements nest at most %d levels "
                "deep");

// Deepest statement tree a request may hold.
constexpr int MAX_STATEMENT_DEPTH = 64;

class Command {
public:
    virtual ~Command();
    virtual void toToken(std::unique_ptr<GenericWriter>& writer) const = 0;
    virtual Message executeSql(Query* query) const = 0;
    virtual Message executeSproc(StoredProcedureQuery* query) const = 0;
    // A new tokeniser (owned by the caller) writing into result.
    virtual ResultTokeniser* createTokeniser(std::string& result) const = 0;
    virtual Message authorise() const;
    virtual Message preInvoke(bool& goOn) const;
    // Whether the command only reads the store: it then runs on a reader
    // connection, beside other readers, and may begin no transaction.
    virtual bool readsOnly() const { return false; }

    // The value as an SQL string literal: in single quotes, every single
    // quote doubled.  The only way a client value enters SQL.
    static std::string safeSql(const std::string& value);
};

// A command whose rows are selected by a statement tree.
class DynamicCommand : public Command {
public:
    explicit DynamicCommand(Statement* statement);  // taken over
    DynamicCommand();
    // Reads one statement tree; a failure is thrown as a Message.
    explicit DynamicCommand(std::unique_ptr<GenericReader>& reader);
    ~DynamicCommand() override;

    // The statement's tokens; no record of its own.
    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    // "WHERE " and the statement's SQL, or empty when that is empty.
    virtual std::string toSql() const;

    // One node and its operands; depth is the node's level (1 for a root).
    static Statement* getStatement(std::unique_ptr<GenericReader>& reader, int depth = 1);
    static void getTwoStatements(Statement*& left, Statement*& right,
                                 std::unique_ptr<GenericReader>& reader, int depth = 1);
    static void getOneStatement(Statement*& operand, std::unique_ptr<GenericReader>& reader,
                                int depth = 1);

    const Statement* getRoot() const { return statement.get(); }

protected:
    // The record of a dynamic command: its tag around the statement.
    void writeRecord(const char* tag, std::unique_ptr<GenericWriter>& writer) const;

    std::unique_ptr<Statement> statement;
};

}  // namespace relationaldb

#endif
