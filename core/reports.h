// reports.h - the two failure reports that every layer may end the run with.
#pragma once

#include "platform/platform.h"

// Prints "<message> ([Error <code>] <system text>)" on standard error; the
// caller then exits with status 2.
void reportSystemError(const char* message, SystemErrorCode code);

// Prints "Error, couldn't runtime expand spec '<spec>'." on standard error and
// ends the process abnormally.
[[noreturn]] void reportSpecExpansionFailure(const PathChar* spec);
