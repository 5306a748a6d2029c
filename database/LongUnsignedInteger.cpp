// 64-bit unsigned arithmetic on two 32-bit halves.
#include "database/LongUnsignedInteger.h"

#include <cstdio>

#include "general/debug.h"

namespace {

// Strict scan of 1 to 8 hexadecimal digits (no sign, prefix or blanks).
bool scanHexHalf(const std::string& text, size_t from, size_t count, unsigned int& out)
{
    // Callers pass at most 8 digits, which fill 32 bits exactly, so the shifts below lose nothing.
    unsigned int value = 0;
    for (size_t i = from; i < from + count; ++i) {
        const char c = text[i];
        unsigned int digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned int>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned int>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned int>(c - 'A' + 10);
        } else {
            return false;
        }
        value = (value << 4) | digit;
    }
    // Written only after every digit has passed, so a failed scan leaves the caller's value alone.
    out = value;
    return true;
}

}  // namespace

LongUnsignedInteger::LongUnsignedInteger(const std::string& hex)
{
    // An empty text is skipped here because setBase16() would report it as invalid.
    if (!hex.empty()) {
        setBase16(hex);
    }
}

LongUnsignedInteger& LongUnsignedInteger::operator+=(const LongUnsignedInteger& other)
{
    const unsigned int low = ls + other.ls;
    // An unsigned sum that wrapped is smaller than either operand: ffffffff + 1 gives 0, which is
    // below ffffffff, so 1 carries into the high half. A carry out of the high half is lost.
    const unsigned int carry = low < ls ? 1u : 0u;
    ls = low;
    ms = ms + other.ms + carry;
    return *this;
}

LongUnsignedInteger& LongUnsignedInteger::operator-=(const LongUnsignedInteger& other)
{
    // Taken before the low half changes: 100000000 - 1 borrows 1, leaving high 0 and low ffffffff.
    const unsigned int borrow = ls < other.ls ? 1u : 0u;
    ls = ls - other.ls;
    ms = ms - other.ms - borrow;
    return *this;
}

LongUnsignedInteger& LongUnsignedInteger::operator++() { return *this += LongUnsignedInteger(1u); }

LongUnsignedInteger LongUnsignedInteger::operator++(int)
{
    LongUnsignedInteger old(*this);
    ++*this;
    return old;
}

LongUnsignedInteger& LongUnsignedInteger::operator>>=(unsigned int n)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the separate ranges; n = 0
    // does nothing, as it would need ms << 32.
    if (n >= 64) {
        ms = ls = 0;
    } else if (n >= 32) {
        ls = ms >> (n - 32);
        ms = 0;
    } else if (n > 0) {
        // The low half takes the bits falling out of ms, so it must be computed before ms is
        // shifted.
        ls = (ls >> n) | (ms << (32 - n));
        ms >>= n;
    }
    return *this;
}

std::string LongUnsignedInteger::getBase16() const
{
    char text[2 * 8 + 1];
    // The low half is always padded to 8 digits: 1 gives "00000001", and high 1 with low 2 gives
    // "100000002".
    if (ms == 0) {
        std::snprintf(text, sizeof text, "%.8x", ls);
    } else {
        std::snprintf(text, sizeof text, "%x%.8x", ms, ls);
    }
    return text;
}

bool LongUnsignedInteger::setBase16(const std::string& hex)
{
    const size_t length = hex.size();
    unsigned int high = 0;
    unsigned int low = 0;
    bool ok = length >= 1 && length <= maximumBase16Length;
    if (ok && length <= 8) {
        ok = scanHexHalf(hex, 0, length, low);
    } else if (ok) {
        // The split counts from the right: "100000002" has 9 digits, so the first is the high half
        // and the last 8 the low.
        ok = scanHexHalf(hex, 0, length - 8, high) && scanHexHalf(hex, length - 8, 8, low);
    }
    if (!ok) {
        vrn_assert_fn(CAT(String_LUI_Invalid_Hex), __FILE__, __LINE__);
        return false;
    }
    // Both halves are assigned only after the whole text is accepted, so a rejected text leaves
    // the number unchanged.
    ms = high;
    ls = low;
    return true;
}

LongUnsignedInteger operator+(const LongUnsignedInteger& a, const LongUnsignedInteger& b)
{
    LongUnsignedInteger sum(a);
    sum += b;
    return sum;
}

LongUnsignedInteger operator-(const LongUnsignedInteger& a, const LongUnsignedInteger& b)
{
    LongUnsignedInteger difference(a);
    difference -= b;
    return difference;
}
