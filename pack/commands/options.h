// options.h - checks of option values that CLI11 leaves to the program.
#pragma once

#include <stdint.h>

#include <string>

namespace pack {

// A whole number within [minimum, maximum], or UsageError naming the option.
long parseNumber(const std::string& option, const std::string& text, long minimum, long maximum);

// A size in bytes: a whole number with an optional K, M, G or T (KiB, MiB, ...,
// powers of 1024; a trailing B or iB is allowed), at least minimum, or
// UsageError naming the option.
uint64_t parseSize(const std::string& option, const std::string& text, uint64_t minimum);
}  // namespace pack
