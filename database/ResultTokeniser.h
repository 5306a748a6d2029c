#ifndef KORVA_DATABASE_RESULTTOKENISER_H
#define KORVA_DATABASE_RESULTTOKENISER_H
// Result tokenisers turn the rows of a relational command into token
// records in their query's result text; a failure becomes the one "Error"
// record a client reads instead of rows.  Serializer holds the field
// helpers that move values between records and a value map (column name to
// text; an SQL NULL has no entry).

#include <map>
#include <memory>
#include <string>

#include "database/GenericReader.h"
#include "database/GenericWriter.h"
#include "general/catalogue.h"
#include "generic/Message.h"

namespace relationaldb {

KORVA_CATALOGUE(String_Value_Not_Found, 5020, "Value not found for token: ");

// Pseudo-columns of an error result.
inline const std::string COMMAND_ERRORCODE = "CmdErrorCode";
inline const std::string COMMAND_ERRORSTRING = "CmdErrorString";

typedef std::map<std::string, std::string> ValueMap;

class ResultTokeniser {
public:
    explicit ResultTokeniser(std::string& result);
    virtual ~ResultTokeniser();  // completes a writer still open
    ResultTokeniser(const ResultTokeniser&) = delete;
    ResultTokeniser& operator=(const ResultTokeniser&) = delete;

    // Opens a memory writer over the result text (a new stream, appended)
    // unless one is open.
    virtual void initTokeniser();
    // Completes and drops the writer, if any.
    virtual void closeTokeniser();
    // One row: n values (null for an SQL NULL) and their column names.
    virtual Message tokenise(int n, char** values, char** names) = 0;
    // Replaces everything written by one stream holding one "Error" record;
    // without an open writer a failure (801, error 6) carrying the text.
    virtual Message tokeniseError(const Message& error);

    bool isOpen() const { return writer != nullptr; }

protected:
    void writeString(const char* name, const char* value);
    void writeInteger(const char* name, int value);
    void write(const char* name);  // an empty record

    std::string& result;
    std::unique_ptr<GenericWriter> writer;
};

class Serializer {
public:
    static void readString(const char* field, std::unique_ptr<GenericReader>& reader,
                           const std::string& column, ValueMap& values);
    static void readInteger(const char* field, std::unique_ptr<GenericReader>& reader,
                            const std::string& column, ValueMap& values);
    // A 64-bit integer field (time values).
    static void readLong(const char* field, std::unique_ptr<GenericReader>& reader,
                         const std::string& column, ValueMap& values);
    // A missing entry writes nothing and is reported as an assertion.
    static void writeString(const char* field, std::unique_ptr<GenericWriter>& writer,
                            const std::string& column, const ValueMap& values);
    // The entry's leading decimal number, clamped to the signed 32-bit range.
    static void writeInteger(const char* field, std::unique_ptr<GenericWriter>& writer,
                             const std::string& column, const ValueMap& values);
    // The same without the 32-bit clamp (time values).
    static void writeLong(const char* field, std::unique_ptr<GenericWriter>& writer,
                          const std::string& column, const ValueMap& values);
    static std::string toString(int value);
    // Leading blanks and a sign, digits up to the first other character;
    // no digits give 0; beyond 64 bits clamps.
    static long long leadingInteger(const std::string& text);
    static int clampToInt(long long value);
};

class ErrorSerializer {
public:
    static void save(std::unique_ptr<GenericWriter>& writer, const ValueMap& values);
    static void load(std::unique_ptr<GenericReader>& reader, ValueMap& values);
};

}  // namespace relationaldb

#endif
