#ifndef KORVA_DATABASE_GENERICWRITER_H
#define KORVA_DATABASE_GENERICWRITER_H
// The facade through which commands and result records are written as
// token text.  Write failures stay in the stream's error state.

#include <memory>
#include <string>

#include "database/TokenWriter.h"

class GenericWriter {
public:
    explicit GenericWriter(std::unique_ptr<TokenWriter> writer);
    // Completes the stream (header and records) in its text.
    ~GenericWriter();
    GenericWriter(const GenericWriter&) = delete;
    GenericWriter& operator=(const GenericWriter&) = delete;

    // A memory writer appending one plain stream to the text.
    static std::unique_ptr<GenericWriter> createTokenWriter(std::string& text);

    // One record: made by write, which writes its start; releasing it
    // writes the end token (a failure there is logged, never thrown).
    using Helper = TokenWriter::Helper;

    std::unique_ptr<Helper> write(const char* name);
    void writeString(const char* name, const std::string& value);
    void writeInteger(const char* name, int value);
    void writeLong(const char* name, long long value);

private:
    std::unique_ptr<TokenWriter> token;
};

#endif
