#ifndef KORVA_GENERAL_SIMPLE_GLOBALS_H
#define KORVA_GENERAL_SIMPLE_GLOBALS_H
// Process-wide program facts, set once at start-up and read afterwards.
// All start as null / 0.

#include "general/catalogue.h"
#include "general/korva_time.h"

KORVA_CATALOGUE(String_KORVA, 1640, "KORVA");
KORVA_CATALOGUE(String_KORVA_DB_SERVER, 1641, "KORVA_DB_SERVER");
KORVA_CATALOGUE(String_Sarnoval, 1642, "Sarnoval");

extern const char* pname;             // program name in reports ("KORVA_DB_SERVER")
extern const char* pident;            // prefix of settings and environment names ("KORVA")
extern const char* korva5IniSection;  // settings section name ("KORVA")
extern const char* pversion;          // pooled program version ("9.3.0.12")
extern const char* reqhome;           // pooled home directory (setting HOME)
extern const char* sys_hostname;      // pooled host name

// TLS settings read at start-up.
extern bool secureModeEnabled;
extern const char* secureModeCertLabel;
extern const char* secureModeFilePath;
extern const char* secureModeReceiveTimeout;
extern const char* secureCertdbFolderPath;

// Rate (per mille) of injected communication errors; 0 = none.
extern int error_rate;

// Program-variant flags; 0 in the server.
extern int runAsKorvanet;
extern bool interopServer;

// Session date: value 0, flags 0; nothing in the server changes it.
extern date this_session;

// Used only by the administration tool.
extern const char* this_user;
extern const char* sys_uname;
extern const char* pkcsDriverPath;
extern const char* pkcsTokenLabel;
extern const char* pkcsTokenPassword;
extern const char* secureModeMcsEnabled;

#endif
