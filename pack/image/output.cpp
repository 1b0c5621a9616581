// output.cpp - writes a launcher's pieces at their offsets; the PE checksum of pieces given in any order.
#include "pack/image/output.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "pack/support/errors.h"
#include "pack/support/progress.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack::image {

uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void writeAtOffset(int fd, uint64_t offset, const void* data, uint64_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        size_t now = static_cast<size_t>(std::min<uint64_t>(size, 1u << 30));
        if (!os::writeAt(fd, bytes, now, offset)) throwSystemError("cannot write the launcher");
        bytes += now;
        offset += now;
        size -= now;
    }
}

void writeAtOffset(int fd, uint64_t offset, const std::string& bytes) {
    writeAtOffset(fd, offset, bytes.data(), bytes.size());
}

void copyBytesInto(const uint8_t* data, uint64_t length, int fd, uint64_t offset,
                   const std::function<void(const void*, size_t)>& see) {
    Progress progress("copying the block", length);
    constexpr uint64_t kPiece = 1u << 20;
    for (uint64_t done = 0; done < length;) {
        size_t piece = static_cast<size_t>(std::min(length - done, kPiece));
        writeAtOffset(fd, offset + done, data + done, piece);
        see(data + done, piece);
        progress.update(done += piece);
    }
}

void PeChecksum::add(uint64_t offset, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (size > 0 && offset % 2 == 1) {
        sum_ += uint64_t{bytes[0]} << 8;  // the high half of its word
        ++bytes;
        --size;
    }
    uint64_t sum = 0;
    size_t words = size / 2;
    for (size_t i = 0; i < words; ++i) sum += bytes[2 * i] | uint32_t{bytes[2 * i + 1]} << 8;
    if (size % 2 == 1) sum += bytes[size - 1];  // the low half of its word
    sum_ += sum;
}

uint32_t PeChecksum::value(uint64_t fileSize) const {
    // Folding once at the end gives what folding after every word gives: both
    // are the sum modulo 0xFFFF, zero only when every word is.
    uint64_t folded = sum_;
    while (folded > 0xFFFF) folded = (folded & 0xFFFF) + (folded >> 16);
    return static_cast<uint32_t>(folded + fileSize);
}

}  // namespace pack::image
