// system_texts_test.cpp - failure reports with the system's texts on Windows: inserts, encodings and line ends.
#include <string.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "platform/windows_hooks.h"
#include "tests/unit/support.h"

namespace {

const wchar_t* fakeSystemText;

DWORD WINAPI giveFakeText(DWORD, LPCVOID, DWORD, DWORD, LPWSTR buffer, DWORD, va_list*) {
    static wchar_t copy[256];
    wcscpy(copy, fakeSystemText);
    *reinterpret_cast<wchar_t**>(buffer) = copy;
    return (DWORD)wcslen(copy);
}

// The first insert, and only it, becomes the path the call was about; the
// report is UTF-8 on a stream that is no console.
TEST(ReportSystemError, TheFirstInsertBecomesThePathAndTheOthersStay) {
    struct Case {
        const wchar_t* text;
        const char* about;  // UTF-8, or null
        const char* shown;
    } cases[] = {
        {L"%1 is not a valid Win32 application.\r\n", "C:\\\xE6\x97\xA5\\a.exe",
         "C:\\\xE6\x97\xA5\\a.exe is not a valid Win32 application."},
        {L"Bad EXE format for %1.", "C:\\x\xC3\xA9.exe", "Bad EXE format for C:\\x\xC3\xA9.exe."},
        {L"Formatted %1!s! here", "p", "Formatted p here"},
        {L"%2 and %12 and %1 and %%", "p", "%2 and %12 and p and %%"},
        {L"No path: %1.", nullptr, "No path: %1."},
        {L"\u00E9t\u00E9 \u65E5\u672C", "p", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        // Every CR and LF at the end goes, those inside stay.
        {L"Two lines\r\nof text.\r\n\r\n", nullptr, "Two lines\r\nof text."},
        {L"Ends in LF\n", nullptr, "Ends in LF"},
        {L"Ends in CR\r", nullptr, "Ends in CR"},
        {L"\r\n", nullptr, ""},
    };
    for (const Case& c : cases) {
        fakeSystemText = c.text;
        windowsFormatMessage = giveFakeText;
        PathString about = c.about != nullptr ? nativePath(c.about) : PathString();
        ::testing::internal::CaptureStderr();
        reportSystemErrorAbout("m", 193, c.about != nullptr ? about.c_str() : nullptr);
        std::string report = ::testing::internal::GetCapturedStderr();
        windowsFormatMessage = FormatMessageW;
        EXPECT_EQ(report, std::string("m ([Error 193] ") + c.shown + ")\n");
    }
}

}  // namespace
