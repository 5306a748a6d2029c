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
// While the table grows, StrTabNext is the larger table and StrTab the one
// being emptied into it, a few buckets with each save, store or release,
// so that no single call moves the whole pool.  A text is then in one of
// the two: lookups look in both, new texts go to the larger one.
HASH_TABLE* StrTab = nullptr;
HASH_TABLE* StrTabNext = nullptr;
int StrTabMoved = 0;  // buckets of StrTab already moved into StrTabNext
const int kStrTabBuckets = 52021;
// The table grows with its contents: past two texts a bucket on average it
// takes about twice the buckets, so that a save stays one short chain walk.
const int kStrTabMaxBuckets = 1 << 30;
// Buckets with texts moved by one call, and empty buckets passed at most.
// The move ends long before the larger table fills up in turn: it has
// twice the old buckets to fill, and each call moves at least this many.
const int kMovedPerCall = 8;
const int kPassedPerCall = 10 * kMovedPerCall;
// Number of cells, kept as they come and go so that asking costs nothing.
long StrTabCells = 0;
// The server runs its own code on one thread, but a helper thread (a test's
// scripted peer, a library's worker) may intern texts too.
std::mutex StrTabMutex;

inline long asKey(const char* text) { return reinterpret_cast<long>(text); }
inline char* asText(long key) { return reinterpret_cast<char*>(key); }

// One step of a growth under way.
void moveSomeBuckets()
{
    if (StrTabNext == nullptr) return;
    int moved = 0;
    int passed = 0;
    while (StrTabMoved < StrTab->buckets && moved < kMovedPerCall && passed < kPassedPerCall) {
        if (Hash_MoveBucket(StrTab, StrTabMoved, StrTabNext) > 0)
            ++moved;
        else
            ++passed;
        ++StrTabMoved;
    }
    if (StrTabMoved < StrTab->buckets) return;
    std::free(StrTab);  // empty by now: one block, its buckets not walked again
    StrTab = StrTabNext;
    StrTabNext = nullptr;
    StrTabMoved = 0;
}

void growIfFull()
{
    if (StrTabNext != nullptr || StrTabCells <= 2L * StrTab->buckets ||
        StrTab->buckets >= kStrTabMaxBuckets / 2)
        return;
    // Short of memory the table stays as it is and tries again later.
    StrTabNext = Hash_Create(StrTab->buckets * 2 + 1, StrTab->compare, StrTab->hash);
    StrTabMoved = 0;
}

// The cell of an equal text in either table, or null.
HASH_CELL* findCell(const char* text)
{
    HASH_CELL* cell = Hash_FindCell(StrTab, asKey(text));
    if (cell == nullptr && StrTabNext != nullptr) cell = Hash_FindCell(StrTabNext, asKey(text));
    return cell;
}

// Enters a text that is not pooled yet, the text itself as the key.
void enter(char* text)
{
    HASH_CELL* cell = nullptr;
    Hash_Put(StrTabNext != nullptr ? StrTabNext : StrTab, asKey(text), 1, &cell);
    ++StrTabCells;
    growIfFull();
}

bool makeTable()
{
    if (StrTab == nullptr) StrTab = Hash_Create(kStrTabBuckets, nullptr, nullptr);
    return StrTab != nullptr;
}

void printCell(long key, long value) { std::fprintf(stderr, "(%s) --> (%ld)", asText(key), value); }

}  // namespace

const bool poolForkLock =
    addForkLock([](ForkStep step) { forkStep(StrTabMutex, step); }, ForkRankPool);

void strTabInit()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    makeTable();
}

char* Str_Save_Ex(StrCtx*, const char* text)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (text == nullptr || *text == '\0') return Str_NullStr;
    if (!makeTable()) return nullptr;
    moveSomeBuckets();
    if (HASH_CELL* cell = findCell(text)) {
        ++cell->value;
        return asText(cell->key);
    }
    // A new cell: it must never keep the caller's pointer.
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (copy == nullptr) return nullptr;
    std::strcpy(copy, text);
    enter(copy);
    return copy;
}

char* Str_Store_Ex(StrCtx*, char* heapText)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (heapText == nullptr || *heapText == '\0') {
        Str_Deallocate(heapText);
        return Str_NullStr;
    }
    if (!makeTable()) {
        std::free(heapText);
        return nullptr;
    }
    moveSomeBuckets();
    if (HASH_CELL* cell = findCell(heapText)) {
        ++cell->value;
        std::free(heapText);
        return asText(cell->key);
    }
    enter(heapText);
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
    moveSomeBuckets();
    // Only the very pointer the pool handed out counts; an equal text
    // elsewhere (a catalogue text, a stack copy) is not ours to release.
    HASH_TABLE* table = StrTab;
    HASH_CELL* cell = Hash_FindCell(StrTab, asKey(text));
    if (cell == nullptr && StrTabNext != nullptr) {
        table = StrTabNext;
        cell = Hash_FindCell(StrTabNext, asKey(text));
    }
    if (cell == nullptr || cell->key != asKey(text)) return;
    if (--cell->value <= 0) {
        Hash_DeleteEntry(table, asKey(text), Str_TabDeallocate, nullptr);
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
    Hash_Delete(StrTabNext, Str_TabDeallocate, nullptr);
    StrTab = nullptr;
    StrTabNext = nullptr;
    StrTabMoved = 0;
    StrTabCells = 0;
}

void StrTabDebug()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (StrTab != nullptr) Hash_Print(StrTab, printCell);
    if (StrTabNext != nullptr) Hash_Print(StrTabNext, printCell);
}

long Str_PoolCount(const char* text)
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    if (StrTab == nullptr || text == nullptr || *text == '\0') return 0;
    HASH_CELL* cell = findCell(text);
    return cell != nullptr && cell->key == asKey(text) ? cell->value : 0;
}

long Str_PoolSize()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    return StrTabCells;
}

bool Str_PoolGrowing()
{
    std::lock_guard<std::mutex> hold(StrTabMutex);
    return StrTabNext != nullptr;
}
