// entry_path.cpp - an entry's path below the target: its name as the target's own text, and the folders above it, made from the top down and remembered once known.
#include <stdlib.h>
#include <string.h>

#include "core/run_state.h"
#include "payload/entry_file.h"
#include "platform/text.h"

namespace {

void appendUnit(char* destination, size_t& length, size_t capacity, unsigned byte) {
    if (length + 2 > capacity) platformAbort();
    destination[length++] = (char)byte;
    destination[length] = 0;
}

}  // namespace

bool appendEntryName(wchar_t* destination, const uint16_t* name, size_t capacity) {
    size_t length = 0;
    while (destination[length] != 0) ++length;
    for (; *name != 0; ++name) {
        if (length + 2 > capacity) platformAbort();
        destination[length++] = (wchar_t)*name;
        destination[length] = 0;
    }
    return true;
}

bool appendEntryName(char* destination, const uint16_t* name, size_t capacity) {
    size_t length = strlen(destination);
    for (; *name != 0; ++name) {
        uint32_t code = *name;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (name[1] < 0xDC00 || name[1] > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (name[1] - 0xDC00);
            ++name;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code == kNameSeparator) {
            appendUnit(destination, length, capacity, '/');
        } else if (code < 0x80) {
            appendUnit(destination, length, capacity, code);
        } else if (code < 0x800) {
            appendUnit(destination, length, capacity, 0xC0 | code >> 6);
            appendUnit(destination, length, capacity, 0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            appendUnit(destination, length, capacity, 0xE0 | code >> 12);
            appendUnit(destination, length, capacity, 0x80 | (code >> 6 & 0x3F));
            appendUnit(destination, length, capacity, 0x80 | (code & 0x3F));
        } else {
            appendUnit(destination, length, capacity, 0xF0 | code >> 18);
            appendUnit(destination, length, capacity, 0x80 | (code >> 12 & 0x3F));
            appendUnit(destination, length, capacity, 0x80 | (code >> 6 & 0x3F));
            appendUnit(destination, length, capacity, 0x80 | (code & 0x3F));
        }
    }
    return true;
}

ComposedPath composeTargetPath(PathChar* path, const PathChar* directory, const uint16_t* name) {
    // Room for the directory and the longest name in its longest form (three
    // bytes a unit in UTF-8): composing never overflows, so a path that does
    // not fit is told as such, never cut, and a malformed name is told as
    // malformed wherever it breaks.
    constexpr size_t kRoom = kWidePathCapacity + 4 * kEntryNameCapacity;
    PathChar composed[kRoom];
    composed[0] = 0;
    appendWideString(composed, directory, kRoom);
    // A directory that ends in a separator (a root) gets no second one.
    if (composed[0] != 0 && !endsWithSeparator(composed)) {
        PathChar separator[2] = {kPathSeparator, 0};
        appendWideString(composed, separator, kRoom);
    }
    if (!appendEntryName(composed, name, kRoom)) return kPathMalformed;
    size_t length = textLength(composed);
    if (length + 1 > kWidePathCapacity) return kPathTooLong;
    memcpy(path, composed, (length + 1) * sizeof(PathChar));
    return kPathComposed;
}

namespace {

// Where each known directory sits in knownDirectories, by the hash of its
// path: its number + 1, 0 for a free slot. A start that makes a thousand
// folders asks for each of them at every file below it, so the search must
// not walk the whole list. At most half the slots are taken: a search ends
// at a free slot after a step or two.
constexpr uint32_t kKnownDirectorySlotCount = 2 * kKnownDirectoryCapacity;
static_assert((kKnownDirectorySlotCount & (kKnownDirectorySlotCount - 1)) == 0, "slots are found by a mask");
static_assert(kKnownDirectoryCapacity < 65536, "a slot holds a directory's number in 16 bits");
uint16_t knownDirectorySlots[kKnownDirectorySlotCount];
uint32_t knownDirectoryHashes[kKnownDirectoryCapacity];
// 1: the folder was made by this start, so nothing is in it but what this
// start put there.
uint8_t knownDirectoryMade[kKnownDirectoryCapacity];
// 1: the temporaries a killed start may have left in the folder were removed.
uint8_t knownDirectorySwept[kKnownDirectoryCapacity];

// FNV-1a over the path's units: a folder's hash goes on into the hash of
// every path below it, so a walk down a path hashes each unit once.
constexpr uint32_t kEmptyPathHash = 2166136261u;
uint32_t extendPathHash(uint32_t hash, PathChar unit) { return (hash ^ (uint32_t)(uint16_t)unit) * 16777619u; }

uint32_t hashPath(const PathChar* path) {
    uint32_t hash = kEmptyPathHash;
    for (; *path != 0; ++path) hash = extendPathHash(hash, *path);
    return hash;
}

// The slot of path: the one that holds it, or the free one where it belongs.
uint32_t knownDirectorySlot(const PathChar* path, uint32_t hash) {
    uint32_t slot = hash & (kKnownDirectorySlotCount - 1);
    for (;;) {
        uint16_t taken = knownDirectorySlots[slot];
        if (taken == 0) return slot;
        if (knownDirectoryHashes[taken - 1] == hash && textEqual(path, knownDirectories[taken - 1])) return slot;
        slot = (slot + 1) & (kKnownDirectorySlotCount - 1);
    }
}

// Adds path to the known directories while there is room; past the cap a
// folder is simply asked for again.
void rememberDirectory(const PathChar* path, uint32_t slot, uint32_t hash, bool made) {
    if (knownDirectoryCount >= kKnownDirectoryCapacity || knownDirectorySlots[slot] != 0) return;
    PathChar* copy = duplicateText(path);
    if (copy == nullptr) return;
    knownDirectoryHashes[knownDirectoryCount] = hash;
    knownDirectoryMade[knownDirectoryCount] = made ? 1 : 0;
    knownDirectorySwept[knownDirectoryCount] = 0;
    knownDirectories[knownDirectoryCount++] = copy;
    knownDirectorySlots[slot] = (uint16_t)knownDirectoryCount;
}

// The list is seeded with the target directory, which was made and checked
// before any entry: folders are made below it only.
void seedKnownDirectories() {
    if (knownDirectoryCount != 0) return;
    uint32_t hash = hashPath(targetDirectory);
    rememberDirectory(targetDirectory, knownDirectorySlot(targetDirectory, hash), hash, false);
}

// Whether path is known to exist, a folder made or met in this run.
bool isKnownDirectory(const PathChar* path) {
    seedKnownDirectories();
    return knownDirectorySlots[knownDirectorySlot(path, hashPath(path))] != 0;
}

// createDirectoryOnce with the hash of path already known.
bool createHashedDirectoryOnce(const PathChar* path, uint32_t hash) {
    seedKnownDirectories();
    uint32_t slot = knownDirectorySlot(path, hash);
    if (knownDirectorySlots[slot] != 0) return true;
    if (kPlatformIsWindows && textLength(path) == 2 && path[1] == ':') return true;  // a bare drive
    DirectoryResult result = platformCreateDirectory(path);
    if (result == kDirectoryFailed) return false;
    rememberDirectory(path, slot, hash, result == kDirectoryCreated);
    return true;
}

}  // namespace

bool createDirectoryOnce(const PathChar* path) { return createHashedDirectoryOnce(path, hashPath(path)); }

void forgetKnownDirectories() {
    for (int32_t i = 0; i < knownDirectoryCount; ++i) {
        free(knownDirectories[i]);
        knownDirectories[i] = nullptr;
    }
    knownDirectoryCount = 0;
    memset(knownDirectorySlots, 0, sizeof knownDirectorySlots);
}

namespace {

// The number + 1 of the known folder that holds path, 0 when it is not known.
uint16_t knownFolderOf(const PathChar* path) {
    static WidePath directory;
    directory[0] = 0;
    appendWideString(directory, path, kWidePathCapacity);
    long last = findLastSeparator(directory, 1, textLength(directory));
    if (last < 0) return 0;
    directory[last] = 0;
    seedKnownDirectories();
    return knownDirectorySlots[knownDirectorySlot(directory, hashPath(directory))];
}

}  // namespace

bool isInFolderMadeHere(const PathChar* path) {
    uint16_t folder = knownFolderOf(path);
    return folder != 0 && knownDirectoryMade[folder - 1] != 0;
}

FolderForWriting folderForWriting(const PathChar* path) {
    uint16_t folder = knownFolderOf(path);
    if (folder == 0) return kFolderNotKnown;
    if (knownDirectoryMade[folder - 1] != 0) return kFolderMadeHere;
    if (knownDirectorySwept[folder - 1] != 0) return kFolderSwept;
    knownDirectorySwept[folder - 1] = 1;
    return kFolderToSweep;
}

bool ensureParentDirectories(const PathChar* path) {
    if (path == nullptr) platformAbort();
    static WidePath directory;
    directory[0] = 0;
    appendWideString(directory, path, kWidePathCapacity);
    size_t length = textLength(directory);
    long last = findLastSeparator(directory, 1, length);
    if (last < 0) return true;
    // A folder becomes known only once every folder above it is: a known
    // parent needs nothing more (the usual case, a second file in a folder).
    directory[last] = 0;
    bool parentKnown = isKnownDirectory(directory);
    directory[last] = kPathSeparator;
    if (parentKnown) return true;
    // Otherwise from the top down, so that each folder is known to be a
    // folder before one is made in it: a link where a folder belongs is never
    // followed, nor removed (the file's open then fails, naming it). Below the
    // target directory, which was made and checked before any entry, only;
    // the first unit is never taken for a separator.
    size_t start = 1;
    size_t targetLength = textLength(targetDirectory);
    if (targetLength > 1 && targetLength < length &&
        memcmp(directory, targetDirectory, targetLength * sizeof(PathChar)) == 0) {
        start = targetLength;
    }
    uint32_t hash = kEmptyPathHash;
    for (size_t i = 0; i < start; ++i) hash = extendPathHash(hash, directory[i]);
    for (size_t i = start; i <= (size_t)last; ++i) {
        if (directory[i] == kPathSeparator) {
            directory[i] = 0;
            bool made = createHashedDirectoryOnce(directory, hash);
            directory[i] = kPathSeparator;
            if (!made) return false;
        }
        hash = extendPathHash(hash, directory[i]);
    }
    return true;
}

