// random.cpp - the run's random bytes: xorshift32 over a seed that differs from one start to the next.
#include "platform/random.h"

#include "platform/platform.h"

void generateRandomBytesFromSeed(uint32_t seed, uint8_t bytes[kRandomByteCount]) {
    uint32_t x = seed == 0 ? 1 : seed;  // a zero state would stay zero
    for (size_t i = 0; i < kRandomByteCount; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = (uint8_t)x;
    }
}

void generateRandomBytes(uint8_t bytes[kRandomByteCount]) {
    // The counter's own stack address adds address-space randomisation to the mix.
    volatile int64_t counter = platformPerformanceCounter();
    uint64_t mixed = (uint64_t)counter ^ (uint64_t)(uintptr_t)&counter;
    uint32_t seed = (uint32_t)platformProcessId() ^ (uint32_t)mixed ^ (uint32_t)(mixed >> 32);
    generateRandomBytesFromSeed(seed, bytes);
}
