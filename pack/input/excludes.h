// excludes.h - --exclude patterns read as .gitignore reads its lines.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace pack {

// One pattern, parsed. A pattern without '/' (a trailing one aside) matches
// a name at any depth; a '/' at its start or in its middle anchors it to the
// input; "**" as a component is any number of folders ("a/**" is everything
// inside a, not a itself); a trailing '/' matches folders only; a leading '!'
// takes back what an earlier pattern left out. '*', '?' and [...] match
// within one name; '\' makes the next character literal.
struct ExcludeRule {
    std::string text;  // as given, for messages
    bool negated = false;
    bool foldersOnly = false;
    std::vector<std::string> components;  // glob components, "**" among them
};

// Throws UsageError naming the pattern when it is empty or malformed (a '['
// without its ']', a trailing '\').
ExcludeRule parseExclude(const std::string& pattern);

// The rules in the order given, and which of them matched anything.
class Excludes {
public:
    explicit Excludes(const std::vector<std::string>& patterns);

    // The rule that decides for relative ('/' between components): the last
    // that matches, or nullptr. Its path is left out when it is not negated.
    // The caller asks for a folder before anything inside it, and never for
    // what lies below a folder left out (as in .gitignore, nothing below an
    // excluded folder comes back).
    const ExcludeRule* decide(const std::string& relative, bool isFolder);
    bool excludes(const std::string& relative, bool isFolder) {
        const ExcludeRule* rule = decide(relative, isFolder);
        return rule != nullptr && !rule->negated;
    }
    // The patterns that never matched a path.
    std::vector<std::string> unused() const;

private:
    std::vector<ExcludeRule> rules_;
    std::vector<bool> used_;
};

}  // namespace pack
