// inspect.cpp - the list and verify commands.
#include "pack/inspect.h"

#include <zlib.h>

#include <unordered_set>

#include "pack/block_reader.h"
#include "pack/errors.h"
#include "pack/text.h"

namespace pack {

namespace {
// 128 KiB: longer entries pass through the buffer in several rounds, so its size does not depend
// on theirs.
constexpr size_t kDataChunk = 1u << 17;

// Zero-padded to eight digits, so 0x1a2b gives "00001a2b"; eight digits and the terminator fit the
// buffer.
std::string hex32(uint32_t value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}
}  // namespace

VerifyResult verifyBlockFile(const std::string& path, EntryNameRules extraRules) {
    VerifyResult result;
    // An Error thrown in here ends the decoding but not the call: it becomes the last problem,
    // after those already found, and the counts cover only the entries finished before it.
    try {
        MappedFile file(path);
        BlockLocation block = locateBlock(file.data(), file.size(), path);
        if (!block.paddingIsZero) result.problems.push_back("the padding after the frame is not zero");
        EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, extraRules);
        std::unordered_set<std::u16string> seen;
        std::vector<uint8_t> chunk(kDataChunk);
        EntryHeader entry;
        while (reader.next(entry)) {
            // With a null buffer zlib's crc32 returns its starting value, which is also the result
            // for an entry without data.
            uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
            while (size_t got = reader.readData(chunk.data(), chunk.size())) {
                crc = static_cast<uint32_t>(crc32(crc, chunk.data(), static_cast<uInt>(got)));
            }
            std::string name = printableEntryName(entry.name);
            // The header holds the CRC in its stored form, so the computed one is converted before
            // comparing.
            if (entry.checksum != storedChecksumFromCrc(crc)) {
                result.problems.push_back("checksum mismatch in " + name + ": stored " + hex32(entry.checksum) +
                                          ", data gives " + hex32(storedChecksumFromCrc(crc)));
            }
            // Names are compared unit by unit, so two that differ only in letter case count as
            // distinct here.
            if (!seen.insert(entry.name).second) {
                result.warnings.push_back(name + " occurs more than once; the later entry wins when unpacked");
            }
            ++result.entries;
            result.bytes += entry.size;
        }
        reader.expectEnd();
    } catch (const Error& error) {
        result.problems.push_back(error.what());
    }
    return result;
}

void listBlockFile(const std::string& path, FILE* out) {
    MappedFile file(path);
    BlockLocation block = locateBlock(file.data(), file.size(), path);
    EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, kPosixNameRules);
    std::vector<uint8_t> chunk(kDataChunk);
    EntryHeader entry;
    uint64_t entries = 0, bytes = 0;
    while (reader.next(entry)) {
        // The data must be decoded to reach the next entry; nothing is checked here.
        while (reader.readData(chunk.data(), chunk.size()) != 0) {
        }
        // Printed once the data is decoded, so an entry whose data fails gets no line. Sizes
        // beyond 12 digits widen the column and are not cut.
        fprintf(out, "%12llu  %08x  %s\n", static_cast<unsigned long long>(entry.size), entry.checksum,
                printableEntryName(entry.name).c_str());
        ++entries;
        bytes += entry.size;
    }
    fprintf(out, "total: %llu entries, %llu bytes, compressed %llu bytes, window %llu bytes\n",
            static_cast<unsigned long long>(entries), static_cast<unsigned long long>(bytes),
            static_cast<unsigned long long>(block.frameSize), static_cast<unsigned long long>(block.windowSize));
}

}  // namespace pack
