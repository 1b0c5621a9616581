// spec.h - expansion of a target spec's {KEY} placeholders, and the run-scoped values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// Expands spec into output (capacity units, terminator included). False when a
// key is unknown or empty, a platform folder cannot be had, or a literal
// character does not fit; output then holds the text produced so far.
// A value that does not fit ends the process abnormally.
bool expandTargetSpec(PathChar* output, const PathChar* spec, size_t capacity);

// Appends text to the string in destination; ends the process abnormally when
// text is null or the result does not fit capacity. Never truncates.
void appendWideString(PathChar* destination, const PathChar* text, size_t capacity);

// The text of "PID", "RANDOM", "TIME_US" or "TIME" for this run: taken from its
// environment variable when set, else made (and, but for PID, published).
const PathChar* getRunScopedValue(const char* key);

// A heap copy of the variable's value, or null when unset or empty.
PathChar* getEnvironmentValue(const char* name);
// Sets (or with a null value removes) a variable. Failures are not reported.
void setEnvironmentValue(const char* name, const PathChar* value);

// Appends an ASCII text, one byte a unit; a byte outside ASCII or a result
// that does not fit capacity ends the process abnormally.
void appendNarrowAsWide(PathChar* destination, const char* text, size_t capacity);

constexpr size_t kRandomByteCount = 8;
constexpr size_t kRandomTextCapacity = 12;  // eleven characters and the terminator

void generateRandomBytes(uint8_t bytes[kRandomByteCount]);
// The xorshift32 (13, 17, 5) sequence behind generateRandomBytes, from a given seed.
void generateRandomBytesFromSeed(uint32_t seed, uint8_t bytes[kRandomByteCount]);
// Unpadded base64url of the eight bytes: eleven characters and a terminator.
void encodeRandomBytes(const uint8_t bytes[kRandomByteCount], PathChar* text);
