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

bool parseArgv0(const std::string& text) {
    if (text == "launcher") return false;
    if (text == "program") return true;
    throw UsageError("--argv0 must be launcher or program, not '" + printable(text) + "'");
}

bool isInterpreterName(const std::string& fileName) {
    for (const char* prefix : {"python", "perl", "ruby", "lua", "tclsh", "wish"}) {
        if (fileName.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace pack
