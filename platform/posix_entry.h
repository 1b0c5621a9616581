// posix_entry.h - what only the POSIX launcher asks of its platform: the argument vector at the start, execve at the end.
#pragma once

#include "platform/platform.h"

// Called by main before anything else: keeps the argument vector (for
// platformProgramName and platformCommandLineArguments) and the umask.
void platformKeepArguments(int count, char** arguments);

// The launcher becomes its program: execve of application with arguments
// (null-terminated) and the launcher's environment; the signal mask and
// dispositions are those the launcher inherited. Returns only when the
// program cannot be started, with the system's code.
bool platformBecomeProgram(const PathChar* application, PathChar* const* arguments, SystemErrorCode* error);
