// The named-lock table and the open-file table.
#include "database/filecache.h"

namespace KorvadProtocol {

SKIP_Item_* LockList = nullptr;
SKIP_Item_* FileList = nullptr;

SessionLockState* serv_sessionState(Process*, bool) { return nullptr; }
SKIP_Item_* serv_genInitListString() { return nullptr; }
SKIP_Item_* serv_genInitListInteger() { return nullptr; }
const char* serv_initLockList() { return nullptr; }
const char* serv_disposeLockList() { return nullptr; }
const char* serv_initFileList() { return nullptr; }
const char* serv_disposeFileList() { return nullptr; }
const char* serv_addLock(Process*, const char*, int, bool& granted) { granted = false; return String_No_Lock_Table.text; }
const char* serv_addLock(Process* s, const char* n, int m) { bool g; return serv_addLock(s, n, m, g); }
bool serv_heldLock(Process*, const char*) { return false; }
int serv_heldLockMode(Process*, const char*) { return 0; }
const char* serv_removeLock(Process*, const char*, int, unsigned) { return nullptr; }
const char* serv_unlockFile(const char*, int, Process*) { return nullptr; }
const char* serv_abandonAllLocks(Process*) { return nullptr; }
QueuedResource* serv_findLock(const char*) { return nullptr; }
const char* serv_addFile(const char*, DBFILE*, Process*) { return String_No_Lock_Table.text; }
const char* serv_lookupFile(int, FileNode** node) { *node = nullptr; return String_Protocol_Argument_Error.text; }
const char* serv_lookupFile(int h, FileNode** node, const Process*) { return serv_lookupFile(h, node); }
const char* serv_removeFile(int, Process*) { return nullptr; }
std::vector<int> serv_openHandles(Process*) { return {}; }
const char* serv_ProcessLockTimeouts() { return nullptr; }
const char* db_flock_proc(const char* name, int exclusive, Process* s) { return serv_addLock(s, name, exclusive ? 1 : 2); }
const char* db_funlock_proc(const char* name, int exclusive, Process* s) { return serv_removeLock(s, name, exclusive ? 1 : 2, 1); }
void BlockProcess(void*) {}
void UnblockProcess(void*) {}

} // namespace KorvadProtocol
