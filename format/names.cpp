// names.cpp - the rules an entry name must meet before it becomes a path, on each target.
#include "format/names.h"

namespace {

bool isHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

uint16_t asciiUpper(uint16_t unit) { return unit >= 'a' && unit <= 'z' ? unit - 32 : unit; }
uint16_t asciiLower(uint16_t unit) { return unit >= 'A' && unit <= 'Z' ? unit + 32 : unit; }

bool equalsAsciiNoCase(const uint16_t* text, size_t units, const char* ascii) {
    size_t i = 0;
    for (; i < units && ascii[i] != 0; ++i) {
        if (asciiUpper(text[i]) != (uint16_t)ascii[i]) return false;
    }
    return i == units && ascii[i] == 0;
}

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 name devices on
// Windows, also with an extension ("nul.txt") and with spaces or dots
// between the name and its extension ("nul .txt", "com1 .log"), which the
// system drops.
bool isReservedDeviceName(const uint16_t* component, size_t units) {
    size_t stem = 0;
    while (stem < units && component[stem] != '.') ++stem;
    while (stem > 0 && (component[stem - 1] == ' ' || component[stem - 1] == '.')) --stem;
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices) {
        if (equalsAsciiNoCase(component, stem, device)) return true;
    }
    // Windows also takes the superscripts 1, 2 and 3 for digits here.
    uint16_t digit = stem == 4 ? component[3] : 0;
    bool deviceDigit = (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
    if (deviceDigit &&
        (equalsAsciiNoCase(component, 3, "COM") || equalsAsciiNoCase(component, 3, "LPT"))) {
        return true;
    }
    return false;
}

// Characters that no Windows file name may hold: the system reads them as
// a stream (":"), as wildcards or redirections, or they are control codes.
bool isWindowsReservedCharacter(uint16_t unit) {
    if (unit < 0x20) return true;
    switch (unit) {
        case ':': case '<': case '>': case '"': case '|': case '?': case '*': return true;
        default: return false;
    }
}

// Every name the launcher makes for itself in a tree (its state folder,
// temporaries, copies moved aside) begins with this, so none of them can ever
// be a payload's file.
bool beginsWithReservedPrefix(const uint16_t* component, size_t units) {
    size_t prefixUnits = sizeof kReservedNamePrefix - 1;
    if (units < prefixUnits) return false;
    for (size_t i = 0; i < prefixUnits; ++i) {
        if (asciiLower(component[i]) != (uint16_t)kReservedNamePrefix[i]) return false;
    }
    return true;
}

// What the file system stores of a component: UTF-8 bytes on POSIX (a
// surrogate pair is four, a unit below 0x80 one), UTF-16 units on Windows.
size_t componentLength(const uint16_t* component, size_t units, EntryNameRules rules) {
    if (rules == kWindowsNameRules) return units;
    size_t bytes = 0;
    for (size_t i = 0; i < units; ++i) {
        uint16_t unit = component[i];
        if (isHighSurrogate(unit) && i + 1 < units && isLowSurrogate(component[i + 1])) {
            bytes += 4;
            ++i;
        } else {
            bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
    }
    return bytes;
}

// The rules of one folder or file name that hold wherever it stands.
bool isAcceptableName(const uint16_t* component, size_t units, EntryNameRules rules) {
    if (units == 0) return false;
    if (componentLength(component, units, rules) > kMaxComponentLength) return false;
    if (units == 1 && component[0] == '.') return false;
    if (units == 2 && component[0] == '.' && component[1] == '.') return false;
    if (rules == kWindowsNameRules) {
        uint16_t last = component[units - 1];
        if (last == '.' || last == ' ') return false;
        if (isReservedDeviceName(component, units)) return false;
    }
    return true;
}

bool isAcceptableComponent(const uint16_t* component, size_t units, EntryNameRules rules) {
    return !beginsWithReservedPrefix(component, units) && isAcceptableName(component, units, rules);
}

}  // namespace

bool isAcceptableFolderName(const uint16_t* text, size_t units, EntryNameRules rules) {
    for (size_t i = 0; i < units; ++i) {
        uint16_t unit = text[i];
        if (unit < 0x20 || unit == 0x7F || unit == '/') return false;
        if (rules == kWindowsNameRules && (unit == kNameSeparator || isWindowsReservedCharacter(unit))) return false;
        if (rules == kPosixNameRules && (isLowSurrogate(unit) || (isHighSurrogate(unit) &&
                                         (i + 1 >= units || !isLowSurrogate(text[++i]))))) {
            return false;
        }
    }
    return isAcceptableName(text, units, rules);
}

bool isAcceptableEntryName(const uint16_t* name, size_t units, EntryNameRules rules) {
    if (units == 0 || units > kMaxEntryNameUnits) return false;
    // A drive such as "C:" at the start would make the name absolute on Windows.
    if (units >= 2 && name[1] == ':' && asciiUpper(name[0]) >= 'A' && asciiUpper(name[0]) <= 'Z') {
        return false;
    }
    size_t componentStart = 0;
    for (size_t i = 0; i < units; ++i) {
        uint16_t unit = name[i];
        if (unit == 0) return false;
        if (unit == '/') return false;  // a separator on both systems, never a name character
        if (rules == kWindowsNameRules && isWindowsReservedCharacter(unit)) return false;
        if (rules == kPosixNameRules) {
            if (isHighSurrogate(unit)) {
                if (i + 1 >= units || !isLowSurrogate(name[i + 1])) return false;
                ++i;
                continue;
            }
            if (isLowSurrogate(unit)) return false;
        }
        if (unit == kNameSeparator) {
            if (!isAcceptableComponent(name + componentStart, i - componentStart, rules)) return false;
            componentStart = i + 1;
        }
    }
    return isAcceptableComponent(name + componentStart, units - componentStart, rules);
}
