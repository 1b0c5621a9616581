// launcher_image.h - what talvir-pack knows of executable images: their kind, and where a launcher keeps its block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pack/target.h"

namespace pack {

// What names the place of a launcher's block in messages: its descriptor
// (format/descriptor_layout.h) gives the block's offset and length.
constexpr const char* kBlockSectionName = "named by the descriptor";

// Enough of a file's start to tell its kind.
constexpr size_t kImageHeadBytes = 4096;

// An MZ header whose e_lfanew leads to the "PE\0\0" signature inside data.
bool isPeImage(const uint8_t* data, size_t size);
// The ELF magic.
bool isElfImage(const uint8_t* data, size_t size);

// What keeps the file whose first bytes are head (the whole file when it is
// shorter than kImageHeadBytes) from being a main program the target's
// launcher can start, as "is ..." words for a message; "" when it can be one.
// Windows: a PE image. Linux: an ELF program of the target's machine, or a
// script whose first line begins with "#!".
std::string mainProgramFault(const uint8_t* head, size_t size, Target target);

struct LauncherBlockPlace {
    bool isImage = false;  // an ELF or PE file
    bool found = false;    // its descriptor names a block
    uint64_t offset = 0;   // of the block in the file
    uint64_t size = 0;     // the block's length, which it must fill exactly
};

// Where the launcher in data takes its block from.
LauncherBlockPlace findLauncherBlock(const uint8_t* data, size_t size);

}  // namespace pack
