// entry_file.cpp - one entry's file: the check of a file in place, and writing it through a temporary.
//
// These are the steps of one entry that the entry worker and the one-thread
// path both take: isEntryInPlace, then beginEntryFile, writeEntryData and
// endEntryFile, with reportEntryFailure for the failure one of them kept.
#include "payload/entry_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/reports.h"
#include "core/run_state.h"
#include "format/names.h"
#include "payload/crc32.h"
#include "payload/file_check.h"
#include "platform/text.h"

namespace {

// Files in place are read in pieces of this size, into storage taken from the
// heap at the first use (kept): a zero-filled array of this size would sit in
// full in the Windows executable's data. Without it, a small buffer serves.
constexpr size_t kChecksumScratchSize = 256 * 1024;
uint8_t* checksumScratch;
size_t checksumScratchSize;
uint8_t fallbackScratch[4096];

// What the last failing step of writing a file met, for reportEntryFailure.
// A file whose data does not give its stored checksum came from a damaged block.
enum EntryFailure { kNoEntryFailure, kOpenFailure, kWriteFailure, kDamagedData };
EntryFailure entryFailure = kNoEntryFailure;
SystemErrorCode entryFailureCode;

// The CRC-32 of what was written to the open file so far, and what it must come to.
uint32_t writtenCrc;
uint32_t expectedChecksum;

// Every written file goes first to this name in its own folder and is moved
// over the target once complete, so no start ever sees or runs a partly
// written file. Entries are written one at a time under the target lock, so
// one name per folder serves them all. Its prefix is reserved: no payload
// file can have it. One left by a start that was killed is removed before
// the next file is written there, never written through.
const PathChar kTemporaryName[] = PATH_TEXT("") TALVIR_RESERVED_PREFIX "partial";

bool failWriting(SystemErrorCode error) {
    entryFailure = kWriteFailure;
    entryFailureCode = error;
    return false;
}

void composeTemporaryPath() {
    temporaryPath[0] = 0;
    appendWideString(temporaryPath, targetPath, kWidePathCapacity);
    long separator = findLastSeparator(temporaryPath, 0, textLength(temporaryPath));
    temporaryPath[separator + 1] = 0;
    appendWideString(temporaryPath, kTemporaryName, kWidePathCapacity);
}

// The checksum of the file at path (kNoChecksum when there is none), and
// whether its mode fits an entry that is or is not the first; seen, when
// given, gets the file's metadata around the reading.
uint32_t scanFileInPlace(const PathChar* path, bool firstEntry, bool* modeFits, FileSeen* seen = nullptr) {
    if (checksumScratch == nullptr) {
        checksumScratch = static_cast<uint8_t*>(malloc(kChecksumScratchSize));
        checksumScratchSize = kChecksumScratchSize;
        if (checksumScratch == nullptr) {
            checksumScratch = fallbackScratch;
            checksumScratchSize = sizeof fallbackScratch;
        }
    }
    ContentCheck check;
    if (!checkFileContent(path, checksumScratch, checksumScratchSize, &check)) return kNoChecksum;
    if (seen != nullptr) *seen = check.seen;
    *modeFits = platformModeFits(firstEntry, check.leadingBytes, check.leadingSize, check.runnable);
    return storedChecksumFromCrc(check.crc);
}

}  // namespace

uint32_t getFileChecksum(const PathChar* path) {
    bool modeFits = false;
    return scanFileInPlace(path, false, &modeFits);
}

// A file that is absent or unreadable never counts as in place, whatever the
// stored checksum says, nor one without the mode it needs (a program that
// lost its execute bit). An empty entry is in place as an empty file: it has
// no checksum to compare, and writing it again at every start would change a
// tree that is already right.
bool isEntryInPlace(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                    FileSeen* seen) {
    // Its folders first, so that a link where one belongs is seen, not read through.
    if (!ensureParentDirectories(path)) return false;
    if (size == 0 && seen != nullptr) {
        seen->momentNs = platformFileClockNow();
        seen->consistent = true;
        return platformReadFileMetadata(path, &seen->metadata) && seen->metadata.size == 0;
    }
    if (size == 0) {
        uint64_t existingSize = 0;
        return platformGetFileSize(path, &existingSize) && existingSize == 0;
    }
    bool modeFits = false;
    uint32_t existingChecksum = scanFileInPlace(path, firstEntry, &modeFits, seen);
    return existingChecksum != kNoChecksum && existingChecksum == storedChecksum && modeFits;
}

bool settleEntryInPlace(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                        uint32_t record) {
    if (!ensureParentDirectories(path)) return false;
    if (isInFolderMadeHere(path)) return false;
    FileSeen seen;
    if (!isEntryInPlace(path, size, storedChecksum, firstEntry, &seen)) return false;
    noteEntryVerified(record, seen);
    return true;
}

bool beginEntryFile(bool firstEntry, uint32_t storedChecksum) {
    if (!ensureParentDirectories(targetPath)) {
        entryFailure = kOpenFailure;
        return false;
    }
    composeTemporaryPath();
    writtenCrc = 0;
    expectedChecksum = storedChecksum;
    // A temporary stands in a new folder only while this start writes it.
    bool clear = isInFolderMadeHere(targetPath) || platformRemoveFile(temporaryPath);
    if (clear) openTargetFile = platformOpenForWriting(temporaryPath, firstEntry);
    if (openTargetFile != kInvalidFile) return true;
    entryFailure = kOpenFailure;
    return false;
}

bool writeEntryData(const uint8_t* data, size_t size) {
    writtenCrc = updateCrc32(writtenCrc, data, size);
    SystemErrorCode error = 0;
    return platformWriteFile(openTargetFile, data, size, &error) || failWriting(error);
}

bool endEntryFile() {
    FileHandle file = openTargetFile;
    openTargetFile = kInvalidFile;
    SystemErrorCode error = 0;
    bool closed = platformCloseWrittenFile(file, &error);
    if (!closed || storedChecksumFromCrc(writtenCrc) != expectedChecksum) {
        platformRemoveFile(temporaryPath);
        if (!closed) return failWriting(error);
        entryFailure = kDamagedData;
        return false;
    }
    if (platformReplaceFile(temporaryPath, targetPath, &error)) return true;
    platformRemoveFile(temporaryPath);
    // The move is the first step that touches the target path itself. Where
    // no file stands there (a directory, say) the target could not be opened
    // for writing at all; a file there that stays in use past the platform's
    // tries is the write failure, with the system's code.
    uint64_t size = 0;
    if (platformGetFileSize(targetPath, &size)) return failWriting(error);
    entryFailure = kOpenFailure;
    return false;
}

namespace {

// The temporary of a writer in the folder of path: kTemporaryName, then "-"
// and the writer's number (none for 0, the one-thread temporary).
void composeWriterTemporary(const PathChar* path, unsigned writer, PathChar* temporary) {
    temporary[0] = 0;
    appendWideString(temporary, path, kWidePathCapacity);
    long separator = findLastSeparator(temporary, 0, textLength(temporary));
    temporary[separator + 1] = 0;
    appendWideString(temporary, kTemporaryName, kWidePathCapacity);
    if (writer == 0) return;
    PathChar suffix[8] = {'-', 0};
    size_t length = 1;
    PathChar digits[6];
    size_t count = 0;
    for (unsigned n = writer; n != 0 && count < sizeof digits / sizeof digits[0]; n /= 10) digits[count++] = '0' + n % 10;
    while (count != 0) suffix[length++] = digits[--count];
    suffix[length] = 0;
    appendWideString(temporary, suffix, kWidePathCapacity);
}

bool failWhole(WholeEntry& entry, EntryFailure failure, SystemErrorCode code) {
    entry.failure = failure;
    entry.failureCode = code;
    return false;
}

// In a folder this start made itself nothing stands at the entry's name, so
// the file is written unnamed and named once it is whole: one step on the
// folder instead of the two of a temporary and a rename, and writers side by
// side in one folder wait on each other for every such step. Where the
// system has no unnamed files, or the name cannot be given, the caller goes
// the way of a temporary. A start killed meanwhile leaves nothing behind.
enum UnnamedResult { kUnnamedWritten, kUnnamedUnavailable, kUnnamedFailed };

UnnamedResult writeUnnamed(WholeEntry& entry) {
    FileHandle file = platformOpenUnnamedForWriting(entry.path, entry.firstEntry);
    if (file == kInvalidFile) return kUnnamedUnavailable;
    SystemErrorCode error = 0;
    bool written = entry.size == 0 || platformWriteFile(file, entry.data, entry.size, &error);
    if (!written) {
        SystemErrorCode ignored;
        platformCloseWrittenFile(file, &ignored);
        failWhole(entry, kWriteFailure, error);
        return kUnnamedFailed;
    }
    bool named = platformNameWrittenFile(file, entry.path);
    SystemErrorCode closeError = 0;
    bool closed = platformCloseWrittenFile(file, &closeError);
    if (named && !closed) {
        platformRemoveFile(entry.path);
        failWhole(entry, kWriteFailure, closeError);
        return kUnnamedFailed;
    }
    return named ? kUnnamedWritten : kUnnamedUnavailable;
}

}  // namespace

bool writeWholeEntry(WholeEntry& entry) {
    entry.failure = kNoEntryFailure;
    // The whole data is at hand: a damaged entry is known before any file is made.
    if (storedChecksumFromCrc(updateCrc32(0, entry.data, entry.size)) != entry.storedChecksum) {
        return failWhole(entry, kDamagedData, 0);
    }
    if (entry.folderIsNew) {
        UnnamedResult unnamed = writeUnnamed(entry);
        if (unnamed != kUnnamedUnavailable) return unnamed == kUnnamedWritten;
    }
    WidePath temporary;
    composeWriterTemporary(entry.path, entry.writer, temporary);
    if (!entry.folderIsNew && !platformRemoveFile(temporary)) return failWhole(entry, kOpenFailure, 0);
    FileHandle file = platformOpenForWriting(temporary, entry.firstEntry);
    if (file == kInvalidFile) return failWhole(entry, kOpenFailure, 0);
    SystemErrorCode error = 0;
    bool written = entry.size == 0 || platformWriteFile(file, entry.data, entry.size, &error);
    SystemErrorCode closeError = 0;
    bool closed = platformCloseWrittenFile(file, &closeError);
    if (!written || !closed) {
        platformRemoveFile(temporary);
        return failWhole(entry, kWriteFailure, written ? closeError : error);
    }
    if (platformReplaceFile(temporary, entry.path, &error)) return true;
    platformRemoveFile(temporary);
    uint64_t size = 0;
    return failWhole(entry, platformGetFileSize(entry.path, &size) ? kWriteFailure : kOpenFailure, error);
}

void reportWholeEntryFailure(const WholeEntry& entry) {
    targetPath[0] = 0;
    appendWideString(targetPath, entry.path, kWidePathCapacity);
    entryFailure = static_cast<EntryFailure>(entry.failure);
    entryFailureCode = entry.failureCode;
    reportEntryFailure();
}

void removeStaleTemporaries(const PathChar* path, unsigned writers) {
    WidePath temporary;
    for (unsigned writer = 0; writer <= writers; ++writer) {
        composeWriterTemporary(path, writer, temporary);
        platformRemoveFile(temporary);
    }
}

void abandonEntryFile() {
    if (openTargetFile == kInvalidFile) return;
    SystemErrorCode ignored;
    platformCloseWrittenFile(openTargetFile, &ignored);
    openTargetFile = kInvalidFile;
    platformRemoveFile(temporaryPath);
}

void reportEntryFailure() {
    abandonEntryFile();
    if (entryFailure == kDamagedData) reportFailure(kFailureDamagedBlock);
    if (entryFailure == kOpenFailure) reportFailureAboutPath(kFailureOpenForWriting, targetPath);
    reportFailureWithSystemError(kFailureUnpack, entryFailureCode, targetPath);
}
