#include "database/SQLiteLike.h"

#include <cstdint>
#include <cstdio>
#include <sqlite3.h>
#include <vector>

#include "database/Query.h"

namespace relationaldb {

namespace {

// One character of a NUL-terminated UTF-8 text, as SQLite reads it (a bad
// sequence reads as U+FFFD); 0 at the end, which is not passed.
uint32_t readChar(const unsigned char*& z)
{
    uint32_t c = *z;
    if (c == 0) return 0;
    ++z;
    if (c >= 0xC0) {
        c = c < 0xE0   ? c - 0xC0
            : c < 0xF0 ? c - 0xE0
            : c < 0xF8 ? c - 0xF0
            : c < 0xFC ? c - 0xF8
            : c < 0xFE ? c - 0xFC
                       : 0;
        while ((*z & 0xC0) == 0x80) c = (c << 6) + (0x3F & *z++);
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
    }
    return c;
}

uint32_t lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// A pattern read once: '%' (any run), '_' (one character) or a character
// to match.
struct Token {
    enum Kind { Any, One, Char } kind;
    uint32_t c;
};

enum Outcome { NoMatch, Match, Expired };

// Greedy matching that goes back only to the last '%': at most one pass
// over the text per pattern token.  The clock is looked at every few
// thousand comparisons.
Outcome match(const std::vector<Token>& pattern, const unsigned char* text)
{
    size_t p = 0;
    const unsigned char* t = text;
    size_t starP = SIZE_MAX;
    const unsigned char* starT = nullptr;
    unsigned steps = 0;
    while (*t) {
        if ((++steps & 0xFFF) == 0 && CommandClock::expired()) return Expired;
        if (p < pattern.size() && pattern[p].kind == Token::Any) {
            if (p + 1 == pattern.size()) return Match;  // a '%' at the end takes the rest
            starP = ++p;
            starT = t;
            continue;
        }
        const unsigned char* next = t;
        const uint32_t c = readChar(next);
        if (p < pattern.size()) {
            const Token& k = pattern[p];
            if (k.kind == Token::One || k.c == c ||
                (k.c < 0x80 && c < 0x80 && lower(k.c) == lower(c))) {
                ++p;
                t = next;
                continue;
            }
        }
        if (starP == SIZE_MAX) return NoMatch;
        p = starP;
        readChar(starT);
        t = starT;
    }
    while (p < pattern.size() && pattern[p].kind == Token::Any) ++p;
    return p == pattern.size() ? Match : NoMatch;
}

void likeFunction(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    sqlite3* db = sqlite3_context_db_handle(context);
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
    if (sqlite3_value_bytes(argv[0]) > limit) {
        char text[200];
        std::snprintf(text, sizeof text, String_Like_Pattern_Too_Long__d.text, limit);
        sqlite3_result_error(context, text, -1);
        return;
    }
    uint32_t escape = 0;
    if (argc == 3) {
        const unsigned char* e = sqlite3_value_text(argv[2]);
        if (!e) return;
        const unsigned char* rest = e;
        escape = readChar(rest);
        if (escape == 0 || *rest != 0) {
            sqlite3_result_error(context, String_Like_Escape_Not_One_Character.text, -1);
            return;
        }
    }
    const unsigned char* pattern = sqlite3_value_text(argv[0]);
    const unsigned char* text = sqlite3_value_text(argv[1]);
    if (!pattern || !text) return;

    // The escape character stands for itself only after an escape.
    const uint32_t any = escape == '%' ? 0 : '%';
    const uint32_t one = escape == '_' ? 0 : '_';
    std::vector<Token> tokens;
    for (const unsigned char* z = pattern; *z;) {
        uint32_t c = readChar(z);
        if (any && c == any) {
            tokens.push_back({Token::Any, 0});
        } else if (one && c == one) {
            tokens.push_back({Token::One, 0});
        } else if (escape && c == escape) {
            c = readChar(z);
            // An escape at the end matches nothing.
            if (c == 0) {
                sqlite3_result_int(context, 0);
                return;
            }
            tokens.push_back({Token::Char, c});
        } else {
            tokens.push_back({Token::Char, c});
        }
    }
    switch (match(tokens, text)) {
    case Match: sqlite3_result_int(context, 1); break;
    case NoMatch: sqlite3_result_int(context, 0); break;
    case Expired: {
        char failure[200];
        std::snprintf(failure, sizeof failure, String_Command_Time_Limit__d.text,
                      CommandClock::limit());
        sqlite3_result_error(context, failure, -1);
        break;
    }
    }
}

}  // namespace

bool installLike(sqlite3* db)
{
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, MAX_LIKE_PATTERN_BYTES);
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    return sqlite3_create_function_v2(db, "like", 2, flags, nullptr, likeFunction, nullptr, nullptr,
                                      nullptr) == SQLITE_OK &&
           sqlite3_create_function_v2(db, "like", 3, flags, nullptr, likeFunction, nullptr, nullptr,
                                      nullptr) == SQLITE_OK;
}

}  // namespace relationaldb
