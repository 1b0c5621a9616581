// posix_report.cpp - failure reports on POSIX: the composed UTF-8 bytes to standard error as they are.
#include <stdio.h>

#include "platform/platform.h"

void platformWriteError(const PathChar* text, size_t length) {
    fwrite(text, 1, length, stderr);
    fflush(stderr);
}
