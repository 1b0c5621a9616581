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

namespace {

// The data of the entry being written on this thread, a chunk at a time.
uint8_t chunkBuffer[kEntryChunkSize];

// The entry's target path, handed to the worker or copied to targetPath.
WidePath entryPath;

// Before a damaged block is reported: the entries before the damage are
// finished first, so it leaves what an entry-by-entry unpacking leaves (and
// an earlier entry's own failure is the one reported), but not the file that
// was being written.
void finishBeforeDecodeFailure() {
    finishPendingEntries();
    abandonEntryFile();
}

// The entry's target path, composed in entryPath. A path that does not fit
// ends the process only after the entries before it are finished.
void composeEntryPath() {
    ComposedPath composed = composeTargetPath(entryPath, targetDirectory, entryName);
    if (composed == kPathMalformed) failPayloadDecoding();
    if (composed == kPathTooLong) {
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
    if (firstEntry) appendWideString(childExecutablePath, entryPath, kWidePathCapacity);

    EntryFields fields = readPayloadFields();
    uint64_t size = fields.size;
    uint32_t storedChecksum = fields.checksum;
    uint32_t record = rememberUnpackedEntry(entryName, size, storedChecksum);

    if (entryWorkerRunning()) {
        handEntryToWorker(entryPath, size, storedChecksum, firstEntry, record);
        return;
    }
    targetPath[0] = 0;
    appendWideString(targetPath, entryPath, kWidePathCapacity);
    bool writing = !settleEntryInPlace(targetPath, size, storedChecksum, firstEntry, record);
    if (writing && !beginEntryFile(firstEntry, storedChecksum)) reportEntryFailure();
    moveEntryData(size, writing);
    if (writing && !endEntryFile()) reportEntryFailure();
}
