// report_test.cpp - the shared failure reports: one line with the code and the system's trimmed text, and every failure's own text.
#include <stdio.h>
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

// ---- The launcher's failures, each with its text -----------------------------------

// text as a death-test pattern that matches it alone: a '~' stands for any
// text (the system's own), a line end for white space.
std::string exactPattern(const char* text) {
    std::string pattern = "^";
    for (const char* at = text; *at != 0; ++at) {
        if (*at == '~') {
            pattern += ".*";
        } else if (*at == '\n') {
            pattern += "\\s";
        } else {
            if (strchr(".[](){}*+?^$|\\", *at) != nullptr) pattern += '\\';
            pattern += *at;
        }
    }
    return pattern + "$";
}

void setRefusal(const PathChar* component, const char* reason, bool belowSharedFolder) {
    size_t length = 0;
    for (; component[length] != 0; ++length) platformTargetRefusal.component[length] = component[length];
    platformTargetRefusal.component[length] = 0;
    snprintf(platformTargetRefusal.reason, sizeof platformTargetRefusal.reason, "%s", reason);
    platformTargetRefusal.belowSharedFolder = belowSharedFolder;
}

void setPlatformCause(const char* cause) { snprintf(platformFailureCause, kFailureCauseCapacity, "%s", cause); }

struct FailureCase {
    const char* label;
    void (*report)();
    bool onStandardOutput;
    bool endsAbnormally;
    const char* shown;
};

// Every failure, with the texts its users and their scripts have always seen.
TEST(LauncherFailureDeathTest, EachFailurePrintsItsTextAndCausesOnItsStreamAndEnds) {
    const FailureCase cases[] = {
        {"no header", [] { reportFailure(kFailureNoHeader); }, true, false,
         "Error, couldn't find attached data header.\n"},
        {"damaged block", [] { reportFailure(kFailureDamagedBlock); }, true, false,
         "Error, couldn't decode attached data.\n"},
        {"no memory", [] { reportFailure(kFailureNoMemory); }, true, false, "Error, couldn't allocate memory.\n"},
        {"no console control", [] { reportFailure(kFailureNoConsoleControl); }, true, false,
         "Error, failed to register signal handler.\n"},
        {"short file", [] { reportFailureWithSizes(kFailureShortFile, 123456789012ull, 7); }, true, false,
         "Error, launcher file is shorter than it was built: expected 123456789012 bytes, found 7.\n"},
        {"template", [] { reportFailureAboutPath(kFailureSpecExpansion, PATH_TEXT("{HOME}")); }, false, true,
         "Error, couldn't runtime expand spec '{HOME}'.\n"},
        {"open, with the platform's cause",
         [] {
             setPlatformCause("no file can be made in 'd'");
             reportFailureAboutPath(kFailureOpenForWriting, PATH_TEXT("d/a.txt"));
         },
         false, false, "Error, failed to open 'd/a.txt' for writing.\nCause: no file can be made in 'd'.\n"},
        {"open, without a cause",
         [] {
             setPlatformCause("");
             reportFailureAboutPath(kFailureOpenForWriting, PATH_TEXT("d/a.txt"));
         },
         false, false, "Error, failed to open 'd/a.txt' for writing.\n"},
        {"unpack", [] { reportFailureWithSystemError(kFailureUnpack, 2, PATH_TEXT("d/a.txt")); }, false, false,
         "Error, couldn't unpack file to target path. ([Error 2] ~)\nCause: 'd/a.txt' could not be written in "
         "full.\n"},
        {"launch",
         [] {
             setPlatformCause("the script's interpreter '/no/sh' (its #! line) does not exist");
             reportFailureWithSystemError(kFailureLaunch, 2, nullptr);
         },
         false, false,
         "Error, couldn't launch child ([Error 2] ~)\nCause: the script's interpreter '/no/sh' (its #! line) does "
         "not exist.\n"},
        {"shared target below a shared folder",
         [] {
             setRefusal(PATH_TEXT("t/shared"), "others may write to it", true);
             reportFailureAboutPath(kFailureTargetShared, PATH_TEXT("t/shared/app"));
         },
         false, false,
         "Error, refusing target directory 't/shared/app': another user owns it or can write to it.\n"
         "Cause: 't/shared': others may write to it.\n"
         "Cause: the target lies in a folder other users share; set TMPDIR to a folder of your own, or build "
         "the launcher with a --spec outside it.\n"},
        {"shared target",
         [] {
             setRefusal(PATH_TEXT("t"), "another user owns it", false);
             reportFailureAboutPath(kFailureTargetShared, PATH_TEXT("t/app"));
         },
         false, false,
         "Error, refusing target directory 't/app': another user owns it or can write to it.\n"
         "Cause: 't': another user owns it.\n"},
        {"unusable target: never the hint",
         [] {
             setRefusal(PATH_TEXT("t/app"), "a link loop", true);
             reportFailureAboutPath(kFailureTargetUnusable, PATH_TEXT("t/app"));
         },
         false, false,
         "Error, refusing target directory 't/app': it cannot be reached, made or locked.\n"
         "Cause: 't/app': a link loop.\n"},
        {"unusable target without a component",
         [] {
             setRefusal(PATH_TEXT(""), "", true);
             reportFailureAboutPath(kFailureTargetUnusable, PATH_TEXT("t/app"));
         },
         false, false, "Error, refusing target directory 't/app': it cannot be reached, made or locked.\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto ending = [&c](int status) {
            bool exitedWith2 = ::testing::ExitedWithCode(2)(status);
            return c.endsAbnormally ? !exitedWith2 && !::testing::ExitedWithCode(0)(status) : exitedWith2;
        };
        EXPECT_EXIT(
            {
                if (c.onStandardOutput) {
                    keepOnlyStandardOutput();
                } else {
                    keepOnlyStandardError();
                }
                c.report();
            },
            ending, exactPattern(c.shown));
    }
}

}  // namespace
