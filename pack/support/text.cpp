// text.cpp - strict UTF conversions and escapes for messages.
#include "pack/support/text.h"

#include <stdio.h>

#include "format/block.h"

namespace pack {

namespace {

// Decodes and encodes UTF-8 by hand, and builds on that both the strict conversions and the
// tolerant forms for messages. decodeUtf8 is the shared gate: utf8ToUtf16 gives up at its first
// refusal, while printable turns the refused byte into an escape and goes on. appendUtf8 is the
// way back and checks nothing, so its callers sort out surrogates first. The path helpers at the
// end work on separators alone and decode nothing.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at text[i]; advances i. Returns false on anything
// that is not the shortest UTF-8 form of a scalar value.
bool decodeUtf8(const std::string& text, size_t& i, char32_t& codePoint) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    char32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        ++i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
        unsigned char byte = static_cast<unsigned char>(text[i + k]);
        if (!isContinuation(byte)) return false;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        codePoint = codePoint << 6 | (byte & 0x3F);
    }
    // The bytes C0 80 decode to 0, which is below the 0x80 that a two-byte form has to reach, so
    // they are refused.
    if (codePoint < minimum || codePoint > 0x10FFFF) return false;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return false;
    // The index moves only on success; printable relies on finding a refused byte still at i.
    i += length;
    return true;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | codePoint >> 6);
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | codePoint >> 12);
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | codePoint >> 18);
        out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

std::string hexEscape(unsigned value, int digits) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, digits == 2 ? "\\x%02X" : "\\u%04X", value);
    return buffer;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(const std::string& text) {
    std::u16string out;
    // A code point never takes more UTF-16 units than it took UTF-8 bytes, so this capacity is
    // enough for the whole result.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t codePoint;
        if (!decodeUtf8(text, i, codePoint)) return std::nullopt;
        if (codePoint >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits
            // 0x200 give DE00.
            codePoint -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
            out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
        } else {
            out += static_cast<char16_t>(codePoint);
        }
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The length test comes first, so a high surrogate at the very end is refused without
            // looking at a next unit.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        }
        appendUtf8(out, unit);
    }
    return out;
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t start = i;
        char32_t codePoint;
        if (decodeUtf8(bytes, i, codePoint)) {
            if (codePoint < 0x20 || codePoint == 0x7F) {
                out += hexEscape(codePoint, 2);
            } else {
                out.append(bytes, start, i - start);
            }
        } else {
            out += hexEscape(static_cast<unsigned char>(bytes[i]), 2);
            // Only one byte is skipped, so valid text right after a bad lead survives: E2 followed
            // by 'A' shows as \xE2A.
            i = start + 1;
        }
    }
    return out;
}

std::string printableEntryName(const std::u16string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        char32_t unit = name[i];
        if (unit == kNameSeparator) {
            out += '/';
        } else if (unit < 0x20 || unit == 0x7F) {
            out += hexEscape(unit, 2);
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
                   name[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (name[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += hexEscape(unit, 4);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string entryNameFromRelativePath(const std::u16string& path) {
    std::u16string name = path;
    for (char16_t& unit : name) {
        if (unit == u'/') unit = static_cast<char16_t>(kNameSeparator);
    }
    return name;
}

std::vector<std::string> splitComponents(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    // For "a//b/" the pieces are "a", "", "b" and "", of which "a" and "b" are kept. Setting start
    // one past the end of the path is what stops the loop. "." and ".." are ordinary components
    // here.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) components.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

}  // namespace pack
