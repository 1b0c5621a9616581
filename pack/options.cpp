// options.cpp - command-line option parsing for the subcommands.
#include "pack/options.h"

#include <errno.h>
#include <stdlib.h>

#include "pack/errors.h"
#include "pack/text.h"

namespace pack {

// Sorts a subcommand's arguments into named values, flags and positionals, checked against a table
// of OptionSpec entries. parseOptions walks the list once, left to right, and throws UsageError at
// the first argument it cannot place. Results are then looked up by name, without the leading
// dashes. Values stay text until parseNumber converts and range-checks one.
std::string ParsedOptions::value(const std::string& name, const std::string& fallback) const {
    auto found = values.find(name);
    return found != values.end() ? found->second : fallback;
}

std::string ParsedOptions::required(const std::string& name) const {
    auto found = values.find(name);
    if (found == values.end()) throw UsageError("missing --" + name);
    return found->second;
}

ParsedOptions parseOptions(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs) {
    ParsedOptions parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        // A lone "-" or an empty argument is too short to be an option and counts as positional.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            parsed.positional.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == "-h") argument = "--help";
        if (argument.compare(0, 2, "--") != 0) throw UsageError("unknown option " + printable(argument));
        std::string name = argument.substr(2);
        std::string value;
        bool hasInlineValue = false;
        size_t equals = name.find('=');
        if (equals != std::string::npos) {
            // The first '=' splits, so --define=a=b gives the value a=b, and --name= gives an
            // empty value without taking the next argument.
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasInlineValue = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& candidate : specs) {
            if (name == candidate.name) spec = &candidate;
        }
        if (spec == nullptr) throw UsageError("unknown option --" + printable(name));
        if (!spec->takesValue) {
            if (hasInlineValue) throw UsageError("--" + name + " takes no value");
            parsed.flags.insert(name);
            continue;
        }
        if (!hasInlineValue) {
            if (i + 1 >= arguments.size()) throw UsageError("--" + name + " needs a value");
            // The next argument is taken whatever it looks like, even with leading dashes; the
            // increment keeps the loop from parsing it again.
            value = arguments[++i];
        }
        parsed.values[name] = value;
        parsed.repeated[name].push_back(value);
    }
    return parsed;
}

long parseNumber(const std::string& option, const std::string& text, long minimum, long maximum) {
    errno = 0;
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so 12k leaves end at the k and is
    // refused. Overflow shows in errno, hence the reset above.
    if (text.empty() || *end != 0 || errno != 0 || value < minimum || value > maximum) {
        throw UsageError("--" + option + " must be a whole number from " + std::to_string(minimum) + " to " +
                         std::to_string(maximum) + ", not '" + printable(text) + "'");
    }
    return value;
}

}  // namespace pack
