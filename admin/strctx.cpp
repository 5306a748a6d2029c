// The tool's string pool: texts are interned once and remember which string
// contexts hold them.  Nothing is freed until its context is purged or the
// whole pool is deleted.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin/toolruntime.h"
#include "general/error.h"

// Interns texts in one hash table: a cell's key is the pooled text's address, and its value points
// to a StrInfo record or is 0 when the text is permanent. Saving and storing both go through
// Hash_Put, then initNewCell for a new text or refCell for a pooled one. Contexts of different
// kind can share a text, while a second context of the same kind makes it permanent.
// Str_Init_Context must run before a context is passed in, because the list code reads its kind
// and first.
StrCtx CtxList = {&CtxList, &CtxList, nullptr, nullptr, 0, 0};
int known_contexts = 0;

namespace {

HASH_TABLE* StrTab = nullptr;
const int kStrTabBuckets = 52021;

inline long asKey(const char* text) { return reinterpret_cast<long>(text); }
inline char* asText(long key) { return reinterpret_cast<char*>(key); }
inline StrInfo* infoOf(const HASH_CELL* cell) { return reinterpret_cast<StrInfo*>(cell->value); }

void freeInfo(void* p) { Str_InfoDeallocate(static_cast<StrInfo*>(p)); }

// Compares addresses only and reads nothing through ctx, so a context that was already purged can
// be tested too.
bool isLive(const StrCtx* ctx)
{
    for (const StrCtx* c = CtxList.next; c != &CtxList; c = c->next)
        if (c->self == ctx) return true;
    return false;
}

void printCell(long key, long value)
{
    std::fprintf(stderr, "(%s) --> (%p)", asText(key), reinterpret_cast<void*>(value));
}

void countCell(long, long, void* arg) { ++*static_cast<long*>(arg); }

}  // namespace

// Puts info at the head of the list. The link for this kind must be unheld, since its old
// neighbours would be overwritten without being joined.
void addToContext(StrCtx* ctx, StrInfo* info)
{
    StrInfo::Link& l = info->link[ctx->kind];
    l.holder = ctx;
    l.next = ctx->first;
    l.prev = nullptr;
    if (ctx->first) ctx->first->link[ctx->kind].prev = info;
    ctx->first = info;
    ++ctx->count;
}

void removeFromContext(StrInfo* info, bool decrement, int kind)
{
    StrInfo::Link& l = info->link[kind];
    StrCtx* holder = l.holder;
    if (!holder) return;
    if (decrement) --holder->count;
    if (l.prev)
        l.prev->link[kind].next = l.next;
    else
        holder->first = l.next;
    if (l.next) l.next->link[kind].prev = l.prev;
    // The null holder makes another call for this kind return early, as happens when
    // Str_InfoDeallocate runs on a record already unlinked.
    l = StrInfo::Link{nullptr, nullptr, nullptr};
}

void initNewCell(HASH_CELL* cell, char* text, StrCtx* ctx)
{
    // Str_Save_Ex entered the cell under the caller's pointer, so the key is switched before
    // either early return.
    cell->key = asKey(text);
    cell->value = 0;
    if (!ctx) return;
    StrInfo* info = static_cast<StrInfo*>(std::calloc(1, sizeof(StrInfo)));
    if (!info) return;  // out of memory: the text stays, permanently
    info->cell = cell;
    addToContext(ctx, info);
    cell->value = reinterpret_cast<long>(info);
}

void refCell(HASH_CELL* cell, StrCtx* ctx)
{
    StrInfo* info = infoOf(cell);
    if (!info) return;  // permanent already
    if (!ctx) {
        makeStringPermanent(info);
        return;
    }
    // If A and B are both of kind 0, a text saved by A and then by B finds holder A and turns
    // permanent; with B of kind 1, both would hold it.
    StrCtx* holder = info->link[ctx->kind].holder;
    if (!holder)
        addToContext(ctx, info);
    else if (holder != ctx)
        makeStringPermanent(info);
}

// Unlinks the text from both kinds of context and zeroes the cell's value, as refCell would
// otherwise follow a pointer to the freed record.
void makeStringPermanent(StrInfo* info)
{
    removeFromContext(info, true, 1);
    removeFromContext(info, true, 0);
    info->cell->value = 0;
    std::free(info);
}

void Str_InfoDeallocate(StrInfo* info)
{
    if (!info) return;
    removeFromContext(info, false, 1);
    removeFromContext(info, false, 0);
    std::free(info);
}

void strTabInit()
{
    if (StrTab == nullptr) StrTab = Hash_Create(kStrTabBuckets, nullptr, nullptr);
}

char* Str_Save_Ex(StrCtx* ctx, const char* text)
{
    if (text == nullptr || *text == '\0') return Str_NullStr;
    strTabInit();
    if (StrTab == nullptr) return nullptr;
    HASH_CELL* cell = nullptr;
    if (Hash_Put(StrTab, asKey(text), 0, &cell) == 0) {
        refCell(cell, ctx);
        return asText(cell->key);
    }
    // New cell: it must never keep the caller's pointer.
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (copy == nullptr) {
        // The key is still the caller's pointer and the value 0, so no free functions are passed.
        Hash_DeleteEntry(StrTab, asKey(text), nullptr, nullptr);
        return nullptr;
    }
    std::strcpy(copy, text);
    initNewCell(cell, copy, ctx);
    return copy;
}

// Takes over heapText on each path: a text already pooled is freed, a new one becomes the key
// itself without a copy. Callers must go on with the returned pointer.
char* Str_Store_Ex(StrCtx* ctx, char* heapText)
{
    if (heapText == nullptr || *heapText == '\0') {
        Str_Deallocate(heapText);
        return Str_NullStr;
    }
    strTabInit();
    if (StrTab == nullptr) {
        std::free(heapText);
        return nullptr;
    }
    HASH_CELL* cell = nullptr;
    if (Hash_Put(StrTab, asKey(heapText), 0, &cell) == 0) {
        std::free(heapText);
        refCell(cell, ctx);
        return asText(cell->key);
    }
    initNewCell(cell, heapText, ctx);
    return heapText;
}

void Str_Delete_Ex(StrCtx*, const char* text)
{
    if (text == nullptr || *text == '\0') return;
    if (StrTab == nullptr)
        Mess_ReportNLS(nullptr, SEV_FATAL, "%s", "strings", 1531, Fatal_No_Strings_Allocated.text);
    // Texts leave the pool only with their context or with the pool.
}

// A kind other than 1 becomes 0, so it fits link[2]. The context must not be live yet, as its list
// is reset and it is linked in again.
StrCtx* Str_Init_Context(StrCtx* ctx, int kind)
{
    ctx->first = nullptr;
    ctx->count = 0;
    ctx->kind = kind == 1 ? 1 : 0;
    ctx->self = ctx;
    ctx->prev = &CtxList;
    ctx->next = CtxList.next;
    CtxList.next->prev = ctx;
    CtxList.next = ctx;
    ++known_contexts;
    return &CtxList;
}

void Str_Purge_Context(StrCtx* ctx)
{
    if (ctx == nullptr || !isLive(ctx)) return;
    const int k = ctx->kind;
    const int o = 1 - k;
    while (StrInfo* info = ctx->first) {
        removeFromContext(info, true, k);
        if (info->link[o].holder) continue;  // the other context keeps it pooled
        Hash_DeleteEntry(StrTab, info->cell->key, Str_TabDeallocate, freeInfo);
    }
    --known_contexts;
    ctx->count = 0;
    ctx->prev->next = ctx->next;
    ctx->next->prev = ctx->prev;
    ctx->next = ctx->prev = nullptr;
    ctx->self = nullptr;
}

void StrTab_Delete()
{
    Hash_Delete(StrTab, Str_TabDeallocate, freeInfo);
    // With the pointer null again, the next save or store builds a new table through strTabInit.
    StrTab = nullptr;
}

void StrTabDebug()
{
    if (StrTab != nullptr) Hash_Print(StrTab, printCell);
}

// Every pooled text counts once: the tool keeps no reference counts.
long Str_PoolCount(const char* text)
{
    if (StrTab == nullptr || text == nullptr || *text == '\0') return 0;
    return Hash_Find_Identity(StrTab, asKey(text)) ? 1 : 0;
}

long Str_PoolSize()
{
    long cells = 0;
    if (StrTab != nullptr) Hash_Apply(StrTab, countCell, &cells);
    return cells;
}

// The tool's table keeps its size.
bool Str_PoolGrowing() { return false; }
