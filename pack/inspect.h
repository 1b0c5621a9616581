// inspect.h - list and verify: reading a block without writing anything.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "payload/format.h"

namespace pack {

struct VerifyResult {
    std::vector<std::string> problems;  // empty when the block is sound
    std::vector<std::string> warnings;  // e.g. duplicate names
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

// Decodes the block in the file at path completely and checks every CRC, the
// names, the end marker and the trailer. extraRules: see EntryReader.
VerifyResult verifyBlockFile(const std::string& path, EntryNameRules extraRules);

// Prints one line per entry and a total line to out; throws Error when the
// block cannot be decoded (after the entries read so far).
void listBlockFile(const std::string& path, FILE* out);

}  // namespace pack
