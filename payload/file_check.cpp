// file_check.cpp - a file's content checked in full; a large file is split into ranges whose CRC-32s are combined.
//
// Checking by content is reading: one thread reads and checksums a few GB/s
// from the page cache, so a file of hundreds of MB (a runtime, a model) would
// hold a start back by itself. Its ranges are read by several threads at
// once, each with its own buffer, and the CRC-32s put together.
#include "payload/file_check.h"

#include <stdlib.h>
#include <string.h>

#include <thread>  // hardware_concurrency only

#include "payload/crc32.h"
#include "platform/metadata.h"

namespace {

constexpr uint64_t kSplitAbove = 8u << 20;
constexpr uint64_t kLeastRange = 4u << 20;
constexpr unsigned kMaxRanges = 8;
constexpr size_t kRangeScratchSize = 256 * 1024;

struct RangeRead {
    FileHandle file;
    uint64_t start;
    uint64_t length;
    uint8_t* scratch;
    size_t scratchSize;
    uint32_t crc;
    bool complete;
    uint8_t leadingBytes[4];
    size_t leadingSize;
};

void readRange(RangeRead& range) {
    range.crc = 0;
    range.complete = false;
    for (uint64_t done = 0; done < range.length;) {
        size_t want = range.length - done < range.scratchSize ? (size_t)(range.length - done) : range.scratchSize;
        size_t got = 0;
        if (!platformReadFileAt(range.file, range.scratch, want, range.start + done, &got) || got != want) return;
        if (done == 0) {
            range.leadingSize = got < sizeof range.leadingBytes ? got : sizeof range.leadingBytes;
            memcpy(range.leadingBytes, range.scratch, range.leadingSize);
        }
        range.crc = updateCrc32(range.crc, range.scratch, got);
        done += got;
    }
    range.complete = true;
}

void readRangeOnHelper(void* context) {
    RangeRead& range = *static_cast<RangeRead*>(context);
    range.scratch = static_cast<uint8_t*>(malloc(kRangeScratchSize));
    range.scratchSize = kRangeScratchSize;
    if (range.scratch == nullptr) {
        range.complete = false;
        return;
    }
    readRange(range);
    free(range.scratch);
}

unsigned rangeCount(uint64_t size) {
    if (size <= kSplitAbove) return 1;
    unsigned threads = std::thread::hardware_concurrency();
    if (threads < 1) threads = 1;
    if (threads > kMaxRanges) threads = kMaxRanges;
    uint64_t byLength = size / kLeastRange;
    return byLength < threads ? (unsigned)byLength : threads;
}

// The whole file in count ranges, the first on this thread; a helper that
// cannot be started leaves its range to this thread.
bool readRanges(FileHandle file, uint64_t size, uint8_t* scratch, size_t scratchSize, ContentCheck* check) {
    unsigned count = rangeCount(size);
    RangeRead ranges[kMaxRanges];
    ThreadHandle helpers[kMaxRanges];
    uint64_t share = (size / count + 0xFFFF) & ~(uint64_t)0xFFFF;
    for (unsigned i = 0; i < count; ++i) {
        uint64_t start = share * i < size ? share * i : size;
        uint64_t end = start + share < size && i + 1 < count ? start + share : size;
        ranges[i] = RangeRead{file, start, end - start, scratch, scratchSize, 0, false, {}, 0};
        helpers[i] = kNoThread;
        if (i > 0 && !platformStartThread(readRangeOnHelper, &ranges[i], &helpers[i])) helpers[i] = kNoThread;
    }
    readRange(ranges[0]);
    bool complete = ranges[0].complete;
    uint32_t crc = ranges[0].crc;
    for (unsigned i = 1; i < count; ++i) {
        if (helpers[i] != kNoThread) {
            platformJoinThread(helpers[i]);
        } else {
            ranges[i].scratch = scratch;
            readRange(ranges[i]);
        }
        complete = complete && ranges[i].complete;
        crc = combineCrc32(crc, ranges[i].crc, ranges[i].length);
    }
    check->crc = crc;
    check->size = size;
    memcpy(check->leadingBytes, ranges[0].leadingBytes, ranges[0].leadingSize);
    check->leadingSize = ranges[0].leadingSize;
    return complete;
}

void addPiece(void* context, const uint8_t* data, size_t size) {
    ContentCheck* check = static_cast<ContentCheck*>(context);
    size_t take = sizeof check->leadingBytes - check->leadingSize;
    if (take > size) take = size;
    memcpy(check->leadingBytes + check->leadingSize, data, take);
    check->leadingSize += take;
    check->crc = updateCrc32(check->crc, data, size);
    check->size += size;
}

}  // namespace

bool checkFileContent(const PathChar* path, uint8_t* scratch, size_t scratchSize, ContentCheck* check) {
    *check = ContentCheck{};
    check->seen.momentNs = platformFileClockNow();
    FileMetadata before;
    if (!platformChecksByRanges()) {
        if (!platformScanFileWithMetadata(path, scratch, scratchSize, addPiece, check, &check->runnable, &before,
                                          &check->seen.metadata)) {
            return false;
        }
        check->seen.consistent = sameFileMetadata(before, check->seen.metadata);
        return true;
    }
    FileHandle file = platformOpenForChecking(path, &before, &check->runnable);
    if (file == kInvalidFile) return false;
    bool complete = readRanges(file, before.size, scratch, scratchSize, check) &&
                    platformMetadataOfOpenFile(file, &check->seen.metadata);
    platformCloseReadFile(file);
    // A file that changed while it was read is not the one whose bytes were read.
    check->seen.consistent = complete && sameFileMetadata(before, check->seen.metadata);
    return complete && check->seen.consistent;
}
