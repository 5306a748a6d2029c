/*
 * Runs single-value SQL and keeps the answer in the command itself: createTokeniser binds a
 * CopyScalarResult to a mutable member, and a row's first column lands there while the query runs.
 * The initialise command then compares that text with the client's version and either accepts the
 * store, reports a difference or has the schema created.
 */
#include "database/InitialiseRelationalStoreCommand.h"

#include <cstdio>
#include <vector>

#include "database/DiscussionSerializer.h"
#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "database/Query.h"
#include "database/SQLiteDatabase.h"
#include "database/tokens.h"
#include "general/debug.h"

namespace relationaldb {

Message CopyScalarResult::tokenise(int n, char** values, char**)
{
    // With several rows the last one wins; with no row this is not called and the target keeps its
    // former text.
    result = n > 0 && values[0] ? values[0] : "";
    return Message();
}

SystemCommand::SystemCommand(const std::string& text) : sql(text) {}

void SystemCommand::toToken(std::unique_ptr<GenericWriter>&) const
{
    throw Message(String_Not_Supported.text, 0, 0);
}

Message SystemCommand::executeSql(Query* query) const { return query->executeSql(sql); }

Message SystemCommand::executeSproc(StoredProcedureQuery*) const
{
    throw Message(String_Not_Supported.text, 0, 0);
}

ResultTokeniser* SystemCommand::createTokeniser(std::string&) const
{
    // The result parameter is ignored; the value is read afterwards through getBuffer.
    return new CopyScalarResult(buffer);
}

InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand(
    std::unique_ptr<GenericReader>& reader)
{
    // DataVersion comes before VerifyOnly, the order in which toToken writes them.
    dataVersion = reader->expectString(T_DataVersion);
    verifyOnly = reader->expectInteger(T_VerifyOnly) != 0;
}

InitialiseRelationalStoreCommand::InitialiseRelationalStoreCommand(const std::string& version,
                                                                   bool verify)
    : dataVersion(version), verifyOnly(verify)
{}

void InitialiseRelationalStoreCommand::toToken(std::unique_ptr<GenericWriter>& writer) const
{
    // Held until the function returns, so that the end token follows both fields.
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_InitialiseRelationalStore);
    writer->writeString(T_DataVersion, dataVersion);
    writer->writeInteger(T_VerifyOnly, verifyOnly ? 1 : 0);
}

Message InitialiseRelationalStoreCommand::executeSql(Query* query) const
{
    const std::string noConfiguration = "no such table: " + discussion::TABLE_CONFIG;
    try {
        // A query without rows leaves this text alone, so a version from an earlier run must not
        // remain to be compared.
        storedVersion.clear();
        Message status = query->executeSql("SELECT " + discussion::CFG_FIELD_SCHEMAVERSION +
                                           " FROM " + discussion::TABLE_CONFIG + ";");
        if (status.success()) {
            if (storedVersion == dataVersion) return status;
            // Another version, or none recorded: never touched, whatever
            // VerifyOnly says.
            std::vector<char> text(storedVersion.size() + dataVersion.size() + 200);
            // The 200 extra bytes are for the message's fixed words and the terminator; snprintf
            // cuts a longer text instead of overrunning.
            std::snprintf(text.data(), text.size(), String_Schema_Version_Differs__s_s.text,
                          storedVersion.c_str(), dataVersion.c_str());
            return Message(text.data(), 0, 0);
        }
        // Creation needs a failure with exactly one entry whose text is the missing-table message.
        // Other failures, such as a locked database, go back unchanged, as does a missing table
        // under VerifyOnly.
        if (status.getEntryCount() != 1 || status.getEntryText(-1) != noConfiguration || verifyOnly)
            return status;
        return SQLiteDatabase::instance()->createSchema(*query, dataVersion);
    } catch (const Message& raised) {
        // A thrown Message becomes an ordinary failure result; other exception types pass through.
        return raised;
    }
}

Message InitialiseRelationalStoreCommand::executeSproc(StoredProcedureQuery*) const
{
    vrn_assert_fn("!NLS_(\"SPROCs not supported by this command\")",
                  "../database/InitialiseRelationalStoreCommand", 153);
    return Message();
}

ResultTokeniser* InitialiseRelationalStoreCommand::createTokeniser(std::string&) const
{
    return new CopyScalarResult(storedVersion);
}

}  // namespace relationaldb
