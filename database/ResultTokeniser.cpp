/*
 * Writes command results as token records into a string owned by the query, and converts field
 * values between records and a map of column texts. A tokeniser has to be opened before rows are
 * written and closed to complete the stream; an error discards the rows written so far and starts
 * a fresh stream. The Serializer helpers read a field into the map or write a map entry as a
 * field, and ErrorSerializer uses them to save and load an error record.
 */
#include "database/ResultTokeniser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/tokens.h"
#include "general/debug.h"

namespace relationaldb {

ResultTokeniser::ResultTokeniser(std::string& target) : result(target) {}

ResultTokeniser::~ResultTokeniser() { writer.reset(); }

void ResultTokeniser::initTokeniser()
{
    if (!writer) writer = GenericWriter::createTokenWriter(result);
}

void ResultTokeniser::closeTokeniser()
{
    // The member is emptied before the writer is destroyed, so isOpen() is already false while the
    // stream is being completed.
    std::unique_ptr<GenericWriter> closing = std::move(writer);
    closing.reset();
}

Message ResultTokeniser::tokeniseError(const Message& error)
{
    if (!writer) return FacilityMessage<801>(error.getEntryText(-1), 6);
    // The old writer goes first, so that anything it adds on completion is wiped by the clear and
    // the new stream starts on empty text.
    writer.reset();
    result.clear();
    writer = GenericWriter::createTokenWriter(result);
    {
        // The helper stays alive across both fields, so they belong to the error record; the block
        // ends it before the method returns.
        std::unique_ptr<GenericWriter::Helper> record = writer->write(T_Error);
        writer->writeString(T_ErrorString, error.getText());
        writer->writeInteger(T_ErrorCode, error.getEntryErrorNum(-1));
    }
    return Message();
}

void ResultTokeniser::writeString(const char* name, const char* value)
{
    // An SQL NULL arrives as a null pointer and is written as empty text.
    writer->writeString(name, value ? value : "");
}

void ResultTokeniser::writeInteger(const char* name, int value)
{
    writer->writeInteger(name, value);
}

void ResultTokeniser::write(const char* name) { writer->write(name); }

// ---- Serializer ------------------------------------------------------------

void Serializer::readString(const char* field, std::unique_ptr<GenericReader>& reader,
                            const std::string& column, ValueMap& values)
{
    // The helper is held until the value has been read. An entry already in the map under this
    // column is overwritten.
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(field);
    values[column] = reader->readString();
}

void Serializer::readInteger(const char* field, std::unique_ptr<GenericReader>& reader,
                             const std::string& column, ValueMap& values)
{
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(field);
    values[column] = toString(reader->readInteger());
}

void Serializer::readLong(const char* field, std::unique_ptr<GenericReader>& reader,
                          const std::string& column, ValueMap& values)
{
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(field);
    // Read as text, because a 64-bit value may not fit what readInteger returns.
    const std::string text = reader->readString();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll alone is too lenient, so each test closes a gap: errno catches overflow, *end
    // catches "5x" and a lone "-", the length comparison catches an embedded zero byte, and the
    // first character test refuses " 5" and "+5".
    if (text.empty() || errno != 0 || *end != '\0' || text.size() != std::strlen(text.c_str()) ||
        !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        throw FacilityMessage<1001>(String_TokenReader_Not_A_Number.text, 5);
    // Stores the normal form, so "007" becomes "7".
    values[column] = std::to_string(value);
}

namespace {

const std::string* lookUp(const char* field, const std::string& column, const ValueMap& values)
{
    // A NULL column has no entry, so the null returned here makes the callers skip the field. A
    // found pointer points into the map and is valid only while that entry exists.
    ValueMap::const_iterator found = values.find(column);
    if (found != values.end()) return &found->second;
    const std::string report = std::string(String_Value_Not_Found.text) + field;
    vrn_assert_fn(report.c_str(), "database/Command", __LINE__);
    return nullptr;
}

}  // namespace

void Serializer::writeString(const char* field, std::unique_ptr<GenericWriter>& writer,
                             const std::string& column, const ValueMap& values)
{
    if (const std::string* value = lookUp(field, column, values))
        writer->writeString(field, *value);
}

void Serializer::writeInteger(const char* field, std::unique_ptr<GenericWriter>& writer,
                              const std::string& column, const ValueMap& values)
{
    if (const std::string* value = lookUp(field, column, values))
        writer->writeInteger(field, clampToInt(leadingInteger(*value)));
}

void Serializer::writeLong(const char* field, std::unique_ptr<GenericWriter>& writer,
                           const std::string& column, const ValueMap& values)
{
    if (const std::string* value = lookUp(field, column, values))
        writer->writeLong(field, leadingInteger(*value));
}

std::string Serializer::toString(int value) { return std::to_string(value); }

long long Serializer::leadingInteger(const std::string& text)
{
    size_t i = 0;
    // ASCII white space only: the locale never decides what a number is.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // The comparison uses the sign character, and the increment steps past it to the first digit.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long long magnitude = 0;
    // A negative number may be one larger in magnitude, 9223372036854775808 against
    // 9223372036854775807.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so the product cannot overflow. For a positive number at
        // 922337203685477580, a next digit 7 gives the bound 922337203685477580 and fits; a digit
        // 8 gives 922337203685477579 and clamps.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<long long>(magnitude);
    // LLONG_MIN is returned directly because its magnitude has no positive signed counterpart to
    // negate.
    return magnitude == limit ? LLONG_MIN : -static_cast<long long>(magnitude);
}

int Serializer::clampToInt(long long value)
{
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// ---- ErrorSerializer -------------------------------------------------------

void ErrorSerializer::save(std::unique_ptr<GenericWriter>& writer, const ValueMap& values)
{
    // load expects the same record with the same fields in this order, so the two methods have to
    // change together.
    std::unique_ptr<GenericWriter::Helper> record = writer->write(T_Error);
    Serializer::writeString(T_ErrorString, writer, COMMAND_ERRORSTRING, values);
    Serializer::writeInteger(T_ErrorCode, writer, COMMAND_ERRORCODE, values);
}

void ErrorSerializer::load(std::unique_ptr<GenericReader>& reader, ValueMap& values)
{
    std::unique_ptr<GenericReader::Helper> record = reader->expectToken(T_Error);
    Serializer::readString(T_ErrorString, reader, COMMAND_ERRORSTRING, values);
    Serializer::readInteger(T_ErrorCode, reader, COMMAND_ERRORCODE, values);
}

}  // namespace relationaldb
