// Growable text buffers and formatted text.
#include "general/buffer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "general/btype.h"

namespace {

// The complete formatted text, sized by a measuring vsnprintf. `args` is
// only copied, so the caller's list stays usable.
std::vector<char> formatText(const char* format, va_list args)
{
    // A null format or a formatting error yields just the terminator, so the result is never empty
    // and callers may rely on size() - 1.
    if (format == nullptr) return std::vector<char>(1, '\0');
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return std::vector<char>(1, '\0');
    // The measured length leaves out the terminator: for "hello" n is 5 and the vector gets 6
    // bytes.
    std::vector<char> out(static_cast<size_t>(n) + 1);
    va_list write;
    va_copy(write, args);
    std::vsnprintf(out.data(), out.size(), format, write);
    va_end(write);
    return out;
}

// The 4 matches the spare bytes that MkBuf and expand allocate beyond the capacity, so the whole
// allocation is covered.
bool pointsInto(const BUF* b, const char* p)
{
    return p >= b->text && p < b->text + b->capacity + 4;
}

// Selects [from, from + count) of text by the range flags; false when the
// selection is empty.
bool selectRange(const char* text, int start, int end, int flags, int& from, int& count)
{
    int len = static_cast<int>(std::strlen(text));
    if (len == 0) return false;
    int first = 0;
    int last = len - 1;
    // With "hello", start 1, end 3 and both range flags, from becomes 1 and count 3, which selects
    // "ell": end is inclusive. An end past the text is clipped, but a start outside it selects
    // nothing. With neither flag set the whole text is selected.
    if (!(flags & BUF_RANGE_ALL)) {
        if (flags & BUF_RANGE_START) {
            if (start < 0 || start >= len) return false;
            first = start;
        }
        if ((flags & BUF_RANGE_END) && end < last) last = end;
    }
    if (last < first) return false;
    from = first;
    count = last - first + 1;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- BUF

int BUF::getUnicodeLength() const { return static_cast<int>(std::strlen(text)); }

// Grows by half, and by n more if that would not leave room beyond the text plus n. With capacity
// 20 and 18 bytes used, n = 5 gives 30, while n = 15 gives 45 because 30 does not exceed 33.
void BUF::expand(int n)
{
    if (n <= 0) return;
    long long grown = (3LL * capacity) / 2;
    if (grown <= static_cast<long long>(byteLen) + n) grown += n;
    if (grown > INT_MAX - 8) throw std::bad_alloc();
    // Allocated before the old block is freed, so a failed allocation leaves the buffer as it was.
    // The copy goes by byteLen, which keeps embedded NUL bytes.
    char* bigger = new char[static_cast<size_t>(grown) + 4];
    std::memcpy(bigger, text, static_cast<size_t>(byteLen));
    bigger[byteLen] = '\0';
    delete[] text;
    text = bigger;
    capacity = static_cast<int>(grown);
}

void BUF::cat(const char* s, bool)
{
    if (s == nullptr) return;
    std::string own;
    if (pointsInto(this, s)) {  // growing would free the source
        own = s;
        s = own.c_str();
    }
    size_t sl = std::strlen(s);
    // Checked before the narrowing to int below, which could otherwise turn a huge length
    // negative.
    if (sl > static_cast<size_t>(INT_MAX - 8)) throw std::bad_alloc();
    int len = static_cast<int>(sl);
    bool handled = false;
    // Runs at most twice: if the text does not fit, the overflow handler gets one chance to make
    // room, and then the fit is tested again. Without a handler, or if it made too little room,
    // the text is cut.
    for (;;) {
        if (byteLen > capacity) return;
        if (static_cast<long long>(byteLen) + len <= capacity) {
            std::memcpy(text + byteLen, s, static_cast<size_t>(len) + 1);
            byteLen += len;
            return;
        }
        if (handled || overflow == nullptr) break;
        overflow(this, len);
        handled = true;
    }
    // Does not fit: cut so that the text fills the capacity and ends in "...".
    int room = capacity - byteLen;
    // With capacity 10, "abcdef" in the buffer and "uvwxyz" to add, room is 4: one character is
    // copied and the dots follow, giving "abcdefu...". With a room of 3 or less only that many
    // dots are written.
    if (room > 3) {
        std::memcpy(text + byteLen, s, static_cast<size_t>(room - 3));
        byteLen += room - 3;
    }
    std::memcpy(text + byteLen, "...", static_cast<size_t>(capacity - byteLen));
    byteLen = capacity;
    // This index lies just past the capacity, in the spare bytes of the allocation.
    text[capacity] = '\0';
}

// Appends exactly n bytes, including NULs, or nothing at all: unlike cat, it never cuts the data
// to fit. After a NUL has been added, byteLen counts beyond what strlen sees.
void BUF::catBinary(const char* data, int n)
{
    if (n <= 0 || data == nullptr) return;
    std::string own;
    // The handler may free the block that data points into, so the bytes are copied out first.
    if (pointsInto(this, data)) {
        own.assign(data, static_cast<size_t>(n));
        data = own.data();
    }
    if (static_cast<long long>(byteLen) + n > capacity && overflow != nullptr) overflow(this, n);
    if (static_cast<long long>(byteLen) + n > capacity) return;
    std::memcpy(text + byteLen, data, static_cast<size_t>(n));
    byteLen += n;
    text[byteLen] = '\0';
}

// Both ends are inclusive and end is clipped to the last byte. The copied piece also stops at the
// first NUL within the range.
void BUF::catRange(const BUF* src, int start, int end)
{
    if (src == nullptr || start < 0 || start >= src->byteLen || start > end) return;
    int last = end < src->byteLen - 1 ? end : src->byteLen - 1;
    // Copy first: src may be this very buffer.
    std::string piece(src->text + start,
                      strnlen(src->text + start, static_cast<size_t>(last - start + 1)));
    int len = static_cast<int>(piece.size());
    // Asks for one byte more than the test below needs, so the handler is already called when the
    // piece would exactly fill the buffer. If the handler adds no room, such an exact fit is still
    // appended.
    if (static_cast<long long>(byteLen) + len + 1 > capacity && overflow != nullptr)
        overflow(this, len + 1);
    if (static_cast<long long>(byteLen) + len > capacity) return;
    std::memcpy(text + byteLen, piece.data(), static_cast<size_t>(len));
    byteLen += len;
    text[byteLen] = '\0';
}

// Replaces the contents with the selected range. The piece is taken before the buffer is emptied,
// since src may be this buffer. A null src, an empty selection or a piece that does not fit leaves
// the buffer empty.
BUF* BUF::copyBufToBuf(const BUF* src, int start, int end, int flags)
{
    std::string piece;
    int from = 0;
    int count = 0;
    if (src != nullptr && selectRange(src->text, start, end, flags, from, count))
        piece.assign(src->text + from, static_cast<size_t>(count));
    BufEmpty(this);
    int len = static_cast<int>(piece.size());
    if (len == 0) return this;
    // This needs one byte of capacity more than the text, stricter than cat: with a fixed capacity
    // of 20, 19 characters fit but 20 do not.
    if (capacity < len + 1 && overflow != nullptr) overflow(this, len);
    if (capacity > 0 && capacity >= len + 1) {
        std::memcpy(text, piece.data(), static_cast<size_t>(len) + 1);
        byteLen = static_cast<int>(std::strlen(text));
    }
    return this;
}

// Works up to the first NUL and changes ASCII letters only, so the length stays the same.
void BUF::changeCase(CaseChangeType how)
{
    if (byteLen < 1) return;
    size_t n = std::strlen(text);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        text[i] = static_cast<char>(how == ToUpper ? vrn_towupper(c) : vrn_towlower(c));
    }
}

// ---------------------------------------------------------------- procedural interface

BUF* MkBuf(int capacity)
{
    if (capacity < 0) capacity = 0;
    BUF* b = new BUF;
    b->capacity = capacity;
    b->overflow = nullptr;
    b->text = new char[static_cast<size_t>(capacity) + 4];
    b->text[0] = '\0';
    b->byteLen = 0;
    return b;
}

// The 20 is only a starting size, as the handler set here lets the buffer grow.
BUF* NewBuf()
{
    BUF* b = MkBuf(20);
    b->overflow = vExpandBuffer;
    return b;
}

void SetBufOverFlow(BUF* b, BufOverflowFn handler)
{
    if (b != nullptr) b->overflow = handler;
}

void BufDelete(BUF* b)
{
    if (b == nullptr) return;
    delete[] b->text;
    delete b;
}

char* BufSaveDelete(BUF* b)
{
    // The text must be saved before BufDelete frees it.
    char* pooled = Str_Save_Ex(nullptr, b != nullptr ? b->text : nullptr);
    BufDelete(b);
    return pooled;
}

void vExpandBuffer(BUF* b, int n)
{
    if (b != nullptr) b->expand(n);
}

void BufCat(BUF* b, const char* text)
{
    if (b != nullptr) b->cat(text);
}

// A NUL character appends nothing, because it makes an empty string; BufCatBinary can add one.
void BufCatChar(BUF* b, char c)
{
    char one[2] = {c, '\0'};
    BufCat(b, one);
}

void BufCatBinary(BUF* b, const char* data, int n)
{
    if (b != nullptr) b->catBinary(data, n);
}

// The text is formatted completely before the buffer is touched, so the arguments may point into
// b's own text.
void BufVSpr(BUF* b, const char* format, va_list args)
{
    if (b == nullptr) return;
    std::vector<char> text = formatText(format, args);
    b->cat(text.data());
}

void BufSprl(BUF* b, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    BufVSpr(b, format, args);
    va_end(args);
}

// Formats into a temporary growable buffer first and appends the result in one step; the temporary
// is released on return.
void BufSpr(BUF* b, const char* format, ...)
{
    BUFFER temp;
    va_list args;
    va_start(args, format);
    BufVSpr(temp.getBuf(), format, args);
    va_end(args);
    BufCat(b, temp.c_str());
}

void BufCatRange(BUF* b, const BUF* src, int start, int end)
{
    if (b != nullptr) b->catRange(src, start, end);
}

// Keeps the allocation and its capacity. The returned pointer is the buffer's own text and becomes
// invalid when the buffer grows.
char* BufEmpty(BUF* b)
{
    if (b == nullptr) return nullptr;
    b->byteLen = 0;
    b->text[0] = '\0';
    return b->text;
}

// Removes the last n bytes: with n = 2, "hello" becomes "hel". An n greater than the length does
// nothing rather than emptying the buffer.
void BufDel(BUF* b, int n)
{
    if (b == nullptr || n < 0 || n > b->byteLen) return;
    b->byteLen -= n;
    b->text[b->byteLen] = '\0';
}

BUF* CopyBufToBuf(BUF* dst, const BUF* src, int start, int end, int flags)
{
    if (dst == nullptr) return nullptr;
    return dst->copyBufToBuf(src, start, end, flags);
}

// Copies the selection and leaves b unchanged. A null buffer or an empty selection gives
// Str_NullStr.
char* BufGetString(BUF* b, int start, int end, int flags)
{
    int from = 0;
    int count = 0;
    if (b == nullptr || !selectRange(b->text, start, end, flags, from, count)) return Str_NullStr;
    std::string piece(b->text + from, static_cast<size_t>(count));
    return Str_Save_Ex(nullptr, piece.c_str());
}

// Returns 0 for an index outside the text. Each call measures the text again, so a loop over a
// long buffer takes quadratic time.
char BufGetChar(BUF* b, int i)
{
    if (b == nullptr || i < 0 || static_cast<size_t>(i) >= std::strlen(b->text)) return 0;
    return b->text[i];
}

// Returns the buffer's own text, not a copy, so the pointer must not be used after b has grown or
// been deleted.
const char* BufGetTempString(const BUF* b)
{
    if (b != nullptr && b->byteLen != 0) return b->text;
    return Str_NullStr;
}

// Joins into a new string and leaves b unchanged; a null on either side counts as empty. A total
// beyond the int limit returns a null pointer.
char* BufConcatStr(BUF* b, const char* s)
{
    size_t len1 = b != nullptr ? std::strlen(b->text) : 0;
    size_t len2 = s != nullptr ? std::strlen(s) : 0;
    if (len1 + len2 == 0) return Str_NullStr;
    if (len1 + len2 > static_cast<size_t>(INT_MAX - 8)) return nullptr;
    // The count excludes the terminator: "ab" and "cde" give 5, and the NUL goes to index 5.
    char* joined = Str_AllocateLen(static_cast<int>(len1 + len2));
    if (joined == nullptr) return nullptr;
    if (len1 != 0) std::memcpy(joined, b->text, len1);
    if (len2 != 0) std::memcpy(joined + len1, s, len2);
    joined[len1 + len2] = '\0';
    return Str_Store_Ex(nullptr, joined);
}

void BufUpperCase(BUF* b)
{
    if (b != nullptr) b->changeCase(BUF::ToUpper);
}

void BufLowerCase(BUF* b)
{
    if (b != nullptr) b->changeCase(BUF::ToLower);
}

BUFFER::BUFFER() : buf(NewBuf()) {}

BUFFER::~BUFFER() { BufDelete(buf); }

// ---------------------------------------------------------------- formatted strings

void vStringSprl(std::string& out, const char* format, va_list args)
{
    std::vector<char> text = formatText(format, args);
    // Appends by length without the terminator, so a NUL produced by %c is kept, whereas BufVSpr
    // stops at it.
    out.append(text.data(), text.size() - 1);
}

void StringSprl(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vStringSprl(out, format, args);
    va_end(args);
}

// Gives the same result as StringSprl for the same arguments.
void StringSprlNLS(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vStringSprl(out, format, args);
    va_end(args);
}

// The result comes from malloc, so the caller must release it with free, not delete. A failed
// allocation throws instead of returning null.
char* vStrSprl(const char* format, va_list args)
{
    std::vector<char> text = formatText(format, args);
    char* copy = static_cast<char*>(std::malloc(text.size()));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    return copy;
}

char* StrSprl(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* result = vStrSprl(format, args);
    va_end(args);
    return result;
}

// Replaces each c that was in s. The replacement is taken by value, so changing s cannot alter it.
void replaceChars(std::string& s, char c, std::string replacement)
{
    size_t pos = 0;
    while ((pos = s.find(c, pos)) != std::string::npos) {
        s.replace(pos, 1, replacement);
        // Skips the inserted text, which may itself contain c. Replacing '-' with "--" in "a-b"
        // moves pos from 1 to 3; without this step the loop would find its own output forever.
        pos += replacement.size();
    }
}

// ---------------------------------------------------------------- StringStream

StringStream& StringStream::operator<<(const char* s)
{
    // A null adds nothing; the standard stream must not be given a null character pointer.
    if (s != nullptr) os << s;
    return *this;
}

StringStream& StringStream::operator<<(const std::string& s)
{
    // Going through c_str() ends the output at the first embedded NUL.
    os << s.c_str();
    return *this;
}

StringStream& StringStream::operator<<(char c)
{
    os << c;
    return *this;
}
StringStream& StringStream::operator<<(int v)
{
    os << v;
    return *this;
}
StringStream& StringStream::operator<<(unsigned int v)
{
    os << v;
    return *this;
}
StringStream& StringStream::operator<<(long v)
{
    os << v;
    return *this;
}
StringStream& StringStream::operator<<(unsigned long v)
{
    os << v;
    return *this;
}
StringStream& StringStream::operator<<(long long v)
{
    os << v;
    return *this;
}
StringStream& StringStream::operator<<(unsigned long long v)
{
    os << v;
    return *this;
}
StringStream& StringStream::operator<<(double v)
{
    os << v;
    return *this;
}

// Accepts manipulators such as std::endl, which are templates and need a parameter of this exact
// type to be resolved.
StringStream& StringStream::operator<<(std::ostream& (*manip)(std::ostream&))
{
    os << manip;
    return *this;
}

const char* StringStream::str()
{
    os << std::ends;
    // os.str() returns a temporary, so its text is kept in handedOut; a pointer into the temporary
    // would dangle once the statement ends.
    handedOut.push_back(os.str());
    return handedOut.back().c_str();
}

// ---------------------------------------------------------------- VrnString

namespace {
// Here n excludes the terminator, which is added. The memory comes from malloc to match the free
// in ~VrnString.
char* mallocCopy(const char* s, size_t n)
{
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}
}  // namespace

// A null is stored as an empty string, so text is never null. The length is measured from text,
// which therefore has to be declared before length in the class.
VrnString::VrnString(const char* s)
    : text(mallocCopy(s != nullptr ? s : "", s != nullptr ? std::strlen(s) : 0)),
      length(static_cast<int>(std::strlen(text)))
{}

// Keeps only the part before the first embedded NUL, so that length agrees with strlen(text).
VrnString::VrnString(const std::string& s)
    : text(mallocCopy(s.c_str(), std::strlen(s.c_str()))),
      length(static_cast<int>(std::strlen(text)))
{}

VrnString::~VrnString() { std::free(text); }
