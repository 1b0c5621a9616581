// depfile.cpp - the Makefile rule of a build's inputs.
#include "pack/commands/depfile.h"

#include <string.h>
#include <sys/types.h>

#include <algorithm>

#include "pack/support/files.h"
#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

std::string makeWord(const std::string& path, bool asTarget) {
    // Windows' own separator reads the same as '/' to every tool.
    bool backslashSeparates = strchr(os::kPathSeparators, '\\') != nullptr;
    std::string word;
    for (char c : path) {
        if (c == '\\' && backslashSeparates) c = '/';
        if (c == '\\' || c == '\n' || c == '\r') {
            throw Error("--depfile cannot name " + printable(path) + ": make and ninja read a backslash or a line "
                        "break in a name differently");
        }
        if (c == ' ' || c == '#' || c == ':' || (c == '%' && asTarget)) word += '\\';
        if (c == '$') word += '$';
        word += c;
    }
    return word;
}

void writeDepfile(const std::string& depfile, const std::string& target, const std::vector<std::string>& inputs) {
    std::vector<std::string> words;
    for (const std::string& input : inputs) words.push_back(absolutePath(input));
    // unique drops only neighbours, so duplicates must be sorted together first. Sorting also
    // makes the text independent of the order in which inputs were reported.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    std::string text = makeWord(target, true) + ":";
    for (const std::string& word : words) text += " \\\n  " + makeWord(word, false);
    text += "\n";
    for (const std::string& word : words) text += "\n" + makeWord(word, true) + ":\n";
    PendingFile pending(depfile, 0666);
    writeAll(pending.fd(), text.data(), text.size(), printable(depfile));
    pending.commit();
}

}  // namespace pack
