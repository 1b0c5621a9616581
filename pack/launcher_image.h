// launcher_image.h - what talvir-pack knows of executable images: their kind, and where a launcher keeps its block.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pack {

// The section a launcher build puts the attached data block in, exactly:
// it starts at the block's first byte and is as long as the block. Its name
// fits the eight characters a PE section name has.
constexpr const char* kBlockSectionName = ".talvir";

// Enough of a file's start to tell its kind.
constexpr size_t kImageHeadBytes = 4096;

// An MZ header whose e_lfanew leads to the "PE\0\0" signature inside data.
bool isPeImage(const uint8_t* data, size_t size);
// The ELF magic.
bool isElfImage(const uint8_t* data, size_t size);

struct LauncherBlockPlace {
    bool isImage = false;  // an ELF or PE file
    bool found = false;    // it has the block section
    uint64_t offset = 0;   // of the section's bytes in the file
    uint64_t size = 0;     // the section's size, which the block must fill
};

// Where the launcher in data takes its block from. Throws Error when the
// image's headers or the section lie outside the file.
LauncherBlockPlace findLauncherBlock(const uint8_t* data, size_t size);

}  // namespace pack
