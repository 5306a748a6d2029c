#ifndef KORVA_GENERAL_STACK_H
#define KORVA_GENERAL_STACK_H
// A linked stack of `long` values.  Members are malloc'ed; Stk_PushMbr and
// Stk_PopMbr are the only code that allocates or frees them.

struct STK_MBR_ {
    STK_MBR_* next;
    long value;
};

struct STK_ {
    STK_MBR_* top;
};

// Pushes value on top.  1 when pushed, 0 when memory is exhausted or the
// stack is null.
int Stk_PushMbr(STK_* stack, long value);

// Null or empty stack -> 0; else unlinks and frees the top and returns its value.
long Stk_PopMbr(STK_* stack);

#endif
