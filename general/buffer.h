#ifndef KORVA_GENERAL_BUFFER_H
#define KORVA_GENERAL_BUFFER_H
// Growable NUL-terminated text buffers (BUF, BUFFER), printf-style helpers
// that append to strings, a stream-style string builder and an owned copy of
// a C text.

#include <cstdarg>
#include <deque>
#include <ostream>
#include <sstream>
#include <string>

#include "general/strings.h"

struct BUF;
typedef void (*BufOverflowFn)(BUF*, int wanted);

// A growable text buffer. The text array has capacity + 4 bytes and always
// holds a NUL at index byteLen. Without an overflow handler a BUF never grows:
// a BufCat that does not fit is cut and ends in "...".
struct BUF {
    enum CaseChangeType { ToUpper = 0, ToLower = 1 };

    int capacity;            // text bytes it may hold, terminator not counted
    BufOverflowFn overflow;  // called when an append does not fit, or null
    char* text;              // new[] capacity + 4
    int byteLen;             // text bytes in use

    char* getContent() const { return text; }
    char* getUnicodeContent() const { return text; }
    int getByteLen() const { return byteLen; }
    int getCapacity() const { return capacity; }
    int getUnicodeLength() const;            // strlen of the text
    void setByteLen(int n) { byteLen = n; }  // no terminator written
    void setChar(unsigned index, char c) { text[index] = c; }

    void cat(const char* s, bool ignored = false);
    void catBinary(const char* data, int n);
    void catRange(const BUF* src, int start, int end);
    BUF* copyBufToBuf(const BUF* src, int start, int end, int flags);
    void changeCase(CaseChangeType how);
    // Makes room for n more bytes (new capacity 3/2 of the old, or more).
    void expand(int n);
};

// Range flags of BufGetString and CopyBufToBuf.
enum {
    BUF_RANGE_ALL = 1,    // the whole text; start and end ignored
    BUF_RANGE_START = 2,  // begin at start (out of the text: nothing)
    BUF_RANGE_END = 4     // end at end inclusive, clipped to the text
};

BUF* MkBuf(int capacity);  // fixed size, no overflow handler
BUF* NewBuf();             // MkBuf(20) that grows (vExpandBuffer)
void SetBufOverFlow(BUF* b, BufOverflowFn handler);
void BufDelete(BUF* b);       // null accepted
char* BufSaveDelete(BUF* b);  // pooled copy of the text, then BufDelete
void vExpandBuffer(BUF* b, int n);

void BufCat(BUF* b, const char* text);
void BufCatChar(BUF* b, char c);
void BufCatBinary(BUF* b, const char* data, int n);
void BufVSpr(BUF* b, const char* format, va_list args);
void BufSprl(BUF* b, const char* format, ...) KORVA_PRINTF(2, 3);
void BufSpr(BUF* b, const char* format, ...) KORVA_PRINTF(2, 3);
void BufCatRange(BUF* b, const BUF* src, int start, int end);

char* BufEmpty(BUF* b);
void BufDel(BUF* b, int n);
BUF* CopyBufToBuf(BUF* dst, const BUF* src, int start, int end, int flags);
char* BufGetString(BUF* b, int start, int end, int flags);  // pooled
char BufGetChar(BUF* b, int i);
const char* BufGetTempString(const BUF* b);  // the BUF's own text, not a copy
char* BufConcatStr(BUF* b, const char* s);   // pooled
void BufUpperCase(BUF* b);
void BufLowerCase(BUF* b);

// Owns one BUF made by NewBuf.
class BUFFER {
public:
    BUFFER();
    ~BUFFER();
    BUFFER(const BUFFER&) = delete;
    BUFFER& operator=(const BUFFER&) = delete;
    BUF* getBuf() const { return buf; }
    const char* c_str() const { return buf->text; }

private:
    BUF* buf;
};

// APPEND the formatted text to out (they never replace what is there).
void StringSprl(std::string& out, const char* format, ...) KORVA_PRINTF(2, 3);
void StringSprlNLS(std::string& out, const char* format, ...) KORVA_PRINTF(2, 3);
void vStringSprl(std::string& out, const char* format, va_list args);
// A new malloc'd formatted text; the caller frees it with free().
char* StrSprl(const char* format, ...) KORVA_PRINTF(1, 2);
char* vStrSprl(const char* format, va_list args);

// Replaces every c in s by replacement (the replacement is not rescanned).
void replaceChars(std::string& s, char c, std::string replacement);

// Stream-style string builder. str() writes a NUL and returns the text, which
// stays valid until the stream is destroyed.
class StringStream {
public:
    StringStream() = default;
    StringStream(const StringStream&) = delete;
    StringStream& operator=(const StringStream&) = delete;

    StringStream& operator<<(const char* s);
    StringStream& operator<<(const std::string& s);
    StringStream& operator<<(char c);
    StringStream& operator<<(int v);
    StringStream& operator<<(unsigned int v);
    StringStream& operator<<(long v);
    StringStream& operator<<(unsigned long v);
    StringStream& operator<<(long long v);
    StringStream& operator<<(unsigned long long v);
    StringStream& operator<<(double v);
    StringStream& operator<<(std::ostream& (*manip)(std::ostream&));

    const char* str();
    std::ostream& stream() { return os; }

private:
    std::ostringstream os;
    std::deque<std::string> handedOut;  // keeps every str() result alive
};

// An owned malloc'd copy of a C text (null taken as empty).
class VrnString {
public:
    explicit VrnString(const char* s);
    explicit VrnString(const std::string& s);
    ~VrnString();
    VrnString(const VrnString&) = delete;
    VrnString& operator=(const VrnString&) = delete;

    char* c_str() const { return text; }
    operator char*() const { return text; }
    int getLength() const { return length; }

private:
    char* text;
    int length;
};

#endif
