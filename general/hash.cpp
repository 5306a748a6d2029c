/*
 * Keeps long keys and values in a chained hash table whose chains are sorted by the table's
 * compare function. Lookups, inserts and removals first take the bucket from the hash function and
 * then search the chain for the link where the key is or belongs, so finding, inserting and
 * unlinking share one walk. Rehashing relinks the existing cells into a new table, so cell
 * addresses stay valid while the old table pointer does not. The hash and compare functions must
 * agree: keys that compare equal must hash to the same bucket.
 */
#include "general/hash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "general/error.h"

namespace {

// The bucket of a key, checked: a hash function that leaves the table is an
// internal error, and going on would write outside the bucket array.
HASH_CELL** bucketOf(HASH_TABLE* table, long key)
{
    int index = table->hash(key, table->buckets);
    // The internal severity ends the process, so the return below is reached only with an index
    // from 0 to buckets - 1.
    if (index < 0 || index >= table->buckets)
        Mess_ReportNLS(nullptr, SEV_INTERNAL, String_Invalid_Hash_Index.text, "hash", 117, index);
    return &table->table[index];
}

// Walks an ordered chain; returns the link that points at the first cell not
// less than key (where an insert goes), and whether that cell equals key.
HASH_CELL** chainSearch(HASH_TABLE* table, HASH_CELL** link, long key, bool* found)
{
    *found = false;
    // Returning the link rather than the cell treats the chain head and later cells alike. With
    // keys 2, 4, 7 and a search for 5, the result is the next field of 4, which points at 7, and
    // found stays false.
    for (; *link; link = &(*link)->next) {
        int c = table->compare((*link)->key, key);
        if (c == 0) {
            *found = true;
            break;
        }
        // Chains ascend, so the first greater key proves that the key is absent.
        if (c > 0) break;
    }
    return link;
}

}  // namespace

HASH_TABLE* Hash_Create(int buckets, Hash_CompareFn compare, Hash_HashFn hash)
{
    if (buckets <= 0) buckets = HASH_DEFAULT_BUCKETS;
    // On a 64-bit build the header takes 32 bytes, so 251 buckets need 32 + 251 * 8 = 2040 bytes
    // in one block.
    size_t size = sizeof(HASH_TABLE) + sizeof(HASH_CELL*) * static_cast<size_t>(buckets);
    // The zeroed block makes each bucket an empty chain.
    void* block = std::calloc(1, size);
    if (!block) return nullptr;
    HASH_TABLE* table = static_cast<HASH_TABLE*>(block);
    table->compare = compare ? compare : Hash_Compare;
    table->hash = hash ? hash : Hash_Hash;
    table->buckets = buckets;
    table->table = reinterpret_cast<HASH_CELL**>(static_cast<char*>(block) + sizeof(HASH_TABLE));
    return table;
}

int Hash_Put(HASH_TABLE* table, long key, long value, HASH_CELL** out)
{
    bool found;
    HASH_CELL** link = chainSearch(table, bucketOf(table, key), key, &found);
    if (found) {
        // The key passed in is not stored in this case, so it stays with the caller.
        if (out) *out = *link;
        return 0;
    }
    HASH_CELL* cell = static_cast<HASH_CELL*>(std::malloc(sizeof(HASH_CELL)));
    // The fatal report does not return, so cell is not null below.
    if (!cell)
        Mess_ReportNLS(nullptr, SEV_FATAL, Fatal_Out_Of_Memory__d.text, "hash", __LINE__,
                       static_cast<int>(sizeof(HASH_CELL)));
    cell->key = key;
    cell->value = value;
    cell->next = *link;
    *link = cell;
    if (out) *out = cell;
    return 1;
}

int Hash_Find(HASH_TABLE* table, long key, long* value)
{
    bool found;
    HASH_CELL** link = chainSearch(table, bucketOf(table, key), key, &found);
    if (value) *value = found ? (*link)->value : 0;
    return found ? 1 : 0;
}

int Hash_Find_Identity(HASH_TABLE* table, long key)
{
    bool found;
    HASH_CELL** link = chainSearch(table, bucketOf(table, key), key, &found);
    // An equal key at another address does not count; the stored long itself must be the same.
    return found && (*link)->key == key ? 1 : 0;
}

int Hash_DeleteEntry(HASH_TABLE* table, long key, Hash_FreeFn freeKey, Hash_FreeFn freeValue)
{
    bool found;
    HASH_CELL** link = chainSearch(table, bucketOf(table, key), key, &found);
    if (!found) return 0;
    // The cell is unlinked before the free functions run, so the chain no longer leads to a key or
    // value being released.
    HASH_CELL* cell = *link;
    *link = cell->next;
    if (freeKey) freeKey(reinterpret_cast<void*>(cell->key));
    if (freeValue) freeValue(reinterpret_cast<void*>(cell->value));
    std::free(cell);
    return 1;
}

HASH_CELL* Hash_FindCell(HASH_TABLE* table, long key)
{
    bool found;
    HASH_CELL** link = chainSearch(table, bucketOf(table, key), key, &found);
    return found ? *link : nullptr;
}

int Hash_MoveBucket(HASH_TABLE* from, int bucket, HASH_TABLE* to)
{
    if (!from || !to || bucket < 0 || bucket >= from->buckets) return 0;
    int moved = 0;
    for (HASH_CELL* cell = from->table[bucket]; cell; ++moved) {
        // Saved first, because linking the cell into the other table overwrites its next field.
        HASH_CELL* next = cell->next;
        bool found;
        // found is ignored: a cell whose key is already in the target goes in front of the equal
        // one, and lookups then meet the moved cell.
        HASH_CELL** link = chainSearch(to, bucketOf(to, cell->key), cell->key, &found);
        cell->next = *link;
        *link = cell;
        cell = next;
    }
    // The cells now belong to the other table; leaving the old head would let both tables reach
    // them.
    from->table[bucket] = nullptr;
    return moved;
}

HASH_TABLE* Hash_Rehash(HASH_TABLE* table, int buckets)
{
    if (!table) return nullptr;
    HASH_TABLE* grown = Hash_Create(buckets, table->compare, table->hash);
    if (!grown) return table;
    for (int i = 0; i < table->buckets; i++) Hash_MoveBucket(table, i, grown);
    // Frees only the header and bucket heads, since the cells have moved. Callers must go on with
    // the returned pointer.
    std::free(table);
    return grown;
}

void Hash_Delete(HASH_TABLE* table, Hash_FreeFn freeKey, Hash_FreeFn freeValue)
{
    if (!table) return;
    for (int i = 0; i < table->buckets; i++) {
        HASH_CELL* cell = table->table[i];
        while (cell) {
            HASH_CELL* next = cell->next;
            if (freeKey) freeKey(reinterpret_cast<void*>(cell->key));
            if (freeValue) freeValue(reinterpret_cast<void*>(cell->value));
            std::free(cell);
            cell = next;
        }
        table->table[i] = nullptr;
    }
    std::free(table);
}

void Hash_Apply(HASH_TABLE* table, Hash_ApplyFn fn, void* arg)
{
    if (!table || !fn) return;
    for (int i = 0; i < table->buckets; i++)
        for (HASH_CELL* cell = table->table[i]; cell;) {
            // fn may delete the cell it is given
            HASH_CELL* next = cell->next;
            fn(cell->key, cell->value, arg);
            cell = next;
        }
}

void Hash_Print(HASH_TABLE* table, Hash_PrintFn print)
{
    if (!table) return;
    // A clash counts each cell of a chain longer than one: chains of 1, 3 and 2 cells give 6
    // entries, 5 clashes and a depth of 3.
    int entries = 0, clashes = 0, maxDepth = 0, empty = 0;
    for (int i = 0; i < table->buckets; i++) {
        HASH_CELL* cell = table->table[i];
        if (!cell) {
            empty++;
            continue;
        }
        std::fprintf(stderr, "bin[%5d]\n", i);
        int depth = 0;
        for (; cell; cell = cell->next) {
            depth++;
            std::fprintf(stderr, "            ");
            if (print)
                print(cell->key, cell->value);
            else
                std::fprintf(stderr, "(%s, %lx) --> (%lx)",
                             cell->key ? reinterpret_cast<const char*>(cell->key) : "(null)",
                             static_cast<unsigned long>(cell->key),
                             static_cast<unsigned long>(cell->value));
            std::fprintf(stderr, "\n");
        }
        entries += depth;
        if (depth > 1) clashes += depth;
        if (depth > maxDepth) maxDepth = depth;
    }
    std::fprintf(stderr, "\nTotal Entries = %d, Total Clashes = %d, ", entries, clashes);
    std::fprintf(stderr, "max-depth = %d, empty bins = %d\n", maxDepth, empty);
}

int Hash_Hash(long key, int buckets)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(key);
    // A null key goes to bucket 0, in step with Hash_Compare, which accepts null. Other keys are
    // read as text, so integer keys need their own hash function.
    if (!p || !*p || buckets <= 0) return 0;
    unsigned int h = 0;
    for (int n = 0; n < 50000 && p[n]; n++) {
        // "ab" gives 97, then 97 * 16 + 98 = 1650, and with 251 buckets the index 144.
        h = (h << 4) + p[n];
        unsigned int g = h & 0xF0000000u;
        // Folds the top four bits into bits 4 to 7 and clears them, so the next shift pushes no
        // set bit out of the word.
        if (g) h = h ^ g ^ (g >> 24);
    }
    return static_cast<int>(h % static_cast<unsigned int>(buckets));
}

int Hash_Compare(long a, long b)
{
    // Also settles two null keys, so that at most one is null in the tests below.
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}
