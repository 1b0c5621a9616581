// index.h - the record of a verified tree, kept in the launcher's state folder inside that tree, which lets a later start skip the decoding.
//
// After a start that put every entry in place, the index (stateIndexPath:
// "index" in the state folder, .talvir-state, of the target directory;
// written as "index.partial" there, then moved over it) lists the block's
// identity and, for the final state of every name, its size, its stored
// checksum and what the file system said of the file when its content was
// last verified. A later start of the same block compares each file's
// metadata with its record (on several threads, without opening the file);
// a file whose metadata differs, or whose record holds none, is checked by
// its content. When all hold, the child runs without decoding anything, and
// the records of files checked by content are renewed. Anything else (no
// index, another block, a damaged index, one file that differs) takes the
// normal way, which records anew.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/metadata.h"

// What a check by content saw of the file: its metadata from the open file
// before and after the reading, and the moment just before.
struct FileSeen {
    FileMetadata metadata;
    int64_t momentNs;
    bool consistent;  // the file stayed the same while it was read
};

constexpr uint32_t kNoRecord = UINT32_MAX;

// With the target directory locked: true when the recorded tree is in place,
// childExecutablePath then set. Writes nothing but the renewed index.
// meanwhile, when given, is called once on this thread while the other
// checker threads check the first records (work that waits on the disk
// overlaps theirs), before this thread checks with them.
bool findUnpackedTreeInPlace(void (*meanwhile)() = nullptr);

// Between beginExtraction and recordUnpackedTree: the entries in stream
// order. Each gets a record number (kNoRecord when nothing is recorded).
void startUnpackedTreeRecord();
uint32_t rememberUnpackedEntry(const uint16_t* name, uint64_t size, uint32_t storedChecksum);
// The entry's file in place was verified by its content (any one thread,
// once per record, before recordUnpackedTree).
void noteEntryVerified(uint32_t record, const FileSeen& seen);

// With the target directory still locked, after every entry was put in place:
// writes the index (through a temporary, then moved over the old one). A
// failure to write writes no index and reports nothing.
void recordUnpackedTree();

// What an index records of one file of its tree.
struct IndexedFile {
    const uint16_t* name;   // UTF-16, '\\' between components, not terminated
    size_t nameUnits;
    uint64_t size;
    bool hasIdentity;       // device, inode and change time below are recorded
    uint64_t device;
    uint64_t inode;
    int64_t changeTimeNs;
};
typedef void (*IndexedFileVisitor)(void* context, const IndexedFile& file);
// Visits every file the index at indexPath lists (the final state of each
// name), only once the whole index has been read and found sound. False, and
// nothing visited, when it is missing, damaged or not the user's regular file.
bool visitIndexedFiles(const PathChar* indexPath, IndexedFileVisitor visit, void* context);
