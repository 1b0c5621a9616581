// extract.h - writing one entry below the target directory, or skipping it when already in place.
#pragma once

#include <stdint.h>

#include "payload/format.h"
#include "platform/platform.h"

extern WidePath targetPath;
extern WidePath temporaryPath;  // where targetPath is written before it is moved in place
extern uint8_t chunkBuffer[kEntryChunkSize];
// The one file being written, if any (kInvalidFile otherwise).
extern FileHandle openTargetFile;

constexpr int32_t kKnownDirectoryCapacity = 1024;
extern PathChar* knownDirectories[kKnownDirectoryCapacity];
extern int32_t knownDirectoryCount;

// Consumes one entry (size, checksum, data) after its name was read into
// entryName, writing the file unless one with the same checksum is in place.
void extractEntry();

// CRC-32 of the file's whole content with 0 given as 1, or 0 (kNoChecksum)
// when the file is absent, empty or unreadable.
uint32_t getFileChecksum(const PathChar* path);

// Makes the directories above path exist, as far as it can; reports nothing.
void ensureParentDirectories(const PathChar* path);

// True when the directory is known to exist afterwards.
bool createDirectoryOnce(const PathChar* path);

// Appends an entry name (UTF-16, '\' between components) to a path buffer as
// the target's own text: unchanged on Windows, UTF-8 with '/' on POSIX.
// Ends the process abnormally when the result does not fit capacity; a name
// that cannot be converted (an unpaired surrogate) gives false.
bool appendEntryName(wchar_t* destination, const uint16_t* name, size_t capacity);
bool appendEntryName(char* destination, const uint16_t* name, size_t capacity);
