// report_test.cpp - the shared failure reports: one line with the code and the system's trimmed text.
#include <string.h>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support.h"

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
