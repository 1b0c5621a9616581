// run_state.h - every process-wide record of one run: what it holds, the file that writes it, and when.
//
// Declared here and defined in core/run_state.cpp, below every layer that
// writes or reads them, so no layer reaches up for one. Each is written by
// its owner alone, the file named with it (tests and the fuzz harness set
// some up, as a start would), and read by the others. The records of one
// file alone stay in that file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// ---- The main sequence (launcher/) ----------------------------------------------

// launcher/main.cpp, once the template is expanded, before the tree is
// opened: the target directory, absolute, with room left for the state's names.
extern WidePath targetDirectory;

// launcher/main.cpp, before each entry's step: the name being extracted,
// UTF-16, zero-terminated (kEntryNameCapacity units).
extern uint16_t entryName[];

// launcher/main.cpp, once every entry is in place: the folder of the
// launcher's own file, published as TALVIR_ONEFILE_DIRECTORY.
constexpr size_t kExecutableDirectoryCapacity = kWidePathCapacity + 1;
extern PathChar executableDirectory[kExecutableDirectoryCapacity];

// launcher/tree.cpp, when the target's locks are first taken (openTargetTree):
// the launcher's state folder inside the target, and the index of the
// verified tree in it with its temporary (read and written by payload/index.cpp).
extern WidePath stateFolderPath;
extern WidePath stateIndexPath;
extern WidePath stateIndexPartialPath;

// launcher/child.cpp, on first need before the program starts
// (fillLauncherModulePath): the launcher's own path, as the system names it.
extern WidePath launcherModulePath;

// launcher/child.cpp, just before the child starts (buildChildCommandLine,
// Windows): the child's command line.
constexpr size_t kChildCommandLineCapacity = 32768;
extern PathChar childCommandLine[kChildCommandLineCapacity];

// launcher/run_windows.cpp, under its lock: the running child once it has
// started (kNoProcess before and after), read by the console handler.
extern ProcessHandle childProcessHandle;
// launcher/run_windows.cpp, when the console handler is installed (from
// buildCtrlCProgram()): Ctrl+C and Ctrl+Break are the running program's
// own to handle.
extern bool childHandlesInterrupts;

// ---- The entries (payload/) ------------------------------------------------------

// payload/extract.cpp at the first entry, or payload/index.cpp when a tree
// recorded in place holds: the first entry's target path, the program to run.
extern WidePath childExecutablePath;

// The one entry whose file is being written or checked: payload/extract.cpp
// for an entry handled on the main thread, payload/entry_worker.cpp for one
// the entry worker handles, payload/entry_file.cpp before a writer's failure
// is reported (reportWholeEntryFailure). Its temporary, and the file open for
// writing (kInvalidFile when none): payload/entry_file.cpp.
extern WidePath targetPath;
extern WidePath temporaryPath;
extern FileHandle openTargetFile;

// payload/entry_path.cpp, as folders are made or met (emptied by
// forgetKnownDirectories): the folders known to exist in this run.
constexpr int32_t kKnownDirectoryCapacity = 1024;
extern PathChar* knownDirectories[kKnownDirectoryCapacity];
extern int32_t knownDirectoryCount;

// payload/entry_worker.cpp reads these when the worker starts; a process that
// unpacks many blocks (the fuzz harness, tests) sets them before an
// unpacking. Allowed false: entries are always unpacked on the calling thread.
// Kept true: once an unpacking is finished the worker waits for the next one
// in this process instead of ending, so one thread serves block after block.
extern bool entryWorkerAllowed;
extern bool entryWorkerKept;

// payload/index.cpp reads this in a warm start's first batch: how long the
// state records may take to read, in microseconds, before the batch counts
// as waiting on the disk and more checkers join it. Tests set 0, so that
// checkers join every batch that has room for them.
extern int64_t checkersJoinAfterMicroseconds;

// payload/reader.cpp, from openPayloadReader to closePayloadReader: the
// decoder and its buffers (payloadReader, declared in payload/reader.h with
// its type, which is the decoder's own).

// ---- Declared elsewhere --------------------------------------------------------------
// The build constants (core/build_constants.h): filled in by talvir-pack in
// the descriptor, never written at run time.
// The platform's own records, declared in platform/ below this layer:
// platformFailureCause (why the last failing platform call failed; written by
// the failing call in platform/posix*.cpp or windows*.cpp, cleared by a file
// opened for writing and by launcher/tree.cpp), platformTargetRefusal (which
// folder of the target was refused and why; the walk in platform/, and
// launcher/tree.cpp for the state), platformHugePagesAllowed (tests and the
// fuzz harness), platformPasswdFile and platformGroupFile (tests),
// windowsPortableTarget (launcher/entry_windows.cpp) and the Windows test
// hooks of platform/windows_hooks.h.
