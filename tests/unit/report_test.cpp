// report_test.cpp - the shared failure reports: one line with the code and the system's trimmed text.
#include <string.h>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support.h"

#if defined(_WIN32)
#include "platform/windows_hooks.h"
#endif

namespace {

std::string reported(const char* message, SystemErrorCode code) {
    ::testing::internal::CaptureStderr();
    reportSystemError(message, code);
    return ::testing::internal::GetCapturedStderr();
}

// The text between "] " and the closing ")\n" of a report.
std::string systemTextOf(const std::string& report) {
    size_t start = report.find("] ");
    if (start == std::string::npos || report.size() < start + 4) return "<malformed>";
    return report.substr(start + 2, report.size() - (start + 2) - 2);
}

TEST(ReportSystemError, OneLineWithTheCodeAndTheSystemTextWithoutItsLineEnd) {
    const char* message = "Error, couldn't unpack file to target path.";
    std::string report = reported(message, 2);
    std::string prefix = std::string(message) + " ([Error 2] ";
    EXPECT_EQ(report.substr(0, prefix.size()), prefix);
    ASSERT_GE(report.size(), 2u);
    EXPECT_EQ(report.substr(report.size() - 2), ")\n");
    EXPECT_EQ(report.find('\n'), report.size() - 1) << report;
    std::string text = systemTextOf(report);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\r');
    // The platform's own text, which on Windows ends in CR LF, less any CR and LF at its end.
    std::string platformText = utf8Text(platformSystemErrorText(2));
    while (!platformText.empty() && (platformText.back() == '\r' || platformText.back() == '\n')) {
        platformText.pop_back();
    }
    EXPECT_EQ(text, platformText);
}

TEST(ReportSystemError, TheCodeIsPrintedAsASigned32BitNumber) {
    std::string report = reported("m", (SystemErrorCode)0xC0000005u);
    EXPECT_EQ(report.substr(0, 22), "m ([Error -1073741819]");
}

TEST(ReportSystemError, ACodeWithoutSystemTextStillGivesAText) {
    // Bit 29 marks codes of applications: the system has no text for them on Windows.
    std::string text = systemTextOf(reported("m", 0x20001234));
    if (kPlatformIsWindows) {
        EXPECT_EQ(text, "unknown error");
    } else {
        EXPECT_FALSE(text.empty());  // strerror names unknown numbers
    }
}

#if defined(_WIN32)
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
    };
    for (const Case& c : cases) {
        fakeSystemText = c.text;
        windowsFormatMessage = giveFakeText;
        PathString about = c.about != nullptr ? nativePath(c.about) : PathString();
        ::testing::internal::CaptureStderr();
        reportSystemErrorAbout("m", 193, c.about != nullptr ? about.c_str() : nullptr);
        std::string report = ::testing::internal::GetCapturedStderr();
        windowsFormatMessage = FormatMessageW;
        std::string withoutReturns;
        for (char unit : report) {
            if (unit != '\r') withoutReturns.push_back(unit);
        }
        EXPECT_EQ(withoutReturns, std::string("m ([Error 193] ") + c.shown + ")\n");
    }
}
#endif

TEST(ReportSpecExpansionFailureDeathTest, PrintsTheTemplateAndEndsAbnormally) {
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            reportSpecExpansionFailure(PATH_TEXT("{HOME}"));
        },
        [](int status) { return !::testing::ExitedWithCode(0)(status) && !::testing::ExitedWithCode(2)(status); },
        "^Error, couldn't runtime expand spec '\\{HOME\\}'\\.\\s*$");
}

}  // namespace
