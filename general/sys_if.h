#ifndef KORVA_GENERAL_SYS_IF_H
#define KORVA_GENERAL_SYS_IF_H
// Operating-system layer, system-neutral half: open modes, path
// normalisation and outcome texts.
//
// Outcome texts: the file operations return null on success, or a text
// describing the failure: normally the pooled system text for errno followed
// by "\n" and the path concerned; a fixed catalogue text (never pooled) when
// no system text can be had.  Callers may release an outcome text with
// Str_Delete_Ex; for the fixed texts that changes nothing.

#include <string>

#include "general/catalogue.h"

// Open modes.  Pass these pointers, not equal texts of your own: the open
// operation recognises SRead by pointer identity.
extern const char* const SRead;          // "r"
extern const char* const SReadBinary;    // "rb"
extern const char* const SWrite;         // "w"
extern const char* const SWriteBinary;   // "wb"
extern const char* const SAppend;        // "a"
extern const char* const SAppendBinary;  // "ab"
extern const char* const SDelete;        // "d"

// The path separator, "/".
extern const char* const separator;

KORVA_CATALOGUE(Error_Null_File_Name, 1610, "null file name");
KORVA_CATALOGUE(Error_Null_File_Handle, 1611, "null file handle");
KORVA_CATALOGUE(Error_Open_File_Failed, 1612, "open file failed");
KORVA_CATALOGUE(Error_Illegal_File_Type, 1613, "illegal file type");
KORVA_CATALOGUE(Error_Close_File_Failed, 1614, "close file failed");
KORVA_CATALOGUE(Error_Rename_File_Failed, 1615, "Rename file failed to rename");
KORVA_CATALOGUE(Error_Delete_File_Failed, 1616, "delete file failed");
KORVA_CATALOGUE(Error_Null_Link_Name, 1617, "null link name");
KORVA_CATALOGUE(Error_Create_Link_Failed, 1618, "create symbolic link failed");
KORVA_CATALOGUE(Error_Null_Directory_Name, 1619, "null directory name");
KORVA_CATALOGUE(Error_Create_Directory_Failed, 1620, "create directory failed");
KORVA_CATALOGUE(Error_File_Access_Failed, 1621, "file access failed");
KORVA_CATALOGUE(Error_Delete_Directory_Failed, 1622, "delete directory failed");
KORVA_CATALOGUE(Error_Lock_File_Failed, 1623, "lock file failed");
KORVA_CATALOGUE(Error_Unlock_File_Failed, 1624, "unlock file failed");
KORVA_CATALOGUE(Error_Empty_Parent_Directory, 1625, "Empty parent directory name");
KORVA_CATALOGUE(Error_Copy_File_Failed, 1626, "copy file failed");
KORVA_CATALOGUE(String_Rename_Format__s_s_s, 1627, "%s %s to %s");
KORVA_CATALOGUE(String_Env_Format__s_s, 1628, "%s=%s");

// null message -> pooled copy of name; null name -> message unchanged;
// else the pooled text message + "\n" + name.
char* sys_full_error_mess(const char* message, const char* name);
// Pooled "message from to to" (either may be null), one trailing newline removed.
char* sys_full_error_mess(const char* message, const char* from, const char* to);

// In place: backslashes become '/', runs of slashes become one, trailing
// slashes go, and a lone "/" becomes the empty text.
void slasher(std::string& path);
void slasher(char* path);
void backSlasher(std::string& path);

// The part before the last '/'; a path without '/' is returned whole.
std::string dirname(const std::string& path);

// The pooled system text for err (or the fixed fallback when there is none)
// followed by "\n" and the path (no path: the text alone).
char* sys_errno_outcome(int err, const char* fallback, const char* path);

// Releases an outcome text of any kind (pooled or fixed, null accepted);
// safe before anything was pooled, whichever string pool the program links.
void sys_release_outcome(const char* text);

// Creates the missing directories above path, outermost first.  Null on
// success, else an outcome text.
char* createParentDirectory(std::string& path);

#include "general/sys_if_unix.h"

#endif
