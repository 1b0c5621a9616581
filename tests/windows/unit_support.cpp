// unit_support.cpp - the unit tests' support that differs by target, on Windows.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <string>

#include "tests/unit/support.h"

// Rewires the process's standard descriptors through _dup2, saving no copy to restore them from.
void keepOnlyStandardOutput() {
    fflush(stdout);
    fflush(stderr);
    int null = _open("NUL", _O_WRONLY);
    // Must come before stderr is redirected, or stdout would end at NUL too.
    _dup2(_fileno(stderr), _fileno(stdout));
    _dup2(null, _fileno(stderr));
    _close(null);
}

void keepOnlyStandardError() {
    // Sends text buffered so far to the old stdout, not NUL.
    fflush(stdout);
    int null = _open("NUL", _O_WRONLY);
    _dup2(null, _fileno(stdout));
    _close(null);
}

void prepareTestProcess() {}

bool runAsExpansionProbe(int*) { return false; }
