// entry_file.h - one entry's file: the check of a file in place, the folders above it, and writing it through a temporary.
#pragma once

#include <stdint.h>

#include "core/run_state.h"
#include "format/block.h"
#include "payload/index.h"
#include "platform/platform.h"

// targetPath, its temporary, openTargetFile and the known folders: core/run_state.h.

// CRC-32 of the file's whole content with 0 given as 1, or 0 (kNoChecksum)
// when the file is absent, empty or unreadable.
uint32_t getFileChecksum(const PathChar* path);

// The skip rule: a file with the stored checksum is in place, and so is an
// empty file for an empty entry. A file that is absent or unreadable never is.
// seen, when given, gets what the check saw of a file found in place.
bool isEntryInPlace(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                    FileSeen* seen = nullptr);

// ---- The entry's path: its name as text, the folders above it (entry_path.cpp) ---

// Makes the directories above path exist. False when one cannot be made or a
// link stands where one belongs (never followed, never removed); reports nothing.
bool ensureParentDirectories(const PathChar* path);

// True when the folder that holds path was made by this start (and is known):
// nothing can stand in it but what this start wrote.
bool isInFolderMadeHere(const PathChar* path);

// What a file to be written finds in its folder: made by this start; there
// before it, with the temporaries a killed start may have left removed
// already, or to be removed now (told once per folder); or not known (past
// the capacity of known folders).
enum FolderForWriting { kFolderMadeHere, kFolderSwept, kFolderToSweep, kFolderNotKnown };
FolderForWriting folderForWriting(const PathChar* path);

// True when the directory is known to exist afterwards.
bool createDirectoryOnce(const PathChar* path);

// Empties the list of known directories, for a process that unpacks more
// than once (the next unpacking asks the system anew).
void forgetKnownDirectories();

// Appends an entry name (UTF-16, '\' between components) to a path buffer as
// the target's own text: unchanged on Windows, UTF-8 with '/' on POSIX.
// Ends the process abnormally when the result does not fit capacity; a name
// that cannot be converted (an unpaired surrogate) gives false.
bool appendEntryName(wchar_t* destination, const uint16_t* name, size_t capacity);
bool appendEntryName(char* destination, const uint16_t* name, size_t capacity);

// What composeTargetPath made of a name.
enum ComposedPath { kPathComposed, kPathMalformed, kPathTooLong };

// The one composition of an entry's target path, into path (kWidePathCapacity
// units): directory, a separator unless it ends in one, then the name (fewer
// than kEntryNameCapacity units, zero-terminated) as appendEntryName gives
// it. An empty directory gives the name alone: a path relative to its tree.
// kPathMalformed: the name cannot be converted (POSIX: an unpaired
// surrogate); kPathTooLong: the path does not fit. Either way path is not
// written. Safe on any thread.
ComposedPath composeTargetPath(PathChar* path, const PathChar* directory, const uint16_t* name);

// ---- Writing one file at targetPath -------------------------------------------
// Each step gives false when it fails; the failure is kept for
// reportEntryFailure, which prints its message and ends the process (exit 2).

// Makes the parent directories and opens the file's temporary for writing
// (a stale one there is removed first, unless the folder is new).
bool beginEntryFile(bool firstEntry, uint32_t storedChecksum);

// Whether the entry's file stands in place (isEntryInPlace, noted in the
// index when it does). In a folder this start made there is nothing to look
// at: no file can be there but one this start wrote, which is written anew.
bool settleEntryInPlace(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                        uint32_t record);
bool writeEntryData(const uint8_t* data, size_t size);
// Closes the temporary and moves it over targetPath, once its data has given
// the stored checksum (otherwise the block is damaged and nothing is put in
// place). A move that fails is the open failure (the target path itself could
// not be written). A failed file's temporary is removed.
bool endEntryFile();
// Removes the temporary of a file still open first.
[[noreturn]] void reportEntryFailure();

// Closes the file being written, if any, and removes its temporary.
void abandonEntryFile();

// ---- One entry written whole, by one of several writers ------------------------
// Touches nothing but the entry, so writers run side by side: each has a
// temporary of its own in every folder (its number in the name).

struct WholeEntry {
    WidePath path;
    const uint8_t* data;
    size_t size;
    uint32_t storedChecksum;
    bool firstEntry;
    bool folderIsNew;   // made by this start: no stale temporary to remove
    unsigned writer;    // 1 and up
    int failure;        // what writeWholeEntry met, 0 for nothing
    SystemErrorCode failureCode;
};

// Writes the entry's file through the writer's temporary and moves it in
// place once its data gave the stored checksum. False, with the failure
// kept in the entry and no temporary left, otherwise.
bool writeWholeEntry(WholeEntry& entry);
// Ends the process with the entry's failure, as reportEntryFailure does.
[[noreturn]] void reportWholeEntryFailure(const WholeEntry& entry);
// Removes the temporaries of every writer (and the one-thread temporary)
// from the folder of path: before the first file written into a folder that
// was there before this start, as a killed start may have left them.
void removeStaleTemporaries(const PathChar* path, unsigned writers);
