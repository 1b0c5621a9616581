// text.h - small operations on zero-terminated PathChar texts, the same on every target.
#pragma once

#include <stdlib.h>
#include <string.h>

#include "platform/platform.h"

inline size_t textLength(const PathChar* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

inline bool textEqual(const PathChar* a, const PathChar* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

inline PathChar asciiLower(PathChar c) { return c >= 'A' && c <= 'Z' ? (PathChar)(c + 32) : c; }

// Case is folded for ASCII letters only: the texts compared this way (spec
// keys, the ".exe" ending) are ASCII.
inline bool textEqualNoCase(const PathChar* a, const PathChar* b) {
    while (*a != 0 && asciiLower(*a) == asciiLower(*b)) ++a, ++b;
    return asciiLower(*a) == asciiLower(*b);
}

inline bool endsWithSeparator(const PathChar* text) {
    size_t length = textLength(text);
    return length > 0 && text[length - 1] == kPathSeparator;
}

// Position of the last separator in text[from, length), or -1.
inline long findLastSeparator(const PathChar* text, size_t from, size_t length) {
    for (size_t i = length; i > from; --i) {
        if (text[i - 1] == kPathSeparator) return (long)(i - 1);
    }
    return -1;
}

// The length of the folder that holds path (what lies before its last
// separator), or -1 when path has no separator. A root keeps its separator,
// "R:\" of "R:\a.exe" and "/" of "/a": "R:" alone would mean the current
// directory of drive R.
inline long folderLength(const PathChar* path, size_t length) {
    long separator = findLastSeparator(path, 0, length);
    if (separator == 0) return 1;
    if (kPlatformIsWindows && separator == 2 && path[1] == ':') return 3;
    return separator;
}

// Appends text to the string in destination; ends the process abnormally when
// text is null or the result does not fit capacity. Never truncates.
void appendWideString(PathChar* destination, const PathChar* text, size_t capacity);

// Appends an ASCII text, one byte a unit; a byte outside ASCII or a result
// that does not fit capacity ends the process abnormally.
void appendNarrowAsWide(PathChar* destination, const char* text, size_t capacity);

// A heap copy that lives to the end of the process, or null.
inline PathChar* duplicateText(const PathChar* text) {
    size_t bytes = (textLength(text) + 1) * sizeof(PathChar);
    PathChar* copy = static_cast<PathChar*>(malloc(bytes));
    if (copy != nullptr) memcpy(copy, text, bytes);
    return copy;
}
