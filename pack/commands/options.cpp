// options.cpp - option values checked with messages that name the option.
#include "pack/commands/options.h"

#include <errno.h>
#include <stdlib.h>

#include "pack/support/errors.h"
#include "pack/support/text.h"

namespace pack {

long parseNumber(const std::string& option, const std::string& text, long minimum, long maximum) {
    errno = 0;
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || value < minimum || value > maximum) {
        throw UsageError("--" + option + " must be a whole number from " + std::to_string(minimum) + " to " +
                         std::to_string(maximum) + ", not '" + printable(text) + "'");
    }
    return value;
}

}  // namespace pack
