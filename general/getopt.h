#ifndef KORVA_GENERAL_GETOPT_H
#define KORVA_GENERAL_GETOPT_H
// Command-line options and settings lookup.
//
// getOpt walks argv one option at a time against an option table and keeps
// every option value under "<PREFIX><NAME>" in upper case, so that
// getEnvLiteral later finds command-line values before the environment.
// All texts handed out are pooled (general/strings.h): the caller of
// getEnvLiteral / getCertDBEnvLiteral owns one reference of the result and
// gives it back with Str_Delete_Ex; the value set by getOpt is owned by the
// option store and must not be released by the caller.

#include "general/catalogue.h"

KORVA_CATALOGUE(String_Help, 1900, "help");
KORVA_CATALOGUE(String_Opt_String, 1901, "[string]");

// One entry of an option table; a table ends with an entry of code 0.
// A code below 128 is also the option's one-letter form; long-name-only
// options use codes from 1000 up.
struct getOptTable {
    int code;
    const char* name;
    int hasValue;  // 1: the option takes the next argument as its value
};

// The code of the next option; *value is the pooled value for a value option
// and null otherwise.  -1 when no option is left: at the end of argv, at the
// first argument that is not an option (a lone "-" or "/" included; the scan
// then stays ended), or when a value option has no value after it.
// 0 for an option not in the table when `lenient` is set; without it that is
// an error: the process ends with status 1, as it does for an ambiguous one.
// "-h" and any prefix of "-help" print the usage and end with status 0.
int getOpt(int argc, char** argv, const char* prefix, const getOptTable* table, char** value,
           unsigned lenient);

// Prints the option list to standard error and ends the process with status 0.
[[noreturn]] void usageOpts(const char* prefix, const getOptTable* table);

// The value of a setting, pooled (caller releases it), or null.  With literal
// 0 and a program prefix (pident): the option stored under the prefixed,
// upper-cased name, else the environment with and without the prefix, else
// for "LOCALDATA" the local Temp directory (also exported).  With literal set
// (or no prefix): the name unchanged as option key, then as environment name.
char* getEnvLiteral(const char* name, unsigned literal);

// getEnvLiteral("certdb"), falling back to getEnvLiteral("HOME").
char* getCertDBEnvLiteral();

// Releases every stored option value and the store itself.
void endOpts();
// Writes every stored "key:value" line to standard error.
void printEnv();

// Starts the scan again at argv[1] (the scan position is process-wide;
// this is for tests and programs that parse a second argument vector).
void getOptRestart();
// Index in argv of the argument getOpt looked at last: after an option
// with a value, the value's own index.
int getOptIndex();

#endif
