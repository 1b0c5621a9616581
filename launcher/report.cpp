// report.cpp - the failure reports that every part of the launcher shares.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "launcher/launcher.h"

void reportSystemError(const char* message, SystemErrorCode code) {
    const char* text = platformSystemErrorText(code);
    if (text == nullptr) text = "unknown error";
    // Only the length shrinks, the system's text stays untouched: "Denied.\r\n" goes from 9 to 7,
    // keeping the closing bracket on the same line.
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    // Through int32_t, 0xFFFFFFFF prints as -1 whatever the width of long.
    fprintf(stderr, "%s ([Error %ld] %.*s)\n", message, (long)(int32_t)code, (int)length, text);
}

void reportSpecExpansionFailure(const PathChar* spec) {
    fprintf(stderr, "Error, couldn't runtime expand spec '" PATH_FORMAT "'.\n", spec);
    fflush(stderr);
    platformAbort();
}

void reportCause(const char* format, ...) {
    fputs("Cause: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fputs("\n", stderr);
}

void reportPlatformCause() {
    // Passed as an argument, not as the format, so a percent sign in the cause prints literally;
    // an empty cause prints nothing.
    if (platformFailureCause[0] != 0) reportCause("%s.", platformFailureCause);
}
