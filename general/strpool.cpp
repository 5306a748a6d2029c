// The process-wide string pool: interned, reference-counted texts.
//
// Kept in a source file of its own: the administration tool links a pool
// with per-context bookkeeping in place of this one, so every function here
// must have a counterpart there.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "general/fork_locks.h"
#include "general/hash.h"
#include "general/strings.h"

namespace {

// Cell key: the pool's own copy of the text; cell value: its reference count.
HASH_TABLE* StrTab = nullptr;
const int kStrTabBuckets = 52021;
// The table grows with its contents: past two texts a bucket on average it
// takes about twice the buckets, so that a save stays one short chain walk.
const int kStrTabMaxBuckets = 1 << 30;
// Number of cells, kept as they come and go so that asking costs nothing.
long StrTabCells = 0;
// The server runs its own code on one thread, but a helper thread (a test's
// scripted peer, a library's worker) may intern texts too.
std::mutex StrTabMutex;

inline long asKey(const char* text) { return reinterpret_cast<long>(text); }
inline char* asText(long key) { return reinterpret_cast<char*>(key); }

void growIfFull()
{
    if (StrTabCells <= 2L * StrTab->buckets || StrTab->buckets >= kStrTabMaxBuckets / 2) return;
    StrTab = Hash_Rehash(StrTab, StrTab->buckets * 2 + 1);
}

void printCell(long key, long value) { std::fprintf(stderr, "(%s) --> (%ld)", asText(key), value); }

}  // namespace

const bool poolForkLock =
    addForkLock([](ForkStep step) { forkStep(StrTabMutex, step); }, ForkRankPool);

void strTabInit()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (StrTab == nullptr) StrTab = Hash_Create(kStrTabBuckets, nullptr, nullptr);
}

char* Str_Save_Ex(StrCtx*, const char* text)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (text == nullptr || *text == '\0') return Str_NullStr;
    if (StrTab == nullptr) StrTab = Hash_Create(kStrTabBuckets, nullptr, nullptr);
    if (StrTab == nullptr) return nullptr;
    HASH_CELL* cell = nullptr;
    if (Hash_Put(StrTab, asKey(text), 1, &cell) == 0) {
        ++cell->value;
        return asText(cell->key);
    }
    // New cell: it must never keep the caller's pointer.
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (copy == nullptr) {
        Hash_DeleteEntry(StrTab, asKey(text), nullptr, nullptr);
        return nullptr;
    }
    std::strcpy(copy, text);
    cell->key = asKey(copy);
    cell->value = 1;
    ++StrTabCells;
    growIfFull();
    return copy;
}

char* Str_Store_Ex(StrCtx*, char* heapText)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (heapText == nullptr || *heapText == '\0') {
        Str_Deallocate(heapText);
        return Str_NullStr;
    }
    if (StrTab == nullptr) StrTab = Hash_Create(kStrTabBuckets, nullptr, nullptr);
    if (StrTab == nullptr) {
        std::free(heapText);
        return nullptr;
    }
    HASH_CELL* cell = nullptr;
    if (Hash_Put(StrTab, asKey(heapText), 1, &cell) == 0) {
        ++cell->value;
        std::free(heapText);
        return asText(cell->key);
    }
    cell->value = 1;
    ++StrTabCells;
    growIfFull();
    return heapText;
}

void Str_Delete_Ex(StrCtx*, const char* text)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (text == nullptr || *text == '\0') return;
    // Without a pool nothing was ever pooled, so there is nothing to release:
    // callers give back outcome texts without knowing whether they are pooled
    // or fixed catalogue texts, and a fixed text must stay harmless even when
    // it is released before the first text is saved.
    if (StrTab == nullptr) return;
    // Only the very pointer the pool handed out counts; an equal text
    // elsewhere (a catalogue text, a stack copy) is not ours to release.
    if (!Hash_Find_Identity(StrTab, asKey(text))) return;
    HASH_CELL* cell = nullptr;
    Hash_Put(StrTab, asKey(text), 0, &cell);
    if (--cell->value <= 0) {
        Hash_DeleteEntry(StrTab, asKey(text), Str_TabDeallocate, nullptr);
        --StrTabCells;
    }
}

StrCtx* Str_Init_Context(StrCtx*, int) { return nullptr; }

void Str_Purge_Context(StrCtx*) {}

void Str_InfoDeallocate(StrInfo*) {}

void StrTab_Delete()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    Hash_Delete(StrTab, Str_TabDeallocate, nullptr);
    StrTab = nullptr;
    StrTabCells = 0;
}

void StrTabDebug()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (StrTab != nullptr) Hash_Print(StrTab, printCell);
}

long Str_PoolCount(const char* text)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (StrTab == nullptr || text == nullptr || *text == '\0') return 0;
    if (!Hash_Find_Identity(StrTab, asKey(text))) return 0;
    long count = 0;
    Hash_Find(StrTab, asKey(text), &count);
    return count;
}

long Str_PoolSize()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    return StrTabCells;
}
