#ifndef KORVA_DATABASE_INITIALISERELATIONALSTORECOMMAND_H
#define KORVA_DATABASE_INITIALISERELATIONALSTORECOMMAND_H
// Commands with a single value for a result: "IRS" checks the store's
// schema version against the client's and creates the schema when the
// store has none; SystemCommand runs a fixed SQL text for the server's own
// use.  Their tokeniser copies the first column into the command's own
// text, so a failure reaches the client as a failure reply.

#include <string>

#include "database/Command.h"
#include "database/ResultTokeniser.h"

namespace relationaldb {

KORVA_CATALOGUE(String_Schema_Version_Differs__s_s, 5050,
                "The relational store holds schema version '%s', not '%s'");
KORVA_CATALOGUE(String_Not_Supported, 5051, "Not supported");

class CopyScalarResult : public ResultTokeniser {
public:
    using ResultTokeniser::ResultTokeniser;
    void initTokeniser() override {}
    void closeTokeniser() override {}
    // The row's first column (NULL: empty) replaces the target text.
    Message tokenise(int n, char** values, char** names) override;
};

class SystemCommand : public Command {
public:
    explicit SystemCommand(const std::string& sql);
    void setSql(const std::string& text) { sql = text; }
    std::string& getBuffer() const { return buffer; }

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;  // throws
    Message executeSql(Query* query) const override;
    Message executeSproc(StoredProcedureQuery* query) const override;  // throws
    ResultTokeniser* createTokeniser(std::string& result) const override;

private:
    std::string sql;
    mutable std::string buffer;
};

class InitialiseRelationalStoreCommand : public Command {
public:
    // Reads DataVersion and VerifyOnly (strictly); failures are thrown.
    explicit InitialiseRelationalStoreCommand(std::unique_ptr<GenericReader>& reader);
    InitialiseRelationalStoreCommand(const std::string& dataVersion, bool verifyOnly);

    void toToken(std::unique_ptr<GenericWriter>& writer) const override;
    Message executeSql(Query* query) const override;
    Message executeSproc(StoredProcedureQuery* query) const override;
    ResultTokeniser* createTokeniser(std::string& result) const override;

    const std::string& getDataVersion() const { return dataVersion; }
    bool getVerifyOnly() const { return verifyOnly; }

private:
    mutable std::string storedVersion;
    std::string dataVersion;
    bool verifyOnly = false;
};

}  // namespace relationaldb

#endif
