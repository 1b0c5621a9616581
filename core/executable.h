// executable.h - where the launcher's own executable file lies.
#pragma once

#include "platform/platform.h"

// The launcher's full file path as the system reports it, fetched once and
// kept for the run. A path that cannot be had ends the process abnormally,
// after the platform's cause of it is printed.
const PathChar* getExecutablePath();
