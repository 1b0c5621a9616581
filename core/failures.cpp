// failures.cpp - the launcher's failures: the one table of their texts, and the report that prints each and ends the run.
//
// The texts are what users and their scripts have always seen, byte for
// byte. The first reports (the block and the process) go to standard output
// as they always did; those about a path or a system error go to standard
// error, composed whole (core/reports.cpp).
#include <stdio.h>
#include <stdlib.h>

#include "core/reports.h"

namespace {

// What follows the first line, each on a line of its own.
enum FailureCause {
    kNoCause,
    kPlatformCause,   // platformFailureCause, when the platform said why
    kCauseAboutPath,  // the path the failure is about, then causeText
    kRefusalCause,    // platformTargetRefusal's component and reason; causeText, when given, as the hint
                      // for a target below a folder other users share
};

struct FailureText {
    const char* text;       // the whole line, or what comes before the path or the system's text
    const char* afterPath;  // what follows the path, its line end included
    FailureCause cause;
    const char* causeText;
    bool onStandardOutput;
    bool endsAbnormally;
};

const FailureText kFailureTexts[] = {
    /* kFailureNoHeader */ {"Error, couldn't find attached data header.", nullptr, kNoCause, nullptr, true, false},
    /* kFailureDamagedBlock */ {"Error, couldn't decode attached data.", nullptr, kNoCause, nullptr, true, false},
    /* kFailureNoMemory */ {"Error, couldn't allocate memory.", nullptr, kNoCause, nullptr, true, false},
    /* kFailureNoConsoleControl */
    {"Error, failed to register signal handler.", nullptr, kNoCause, nullptr, true, false},
    /* kFailureShortFile */
    {"Error, launcher file is shorter than it was built: expected %llu bytes, found %llu.", nullptr, kNoCause,
     nullptr, true, false},
    /* kFailureSpecExpansion */
    {"Error, couldn't runtime expand spec '", "'.\n", kNoCause, nullptr, false, true},
    /* kFailureOpenForWriting */
    {"Error, failed to open '", "' for writing.\n", kPlatformCause, nullptr, false, false},
    /* kFailureUnpack */
    {"Error, couldn't unpack file to target path.", nullptr, kCauseAboutPath, " could not be written in full.",
     false, false},
    /* kFailureLaunch */ {"Error, couldn't launch child", nullptr, kPlatformCause, nullptr, false, false},
    /* kFailureTargetShared */
    {"Error, refusing target directory '", "': another user owns it or can write to it.\n", kRefusalCause,
     "the target lies in a folder other users share; set TMPDIR to a folder of your own, or build the launcher "
     "with a --spec outside it.",
     false, false},
    /* kFailureTargetUnusable */
    {"Error, refusing target directory '", "': it cannot be reached, made or locked.\n", kRefusalCause, nullptr,
     false, false},
};
static_assert(sizeof kFailureTexts / sizeof kFailureTexts[0] == kLauncherFailureCount, "one text for each failure");

void reportRefusalCause(const char* hint) {
    const TargetRefusal& refusal = platformTargetRefusal;
    if (refusal.component[0] != 0) {
        char what[sizeof refusal.reason + 8];
        snprintf(what, sizeof what, ": %s.", refusal.reason);
        reportCauseAboutPath(refusal.component, what);
    }
    // Another TMPDIR helps only where other users are the cause, not where
    // the walk itself failed (a loop of the user's own, a full disk).
    if (hint != nullptr && refusal.belowSharedFolder) reportCause("%s", hint);
}

// The cause lines, then the end of the process.
[[noreturn]] void finishFailure(const FailureText& failure, const PathChar* path) {
    switch (failure.cause) {
        case kNoCause: break;
        case kPlatformCause: reportPlatformCause(); break;
        case kCauseAboutPath: reportCauseAboutPath(path, failure.causeText); break;
        case kRefusalCause: reportRefusalCause(failure.causeText); break;
    }
    if (failure.endsAbnormally) platformAbort();
    exit(2);
}

}  // namespace

void reportFailure(LauncherFailure failure) {
    const FailureText& text = kFailureTexts[failure];
    fprintf(text.onStandardOutput ? stdout : stderr, "%s\n", text.text);
    finishFailure(text, nullptr);
}

void reportFailureAboutPath(LauncherFailure failure, const PathChar* path) {
    const FailureText& text = kFailureTexts[failure];
    reportAboutPath(text.text, path, text.afterPath);
    finishFailure(text, path);
}

void reportFailureWithSystemError(LauncherFailure failure, SystemErrorCode code, const PathChar* about) {
    const FailureText& text = kFailureTexts[failure];
    reportSystemErrorAbout(text.text, code, about);
    finishFailure(text, about);
}

void reportFailureWithSizes(LauncherFailure failure, uint64_t expected, uint64_t found) {
    const FailureText& text = kFailureTexts[failure];
    FILE* stream = text.onStandardOutput ? stdout : stderr;
    fprintf(stream, text.text, (unsigned long long)expected, (unsigned long long)found);
    fputc('\n', stream);
    finishFailure(text, nullptr);
}
