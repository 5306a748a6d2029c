#ifndef KORVA_ADMIN_TOOLRUNTIME_H
#define KORVA_ADMIN_TOOLRUNTIME_H
// The administration tool's own builds of three runtime pieces, linked in
// place of the server's (the admin library comes first on the link line):
//  - the string pool keeps, per pooled text, the string contexts that hold
//    it, so that a context can be purged as a whole; a text stored without a
//    context is permanent, and Str_Delete_Ex frees nothing;
//  - the file operations with an asRealUser flag run their file-system call
//    with the effective user id switched to the real one;
//  - connection_shutdown, run before every fatal exit, sends Disconnect.
//
// korvactl_runtime_init must be called first thing by the tool's main: it
// switches the protocol to the client's build and makes sure these objects,
// not the server's, are the ones linked.

#include "general/hash.h"
#include "general/strings.h"

struct StrInfo;

struct StrCtx {
    StrCtx* next;  // the list of live contexts
    StrCtx* prev;
    StrCtx* self;  // this context's own address while it is live
    StrInfo* first;
    short kind;  // 1 for a context initialised with kind 1, else 0
    int count;   // strings held
};

// One pooled text held by a context; at most one holder of each kind.
struct StrInfo {
    HASH_CELL* cell;
    struct Link {
        StrCtx* holder;
        StrInfo* next;
        StrInfo* prev;
    } link[2];
};

// Sentinel of the live contexts (self null) and their number.
extern StrCtx CtxList;
extern int known_contexts;

void addToContext(StrCtx* ctx, StrInfo* info);
void removeFromContext(StrInfo* info, bool decrement, int kind);
void initNewCell(HASH_CELL* cell, char* text, StrCtx* ctx);
void refCell(HASH_CELL* cell, StrCtx* ctx);
void makeStringPermanent(StrInfo* info);

// Switches the effective user id to the real one; the first call records
// both.  Returns the result of the switch (0 on success).
int sys_unix_do_pushuser();
// Puts the effective user id recorded by the first switch back.
void sys_unix_do_popuser();

void korvactl_runtime_init();

#endif
