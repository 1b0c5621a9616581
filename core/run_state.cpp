// run_state.cpp - the process-wide records of one run, defined below every layer that writes or reads them.
#include "core/run_state.h"

#include "format/block.h"

WidePath targetDirectory;
uint16_t entryName[kEntryNameCapacity];
PathChar executableDirectory[kExecutableDirectoryCapacity];
WidePath stateFolderPath;
WidePath stateIndexPath;
WidePath stateIndexPartialPath;
WidePath launcherModulePath;
PathChar childCommandLine[kChildCommandLineCapacity];
ProcessHandle childProcessHandle = kNoProcess;
bool childHandlesInterrupts;

WidePath childExecutablePath;
WidePath targetPath;
WidePath temporaryPath;
FileHandle openTargetFile = kInvalidFile;
PathChar* knownDirectories[kKnownDirectoryCapacity];
int32_t knownDirectoryCount;
bool entryWorkerAllowed = true;
bool entryWorkerKept = false;
int64_t checkersJoinAfterMicroseconds = 500;
