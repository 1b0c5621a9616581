// report_test.cpp - the shared failure reports: one line with the code and the system's trimmed text, and every failure's own text.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support.h"

namespace {

// The capture must begin before the report and be ended by fetching the text, since only one
// capture of the stream can be open at a time.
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
    // Code 2 means a missing file both as a Windows error and as an errno value, so one number
    // serves both platforms. Comparing the whole string also catches a line end left inside the
    // parentheses.
    EXPECT_EQ(reported("Error, couldn't unpack file to target path.", 2), expected);
}

TEST(ReportSystemError, TheCodeIsPrintedAsASigned32BitNumber) {
    // 0xC0000005 is 3221225477 unsigned; less 2^32 that is -1073741819. The prefix up to the
    // closing bracket is 22 characters long, and the system's text after it is left unchecked.
    std::string report = reported("m", (SystemErrorCode)0xC0000005u);
    EXPECT_EQ(report.substr(0, 22), "m ([Error -1073741819]");
}

TEST(ReportSystemError, ACodeWithoutSystemTextStillGivesAText) {
    // Bit 29 marks codes of applications: the system has no text for them on Windows.
    std::string report = (reported("m", 0x20001234));
    // 0x20001234 is 536870912 + 4660 = 536875572. Bit 31 is clear, so the signed form stays
    // positive.
    if (kPlatformIsWindows) {
        EXPECT_EQ(report, "m ([Error 536875572] unknown error)\n");
    } else {
        EXPECT_EQ(report, "m ([Error 536875572] Unknown error 536875572)\n");  // strerror names the number
    }
}

// ---- The launcher's failures, each with its text -----------------------------------

// text as a death-test pattern that matches it alone: a '~' stands for any
// text (the system's own), a line end for white space.
std::string exactPattern(const char* text) {
    // The death test searches for the pattern anywhere in the output, so the anchors at both ends
    // are what makes extra text before or after a report fail. As an example, "d/a.txt\n" becomes
    // ^d/a\.txt\s$.
    std::string pattern = "^";
    for (const char* at = text; *at != 0; ++at) {
        if (*at == '~') {
            pattern += ".*";
        } else if (*at == '\n') {
            pattern += "\\s";
        } else {
            // Characters with a meaning in regular expressions are escaped, so that "{HOME}" or
            // "([Error 2]" is matched literally. The loop stops before the terminator, which
            // strchr would otherwise find too.
            if (strchr(".[](){}*+?^$|\\", *at) != nullptr) pattern += '\\';
            pattern += *at;
        }
    }
    return pattern + "$";
}

// Fills the global that the target failures take their cause from. The component is copied unit by
// unit because PathChar need not be char, and its terminator is written separately since the loop
// stops before it; the reason goes through "%s" so that a '%' in it stays plain text.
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
    // A plain function pointer, so a case's lambda can capture nothing: whatever a report needs is
    // passed as a constant or set in the globals inside the lambda.
    void (*report)();
    bool onStandardOutput;
    // True where the process must end with neither code 2 nor code 0, as when it is aborted;
    // otherwise code 2 is required.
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
             // The cause is given without a full stop; the expected text shows that the report
             // adds "Cause: " in front and the stop behind.
             setPlatformCause("no file can be made in 'd'");
             reportFailureAboutPath(kFailureOpenForWriting, PATH_TEXT("d/a.txt"));
         },
         false, false, "Error, failed to open 'd/a.txt' for writing.\nCause: no file can be made in 'd'.\n"},
        {"open, without a cause",
         [] {
             // An empty cause means none is known, and the "Cause:" line is then left out
             // altogether.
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
             // With belowSharedFolder true, a shared target gets a second cause line with the
             // TMPDIR advice; the next case passes false and expects only the first.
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
             // The flag is true here as well, yet no advice is expected: it belongs to
             // kFailureTargetShared alone, not to an unusable target.
             setRefusal(PATH_TEXT("t/app"), "a link loop", true);
             reportFailureAboutPath(kFailureTargetUnusable, PATH_TEXT("t/app"));
         },
         false, false,
         "Error, refusing target directory 't/app': it cannot be reached, made or locked.\n"
         "Cause: 't/app': a link loop.\n"},
        {"unusable target without a component",
         [] {
             // With an empty component there is nothing to name, so only the first line remains,
             // even though the flag is set.
             setRefusal(PATH_TEXT(""), "", true);
             reportFailureAboutPath(kFailureTargetUnusable, PATH_TEXT("t/app"));
         },
         false, false, "Error, refusing target directory 't/app': it cannot be reached, made or locked.\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Receives the child's exit status. An end by a signal satisfies neither ExitedWithCode
        // test, so it counts as abnormal, as does an exit code other than 0 and 2.
        auto ending = [&c](int status) {
            bool exitedWith2 = ::testing::ExitedWithCode(2)(status);
            return c.endsAbnormally ? !exitedWith2 && !::testing::ExitedWithCode(0)(status) : exitedWith2;
        };
        // The statement runs in a child process, so the globals set by one case never reach the
        // next. A report that returned instead of ending the process would fail here even with the
        // right text.
        EXPECT_EXIT(
            {
                if (c.onStandardOutput) {
                    // The death test matches what the child writes to standard error, so a case
                    // for standard output needs its stream arranged first. Doing this inside the
                    // statement leaves the parent's streams alone.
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
