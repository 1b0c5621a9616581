// windows_names.cpp - names that Windows would take for one another: letter case folded as NTFS does.
//
// NTFS compares names through its upcase table: each UTF-16 unit on its own
// is replaced by its simple upper-case form, so 'é' and 'É' or 'ÿ' and 'Ÿ'
// are one name, while the halves of a surrogate pair are left as they are.
// The system's simple upper-casing (os::upperCase) is that table for every
// unit of the Basic Multilingual Plane.
#include <map>

#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"
#include "pack/input/tree.h"

namespace pack {

namespace {

std::u16string foldCase(const std::u16string& name) {
    std::u16string folded = name;
    for (char16_t& unit : folded) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        unit = os::upperCase(unit);
    }
    return folded;
}

}  // namespace

void refuseCaseDuplicates(const std::vector<std::u16string>& names) {
    // Every file and every folder on the way to one, by its folded name.
    std::map<std::u16string, std::u16string> seen;
    for (const std::u16string& name : names) {
        size_t position = 0;
        for (;;) {
            size_t end = name.find(static_cast<char16_t>(kNameSeparator), position);
            std::u16string prefix = name.substr(0, end);
            auto [place, added] = seen.emplace(foldCase(prefix), prefix);
            if (!added && place->second != prefix) {
                throw Error("names " + printableEntryName(place->second) + " and " + printableEntryName(prefix) +
                            " differ only in letter case: Windows would take them for one file");
            }
            if (end == std::u16string::npos) break;
            position = end + 1;
        }
    }
}

}  // namespace pack
