#ifndef KORVA_GENERAL_STRINGS_H
#define KORVA_GENERAL_STRINGS_H
// The string pool (interned, reference-counted texts) and the small text
// helpers used everywhere.
//
// Pooled texts: `char*` owned by the pool. Never write into one and never
// free one; give it back with Str_Delete_Ex (or Str_Destroy) once per time it
// was obtained from Str_Save_Ex / Str_Store_Ex / any function below that says
// "pooled". Str_NullStr stands for every null or empty text: it is never
// counted, never freed, and releasing it does nothing.
//
// The pool functions themselves (Str_Save_Ex, Str_Store_Ex, Str_Delete_Ex,
// the context functions, StrTab_Delete, StrTabDebug) live in strpool.cpp so
// that a program can link its own pool in their place.

#include <cstdarg>
#include <cstddef>
#include <cwchar>
#include <string>

#include "general/catalogue.h"

#ifndef KORVA_PRINTF
#define KORVA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// Opaque in the server: the context argument is always null and ignored.
struct StrCtx;
struct StrInfo;

KORVA_CATALOGUE(Fatal_No_Strings_Allocated, 1100, "No Strings Allocated");
KORVA_CATALOGUE(String_Just_Left, 1101, "Left");
KORVA_CATALOGUE(String_Just_Center, 1102, "Center");
KORVA_CATALOGUE(String_Just_Right, 1103, "Right");
KORVA_CATALOGUE(String_Just_LeftRight, 1104, "Left and Right");

// The shared empty text (read-only).
extern char* const Str_NullStr;

// ---- the pool (strpool.cpp) ----

// Creates the pool table when it does not exist yet.
void strTabInit();
// Interns a copy: null/empty -> Str_NullStr; equal text pooled -> its count
// + 1 and the pooled copy; else a new copy with count 1. Null when out of memory.
char* Str_Save_Ex(StrCtx* ctx, const char* text);
// Interns a malloc'd text the caller hands over (it is freed when an equal
// text is already pooled, or when it is empty).
char* Str_Store_Ex(StrCtx* ctx, char* heapText);
// Releases one reference of the very pointer given; an equal text at another
// address (a fixed catalogue text, a copy) changes nothing, and so does any
// release before the pool exists.
void Str_Delete_Ex(StrCtx* ctx, const char* text);
// Context bookkeeping: no effect in the server.
StrCtx* Str_Init_Context(StrCtx* ctx, int kind);
void Str_Purge_Context(StrCtx* ctx);
void Str_InfoDeallocate(StrInfo* info);
// Frees every pooled text and the table (the pool then starts afresh).
void StrTab_Delete();
// Dumps the pool table to standard error.
void StrTabDebug();
// Reference count of this very pooled pointer, 0 when it is not pooled
// (diagnostics and tests).
long Str_PoolCount(const char* text);
// Number of distinct pooled texts (diagnostics and tests).
long Str_PoolSize();
// The pool's table is growing: its texts are being moved, a few with each
// call, into a larger one (diagnostics and tests).
bool Str_PoolGrowing();

// ---- pooled helpers ----

// Str_Delete_Ex with no context.
void Str_Destroy(const char* text);
// True when the text is null or empty.
bool Str_Null(const char* text);
// Null a -> b; null b -> a (both unchanged, no reference taken); else the
// pooled concatenation.
char* Str_Cat_Ex(StrCtx* ctx, const char* a, const char* b);
// printf-style formatting, result pooled.
char* Str_Spr(const char* format, ...) KORVA_PRINTF(1, 2);
char* Str_SprNLS(const char* format, ...) KORVA_PRINTF(1, 2);
char* Str_Spr_Ctx(StrCtx* ctx, const char* format, ...) KORVA_PRINTF(2, 3);
// Characters from..to inclusive (0-based) as a pooled text; see strings.cpp.
char* Str_SubStr_Ex(StrCtx* ctx, const char* text, int from, int to);
// "%d" as a pooled text.
char* itos(int value);

enum just { JUST_LEFT = 0, JUST_CENTER = 1, JUST_RIGHT = 2, JUST_LEFT_RIGHT = 3 };
// Catalogue name of a justification value, pooled.
char* str_justify(just value);

// ---- plain heap texts (malloc / free) ----

// Null/empty -> Str_NullStr; else a malloc copy (null when out of memory).
char* Str_Allocate(const char* text);
// Negative -> null; else malloc(n + 1).
char* Str_AllocateLen(int n);
// All free p unless it is null or Str_NullStr.
void Str_Deallocate(const char* p);
void Str_Deallocate_Check(const char* p, int flag);
void Str_TabDeallocate(void* p);
void Str_DeallocateLen(const char* p, int n);
wchar_t* Str_WcharAllocateLen(int n);
void Str_WcharDeallocate(wchar_t* p);

// ---- tests and helpers ----

// Null, empty, or only characters of the space class.
bool isvoid(const char* text);
bool isvoid(const std::string& text);
// Strips one pair of surrounding double quotes from a text of 3+ characters.
std::string withoutSurroundingQuotes(const std::string& text);
// Every character found in `specials` gets specials[0] in front of it.
std::string Str_Escaped(const std::string& text, const std::string& specials);
// Removes each escape character, keeping the next character literally.
std::string Str_Unescaped(const std::string& text, char escape);
// In place, ASCII only; return the argument.
char* Str_UpperCase(char* text);
char* Str_LowerCase(char* text);
std::string makeLower(const std::string& text);
// Bounded copy (size >= 1 bytes, always terminated) that never leaves half a
// UTF-8 sequence at the end. Returns dst.
char* vrn_strncpy(char* dst, const char* src, int size);
// Splits a command line into pooled arguments: *first = the first argument as
// written, argv = the arguments (one pair of surrounding quotes removed),
// NULL-terminated. argv needs room for every argument plus the terminator.
// Returns the number of arguments. Release each of *first and argv[i] with
// Str_Delete_Ex.
int strFileArgs(char* line, char** first, char** argv);
// Width reserved for the text of a 64-bit integer: always 20.
int integer64Length(int ignored);
// Upper bound of the length of the formatted text (terminator not counted).
// Never smaller than what vsnprintf writes. The caller's va_list is not
// consumed (a copy is walked), so the caller may still format with it.
int vprint_buf_size(const char* format, va_list args);
int print_buf_size(const char* format, ...);
// The part after the last '/'; with escapes a backslash makes the next
// character ordinary.
char* path_stripped(char* path, bool escapes);
// Writes text justified in width columns into dst (room for width + 1);
// returns the count written.
int strjust(char* dst, const char* text, int width, just how);
// "String_Auto_" + text with ()/ '" turned into '_' and '.' removed, pooled.
char* generateICUStringID(char* text);

// ---- portable wrappers ----
size_t vrn_charCount(const char* s);
size_t vrn_strlen(const char* s);
size_t vrn_mbstrlen(const char* s);
int vrn_strncmp(const char* a, const char* b, size_t n);
char* vrn_strtok(char* s, const char* delims);
char* vrn_strcat(char* dst, const char* src);
int vrn_strcmp(const char* a, const char* b);
int vrn_strcmp(const wchar_t* a, const wchar_t* b);
char* vrn_strcpy(char* dst, const char* src);
wchar_t* vrn_strcpy(wchar_t* dst, const wchar_t* src);

// ---- comparison and matching ----

// Three-way compare ignoring ASCII case; -1, 0 or 1. Null sorts first.
int stringCompare(const char* a, const char* b, bool caseAware);
int cistrcmp(const char* a, const char* b);
// Case decides only at the first case-only difference ('A' after 'a').
int agentStringsCompare(const char* a, const char* b);
bool caseInsensitiveMatch(const std::string& a, const std::string& b);
// a is a prefix of b ignoring case (exact: equal ignoring case).
bool cistrmatch(const char* a, const char* b, unsigned exact);
// Blank texts equal each other and sort before non-blank ones.
int strcomp(const char* a, const char* b, unsigned caseSensitive);
int vcistrcmp(const char* a, const char* b);
bool issubstring(const char* needle, const char* haystack, unsigned caseSensitive);

#endif
