#ifndef KORVA_DATABASE_SQLITELIKE_H
#define KORVA_DATABASE_SQLITELIKE_H
// The store's own LIKE, in place of SQLite's: the same matching (ASCII
// letters without case, '_' one UTF-8 character, an optional one-character
// ESCAPE), but its cost is bounded.  A pattern longer than the connection's
// SQLITE_LIMIT_LIKE_PATTERN_LENGTH is refused with its own text, and a match
// looks at the running command's clock as it goes, so that one step over a
// long text with a long pattern cannot outrun the command's time limit.

#include "general/catalogue.h"

struct sqlite3;

namespace relationaldb {

KORVA_CATALOGUE(String_Like_Pattern_Too_Long__d, 5037,
                "The Like pattern is longer than the limit of %d bytes");
KORVA_CATALOGUE(String_Like_Escape_Not_One_Character, 5038,
                "ESCAPE expression must be a single character");

// Longest Like pattern in bytes.
constexpr int MAX_LIKE_PATTERN_BYTES = 1000;

// Sets the pattern limit and installs like(pattern, text [, escape]) on
// the connection; false when SQLite refused the function.
bool installLike(sqlite3* db);

}  // namespace relationaldb

#endif
