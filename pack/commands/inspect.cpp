// inspect.cpp - the list and verify commands.
#include "pack/commands/inspect.h"

#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "pack/support/errors.h"
#include "pack/image/launcher_image.h"
#include "pack/support/progress.h"
#include "pack/block/sha256.h"
#include "pack/support/text.h"
#include "pack/input/tree.h"

namespace pack {

namespace {
constexpr size_t kDataChunk = 1u << 17;

std::string hex32(uint32_t value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

std::string mainFormatProblem(const std::vector<uint8_t>& head, Target target) {
    if (head.empty()) return "the main program (the first entry) is empty, which no system can start";
    bool pe = isPeImage(head.data(), head.size());
    if (target == Target::Windows && !pe) return "the main program (the first entry) is not a Windows program (a PE image)";
    if (!isWindows(target) && pe) return "the main program (the first entry) is a Windows program (a PE image)";
    return "";
}

// Decodes everything, recording what does not hold in result.
void checkEntries(const MappedFile& file, VerifyResult& result, Target target) {
    EntryReader reader(file.data() + result.block.offset + kAttachedDataHeaderSize, result.block.frameSize,
                       nameRulesOf(target));
    Progress progress("verifying", result.block.frameSize);
    std::unordered_set<std::u16string> seen;
    std::vector<std::u16string> names;
    std::vector<uint8_t> chunk(kDataChunk), head;
    EntryHeader entry;
    while (reader.next(entry)) {
        uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
        while (size_t got = reader.readData(chunk.data(), chunk.size())) {
            crc = static_cast<uint32_t>(crc32(crc, chunk.data(), static_cast<uInt>(got)));
            if (entry.index == 0 && head.size() < kImageHeadBytes) {
                head.insert(head.end(), chunk.begin(), chunk.begin() + std::min(got, kImageHeadBytes - head.size()));
            }
            progress.update(reader.consumed());
        }
        std::string name = printableEntryName(entry.name);
        if (entry.checksum != storedChecksumFromCrc(crc)) {
            result.problems.push_back("checksum mismatch in " + name + ": stored " + hex32(entry.checksum) +
                                      ", data gives " + hex32(storedChecksumFromCrc(crc)));
        }
        if (!seen.insert(entry.name).second) {
            result.warnings.push_back(name + " occurs more than once; the later entry wins when unpacked");
        } else {
            names.push_back(entry.name);
        }
        ++result.entries;
        result.bytes += entry.size;
    }
    reader.expectEnd();
    if (result.entries > 0) {
        std::string problem = mainFormatProblem(head, target);
        if (!problem.empty()) result.problems.push_back(problem);
    }
    if (target == Target::Windows) refuseCaseDuplicates(names);
}

}  // namespace

std::string blockDigestHex(const uint8_t* data, const BlockLocation& block) {
    Sha256 hash;
    hash.update(data + block.offset, block.blockSize);
    std::string hex;
    char digits[3];
    for (uint8_t byte : hash.finish()) {
        snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

VerifyResult verifyBlockFile(const std::string& path, Target target, bool bareOnly) {
    VerifyResult result;
    try {
        MappedFile file(path);
        result.block = bareOnly ? locateBareBlock(file.data(), file.size(), path, "--attached-data")
                                : locateBlock(file.data(), file.size(), path);
        result.located = true;
        result.sha256 = blockDigestHex(file.data(), result.block);
        if (!result.block.paddingIsZero) result.problems.push_back("the padding after the frame is not zero");
        checkEntries(file, result, target);
    } catch (const Error& error) {
        result.problems.push_back(error.what());
    }
    return result;
}

BlockListing listBlockFile(const std::string& path, const std::function<void(const ListedEntry&)>& onEntry) {
    MappedFile file(path);
    BlockListing listing;
    listing.block = locateBlock(file.data(), file.size(), path);
    listing.sha256 = blockDigestHex(file.data(), listing.block);
    EntryReader reader(file.data() + listing.block.offset + kAttachedDataHeaderSize, listing.block.frameSize,
                       kPosixNameRules);
    Progress progress("reading", listing.block.frameSize);
    std::vector<uint8_t> chunk(kDataChunk);
    EntryHeader entry;
    while (reader.next(entry)) {
        // The data must be decoded to reach the next entry; nothing is checked here.
        while (reader.readData(chunk.data(), chunk.size()) != 0) progress.update(reader.consumed());
        listing.entries.push_back({printableEntryName(entry.name), entry.size, entry.checksum});
        if (onEntry) onEntry(listing.entries.back());
        listing.bytes += entry.size;
    }
    return listing;
}

std::string firstEntryName(const std::string& path) {
    MappedFile file(path);
    BlockLocation block = locateBareBlock(file.data(), file.size(), path, "--attached-data");
    EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, kPosixNameRules);
    EntryHeader entry;
    if (!reader.next(entry)) throw Error("attached data " + printable(path) + " holds no program (no entries)");
    return printableEntryName(entry.name);
}

Target targetOfFile(const std::string& path) {
    MappedFile file(path);
    return isPeImage(file.data(), file.size()) ? Target::Windows : Target::Linux;
}

}  // namespace pack
