// excludes.cpp - --exclude patterns read as .gitignore reads its lines.
#include "pack/input/excludes.h"

#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

namespace {

// Where the fault of a malformed glob lies, or "" when it is sound.
std::string globFault(const std::string& glob) {
    // An escaped character is stepped over, so "\[" opens no set. In "[]a]" the first ']' belongs
    // to the set and the second closes it; "[!]" has no closing ']' left and is reported at
    // position 1.
    for (size_t i = 0; i < glob.size(); ++i) {
        if (glob[i] == '\\') {
            if (i + 1 == glob.size()) return "it ends in a '\\' that escapes nothing";
            ++i;
        } else if (glob[i] == '[') {
            size_t j = i + 1;
            if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
            if (j < glob.size() && glob[j] == ']') ++j;  // a ']' first is one of the set
            while (j < glob.size() && glob[j] != ']') ++j;
            if (j == glob.size()) {
                return "the '[' at position " + std::to_string(i + 1) + " has no ']' to close its set";
            }
            i = j;
        }
    }
    return "";
}

// Matches pattern from p on against path from i on, and succeeds only when both are used up
// together.
bool matchComponents(const std::vector<std::string>& pattern, size_t p, const std::vector<std::string>& path,
                     size_t i) {
    if (p == pattern.size()) return i == path.size();
    if (pattern[p] == "**") {
        // "**" tries each number of names, none included. For "**", "*.o" against "src", "a.o",
        // taking none fails on "src"; taking one leaves "a.o", which matches.
        for (size_t skip = i; skip <= path.size(); ++skip) {
            if (matchComponents(pattern, p + 1, path, skip)) return true;
        }
        return false;
    }
    if (i == path.size()) return false;
    if (!os::globMatches(pattern[p], path[i])) return false;
    return matchComponents(pattern, p + 1, path, i + 1);
}

}  // namespace

ExcludeRule parseExclude(const std::string& pattern) {
    ExcludeRule rule;
    rule.text = pattern;
    std::string body = pattern;
    if (!body.empty() && body[0] == '!') {
        rule.negated = true;
        body.erase(0, 1);
    }
    // A '/' after a backslash is escaped and stays. Stripping comes before the search for '/'
    // below, so "build/" still counts as a bare name and matches at any depth.
    while (!body.empty() && body.back() == '/' && (body.size() < 2 || body[body.size() - 2] != '\\')) {
        rule.foldersOnly = true;
        body.pop_back();
    }
    std::vector<std::string> components = splitComponents(body);
    if (components.empty()) throw UsageError("--exclude needs a pattern, not '" + printable(pattern) + "'");
    std::string fault = globFault(body);
    if (!fault.empty()) throw UsageError("--exclude '" + printable(pattern) + "' is malformed: " + fault);
    // Without a '/' before its end a pattern is a name, matched at any depth.
    bool anchored = body.find('/') != std::string::npos;
    if (!anchored) rule.components.push_back("**");
    rule.components.insert(rule.components.end(), components.begin(), components.end());
    // A trailing "**" is what lies inside, at least one name deep.
    if (rule.components.back() == "**" && components.size() > 1) rule.components.push_back("*");
    return rule;
}

Excludes::Excludes(const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) rules_.push_back(parseExclude(pattern));
    used_.assign(rules_.size(), false);
}

// The loop does not stop at the first match: the last one decides, and earlier ones must still be
// marked as used. The result points into rules_, so it must not outlive this object.
const ExcludeRule* Excludes::decide(const std::string& relative, bool isFolder) {
    std::vector<std::string> path = splitComponents(relative);
    const ExcludeRule* deciding = nullptr;
    for (size_t i = 0; i < rules_.size(); ++i) {
        const ExcludeRule& rule = rules_[i];
        if (rule.foldersOnly && !isFolder) continue;
        if (!matchComponents(rule.components, 0, path, 0)) continue;
        used_[i] = true;
        deciding = &rule;
    }
    return deciding;
}

std::vector<std::string> Excludes::unused() const {
    std::vector<std::string> patterns;
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (!used_[i]) patterns.push_back(rules_[i].text);
    }
    return patterns;
}

}  // namespace pack
