// Text helpers around the string pool: heap texts, formatting into pooled
// texts, blank tests, escaping, case-insensitive comparison, UTF-8-safe
// bounded copy, command-line splitting and the formatted-length estimate.
#include "general/strings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "general/btype.h"
#include "general/buffer.h"

namespace {
// Str_NullStr is recognised by this address, not by its content, so there must be just one such
// array in the program.
const char kNullText[1] = "";

// Plain char may be signed; without this step bytes from 0x80 up would reach the character-class
// functions as negative numbers.
inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
// Separators for strFileArgs only: a newline is not among them and becomes part of an argument.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// Lives in read-only memory: a write through it faults at once.
char* const Str_NullStr = const_cast<char*>(kNullText);

// ---------------------------------------------------------------- pooled

void Str_Destroy(const char* text) { Str_Delete_Ex(nullptr, text); }

bool Str_Null(const char* text) { return text == nullptr || *text == '\0'; }

char* Str_Cat_Ex(StrCtx* ctx, const char* a, const char* b)
{
    // On these two paths the result is the caller's own pointer with no new reference, so
    // releasing both it and the argument would drop one reference too many. Two nulls give null.
    if (a == nullptr) return const_cast<char*>(b);
    if (b == nullptr) return const_cast<char*>(a);
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    char* joined = static_cast<char*>(std::malloc(la + lb + 1));
    if (joined == nullptr) return nullptr;
    std::memcpy(joined, a, la);
    std::memcpy(joined + la, b, lb + 1);
    // The pool takes over joined here, so it must not be freed or used afterwards; only the
    // returned pointer counts.
    return Str_Store_Ex(ctx, joined);
}

namespace {
char* vSprPooled(StrCtx* ctx, const char* format, va_list args)
{
    BUFFER buf;  // released on every way out
    BufVSpr(buf.getBuf(), format, args);
    // The pool makes its own copy, so the result outlives buf, which is released on return.
    return Str_Save_Ex(ctx, buf.c_str());
}
}  // namespace

char* Str_Spr(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* result = vSprPooled(nullptr, format, args);
    va_end(args);
    return result;
}

char* Str_SprNLS(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* result = vSprPooled(nullptr, format, args);
    va_end(args);
    return result;
}

char* Str_Spr_Ctx(StrCtx* ctx, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* result = vSprPooled(ctx, format, args);
    va_end(args);
    return result;
}

// A negative `from` starts at 0 yet still takes up to to - from + 1 characters.
char* Str_SubStr_Ex(StrCtx* ctx, const char* text, int from, int to)
{
    if (text == nullptr || to < from) return Str_NullStr;
    long long len = static_cast<long long>(std::strlen(text));
    if (from >= len) return Str_NullStr;
    // Computed in long long so that extreme values of from and to cannot overflow. For "hello"
    // with 2..10, wanted is 9, only 3 characters remain, and the result is "llo".
    long long wanted = static_cast<long long>(to) - from + 1;
    long long start = from < 0 ? 0 : from;
    long long n = std::min(wanted, len - start);
    // Reached only by an empty text with a negative from, which passes the length test above.
    if (n <= 0) return Str_NullStr;
    char* piece = Str_AllocateLen(static_cast<int>(n));
    if (piece == nullptr) return nullptr;
    std::memcpy(piece, text + start, static_cast<size_t>(n));
    piece[n] = '\0';
    return Str_Store_Ex(ctx, piece);
}

char* itos(int value) { return Str_Spr("%d", value); }

char* str_justify(just value)
{
    switch (value) {
    // The catalogue text is interned rather than returned directly, so the caller holds a counted
    // reference and releases it like other pooled texts.
    case JUST_LEFT: return Str_Save_Ex(nullptr, String_Just_Left.text);
    case JUST_CENTER: return Str_Save_Ex(nullptr, String_Just_Center.text);
    case JUST_RIGHT: return Str_Save_Ex(nullptr, String_Just_Right.text);
    case JUST_LEFT_RIGHT: return Str_Save_Ex(nullptr, String_Just_LeftRight.text);
    }
    // A value outside the enum gives the shared empty text, which needs no release.
    return Str_NullStr;
}

// ---------------------------------------------------------------- heap texts

char* Str_Allocate(const char* text)
{
    // The result can therefore be read-only memory: release it with Str_Deallocate, never with
    // plain free, and do not write to it without checking for this case.
    if (text == nullptr || *text == '\0') return Str_NullStr;
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

char* Str_AllocateLen(int n)
{
    if (n < 0) return nullptr;
    // Widened before the addition, so n = INT_MAX does not overflow. The memory is uninitialised,
    // and the caller writes the terminator.
    return static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
}

void Str_Deallocate(const char* p)
{
    // Str_Allocate hands out Str_NullStr for empty texts, and that address never came from malloc.
    // Pooled texts do not belong here either, as the pool would keep a dangling entry.
    if (p != nullptr && p != Str_NullStr) std::free(const_cast<char*>(p));
}

void Str_Deallocate_Check(const char* p, int) { Str_Deallocate(p); }

void Str_TabDeallocate(void* p) { Str_Deallocate(static_cast<const char*>(p)); }

void Str_DeallocateLen(const char* p, int) { Str_Deallocate(p); }

wchar_t* Str_WcharAllocateLen(int n)
{
    if (n < 0) return nullptr;
    return static_cast<wchar_t*>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(wchar_t)));
}

void Str_WcharDeallocate(wchar_t* p) { std::free(p); }

// ---------------------------------------------------------------- tests and helpers

bool isvoid(const char* text)
{
    if (text == nullptr) return true;
    for (; *text != '\0'; ++text)
        if (!vrn_iswspace(uc(*text))) return false;
    return true;
}

bool isvoid(const std::string& text)
{
    for (char c : text)
        if (!vrn_iswspace(uc(c))) return false;
    return true;
}

std::string withoutSurroundingQuotes(const std::string& text)
{
    // The minimum of 3 leaves a bare pair of quotes as it is, unlike strFileArgs, which turns one
    // into an empty argument.
    if (text.size() >= 3 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

std::string Str_Escaped(const std::string& text, const std::string& specials)
{
    if (specials.empty()) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (char c : text) {
        // specials[0] is itself one of the specials, so an escape character in the text is doubled
        // and Str_Unescaped with the same character restores the original. With specials \" the
        // text a"b becomes a\"b.
        if (specials.find(c) != std::string::npos) out += specials[0];
        out += c;
    }
    return out;
}

std::string Str_Unescaped(const std::string& text, char escape)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == escape) {
            // The character after an escape is copied without being tested, so a doubled escape
            // yields one. An escape at the very end has nothing to protect and is dropped.
            if (++i < text.size()) out += text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

char* Str_UpperCase(char* text)
{
    // Writes in place, so pooled texts must not be passed. Str_NullStr passes through untouched
    // because the loop ends before its first write.
    if (text != nullptr)
        for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(vrn_towupper(uc(*p)));
    return text;
}

char* Str_LowerCase(char* text)
{
    if (text != nullptr)
        for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(vrn_towlower(uc(*p)));
    return text;
}

std::string makeLower(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
        if (vrn_iswupper(uc(c))) c = static_cast<char>(vrn_towlower(uc(c)));
    return out;
}

namespace {
// Bytes a UTF-8 sequence takes, as announced by its lead byte.
int utf8SequenceLength(unsigned char lead)
{
    // The count of leading 1 bits gives the length: 0xC3 is 110 00011, so 2 bytes. Continuation
    // bytes would fall through to 6, but vrn_strncpy steps over them before it calls this.
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    if ((lead & 0xFC) == 0xF8) return 5;
    return 6;
}
}  // namespace

char* vrn_strncpy(char* dst, const char* src, int size)
{
    if (dst == nullptr || size < 1) return dst;
    if (src == nullptr) {
        dst[0] = '\0';
        return dst;
    }
    // strncpy fills the rest of the buffer with zeros, so dst must really have size bytes even for
    // a short source. It adds no terminator when the source is too long, hence the next line.
    std::strncpy(dst, src, static_cast<size_t>(size));
    dst[size - 1] = '\0';
    int len = static_cast<int>(std::strlen(dst));
    if (len < size - 1) return dst;  // the whole source fitted
    // The buffer is full, so the last character may have been cut. Step back to its lead byte and
    // compare the bytes present with the bytes announced. With size 4, the bytes 61 62 C3 A9 are
    // first cut to 61 62 C3; the lead C3 announces 2 but only 1 is there, so "ab" remains.
    int lead = len - 1;
    while (lead >= 0 && (uc(dst[lead]) & 0xC0) == 0x80) --lead;
    if (lead < 0) return dst;  // nothing but continuation bytes: leave it
    if (len - lead != utf8SequenceLength(uc(dst[lead]))) dst[lead] = '\0';
    return dst;
}

int strFileArgs(char* line, char** first, char** argv)
{
    int count = 0;
    // A null or blank line gives a count of 0 and a null argv[0], and leaves *first untouched, so
    // the caller should set it beforehand.
    if (line != nullptr) {
        const char* p = line;
        for (;;) {
            while (isBlank(*p)) ++p;
            if (*p == '\0') break;  // trailing blanks end the line, they make no argument
            const char* start = p;
            bool quoted = false;
            // Blanks inside quotes do not end an argument, and a quote left open runs to the end
            // of the line. The quotes stay in the range, so *first keeps them.
            while (*p != '\0' && (quoted || !isBlank(*p))) {
                if (*p == '"') quoted = !quoted;
                ++p;
            }
            int from = static_cast<int>(start - line);
            int to = static_cast<int>(p - line) - 1;
            char* arg = Str_SubStr_Ex(nullptr, line, from, to);
            if (count == 0) *first = Str_Save_Ex(nullptr, arg);  // its own reference
            size_t len = std::strlen(arg);
            // For "a b" in quotes, *first keeps the quotes and argv[0] is a b without them. A bare
            // pair of quotes asks for characters 1..0 and becomes Str_NullStr, an empty argument
            // that still counts.
            if (len >= 2 && arg[0] == '"' && arg[len - 1] == '"') {
                argv[count++] = Str_SubStr_Ex(nullptr, arg, 1, static_cast<int>(len) - 2);
                // Released only after the inner text has been cut from it, since arg is the source
                // of that copy.
                Str_Delete_Ex(nullptr, arg);
            } else {
                argv[count++] = arg;
            }
        }
    }
    argv[count] = nullptr;
    return count;
}

// The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, both take 20
// characters.
int integer64Length(int) { return 20; }

// ---------------------------------------------------------------- length estimate

namespace {

// Selects the type va_arg reads for a conversion. A wrong type would put the walk out of step with
// the arguments that follow.
enum LengthMod { ModNone, ModH, ModHH, ModL, ModLL, ModLongDouble, ModJ, ModZ, ModT };

// The estimate of the formatted length, walking the arguments as printf
// would. -1 when the format uses something the walk cannot follow
// (positional arguments, unknown conversions); the caller then relies on the
// exact measurement alone.
long long estimateLength(const char* format, va_list& args)
{
    long long total = 0;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            ++total;
            ++p;
            continue;
        }
        ++p;
        // flags
        for (;; ++p) {
            // Flags are charged on top of the width, so the sum may run high but a sign or a 0x
            // prefix is paid for.
            if (*p == '-' || *p == '+' || *p == ' ')
                total += 1;
            else if (*p == '#')
                total += 2;
            else if (*p == '0' || *p == '\'')
                total += 1;
            else
                break;
        }
        long long width = 0;
        if (*p == '*') {
            int w = va_arg(args, int);
            // A negative * width means left-justified in its absolute value. Widening before the
            // negation keeps INT_MIN from overflowing.
            width = w < 0 ? -static_cast<long long>(w) : w;
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                width = std::min(width * 10 + (*p++ - '0'), static_cast<long long>(INT_MAX));
            // Digits followed by $ were an argument position, not a width; this walk reads
            // arguments strictly in order and gives up.
            if (*p == '$') return -1;
        }
        bool hasPrecision = false;
        long long precision = 0;
        if (*p == '.') {
            ++p;
            hasPrecision = true;
            if (*p == '*') {
                int pr = va_arg(args, int);
                if (pr < 0)
                    hasPrecision = false;  // a negative precision counts as none
                else
                    precision = pr;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    precision =
                        std::min(precision * 10 + (*p++ - '0'), static_cast<long long>(INT_MAX));
            }
        }
        // Precision can widen a number beyond its width: %5.30d prints at least 30 digits, so the
        // larger of the two counts.
        long long field = hasPrecision ? std::max(width, precision) : width;

        LengthMod mod = ModNone;
        switch (*p) {
        case 'h':
            mod = p[1] == 'h' ? ModHH : ModH;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            if (p[1] == 'l' || p[1] == 'I') {
                mod = ModLL;
                p += 2;
            } else {
                mod = ModL;
                ++p;
            }
            break;
        case 'q':
            mod = ModLL;
            ++p;
            break;
        case 'L':
            mod = ModLongDouble;
            ++p;
            break;
        case 'j':
            mod = ModJ;
            ++p;
            break;
        case 'z':
            mod = ModZ;
            ++p;
            break;
        case 't':
            mod = ModT;
            ++p;
            break;
        case 'I':
            if (p[1] == '6' && p[2] == '4') {
                mod = ModLL;
                p += 3;
            } else {
                return -1;
            }
            break;
        default: break;
        }

        switch (*p) {
        case '%': total += std::max(width, 1LL); break;
        case 'c':
        case 'C':
            // A wide character is passed as wint_t and can turn into up to MB_LEN_MAX bytes in the
            // output.
            if (mod == ModL || *p == 'C') {
                (void)va_arg(args, wint_t);
                total += std::max(width, static_cast<long long>(MB_LEN_MAX));
            } else {
                (void)va_arg(args, int);
                total += std::max(width, 1LL);
            }
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            switch (mod) {
            case ModL: (void)va_arg(args, long); break;
            case ModLL: (void)va_arg(args, long long); break;
            case ModJ: (void)va_arg(args, intmax_t); break;
            case ModZ: (void)va_arg(args, size_t); break;
            case ModT: (void)va_arg(args, ptrdiff_t); break;
            // char and short arguments are promoted to int in a variable argument list, so h and
            // hh also read an int.
            default: (void)va_arg(args, int); break;
            }
            // The longest 64-bit value in octal has 22 digits, which fits this minimum.
            total += std::max(field, 23LL);
            break;
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'f':
        case 'F': {
            long double v = mod == ModLongDouble ? va_arg(args, long double) : va_arg(args, double);
            if (*p == 'f' || *p == 'F') {
                // -1000000 prints as -1000000.000000, exactly 15 characters. Beyond that the text
                // can grow to the largest double: a sign, 309 digits, the point and 6 decimals,
                // 317 in all.
                long long base = (v > 1000000.0L || v < -1000000.0L) ? 317 : 15;
                long long count = std::max(base, width + 2);
                // The base already counts the default 6 decimals, so only the difference is added:
                // %.10f of 1234.5 gives 15 + 4 = 19, and %.2f gives 15 - 4 = 11.
                if (hasPrecision && precision != 0) count += precision - 6;
                total += count;
            } else if (*p == 'a' || *p == 'A') {
                total += std::max(field, 32LL);
            } else {
                total += std::max(field, 13LL);
            }
            break;
        }
        case 'p':
            (void)va_arg(args, void*);
            total += std::max(field, 20LL);
            break;
        case 's':
        case 'S':
            if (mod == ModL || *p == 'S') {
                const wchar_t* ws = va_arg(args, const wchar_t*);
                long long len =
                    ws == nullptr ? 6 : static_cast<long long>(std::wcslen(ws)) * MB_LEN_MAX;
                // A precision limits the bytes written, so the text's own length no longer
                // matters; without one, the wide text is charged at the most bytes per character.
                total += hasPrecision ? field : std::max(width, len);
            } else {
                const char* s = va_arg(args, const char*);
                // glibc prints "(null)" for a null text
                long long len = s == nullptr ? 6 : static_cast<long long>(std::strlen(s));
                total +=
                    hasPrecision ? std::max(field, s == nullptr ? 6LL : 0LL) : std::max(width, len);
            }
            break;
        // The pointer is consumed to stay in step, but the conversion prints nothing.
        case 'n': (void)va_arg(args, void*); break;
        case 'm': break;     // the measurement covers strerror's text
        default: return -1;  // an unknown conversion: the walk cannot stay in step
        }
        if (*p != '\0') ++p;
    }
    return total;
}

}  // namespace

int vprint_buf_size(const char* format, va_list args)
{
    if (format == nullptr) return 0;
    va_list walk;
    // Walking a va_list uses it up, so the estimate and the measurement each get their own copy
    // and the caller's args stays usable.
    va_copy(walk, args);
    long long estimate = estimateLength(format, walk);
    va_end(walk);

    // The estimate can fall short (long %e, %g, %a texts and the like); the
    // real length is the floor.
    va_list measure;
    va_copy(measure, args);
    int exact = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);

    // A walk that gave up (-1) or a failed measurement simply loses the comparison; if both fail
    // the result is 0. For %d with 5, the estimate 23 beats the exact 1.
    long long size = std::max(estimate, static_cast<long long>(exact < 0 ? 0 : exact));
    return static_cast<int>(std::min(size, static_cast<long long>(INT_MAX)));
}

int print_buf_size(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int size = vprint_buf_size(format, args);
    va_end(args);
    return size;
}

char* path_stripped(char* path, bool escapes)
{
    if (path == nullptr) return nullptr;
    char* after = path;
    for (char* p = path; *p != '\0'; ++p) {
        if (escapes && *p == '\\') {
            // A backslash at the very end protects nothing; skipping past it would carry p over
            // the terminator.
            if (p[1] == '\0') break;
            ++p;
        } else if (*p == '/') {
            after = p + 1;
        }
    }
    // Points into path itself, so nothing is to be released. Without a slash it is the whole path,
    // and after a trailing slash it is the empty tail.
    return after;
}

int strjust(char* dst, const char* text, int width, just how)
{
    if (width < 0) width = 0;
    if (text == nullptr) text = "";
    // Declared outside the block because text may point into it until the final sprintf.
    std::string cut;
    if (std::strlen(text) > static_cast<size_t>(width)) {
        cut.assign(static_cast<size_t>(width) + 1, '\0');
        // Width counts bytes. The cut drops a split UTF-8 character whole, so the piece can be
        // shorter than width and is padded like any short text.
        vrn_strncpy(&cut[0], text, width + 1);
        text = cut.c_str();
    }
    int len = static_cast<int>(std::strlen(text));
    switch (how) {
    case JUST_LEFT: return std::sprintf(dst, "%-*s", width, text);
    case JUST_CENTER: {
        int spare = width - len;
        int right = spare / 2;  // the smaller half goes on the right
        // The first field holds the left padding and the text, the second only blanks. For "ab" in
        // 7 columns, spare is 5 and right is 2, so 3 blanks precede the text and 2 follow.
        return std::sprintf(dst, "%*s%*s", len + (spare - right), text, right, "");
    }
    // Covers JUST_RIGHT, and JUST_LEFT_RIGHT is set flush right as well.
    default: return std::sprintf(dst, "%*s", width, text);
    }
}

char* generateICUStringID(char* text)
{
    // The text "Save (all)." becomes String_Auto_Save__all_. Different texts can give the same id,
    // and a null text gives the prefix alone.
    std::string id = "String_Auto_";
    if (text != nullptr) {
        for (const char* p = text; *p != '\0'; ++p) {
            switch (*p) {
            case '(':
            case ')':
            case '/':
            case ' ':
            case '\'':
            case '"': id += '_'; break;
            case '.': break;
            default: id += *p;
            }
        }
    }
    return Str_Save_Ex(nullptr, id.c_str());
}

// ---------------------------------------------------------------- wrappers

size_t vrn_charCount(const char* s) { return std::strlen(s); }
size_t vrn_strlen(const char* s) { return std::strlen(s); }
// Like its two neighbours this counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
size_t vrn_mbstrlen(const char* s) { return std::strlen(s); }
int vrn_strncmp(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
// strtok writes terminators into s and keeps its position in hidden shared state, so pass a
// private copy and do not interleave two scans.
char* vrn_strtok(char* s, const char* delims) { return std::strtok(s, delims); }
char* vrn_strcat(char* dst, const char* src) { return std::strcat(dst, src); }
int vrn_strcmp(const char* a, const char* b) { return std::strcmp(a, b); }
int vrn_strcmp(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }
char* vrn_strcpy(char* dst, const char* src) { return std::strcpy(dst, src); }
wchar_t* vrn_strcpy(wchar_t* dst, const wchar_t* src) { return std::wcscpy(dst, src); }

// ---------------------------------------------------------------- comparison

int stringCompare(const char* a, const char* b, bool caseAware)
{
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    // In place while both are ASCII.
    for (; *p < 0x80 && *q < 0x80; ++p, ++q) {
        if (*p == 0) return *q == 0 ? 0 : -1;
        if (*q == 0) return 1;
        int x = std::tolower(*p);
        int y = std::tolower(*q);
        if (x != y) return x < y ? -1 : 1;
        // Only reached when the letters match apart from case; the lower-case one sorts first, and
        // later characters are not looked at.
        if (caseAware && *p != *q) return *q > *p ? 1 : -1;
    }
    // Entered once either text shows a byte from 0x80 up. From here on caseAware plays no part and
    // differences in case are ignored.
    for (; *p != 0 && *q != 0; ++p, ++q) {
        int x = std::tolower(*p);
        int y = std::tolower(*q);
        if (x != y) return x < y ? -1 : 1;
    }
    if (*p == 0 && *q == 0) return 0;
    return *p == 0 ? -1 : 1;
}

int cistrcmp(const char* a, const char* b) { return stringCompare(a, b, false); }

// In ASCII texts this yields 0 only for identical ones, and letters order as a, A, b, B.
int agentStringsCompare(const char* a, const char* b) { return stringCompare(a, b, true); }

bool caseInsensitiveMatch(const std::string& a, const std::string& b)
{
    // Folding works byte by byte and never changes a length, so differing sizes rule out a match
    // before any character is compared.
    return a.size() == b.size() && cistrcmp(a.c_str(), b.c_str()) == 0;
}

bool cistrmatch(const char* a, const char* b, unsigned exact)
{
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    for (;; ++a, ++b) {
        // "Ser" against "SERVER" ends here: true as a prefix, false when exact is set. An empty a
        // is a prefix of any non-null b.
        if (*a == '\0') return !exact || *b == '\0';
        if (*b == '\0') return false;
        unsigned char x = uc(*a);
        unsigned char y = uc(*b);
        if (x == y) continue;
        // Two letters of the Latin-1 table match when their lower cases do.
        if (!(vrn_iswalpha(x) && vrn_iswalpha(y) && vrn_towlower(x) == vrn_towlower(y)))
            return false;
    }
}

int strcomp(const char* a, const char* b, unsigned caseSensitive)
{
    if (a == b) return 0;
    bool voidA = isvoid(a);
    bool voidB = isvoid(b);
    if (voidA && voidB) return 0;
    if (voidA) return -1;
    if (voidB) return 1;
    // Null texts count as blank and were settled above, so neither call receives one. strcmp
    // promises only a sign, so callers should not test for exactly -1 or 1.
    return caseSensitive ? std::strcmp(a, b) : cistrcmp(a, b);
}

int vcistrcmp(const char* a, const char* b)
{
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (;; ++a, ++b) {
        int x = std::tolower(uc(*a));
        int y = std::tolower(uc(*b));
        if (x != y) return x < y ? -1 : 1;
        // x equals y at this point, so a zero means both texts ended together; a shorter text has
        // already returned through the line above.
        if (x == 0) return 0;
    }
}

bool issubstring(const char* needle, const char* haystack, unsigned caseSensitive)
{
    // A blank needle is never found, although strstr would find an empty one in any text.
    if (isvoid(needle) || isvoid(haystack)) return false;
    if (caseSensitive) return std::strstr(haystack, needle) != nullptr;
    std::string n(needle);
    std::string h(haystack);
    // The folding happens in private copies because the arguments are const and may be pooled
    // texts.
    Str_UpperCase(&n[0]);
    Str_UpperCase(&h[0]);
    return h.find(n) != std::string::npos;
}
