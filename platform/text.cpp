// text.cpp - the bounded appends of platform/text.h, which end the process rather than cut a text short.
#include "platform/text.h"

void appendWideString(PathChar* destination, const PathChar* text, size_t capacity) {
    if (text == nullptr) platformAbort();
    size_t existing = textLength(destination);
    size_t added = textLength(text);
    if (existing + added + 1 > capacity) platformAbort();
    memcpy(destination + existing, text, (added + 1) * sizeof(PathChar));
}

void appendNarrowAsWide(PathChar* destination, const char* text, size_t capacity) {
    size_t length = textLength(destination);
    for (; *text != 0; ++text) {
        unsigned char byte = (unsigned char)*text;
        if (byte >= 0x80) platformAbort();
        if (length + 2 > capacity) platformAbort();
        destination[length++] = (PathChar)byte;
        destination[length] = 0;
    }
}
