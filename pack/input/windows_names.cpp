// windows_names.cpp - names that Windows would take for one another: letter case folded as NTFS does.
//
// NTFS compares names through its upcase table: each UTF-16 unit on its own
// is replaced by its simple upper-case form, so 'é' and 'É' or 'ÿ' and 'Ÿ'
// are one name, while the halves of a surrogate pair are left as they are.
// The C library's towupper in a UTF-8 locale knows the full Unicode simple
// upper-casing, which is that table for every unit of the Basic Multilingual Plane.
#include <locale.h>
#include <wctype.h>

#include <map>

#include "pack/support/errors.h"
#include "pack/support/text.h"
#include "pack/input/tree.h"

namespace pack {

namespace {

locale_t utf8Locale() {
    static locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (made == static_cast<locale_t>(0)) made = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return made;
    }();
    if (locale == static_cast<locale_t>(0)) throw Error("the C.UTF-8 locale is missing: cannot compare names as Windows does");
    return locale;
}

std::u16string foldCase(const std::u16string& name) {
    locale_t locale = utf8Locale();
    std::u16string folded = name;
    for (char16_t& unit : folded) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
        if (upper <= 0xFFFF) unit = static_cast<char16_t>(upper);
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
