// launcher_image.h - where a launcher keeps its block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pack/image/kind.h"

namespace pack {

// What names the place of a launcher's block in messages: its descriptor
// (format/descriptor_layout.h) gives the block's offset and length.
constexpr const char* kBlockSectionName = "named by the descriptor";

struct LauncherBlockPlace {
    bool isImage = false;  // an ELF or PE file
    bool found = false;    // its descriptor names a block
    uint64_t offset = 0;   // of the block in the file
    uint64_t size = 0;     // the block's length, which it must fill exactly
};

// Where the launcher in data takes its block from.
LauncherBlockPlace findLauncherBlock(const uint8_t* data, size_t size);

}  // namespace pack
