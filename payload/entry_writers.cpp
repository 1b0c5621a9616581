// entry_writers.cpp - a small pool of threads that write whole small entries in the order they arrive.
//
// Creating, writing and moving a small file costs far more than decoding its
// bytes, and the system does it for several files at once. So the worker
// hands each small entry it must write, data and all (copied into a slot),
// to the next free writer, and goes on with the next entry; large entries it
// writes itself as they are decoded. The worker makes every folder before it
// hands a file over, and settles a name that a writer still holds only once
// the writers are done, so the tree ends as an entry-by-entry unpacking
// leaves it. Each writer goes through a temporary of its own and a rename.
#include "payload/entry_writers.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>  // hardware_concurrency only

#include "payload/entry_file.h"
#include "platform/text.h"

namespace {

constexpr unsigned kMaxWriters = kMaxEntryWriters;
constexpr unsigned kSlotCount = 32;

struct Slot {
    WholeEntry entry;
    uint64_t number;
    bool reserved;  // being filled, queued or being written
    bool taken;     // queued or being written: entry is complete
};

struct WriterPool {
    std::mutex lock;
    std::condition_variable work;  // a slot was queued
    std::condition_variable done;  // a slot was freed
    Slot slots[kSlotCount];
    unsigned queue[kSlotCount];    // slots in arrival order, from queueStart
    unsigned queueStart;
    unsigned queueLength;
    unsigned busy;                 // slots taken
    // Threads waiting on work and on done: a wake is a system call, made only
    // for someone who waits.
    unsigned idleWriters;
    unsigned waitingForDone;
    uint64_t failedAt;
    WholeEntry failure;
    unsigned writerCount;
    ThreadHandle writers[kMaxWriters];
};
WriterPool* pool;
uint8_t* slotData;  // kSlotCount * kWholeEntryCapacity
bool startTried;

typedef std::unique_lock<std::mutex> Lock;

void waitForDone(Lock& lock) {
    ++pool->waitingForDone;
    pool->done.wait(lock);
    --pool->waitingForDone;
}

void runWriter(void* context) {
    unsigned writer = (unsigned)(uintptr_t)context;
    Lock lock(pool->lock);
    for (;;) {
        while (pool->queueLength == 0) {
            ++pool->idleWriters;
            pool->work.wait(lock);
            --pool->idleWriters;
        }
        unsigned slot = pool->queue[pool->queueStart];
        pool->queueStart = (pool->queueStart + 1) % kSlotCount;
        --pool->queueLength;
        Slot& taken = pool->slots[slot];
        bool skip = pool->failedAt != UINT64_MAX;
        lock.unlock();
        taken.entry.writer = writer;
        bool written = skip || writeWholeEntry(taken.entry);
        lock.lock();
        if (!written && taken.number < pool->failedAt) {
            pool->failedAt = taken.number;
            memcpy(&pool->failure, &taken.entry, sizeof pool->failure);
        }
        taken.taken = false;
        taken.reserved = false;
        --pool->busy;
        if (pool->waitingForDone != 0) pool->done.notify_all();
    }
}

// Two paths that may name one file: equal, or on Windows equal but for
// case (a unit outside ASCII counts as equal to any, to be safe).
bool mayBeOneFile(const PathChar* a, const PathChar* b) {
    for (;; ++a, ++b) {
        if (*a == 0 || *b == 0) return *a == *b;
        if (*a == *b) continue;
        if (!kPlatformIsWindows) return false;
        unsigned x = (unsigned)*a, y = (unsigned)*b;
        if (x >= 0x80 && y >= 0x80) continue;
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
}

}  // namespace

unsigned startEntryWriters() {
    if (startTried) return pool == nullptr ? 0 : pool->writerCount;
    startTried = true;
    // The Windows file steps keep state between calls (the copy of a held
    // file moved aside), so there one thread writes every file.
    if (kPlatformIsWindows) return 0;
    unsigned wanted = std::thread::hardware_concurrency();
    if (wanted > kMaxWriters) wanted = kMaxWriters;
    if (wanted < 2) return 0;
    pool = new (std::nothrow) WriterPool();
    slotData = static_cast<uint8_t*>(platformAllocate(kSlotCount * kWholeEntryCapacity));
    if (pool == nullptr || slotData == nullptr) {
        pool = nullptr;
        return 0;
    }
    pool->failedAt = UINT64_MAX;
    for (unsigned i = 0; i < wanted; ++i) {
        ThreadHandle thread = kNoThread;
        if (!platformStartThread(runWriter, (void*)(uintptr_t)(i + 1), &thread)) break;
        pool->writers[pool->writerCount++] = thread;
    }
    // The writers are never stopped: they wait for work until the process ends.
    if (pool->writerCount == 0) pool = nullptr;
    return pool == nullptr ? 0 : pool->writerCount;
}

bool handWholeEntry(const PathChar* path, const uint8_t* head, uint64_t headSize, const uint8_t* tail,
                    uint64_t tailSize, uint32_t storedChecksum, bool firstEntry, bool folderIsNew, uint64_t number) {
    Lock lock(pool->lock);
    while (pool->busy == kSlotCount && pool->failedAt == UINT64_MAX) waitForDone(lock);
    if (pool->failedAt != UINT64_MAX) return false;
    unsigned slot = 0;
    while (pool->slots[slot].reserved) ++slot;
    Slot& free = pool->slots[slot];
    free.reserved = true;
    ++pool->busy;
    lock.unlock();
    uint8_t* data = slotData + (size_t)slot * kWholeEntryCapacity;
    memcpy(data, head, (size_t)headSize);
    if (tailSize != 0) memcpy(data + headSize, tail, (size_t)tailSize);
    free.entry.path[0] = 0;
    appendWideString(free.entry.path, path, kWidePathCapacity);
    free.entry.data = data;
    free.entry.size = (size_t)(headSize + tailSize);
    free.entry.storedChecksum = storedChecksum;
    free.entry.firstEntry = firstEntry;
    free.entry.folderIsNew = folderIsNew;
    free.entry.failure = 0;
    free.number = number;
    lock.lock();
    free.taken = true;
    pool->queue[(pool->queueStart + pool->queueLength) % kSlotCount] = slot;
    ++pool->queueLength;
    if (pool->idleWriters != 0) pool->work.notify_one();
    return true;
}

bool entryWritersHold(const PathChar* path) {
    if (pool == nullptr) return false;
    Lock lock(pool->lock);
    for (const Slot& slot : pool->slots) {
        if (slot.taken && mayBeOneFile(slot.entry.path, path)) return true;
    }
    return false;
}

bool waitForEntryWriters() {
    if (pool == nullptr) return true;
    Lock lock(pool->lock);
    while (pool->busy != 0) waitForDone(lock);
    return pool->failedAt == UINT64_MAX;
}

uint64_t entryWritersFailedAt() {
    if (pool == nullptr) return UINT64_MAX;
    Lock lock(pool->lock);
    return pool->failedAt;
}

void reportEntryWritersFailure() {
    WholeEntry failure;
    {
        Lock lock(pool->lock);
        memcpy(&failure, &pool->failure, sizeof failure);
    }
    reportWholeEntryFailure(failure);
}
