// inspect.cpp - the list and verify commands.
#include "pack/inspect/inspect.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "pack/support/errors.h"
#include "pack/image/kind.h"
#include "pack/support/progress.h"
#include "pack/block/sha256.h"
#include "pack/support/system.h"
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

// The block's own main program tells a bare block's target: a PE image is
// Windows', anything else Linux's.
std::string mainFormatProblem(const std::vector<uint8_t>& head, std::optional<Target> target) {
    if (head.empty()) return "the main program (the first entry) is empty, which no system can start";
    bool pe = isPeImage(head.data(), head.size());
    if (target == Target::Windows && !pe) {
        return "the main program (the first entry) is not a Windows program (a PE image)";
    }
    if (target && !isWindows(*target) && pe) {
        return "the main program (the first entry) is a Windows program (a PE image)";
    }
    return "";
}

uint64_t hashUnits(const std::u16string& name, size_t units, bool fold) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the units, then mixed
    for (size_t i = 0; i < units; ++i) {
        char16_t unit = name[i];
        if (fold && (unit < 0xD800 || unit > 0xDFFF)) unit = os::upperCase(unit);
        hash = (hash ^ unit) * 1099511628211ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash == 0 ? 1 : hash;
}

// Every name seen as a 64-bit key: a hash of its units (case-folded for
// Windows) with its lowest bit saying file (0) or folder (1). 64 tables,
// each grown by half when four fifths full, so the set takes about 12 bytes
// a name and never doubles at once. Open addressing, linear probing.
class NameKeys {
public:
    // Adds key; false when it was there.
    bool insert(uint64_t key) {
        Table& table = tables_[key >> 58];
        if ((table.count + 1) * 5 > table.slots.size() * 4) grow(table);
        for (size_t i = slotOf(key, table.slots.size());; i = i + 1 == table.slots.size() ? 0 : i + 1) {
            if (table.slots[i] == key) return false;
            if (table.slots[i] == 0) {
                table.slots[i] = key;
                ++table.count;
                return true;
            }
        }
    }

    bool contains(uint64_t key) const {
        const Table& table = tables_[key >> 58];
        if (table.slots.empty()) return false;
        for (size_t i = slotOf(key, table.slots.size());; i = i + 1 == table.slots.size() ? 0 : i + 1) {
            if (table.slots[i] == key) return true;
            if (table.slots[i] == 0) return false;
        }
    }

private:
    struct Table {
        std::vector<uint64_t> slots;
        size_t count = 0;
    };

    static size_t slotOf(uint64_t key, size_t slots) {
        return static_cast<size_t>((static_cast<unsigned __int128>(key * 0x9E3779B97F4A7C15ull) * slots) >> 64);
    }

    static void grow(Table& table) {
        std::vector<uint64_t> old;
        old.swap(table.slots);
        table.slots.assign(std::max<size_t>(64, old.size() + old.size() / 2), 0);
        for (uint64_t key : old) {
            if (key == 0) continue;
            size_t i = slotOf(key, table.slots.size());
            while (table.slots[i] != 0) i = i + 1 == table.slots.size() ? 0 : i + 1;
            table.slots[i] = key;
        }
    }

    std::array<Table, 64> tables_;
};

// At most this many problems are listed; the rest are counted.
constexpr size_t kMaxListedProblems = 100;

void addProblem(VerifyResult& result, const std::string& problem) {
    if (result.problems.size() < kMaxListedProblems) result.problems.push_back(problem);
    else ++result.moreProblems;
}

// What the launcher cannot unpack although each name alone is sound: a name
// used as a folder after the main program took it as its file, and for
// Windows names that differ only in letter case (one file there) or that are
// a file and a folder at once. The first pass keeps only keys; a key seen
// twice makes it a suspect, and a second pass over the names (only then)
// tells by their text what it is, so a hash collision is never reported.
class NameChecks {
public:
    explicit NameChecks(bool windows) : windows_(windows) {}

    void firstPass(const EntryHeader& entry, VerifyResult& result) {
        const std::u16string& name = entry.name;
        if (entry.index == 0) first_ = name;
        else if (name.size() > first_.size() && name.compare(0, first_.size(), first_) == 0 &&
                 name[first_.size()] == static_cast<char16_t>(kNameSeparator)) {
            addProblem(result, "the main program's name " + printableEntryName(first_) + " is used as a folder by " +
                                   printableEntryName(name) + ": the launcher cannot unpack both");
        }
        forEachPath(name, [&](size_t units, bool folder) {
            uint64_t key = keyOf(name, units, folder);
            bool added = keys_.insert(key);
            if (folder) {
                // A folder seen again is as it should be unless its letter
                // case differs: its exact units are kept as a key of their own.
                bool sameCase = !keys_.insert(exactFolderKey(name, units));
                if (added ? keys_.contains(key ^ 1) : !sameCase) suspects_.insert(key & ~uint64_t{1});
                return;
            }
            if (!added || keys_.contains(key ^ 1)) suspects_.insert(key & ~uint64_t{1});
        });
    }

    bool needsSecondPass() const { return !suspects_.empty(); }

    void secondPass(const EntryHeader& entry, VerifyResult& result) {
        const std::u16string& name = entry.name;
        forEachPath(name, [&](size_t units, bool folder) {
            uint64_t key = keyOf(name, units, folder) & ~uint64_t{1};
            if (suspects_.count(key) == 0) return;
            std::u16string path = name.substr(0, units);
            auto [place, added] = seen_.emplace(key, std::make_pair(path, folder));
            if (added) return;
            const auto& [earlier, earlierFolder] = place->second;
            if (earlier == path && earlierFolder == folder) {
                if (!folder && result.warnings.size() < kMaxListedProblems) {
                    result.warnings.push_back(printableEntryName(path) +
                                              " occurs more than once; the later entry wins when unpacked");
                }
            } else if (earlierFolder != folder) {
                addProblem(result, printableEntryName(path) + " is both a file and a folder on the way to another: "
                                   "the launcher cannot unpack both");
            } else if (foldedEqual(earlier, path)) {
                addProblem(result, "the name " + printableEntryName(path) + " differs only in letter case from " +
                                   printableEntryName(earlier) + ": Windows would take them for one");
            }
        });
    }

private:
    // The name itself (a file) and, for Windows, each folder on its way.
    template <typename Visit>
    void forEachPath(const std::u16string& name, Visit visit) const {
        if (windows_) {
            for (size_t end = name.find(static_cast<char16_t>(kNameSeparator)); end != std::u16string::npos;
                 end = name.find(static_cast<char16_t>(kNameSeparator), end + 1)) {
                visit(end, true);
            }
        }
        visit(name.size(), false);
    }

    uint64_t keyOf(const std::u16string& name, size_t units, bool folder) const {
        return (hashUnits(name, units, windows_) & ~uint64_t{1}) | (folder ? 1 : 0) | (uint64_t{1} << 57);
    }

    static uint64_t exactFolderKey(const std::u16string& name, size_t units) {
        return (hashUnits(name, units, false) & ~(uint64_t{1} << 57)) | (uint64_t{1} << 56) | 1;
    }

    bool foldedEqual(const std::u16string& a, const std::u16string& b) const {
        if (!windows_ || a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            bool surrogate = a[i] >= 0xD800 && a[i] <= 0xDFFF;
            if (surrogate ? a[i] != b[i] : os::upperCase(a[i]) != os::upperCase(b[i])) return false;
        }
        return true;
    }

    bool windows_;
    std::u16string first_;
    NameKeys keys_;
    std::unordered_set<uint64_t> suspects_;
    std::unordered_map<uint64_t, std::pair<std::u16string, bool>> seen_;
};

// Decodes everything, recording what does not hold in result. target:
// nullopt checks by the rules of both.
void checkEntries(const MappedFile& file, VerifyResult& result, std::optional<Target> target) {
    bool windowsRules = !target || isWindows(*target);
    const uint8_t* frame = file.data() + result.block.offset + kAttachedDataHeaderSize;
    EntryReader reader(frame, result.block.frameSize, windowsRules ? kWindowsNameRules : kPosixNameRules,
                       !target || !isWindows(*target));
    Progress progress("verifying", result.block.frameSize);
    NameChecks names(windowsRules);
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
        if (entry.checksum != storedChecksumFromCrc(crc)) {
            addProblem(result, "checksum mismatch in " + printableEntryName(entry.name) + ": stored " +
                                   hex32(entry.checksum) + ", data gives " + hex32(storedChecksumFromCrc(crc)));
        }
        names.firstPass(entry, result);
        ++result.entries;
        result.bytes += entry.size;
    }
    reader.expectEnd();
    if (names.needsSecondPass()) {
        EntryReader again(frame, result.block.frameSize, kPosixNameRules, false);
        while (again.next(entry)) {
            while (again.readData(chunk.data(), chunk.size()) != 0) {
            }
            names.secondPass(entry, result);
        }
    }
    if (result.entries > 0) {
        std::string problem = mainFormatProblem(head, target);
        if (!problem.empty()) result.problems.push_back(problem);
    }
    if (result.moreProblems > 0) {
        result.problems.push_back("and " + std::to_string(result.moreProblems) + " more problems");
    }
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

namespace {

// Everything but finding the block, which result.block holds.
void verifyLocated(const MappedFile& file, VerifyResult& result, std::optional<Target> target) {
    result.located = true;
    result.sha256 = blockDigestHex(file.data(), result.block);
    if (!result.block.paddingIsZero) result.problems.push_back("the padding after the frame is not zero");
    checkEntries(file, result, target);
}

}  // namespace

VerifyResult verifyBlockFile(const std::string& path, std::optional<Target> target, bool bareOnly) {
    VerifyResult result;
    try {
        MappedFile file(path);
        result.block = bareOnly ? locateBareBlock(file.data(), file.size(), path, "--attached-data")
                                : locateBlock(file.data(), file.size(), path);
        verifyLocated(file, result, target);
    } catch (const Error& error) {
        result.problems.push_back(error.what());
    }
    return result;
}

VerifyResult verifyBlock(const MappedFile& file, const BlockLocation& block, std::optional<Target> target) {
    VerifyResult result;
    result.block = block;
    try {
        verifyLocated(file, result, target);
    } catch (const Error& error) {
        result.problems.push_back(error.what());
    }
    return result;
}

BlockListing listBlockFile(const std::string& path, const std::function<void(const BlockListing&)>& onStart,
                           const std::function<void(const ListedEntry&)>& onEntry) {
    MappedFile file(path);
    BlockListing listing;
    listing.block = locateBlock(file.data(), file.size(), path);
    listing.sha256 = blockDigestHex(file.data(), listing.block);
    onStart(listing);
    EntryReader reader(file.data() + listing.block.offset + kAttachedDataHeaderSize, listing.block.frameSize,
                       kPosixNameRules);
    Progress progress("reading", listing.block.frameSize);
    std::vector<uint8_t> chunk(kDataChunk);
    EntryHeader entry;
    while (reader.next(entry)) {
        // The data must be decoded to reach the next entry; nothing is checked here.
        while (reader.readData(chunk.data(), chunk.size()) != 0) progress.update(reader.consumed());
        onEntry({printableEntryName(entry.name), entry.size, entry.checksum});
        ++listing.entries;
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

std::optional<Target> targetOfFile(const std::string& path) {
    MappedFile file(path);
    if (isPeImage(file.data(), file.size())) return Target::Windows;
    if (isElfImage(file.data(), file.size())) return Target::Linux;
    return std::nullopt;
}

}  // namespace pack
