// options.h - a small parser for "--name value", "--name=value" and flags.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace pack {

struct OptionSpec {
    const char* name;  // without the leading "--"
    bool takesValue;
};

struct ParsedOptions {
    std::map<std::string, std::string> values;  // the last one given wins
    std::map<std::string, std::vector<std::string>> repeated;  // every one given, in order
    std::set<std::string> flags;
    std::vector<std::string> positional;

    bool has(const std::string& name) const { return values.count(name) != 0 || flags.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = "") const;
    // Throws UsageError when the option is missing.
    std::string required(const std::string& name) const;
};

// Throws UsageError for an unknown option or a missing value. "--" ends the
// options; "-h" is taken as "--help".
ParsedOptions parseOptions(const std::vector<std::string>& arguments, const std::vector<OptionSpec>& specs);

// A whole number within [minimum, maximum], or UsageError naming the option.
long parseNumber(const std::string& option, const std::string& text, long minimum, long maximum);

}  // namespace pack
