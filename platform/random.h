// random.h - a few unpredictable bytes per run, for names that must not collide between starts.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kRandomByteCount = 8;

// Seeded from the process id, a high-resolution counter and the stack's place.
void generateRandomBytes(uint8_t bytes[kRandomByteCount]);
// The xorshift32 (13, 17, 5) sequence behind generateRandomBytes, from a given seed.
void generateRandomBytesFromSeed(uint32_t seed, uint8_t bytes[kRandomByteCount]);
