#ifndef KORVA_GENERAL_PRODUCTVERSIONID_H
#define KORVA_GENERAL_PRODUCTVERSIONID_H
// A dotted version number of two to four integer parts ("9.3", "9.3.0.12"),
// compared part by part.  Validity and text take no part in comparisons.

#include <string>

class ProductVersionID {
public:
    // Invalid, parts 0, empty text.
    ProductVersionID();
    // Parts 0 and empty text, then setString(s).
    explicit ProductVersionID(const std::string& s);
    // Valid; text "%d.%d.%d.%d".
    ProductVersionID(int major, int minor, int release, int patch);

    // Parses s; returns the new validity.  Valid: missing trailing parts are
    // 0 and the text is s exactly.  Invalid: the text keeps its old value.
    bool setString(std::string s);
    // Whether s would parse as valid; nothing is stored.
    static bool validString(std::string s);

    bool isValid() const { return valid; }
    int getMajor() const { return major; }
    int getMinor() const { return minor; }
    int getRelease() const { return release; }
    int getPatch() const { return patch; }
    const std::string& getString() const { return text; }

    bool operator<(const ProductVersionID& other) const;
    bool operator==(const ProductVersionID& other) const;
    bool operator!=(const ProductVersionID& other) const;
    bool operator>(const ProductVersionID& other) const;
    bool operator<=(const ProductVersionID& other) const;
    bool operator>=(const ProductVersionID& other) const;

private:
    bool valid;
    int major, minor, release, patch;
    std::string text;
};

// Process-wide identifiers, invalid until set.
extern ProductVersionID exeVersionID;
extern ProductVersionID libVersionID;
extern ProductVersionID korvaVersionID;
extern ProductVersionID korvadVersionID;
extern ProductVersionID minExeVersionID;
extern ProductVersionID minLibVersionID;

#endif
