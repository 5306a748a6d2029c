#ifndef KORVA_DATABASE_LONGUNSIGNEDINTEGER_H
#define KORVA_DATABASE_LONGUNSIGNEDINTEGER_H
// An unsigned 64-bit integer kept as two unsigned 32-bit halves, with the
// arithmetic (modulo 2^64), comparisons and hexadecimal text that sequence
// numbers need.

#include <string>

#include "general/catalogue.h"

KORVA_CATALOGUE(String_LUI_Invalid_Hex, 3460,
                "Invalid hexString passed to LongUnsignedInteger::set()");

class LongUnsignedInteger {
public:
    static const unsigned maximumBase16Length = 16;

    LongUnsignedInteger() = default;
    LongUnsignedInteger(unsigned int ls) : ls(ls) {}
    LongUnsignedInteger(unsigned int ms, unsigned int ls) : ms(ms), ls(ls) {}
    // 0, then setBase16 when the text is not empty.
    explicit LongUnsignedInteger(const std::string& hex);
    virtual ~LongUnsignedInteger() = default;

    unsigned int MSInteger() const { return ms; }
    unsigned int LSInteger() const { return ls; }

    LongUnsignedInteger& operator+=(const LongUnsignedInteger& other);
    LongUnsignedInteger& operator-=(const LongUnsignedInteger& other);
    LongUnsignedInteger& operator++();
    LongUnsignedInteger operator++(int);
    // Shifts right by n bits; 64 or more gives 0.
    LongUnsignedInteger& operator>>=(unsigned int n);

    bool operator==(const LongUnsignedInteger& o) const { return ms == o.ms && ls == o.ls; }
    bool operator!=(const LongUnsignedInteger& o) const { return !(*this == o); }
    bool operator<(const LongUnsignedInteger& o) const
    {
        return ms < o.ms || (ms == o.ms && ls < o.ls);
    }
    bool operator>(const LongUnsignedInteger& o) const { return o < *this; }
    bool operator<=(const LongUnsignedInteger& o) const { return !(o < *this); }
    bool operator>=(const LongUnsignedInteger& o) const { return !(*this < o); }

    // Lower-case hexadecimal: "%.8x" of the low half when the high half is 0,
    // else "%x" of the high half followed by "%.8x" of the low half.
    std::string getBase16() const;
    // 1 to 16 hexadecimal digits.  Anything else logs the failed assertion
    // "Invalid hexString passed to LongUnsignedInteger::set()", returns false
    // and leaves the value unchanged.
    bool setBase16(const std::string& hex);

protected:
    unsigned int ms = 0;  // high 32 bits
    unsigned int ls = 0;  // low 32 bits
};

LongUnsignedInteger operator+(const LongUnsignedInteger& a, const LongUnsignedInteger& b);
LongUnsignedInteger operator-(const LongUnsignedInteger& a, const LongUnsignedInteger& b);

#endif
