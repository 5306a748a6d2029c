/*
 * Keeps an ordered map as linked levels: every cell hangs on level 0 in key order, and a thinning
 * share also hangs on higher levels that let a lookup jump ahead. Insert, find and delete all
 * begin with search, which records in update[] the links to patch at each level. Walking and
 * freeing the list use level 0 alone. The random reservoir and the debug column and mask are
 * shared by all lists in the process.
 */
#include "general/skip.h"

#include <cstdio>
#include <cstdlib>

#include "general/error.h"
#include "general/hash.h"  // the shared out-of-memory text

namespace {

// Level draws: one random() call gives 15 two-bit draws; the reservoir is
// process-wide.  The generator is left unseeded on purpose (stable layouts).
long randomBits = 0;
// At 0 the next draw refills the reservoir; 15 two-bit draws use 30 of the 31 bits random()
// supplies.
int randomsLeft = 0;

int randomLevel(short levelLimit)
{
    int level = 0;
    while (level < levelLimit - 1) {
        if (randomsLeft == 0) {
            randomBits = random();
            randomsLeft = 15;
        }
        long draw = randomBits & 3;
        randomBits >>= 2;
        randomsLeft--;
        // Three of four values end the climb, so about one cell in four rises a further level:
        // draws 0, 0, 2 give level 2.
        if (draw) break;
        level++;
    }
    return level;
}

inline bool keyLess(const SKIP_Item_* list, long a, long b)
{
    return list->compare ? list->compare(a, b) < 0 : a < b;
}

inline bool keyEqual(const SKIP_Item_* list, long a, long b)
{
    return list->compare ? list->compare(a, b) == 0 : a == b;
}

// Fills update[i] with the forward links of the last cell (or the header)
// before key at each level in use; returns the candidate cell at level 0.
SKIP_Cell* search(SKIP_Item_* list, long key, SKIP_Cell** update[SKIP_MAX_LEVELS])
{
    SKIP_Cell** links = list->forward;
    // links carries over from level to level, so each lower level resumes where the one above
    // stopped, not at the header.
    for (int i = list->level; i >= 0; i--) {
        while (links[i] && keyLess(list, links[i]->key, key)) links = links[i]->forward;
        update[i] = links;
    }
    SKIP_Cell* candidate = links[0];
    return candidate && keyEqual(list, candidate->key, key) ? candidate : nullptr;
}

// Callers never test for a failed insert: running on would lose the entry.
[[noreturn]] void skipOutOfMemory(size_t size)
{
    Mess_ReportNLS(nullptr, SEV_FATAL, Fatal_Out_Of_Memory__d.text, "skip", __LINE__,
                   static_cast<int>(size));
    std::abort();  // not reached: fatal reports end the process
}

int debugColumn = 0;
int debugMask = 7;

}  // namespace

SKIP_Item_* Skip_CreateM(Skip_CompareFn compare, int maxLevels)
{
    if (maxLevels < 1) maxLevels = 1;
    if (maxLevels > SKIP_MAX_LEVELS) maxLevels = SKIP_MAX_LEVELS;
    size_t size = sizeof(SKIP_Item_) + sizeof(SKIP_Cell*) * static_cast<size_t>(maxLevels);
    // Zeroed memory leaves the forward links null, which is how an empty list looks to search and
    // the walks.
    void* block = std::calloc(1, size);
    if (!block) return nullptr;
    SKIP_Item_* list = static_cast<SKIP_Item_*>(block);
    list->level = 0;
    list->levelLimit = static_cast<short>(maxLevels - 1);
    list->compare = compare;
    list->forward = reinterpret_cast<SKIP_Cell**>(static_cast<char*>(block) + sizeof(SKIP_Item_));
    return list;
}

int Skip_Put(SKIP_Item_* list, long key, long value, SKIP_Cell** out)
{
    SKIP_Cell** update[SKIP_MAX_LEVELS];
    SKIP_Cell* found = search(list, key, update);
    if (found) {
        if (out) *out = found;
        return 0;
    }
    int level = randomLevel(list->levelLimit);
    if (level > list->level) {
        // The list grows by at most one level per insert: at level 0, a draw of 3 yields a cell of
        // level 1. The header precedes it there, since search did not fill update[1].
        level = ++list->level;
        update[level] = list->forward;
    }
    size_t size = sizeof(SKIP_Cell) + sizeof(SKIP_Cell*) * static_cast<size_t>(level + 1);
    SKIP_Cell* cell = static_cast<SKIP_Cell*>(std::malloc(size));
    if (!cell) skipOutOfMemory(size);
    cell->key = key;
    cell->value = value;
    cell->forward =
        reinterpret_cast<SKIP_Cell**>(reinterpret_cast<char*>(cell) + sizeof(SKIP_Cell));
    for (int i = 0; i <= level; i++) {
        // The cell takes over the old link before its predecessor points at it; the reverse order
        // would lose the rest of the level.
        cell->forward[i] = update[i][i];
        update[i][i] = cell;
    }
    if (out) *out = cell;
    return 1;
}

int Skip_Find(SKIP_Item_* list, long key, long* value)
{
    SKIP_Cell** update[SKIP_MAX_LEVELS];
    SKIP_Cell* found = search(list, key, update);
    if (!found) return 0;
    if (value) *value = found->value;
    return 1;
}

int Skip_DeleteEntry(SKIP_Item_* list, long key)
{
    SKIP_Cell** update[SKIP_MAX_LEVELS];
    SKIP_Cell* found = search(list, key, update);
    if (!found) return 0;
    // A cell is linked from level 0 up to its own level without gaps, so the first level that does
    // not lead to it ends the unlinking.
    for (int i = 0; i <= list->level && update[i][i] == found; i++)
        update[i][i] = found->forward[i];
    std::free(found);
    while (list->level > 0 && !list->forward[list->level]) list->level--;
    return 1;
}

void Skip_Delete(SKIP_Item_* list)
{
    if (!list) return;
    SKIP_Cell* cell = list->forward[0];
    while (cell) {
        SKIP_Cell* next = cell->forward[0];
        std::free(cell);
        cell = next;
    }
    std::free(list);
}

int Skip_Apply(SKIP_Item_* list, Skip_ApplyFn fn, void* arg)
{
    if (!list) return 0;
    int count = 0;
    for (SKIP_Cell* cell = list->forward[0]; cell;) {
        // Read ahead because fn may delete the cell it is given; it must not delete the one after
        // it.
        SKIP_Cell* next = cell->forward[0];
        if (fn) fn(cell->key, cell->value, arg);
        count++;
        cell = next;
    }
    return count;
}

void Skip_PrintDebug(long key, long value, void*)
{
    std::fprintf(stderr, "(%ld,%ld)", key, value);
    // With mask 7 the line breaks after columns 7, 15 and so on, giving eight pairs a line.
    std::fputc((debugColumn & debugMask) == debugMask ? '\n' : ' ', stderr);
    debugColumn++;
}

void Skip_Debug(SKIP_Item_* list, Skip_ApplyFn fn, int mask)
{
    if (!fn) {
        debugColumn = 0;
        debugMask = mask ? mask : 7;
        fn = Skip_PrintDebug;
    }
    int cells = Skip_Apply(list, fn, nullptr);
    std::printf("\n%d cells\n", cells);
}
