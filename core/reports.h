// reports.h - the failure reports that every layer may end the run with.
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
