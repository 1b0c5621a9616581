// extract.cpp - writes each entry below the target directory, skipping files already in place.
#include "payload/extract.h"

#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

#include "launcher/launcher.h"
#include "payload/reader.h"
#include "platform/text.h"
#include "spec/spec.h"

WidePath targetPath;
WidePath temporaryPath;
WidePath childExecutablePath;
uint8_t chunkBuffer[kEntryChunkSize];
PathChar* knownDirectories[kKnownDirectoryCapacity];
int32_t knownDirectoryCount;
FileHandle openTargetFile = kInvalidFile;

namespace {

constexpr size_t kChecksumScratchSize = 256 * 1024;
uint8_t checksumScratch[kChecksumScratchSize];

// Separator positions of the directories still to be made, deepest first.
size_t missingLevels[kWidePathCapacity];

void updateChecksum(void* context, const uint8_t* data, size_t size) {
    uLong* crc = static_cast<uLong*>(context);
    *crc = crc32_z(*crc, data, size);
}

void appendUnit(char* destination, size_t& length, size_t capacity, unsigned byte) {
    if (length + 2 > capacity) platformAbort();
    destination[length++] = (char)byte;
    destination[length] = 0;
}

// Every written file goes first to this name in its own folder and is moved
// over the target once complete, so no start ever sees or runs a partly
// written file. Entries are written one at a time under the target lock, so
// one name per folder serves them all, and a crash leaves at most that one.
const PathChar kTemporaryName[] = PATH_TEXT(".talvir-partial");

void composeTemporaryPath() {
    temporaryPath[0] = 0;
    appendWideString(temporaryPath, targetPath, kWidePathCapacity);
    long separator = findLastSeparator(temporaryPath, 0, textLength(temporaryPath));
    temporaryPath[separator + 1] = 0;
    appendWideString(temporaryPath, kTemporaryName, kWidePathCapacity);
}

// A file that is absent or unreadable never counts as in place, whatever the
// stored checksum says. An empty entry is in place as an empty file: it has no
// checksum to compare, and writing it again at every start would change a
// tree that is already right.
bool isInPlace(uint64_t size, uint32_t storedChecksum) {
    if (size == 0) {
        uint64_t existingSize = 0;
        return platformGetFileSize(targetPath, &existingSize) && existingSize == 0;
    }
    uint32_t existingChecksum = getFileChecksum(targetPath);
    return existingChecksum != kNoChecksum && existingChecksum == storedChecksum;
}

[[noreturn]] void failOpening() {
    fprintf(stderr, "Error, failed to open '" PATH_FORMAT "' for writing.\n", targetPath);
    exit(2);
}

[[noreturn]] void failWriting(SystemErrorCode error) {
    reportSystemError("Error, couldn't unpack file to target path.", error);
    exit(2);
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

uint32_t getFileChecksum(const PathChar* path) {
    uLong crc = crc32_z(0, nullptr, 0);
    if (!platformScanFile(path, checksumScratch, kChecksumScratchSize, updateChecksum, &crc)) {
        return kNoChecksum;
    }
    return storedChecksumFromCrc((uint32_t)crc);
}

bool createDirectoryOnce(const PathChar* path) {
    if (knownDirectoryCount == 0) {
        // The profile folder always exists and is never created.
        static WidePath home;
        if (!expandTargetSpec(home, PATH_TEXT("{HOME}"), kWidePathCapacity)) {
            reportSpecExpansionFailure(PATH_TEXT("{HOME}"));
        }
        PathChar* copy = duplicateText(home);
        if (copy != nullptr) knownDirectories[knownDirectoryCount++] = copy;
    }
    for (int32_t i = 0; i < knownDirectoryCount; ++i) {
        if (textEqual(path, knownDirectories[i])) return true;
    }
    if (kPlatformIsWindows && textLength(path) == 2 && path[1] == ':') return true;  // a bare drive
    if (platformCreateDirectory(path) == kDirectoryFailed) return false;
    if (knownDirectoryCount < kKnownDirectoryCapacity) {
        PathChar* copy = duplicateText(path);
        if (copy != nullptr) knownDirectories[knownDirectoryCount++] = copy;
    }
    return true;
}

void ensureParentDirectories(const PathChar* path) {
    if (path == nullptr) platformAbort();
    static WidePath directory;
    directory[0] = 0;
    appendWideString(directory, path, kWidePathCapacity);
    // Climb while a parent cannot be made, then make the missing ones on the
    // way back down; the first unit is never taken for a separator.
    size_t missing = 0;
    size_t limit = textLength(directory);
    for (;;) {
        long separator = findLastSeparator(directory, 1, limit);
        if (separator < 0) break;
        directory[separator] = 0;
        bool exists = createDirectoryOnce(directory);
        directory[separator] = kPathSeparator;
        if (exists) break;
        missingLevels[missing++] = (size_t)separator;
        limit = (size_t)separator;
    }
    while (missing > 0) {
        size_t separator = missingLevels[--missing];
        directory[separator] = 0;
        createDirectoryOnce(directory);
        directory[separator] = kPathSeparator;
    }
}

void extractEntry() {
    targetPath[0] = 0;
    appendWideString(targetPath, targetDirectory, kWidePathCapacity);
    PathChar separator[2] = {kPathSeparator, 0};
    appendWideString(targetPath, separator, kWidePathCapacity);
    if (!appendEntryName(targetPath, entryName, kWidePathCapacity)) failPayloadDecoding();
    bool firstEntry = childExecutablePath[0] == 0;
    if (firstEntry) appendWideString(childExecutablePath, targetPath, kWidePathCapacity);

    uint8_t field[kEntrySizeFieldBytes];
    readPayloadBytes(field, kEntrySizeFieldBytes);
    uint64_t remaining = readLittleEndian64(field);
    readPayloadBytes(field, kEntryChecksumFieldBytes);
    uint32_t storedChecksum = readLittleEndian32(field);

    bool inPlace = isInPlace(remaining, storedChecksum);
    if (!inPlace) {
        ensureParentDirectories(targetPath);
        composeTemporaryPath();
        openTargetFile = platformOpenForWriting(temporaryPath, firstEntry);
        if (openTargetFile == kInvalidFile) failOpening();
    }
    SystemErrorCode error = 0;
    while (remaining != 0) {
        size_t chunk = remaining < kEntryChunkSize ? (size_t)remaining : kEntryChunkSize;
        readPayloadBytes(chunkBuffer, chunk);
        if (openTargetFile != kInvalidFile && !platformWriteFile(openTargetFile, chunkBuffer, chunk, &error)) {
            failWriting(error);
        }
        remaining -= chunk;
    }
    if (openTargetFile == kInvalidFile) return;
    FileHandle file = openTargetFile;
    openTargetFile = kInvalidFile;
    if (!platformCloseWrittenFile(file, &error)) failWriting(error);
    if (!platformReplaceFile(temporaryPath, targetPath, &error)) failWriting(error);
}
