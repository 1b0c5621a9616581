// entry_worker.cpp - the entry worker: checks each entry against its file in place on a second thread and writes the others.
//
// Decoding is most of a start, so everything else runs beside it. The main
// thread hands each entry over as soon as its size and checksum are read,
// then decodes the entry's data into pendingData, a ring of stream positions:
// pending byte p lies at p % kPendingDataCapacity. The worker takes the
// entries in stream order. It checks the file in place; when that matches it
// marks the entry, and the main thread drops the rest of its data as it
// decodes it; otherwise the worker writes the data out as it arrives. One
// thread does all the file work, in entry order, so a name that occurs twice
// is checked only after the earlier entry of that name is written.
//
// The main thread waits only when the ring or the list of pending entries is
// full. Each side wakes the other only for a good amount of work at once,
// since a hand-over per piece costs more than the overlap gains. Data is
// handed over in the chunks an entry-by-entry unpacking reads (whole chunks of
// kEntryChunkSize from the entry's start), so when decoding fails the worker
// has written exactly the chunks that such an unpacking would have written.
#include "payload/entry_worker.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "core/run_state.h"
#include "payload/entry_file.h"
#include "payload/entry_writers.h"
#include "format/block.h"
#include "payload/reader.h"
#include "platform/text.h"

namespace {

// With the decoder's window this bounds what a start holds, whatever the payload.
constexpr uint64_t kPendingDataCapacity = 4u << 20;
constexpr uint64_t kPendingEntryCapacity = 256;
constexpr uint64_t kWakeBytes = 1u << 20;
constexpr uint64_t kWakeEntries = 32;
constexpr uint64_t kNever = UINT64_MAX;

struct PendingEntry {
    WidePath path;
    uint64_t size;
    uint64_t dataStart;  // stream position of its first data byte
    uint32_t storedChecksum;
    uint32_t record;  // in the index being recorded
    bool firstEntry;
    bool inPlace;  // set by the worker: the rest of the data is dropped as it is decoded
};

// Made once and never destroyed: the worker may still wait on it while the process ends.
struct WorkerSync {
    std::mutex lock;
    std::condition_variable workerWake;
    std::condition_variable mainWake;
};

// Everything here is under WorkerSync::lock.
struct WorkerState {
    uint64_t queuedEntries;   // handed over by the main thread
    uint64_t settledEntries;  // finished by the worker
    uint64_t dataDecoded;     // entry data decoded so far, kept or dropped
    uint64_t dataReleased;    // entry data the worker no longer needs
    bool finishing;           // nothing more will be handed over
    bool workerEnded;
    bool workerFailed;        // the failure is kept for reportEntryFailure ...
    uint64_t workerFailedAt;  // ... by the entry of this number (UINT64_MAX: only by a writer's)
    bool mainWaiting;
    bool workerWaiting;
    uint64_t mainNeedsSpace;  // free bytes in the ring
    uint64_t mainNeedsSlots;  // free pending entries
    uint64_t workerNeedsEntries;  // wake when queuedEntries reaches this ...
    uint64_t workerNeedsData;     // ... or dataDecoded reaches this
};

// From platformAllocate (huge pages where there are some): touched all over
// at every start, they would otherwise cost a page fault per 4 KiB. Made
// once, kept to the end of the process.
PendingEntry* pendingEntries;
uint8_t* pendingData;
// A file's first chunk is written in one piece, as the platform decides by a
// file's leading bytes whether it is a script or a program; this holds a
// first chunk that wraps around the end of the ring.
uint8_t* firstChunk;

WorkerSync* workerSync;
ThreadHandle worker = kNoThread;
WorkerState state;
// Between startEntryWorker and finishPendingEntries (main thread only).
bool workerInUse;
// Counted up by each unpacking that hands a kept worker its entries (under the lock).
uint64_t workerRound;
// The writers that small entries are handed to (0: the worker writes all).
unsigned writerCount;

typedef std::unique_lock<std::mutex> Lock;

uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

bool mainCanGoOn() {
    if (state.workerEnded) return true;
    if (state.finishing) return false;
    return kPendingDataCapacity - (state.dataDecoded - state.dataReleased) >= state.mainNeedsSpace &&
           kPendingEntryCapacity - (state.queuedEntries - state.settledEntries) >= state.mainNeedsSlots;
}

bool workerCanGoOn() {
    return state.finishing || state.queuedEntries >= state.workerNeedsEntries ||
           state.dataDecoded >= state.workerNeedsData;
}

void wakeMainIfReady() {
    if (state.mainWaiting && mainCanGoOn()) {
        state.mainWaiting = false;
        workerSync->mainWake.notify_one();
    }
}

void wakeWorkerIfReady() {
    if (state.workerWaiting && workerCanGoOn()) {
        state.workerWaiting = false;
        workerSync->workerWake.notify_one();
    }
}

// Main thread, with the lock held and mainNeeds* set. While it waits, any
// progress is enough for the worker: one more entry or one more byte.
void waitForWorker(Lock& lock) {
    while (!mainCanGoOn()) {
        state.mainWaiting = true;
        state.workerNeedsEntries = smaller(state.workerNeedsEntries, state.settledEntries + 1);
        state.workerNeedsData = smaller(state.workerNeedsData, state.dataReleased + 1);
        wakeWorkerIfReady();
        workerSync->mainWake.wait(lock);
    }
    state.mainWaiting = false;
}

// Worker, with the lock held and workerNeeds* set.
void waitForMain(Lock& lock) {
    while (!workerCanGoOn()) {
        state.workerWaiting = true;
        workerSync->workerWake.wait(lock);
    }
    state.workerWaiting = false;
}

// ---- The worker ---------------------------------------------------------------

// The entry being settled failed (its failure kept in entry_file).
bool workerFails() {
    Lock lock(workerSync->lock);
    state.workerFailed = true;
    state.workerFailedAt = state.settledEntries;
    return false;
}

// A writer failed: its failure is the one kept.
bool writerFailed() {
    Lock lock(workerSync->lock);
    state.workerFailed = true;
    return false;
}

void releaseData(uint64_t position) {
    Lock lock(workerSync->lock);
    state.dataReleased = position;
    wakeMainIfReady();
}

// Writes pending bytes [position, position + length), which may wrap around.
bool writePendingSpan(uint64_t position, uint64_t length) {
    uint64_t offset = position % kPendingDataCapacity;
    uint64_t head = smaller(length, kPendingDataCapacity - offset);
    if (!writeEntryData(pendingData + offset, (size_t)head)) return false;
    return head == length || writeEntryData(pendingData, (size_t)(length - head));
}

bool writeFirstChunk(uint64_t position, uint64_t length) {
    uint64_t offset = position % kPendingDataCapacity;
    if (offset + length <= kPendingDataCapacity) return writeEntryData(pendingData + offset, (size_t)length);
    uint64_t head = kPendingDataCapacity - offset;
    memcpy(firstChunk, pendingData + offset, (size_t)head);
    memcpy(firstChunk + head, pendingData, (size_t)(length - head));
    return writeEntryData(firstChunk, (size_t)length);
}

// How much of the entry's data from position on is decoded: at least want
// bytes, unless the main thread waits for room (then what there is) or
// finishes. 0 once the data can no longer come (decoding stopped inside the
// entry).
uint64_t waitForData(uint64_t position, uint64_t end, uint64_t want) {
    Lock lock(workerSync->lock);
    for (;;) {
        state.workerNeedsEntries = kNever;
        state.workerNeedsData = position + want;
        if (state.mainWaiting) state.workerNeedsData = position + 1;
        waitForMain(lock);
        uint64_t available = smaller(state.dataDecoded, end) - position;
        if (available != 0 || state.finishing) return available;
    }
}

// Writes the entry's data as it is decoded. False when writing failed or the
// data ended early (the file then stays open, as the failure leaves it).
bool writePendingEntry(const PendingEntry& entry) {
    uint64_t position = entry.dataStart;
    uint64_t end = entry.dataStart + entry.size;
    bool first = true;
    while (position < end) {
        // The first chunk is handed over whole, so it is there in one piece.
        uint64_t want = smaller(end - position, first ? kEntryChunkSize : kWakeBytes);
        uint64_t available = waitForData(position, end, want);
        if (available == 0) return false;
        // A first chunk comes whole or not at all.
        if (first && available < want) return false;
        uint64_t length = first ? want : available;
        bool written = first ? writeFirstChunk(position, length) : writePendingSpan(position, length);
        if (!written) return workerFails();
        first = false;
        position += length;
        releaseData(position);
    }
    return true;
}

// Hands a small entry, once all its data is decoded, to the writers.
bool handToWriters(const PendingEntry& entry, uint64_t number, bool folderIsNew) {
    uint64_t end = entry.dataStart + entry.size;
    for (;;) {
        uint64_t available = entry.size == 0 ? 0 : waitForData(entry.dataStart, end, entry.size);
        if (available == entry.size) break;
        // Decoding stopped inside the entry: the main thread reports that.
        Lock lock(workerSync->lock);
        if (state.finishing) return false;
    }
    uint64_t offset = entry.dataStart % kPendingDataCapacity;
    uint64_t head = smaller(entry.size, kPendingDataCapacity - offset);
    bool handed = handWholeEntry(entry.path, pendingData + offset, head, pendingData, entry.size - head,
                                 entry.storedChecksum, entry.firstEntry, folderIsNew, number);
    releaseData(end);
    return handed || writerFailed();
}

bool settlePendingEntry(PendingEntry& entry, uint64_t number) {
    targetPath[0] = 0;
    appendWideString(targetPath, entry.path, kWidePathCapacity);
    // A name that a writer still holds is settled once it is written.
    if (writerCount != 0 && entryWritersHold(targetPath) && !waitForEntryWriters()) return writerFailed();
    if (settleEntryInPlace(targetPath, entry.size, entry.storedChecksum, entry.firstEntry, entry.record)) {
        Lock lock(workerSync->lock);
        entry.inPlace = true;
        state.dataReleased = smaller(state.dataDecoded, entry.dataStart + entry.size);
        wakeMainIfReady();
        return true;
    }
    FolderForWriting folder = folderForWriting(targetPath);
    if (folder == kFolderToSweep) removeStaleTemporaries(targetPath, kMaxEntryWriters);
    if (writerCount != 0 && folder != kFolderNotKnown && entry.size <= kWholeEntryCapacity) {
        return handToWriters(entry, number, folder == kFolderMadeHere || folder == kFolderToSweep);
    }
    if (!beginEntryFile(entry.firstEntry, entry.storedChecksum)) return workerFails();
    if (!writePendingEntry(entry)) return false;
    return endEntryFile() || workerFails();
}

// One unpacking's entries, until the main thread finishes or one fails.
void settleHandedEntries(Lock& lock) {
    for (;;) {
        if (state.settledEntries == state.queuedEntries) {
            if (state.finishing) break;
            state.workerNeedsEntries = state.settledEntries + (state.mainWaiting ? 1 : kWakeEntries);
            state.workerNeedsData = state.dataReleased + (state.mainWaiting ? 1 : kWakeBytes);
            waitForMain(lock);
            continue;
        }
        PendingEntry& entry = pendingEntries[state.settledEntries % kPendingEntryCapacity];
        uint64_t number = state.settledEntries;
        lock.unlock();
        bool settled = settlePendingEntry(entry, number);
        lock.lock();
        if (!settled) break;
        ++state.settledEntries;
        wakeMainIfReady();
    }
    // Every entry handed to the writers is in place (or failed) before the
    // worker ends: the index, and any failure report, come after.
    lock.unlock();
    bool written = waitForEntryWriters();
    lock.lock();
    if (!written) state.workerFailed = true;
    state.workerEnded = true;
    wakeMainIfReady();
}

void runEntryWorker(void*) {
    Lock lock(workerSync->lock);
    for (;;) {
        uint64_t round = workerRound;
        settleHandedEntries(lock);
        if (!entryWorkerKept) return;
        while (workerRound == round) workerSync->workerWake.wait(lock);
    }
}

// ---- The main thread ------------------------------------------------------------

// Decodes the next chunk of entry data into the ring at its stream position.
void decodeIntoPending(uint64_t chunk) {
    uint64_t offset = state.dataDecoded % kPendingDataCapacity;
    uint64_t head = smaller(chunk, kPendingDataCapacity - offset);
    readPayloadBytes(pendingData + offset, (size_t)head);
    if (head < chunk) readPayloadBytes(pendingData, (size_t)(chunk - head));
}

// While entries are handed over the worker ends early only by failing.
[[noreturn]] void reportWorkerFailure() {
    finishPendingEntries();
    platformAbort();
}

PendingEntry& queuePendingEntry(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                                uint32_t record) {
    bool stopped;
    {
        Lock lock(workerSync->lock);
        if (state.queuedEntries - state.settledEntries == kPendingEntryCapacity) {
            state.mainNeedsSpace = 0;
            state.mainNeedsSlots = kWakeEntries;
            waitForWorker(lock);
        }
        stopped = state.workerEnded;
    }
    if (stopped) reportWorkerFailure();
    // The slot is free: the worker touches only entries below queuedEntries.
    PendingEntry& entry = pendingEntries[state.queuedEntries % kPendingEntryCapacity];
    entry.path[0] = 0;
    appendWideString(entry.path, path, kWidePathCapacity);
    entry.size = size;
    entry.dataStart = state.dataDecoded;
    entry.storedChecksum = storedChecksum;
    entry.record = record;
    entry.firstEntry = firstEntry;
    entry.inPlace = false;
    Lock lock(workerSync->lock);
    ++state.queuedEntries;
    wakeWorkerIfReady();
    return entry;
}

}  // namespace

void startEntryWorker() {
    if (workerInUse || !entryWorkerAllowed) return;
    if (workerSync == nullptr) workerSync = new (std::nothrow) WorkerSync;
    if (pendingEntries == nullptr) {
        // The entries and the first-chunk buffer share one block.
        size_t entriesSize = kPendingEntryCapacity * sizeof(PendingEntry);
        uint8_t* block = static_cast<uint8_t*>(platformAllocate(entriesSize + kEntryChunkSize));
        if (block != nullptr) {
            pendingEntries = reinterpret_cast<PendingEntry*>(block);
            firstChunk = block + entriesSize;
        }
    }
    if (pendingData == nullptr) pendingData = static_cast<uint8_t*>(platformAllocate(kPendingDataCapacity));
    if (workerSync == nullptr || pendingEntries == nullptr || pendingData == nullptr) return;
    if (worker != kNoThread) {
        // Kept from an earlier unpacking, and waiting for this one.
        Lock lock(workerSync->lock);
        state = WorkerState{};
        state.workerFailedAt = UINT64_MAX;
        ++workerRound;
        workerSync->workerWake.notify_one();
        workerInUse = true;
        return;
    }
    state = WorkerState{};
    state.workerFailedAt = UINT64_MAX;
    // Without a thread of its own (a process or memory limit), every entry
    // is unpacked on the calling thread instead.
    if (!platformStartThread(runEntryWorker, nullptr, &worker)) worker = kNoThread;
    workerInUse = worker != kNoThread;
    if (workerInUse) writerCount = startEntryWriters();
}

bool entryWorkerRunning() { return workerInUse; }

void handEntryToWorker(const PathChar* path, uint64_t size, uint32_t storedChecksum, bool firstEntry,
                       uint32_t record) {
    // Only the main thread changes queuedEntries and dataDecoded, so it reads
    // them without the lock.
    PendingEntry& entry = queuePendingEntry(path, size, storedChecksum, firstEntry, record);
    uint64_t remaining = size;
    while (remaining != 0) {
        uint64_t chunk = smaller(remaining, kEntryChunkSize);
        bool dropping;
        bool stopped;
        {
            Lock lock(workerSync->lock);
            dropping = entry.inPlace;
            uint64_t free = kPendingDataCapacity - (state.dataDecoded - state.dataReleased);
            if (!dropping && free < chunk) {
                state.mainNeedsSpace = kWakeBytes;
                state.mainNeedsSlots = 0;
                waitForWorker(lock);
                dropping = entry.inPlace;
            }
            stopped = state.workerEnded;
        }
        if (stopped) reportWorkerFailure();
        if (dropping) {
            // The file is in place: the rest is decoded and dropped at once.
            chunk = remaining;
            skipPayloadBytes((size_t)chunk);
        } else {
            decodeIntoPending(chunk);
        }
        Lock lock(workerSync->lock);
        state.dataDecoded += chunk;
        if (entry.inPlace) state.dataReleased = state.dataDecoded;
        wakeWorkerIfReady();
        remaining -= chunk;
    }
}

void finishPendingEntries() {
    if (!workerInUse) return;
    bool failed;
    uint64_t failedAt;
    {
        Lock lock(workerSync->lock);
        state.finishing = true;
        wakeWorkerIfReady();
        waitForWorker(lock);
        failed = state.workerFailed;
        failedAt = state.workerFailedAt;
    }
    workerInUse = false;
    if (!entryWorkerKept) {
        platformJoinThread(worker);
        worker = kNoThread;
    }
    if (!failed) return;
    // The failure of the earliest entry is the one an entry-by-entry
    // unpacking would have met.
    if (entryWritersFailedAt() < failedAt) reportEntryWritersFailure();
    reportEntryFailure();
}
