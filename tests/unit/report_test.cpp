// report_test.cpp - the shared failure reports: one line with the code and the system's trimmed text.
#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support.h"

namespace {

std::string reported(const char* message, SystemErrorCode code) {
    ::testing::internal::CaptureStderr();
    reportSystemError(message, code);
    return ::testing::internal::GetCapturedStderr();
}

TEST(ReportSystemError, OneLineWithTheCodeAndTheSystemTextWithoutItsLineEnd) {
    // The system's own text for "no such file": Windows (and Wine) end it in CR LF.
    const char* expected = kPlatformIsWindows
                               ? "Error, couldn't unpack file to target path. ([Error 2] File not found.)\n"
                               : "Error, couldn't unpack file to target path. ([Error 2] No such file or directory)\n";
    EXPECT_EQ(reported("Error, couldn't unpack file to target path.", 2), expected);
}

TEST(ReportSystemError, TheCodeIsPrintedAsASigned32BitNumber) {
    std::string report = reported("m", (SystemErrorCode)0xC0000005u);
    EXPECT_EQ(report.substr(0, 22), "m ([Error -1073741819]");
}

TEST(ReportSystemError, ACodeWithoutSystemTextStillGivesAText) {
    // Bit 29 marks codes of applications: the system has no text for them on Windows.
    std::string report = (reported("m", 0x20001234));
    if (kPlatformIsWindows) {
        EXPECT_EQ(report, "m ([Error 536875572] unknown error)\n");
    } else {
        EXPECT_EQ(report, "m ([Error 536875572] Unknown error 536875572)\n");  // strerror names the number
    }
}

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
