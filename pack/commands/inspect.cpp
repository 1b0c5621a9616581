// inspect.cpp - the list and verify commands.
#include "pack/commands/inspect.h"

#include <zlib.h>

#include <algorithm>

#include "pack/support/errors.h"
#include "pack/image/launcher_image.h"
#include "pack/support/progress.h"
#include "pack/block/sha256.h"
#include "pack/support/system.h"
#include "pack/support/text.h"
#include "pack/input/tree.h"

namespace pack {

namespace {
// Entries are decoded piece by piece through one buffer of this size (128 KiB), so a large entry
// needs no more memory here than a small one.
constexpr size_t kDataChunk = 1u << 17;

// Pads to eight digits so that two checksums line up: 0x1a2b gives "00001a2b".
std::string hex32(uint32_t value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%08x", value);
    return buffer;
}

// The block's own main program tells a bare block's target: a PE image is
// Windows', anything else Linux's.
std::string mainFormatProblem(const std::vector<uint8_t>& head, std::optional<Target> target) {
    // An empty main is a problem for every target. The two format checks need a known target: with
    // nullopt both conditions are false, so a PE image and a script pass alike.
    if (head.empty()) return "the main program (the first entry) is empty, which no system can start";
    bool pe = isPeImage(head.data(), head.size());
    if (target == Target::Windows && !pe) return "the main program (the first entry) is not a Windows program (a PE image)";
    if (target && !isWindows(*target) && pe) return "the main program (the first entry) is a Windows program (a PE image)";
    return "";
}

// Hashes only the first units of name, so a folder prefix can be hashed without copying it. With
// fold, "Readme" and "README" give the same hash. Surrogates are left as they are, since half a
// pair has no upper case of its own.
uint64_t hashUnits(const std::u16string& name, size_t units, bool fold) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the units, then mixed
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = name[i];
        if (fold && (unit < 0xD800 || unit > 0xDFFF)) unit = os::upperCase(unit);
        hash = (hash ^ unit) * 1099511628211ull;
    }
    // Mixes the high bits into the low ones: the table picks a slot from the low bits, and the
    // exact hash keeps only the low 32.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    // Zero marks a free slot in NameHashes, so no key may be zero.
    return hash == 0 ? 1 : hash;
}

// Every name seen, as a 64-bit hash of its (for Windows case-folded) units
// and 32 bits of the hash of its exact units: 12 bytes a name, so a block of
// a million entries is checked in a few MiB. Open addressing, linear probing.
class NameHashes {
public:
    // Adds key; returns false when it was there, with the exact hash it had.
    bool insert(uint64_t key, uint32_t exact, uint32_t& existing) {
        // Keeps the table at most four fifths full, so a probe always meets a free slot and ends.
        // At 1024 slots, 819 keys fit (4095 <= 4096) and the next insert grows it. This must come
        // before the mask is taken, because an empty table would give a mask of all ones.
        if ((count_ + 1) * 5 > keys_.size() * 4) grow();
        size_t mask = keys_.size() - 1;
        for (size_t i = key & mask;; i = (i + 1) & mask) {
            if (keys_[i] == key) {
                existing = exacts_[i];
                return false;
            }
            if (keys_[i] == 0) {
                keys_[i] = key;
                exacts_[i] = exact;
                ++count_;
                return true;
            }
        }
    }

private:
    // Doubles the table, starting at 1024, so the size stays a power of two as the masks require.
    // Each key is placed again because its slot depends on the size. The old keys are distinct, so
    // the probe looks only for a free slot, and count_ does not change.
    void grow() {
        std::vector<uint64_t> keys(std::max<size_t>(1024, keys_.size() * 2), 0);
        std::vector<uint32_t> exacts(keys.size(), 0);
        size_t mask = keys.size() - 1;
        for (size_t j = 0; j < keys_.size(); ++j) {
            if (keys_[j] == 0) continue;
            size_t i = keys_[j] & mask;
            while (keys[i] != 0) i = (i + 1) & mask;
            keys[i] = keys_[j];
            exacts[i] = exacts_[j];
        }
        keys_.swap(keys);
        exacts_.swap(exacts);
    }

    // Parallel to exacts_: slot i of both belongs to one name, so they must be resized and filled
    // together.
    std::vector<uint64_t> keys_;
    std::vector<uint32_t> exacts_;
    size_t count_ = 0;
};

// At most this many problems are listed; the rest are counted.
constexpr size_t kMaxListedProblems = 100;

void addProblem(VerifyResult& result, const std::string& problem) {
    if (result.problems.size() < kMaxListedProblems) result.problems.push_back(problem);
    else ++result.moreProblems;
}

// What the launcher cannot unpack although each name alone is sound: a name
// used as a folder after the main program took it as its file, and for
// Windows names that differ only in letter case (one file there).
class NameChecks {
public:
    NameChecks(bool windows) : windows_(windows) {}

    // Must see the entries in block order, entry 0 first, because the folder test compares with
    // its name. If the main program is "app", then "app/lib" is reported but "apple" is not: the
    // unit after the prefix has to be the separator.
    void check(const EntryHeader& entry, VerifyResult& result) {
        const std::u16string& name = entry.name;
        if (entry.index == 0) first_ = name;
        else if (name.size() > first_.size() && name.compare(0, first_.size(), first_) == 0 &&
                 name[first_.size()] == static_cast<char16_t>(kNameSeparator)) {
            addProblem(result, "the main program's name " + printableEntryName(first_) + " is used as a folder by " +
                                   printableEntryName(name) + ": the launcher cannot unpack both");
        }
        // Files and, for Windows, the folders on the way by their folded
        // names; the exact hash's lowest bit tells a folder.
        uint32_t existing = 0;
        uint32_t exact = static_cast<uint32_t>(hashUnits(name, name.size(), false)) & ~1u;
        // The key groups names that Windows takes for one, and the exact hash tells how they were
        // spelled. After "Readme", a second "Readme" finds an equal exact hash and gives a
        // warning, while "README" finds another and gives a problem.
        if (!hashes_.insert(hashUnits(name, name.size(), windows_), exact, existing)) {
            if (existing == exact) {
                if (result.warnings.size() < kMaxListedProblems) {
                    result.warnings.push_back(printableEntryName(name) +
                                              " occurs more than once; the later entry wins when unpacked");
                }
            } else {
                // An equal hash with the lowest bit set means the same spelling was entered as a
                // folder, as when "a/b" comes before a file "a".
                differs(result, name, existing == (exact | 1u));
            }
        }
        if (!windows_) return;
        // Enters each folder prefix: "a/b/c" gives "a" and then "a/b". Meeting a folder again in
        // the same spelling is normal and passes silently; another spelling, or a file of that
        // name, is a problem.
        for (size_t end = name.find(static_cast<char16_t>(kNameSeparator)); end != std::u16string::npos;
             end = name.find(static_cast<char16_t>(kNameSeparator), end + 1)) {
            uint32_t folder = static_cast<uint32_t>(hashUnits(name, end, false)) | 1u;
            if (!hashes_.insert(hashUnits(name, end, true), folder, existing) && existing != folder) {
                differs(result, name.substr(0, end), existing == (folder & ~1u));
            }
        }
    }

private:
    void differs(VerifyResult& result, const std::u16string& name, bool fileAndFolder) {
        addProblem(result, fileAndFolder ? printableEntryName(name) + " is both a file and a folder on the way to "
                                           "another: the launcher cannot unpack both"
                                         : "the name " + printableEntryName(name) + " differs only in letter case "
                                           "from an earlier one: Windows would take them for one");
    }

    bool windows_;
    std::u16string first_;
    NameHashes hashes_;
};

// Decodes everything, recording what does not hold in result. target:
// nullopt checks by the rules of both.
void checkEntries(const MappedFile& file, VerifyResult& result, std::optional<Target> target) {
    // With no target the Windows name rules apply and the reader's last argument is true as well;
    // a given target switches on just one of the two.
    bool windowsRules = !target || isWindows(*target);
    EntryReader reader(file.data() + result.block.offset + kAttachedDataHeaderSize, result.block.frameSize,
                       windowsRules ? kWindowsNameRules : kPosixNameRules, !target || !isWindows(*target));
    Progress progress("verifying", result.block.frameSize);
    NameChecks names(windowsRules);
    std::vector<uint8_t> chunk(kDataChunk), head;
    EntryHeader entry;
    while (reader.next(entry)) {
        uint32_t crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
        while (size_t got = reader.readData(chunk.data(), chunk.size())) {
            crc = static_cast<uint32_t>(crc32(crc, chunk.data(), static_cast<uInt>(got)));
            // Collects the start of the main program across as many reads as it takes, capped at
            // kImageHeadBytes, for the format check after the loop.
            if (entry.index == 0 && head.size() < kImageHeadBytes) {
                head.insert(head.end(), chunk.begin(), chunk.begin() + std::min(got, kImageHeadBytes - head.size()));
            }
            progress.update(reader.consumed());
        }
        if (entry.checksum != storedChecksumFromCrc(crc)) {
            addProblem(result, "checksum mismatch in " + printableEntryName(entry.name) + ": stored " +
                                   hex32(entry.checksum) + ", data gives " + hex32(storedChecksumFromCrc(crc)));
        }
        names.check(entry, result);
        ++result.entries;
        result.bytes += entry.size;
    }
    reader.expectEnd();
    if (result.entries > 0) {
        std::string problem = mainFormatProblem(head, target);
        // Added directly, not through addProblem, so it is listed even when the limit is reached.
        // The same goes for the count below: 105 problems from the entries become 100 lines and
        // "and 5 more problems".
        if (!problem.empty()) result.problems.push_back(problem);
    }
    if (result.moreProblems > 0) {
        result.problems.push_back("and " + std::to_string(result.moreProblems) + " more problems");
    }
}

}  // namespace

// Covers blockSize bytes from the block's offset, not just the frame that the readers decode, so a
// change in the header changes the digest too.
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

// An Error does not leave this function: it ends the check and becomes the last problem, after
// those already found. Callers must therefore look at problems, and at located before they use
// block.
VerifyResult verifyBlockFile(const std::string& path, std::optional<Target> target, bool bareOnly) {
    VerifyResult result;
    try {
        MappedFile file(path);
        result.block = bareOnly ? locateBareBlock(file.data(), file.size(), path, "--attached-data")
                                : locateBlock(file.data(), file.size(), path);
        result.located = true;
        // Taken before the entries are decoded, so the digest is there even when decoding fails.
        result.sha256 = blockDigestHex(file.data(), result.block);
        if (!result.block.paddingIsZero) result.problems.push_back("the padding after the frame is not zero");
        checkEntries(file, result, target);
    } catch (const Error& error) {
        result.problems.push_back(error.what());
    }
    return result;
}

// Unlike verifyBlockFile, this lets an Error through to the caller. The reference given to onEntry
// points into listing.entries, which may move when the next entry is added, so a callback that
// keeps the entry must copy it.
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

// Reads no entry data, only as far as the first header. It throws for a block without entries;
// takeReadyBlock catches that under --no-check and goes on without a name.
std::string firstEntryName(const std::string& path) {
    MappedFile file(path);
    BlockLocation block = locateBareBlock(file.data(), file.size(), path, "--attached-data");
    EntryReader reader(file.data() + block.offset + kAttachedDataHeaderSize, block.frameSize, kPosixNameRules);
    EntryHeader entry;
    if (!reader.next(entry)) throw Error("attached data " + printable(path) + " holds no program (no entries)");
    return printableEntryName(entry.name);
}

// Judges by the file's image format alone. Any ELF image gives Target::Linux, whatever its
// machine, and a file that is neither PE nor ELF, such as a bare block, gives nullopt.
std::optional<Target> targetOfFile(const std::string& path) {
    MappedFile file(path);
    if (isPeImage(file.data(), file.size())) return Target::Windows;
    if (isElfImage(file.data(), file.size())) return Target::Linux;
    return std::nullopt;
}

}  // namespace pack
