// The main loop and its housekeeping (first cut).
#include "server/korvad.h"
#include "server/korvad_startup.h"

namespace KorvadProtocol {

int runnable_procs = 0;
bool shutdownserver = false;
int lConnId = 0;
int reconnect_timeout = 60;
int inactiveClientPollInterval = 120;

int mainProcessLoop(IPC*) { return 1; }
void service_periodic_timeout() {}
void doProcessCleanup() {}
void KillProcess(Process*) {}
int serv_shutdownProcess(int) { return 0; }
void initializeConnId() {}
int serv_Users(int* count, char**, int) { if (count) *count = 0; return 0; }
int serv_LockedFiles(int* count, std::vector<std::string>*) { if (count) *count = 0; return 0; }
int serv_forceUnlockFile(int, const char*) { return 0; }

} // namespace KorvadProtocol
