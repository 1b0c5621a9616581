// posix_module.h - the launcher's own file found without /proc.
#pragma once

#include <stddef.h>

// The path the kernel started the launcher with (AT_EXECFN), made absolute
// against the current folder (the start's: the launcher never changes it)
// and its links resolved, accepted only when that file holds the running
// image's descriptor at the descriptor's file offset. Its length, or 0 with
// platformFailureCause set.
size_t moduleFileFromStartPath(char* buffer, size_t capacity);
