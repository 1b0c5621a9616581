// output.cpp - streams a launcher image to its file, with the PE checksum computed on the way.
#include "pack/image/output.h"


#include <vector>

#include "pack/support/errors.h"
#include "pack/input/files.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack::image {

uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void ImageOutput::sum(const uint8_t* data, uint64_t size) {
    // The image's checksum: 16-bit little-endian words added with the carry
    // folded back at every step, the checksum field counted as zero.
    uint64_t position = written_;
    for (uint64_t i = 0; i < size; ++i, ++position) {
        uint8_t byte = (position >= checksumField_ && position < checksumField_ + 4) ? 0 : data[i];
        if (pendingByte_ < 0) {
            pendingByte_ = byte;
            continue;
        }
        sum_ += static_cast<uint32_t>(pendingByte_) | (static_cast<uint32_t>(byte) << 8);
        sum_ = 0xFFFF & (sum_ + (sum_ >> 16));
        pendingByte_ = -1;
    }
}

void ImageOutput::write(const void* data, uint64_t size) {
    if (peChecksum_) sum(static_cast<const uint8_t*>(data), size);
    writeAll(fd_, data, size, "the launcher");
    written_ += size;
}

void ImageOutput::zeros(uint64_t count) {
    std::vector<uint8_t> zero(static_cast<size_t>(std::min<uint64_t>(count, 1u << 16)));
    while (count > 0) {
        uint64_t now = std::min<uint64_t>(count, zero.size());
        write(zero.data(), now);
        count -= now;
    }
}

void ImageOutput::copyBlock(const BlockSource& block) {
    FileDescriptor in(os::openForReading(block.path));
    if (!in.valid()) throwSystemError("cannot open " + printable(block.path));
    std::vector<uint8_t> chunk(1u << 20);
    uint64_t left = block.length;
    while (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        size_t got = readFull(in.get(), chunk.data(), want, printable(block.path));
        if (got != want) throw Error(printable(block.path) + " changed while it was read");
        write(chunk.data(), got);
        left -= got;
    }
}

uint32_t ImageOutput::checksum() const {
    uint32_t total = sum_;
    if (pendingByte_ >= 0) {
        total += static_cast<uint32_t>(pendingByte_);
        total = 0xFFFF & (total + (total >> 16));
    }
    total = 0xFFFF & (total + (total >> 16));
    return total + static_cast<uint32_t>(written_);
}

}  // namespace pack::image
