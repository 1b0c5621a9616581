// executable.cpp - the launcher's own file path, asked of the system once per run.
#include "core/executable.h"

#include <stdio.h>

#include "core/reports.h"

namespace {

PathChar executablePathBuffer[kWidePathCapacity + 1];

}  // namespace

const PathChar* getExecutablePath() {
    if (executablePathBuffer[0] != 0) return executablePathBuffer;
    // A path the system would cut short is never passed on as if it were whole.
    if (platformGetModuleFileName(executablePathBuffer, kWidePathCapacity + 1) == 0) {
        reportPlatformCause();
        fflush(stderr);
        platformAbort();
    }
    return executablePathBuffer;
}
