// extract.cpp - the entry loop's step for one entry: its target path, its fields, and its file checked or written here or on the worker.
#include "payload/extract.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/run_state.h"
#include "payload/entry_file.h"
#include "payload/entry_worker.h"
#include "payload/index.h"
#include "payload/reader.h"
#include "platform/text.h"

WidePath childExecutablePath;
uint8_t chunkBuffer[kEntryChunkSize];

namespace {

// Room for the target directory, a separator and the longest name in its
// longest form (three bytes a unit in UTF-8): composing never overflows, so a
// path that does not fit a WidePath ends the process only after the entries
// before it are finished.
constexpr size_t kComposedPathCapacity = kWidePathCapacity + 4 * kEntryNameCapacity;
PathChar composedPath[kComposedPathCapacity];

// Before a damaged block is reported: the entries before the damage are
// finished first, so it leaves what an entry-by-entry unpacking leaves (and
// an earlier entry's own failure is the one reported), but not the file that
// was being written.
void finishBeforeDecodeFailure() {
    finishPendingEntries();
    abandonEntryFile();
}

// The entry's target path, composed in composedPath.
void composeEntryPath() {
    composedPath[0] = 0;
    appendWideString(composedPath, targetDirectory, kComposedPathCapacity);
    // A target that ends in a separator (a root) gets no second one.
    if (!endsWithSeparator(composedPath)) {
        PathChar separator[2] = {kPathSeparator, 0};
        appendWideString(composedPath, separator, kComposedPathCapacity);
    }
    if (!appendEntryName(composedPath, entryName, kComposedPathCapacity)) failPayloadDecoding();
    if (textLength(composedPath) + 1 > kWidePathCapacity) {
        finishPendingEntries();
        platformAbort();
    }
}

// The entry's data through chunkBuffer, written when a file is open; when
// the file is in place, decoded and dropped.
void moveEntryData(uint64_t remaining, bool writing) {
    if (!writing) {
        skipPayloadBytes((size_t)remaining);
        return;
    }
    while (remaining != 0) {
        size_t chunk = remaining < kEntryChunkSize ? (size_t)remaining : kEntryChunkSize;
        readPayloadBytes(chunkBuffer, chunk);
        if (!writeEntryData(chunkBuffer, chunk)) reportEntryFailure();
        remaining -= chunk;
    }
}

}  // namespace

void beginExtraction() {
    setPayloadFailureStep(finishBeforeDecodeFailure);
    startUnpackedTreeRecord();
    startEntryWorker();
}

void finishExtraction() { finishPendingEntries(); }

void extractEntry() {
    composeEntryPath();
    bool firstEntry = childExecutablePath[0] == 0;
    if (firstEntry) appendWideString(childExecutablePath, composedPath, kWidePathCapacity);

    EntryFields fields = readPayloadFields();
    uint64_t size = fields.size;
    uint32_t storedChecksum = fields.checksum;
    uint32_t record = rememberUnpackedEntry(entryName, size, storedChecksum);

    if (entryWorkerRunning()) {
        handEntryToWorker(composedPath, size, storedChecksum, firstEntry, record);
        return;
    }
    targetPath[0] = 0;
    appendWideString(targetPath, composedPath, kWidePathCapacity);
    bool writing = !settleEntryInPlace(targetPath, size, storedChecksum, firstEntry, record);
    if (writing && !beginEntryFile(firstEntry, storedChecksum)) reportEntryFailure();
    moveEntryData(size, writing);
    if (writing && !endEntryFile()) reportEntryFailure();
}
