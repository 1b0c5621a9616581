// posix_prune.h - the clean-up helper as platformBecomeProgram starts it, just before execve.
#pragma once

// With a removal pending (platformRunAfterProgramStarts), forks the helper
// twice over (the middle process reaped here, so the program inherits no
// child) and returns the end of the pipe it waits on; that end closes with a
// successful execve. -1 when there is no helper.
int posixStartPendingHelper();

// execve failed: tells the helper to end without removing anything.
void posixCancelHelper(int started);
