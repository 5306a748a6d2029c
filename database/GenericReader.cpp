/*
 * Forwards record and field reads to the one TokenReader it owns. The methods are const because
 * the pointer does not change, yet reading still moves the stream, so calls must follow the order
 * in which the fields were written.
 */
#include "database/GenericReader.h"

#include "database/DBFILE.h"
#include "database/TokenWriter.h"

GenericReader::GenericReader(std::unique_ptr<TokenReader> reader) : token(std::move(reader)) {}

GenericReader::~GenericReader() = default;

std::unique_ptr<GenericReader> GenericReader::createTokenReader(std::string& text)
{
    return std::make_unique<GenericReader>(std::make_unique<TokenReader>(text));
}

std::unique_ptr<GenericReader> GenericReader::createTokenReader(KorvadProtocol::DBFILE* file)
{
    // No path reaches this function, so a catalogue text fills the argument where ItemVersion
    // passes its file's path.
    return std::make_unique<GenericReader>(std::make_unique<TokenReader>(
        file, std::string(String_TokenWriter_Memory_Buffer.text), true));
}

bool GenericReader::is(const char* name) const { return token->is(name); }

void GenericReader::skip() const { token->skip(); }

std::unique_ptr<GenericReader::Helper> GenericReader::expectToken(const char* name) const
{
    // The Helper works on this reader's token stream, so it must be released before the reader is
    // destroyed.
    return std::make_unique<Helper>(*token, name);
}

std::string GenericReader::expectString(const char* name) const
{
    return token->expectString(name);
}

int GenericReader::expectInteger(const char* name) const
{
    token->expect(name);
    const int value = token->readIntegerStrict();
    token->expectEndToken();
    return value;
}

std::string GenericReader::readString() const { return token->readString(); }

int GenericReader::readInteger() const { return token->readIntegerStrict(); }
