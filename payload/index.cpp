// index.cpp - the record of a verified tree beside the target directory, and the start that checks it instead of decoding.
//
// Layout of <targetDirectory>.index, all integers little-endian:
//   "QEVI" | u32 version | 32-byte block identity | u32 record count |
//   u32 the record that names the child |
//   records: u16 name units | u8 flags (0) | name (UTF-16LE) | u64 size | u32 checksum
//   u32 CRC-32 of everything before it (0 given as 1)
// A record stands for the final state of a name: where a name occurs twice the
// later entry is recorded (names compared as the file system compares them,
// so on Windows without case). The child is the first entry's name, whichever
// record now holds it. The whole file is read into one bounded buffer and
// taken only when every field checks out: a truncated or damaged index counts
// as missing.
#include "payload/index.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <thread>  // hardware_concurrency only

#include "core/run_state.h"
#include "core/build_constants.h"
#include "payload/crc32.h"
#include "payload/entry_file.h"
#include "payload/format.h"
#include "platform/text.h"
#include "spec/spec.h"

namespace {

constexpr uint8_t kIndexMagic[4] = {'Q', 'E', 'V', 'I'};
constexpr uint32_t kIndexVersion = 1;
constexpr size_t kIndexHeaderSize = 4 + 4 + kBlockIdentitySize + 4 + 4;
constexpr size_t kRecordFixedSize = 2 + 1 + 8 + 4;
constexpr size_t kIndexTrailerSize = 4;
constexpr uint8_t kSupersededRecord = 0x80;

// Bounds of what is recorded; a larger payload simply keeps no index.
constexpr size_t kIndexCapacity = 4u << 20;
constexpr uint32_t kIndexRecordCapacity = 65536;
constexpr uint32_t kNameTableSize = 2 * kIndexRecordCapacity;  // a power of two

constexpr unsigned kMaxCheckers = 8;
// A thread of its own costs about what checking this much does.
constexpr uint32_t kRecordsPerChecker = 64;
constexpr uint64_t kBytesPerChecker = 4u << 20;
constexpr size_t kCheckScratchSize = 256 * 1024;

struct Checker {
    WidePath path;
    uint8_t scratch[kCheckScratchSize];
};

// The working storage, from the heap when first needed and kept: a start
// touches only the pages it uses, and zero-filled arrays of this size would
// sit in full in the Windows executable's data.
struct IndexStorage {
    uint8_t bytes[kIndexCapacity];
    uint32_t recordOffsets[kIndexRecordCapacity];
    uint32_t nameTable[kNameTableSize];  // record number + 1 by name hash, 0 for a free slot
    Checker checkers[kMaxCheckers];
};
IndexStorage* storage;
uint8_t* indexBytes;
uint32_t* recordOffsets;
uint32_t* nameTable;
Checker* checkers;

size_t indexLength;
uint32_t recordCount;
uint32_t nameTableMask;
bool recording;

std::atomic<uint32_t> nextRecord;
std::atomic<bool> mismatchFound;

void putLittleEndian(uint8_t* bytes, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[i] = (uint8_t)(value >> (8 * i));
}

uint16_t readLittleEndian16(const uint8_t* bytes) { return (uint16_t)(bytes[0] | bytes[1] << 8); }

bool haveStorage() {
    if (storage == nullptr) storage = static_cast<IndexStorage*>(malloc(sizeof(IndexStorage)));
    if (storage == nullptr) return false;
    indexBytes = storage->bytes;
    recordOffsets = storage->recordOffsets;
    nameTable = storage->nameTable;
    checkers = storage->checkers;
    return true;
}

bool hasIdentity() {
    for (size_t i = 0; i < kBlockIdentitySize; ++i) {
        if (talvirBuildBlockIdentity[i] != 0) return true;
    }
    return false;
}


// ---- Records ----------------------------------------------------------------------

uint16_t recordNameUnits(uint32_t record) { return readLittleEndian16(indexBytes + recordOffsets[record]); }
const uint8_t* recordName(uint32_t record) { return indexBytes + recordOffsets[record] + 3; }
uint8_t recordFlags(uint32_t record) { return indexBytes[recordOffsets[record] + 2]; }
const uint8_t* recordFields(uint32_t record) { return recordName(record) + 2 * recordNameUnits(record); }
uint64_t recordSize(uint32_t record) { return readLittleEndian64(recordFields(record)); }
uint32_t recordChecksum(uint32_t record) { return readLittleEndian32(recordFields(record) + 8); }
size_t recordLength(uint32_t record) { return kRecordFixedSize + 2 * (size_t)recordNameUnits(record); }

// The record's target path, as extractEntry composes it; false when it does not fit.
bool composeRecordPath(uint32_t record, PathChar* path) {
    uint16_t name[kEntryNameCapacity];
    uint16_t units = recordNameUnits(record);
    for (uint16_t i = 0; i < units; ++i) name[i] = readLittleEndian16(recordName(record) + 2 * i);
    name[units] = 0;
    // Room for the directory and the longest name at three units a name unit,
    // so that an overlong path is refused here, never cut.
    constexpr size_t kRoom = kWidePathCapacity + 4 * kEntryNameCapacity;
    PathChar composed[kRoom];
    composed[0] = 0;
    appendWideString(composed, targetDirectory, kRoom);
    if (!endsWithSeparator(composed)) {
        PathChar separator[2] = {kPathSeparator, 0};
        appendWideString(composed, separator, kRoom);
    }
    if (!appendEntryName(composed, name, kRoom)) return false;
    size_t length = textLength(composed);
    if (length + 1 > kWidePathCapacity) return false;
    memcpy(path, composed, (length + 1) * sizeof(PathChar));
    return true;
}

// The record's name as the file system compares names (platformFoldNameCase):
// on Windows "README.TXT" and "readme.txt" are one file, so one record.
uint16_t foldedName(uint32_t record, uint16_t* folded) {
    uint16_t name[kEntryNameCapacity];
    uint16_t units = recordNameUnits(record);
    for (uint16_t i = 0; i < units; ++i) name[i] = readLittleEndian16(recordName(record) + 2 * i);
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
    if (recordNameUnits(a) != recordNameUnits(b)) return false;
    uint16_t foldedA[kEntryNameCapacity];
    uint16_t foldedB[kEntryNameCapacity];
    uint16_t units = foldedName(a, foldedA);
    foldedName(b, foldedB);
    return memcmp(foldedA, foldedB, 2 * (size_t)units) == 0;
}

// The slot of the record's name in nameTable (taken or free).
uint32_t nameSlot(uint32_t record) {
    uint32_t slot = hashName(record) & nameTableMask;
    while (nameTable[slot] != 0 && !sameName(nameTable[slot] - 1, record)) slot = (slot + 1) & nameTableMask;
    return slot;
}

// ---- Reading and checking --------------------------------------------------------

struct IndexReader {
    size_t length;
    bool overflow;
};

void copyIndexPiece(void* context, const uint8_t* data, size_t size) {
    IndexReader* reader = static_cast<IndexReader*>(context);
    if (reader->overflow || size > kIndexCapacity - reader->length) {
        reader->overflow = true;
        return;
    }
    memcpy(indexBytes + reader->length, data, size);
    reader->length += size;
}

bool readIndexFile(const PathChar* path) {
    IndexReader reader = {0, false};
    if (!platformScanFile(path, checkers[0].scratch, kCheckScratchSize, copyIndexPiece, &reader)) {
        return false;
    }
    indexLength = reader.length;
    return !reader.overflow;
}

// Takes the index apart into recordOffsets; false unless every field holds.
// With anyBlock the index may be of another block (an old tree's).
bool parseIndex(uint32_t* childRecord, bool anyBlock = false) {
    if (indexLength < kIndexHeaderSize + kIndexTrailerSize) return false;
    size_t body = indexLength - kIndexTrailerSize;
    if (storedChecksumFromCrc(updateCrc32(0, indexBytes, body)) != readLittleEndian32(indexBytes + body)) return false;
    if (memcmp(indexBytes, kIndexMagic, 4) != 0 || readLittleEndian32(indexBytes + 4) != kIndexVersion) return false;
    if (!anyBlock && memcmp(indexBytes + 8, talvirBuildBlockIdentity, kBlockIdentitySize) != 0) return false;
    uint32_t count = readLittleEndian32(indexBytes + 8 + kBlockIdentitySize);
    *childRecord = readLittleEndian32(indexBytes + 12 + kBlockIdentitySize);
    if (count == 0 || count > kIndexRecordCapacity || *childRecord >= count) return false;
    EntryNameRules rules = kPlatformIsWindows ? kWindowsNameRules : kPosixNameRules;
    size_t offset = kIndexHeaderSize;
    for (uint32_t record = 0; record < count; ++record) {
        if (body - offset < kRecordFixedSize) return false;
        recordOffsets[record] = (uint32_t)offset;
        uint16_t units = recordNameUnits(record);
        if (units == 0 || units > kMaxEntryNameUnits || body - offset < recordLength(record)) return false;
        if (recordFlags(record) != 0) return false;
        // The name rules of the entry stream, and no zero unit inside.
        uint16_t name[kEntryNameCapacity];
        for (uint16_t i = 0; i < units; ++i) {
            name[i] = readLittleEndian16(recordName(record) + 2 * i);
            if (name[i] == 0) return false;
        }
        if (!isAcceptableEntryName(name, units, rules)) return false;
        offset += recordLength(record);
    }
    recordCount = count;
    return offset == body;
}

struct FileCheck {
    uint32_t crc;
    uint64_t size;
    uint8_t leadingBytes[4];
};

void addToCheck(void* context, const uint8_t* data, size_t size) {
    FileCheck* check = static_cast<FileCheck*>(context);
    for (size_t i = 0; check->size + i < sizeof check->leadingBytes && i < size; ++i) {
        check->leadingBytes[check->size + i] = data[i];
    }
    check->crc = updateCrc32(check->crc, data, size);
    check->size += size;
}

uint32_t childRecordNumber;

// The file of a non-empty record holds exactly what the entry held, with the
// mode it needs (the program, scripts and programs runnable).
bool recordFileMatches(uint32_t record, Checker& checker) {
    if (!composeRecordPath(record, checker.path)) return false;
    FileCheck check = {0, 0, {}};
    bool runnable = false;
    if (!platformScanFile(checker.path, checker.scratch, kCheckScratchSize, addToCheck, &check, &runnable)) {
        return false;
    }
    uint32_t stored = recordChecksum(record);
    size_t leading = check.size < sizeof check.leadingBytes ? (size_t)check.size : sizeof check.leadingBytes;
    return check.size == recordSize(record) && stored != kNoChecksum && storedChecksumFromCrc(check.crc) == stored &&
           platformModeFits(record == childRecordNumber, check.leadingBytes, leading, runnable);
}

// The skip rule of extraction, with the size compared as well: a file that
// differs in size is never the entry's, whatever its checksum.
bool recordHolds(uint32_t record, Checker& checker) {
    if (recordSize(record) != 0) return recordFileMatches(record, checker);
    uint64_t size = 0;
    return composeRecordPath(record, checker.path) && platformGetFileSize(checker.path, &size) && size == 0;
}

void runChecker(void* context) {
    Checker& checker = *static_cast<Checker*>(context);
    while (!mismatchFound.load(std::memory_order_relaxed)) {
        uint32_t record = nextRecord.fetch_add(1, std::memory_order_relaxed);
        if (record >= recordCount) return;
        if (!recordHolds(record, checker)) mismatchFound.store(true);
    }
}

// Checks every record's file, on up to kMaxCheckers threads (one a core, and
// one for each good share of the work): the files are independent, and
// reading them is most of such a start.
bool recordedFilesMatch() {
    uint64_t bytes = 0;
    for (uint32_t record = 0; record < recordCount; ++record) bytes += recordSize(record);
    uint64_t shares = 1 + recordCount / kRecordsPerChecker + bytes / kBytesPerChecker;
    unsigned threads = std::thread::hardware_concurrency();
    if (threads < 1) threads = 1;
    if (threads > kMaxCheckers) threads = kMaxCheckers;
    if (threads > shares) threads = (unsigned)shares;
    nextRecord.store(0);
    mismatchFound.store(false);
    // A helper that cannot be started leaves its share to the others.
    ThreadHandle helpers[kMaxCheckers] = {};
    for (unsigned i = 1; i < threads; ++i) {
        if (!platformStartThread(runChecker, &checkers[i], &helpers[i])) helpers[i] = kNoThread;
    }
    runChecker(&checkers[0]);
    for (unsigned i = 1; i < threads; ++i) platformJoinThread(helpers[i]);
    return !mismatchFound.load();
}

}  // namespace

bool findUnpackedTreeInPlace() {
    if (!hasIdentity() || !haveStorage() || !readIndexFile(stateIndexPath)) return false;
    uint32_t childRecord = 0;
    if (!parseIndex(&childRecord)) return false;
    childRecordNumber = childRecord;
    if (!recordedFilesMatch()) return false;
    static WidePath childPath;
    if (!composeRecordPath(childRecord, childPath)) return false;
    childExecutablePath[0] = 0;
    appendWideString(childExecutablePath, childPath, kWidePathCapacity);
    return true;
}

bool visitIndexedFiles(const PathChar* indexPath, IndexedFileVisitor visit, void* context) {
    uint32_t childRecord = 0;
    if (!haveStorage() || !readIndexFile(indexPath) || !parseIndex(&childRecord, true)) return false;
    for (uint32_t record = 0; record < recordCount; ++record) {
        IndexedFile file = {};
        // The records hold the name as stored: little-endian units, unaligned.
        uint16_t name[kEntryNameCapacity];
        uint16_t units = recordNameUnits(record);
        for (uint16_t i = 0; i < units; ++i) name[i] = readLittleEndian16(recordName(record) + 2 * i);
        file.name = name;
        file.nameUnits = units;
        file.size = recordSize(record);
        file.hasIdentity = false;  // this format records no device, inode or change time
        visit(context, file);
    }
    return true;
}

// ---- Recording --------------------------------------------------------------------

void startUnpackedTreeRecord() {
    recording = hasIdentity() && haveStorage();
    indexLength = kIndexHeaderSize;
    recordCount = 0;
}

void rememberUnpackedEntry(const uint16_t* name, uint64_t size, uint32_t storedChecksum) {
    if (!recording) return;
    size_t units = 0;
    while (name[units] != 0) ++units;
    size_t length = kRecordFixedSize + 2 * units;
    if (recordCount == kIndexRecordCapacity || kIndexCapacity - kIndexTrailerSize - indexLength < length) {
        recording = false;
        return;
    }
    uint8_t* record = indexBytes + indexLength;
    putLittleEndian(record, units, 2);
    record[2] = 0;
    for (size_t i = 0; i < units; ++i) putLittleEndian(record + 3 + 2 * i, name[i], 2);
    putLittleEndian(record + 3 + 2 * units, size, 8);
    putLittleEndian(record + 11 + 2 * units, storedChecksum, 4);
    recordOffsets[recordCount++] = (uint32_t)indexLength;
    indexLength += length;
}

namespace {

// Keeps the last record of each name, in stream order, moved together.
// Returns the new number of the record that names the child.
uint32_t keepFinalRecords() {
    // At most half full, and only the part in use is cleared.
    uint32_t tableSize = 1024;
    while (tableSize < 2 * recordCount) tableSize *= 2;
    nameTableMask = tableSize - 1;
    memset(nameTable, 0, tableSize * sizeof(uint32_t));
    for (uint32_t record = 0; record < recordCount; ++record) {
        uint32_t slot = nameSlot(record);
        if (nameTable[slot] != 0) indexBytes[recordOffsets[nameTable[slot] - 1] + 2] |= kSupersededRecord;
        nameTable[slot] = record + 1;
    }
    uint32_t childRecord = nameTable[nameSlot(0)] - 1;
    // Records only move down, over ones already passed.
    uint32_t kept = 0;
    size_t end = kIndexHeaderSize;
    for (uint32_t record = 0; record < recordCount; ++record) {
        if ((recordFlags(record) & kSupersededRecord) != 0) continue;
        if (record == childRecord) childRecord = kept;
        size_t length = recordLength(record);
        memmove(indexBytes + end, indexBytes + recordOffsets[record], length);
        recordOffsets[kept++] = (uint32_t)end;
        end += length;
    }
    recordCount = kept;
    indexLength = end;
    return childRecord;
}

}  // namespace

void recordUnpackedTree() {
    if (!recording || recordCount == 0) return;
    recording = false;
    uint32_t childRecord = keepFinalRecords();
    memcpy(indexBytes, kIndexMagic, 4);
    putLittleEndian(indexBytes + 4, kIndexVersion, 4);
    memcpy(indexBytes + 8, talvirBuildBlockIdentity, kBlockIdentitySize);
    putLittleEndian(indexBytes + 8 + kBlockIdentitySize, recordCount, 4);
    putLittleEndian(indexBytes + 12 + kBlockIdentitySize, childRecord, 4);
    putLittleEndian(indexBytes + indexLength, storedChecksumFromCrc(updateCrc32(0, indexBytes, indexLength)), 4);
    indexLength += kIndexTrailerSize;

    if (!platformRemoveFile(stateIndexPartialPath)) return;
    FileHandle file = platformOpenForWriting(stateIndexPartialPath, false);
    if (file == kInvalidFile) return;
    SystemErrorCode ignored;
    bool written = platformWriteFile(file, indexBytes, indexLength, &ignored);
    if (!platformCloseWrittenFile(file, &ignored) || !written ||
        !platformReplaceFile(stateIndexPartialPath, stateIndexPath, &ignored)) {
        platformRemoveFile(stateIndexPartialPath);
    }
}
