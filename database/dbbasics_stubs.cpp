// Temporary stubs, replaced file by file.
#include "database/dbbasics.h"


namespace KorvadProtocol {
// Each function here that returns a text reports String_Database_Error whatever it is given, so
// callers take their failure path.
const char* db_get_index_file(const char*, const char*, const char*) { return String_Database_Error.text; }
const char* db_index_list(const char*, const char*, void (*)(char*), SKIP_Item_*, dbi_list) { return String_Database_Error.text; }
const char* db_index_list(const char*, const char*, std::map<std::string, std::string>&, dbi_list) { return String_Database_Error.text; }
// The char** is left as the caller had it, so it must not be read after this failure.
const char* db_index_get(const char*, const char*, const char*, const char*, char**) { return String_Database_Error.text; }
const char* db_index_create(const char*, const char*, const char*, char**) { return String_Database_Error.text; }
const char* db_index_rename_entry(const char*, const char*, const char*, const char*) { return String_Database_Error.text; }
// Nothing is deleted, and the set of names is not looked at.
const char* db_index_delete(const char*, const char*, const std::set<std::string>&, const char*) { return String_Database_Error.text; }
const char* db_index_set_dirty(const char*) { return String_Database_Error.text; }
const char* db_write_index_file() { return String_Database_Error.text; }
void setupEntries(indexCache*) {  }
// False on the first call, so a loop that runs while entries remain ends at once.
bool getNextEntry(indexCache*, bool) { return false; }
// Answers 0 and drops the flags passed in.
unsigned setHeaderFlag(unsigned, int, int) { return 0; }
void disposeIndexContents(indexCache*) {  }
} // namespace KorvadProtocol
