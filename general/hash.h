#ifndef KORVA_GENERAL_HASH_H
#define KORVA_GENERAL_HASH_H
// Chained hash table keyed by `long` values (integers or pointers to texts).
// Keys and values are stored as given; the table copies and frees nothing of
// them unless the caller passes free functions.  Single-threaded use only.

#include "general/catalogue.h"

// Three-way compare of two keys.
typedef int (*Hash_CompareFn)(long a, long b);
// Bucket index of a key for a table of `buckets` buckets.
typedef int (*Hash_HashFn)(long key, int buckets);
// Releases a stored key or value; called with the stored long cast to a pointer.
typedef void (*Hash_FreeFn)(void* p);
typedef void (*Hash_ApplyFn)(long key, long value, void* arg);
typedef void (*Hash_PrintFn)(long key, long value);

struct HASH_CELL {
    long key;
    long value;
    HASH_CELL* next;
};

// One allocation: the header followed by its bucket heads.
struct HASH_TABLE {
    Hash_CompareFn compare;
    Hash_HashFn hash;
    int buckets;
    HASH_CELL** table;  // points just past the header, `buckets` chains
};

enum { HASH_DEFAULT_BUCKETS = 251 };

KORVA_CATALOGUE(String_Invalid_Hash_Index, 1930, "invalid index returned from hash function (%d)");
KORVA_CATALOGUE(Fatal_Out_Of_Memory__d, 1931, "out of memory (%d bytes)");

// 0 buckets means HASH_DEFAULT_BUCKETS; null functions mean the defaults.
// Null when memory is exhausted.
HASH_TABLE* Hash_Create(int buckets, Hash_CompareFn compare, Hash_HashFn hash);

// Find-or-insert.  Present: *out = its cell, value unchanged, result 0.
// Absent: a new cell {key, value}, *out = it, result 1.  Callers change the
// value (or replace the key by an equal one) through the cell.  A cell that
// cannot be allocated is a fatal report: callers never see a half insert.
int Hash_Put(HASH_TABLE* table, long key, long value, HASH_CELL** out);

// 1 and the value when present; 0 and a value of 0 when absent.
int Hash_Find(HASH_TABLE* table, long key, long* value);

// 1 when the cell with an equal key holds this very key (same pointer).
int Hash_Find_Identity(HASH_TABLE* table, long key);

// The cell with an equal key, or null.
HASH_CELL* Hash_FindCell(HASH_TABLE* table, long key);

// Moves the cells of one bucket of `from` into `to` (no cell is copied);
// the number moved.  A step of a rehash done a little at a time.
int Hash_MoveBucket(HASH_TABLE* from, int bucket, HASH_TABLE* to);

// Removes the key's cell, calling the free functions (when given) on the
// STORED key and value.  1 when removed, 0 when absent.
int Hash_DeleteEntry(HASH_TABLE* table, long key, Hash_FreeFn freeKey, Hash_FreeFn freeValue);

// The table's cells moved into a new table of `buckets` buckets with the
// same functions (no cell is copied); the old table is freed.  When memory
// is short the old table is returned unchanged.
HASH_TABLE* Hash_Rehash(HASH_TABLE* table, int buckets);

// Frees every cell (after the free functions) and the table.  Null is accepted.
void Hash_Delete(HASH_TABLE* table, Hash_FreeFn freeKey, Hash_FreeFn freeValue);

// Calls fn for every cell, bucket by bucket, each chain in order.
void Hash_Apply(HASH_TABLE* table, Hash_ApplyFn fn, void* arg);

// Diagnostic dump to standard error.
void Hash_Print(HASH_TABLE* table, Hash_PrintFn print);

// Default hash: the key is a NUL-terminated text (ELF/PJW hash).
int Hash_Hash(long key, int buckets);

// Default compare of texts: same pointer 0, null first, else strcmp.
int Hash_Compare(long a, long b);

#endif
