// block_reader.h - finds an attached data block inside a file and decodes its entries.
//
// Everything here treats its input as hostile: every length is checked
// against what is there, memory stays bounded (the decoder's window is capped
// at 2^27 bytes, names at 1023 units, data is handed out in pieces), and every
// fault is an Error with a clear message, never a crash or an endless loop.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "format/entry_stream.h"
#include "format/names.h"
#include "pack/support/mapped_file.h"

struct ZSTD_DCtx_s;

namespace pack {

struct BlockLocation {
    uint64_t offset = 0;     // of the header within the file
    uint64_t frameSize = 0;  // L
    uint64_t padding = 0;    // P
    uint64_t blockSize = 0;  // 3 + L + P + 8
    uint64_t windowSize = 0;
    bool paddingIsZero = true;
};

// The block a launcher would run, or the block a file is: a bare block
// (header at offset 0, the length field at the file's end); in a launcher,
// the block exactly where the launcher takes it from (findLauncherBlock);
// in any other file, the one place where "QEV" and the zstd magic start a
// complete frame followed by the padding and a length field equal to
// 3 + L + P. Throws Error (naming fileName) when there is none, when that
// place does not hold a sound block, or when there are several candidates
// and nothing says which one counts.
BlockLocation locateBlock(const uint8_t* data, size_t size, const std::string& fileName);

// data as a bare block and nothing else; throws Error otherwise, with a
// hint when it is a launcher. what names the option ("--attached-data").
BlockLocation locateBareBlock(const uint8_t* data, size_t size, const std::string& fileName,
                              const std::string& what);

struct EntryHeader {
    uint64_t index = 0;  // 0 for the first entry
    std::u16string name;
    uint64_t size = 0;
    uint32_t checksum = 0;
};

// Decodes the entry stream of one frame, entry by entry.
class EntryReader {
public:
    // frame points at the zstd magic; extraRules names rules checked on top of
    // kPosixNameRules (pass kPosixNameRules for none); posixToo false checks
    // extraRules alone (what a Windows launcher unpacks).
    EntryReader(const uint8_t* frame, size_t frameSize, EntryNameRules extraRules, bool posixToo = true);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Reads the next entry's name, size and checksum; false at the end
    // marker. The previous entry's data must have been consumed.
    bool next(EntryHeader& entry);
    // Up to capacity bytes of the current entry's data; 0 once it is all read.
    size_t readData(uint8_t* buffer, size_t capacity);
    // After next() gave false: throws unless the frame ends right after the
    // end marker.
    void expectEnd();
    // Bytes of the frame decoded so far.
    uint64_t consumed() const { return inputPosition_; }

private:
    static bool refillStream(EntryStream& stream);
    bool refill();
    // Throws the Error of a stream that gave out inside what.
    [[noreturn]] void failInside(const std::string& what) const;
    std::string where() const;

    std::unique_ptr<ZSTD_DCtx_s, size_t (*)(ZSTD_DCtx_s*)> context_;
    const uint8_t* frame_;
    size_t frameSize_;
    size_t inputPosition_ = 0;
    std::vector<uint8_t> output_;
    // Over output_: what the last decoder call produced, and how much of it is taken.
    EntryStream stream_ = {nullptr, 0, 0, refillStream, this};
    bool outputFilled_ = false;
    std::string decodeFailure_;  // why the frame could not be decoded, once it could not
    size_t lastResult_ = 1;
    EntryNameRules extraRules_;
    bool posixToo_;
    uint64_t nextIndex_ = 0;
    uint64_t dataLeft_ = 0;
};

}  // namespace pack
