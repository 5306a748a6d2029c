/*
 * Pushes and pops long values on a caller-owned linked stack, with one malloc per member.
 */
#include "general/stack.h"

#include <cstdlib>

int Stk_PushMbr(STK_* stack, long value)
{
    if (!stack) return 0;
    STK_MBR_* member = static_cast<STK_MBR_*>(std::malloc(sizeof(STK_MBR_)));
    if (!member) return 0;
    member->value = value;
    member->next = stack->top;
    stack->top = member;
    return 1;
}

long Stk_PopMbr(STK_* stack)
{
    // A popped 0 may also be a stored value; test top to tell.
    if (!stack || !stack->top) return 0;
    STK_MBR_* member = stack->top;
    stack->top = member->next;
    long value = member->value;
    std::free(member);
    return value;
}
