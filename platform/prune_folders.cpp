// prune_folders.cpp - the folders an old tree's removed files stood in, each once, to be removed deepest first.
//
// The removal runs in a helper or on a thread of its own after the program
// has started, and an old tree may have any number of folders: this set
// grows on the heap, as offsets into one growing text.
#include "platform/prune_folders.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/grow.h"
#include "platform/text.h"

namespace {

// Names lie end to end in folderNames, each closed by a zero, and a folder's number is its index
// in folderOffsets. The hash table stores those numbers to find duplicates. Offsets are used
// rather than pointers because the text may move when it grows. Sorting for removal renumbers the
// folders, so the table is stale afterwards until forgetPrunedFolders resets everything.
PathChar* folderNames;
size_t folderNamesLength, folderNamesCapacity;
uint32_t* folderOffsets;
size_t folderCount, folderCapacity;
uint32_t* folderTable;  // folder number + 1 by name hash, 0 for a free slot
size_t folderTableCapacity;

size_t nameHash(const PathChar* name, size_t length) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ (uint64_t)name[i]) * 1099511628211ull;
    return (size_t)hash;
}

// The given name has no closing zero, being a prefix of a longer path, so lengths are compared
// first.
bool sameName(uint32_t folder, const PathChar* name, size_t length) {
    const PathChar* known = folderNames + folderOffsets[folder];
    return textLength(known) == length && memcmp(known, name, length * sizeof(PathChar)) == 0;
}

// The capacity stays a power of two, so capacity - 1 works as a mask. A wider mask moves entries,
// hence the rehash of every name. On failure the old table stays in place.
bool growFolderTable() {
    size_t capacity = folderTableCapacity == 0 ? 1024 : folderTableCapacity * 2;
    uint32_t* table = static_cast<uint32_t*>(calloc(capacity, sizeof(uint32_t)));
    if (table == nullptr) return false;
    free(folderTable);
    folderTable = table;
    folderTableCapacity = capacity;
    for (size_t folder = 0; folder < folderCount; ++folder) {
        const PathChar* name = folderNames + folderOffsets[folder];
        size_t slot = nameHash(name, textLength(name)) & (capacity - 1);
        while (folderTable[slot] != 0) slot = (slot + 1) & (capacity - 1);
        folderTable[slot] = (uint32_t)folder + 1;
    }
    return true;
}

void rememberFolder(const PathChar* relative, size_t length) {
    // At most half the slots are used, so probing always meets a free one: 1024 slots hold 512
    // folders, and the 513th doubles the table. Growing must come before the slot is computed.
    if (2 * (folderCount + 1) > folderTableCapacity && !growFolderTable()) return;
    size_t mask = folderTableCapacity - 1;
    size_t slot = nameHash(relative, length) & mask;
    while (folderTable[slot] != 0) {
        if (sameName(folderTable[slot] - 1, relative, length)) return;
        slot = (slot + 1) & mask;
    }
    // Offsets and folder number + 1 must fit 32 bits. The counts and the table change only once
    // both arrays have room.
    if (folderNamesLength + length + 1 > UINT32_MAX || folderCount + 1 > UINT32_MAX - 1 ||
        !growArray(reinterpret_cast<void**>(&folderNames), &folderNamesCapacity, folderNamesLength + length + 1,
                 sizeof(PathChar)) ||
        !growArray(reinterpret_cast<void**>(&folderOffsets), &folderCapacity, folderCount + 1, sizeof(uint32_t))) {
        return;
    }
    memcpy(folderNames + folderNamesLength, relative, length * sizeof(PathChar));
    folderNames[folderNamesLength + length] = 0;
    folderOffsets[folderCount] = (uint32_t)folderNamesLength;
    folderTable[slot] = (uint32_t)folderCount + 1;
    folderNamesLength += length + 1;
    ++folderCount;
}

size_t depthOf(const PathChar* name) {
    size_t depth = 0;
    for (; *name != 0; ++name) depth += *name == kPathSeparator;
    return depth;
}

// A parent has fewer separators than anything inside it, so it sorts later. Folders of equal depth
// cannot contain each other, so their order is free.
int deeperFirst(const void* a, const void* b) {
    size_t left = depthOf(folderNames + *static_cast<const uint32_t*>(a));
    size_t right = depthOf(folderNames + *static_cast<const uint32_t*>(b));
    return left == right ? 0 : left > right ? -1 : 1;
}

}  // namespace

void rememberPrunedFoldersOf(const PathChar* relative) {
    for (size_t i = 0; relative[i] != 0; ++i) {
        // With '/' as separator, "a/b/c.txt" gives "a" and "a/b"; the last component is never
        // remembered.
        if (relative[i] == kPathSeparator) rememberFolder(relative, i);
    }
}

void removePrunedFoldersDeepestFirst(void (*remove)(const PathChar* relative)) {
    if (folderCount == 0) return;
    qsort(folderOffsets, folderCount, sizeof(uint32_t), deeperFirst);
    for (size_t i = 0; i < folderCount; ++i) remove(folderNames + folderOffsets[i]);
}

void forgetPrunedFolders() {
    free(folderNames);
    free(folderOffsets);
    free(folderTable);
    folderNames = nullptr;
    folderOffsets = nullptr;
    folderTable = nullptr;
    folderNamesLength = folderNamesCapacity = folderCount = folderCapacity = folderTableCapacity = 0;
}
