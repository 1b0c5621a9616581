// output.h - writing a launcher image: bytes in memory, then the block copied from its file.
#pragma once

#include <stdint.h>

#include <string>

#include "pack/image/image.h"

namespace pack::image {

// Writes to a descriptor in order, counting the bytes; a PE checksum can
// follow everything written (the checksum field itself counted as zero).
class ImageOutput {
public:
    ImageOutput(int fd, bool peChecksum, uint64_t checksumFieldOffset = 0)
        : fd_(fd), peChecksum_(peChecksum), checksumField_(checksumFieldOffset) {}

    void write(const void* data, uint64_t size);
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    void zeros(uint64_t count);
    // Copies the block's bytes; throws Error when its file holds other than block.length bytes.
    void copyBlock(const BlockSource& block);
    uint64_t written() const { return written_; }
    // The PE checksum of everything written.
    uint32_t checksum() const;

private:
    void sum(const uint8_t* data, uint64_t size);

    int fd_;
    bool peChecksum_;
    uint64_t checksumField_;
    uint64_t written_ = 0;
    uint32_t sum_ = 0;
    int pendingByte_ = -1;
};

uint64_t alignUp(uint64_t value, uint64_t alignment);

}  // namespace pack::image
