#ifndef KORVA_GENERAL_BTYPE_H
#define KORVA_GENERAL_BTYPE_H
// Table-driven character classes for 8-bit text, independent of the C
// library's locale, plus the case and ASCII mappings.
//
// Entry 0 of a table belongs to EOF (-1); the class of code c is entry c + 1.

enum {
    BTYPE_UPPER = 0x01,
    BTYPE_LOWER = 0x02,
    BTYPE_DIGIT = 0x04,
    BTYPE_XDIGIT = 0x08,
    BTYPE_SPACE = 0x10,
    BTYPE_CNTRL = 0x20,
    BTYPE_PUNCT = 0x40,
    BTYPE_PRINT = 0x80,
    BTYPE_ALPHA = 0x03,
    BTYPE_ALNUM = 0x07,
    BTYPE_GRAPH = 0x47
};

// ISO 8859-1 (Latin-1) and Windows code page 1250 (Central European).
extern const unsigned char _BType_[257];
extern const unsigned char _BTypeCE_[257];
// The table the char_is* functions use; chosen on their first call.
extern const unsigned char* _BTypeDefault_;
// Character-set number that selects the table (238 = Central European).
// Only effective when set before the first char_is* call.
extern int system_default_charset;

void setupBType();

// Masked class bits of the default table (non-zero means true).
int char_isupper(char c);
int char_islower(char c);
int char_isalpha(char c);
int char_isdigit(char c);
int char_isxdigit(char c);
int char_isspace(char c);
int char_iscntrl(char c);
int char_ispunct(char c);
int char_isprint(char c);
int char_isalnum(char c);
int char_isgraph(char c);

// Always the Latin-1 table; exactly 1 or 0.
int vrn_iswupper(unsigned char c);
int vrn_iswlower(unsigned char c);
int vrn_iswalpha(unsigned char c);
int vrn_iswdigit(unsigned char c);
int vrn_iswxdigit(unsigned char c);
int vrn_iswspace(unsigned char c);
int vrn_iswpunct(unsigned char c);
int vrn_iswalnum(unsigned char c);
int vrn_iswprint(unsigned char c);
int vrn_iswgraph(unsigned char c);
int vrn_iswcntrl(unsigned char c);

// c & 0x7F.
unsigned char vrn_towascii(unsigned char c);
// "C"-locale tolower/toupper: only ASCII letters change.
unsigned char vrn_towlower(unsigned char c);
unsigned char vrn_towupper(unsigned char c);

#endif
