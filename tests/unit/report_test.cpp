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

// A report as written, with the run time's text-mode CR before each LF
// taken out again on Windows; a CR of the system's text itself stays.
std::string asWritten(const std::string& report) {
    if (!kPlatformIsWindows) return report;
    std::string written;
    for (size_t i = 0; i < report.size(); ++i) {
        if (report[i] == '\r' && i + 1 < report.size() && report[i + 1] == '\n') continue;
        written.push_back(report[i]);
    }
    return written;
}

TEST(ReportSystemError, OneLineWithTheCodeAndTheSystemTextWithoutItsLineEnd) {
    // The system's own text for "no such file": Windows (and Wine) end it in CR LF.
    const char* expected = kPlatformIsWindows
                               ? "Error, couldn't unpack file to target path. ([Error 2] File not found.)\n"
                               : "Error, couldn't unpack file to target path. ([Error 2] No such file or directory)\n";
    EXPECT_EQ(asWritten(reported("Error, couldn't unpack file to target path.", 2)), expected);
}

TEST(ReportSystemError, TheCodeIsPrintedAsASigned32BitNumber) {
    std::string report = reported("m", (SystemErrorCode)0xC0000005u);
    EXPECT_EQ(report.substr(0, 22), "m ([Error -1073741819]");
}

TEST(ReportSystemError, ACodeWithoutSystemTextStillGivesAText) {
    // Bit 29 marks codes of applications: the system has no text for them on Windows.
    std::string report = asWritten(reported("m", 0x20001234));
    if (kPlatformIsWindows) {
        EXPECT_EQ(report, "m ([Error 536875572] unknown error)\n");
    } else {
        EXPECT_EQ(report, "m ([Error 536875572] Unknown error 536875572)\n");  // strerror names the number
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
        EXPECT_EQ(asWritten(report), std::string("m ([Error 193] ") + c.shown + ")\n");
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
