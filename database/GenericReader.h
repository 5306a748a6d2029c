#ifndef KORVA_DATABASE_GENERICREADER_H
#define KORVA_DATABASE_GENERICREADER_H
// The facade through which relational commands are read: records (a named
// start, fields, an end) and fields (a name and a string or integer value)
// over the token stream reader.  Failures pass through unchanged as the
// reader's FacilityMessage<1001>.

#include <memory>
#include <string>

#include "database/TokenReader.h"

namespace KorvadProtocol {
class DBFILE;
}

class GenericReader {
public:
    explicit GenericReader(std::unique_ptr<TokenReader> reader);
    ~GenericReader();
    GenericReader(const GenericReader&) = delete;
    GenericReader& operator=(const GenericReader&) = delete;

    // A reader over the text in memory; the text must outlive the reader.
    static std::unique_ptr<GenericReader> createTokenReader(std::string& text);
    // A reader over an open data file, which it closes when destroyed.
    static std::unique_ptr<GenericReader> createTokenReader(KorvadProtocol::DBFILE* file);

    // One record: made by expectToken, which consumes its start; releasing
    // it consumes the end token (a missing one is logged, never thrown).
    using Helper = TokenReader::Helper;

    // Whether the next token starts a record or field of exactly that name;
    // consumes nothing.
    bool is(const char* name) const;
    void skip() const;
    std::unique_ptr<Helper> expectToken(const char* name) const;
    std::string expectString(const char* name) const;
    // Integers are read strictly: a missing or malformed number fails with
    // "Failed to read a number".
    int expectInteger(const char* name) const;
    std::string readString() const;
    int readInteger() const;

private:
    std::unique_ptr<TokenReader> token;
};

#endif
