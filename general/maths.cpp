// Strict number parsing and number-to-text formatting.
#include "general/maths.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "general/buffer.h"

namespace {
// The cast matters: isspace is undefined for negative values other than EOF, and a plain char can
// be negative.
inline bool isWhite(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipWhite(const char* p)
{
    while (isWhite(*p)) ++p;
    return p;
}

bool blank(const char* p) { return *skipWhite(p) == '\0'; }
}  // namespace

bool strtoint(const char* text, int* out)
{
    *out = 0;
    if (text == nullptr || blank(text)) return true;
    const char* p = skipWhite(text);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!isDigit(*p)) return false;
    // Accumulate in the magnitude range: INT_MAX, or INT_MAX + 1 when negative.
    const unsigned long limit = negative ? 2147483648UL : 2147483647UL;
    unsigned long value = 0;
    for (; isDigit(*p); ++p) {
        unsigned long digit = static_cast<unsigned long>(*p - '0');
        // Tests before value grows, so it cannot overflow. With limit 2147483647 and value
        // 214748364, digit 7 passes (2147483640 is not above 2147483640) and digit 8 fails
        // (2147483640 is above 2147483639). The negative limit is one higher and lets the 8
        // through, for INT_MIN.
        if (value > limit / 10 || value * 10 > limit - digit) return false;
        value = value * 10 + digit;
    }
    if (!blank(p)) return false;
    *out = negative ? static_cast<int>(-static_cast<long>(value)) : static_cast<int>(value);
    return true;
}

bool strtoreal(const char* text, double* out)
{
    *out = 0.0;
    if (text == nullptr || blank(text)) return true;
    const char* p = skipWhite(text);
    // This walk only checks the shape; strtod then converts the original text. It keeps out forms
    // that strtod itself would accept, such as "inf" or "0x10".
    if (*p == '+' || *p == '-') ++p;
    while (isDigit(*p)) ++p;
    if (*p == '.') {
        ++p;
        while (isDigit(*p)) ++p;
    }
    if (*p == 'e' || *p == 'E') {
        int exponent;
        // strtoint also checks that nothing but white space follows the exponent; the number it
        // gives is not used.
        if (!strtoint(p + 1, &exponent)) return false;
    } else if (!blank(p)) {
        return false;
    }
    *out = std::strtod(text, nullptr);
    return true;
}

void inttostr(std::string& text, int value) { StringSprl(text, "%d", value); }

void realtostr(std::string& text, double value) { StringSprl(text, "%f", value); }

// The longest text, "-2147483648", has 11 characters and a terminating zero, hence the 12 bytes
// asked of the caller.
int inttostr(char* dst, int value) { return std::sprintf(dst, "%d", value); }

int realtostr(char* dst, double value) { return std::sprintf(dst, "%f", value); }

int hexVal(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

char getHexChar(char high, char low)
{
    int h = hexVal(high);
    int l = hexVal(low);
    // The valid pair "00" gives 0 as well, so a caller who must tell the two apart has to check
    // the digits with hexVal.
    if (h < 0 || l < 0) return 0;
    return static_cast<char>(h * 16 + l);
}

void realtoint(int* out, double value)
{
    if (out == nullptr) return;
    // 2.5 gives 3 and -2.5 gives -3. NaN fails every comparison, so the negated test below catches
    // it and turns it into 0.
    double r = std::round(value);  // halves away from zero
    // Out of range (or NaN) would be undefined: clamp instead.
    if (!(r >= static_cast<double>(INT_MIN)))
        r = std::isnan(r) ? 0.0 : static_cast<double>(INT_MIN);
    else if (r > static_cast<double>(INT_MAX))
        r = static_cast<double>(INT_MAX);
    *out = static_cast<int>(r);
}
