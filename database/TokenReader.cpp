// Token stream reader class over the current stream.
#include "database/TokenReader.h"

#include <cstdlib>
#include <cstring>

#include "database/DBFILE.h"
#include "database/TokenWriter.h"  // the texts shared by reader and writer
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "generic/Message.h"

namespace {

[[noreturn]] void readFailure(const char* text, int errorNum)
{
    // Being noreturn, it lets callers such as readString go straight on to the success path after
    // the check.
    throw FacilityMessage<1001>(text, errorNum);
}

}  // namespace

TokenReader::TokenReader() {}

TokenReader::TokenReader(std::string& text, DBFILE* file)
    : closeOnDestroy(true),
      open(true),
      name(Str_Save_Ex(nullptr, CAT(String_TokenReader_Memory_Buffer)))
{
    // open is already true whatever this returns, so a failed start is still closed by the
    // destructor and shows only in getErrorStatus().
    openFailure = db_ftoken_init(nullptr, nullptr, name, file, text, 1, 1);
    // Taken right after the start, while the new stream is the current one; close() later uses it
    // to name this reader's own stream.
    stream = token_current();
}

TokenReader::TokenReader(const char* path, bool closeOnDestroyFlag)
    : closeOnDestroy(closeOnDestroyFlag), name(Str_Save_Ex(nullptr, path))
{
    KorvadProtocol::DBFILE* handle = nullptr;
    // On failure no stream is started and open stays false, which turns close() into a no-op.
    openFailure = db_sys_file_open(path, SRead, &handle);
    if (openFailure == nullptr) {
        // Set before the stream is started, so that a failure there still leads to a close.
        open = true;
        openFailure = db_ftoken_init(nullptr, nullptr, name, handle, 1);
        stream = token_current();
    }
}

TokenReader::TokenReader(DBFILE* file, const char* streamName, bool closeOnDestroyFlag)
    : closeOnDestroy(closeOnDestroyFlag), open(true), name(Str_Save_Ex(nullptr, streamName))
{
    openFailure = db_ftoken_init(nullptr, nullptr, name, file, 1);
    stream = token_current();
}

TokenReader::TokenReader(DBFILE* file, const std::string& streamName, bool closeOnDestroyFlag)
    : TokenReader(file, streamName.c_str(), closeOnDestroyFlag)
{}

TokenReader::~TokenReader()
{
    // Without closeOnDestroy the stream stays open here, and the owner has to call close() first.
    if (closeOnDestroy && open) {
        try {
            // An exception leaving a destructor would end the program, so it is swallowed.
            close();
        } catch (...) {}
    }
    Str_Delete_Ex(nullptr, name);
}

void TokenReader::expect(const char* tokenName) const
{
    if (!get_token(tokenName)) {
        readFailure(CAT(String_TokenReader_Unexpected_Token), 2);
    }
}

void TokenReader::expectEndToken() const { expect(T_EndToken); }

std::string TokenReader::readString() const
{
    std::string value;
    if (!get_string_value(value)) {
        readFailure(CAT(String_TokenReader_Failed_To_Read_String), 3);
    }
    return value;
}

// The caller owns the copy and releases it with free, not delete.
char* TokenReader::readStringToHeap() const
{
    const std::string value = readString();
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy == nullptr) {
        readFailure(CAT(String_TokenReader_Failed_To_Read_String), 3);
    }
    std::memcpy(copy, value.c_str(), value.size() + 1);
    return copy;
}

// A failed read cannot be told from a stored 12345678; readIntegerStrict can tell them apart.
int TokenReader::readInteger() const { return get_integer(); }

// The failure value 12345678 is not 0, so a failed read comes back as true.
bool TokenReader::readBool() const { return get_integer() != 0; }

int TokenReader::readIntegerStrict() const
{
    int value = 0;
    // getInteger returns null on success; its failure text is dropped in favour of error 5.
    if (getInteger(value) != nullptr) {
        readFailure(CAT(String_TokenReader_Not_A_Number), 5);
    }
    return value;
}

std::string TokenReader::readText(int& length) const
{
    std::string text;
    // A length of 0 returns before the stream is touched, so nothing is consumed.
    if (length == 0) {
        return text;
    }
    if (!get_text(length, text)) {
        readFailure(CAT(String_TokenReader_Failed_To_Read_Text), 4);
    }
    return text;
}

std::string TokenReader::readText() const
{
    int length = 0;
    // The length is read with the checking call, since readInteger would turn a bad number into a
    // length of 12345678.
    if (getInteger(length) != nullptr) {
        readFailure(CAT(String_TokenReader_Failed_To_Read_Text), 4);
    }
    return readText(length);
}

int TokenReader::expectInteger(const char* fieldName) const
{
    expect(fieldName);
    // This read does not throw on a bad value, so only the name and the end token are enforced
    // here.
    const int value = readInteger();
    expectEndToken();
    return value;
}

std::string TokenReader::expectString(const char* fieldName) const
{
    expect(fieldName);
    std::string value = readString();
    expectEndToken();
    return value;
}

std::string TokenReader::expectText(const char* fieldName) const
{
    expect(fieldName);
    std::string value = readText();
    expectEndToken();
    return value;
}

bool TokenReader::is(const char* tokenName) const { return is_token(tokenName); }

void TokenReader::skip() const { skip_token(); }

bool TokenReader::eof() const { return got_eof(); }

int TokenReader::getDataFormatVersion() const { return token_getDataFormatVersion(); }

int TokenReader::getCurrentTokenStreamFormatVersion() const
{
    return token_getCurrentTokenStreamFormatVersion();
}

const char* TokenReader::getErrorStatus() const { return openFailure; }

const char* TokenReader::close()
{
    if (!open) {
        return nullptr;
    }
    // Cleared before the close, so a second call, or the destructor after a close that threw, does
    // nothing. The failure text is therefore returned once only.
    open = false;
    return token_close_own(stream);
}

void TokenReader::deleter(TokenReader* reader)
{
    if (reader != nullptr) {
        // Closes even when closeOnDestroy is false; the destructor then finds open cleared.
        reader->close();
        delete reader;
    }
}

TokenReader::Helper::Helper(const TokenReader& r, const char* recordName) : reader(r)
{
    // If this throws, the helper was never built, its destructor does not run and no end token is
    // expected.
    reader.expect(recordName);
}

TokenReader::Helper::~Helper()
{
    // The destructor may run while another exception is unwinding, where a second one would end
    // the program, so a missing end token is only logged.
    try {
        reader.expectEndToken();
    } catch (...) {
        vrn_assert_fn(CAT(String_Token_Lost_Exception), __FILE__, __LINE__);
    }
}
