#ifndef KORVA_DATABASE_TOKENREADER_H
#define KORVA_DATABASE_TOKENREADER_H
// Class interface for reading a token stream (see tokens.h) over a memory
// text, a path or an open data file.  A reader does not hold its stream: it
// relies on its stream being the current one, so readers (and writers) are
// closed strictly in the reverse order of opening.
//
// Failures throw FacilityMessage<1001>: "Unexpected Token" (error 2),
// "Failed to read string" (3), "Failed to read text" (4).  readInteger and
// readBool do not throw.

#include <string>

#include "general/catalogue.h"

class DBFILE;
struct token_data;

KORVA_CATALOGUE(String_TokenReader_Memory_Buffer, 3440, "Memory buffer");
KORVA_CATALOGUE(String_TokenReader_Unexpected_Token, 3441, "Unexpected Token");
KORVA_CATALOGUE(String_TokenReader_Failed_To_Read_String, 3442, "Failed to read string");
KORVA_CATALOGUE(String_TokenReader_Failed_To_Read_Text, 3443, "Failed to read text");
KORVA_CATALOGUE(String_TokenReader_Not_A_Number, 3444, "Failed to read a number");

class ITokenReader {
public:
    virtual void expect(const char* name) const = 0;
    virtual std::string readString() const = 0;
    virtual void expectEndToken() const = 0;
    virtual ~ITokenReader() = default;
};

class TokenReader : public ITokenReader {
public:
    TokenReader();  // nothing open
    // Memory reader named "Memory buffer"; reads the signature and header at
    // once.  A text shorter than the signature leaves the reader open in the
    // error state "database error": every is() is then false.
    explicit TokenReader(std::string& text, DBFILE* file = nullptr);
    // Opens the exact path for reading; when that fails the reader is not
    // open and getErrorStatus() gives the open's failure text.
    TokenReader(const char* path, bool closeOnDestroy);
    // Over an open data file; closing the reader closes the file.
    TokenReader(DBFILE* file, const std::string& name, bool closeOnDestroy);
    TokenReader(DBFILE* file, const char* name, bool closeOnDestroy);
    ~TokenReader() override;  // never throws

    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    void expect(const char* name) const override;  // consumes the name or throws
    void expectEndToken() const override;
    std::string readString() const override;  // the next string value or throws
    char* readStringToHeap() const;           // the same as a malloc copy
    int readInteger() const;                  // get_integer(): 12345678 on failure
    bool readBool() const;
    // The integer value at the current position; throws "Failed to read a
    // number" (error 5) when it is missing or not a number.  For values that
    // are stored.
    int readIntegerStrict() const;
    // A text value of the given length; readText() reads the length first.
    // Throws "Failed to read text" when no text can be read and the length
    // is not 0.
    std::string readText(int& length) const;
    std::string readText() const;
    // Whole fields: the name, the value, the end token.
    int expectInteger(const char* name) const;
    std::string expectString(const char* name) const;
    std::string expectText(const char* name) const;

    bool is(const char* name) const;  // is_token
    void skip() const;                // skip_token
    bool eof() const;                 // got_eof
    int getDataFormatVersion() const;
    int getCurrentTokenStreamFormatVersion() const;  // 8
    const char* getErrorStatus() const;              // the open failure text
    bool isOpen() const { return open; }
    const char* close();  // when open: token_close(); else null
    static void deleter(TokenReader* reader);

    // One record: the constructor expects its start (throws when missing);
    // the destructor expects its end token (never throws; a missing end token
    // is logged as "Warning: lost exception").
    class Helper {
    public:
        Helper(const TokenReader& reader, const char* name);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        const TokenReader& reader;
    };

private:
    const char* openFailure = nullptr;
    bool closeOnDestroy = false;
    bool open = false;
    char* name = nullptr;                // pooled
    const token_data* stream = nullptr;  // to close only our own stream
};

#endif
