// launcher.h - the launcher's main sequence and the child it runs: its arguments, its command line, its console events.
#pragma once

#include <stdint.h>

#include "core/reports.h"
#include "core/run_state.h"
#include "format/block.h"
#include "platform/platform.h"

// The entry point of the whole run: unpack, then run the first entry as the
// child. Returns the child's exit code; every failure ends the process itself.
int launcherMain();

// Checks the block's header, then writes every entry below targetDirectory
// (already absolute) or finds it in place; childExecutablePath is the first.
// The reader stays open and the tree locked, for the caller to finish
// (finishUnpacking, closePayloadReader).
void unpackAttachedData(const uint8_t* data, uint64_t length);

// The run's records (the target, the child's path and command line, its
// process): core/run_state.h. The failure reports: core/reports.h.

// ---- The child ------------------------------------------------------------------

// Runs childExecutablePath with the launcher's arguments. Windows: as a child,
// waited for; returns its exit code (1 when it cannot be read). POSIX: the
// launcher becomes the program, so this returns only by ending the process.
int runChild();

// Gets the console events to consoleControlHandler where there is a child to
// guard (Windows); nothing to do on POSIX. False when registering fails.
bool installConsoleControl();

// Fills launcherModulePath once (ends the process when the system cannot tell).
void fillLauncherModulePath();

// Fills the leading arguments from stored (each zero-terminated, the last
// followed by an empty one), with {TREE} replaced by targetDirectory. Called
// with the build's own (buildArguments()) on first need; tests give others.
void expandLeadingArguments(const PathChar* stored);

// The program's argument vector: the launcher's own path, the leading
// arguments, then the launcher's arguments.
PathChar** buildChildArguments();

// Fills childCommandLine: the launcher's own path, quoted, then the rest of
// the launcher's command line after its program name exactly as it stands
// (where the platform has one command-line text), or else every argument,
// each quoted so that the Windows split gives it back unchanged.
void buildChildCommandLine();

// The part of a command line after its program name, found as the system's
// split and the C run time find it: a quoted name ends at its closing quote,
// any other at the first space or tab. What follows is returned as it stands.
const PathChar* commandLineAfterProgramName(const PathChar* line);

// Appends one argument to childCommandLine in its quoted form.
void appendQuotedArgument(const PathChar* argument);

// Windows: on a console event before the child runs, returns 0, so that the
// default handling ends the launcher. While it runs, returns 1 at once for
// Ctrl+C and Ctrl+Break when childHandlesInterrupts; otherwise gives the
// child 5000 ms to end, terminates it with STATUS_CONTROL_C_EXIT after that,
// and returns 1 once it has ended, so that the launcher ends with the
// child's code. Types 3, 4 and above 6 are passed on (0) untouched.
int consoleControlHandler(unsigned long controlType);
