// Process-wide program facts.
#include "general/simple_globals.h"

// These plain pointers own nothing: whoever sets one must keep its text alive as long as it may be
// read. While pname is null, getProgramName gives its default.
const char* pname = nullptr;
const char* pident = nullptr;
const char* korva5IniSection = nullptr;
const char* pversion = nullptr;
const char* reqhome = nullptr;
const char* sys_hostname = nullptr;

bool secureModeEnabled = false;
const char* secureModeCertLabel = nullptr;
const char* secureModeFilePath = nullptr;
const char* secureModeReceiveTimeout = nullptr;
const char* secureCertdbFolderPath = nullptr;

int error_rate = 0;

int runAsKorvanet = 0;
bool interopServer = false;

// Starts with value 0 and no flags, so it does not count as undefined.
date this_session;

const char* this_user = nullptr;
const char* sys_uname = nullptr;
const char* pkcsDriverPath = nullptr;
const char* pkcsTokenLabel = nullptr;
const char* pkcsTokenPassword = nullptr;
const char* secureModeMcsEnabled = nullptr;
