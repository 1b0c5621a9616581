// index.cpp - the record of a verified tree, kept in the launcher's state folder inside that tree, and the start that checks it instead of decoding.
//
// Layout of the index (stateIndexPath, .talvir-state/index inside the target
// directory), all integers little-endian:
//   "QEVI" | u32 version | 32-byte block identity | u32 record count |
//   u32 the record that names the child |
//   records: u16 name units | u8 flags | name (UTF-16LE) | u64 size | u32 checksum |
//            u64 device | u64 inode | i64 modification ns | i64 change ns |
//            u32 mode | u32 owner | u32 group | i64 moment ns
//   u32 CRC-32 of everything before it (0 given as 1)
// A record stands for the final state of a name: where a name occurs twice the
// later entry is recorded (names compared as the file system compares them,
// so on Windows without case). The child is the first entry's name, whichever
// record now holds it. Flag 1 says the metadata fields hold what the file
// system said of the file at the moment given, just after its content was
// verified; without it they are zero and the file is checked by content.
// Flag 0x80 marks, while a new index is put together, a record that a later
// entry of the same name replaced; it is never written to the file.
//
// The index is read in windows of bounded size, whatever its length, and its
// records are checked window by window; the result counts only once the whole
// index has checked out (a truncated or damaged index counts as missing).
#include "payload/index.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>  // hardware_concurrency only

#include "core/run_state.h"
#include "core/build_constants.h"
#include "payload/crc32.h"
#include "payload/entry_file.h"
#include "payload/file_check.h"
#include "format/names.h"
#include "platform/grow.h"
#include "platform/text.h"

namespace {

constexpr uint8_t kIndexMagic[4] = {'Q', 'E', 'V', 'I'};
constexpr uint32_t kIndexVersion = 2;
constexpr size_t kIndexHeaderSize = 4 + 4 + kBlockIdentitySize + 4 + 4;
constexpr size_t kMetadataFieldsSize = 8 + 8 + 8 + 8 + 4 + 4 + 4 + 8;
constexpr size_t kRecordFixedSize = 2 + 1 + 8 + 4 + kMetadataFieldsSize;
constexpr size_t kMaxRecordSize = kRecordFixedSize + 2 * kMaxEntryNameUnits;
constexpr size_t kIndexTrailerSize = 4;
constexpr uint8_t kRecordHasMetadata = 0x01;
constexpr uint8_t kSupersededRecord = 0x80;  // while recording only

void putLittleEndian(uint8_t* bytes, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = (uint8_t)(value >> (8 * i));
}

uint16_t readLittleEndian16(const uint8_t* bytes) { return (uint16_t)(bytes[0] | bytes[1] << 8); }

bool hasIdentity() {
    const uint8_t* identity = buildBlockIdentity();
    for (size_t i = 0; i < kBlockIdentitySize; ++i) {
        if (identity[i] != 0) return true;
    }
    return false;
}

// ---- One record, wherever its bytes are -------------------------------------------

uint16_t nameUnitsAt(const uint8_t* record) { return readLittleEndian16(record); }
uint8_t flagsAt(const uint8_t* record) { return record[2]; }
const uint8_t* nameAt(const uint8_t* record) { return record + 3; }
uint8_t* fieldsAt(uint8_t* record) { return record + 3 + 2 * (size_t)nameUnitsAt(record); }
const uint8_t* fieldsAt(const uint8_t* record) { return record + 3 + 2 * (size_t)nameUnitsAt(record); }
uint64_t sizeAt(const uint8_t* record) { return readLittleEndian64(fieldsAt(record)); }
uint32_t checksumAt(const uint8_t* record) { return readLittleEndian32(fieldsAt(record) + 8); }
size_t lengthAt(const uint8_t* record) { return kRecordFixedSize + 2 * (size_t)nameUnitsAt(record); }

void readName(const uint8_t* record, uint16_t* name) {
    uint16_t units = nameUnitsAt(record);
    for (uint16_t i = 0; i < units; ++i) name[i] = readLittleEndian16(nameAt(record) + 2 * i);
}

// The metadata a record holds (size from the record's own size field).
FileMetadata recordedMetadata(const uint8_t* record) {
    const uint8_t* at = fieldsAt(record) + 12;
    FileMetadata metadata;
    metadata.device = readLittleEndian64(at);
    metadata.inode = readLittleEndian64(at + 8);
    metadata.size = sizeAt(record);
    metadata.modifyTimeNs = (int64_t)readLittleEndian64(at + 16);
    metadata.changeTimeNs = (int64_t)readLittleEndian64(at + 24);
    metadata.mode = readLittleEndian32(at + 32);
    metadata.owner = readLittleEndian32(at + 36);
    metadata.group = readLittleEndian32(at + 40);
    return metadata;
}

// Whether files of this start may be trusted by their metadata, and the
// time-stamp granularity of their volume: asked once per start (per block,
// in a process that unpacks several) on the main thread, before the
// checkers or writers start, which then only read it.
bool metadataTrusted;
int64_t timeGranularityNs;

void decideMetadataTrust() {
    bool trustworthy = platformMetadataIsTrustworthy(targetDirectory, &timeGranularityNs);
    metadataTrusted = trustworthy && !buildCheckContent();
}

bool trustByMetadata() { return metadataTrusted; }

// A file whose times lie within the granularity of the moment it was seen
// may still change without its times moving: it is checked by content once
// more rather than recorded.
bool isRacy(const FileSeen& seen) {
    int64_t edge = seen.momentNs - timeGranularityNs;
    return seen.metadata.modifyTimeNs >= edge || seen.metadata.changeTimeNs >= edge;
}

// Writes the flags and metadata fields of a record from what was seen of its file.
void writeSeen(uint8_t* record, const FileSeen* seen) {
    uint8_t* at = fieldsAt(record) + 12;
    bool kept = seen != nullptr && trustByMetadata() && seen->consistent && seen->metadata.size == sizeAt(record) &&
                !isRacy(*seen);
    record[2] = (uint8_t)((record[2] & kSupersededRecord) | (kept ? kRecordHasMetadata : 0));
    if (!kept) {
        memset(at, 0, kMetadataFieldsSize);
        return;
    }
    const FileMetadata& m = seen->metadata;
    putLittleEndian(at, m.device, 8);
    putLittleEndian(at + 8, m.inode, 8);
    putLittleEndian(at + 16, (uint64_t)m.modifyTimeNs, 8);
    putLittleEndian(at + 24, (uint64_t)m.changeTimeNs, 8);
    putLittleEndian(at + 32, m.mode, 4);
    putLittleEndian(at + 36, m.owner, 4);
    putLittleEndian(at + 40, m.group, 4);
    putLittleEndian(at + 44, (uint64_t)seen->momentNs, 8);
}

// The record's target path, as extractEntry composes it; false when it cannot
// be composed or does not fit.
bool composeRecordPath(const uint8_t* record, PathChar* path) {
    uint16_t name[kEntryNameCapacity];
    readName(record, name);
    name[nameUnitsAt(record)] = 0;
    return composeTargetPath(path, targetDirectory, name) == kPathComposed;
}

// 0 when fewer than a whole record's bytes are available, SIZE_MAX when its
// name's length or its flags are not sound, its length otherwise. The name
// itself is checked by recordNameIsSound before it is used.
size_t recordLength(const uint8_t* record, size_t available) {
    if (available < 3) return 0;
    uint16_t units = nameUnitsAt(record);
    if (units == 0 || units > kMaxEntryNameUnits) return SIZE_MAX;
    if ((flagsAt(record) & ~kRecordHasMetadata) != 0) return SIZE_MAX;
    size_t length = lengthAt(record);
    return available < length ? 0 : length;
}

// Whether the record's name keeps the name rules of the entry stream, with
// no zero unit inside.
bool recordNameIsSound(const uint8_t* record) {
    uint16_t units = nameUnitsAt(record);
    uint16_t name[kEntryNameCapacity];
    readName(record, name);
    for (uint16_t i = 0; i < units; ++i) {
        if (name[i] == 0) return false;
    }
    EntryNameRules rules = kPlatformIsWindows ? kWindowsNameRules : kPosixNameRules;
    return isAcceptableEntryName(name, units, rules);
}

// recordLength, with SIZE_MAX for a record whose name is not sound either.
size_t soundRecordLength(const uint8_t* record, size_t available) {
    size_t length = recordLength(record, available);
    if (length == 0 || length == SIZE_MAX) return length;
    return recordNameIsSound(record) ? length : SIZE_MAX;
}

// ---- Reading an index in windows ---------------------------------------------------

constexpr size_t kStreamWindow = 512 * 1024;
constexpr size_t kStreamCapacity = kStreamWindow + kMaxRecordSize;

struct IndexStream {
    FileHandle file;
    uint64_t bodyEnd;       // where the trailer starts
    uint64_t bufferOffset;  // file offset of buffer[0]
    size_t start;           // next unread byte in buffer
    size_t end;             // bytes in buffer
    uint32_t crc;           // of everything consumed
    uint8_t* buffer;
};

// Keeps the unread bytes and reads more after them; false when none came.
bool refillStream(IndexStream& stream) {
    size_t kept = stream.end - stream.start;
    memmove(stream.buffer, stream.buffer + stream.start, kept);
    stream.bufferOffset += stream.start;
    stream.start = 0;
    stream.end = kept;
    uint64_t position = stream.bufferOffset + kept;
    uint64_t left = stream.bodyEnd - position;
    size_t want = kStreamCapacity - kept;
    if (want > left) want = (size_t)left;
    size_t got = 0;
    if (!platformReadFileAt(stream.file, stream.buffer + kept, want, position, &got) || got != want) return false;
    stream.end += got;
    return got != 0;
}

bool streamAtEnd(const IndexStream& stream) { return stream.bufferOffset + stream.start == stream.bodyEnd; }

// Opens the index at path and reads its header; false unless it is an index
// of this version with at least one record and the child among them.
bool openStream(IndexStream& stream, const PathChar* path, uint32_t* count, uint32_t* childRecord) {
    uint64_t size = 0;
    stream.file = platformOpenOwnFileForReading(path, &size);
    if (stream.file == kInvalidFile) return false;
    stream.bufferOffset = 0;
    stream.start = stream.end = 0;
    stream.crc = 0;
    stream.bodyEnd = size < kIndexHeaderSize + kIndexTrailerSize ? 0 : size - kIndexTrailerSize;
    if (stream.bodyEnd == 0 || !refillStream(stream)) return false;
    const uint8_t* header = stream.buffer;
    if (memcmp(header, kIndexMagic, 4) != 0 || readLittleEndian32(header + 4) != kIndexVersion) return false;
    *count = readLittleEndian32(header + 8 + kBlockIdentitySize);
    *childRecord = readLittleEndian32(header + 12 + kBlockIdentitySize);
    if (*count == 0 || *childRecord >= *count) return false;
    stream.crc = updateCrc32(0, header, kIndexHeaderSize);
    stream.start = kIndexHeaderSize;
    return true;
}

// After the last record: the trailer holds the CRC of everything before it.
bool streamTrailerHolds(IndexStream& stream) {
    uint8_t trailer[kIndexTrailerSize];
    size_t got = 0;
    return streamAtEnd(stream) && platformReadFileAt(stream.file, trailer, sizeof trailer, stream.bodyEnd, &got) &&
           got == sizeof trailer && readLittleEndian32(trailer) == storedChecksumFromCrc(stream.crc);
}

void closeStream(IndexStream& stream) {
    if (stream.file != kInvalidFile) platformCloseReadFile(stream.file);
    stream.file = kInvalidFile;
}

// ---- Checking the records' files on several threads -------------------------------

// At most one checker a core, and no more than this many.
constexpr unsigned kCoreCheckers = 8;
// A thread of its own costs about what checking this many records does.
constexpr uint32_t kRecordsPerChecker = 64;
// Checkers that wait on the disk (after a page-cache drop a file's metadata
// costs a read of its folder's listing and of its inode) keep more reads in
// flight with more of them, up to this many times as many: on Linux, where
// that measures faster. A batch waits when the state records, read on the
// main thread before it checks too, took longer than
// checkersJoinAfterMicroseconds (with the page cache hot they take some
// hundred microseconds, after a drop several reads of the disk).
constexpr unsigned kWaitingCheckerFactor = kPlatformIsWindows ? 1 : 2;
constexpr unsigned kMaxCheckers = kCoreCheckers * kWaitingCheckerFactor;
constexpr uint32_t kBatchCapacity = 8192;
constexpr size_t kCheckScratchSize = 128 * 1024;

struct Checker {
    WidePath path;
    FolderCursor cursor;
    uint8_t* scratch;  // taken at the first check by content
    uint64_t startGeneration;  // a helper's: the batches before it began are not its
};

// The working storage of a warm start, from the heap at the first use: a
// zero-filled array of this size would sit in full in the Windows
// executable's data.
struct CheckStorage {
    uint8_t streamBuffer[kStreamCapacity];
    uint32_t batch[kBatchCapacity];  // buffer offsets of the records of one window
    uint32_t runStarts[kBatchCapacity + 1];  // where each run of records of one folder starts
    Checker checkers[kMaxCheckers];
};
CheckStorage* checkStorage;

// The batch the checkers work on.
uint8_t* batchBuffer;
uint32_t batchSize;
uint32_t runCount;
uint32_t childRecordInBatch;  // kNoRecord when the child is not in this batch
std::atomic<uint32_t> nextInBatch;
std::atomic<bool> mismatchFound;
std::atomic<bool> recordRenewed;

struct CheckerPool {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable done;
    uint64_t generation;
    unsigned running;
    bool ending;  // the helpers end at their next wake
    unsigned helperCount;
    ThreadHandle helpers[kMaxCheckers];
    unsigned endedCount;  // ended or ending, joined when helpers start again
    ThreadHandle ended[kMaxCheckers];
    unsigned waitingLimit;  // checkers, the main thread's among them, when a batch waits on the disk
};
CheckerPool* pool;
void (*whileCheckersRun)();  // called once by checkBatch, then cleared

// The skip rule of extraction, with the size compared as well (a file that
// differs in size is never the entry's, whatever its checksum), and the mode
// the file needs (the program, scripts and programs runnable). seen: what
// the check saw of the file.
bool contentHolds(const uint8_t* record, bool isChild, Checker& checker, FileSeen* seen) {
    seen->momentNs = platformFileClockNow();
    if (sizeAt(record) == 0) {
        seen->consistent = true;
        return platformReadFileMetadataAt(&checker.cursor, checker.path, &seen->metadata) && seen->metadata.size == 0;
    }
    if (checker.scratch == nullptr) checker.scratch = static_cast<uint8_t*>(malloc(kCheckScratchSize));
    if (checker.scratch == nullptr) return false;
    ContentCheck check;
    if (!checkFileContent(checker.path, checker.scratch, kCheckScratchSize, &check)) return false;
    *seen = check.seen;
    uint32_t stored = checksumAt(record);
    return check.size == sizeAt(record) && stored != kNoChecksum && storedChecksumFromCrc(check.crc) == stored &&
           platformModeFits(isChild, check.leadingBytes, check.leadingSize, check.runnable);
}

// A record whose metadata is the file's own stands; any other is checked by
// content and, when that holds, its metadata fields renewed in place.
bool recordHolds(uint8_t* record, bool isChild, Checker& checker) {
    if (!recordNameIsSound(record) || !composeRecordPath(record, checker.path)) return false;
    if ((flagsAt(record) & kRecordHasMetadata) != 0 && trustByMetadata()) {
        FileMetadata now;
        FileMetadata recorded = recordedMetadata(record);
        if (platformReadFileMetadataAt(&checker.cursor, checker.path, &now) && sameFileMetadata(now, recorded)) {
            return true;
        }
    }
    FileSeen seen;
    if (!contentHolds(record, isChild, checker, &seen)) return false;
    uint8_t* fields = fieldsAt(record) + 12;
    uint8_t before[1 + kMetadataFieldsSize];
    before[0] = record[2];
    memcpy(before + 1, fields, kMetadataFieldsSize);
    writeSeen(record, &seen);
    if (before[0] != record[2] || memcmp(before + 1, fields, kMetadataFieldsSize) != 0) recordRenewed.store(true);
    return true;
}

// Records are taken in runs that end where a folder does: the files of a
// folder lie together in the index, and a checker reads a folder's metadata
// relative to the folder it has open (Windows: from one listing of it). On
// Windows each run lists its folder again, so a folder is one run there. On
// Linux a large folder is split, which costs one more open, and a run of
// small folders goes on into the next ones until it holds
// kFewestRecordsPerRun records: after a page-cache drop the metadata of
// neighbouring folders lies in the same blocks of the disk (their listings,
// their inodes), and runs of a few files each put neighbouring folders on
// different checkers at once, which then waited on the same reads (a tree of
// five files a folder was checked a third slower).
constexpr uint32_t kRecordsPerRun = kPlatformIsWindows ? kBatchCapacity : 256;
constexpr uint32_t kFewestRecordsPerRun = kPlatformIsWindows ? 1 : 32;

void runBatch(Checker& checker) {
    while (!mismatchFound.load(std::memory_order_relaxed)) {
        uint32_t run = nextInBatch.fetch_add(1, std::memory_order_relaxed);
        if (run >= runCount) return;
        uint32_t first = checkStorage->runStarts[run];
        uint32_t end = checkStorage->runStarts[run + 1];
        for (uint32_t item = first; item < end; ++item) {
            if (!recordHolds(batchBuffer + checkStorage->batch[item], item == childRecordInBatch, checker)) {
                mismatchFound.store(true);
                return;
            }
        }
    }
}

void runHelper(void* context) {
    Checker& checker = *static_cast<Checker*>(context);
    std::unique_lock<std::mutex> lock(pool->lock);
    uint64_t seenGeneration = checker.startGeneration;
    for (;;) {
        while (pool->generation == seenGeneration) pool->wake.wait(lock);
        if (pool->ending) return;
        seenGeneration = pool->generation;
        lock.unlock();
        runBatch(checker);
        platformCloseFolderCursor(&checker.cursor);
        lock.lock();
        if (--pool->running == 0) pool->done.notify_one();
    }
}

// Starts helpers until there are checkers in all (the main thread's among
// them); each takes part in the batches after startGeneration. Returns how
// many it started.
unsigned startHelpers(unsigned checkers, uint64_t startGeneration) {
    unsigned started = 0;
    for (unsigned i = pool->helperCount + 1; i < checkers; ++i) {
        ThreadHandle helper = kNoThread;
        checkStorage->checkers[i].startGeneration = startGeneration;
        if (!platformStartThread(runHelper, &checkStorage->checkers[i], &helper)) break;
        pool->helpers[pool->helperCount++] = helper;
        ++started;
    }
    return started;
}

// Up to kCoreCheckers threads (one a core, and one for each good share of the
// records): the files are independent. A helper that cannot be started
// leaves its share to the others. Helpers wait between the batches of a
// block and end once it is checked (stopCheckers): helpers still waiting
// when the process becomes its program are each woken by the system to be
// ended, all at once and contending for one lock, which costs more on a
// machine with many cores than checking a tree of a thousand files does.
void startCheckers(uint32_t recordCount) {
    for (unsigned i = 0; i < pool->endedCount; ++i) platformJoinThread(pool->ended[i]);
    pool->endedCount = 0;
    pool->ending = false;
    unsigned threads = std::thread::hardware_concurrency();
    if (threads < 1) threads = 1;
    if (threads > kCoreCheckers) threads = kCoreCheckers;
    uint32_t shares = 1 + recordCount / kRecordsPerChecker;
    if (threads > shares) threads = shares;
    pool->waitingLimit = threads * kWaitingCheckerFactor < shares ? threads * kWaitingCheckerFactor : shares;
    startHelpers(threads, pool->generation);
}

void stopCheckers() {
    platformCloseFolderCursor(&checkStorage->checkers[0].cursor);
    std::lock_guard<std::mutex> lock(pool->lock);
    if (pool->helperCount == 0) return;
    pool->ending = true;
    ++pool->generation;
    pool->wake.notify_all();
    memcpy(pool->ended, pool->helpers, pool->helperCount * sizeof(ThreadHandle));
    pool->endedCount = pool->helperCount;
    pool->helperCount = 0;
}

// When the batch under way has waited (counter ticks since it began) for at
// least checkersJoinAfterMicroseconds, more helpers join it: up to the
// pool's limit for a batch that waits on the disk, and no more checkers in
// all than there are runs left to take.
void addCheckersIfWaiting(int64_t waited) {
    if (waited < checkersJoinAfterMicroseconds * platformPerformanceFrequency() / 1000000) return;
    std::lock_guard<std::mutex> lock(pool->lock);
    uint32_t taken = nextInBatch.load();
    uint32_t left = taken < runCount ? runCount - taken : 0;
    unsigned limit = pool->waitingLimit < left ? pool->waitingLimit : (unsigned)left;
    // The generation before this batch's: the helpers take part in it at once.
    pool->running += startHelpers(limit, pool->generation - 1);
}

// Checks the batch's records on every checker; false when one does not hold.
bool checkBatch() {
    nextInBatch.store(0);
    int64_t begun = platformPerformanceCounter();
    {
        std::lock_guard<std::mutex> lock(pool->lock);
        pool->running = pool->helperCount;
        ++pool->generation;
        pool->wake.notify_all();
    }
    if (whileCheckersRun != nullptr) {
        void (*meanwhile)() = whileCheckersRun;
        whileCheckersRun = nullptr;
        meanwhile();
        addCheckersIfWaiting(platformPerformanceCounter() - begun);
    }
    runBatch(checkStorage->checkers[0]);
    std::unique_lock<std::mutex> lock(pool->lock);
    while (pool->running != 0) pool->done.wait(lock);
    return !mismatchFound.load();
}

bool haveCheckStorage() {
    if (checkStorage == nullptr) {
        checkStorage = static_cast<CheckStorage*>(calloc(1, sizeof(CheckStorage)));
        // Written here, before any checker runs: a fresh page that a checker
        // first reads maps the shared zero page, and its first write then
        // costs a flush of every other core's view of the process.
        if (checkStorage != nullptr) memset(checkStorage->checkers, 0, sizeof checkStorage->checkers);
    }
    if (pool == nullptr) {
        pool = new (std::nothrow) CheckerPool;
        if (pool != nullptr) {
            pool->generation = 0;
            pool->running = 0;
            pool->ending = false;
            pool->helperCount = 0;
            pool->endedCount = 0;
            pool->waitingLimit = 1;
        }
    }
    return checkStorage != nullptr && pool != nullptr;
}

// ---- The renewed index, written beside the one being read -------------------------

struct Renewal {
    FileHandle file;  // kInvalidFile until a record changes
    uint32_t crc;
    bool failed;
};

void writeRenewal(Renewal& renewal, const uint8_t* data, size_t size) {
    SystemErrorCode ignored;
    if (renewal.failed) return;
    renewal.crc = updateCrc32(renewal.crc, data, size);
    if (!platformWriteFile(renewal.file, data, size, &ignored)) renewal.failed = true;
}

// Opens the temporary and copies the index up to offset into it, as read.
void beginRenewal(Renewal& renewal, IndexStream& stream, uint64_t upTo) {
    renewal.crc = 0;
    renewal.failed = !platformRemoveFile(stateIndexPartialPath);
    if (renewal.failed) return;
    renewal.file = platformOpenForWriting(stateIndexPartialPath, false);
    if (renewal.file == kInvalidFile) {
        renewal.failed = true;
        return;
    }
    static uint8_t copy[16 * 1024];
    for (uint64_t position = 0; position < upTo && !renewal.failed;) {
        size_t want = upTo - position < sizeof copy ? (size_t)(upTo - position) : sizeof copy;
        size_t got = 0;
        if (!platformReadFileAt(stream.file, copy, want, position, &got) || got != want) {
            renewal.failed = true;
            break;
        }
        writeRenewal(renewal, copy, want);
        position += want;
    }
}

// Moves the renewed index over the old one once all of it is written.
void finishRenewal(Renewal& renewal, bool complete) {
    if (renewal.file == kInvalidFile) return;
    SystemErrorCode ignored;
    uint8_t trailer[kIndexTrailerSize];
    putLittleEndian(trailer, storedChecksumFromCrc(renewal.crc), 4);
    if (complete) writeRenewal(renewal, trailer, sizeof trailer);
    bool closed = platformCloseWrittenFile(renewal.file, &ignored);
    renewal.file = kInvalidFile;
    if (!complete || renewal.failed || !closed ||
        !platformReplaceFile(stateIndexPartialPath, stateIndexPath, &ignored)) {
        platformRemoveFile(stateIndexPartialPath);
    }
}

// ---- The warm start ---------------------------------------------------------------

// The units of a record's name before its last separator.
uint16_t folderUnits(const uint8_t* record) {
    uint16_t units = nameUnitsAt(record);
    while (units > 0 && readLittleEndian16(nameAt(record) + 2 * (units - 1)) != kNameSeparator) --units;
    return units;
}

// Whether record's folder is previous's, given the units of each one's folder.
bool inFolderOf(const uint8_t* previous, uint16_t previousUnits, const uint8_t* record, uint16_t units) {
    return units == previousUnits && memcmp(nameAt(previous), nameAt(record), 2 * (size_t)units) == 0;
}

// Takes the complete records at the stream's position into the batch (at
// most those left of count); false when one is not sound.
bool takeBatch(IndexStream& stream, uint32_t left) {
    batchSize = 0;
    runCount = 0;
    // The names are checked by the checkers, side by side; here only what
    // it takes to step from record to record and to find where runs begin.
    const uint8_t* previous = nullptr;
    uint16_t previousFolderUnits = 0;
    while (batchSize < kBatchCapacity && batchSize < left) {
        const uint8_t* record = stream.buffer + stream.start;
        size_t length = recordLength(record, stream.end - stream.start);
        if (length == SIZE_MAX) return false;
        if (length == 0) break;
        uint16_t units = folderUnits(record);
        uint32_t inRun = previous == nullptr ? 0 : batchSize - checkStorage->runStarts[runCount - 1];
        if (previous == nullptr || inRun >= kRecordsPerRun ||
            (inRun >= kFewestRecordsPerRun && !inFolderOf(previous, previousFolderUnits, record, units))) {
            checkStorage->runStarts[runCount++] = batchSize;
        }
        previous = record;
        previousFolderUnits = units;
        checkStorage->batch[batchSize++] = (uint32_t)stream.start;
        stream.start += length;
    }
    checkStorage->runStarts[runCount] = batchSize;
    return true;
}

bool checkRecordedTree(IndexStream& stream, uint32_t count, uint32_t childRecord, Renewal& renewal) {
    if (memcmp(stream.buffer + 8, buildBlockIdentity(), kBlockIdentitySize) != 0) return false;
    startCheckers(count);
    mismatchFound.store(false);
    bool holds = true;
    static WidePath childPath;
    for (uint32_t done = 0; holds && done < count;) {
        size_t batchStart = stream.start;
        if (!takeBatch(stream, count - done)) {
            holds = false;
            break;
        }
        if (batchSize == 0) {
            holds = refillStream(stream);
            continue;
        }
        // The index's own checksum covers the records as read, before any renewal.
        stream.crc = updateCrc32(stream.crc, stream.buffer + batchStart, stream.start - batchStart);
        batchBuffer = stream.buffer;
        childRecordInBatch = childRecord >= done && childRecord - done < batchSize ? childRecord - done : kNoRecord;
        recordRenewed.store(false);
        holds = checkBatch();
        if (holds && childRecordInBatch != kNoRecord) {
            holds = composeRecordPath(stream.buffer + checkStorage->batch[childRecordInBatch], childPath);
        }
        if (holds && recordRenewed.load() && renewal.file == kInvalidFile && !renewal.failed) {
            beginRenewal(renewal, stream, stream.bufferOffset + batchStart);
        }
        if (holds && renewal.file != kInvalidFile) {
            writeRenewal(renewal, stream.buffer + batchStart, stream.start - batchStart);
        }
        done += batchSize;
    }
    stopCheckers();
    if (!holds || !streamTrailerHolds(stream)) return false;
    childExecutablePath[0] = 0;
    appendWideString(childExecutablePath, childPath, kWidePathCapacity);
    return true;
}

}  // namespace

bool findUnpackedTreeInPlace(void (*meanwhile)()) {
    decideMetadataTrust();
    if (!hasIdentity() || !haveCheckStorage()) return false;
    whileCheckersRun = meanwhile;
    IndexStream stream = {};
    stream.buffer = checkStorage->streamBuffer;
    uint32_t count = 0;
    uint32_t childRecord = 0;
    Renewal renewal = {kInvalidFile, 0, false};
    bool inPlace = openStream(stream, stateIndexPath, &count, &childRecord) &&
                   checkRecordedTree(stream, count, childRecord, renewal);
    finishRenewal(renewal, inPlace);
    closeStream(stream);
    whileCheckersRun = nullptr;
    return inPlace;
}

// ---- Visiting another tree's index --------------------------------------------------

namespace {

// Reads every record of an open stream in order; each is handed to visit
// when given. False unless all count records are sound and the trailer holds.
bool walkRecords(IndexStream& stream, uint32_t count, IndexedFileVisitor visit, void* context) {
    uint16_t name[kEntryNameCapacity];
    for (uint32_t done = 0; done < count;) {
        size_t length = soundRecordLength(stream.buffer + stream.start, stream.end - stream.start);
        if (length == SIZE_MAX) return false;
        if (length == 0) {
            if (!refillStream(stream)) return false;
            continue;
        }
        const uint8_t* record = stream.buffer + stream.start;
        stream.crc = updateCrc32(stream.crc, record, length);
        if (visit != nullptr) {
            readName(record, name);
            FileMetadata metadata = recordedMetadata(record);
            IndexedFile file = {name, nameUnitsAt(record), sizeAt(record),
                                (flagsAt(record) & kRecordHasMetadata) != 0, metadata.device, metadata.inode,
                                metadata.changeTimeNs};
            visit(context, file);
        }
        stream.start += length;
        ++done;
    }
    return streamTrailerHolds(stream);
}

// Back to the first record, for a second reading of the same open file.
bool rewindStream(IndexStream& stream) {
    stream.bufferOffset = 0;
    stream.start = stream.end = 0;
    if (!refillStream(stream)) return false;
    stream.crc = updateCrc32(0, stream.buffer, kIndexHeaderSize);
    stream.start = kIndexHeaderSize;
    return true;
}

}  // namespace

// Read twice, once to find it sound and once to visit: nothing is visited
// from an index that turns out damaged, whatever its length. Both readings
// are of the one open file (an index is only ever replaced whole, by a rename).
bool visitIndexedFiles(const PathChar* indexPath, IndexedFileVisitor visit, void* context) {
    IndexStream stream = {};
    stream.buffer = static_cast<uint8_t*>(malloc(kStreamCapacity));
    if (stream.buffer == nullptr) return false;
    uint32_t count = 0;
    uint32_t childRecord = 0;
    bool sound = openStream(stream, indexPath, &count, &childRecord) && walkRecords(stream, count, nullptr, nullptr) &&
                 rewindStream(stream) && walkRecords(stream, count, visit, context);
    closeStream(stream);
    free(stream.buffer);
    return sound;
}

// ---- Recording --------------------------------------------------------------------

namespace {

// Grown as entries come (on the main thread): the records in stream order
// after room for the header, and where each starts.
uint8_t* recordBytes;
size_t recordBytesLength;
size_t recordBytesCapacity;
size_t* recordOffsets;
size_t recordOffsetCapacity;
uint32_t recordCount;
bool recording;

// What was seen of each entry's file, in chunks that never move, since the
// thread that checks files fills them while more entries are recorded.
constexpr uint32_t kSeenChunkRecords = 4096;
constexpr uint32_t kSeenChunkCount = 1024;
struct SeenSlot {
    FileSeen seen;
    bool filled;
};
SeenSlot* seenChunks[kSeenChunkCount];

bool haveSeenChunk(uint32_t record) {
    uint32_t chunk = record / kSeenChunkRecords;
    if (chunk >= kSeenChunkCount) return false;
    if (seenChunks[chunk] == nullptr) {
        seenChunks[chunk] = static_cast<SeenSlot*>(calloc(kSeenChunkRecords, sizeof(SeenSlot)));
    } else if (record % kSeenChunkRecords == 0) {
        memset(seenChunks[chunk], 0, kSeenChunkRecords * sizeof(SeenSlot));
    }
    return seenChunks[chunk] != nullptr;
}

SeenSlot& seenSlot(uint32_t record) { return seenChunks[record / kSeenChunkRecords][record % kSeenChunkRecords]; }

uint8_t* recordAt(uint32_t record) { return recordBytes + recordOffsets[record]; }

// The record's name as the file system compares names (platformFoldNameCase):
// on Windows "README.TXT" and "readme.txt" are one file, so one record.
uint16_t foldedName(uint32_t record, uint16_t* folded) {
    uint16_t name[kEntryNameCapacity] = {};
    readName(recordAt(record), name);
    uint16_t units = nameUnitsAt(recordAt(record));
    platformFoldNameCase(name, units, folded);
    return units;
}

uint32_t hashName(uint32_t record) {
    uint16_t folded[kEntryNameCapacity];
    uint16_t units = foldedName(record, folded);
    uint32_t hash = 2166136261u;
    for (uint16_t i = 0; i < units; ++i) {
        hash = (hash ^ (folded[i] & 0xFF)) * 16777619u;
        hash = (hash ^ (folded[i] >> 8)) * 16777619u;
    }
    return hash;
}

bool sameName(uint32_t a, uint32_t b) {
    if (nameUnitsAt(recordAt(a)) != nameUnitsAt(recordAt(b))) return false;
    uint16_t foldedA[kEntryNameCapacity];
    uint16_t foldedB[kEntryNameCapacity];
    uint16_t units = foldedName(a, foldedA);
    foldedName(b, foldedB);
    return memcmp(foldedA, foldedB, 2 * (size_t)units) == 0;
}

// Marks each record a later one of the same name replaces; kNoRecord when
// there is no room for the table. Returns the record that names the child.
uint32_t markSupersededRecords() {
    uint32_t tableSize = 1024;
    while (tableSize < 2 * recordCount) tableSize *= 2;  // at most half full
    uint32_t mask = tableSize - 1;
    uint32_t* table = static_cast<uint32_t*>(calloc(tableSize, sizeof(uint32_t)));  // record + 1, 0 for free
    if (table == nullptr) return kNoRecord;
    uint32_t childSlot = 0;
    for (uint32_t record = 0; record < recordCount; ++record) {
        uint32_t slot = hashName(record) & mask;
        while (table[slot] != 0 && !sameName(table[slot] - 1, record)) slot = (slot + 1) & mask;
        if (table[slot] != 0) recordAt(table[slot] - 1)[2] |= kSupersededRecord;
        table[slot] = record + 1;
        if (record == 0) childSlot = slot;
    }
    uint32_t childRecord = table[childSlot] - 1;
    free(table);
    return childRecord;
}

// Keeps the last record of each name, in stream order, moved together, each
// with what was seen of its file. Returns the new number of the record that
// names the child (kNoRecord when that could not be worked out).
uint32_t keepFinalRecords() {
    uint32_t childRecord = markSupersededRecords();
    if (childRecord == kNoRecord) return kNoRecord;
    // Records only move down, over ones already passed.
    uint32_t kept = 0;
    size_t end = kIndexHeaderSize;
    for (uint32_t record = 0; record < recordCount; ++record) {
        uint8_t* bytes = recordAt(record);
        if ((flagsAt(bytes) & kSupersededRecord) != 0) continue;
        const SeenSlot& slot = seenSlot(record);
        writeSeen(bytes, slot.filled ? &slot.seen : nullptr);
        if (record == childRecord) childRecord = kept;
        size_t length = lengthAt(bytes);
        memmove(recordBytes + end, bytes, length);
        recordOffsets[kept++] = end;
        end += length;
    }
    recordCount = kept;
    recordBytesLength = end;
    return childRecord;
}

}  // namespace

void startUnpackedTreeRecord() {
    decideMetadataTrust();
    recording = hasIdentity() && growArray(reinterpret_cast<void**>(&recordBytes), &recordBytesCapacity,
                                        kIndexHeaderSize + kIndexTrailerSize, 1);
    recordBytesLength = kIndexHeaderSize;
    recordCount = 0;
}

uint32_t rememberUnpackedEntry(const uint16_t* name, uint64_t size, uint32_t storedChecksum) {
    if (!recording) return kNoRecord;
    size_t units = 0;
    while (name[units] != 0) ++units;
    size_t length = kRecordFixedSize + 2 * units;
    if (!growArray(reinterpret_cast<void**>(&recordBytes), &recordBytesCapacity,
                recordBytesLength + length + kIndexTrailerSize, 1) ||
        !growArray(reinterpret_cast<void**>(&recordOffsets), &recordOffsetCapacity, (size_t)recordCount + 1,
                sizeof(size_t)) ||
        recordCount == kNoRecord - 1 || !haveSeenChunk(recordCount)) {
        recording = false;
        return kNoRecord;
    }
    uint8_t* record = recordBytes + recordBytesLength;
    putLittleEndian(record, units, 2);
    record[2] = 0;
    for (size_t i = 0; i < units; ++i) putLittleEndian(record + 3 + 2 * i, name[i], 2);
    putLittleEndian(record + 3 + 2 * units, size, 8);
    putLittleEndian(record + 11 + 2 * units, storedChecksum, 4);
    memset(record + 15 + 2 * units, 0, kMetadataFieldsSize);
    recordOffsets[recordCount] = recordBytesLength;
    recordBytesLength += length;
    return recordCount++;
}

void noteEntryVerified(uint32_t record, const FileSeen& seen) {
    if (record == kNoRecord) return;
    SeenSlot& slot = seenSlot(record);
    slot.seen = seen;
    slot.filled = true;
}

void recordUnpackedTree() {
    if (!recording || recordCount == 0) return;
    recording = false;
    uint32_t childRecord = keepFinalRecords();
    if (childRecord == kNoRecord) return;
    memcpy(recordBytes, kIndexMagic, 4);
    putLittleEndian(recordBytes + 4, kIndexVersion, 4);
    memcpy(recordBytes + 8, buildBlockIdentity(), kBlockIdentitySize);
    putLittleEndian(recordBytes + 8 + kBlockIdentitySize, recordCount, 4);
    putLittleEndian(recordBytes + 12 + kBlockIdentitySize, childRecord, 4);
    uint32_t crc = updateCrc32(0, recordBytes, recordBytesLength);
    putLittleEndian(recordBytes + recordBytesLength, storedChecksumFromCrc(crc), 4);
    size_t indexLength = recordBytesLength + kIndexTrailerSize;

    if (!platformRemoveFile(stateIndexPartialPath)) return;
    FileHandle file = platformOpenForWriting(stateIndexPartialPath, false);
    if (file == kInvalidFile) return;
    SystemErrorCode ignored;
    bool written = platformWriteFile(file, recordBytes, indexLength, &ignored);
    if (!platformCloseWrittenFile(file, &ignored) || !written ||
        !platformReplaceFile(stateIndexPartialPath, stateIndexPath, &ignored)) {
        platformRemoveFile(stateIndexPartialPath);
    }
}
