// block_writer.h - writes an attached data block from the files of a tree.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "pack/input/tree.h"

namespace pack {

// Decoding speed depends on the window far more than on the level: levels 3
// to 15 decode alike, and 9 makes blocks about a quarter smaller than 3 while
// packing in seconds. Higher levels pack for minutes for little more.
constexpr int kDefaultCompressionLevel = 9;
constexpr int kMinCompressionLevel = 1;
constexpr int kMaxCompressionLevel = 22;
// The smallest window a frame header can describe (ZSTD_WINDOWLOG_MIN).
constexpr unsigned kMinWindowLog = 10;
constexpr uint64_t kDefaultMemoryBudget = uint64_t{1} << 30;

struct BlockSettings {
    int level = kDefaultCompressionLevel;
    unsigned threads = 0;  // 0: one worker per hardware thread
    // The most memory compression may take, in bytes; 0: the lesser of half
    // of os::availableMemory() and kDefaultMemoryBudget. Fewer workers are
    // started when the window and level would need more.
    uint64_t memoryBudget = 0;
    // When not 0: the most bytes of entry stream the block may carry, checked
    // before anything is compressed; streamLimitTarget names what sets it.
    uint64_t streamLimit = 0;
    std::string streamLimitTarget;
    // When set: sees every byte of the block as it is written, in order (the
    // launcher's identity is hashed while the workers compress).
    std::function<void(const void*, size_t)> onOutput;
};

struct BlockSummary {
    uint64_t entries = 0;
    uint64_t streamSize = 0;  // decoded entry stream, end marker included
    uint64_t frameSize = 0;   // L
    uint64_t blockSize = 0;   // 3 + L + P + 8
    unsigned windowLog = 0;
    uint64_t dataBytes = 0;   // the files' contents
    // Compression workers asked for and started: fewer when the memory
    // budget (in bytes) holds no more.
    unsigned threadsWanted = 0, threads = 0;
    uint64_t memoryBudget = 0;
    bool threadsReduced() const { return threads < threadsWanted; }
    // ", 4 of 15 threads to stay within the memory budget of 1024 MiB" or "".
    std::string threadsNote() const;
};

struct PackRequest {
    std::string input;
    std::string mainRelative;
    TreeOptions tree;
    BlockSettings block;
    // The files being written (the launcher around the block, its
    // temporary): left out of the payload, and never the main program.
    std::vector<std::string> otherOutputs;
};

// The smallest window (as log2) that holds an entry stream of this size,
// within [kMinWindowLog, kMaxWindowLog].
unsigned windowLogFor(uint64_t streamSize);

// The memory the compressor takes with this many workers, in bytes, at most.
uint64_t compressionMemory(int level, unsigned windowLog, uint64_t streamSize, unsigned workers);

// Streams the files through the compressor into fd from its current position
// on (the block's offsets inside are its own, from its first byte). Throws Error when a file cannot be read or changes while
// it is read, or when the output cannot be written.
BlockSummary writeBlock(const std::vector<SourceFile>& files, int fd, const std::string& outputName,
                        const BlockSettings& settings);

// Walks the input and writes its block into fd from offset on, fd being the
// file of some output: every path in request.otherOutputs is left out of the
// payload and must not be the main program. Returns what was written.
BlockSummary packTreeInto(const PackRequest& request, int fd, uint64_t offset, const std::string& outputName);

// Walks the input, writes the block to output (under a temporary name until
// it is complete; the output itself is left out of the payload) and returns
// what was written.
BlockSummary packDirectory(const PackRequest& request, const std::string& output);

}  // namespace pack
