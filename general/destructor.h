#ifndef KORVA_GENERAL_DESTRUCTOR_H
#define KORVA_GENERAL_DESTRUCTOR_H
// Small file and text utilities shared by the storage layer, the archive
// handler and the connection handshake: temporary names, whole-file read and
// write, the UTF-8 byte-order mark, digest texts, random bytes, and a
// registry of exit functions.

#include <cstdio>
#include <string>

#include "general/catalogue.h"

KORVA_CATALOGUE(String_Unable_To_Get_Temp_File, 1710, "unable to get a temporary file");

extern const unsigned char UTF8_MBOM[3];  // EF BB BF
extern const char* const UTF8_HBOM;       // "//utf-8"

// A pooled text (release it with Str_Delete_Ex) naming a temporary file that
// does not exist yet: dir (or /tmp/ when flag is non-zero or dir is null),
// then prefix (default "KORVA"), then six random characters.  The file is
// not created: whoever creates it must do so exclusively (O_CREAT|O_EXCL).
// An empty text when no free name was found.
char* TempFileName(const char* dir, const char* prefix, unsigned flag);

// Copies a TempFileName into out; null on success, else the catalogue text
// "unable to get a temporary file" with out unchanged.
const char* TempFileNameSafe(const char* dir, const char* prefix, char* out, unsigned flag);

// The whole file as a malloc'd NUL-terminated text, CR LF turned into LF and
// a final CR dropped; null on any failure or when the file changed while it
// was read.  flag set: refuse a path that is not a regular file.
char* read_file(const char* path, unsigned flag);

// Replaces the file's contents with text (created with mode 0600).  True
// when the open, the write and the close all worked.
bool write_file(const char* path, const char* text, unsigned unused = 0);

// Writes the UTF-8 byte-order mark; the result of the fwrite.
size_t WriteUTF8Header(FILE* f);

// n random bytes into buf (nothing for a null buf); throws like KORVACrypt.
void randBytes(unsigned char* buf, int n);

// MD5 of s as lower-case hex, cut to its first n characters when
// 0 <= n < 32, else all 32.
std::string cryptString(std::string s, int n);
std::string cryptString(std::string s);

// HMAC-SHA1 of data under key, as raw bytes up to (not including) the first
// zero byte of the digest.  The handshake depends on this cut.
std::string cryptString_hmacSHA1(unsigned char* data, int dataLen, unsigned char* key, int keyLen);

// Exit functions, kept in ascending order of arg; run by RunDestructors.
struct Destructors {
    void (*fn)(void*);
    void* arg;
    Destructors* next;
};

// Registers fn(arg) once; an identical pair already there is returned as is.
Destructors* AddDestructor(void (*fn)(void*), void* arg);
void RemoveDestructor(void (*fn)(void*), void* arg);
// Runs and removes the functions in list order, including ones registered
// by a running function, until the list is empty.
void RunDestructors();

#endif
