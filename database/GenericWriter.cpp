/*
 * Forwards record and field writes to the one TokenWriter it owns. Output order is call order, so
 * fields belong to a record when written while its Helper is held.
 */
#include "database/GenericWriter.h"

GenericWriter::GenericWriter(std::unique_ptr<TokenWriter> writer) : token(std::move(writer)) {}

GenericWriter::~GenericWriter() = default;

std::unique_ptr<GenericWriter> GenericWriter::createTokenWriter(std::string& text)
{
    return std::make_unique<GenericWriter>(std::make_unique<TokenWriter>(text));
}

std::unique_ptr<GenericWriter::Helper> GenericWriter::write(const char* name)
{
    // Releasing the Helper writes through this token, so it must go before the writer does.
    return std::make_unique<Helper>(*token, name);
}

void GenericWriter::writeString(const char* name, const std::string& value)
{
    token->writeStringLn(name, value);
}

void GenericWriter::writeInteger(const char* name, int value)
{
    token->writeIntegerLn(name, value);
}

void GenericWriter::writeLong(const char* name, long long value)
{
    token->writeLongLn(name, value);
}
