// support_posix.cpp - the test support that differs by target, on POSIX.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "template/template.h"
#include "support.h"

void keepOnlyStandardOutput() {
    fflush(stdout);
    fflush(stderr);
    int null = open("/dev/null", O_WRONLY);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
}

void keepOnlyStandardError() {
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

void prepareTestProcess() {
    // Death tests abort on purpose; no core files for them.
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

bool runAsExpansionProbe(int* status) {
    // Another test started this binary under a chosen file name to see what
    // the {PROGRAM...} keys make of it: expand the spec and print the result.
    const char* spec = getenv("TALVIR_UNIT_EXPAND_SPEC");
    if (spec == nullptr) return false;
    static WidePath output;
    bool expanded = expandTargetSpec(output, spec, kWidePathCapacity);
    fputs(output, stdout);
    *status = expanded ? 0 : 1;
    return true;
}
