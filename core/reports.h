// reports.h - the launcher's failures, each ending the run with its one text, and the reports and cause lines they are made of.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// ---- The launcher's failures -----------------------------------------------------
// Every way a start fails, each with its one text (the table in
// core/failures.cpp): a site reports its failure with one call, which prints
// the first line and the cause lines that belong to it and ends the process
// (exit status 2; abnormally where the table says so).
enum LauncherFailure {
    kFailureNoHeader,         // the block does not start with its header
    kFailureDamagedBlock,     // the block is damaged or cut short, or breaks the name rules
    kFailureNoMemory,         // the decoder's memory cannot be had
    kFailureNoConsoleControl, // the console events cannot be had (Windows)
    kFailureShortFile,        // the launcher's file is shorter than it was built: with the sizes
    kFailureSpecExpansion,    // the target template cannot be expanded: about the template
    kFailureOpenForWriting,   // an entry's file cannot be opened: about its path
    kFailureUnpack,           // an entry's file cannot be written: with the system error, about its path
    kFailureLaunch,           // the program cannot be started: with the system error
    kFailureTargetShared,     // another user could change the target: about the target
    kFailureTargetUnusable,   // the target cannot be reached, made or locked: about the target
    kLauncherFailureCount
};

// The failure's text as it stands, on its own line.
[[noreturn]] void reportFailure(LauncherFailure failure);
// The failure's text around a path (whole, whatever its characters).
[[noreturn]] void reportFailureAboutPath(LauncherFailure failure, const PathChar* path);
// The failure's text with the system's text for code, as reportSystemErrorAbout gives it.
[[noreturn]] void reportFailureWithSystemError(LauncherFailure failure, SystemErrorCode code, const PathChar* about);
// The failure's text with the two sizes it names.
[[noreturn]] void reportFailureWithSizes(LauncherFailure failure, uint64_t expected, uint64_t found);

// ---- The parts reports are made of -------------------------------------------------

// Prints "<message> ([Error <code>] <system text>)" on standard error; the
// caller then exits with status 2.
void reportSystemError(const char* message, SystemErrorCode code);

// The same, for a call about one file or program: a "%1" in the system's text
// ("%1 is not a valid Win32 application.") becomes about (null: left as it is).
void reportSystemErrorAbout(const char* message, SystemErrorCode code, const PathChar* about);

// Prints before, path and after (ASCII texts; after ends the line) on
// standard error, the path whole whatever its characters.
void reportAboutPath(const char* before, const PathChar* path, const char* after);

// Prints "Cause: <text>" on standard error, printf-style, on a line of its
// own: what the user can act on, after the failure's first line.
void reportCause(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "Cause: '<path>'<what>" on a line of its own, the path whole
// whatever its characters (what: ASCII, from its separator to its full stop).
void reportCauseAboutPath(const PathChar* path, const char* what);

// reportCause of platformFailureCause, when the platform said why.
void reportPlatformCause();
