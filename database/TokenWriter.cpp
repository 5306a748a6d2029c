// Token stream writer class over the current stream.
#include "database/TokenWriter.h"

#include <climits>

#include "database/DBFILE.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "generic/Message.h"

TokenWriter::TokenWriter() {}

// Sets the starting indent only; there is no stream, so close() returns null.
TokenWriter::TokenWriter(int startIndent) : indent(startIndent) {}

TokenWriter::TokenWriter(std::string& text, DBFILE* file)
    : closeOnDestroy(true),
      open(true),
      name(Str_Save_Ex(nullptr, CAT(String_TokenWriter_Memory_Buffer)))
{
    // The caller's text must outlive the writer, because it is completed by the close, which may
    // come as late as the destructor.
    openFailure = db_ftoken_init(nullptr, nullptr, name, file, text, 0, 1);
    stream = token_current();
}

TokenWriter::TokenWriter(const char* path, bool closeOnDestroyFlag)
    : closeOnDestroy(closeOnDestroyFlag), name(Str_Save_Ex(nullptr, path))
{
    DBFILE* file = nullptr;
    KorvadProtocol::DBFILE* handle = nullptr;
    openFailure = db_sys_file_open(path, SWrite, &handle);
    if (openFailure == nullptr) {
        file = handle;
        // Set before the stream is started, so that a failure there is still followed by a close;
        // if the path could not be opened, it stays false.
        open = true;
        openFailure = db_ftoken_init(nullptr, nullptr, name, file, 0);
        stream = token_current();
    }
}

TokenWriter::TokenWriter(DBFILE* file, const char* streamName, bool closeOnDestroyFlag)
    : closeOnDestroy(closeOnDestroyFlag), open(true), name(Str_Save_Ex(nullptr, streamName))
{
    openFailure = db_ftoken_init(nullptr, nullptr, name, file, 0);
    stream = token_current();
}

TokenWriter::TokenWriter(DBFILE* file, const std::string& streamName, bool closeOnDestroyFlag)
    : TokenWriter(file, streamName.c_str(), closeOnDestroyFlag)
{}

TokenWriter::~TokenWriter()
{
    // A writer built without closeOnDestroy must be closed by its owner, who also gets the failure
    // text that is dropped here.
    if (closeOnDestroy && open) {
        try {
            close();
        } catch (...) {}
    }
    Str_Delete_Ex(nullptr, name);
}

// The argument type picks the meaning: write("abc") starts a record named abc, while
// write(std::string("abc")) writes a string value.
void TokenWriter::write(const char* recordName) { put_token(indent, recordName); }

void TokenWriter::writeLn(const char* recordName)
{
    put_token(indent, recordName);
    end_line();
}

// Only a pointer is passed on, without a length; writeText is the call that hands over the size as
// well.
void TokenWriter::write(const std::string& value) { put_string(value.c_str()); }

void TokenWriter::writeLn(const std::string& value)
{
    put_string(value.c_str());
    end_line();
}

void TokenWriter::writeLn() { end_line(); }

void TokenWriter::write(int value) { put_integer(value); }

void TokenWriter::writeInteger(int value) { put_integer(value); }

void TokenWriter::writeLn(int value)
{
    put_integer(value);
    end_line();
}

void TokenWriter::writeIntegerLn(const char* fieldName, int value)
{
    put_token_integer(indent, fieldName, value);
    end_line();
}

void TokenWriter::writeLongLn(const char* fieldName, long long value)
{
    put_token_long(indent, fieldName, value);
    end_line();
}

void TokenWriter::writeBoolLn(const char* fieldName, bool value)
{
    // Stored as 1 or 0, which TokenReader::readBool turns back by testing for non-zero.
    put_token_integer(indent, fieldName, value ? 1 : 0);
    end_line();
}

void TokenWriter::writeRealLn(const char* fieldName, float value)
{
    put_token_real(indent, fieldName, value);
    end_line();
}

void TokenWriter::writeStringLn(const char* fieldName, const std::string& value)
{
    put_token_string(indent, fieldName, value.c_str());
    end_line();
}

void TokenWriter::writeText(const std::string& text)
{
    size_t length = text.size();
    // The stream call takes an int length. A text 5 bytes longer than INT_MAX is logged and
    // written without its last 5 bytes, and the cut itself does not throw.
    if (length > static_cast<size_t>(INT_MAX)) {
        vrn_assert_fn(CAT(String_TokenWriter_Text_Too_Long), __FILE__, __LINE__);
        length = INT_MAX;
    }
    put_text(text.data(), static_cast<int>(length));
    // The stream keeps its error state, so the failure thrown here may stem from an earlier write.
    if (const char* failure = token_write_failed()) {
        throw FacilityMessage<1000>(failure, 3);
    }
}

void TokenWriter::writeEndToken() { end_token(indent); }

void TokenWriter::writeEndTokenWithoutIndent() { end_token(0); }

void TokenWriter::addIndent() { ++indent; }

void TokenWriter::removeIndent()
{
    // Checked before the decrement, so a refused call leaves the indent as it was.
    if (indent <= 0) {
        throw FacilityMessage<1000>(CAT(String_TokenWriter_Bad_Indent), 2);
    }
    --indent;
}

// Asks the current stream, so the answer concerns this writer only while its own stream is the
// current one.
const char* TokenWriter::writeFailed() const { return token_write_failed(); }

const char* TokenWriter::getErrorStatus() const { return openFailure; }

const char* TokenWriter::close()
{
    if (!open) {
        return nullptr;
    }
    // Cleared first, so that a repeated close, or the destructor after a failed one, does not
    // close the stream twice.
    open = false;
    return token_close_own(stream);
}

void TokenWriter::deleter(TokenWriter* writer)
{
    if (writer != nullptr) {
        // Closes whatever closeOnDestroy says, and drops the failure text; call close() directly
        // when the result matters.
        writer->close();
        delete writer;
    }
}

TokenWriter::Helper::Helper(TokenWriter& w, const char* recordName) : writer(w)
{
    // The name goes out before the indent rises: with indent 2 the record starts at 2 and its
    // contents stand at 3.
    writer.write(recordName);
    writer.addIndent();
}

TokenWriter::Helper::~Helper()
{
    try {
        // Written before the indent is lowered, so the end token lines up with the contents, at 3
        // in a record that starts at 2.
        writer.writeEndToken();
        writer.removeIndent();
    } catch (...) {
        // Logged instead of thrown, since the destructor may already be running during unwinding.
        vrn_assert_fn(CAT(String_Token_Lost_Exception), __FILE__, __LINE__);
    }
}
