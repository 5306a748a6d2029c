#ifndef KORVA_DATABASE_TOKENWRITER_H
#define KORVA_DATABASE_TOKENWRITER_H
// Class interface for writing a token stream (see tokens.h) over a memory
// text, a path or an open data file.  A writer does not hold its stream: it
// relies on its stream being the current one, so writers (and readers) are
// closed strictly in the reverse order of opening.
//
// Stream failures set the stream's error state; they are not thrown, except
// after writeText and for a bad indent (FacilityMessage<1000>).  close()
// returns the stream's failure text.

#include <string>

#include "general/catalogue.h"

class DBFILE;
struct token_data;

KORVA_CATALOGUE(String_TokenWriter_Memory_Buffer, 3430, "Memory Buffer");
KORVA_CATALOGUE(String_TokenWriter_Bad_Indent, 3431, "Bad indent when writing to token file");
KORVA_CATALOGUE(String_TokenWriter_Text_Too_Long, 3432, "TokenWriter: text length > INT_MAX");
KORVA_CATALOGUE(String_Token_Lost_Exception, 3433, "Warning: lost exception");

class ITokenWriter {
public:
    virtual void writeStringLn(const char* name, const std::string& value) = 0;
    virtual ~ITokenWriter() = default;
};

class TokenWriter : public ITokenWriter {
public:
    TokenWriter();                     // nothing open
    explicit TokenWriter(int indent);  // nothing open
    // Memory writer named "Memory Buffer"; closes on destroy, which leaves the
    // whole stream text in `text`.  Never compressed.
    explicit TokenWriter(std::string& text, DBFILE* file = nullptr);
    // Opens the exact path for writing; when that fails the writer is not
    // open and getErrorStatus() gives the open's failure text.
    TokenWriter(const char* path, bool closeOnDestroy);
    // Over an open data file; closing the writer closes the file.
    TokenWriter(DBFILE* file, const char* name, bool closeOnDestroy);
    TokenWriter(DBFILE* file, const std::string& name, bool closeOnDestroy);
    ~TokenWriter() override;  // never throws

    TokenWriter(const TokenWriter&) = delete;
    TokenWriter& operator=(const TokenWriter&) = delete;

    void write(const char* name);            // record start at the current indent
    void writeLn(const char* name);          // the same and a line feed
    void write(const std::string& value);    // string value
    void writeLn(const std::string& value);  // the same and a line feed
    void writeLn();                          // a line feed
    void write(int value);                   // integer value
    void writeInteger(int value);
    void writeLn(int value);
    // Fields at the current indent, each followed by a line feed.
    void writeIntegerLn(const char* name, int value);
    void writeLongLn(const char* name, long long value);  // a 64-bit integer field
    void writeBoolLn(const char* name, bool value);       // 0 or 1
    void writeRealLn(const char* name, float value);
    void writeStringLn(const char* name, const std::string& value) override;
    // Text value; throws FacilityMessage<1000> (error 3) with the stream's
    // failure text when the stream has failed afterwards.
    void writeText(const std::string& text);
    void writeEndToken();               // at the current indent
    void writeEndTokenWithoutIndent();  // at indent 0
    void addIndent();
    // At indent 0 throws FacilityMessage<1000> "Bad indent when writing to
    // token file" (error 2).
    void removeIndent();

    const char* writeFailed() const;     // token_write_failed()
    const char* getErrorStatus() const;  // the open failure text
    bool isOpen() const { return open; }
    int getIndent() const { return indent; }
    const char* close();                       // when open: token_close(); else null
    static void deleter(TokenWriter* writer);  // close, destroy

    // One record: the constructor writes its start and raises the indent;
    // the destructor writes the end token and lowers it again (never throws).
    class Helper {
    public:
        Helper(TokenWriter& writer, const char* name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        TokenWriter& writer;
    };

private:
    const char* openFailure = nullptr;
    int indent = 0;
    bool closeOnDestroy = false;
    bool open = false;
    char* name = nullptr;                // pooled
    const token_data* stream = nullptr;  // to close only our own stream
};

#endif
