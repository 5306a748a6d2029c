#ifndef KORVA_GENERAL_MATHS_H
#define KORVA_GENERAL_MATHS_H
// Strict text-to-number parsing and simple number-to-text formatting.
// The parsers accept a whole text or nothing.

#include <string>

// Strict decimal parse of a signed 32-bit integer. *out is set to 0 first;
// a null or blank text gives true with 0. White space around the number and
// one sign are allowed; anything else, or a value out of range, gives false
// (*out is then meaningless).
bool strtoint(const char* text, int* out);

// Validates a decimal real ([sign] digits [. digits] [e int]) and converts it
// with strtod. A null or blank text gives true with 0.0; false leaves 0.0.
bool strtoreal(const char* text, double* out);

// APPEND "%d" / "%f" to the string (clear it first for the number alone).
void inttostr(std::string& text, int value);
void realtostr(std::string& text, double value);

// Write "%d" / "%f" into dst (at least 12 / 320 bytes); return the count.
int inttostr(char* dst, int value);
int realtostr(char* dst, double value);

// Value of a hexadecimal digit, -1 for anything else.
int hexVal(char c);
// The byte of two hexadecimal digits; 0 when either is not one.
char getHexChar(char high, char low);
// Round to nearest, halves away from zero; a null out does nothing.
void realtoint(int* out, double value);

#endif
