// The per-session transaction cache.
#include "database/DatabaseCache.h"

namespace KorvadProtocol {

unsigned cacheLevel = 0;

void db_init_cache_(Process*, unsigned) {}
void db_cache_file(Process*, const char*, cachePolicy) {}
void db_cache_dir(Process*, const char*) {}
const char* db_close_cache_(Process*, unsigned, const char*) { return String_No_Transaction_Cache.text; }
void db_abandon_cache_(Process*, unsigned) {}
void db_clear_cache_(Process*) {}
void db_save_cache(cache_list**) {}
void db_restore_cache(cache_list**) {}
void db_destroy_cache(cache_list**, cache_list*) {}
bool db_cache_is_empty(Process*) { return true; }
unsigned count_cache_depth(cache_list* top) { unsigned n = 0; for (; top; top = top->next) ++n; return cacheLevel = n; }
bool isSessionFile(const std::string&) { return false; }
bool isSectionLockFile(const std::string&) { return false; }
bool db_cache_commit_waiting(Process*) { return false; }
bool db_cache_take_locks(Process*) { return false; }
void db_cache_lock_wait_failed(Process*) {}
void db_set_commit_step_hook(CommitStepHook) {}

} // namespace KorvadProtocol

std::deque<DatabaseCache*> DatabaseCache::instanceStack;

DatabaseCache::Command::~Command() = default;
DatabaseCache::CommandContainer::~CommandContainer() { cleanup(); }
void DatabaseCache::CommandContainer::add(Command* c) { commands.push_back(c); }
void DatabaseCache::CommandContainer::postClose() { cleanup(); }
void DatabaseCache::CommandContainer::cleanup()
{
    while (!commands.empty()) {
        delete commands.back();
        commands.pop_back();
    }
}
DatabaseCache::DatabaseCache(std::string, const char*, int, bool p, KorvadProtocol::Process* s)
    : active(true), pop(p), session(s) { instanceStack.push_back(this); }
DatabaseCache::DatabaseCache(std::string, const char*, int, bool p) : pop(p) { instanceStack.push_back(this); }
DatabaseCache::~DatabaseCache() { instanceStack.pop_back(); }
void DatabaseCache::acquire() {}
void DatabaseCache::close() {}
void DatabaseCache::abandon() {}
void DatabaseCache::defer() {}
void DatabaseCache::shutdown() {}
DatabaseCache* DatabaseCache::getDBCache() { return instanceStack.empty() ? nullptr : instanceStack.back(); }
