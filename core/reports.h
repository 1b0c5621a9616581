// reports.h - the failure reports that every layer may end the run with, and the cause line that may follow one.
#pragma once

#include "platform/platform.h"

// Prints "<message> ([Error <code>] <system text>)" on standard error; the
// caller then exits with status 2.
void reportSystemError(const char* message, SystemErrorCode code);

// Prints "Error, couldn't runtime expand spec '<spec>'." on standard error and
// ends the process abnormally.
[[noreturn]] void reportSpecExpansionFailure(const PathChar* spec);

// Prints "Cause: <text>" on standard error, printf-style, on a line of its
// own: what the user can act on, after the failure's first line.
void reportCause(const char* format, ...) __attribute__((format(printf, 1, 2)));

// reportCause of platformFailureCause, when the platform said why.
void reportPlatformCause();
