// text.h - UTF-8 / UTF-16 conversion and printable forms of names and paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pack {

// Strict conversions: overlong forms, encoded surrogates, code points above
// U+10FFFF and unpaired surrogates all give nullopt instead of a guess, since
// a name that does not convert exactly would unpack under a different name.
std::optional<std::u16string> utf8ToUtf16(const std::string& text);
std::optional<std::string> utf16ToUtf8(const std::u16string& text);

// The text as it can be shown on one line: valid UTF-8 stays, control
// characters and invalid bytes become \xNN.
std::string printable(const std::string& bytes);

// An entry name shown with '/' between components; unpaired surrogates and
// control characters are shown as escapes.
std::string printableEntryName(const std::u16string& name);

// Entry name <-> relative path with '/' between components.
std::u16string entryNameFromRelativePath(const std::u16string& path);

// The components of a '/'-separated path; empty ones (a doubled, leading or
// trailing '/') are left out.
std::vector<std::string> splitComponents(const std::string& path);

}  // namespace pack
