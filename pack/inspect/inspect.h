// inspect.h - list and verify: reading a block without writing anything.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pack/block/block_reader.h"
#include "pack/target.h"

namespace pack {

struct ListedEntry {
    std::string name;  // printable, '/' between components
    uint64_t size = 0;
    uint32_t checksum = 0;
};

// The block's SHA-256 in lowercase hex: the identity a launcher builds in;
// its first kIdentityTextDigits (format/template_keys.h) are the template's {IDENTITY}.
std::string blockDigestHex(const uint8_t* data, const BlockLocation& block);

struct BlockListing {
    BlockLocation block;
    std::string sha256;
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

// Hands onStart the block found, then onEntry every entry's name, size and
// stored checksum as soon as it is read, keeping none of them; returns the
// totals. Throws Error when the block cannot be found (before onStart) or
// decoded (after the entries read so far).
BlockListing listBlockFile(const std::string& path, const std::function<void(const BlockListing&)>& onStart,
                           const std::function<void(const ListedEntry&)>& onEntry);

struct VerifyResult {
    std::vector<std::string> problems;  // empty when the block is sound
    std::vector<std::string> warnings;  // e.g. duplicate names
    bool located = false;               // block and sha256 are set
    BlockLocation block;
    std::string sha256;
    uint64_t entries = 0;
    uint64_t bytes = 0;
    uint64_t moreProblems = 0;  // found beyond those listed
};

// Decodes the block in the file at path completely and checks every CRC,
// the names by the target's rules (nullopt: both targets' rules), what the
// target's launcher cannot unpack (a name used as a folder after the main
// program took it, for Windows names equal but for letter case), the main
// program's format, the end marker and the trailer, in memory that does not
// grow with the entry count beyond a few bytes a name. bareOnly: the file
// must be a bare block.
VerifyResult verifyBlockFile(const std::string& path, std::optional<Target> target, bool bareOnly = false);
// The same for a block located in a file already mapped.
VerifyResult verifyBlock(const MappedFile& file, const BlockLocation& block, std::optional<Target> target);

// The name of the first entry (the main program) of a bare block, with '/'.
std::string firstEntryName(const std::string& path);

// The target a file's launcher is for: windows for a PE image, linux for an
// ELF one, nullopt (both) for a bare block.
std::optional<Target> targetOfFile(const std::string& path);

}  // namespace pack
