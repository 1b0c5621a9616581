// index.h - the record of a verified tree beside the target directory, which lets a later start skip the decoding.
//
// After a start that put every entry in place, <targetDirectory>.index lists
// the block's identity and, for the final state of every name, its size and
// stored checksum. A later start of the same block checks each listed file
// (size and CRC-32, on several threads) and, when all hold, runs the child
// without decoding anything. Every file is still checked at every start; only
// the decoding is saved. Anything else (no index, another block, a damaged
// index, one file that differs) takes the normal way, which records anew.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

// With the target directory locked: true when the recorded tree is in place,
// childExecutablePath then set. Writes nothing either way.
bool findUnpackedTreeInPlace();

// Between beginExtraction and recordUnpackedTree: the entries in stream order.
void startUnpackedTreeRecord();
void rememberUnpackedEntry(const uint16_t* name, uint64_t size, uint32_t storedChecksum);

// With the target directory still locked, after every entry was put in place:
// writes the index (through a temporary, then moved over the old one). A
// payload too large to record, or a failure to write, writes no index and
// reports nothing.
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
