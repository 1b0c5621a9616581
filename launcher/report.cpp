// report.cpp - the two failure reports that every part of the launcher shares.
#include <stdio.h>
#include <string.h>

#include "launcher/launcher.h"

void reportSystemError(const char* message, SystemErrorCode code) {
    const char* text = platformSystemErrorText(code);
    if (text == nullptr) text = "unknown error";
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) --length;
    fprintf(stderr, "%s ([Error %ld] %.*s)\n", message, (long)(int32_t)code, (int)length, text);
}

void reportSpecExpansionFailure(const PathChar* spec) {
    fprintf(stderr, "Error, couldn't runtime expand spec '" PATH_FORMAT "'.\n", spec);
    fflush(stderr);
    platformAbort();
}
