// Start-up, command line and shutdown of korvad (first cut).
#include "server/korvad_startup.h"

namespace KorvadProtocol {

unsigned short portno = 0;
int fileDescriptorsLimit = 256;
int connectionLimit = 900;
const char* logfile = nullptr;
unsigned debugLevel = 0;
const char* minClientVersion = nullptr;
const char* maxClientVersion = nullptr;
std::string dcnEnabled, dcnBrokerUri, dcnChannelName, ernEnabled;
const char* secureModeText = nullptr;
const char* keyDBText = nullptr;
const char* certNameText = nullptr;
const char* tlsTimeoutText = nullptr;
const char* certDirText = nullptr;
const char* serverHostname = "127.0.0.1";
bool passwordResetPending = false;
unsigned char passwordResetSalt[32];
unsigned char passwordResetDigest[1000];

const getOptTable korvadOptions[] = {{0, nullptr, 0}};

namespace {
std::string fixedKeys[3];
}

void FixedChallengeResponse::init() {}
const std::string& FixedChallengeResponse::notifyKey() { return fixedKeys[0]; }
const std::string& FixedChallengeResponse::clientResponseKey() { return fixedKeys[1]; }
const std::string& FixedChallengeResponse::handshakeValue() { return fixedKeys[2]; }

int korvad_main(int, char**) { return KORVAD_EXIT_FATAL; }
void ProcessCommandLine(int, char**) {}
void post_CL_init_notifications() {}
void serv_setLoggingLevel(const char*, unsigned) {}
void serv_ensureStandardHeaderLogged() {}
void korvad_reset_startup_state() {}

} // namespace KorvadProtocol
