// system_windows_text.h - UTF-8 and UTF-16 at the boundary of talvir-pack's Windows calls.
#pragma once

#include <windows.h>

#include <string>

#include "pack/support/errors.h"
#include "pack/support/text.h"

namespace pack::os {

// Converts text between UTF-8 and UTF-16 in two passes: the first Win32 call measures the result,
// the second fills a string of exactly that size. The two directions treat bad input differently:
// widen throws Error on invalid UTF-8, while narrow passes no flags, so an unpaired surrogate
// comes out as U+FFFD.
inline std::wstring widen(const std::string& text) {
    // MultiByteToWideChar treats a zero length as an error, so empty text has to return before the
    // call.
    if (text.empty()) return std::wstring();
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
    if (units <= 0) throw Error("not valid UTF-8: " + printable(text));
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &wide[0], units);
    return wide;
}

inline std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

}  // namespace pack::os
