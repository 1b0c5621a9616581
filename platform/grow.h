// grow.h - an array on the heap that grows by doubling, for lists whose length no bound fixes.
#pragma once

#include <stddef.h>
#include <stdlib.h>

// Makes *block hold at least needed items of unit bytes, doubling *capacity
// (from 256) as often as that takes. False, with the block as it was, when
// the memory cannot be had.
inline bool growArray(void** block, size_t* capacity, size_t needed, size_t unit) {
    if (needed <= *capacity) return true;
    size_t grown = *capacity == 0 ? 256 : *capacity;
    while (grown < needed) grown *= 2;
    void* moved = realloc(*block, grown * unit);
    if (moved == nullptr) return false;
    *block = moved;
    *capacity = grown;
    return true;
}
