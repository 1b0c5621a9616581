// output.h - writing a launcher image at explicit offsets, the PE checksum summed from its pieces in any order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace pack::image {

// Writes size bytes at offset of the launcher's file; throws Error when it cannot.
void writeAtOffset(int fd, uint64_t offset, const void* data, uint64_t size);
void writeAtOffset(int fd, uint64_t offset, const std::string& bytes);

// Copies length bytes from data to fd from offset on, handing each piece to
// see as well.
void copyBytesInto(const uint8_t* data, uint64_t length, int fd, uint64_t offset,
                   const std::function<void(const void*, size_t)>& see);

// The PE image checksum: the file's 16-bit little-endian words added with
// the carry folded back, plus the file's size. Each byte counts by the
// parity of its offset alone, so the pieces of a file may be added in any
// order; what is never added (zeros, the checksum field) counts as zero.
class PeChecksum {
public:
    void add(uint64_t offset, const void* data, size_t size);
    uint32_t value(uint64_t fileSize) const;

private:
    uint64_t sum_ = 0;  // the words, unfolded: a 4 GiB image stays far below 2^64
};

uint64_t alignUp(uint64_t value, uint64_t alignment);

}  // namespace pack::image
