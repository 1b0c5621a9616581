// reports.h - the failure reports that every layer may end the run with, and the cause line that may follow one.
#pragma once

#include "platform/platform.h"

// Prints "<message> ([Error <code>] <system text>)" on standard error; the
// caller then exits with status 2.
void reportSystemError(const char* message, SystemErrorCode code);

// The same, for a call about one file or program: a "%1" in the system's text
// ("%1 is not a valid Win32 application.") becomes about (null: left as it is).
void reportSystemErrorAbout(const char* message, SystemErrorCode code, const PathChar* about);

// Prints before, path and after (ASCII texts; after ends the line) on
// standard error, the path whole whatever its characters.
void reportAboutPath(const char* before, const PathChar* path, const char* after);

// Prints "Error, couldn't runtime expand spec '<spec>'." on standard error and
// ends the process abnormally.
[[noreturn]] void reportSpecExpansionFailure(const PathChar* spec);

// Prints "Cause: <text>" on standard error, printf-style, on a line of its
// own: what the user can act on, after the failure's first line.
void reportCause(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "Cause: '<path>'<what>" on a line of its own, the path whole
// whatever its characters (what: ASCII, from its separator to its full stop).
void reportCauseAboutPath(const PathChar* path, const char* what);

// reportCause of platformFailureCause, when the platform said why.
void reportPlatformCause();
