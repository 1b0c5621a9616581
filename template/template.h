// template.h - expansion of a target template's {KEY} placeholders, and the run-scoped values.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"
#include "platform/random.h"

// Expands spec into output (capacity units, terminator included). False when a
// key is unknown or empty, a platform folder cannot be had, or a literal
// character does not fit; output then holds the text produced so far.
// A value that does not fit ends the process abnormally.
bool expandTargetSpec(PathChar* output, const PathChar* spec, size_t capacity);

// The text of "PID", "RANDOM", "TIME_US" or "TIME" for this run: taken from its
// environment variable when set, else made (and, but for PID, published).
const PathChar* getRunScopedValue(const char* key);

constexpr size_t kRandomTextCapacity = 12;  // eleven characters and the terminator

// Unpadded base64url of the eight bytes: eleven characters and a terminator.
void encodeRandomBytes(const uint8_t bytes[kRandomByteCount], PathChar* text);
