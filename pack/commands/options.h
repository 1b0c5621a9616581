// options.h - checks of option values that CLI11 leaves to the program.
#pragma once

#include <string>

namespace pack {

// A whole number within [minimum, maximum], or UsageError naming the option.
long parseNumber(const std::string& option, const std::string& text, long minimum, long maximum);

}  // namespace pack
