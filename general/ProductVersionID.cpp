/*
 * Parses dotted version numbers into four integers and orders them. setString and validString
 * share one parser, and the comparisons rest on operator< and operator==, which look at the four
 * parts and nothing else. A default object therefore equals a parsed "0.0", so callers that care
 * must check isValid themselves.
 */
#include "general/ProductVersionID.h"

#include <cstdio>

#include "general/maths.h"
#include "general/strings.h"

ProductVersionID exeVersionID;
ProductVersionID libVersionID;
ProductVersionID korvaVersionID;
ProductVersionID korvadVersionID;
ProductVersionID minExeVersionID;
ProductVersionID minLibVersionID;

namespace {

// Splits s into up to four parts.  Returns whether s is a valid id (two to
// four non-blank decimal parts in the 32-bit range); parts[] holds what was
// parsed before any failure, and *count the number of parts parsed.
bool parseVersion(const std::string& s, int parts[4], int* count)
{
    *count = 0;
    std::string rest = s;
    for (int i = 0; i < 4; i++) {
        std::string::size_type dot = rest.find('.');
        std::string part = dot == std::string::npos ? rest : rest.substr(0, dot);
        int number = 0;
        if (isvoid(part) || !strtoint(part.c_str(), &number)) return false;
        parts[i] = number;
        *count = i + 1;
        // One part is not enough: "9" fails here although its 9 is already stored, while "9.3"
        // passes with a count of 2.
        if (dot == std::string::npos) return i >= 1;
        // A trailing dot leaves an empty rest, so "9.3." fails on the blank third part.
        rest = rest.substr(dot + 1);
    }
    // a "." after the fourth part
    return false;
}

}  // namespace

ProductVersionID::ProductVersionID() : valid(false), major(0), minor(0), release(0), patch(0) {}

ProductVersionID::ProductVersionID(const std::string& s) : ProductVersionID() { setString(s); }

ProductVersionID::ProductVersionID(int major_, int minor_, int release_, int patch_)
    : valid(true), major(major_), minor(minor_), release(release_), patch(patch_)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d", major, minor, release, patch);
    text = buffer;
}

bool ProductVersionID::setString(std::string s)
{
    int parts[4] = {major, minor, release, patch};
    int count = 0;
    valid = parseVersion(s, parts, &count);
    if (valid) {
        for (int i = count; i < 4; i++) parts[i] = 0;
        text = s;
    }
    major = parts[0];
    minor = parts[1];
    release = parts[2];
    patch = parts[3];
    return valid;
}

bool ProductVersionID::validString(std::string s)
{
    int parts[4] = {0, 0, 0, 0};
    int count = 0;
    return parseVersion(s, parts, &count);
}

bool ProductVersionID::operator<(const ProductVersionID& o) const
{
    if (major != o.major) return major < o.major;
    if (minor != o.minor) return minor < o.minor;
    if (release != o.release) return release < o.release;
    return patch < o.patch;
}

bool ProductVersionID::operator==(const ProductVersionID& o) const
{
    return major == o.major && minor == o.minor && release == o.release && patch == o.patch;
}

bool ProductVersionID::operator!=(const ProductVersionID& o) const { return !(*this == o); }

bool ProductVersionID::operator>(const ProductVersionID& o) const
{
    return !(*this < o) && !(*this == o);
}

bool ProductVersionID::operator<=(const ProductVersionID& o) const
{
    return *this == o || *this < o;
}

bool ProductVersionID::operator>=(const ProductVersionID& o) const
{
    return *this == o || *this > o;
}
