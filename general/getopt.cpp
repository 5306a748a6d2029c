#include "general/getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "general/error.h"
#include "general/runtime_info.h"
#include "general/simple_globals.h"
#include "general/skip.h"
#include "general/strings.h"
#include "general/sys_if_unix.h"

namespace {

// Option values: pooled upper-case "<PREFIX><NAME>" -> pooled value.
SKIP_Item_* optionValues = nullptr;
// Index of the argument last looked at; argv[0] is the program.
int scanIndex = 0;

int compareTexts(long a, long b)
{
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

SKIP_Item_* values()
{
    if (!optionValues) optionValues = Skip_CreateM(compareTexts, 5);
    return optionValues;
}

std::string upperCase(std::string text)
{
    Str_UpperCase(&text[0]);
    return text;
}

// Stores a pooled copy of value under key, releasing an earlier value; returns
// the stored value.
char* storeValue(const std::string& key, const char* value)
{
    char* pooledKey = Str_Save_Ex(nullptr, key.c_str());
    char* pooledValue = Str_Save_Ex(nullptr, value);
    SKIP_Cell* cell = nullptr;
    if (Skip_Put(values(), reinterpret_cast<long>(pooledKey), reinterpret_cast<long>(pooledValue),
                 &cell) == 0) {
        Str_Delete_Ex(nullptr, pooledKey);  // the stored key stays
        Str_Delete_Ex(nullptr, reinterpret_cast<char*>(cell->value));
        cell->value = reinterpret_cast<long>(pooledValue);
    }
    return pooledValue;
}

// A new reference of the value stored under key, or null.
char* storedValue(const std::string& key)
{
    long value = 0;
    if (!optionValues || !Skip_Find(optionValues, reinterpret_cast<long>(key.c_str()), &value))
        return nullptr;
    return Str_Save_Ex(nullptr, reinterpret_cast<const char*>(value));
}

// The entry for a long option text: an exact match (ignoring case) wins;
// otherwise the one entry the text is a prefix of.  Two or more such entries
// make the option ambiguous, which ends the process.
const getOptTable* findLong(const char* prefix, const getOptTable* table, const char* text)
{
    const getOptTable* first = nullptr;
    const getOptTable* second = nullptr;
    for (const getOptTable* e = table; e->code != 0; e++) {
        if (!e->name || !cistrmatch(text, e->name, 0)) continue;
        if (cistrmatch(text, e->name, 1)) return e;
        if (!first)
            first = e;
        else if (!second)
            second = e;
    }
    if (second) {
        std::fprintf(stderr, "-E- %s: command line parameter \"-%s\" is ambiguous (%s/%s)\n",
                     prefix, text, second->name, first->name);
        Fail(1, false);
    }
    return first;
}

}  // namespace

int getOpt(int argc, char** argv, const char* prefix, const getOptTable* table, char** value,
           unsigned lenient)
{
    if (!prefix) prefix = "";
    if (value) *value = nullptr;
    if (scanIndex < argc) scanIndex++;
    if (scanIndex >= argc || !argv[scanIndex]) return -1;
    const char* arg = argv[scanIndex];
    if ((arg[0] != '-' && arg[0] != '/') || arg[1] == '\0') {
        // the first word that is not an option ends the scan for good
        scanIndex = argc;
        return -1;
    }
    const char* text = arg + 1;

    const getOptTable* entry = nullptr;
    if (text[1] == '\0') {
        if (text[0] == 'h') usageOpts(prefix, table);
        for (const getOptTable* e = table; e->code != 0; e++)
            if (e->code == static_cast<unsigned char>(text[0])) {
                entry = e;
                break;
            }
    } else {
        if (cistrmatch(text, String_Help.text, 0)) usageOpts(prefix, table);
        entry = findLong(prefix, table, text);
    }

    if (!entry) {
        if (!lenient) {
            std::fprintf(stderr, "-E- %s: unknown command line parameter \"-%s\"\n", prefix, text);
            Fail(1, false);
        }
        return 0;
    }
    if (!entry->hasValue) return entry->code;

    if (scanIndex + 1 >= argc || !argv[scanIndex + 1]) {
        scanIndex = argc;
        return -1;
    }
    scanIndex++;
    char* stored = storeValue(upperCase(std::string(prefix) + (entry->name ? entry->name : "")),
                              argv[scanIndex]);
    if (value) *value = stored;
    return entry->code;
}

void usageOpts(const char* prefix, const getOptTable* table)
{
    std::fprintf(stderr, "-I- %s: legal command line parameters:\n", prefix ? prefix : "");
    for (const getOptTable* e = table; e && e->code != 0; e++) {
        std::string name = makeLower(e->name ? e->name : "");
        const char* suffix = e->hasValue ? String_Opt_String.text : "";
        // only codes that are characters have a one-letter form
        if (e->code > 0 && e->code < 128)
            std::fprintf(stderr, "\t-%c -%s %s\n", e->code, name.c_str(), suffix);
        else
            std::fprintf(stderr, "\t-%s %s\n", name.c_str(), suffix);
    }
    Fail(0, false);
}

char* getEnvLiteral(const char* name, unsigned literal)
{
    if (!name) return nullptr;
    size_t prefixLength = pident ? std::strlen(pident) : 0;
    if (literal || prefixLength == 0) {
        if (char* found = storedValue(name)) return found;
        return sys_unix_get_env_literal(name);
    }

    // base: the name without the program prefix
    const char* base = std::strncmp(name, pident, prefixLength) == 0 ? name + prefixLength : name;
    if (char* found = storedValue(upperCase(std::string(pident) + base))) return found;
    if (char* found = sys_unix_get_env(base)) return found;
    if (std::strcmp(base, "LOCALDATA") == 0) {
        std::string local = createLocalDirectory("Temp");
        if (local.empty()) return nullptr;
        // exported so that later lookups and child processes see it
        sys_unix_put_env("LOCALDATA", local.c_str());
        return Str_Save_Ex(nullptr, local.c_str());
    }
    return nullptr;
}

char* getCertDBEnvLiteral()
{
    if (char* found = getEnvLiteral("certdb", 0)) return found;
    return getEnvLiteral("HOME", 0);
}

void endOpts()
{
    if (!optionValues) return;
    for (SKIP_Cell* c = optionValues->forward[0]; c; c = c->forward[0]) {
        Str_Delete_Ex(nullptr, reinterpret_cast<char*>(c->key));
        Str_Delete_Ex(nullptr, reinterpret_cast<char*>(c->value));
    }
    Skip_Delete(optionValues);
    optionValues = nullptr;
}

void printEnv()
{
    if (!optionValues) return;
    for (SKIP_Cell* c = optionValues->forward[0]; c; c = c->forward[0])
        std::fprintf(stderr, "%s:%s\n", reinterpret_cast<const char*>(c->key),
                     reinterpret_cast<const char*>(c->value));
}

void getOptRestart() { scanIndex = 0; }

int getOptIndex() { return scanIndex; }
