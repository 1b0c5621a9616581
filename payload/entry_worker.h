// entry_worker.h - the entry worker: a second thread that checks entries in place and writes the others behind the decoder.
//
// The main thread decodes; the worker takes the entries in stream order. Each
// entry's data waits in a bounded buffer until the worker knows whether the
// file in place matches: then it is dropped or written. The main thread waits
// only when that buffer (or the list of pending entries) is full, so checking
// and writing overlap the decoding. Every effect on the disk happens on the
// worker in the order an entry-by-entry unpacking would make it, and every
// failure is reported by the main thread once the worker has stopped.
#pragma once

#include <stdint.h>

#include "core/run_state.h"
#include "platform/platform.h"

// Starts the worker; when it cannot be started, entries are unpacked one by
// one on the calling thread instead.
void startEntryWorker();

// entryWorkerAllowed and entryWorkerKept, which a process that unpacks block
// after block sets: core/run_state.h.
// Between startEntryWorker and finishPendingEntries, when the worker took
// the entries.
bool entryWorkerRunning();

// Hands over one entry whose size and checksum were just read, then decodes
// its data into the buffer (or drops it once the file is known to be in place).
// record: its number in the index being recorded (kNoRecord for none).
void handEntryToWorker(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                       uint32_t record);

// Lets the worker finish every entry handed over, as far as its data was
// decoded, and stops it (or leaves it waiting, when kept). Ends the process
// with the worker's failure if it met one. Nothing to do when no worker runs.
void finishPendingEntries();
