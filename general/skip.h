#ifndef KORVA_GENERAL_SKIP_H
#define KORVA_GENERAL_SKIP_H
// Skip list: an ordered map keyed by `long` values (integers or pointers to
// texts).  Keys and values are the caller's; the list never copies or frees
// them.  Callers walk the list in key order through the level-0 links:
//   for (SKIP_Cell* c = list->forward[0]; c; c = c->forward[0]) ...
// Single-threaded use only.

// Key order; null means signed integers compared by value.
typedef int (*Skip_CompareFn)(long a, long b);
typedef void (*Skip_ApplyFn)(long key, long value, void* arg);

enum { SKIP_MAX_LEVELS = 16 };

// One allocation per entry: the cell followed by its forward links.
struct SKIP_Cell {
    long key;
    long value;
    SKIP_Cell** forward;  // forward[0 .. cell level]
};

// The list header; one allocation with its `maxLevels` forward links.
struct SKIP_Item_ {
    short level;       // highest level in use (0 for empty or one-level)
    short levelLimit;  // maxLevels - 1
    Skip_CompareFn compare;
    SKIP_Cell** forward;  // forward[0 .. maxLevels-1]
};

// maxLevels from 1 to 16 (values outside are brought into that range).
// Null when memory is exhausted.
SKIP_Item_* Skip_CreateM(Skip_CompareFn compare, int maxLevels);

// Insert-if-absent.  Present: *out = its cell, value unchanged, result 0.
// Absent: new cell, *out = it, result 1.  A cell that cannot be allocated
// is a fatal report.
int Skip_Put(SKIP_Item_* list, long key, long value, SKIP_Cell** out);

// 1 and *value when present (value untouched otherwise), else 0.
int Skip_Find(SKIP_Item_* list, long key, long* value);

// Unlinks and frees the key's cell (key and value stay the caller's).
// 1 when deleted, 0 when absent.
int Skip_DeleteEntry(SKIP_Item_* list, long key);

// Frees every cell and the header; keys and values are not freed.  Null ok.
void Skip_Delete(SKIP_Item_* list);

// Calls fn for every cell in key order; returns the number of cells.
int Skip_Apply(SKIP_Item_* list, Skip_ApplyFn fn, void* arg);

// Diagnostic listing; a null fn uses Skip_PrintDebug with `mask` (0 means 7)
// deciding where lines break.
void Skip_Debug(SKIP_Item_* list, Skip_ApplyFn fn, int mask);
void Skip_PrintDebug(long key, long value, void* ignored);

#endif
