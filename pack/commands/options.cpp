// options.cpp - option values checked with messages that name the option.
#include "pack/commands/options.h"

#include <errno.h>
#include <ctype.h>
#include <stdlib.h>

#include "pack/support/errors.h"
#include "pack/support/text.h"

namespace pack {

// Converts option texts to numbers and throws UsageError, with the option's name and the printable
// text, for a value it refuses. parseNumber clears errno first, because strtol reports overflow
// only there, and checks the end pointer to refuse trailing characters. parseSize splits the text
// into digits and a unit, then scales by shifting.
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

uint64_t parseSize(const std::string& option, const std::string& text, uint64_t minimum) {
    auto refuse = [&]() -> uint64_t {
        throw UsageError("--" + option + " must be a size such as 512M or 2G (at least " +
                         std::to_string(minimum >> 20) + "M), not '" + printable(text) + "'");
    };
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0 || text.empty() || digits > 15) return refuse();
    uint64_t value = std::stoull(text.substr(0, digits));
    std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    for (char& c : unit) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Reduces "GiB" and "GB" alike to "G"; the text is in upper case by now, hence "IB".
    if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "IB") == 0) unit.resize(unit.size() - 2);
    else if (!unit.empty() && unit.back() == 'B') unit.pop_back();
    const std::string units = "KMGT";
    if (unit.size() > 1 || (unit.size() == 1 && units.find(unit[0]) == std::string::npos)) return refuse();
    // Ten bits per step: "512M" gives a shift of 20 and 536870912 bytes.
    unsigned shift = unit.empty() ? 0 : 10 * (static_cast<unsigned>(units.find(unit[0])) + 1);
    // Tested before shifting, which would silently drop high bits: 16777215T still fits, 16777216T
    // does not.
    if (shift > 0 && value > (UINT64_MAX >> shift)) return refuse();
    value <<= shift;
    if (value < minimum) return refuse();
    return value;
}

}  // namespace pack
