// environment.h - the launcher's environment variables by their ASCII names.
#pragma once

#include "platform/platform.h"

// A heap copy of the variable's value, or null when unset or empty.
PathChar* getEnvironmentValue(const char* name);
// Sets (or with a null value removes) a variable. Failures are not reported.
void setEnvironmentValue(const char* name, const PathChar* value);
