// run_state.h - the process-wide records of one run that every layer below the main sequence reads.
//
// Declared here, below the layers that use them, and defined by the launcher
// (launcher/main.cpp, launcher/tree.cpp, payload/extract.cpp); each is
// written once by its owner and read by the others.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

extern WidePath targetDirectory;                // absolute once the spec is expanded
extern uint16_t entryName[];                    // the name being extracted, UTF-16 (kEntryNameCapacity units)
extern WidePath childExecutablePath;            // the first entry's target path

// The index of the verified tree in the launcher's state folder, and its temporary.
extern WidePath stateIndexPath;
extern WidePath stateIndexPartialPath;
