// posix_launch.h - why the program could not be started, in words the user can act on.
#pragma once

#include "platform/platform.h"

// Fills platformFailureCause with what made execve of path fail with error,
// where it can tell: a noexec mount (naming it), a missing #! interpreter, a
// missing ELF interpreter, a program for another machine. "" otherwise.
void describeLaunchFailure(const char* path, SystemErrorCode error);
