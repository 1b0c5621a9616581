// locate.cpp - the exact place of the block in a launcher, read from the descriptor of its ELF or PE image.
#include <string.h>

#include "format/descriptor_layout.h"
#include "pack/image/image.h"
#include "pack/image/read.h"

namespace pack::image {

namespace {

// The descriptor's file offset and size in an ELF or PE image, if it has one.
bool findDescriptor(const uint8_t* data, uint64_t size, uint64_t& offset, uint64_t& length) {
    ElfHeader elf;
    if (readElfHeader(data, size, elf)) {
        std::vector<ElfSection> sections = readElfSections(data, size, elf);
        int index = findElfSection(data, size, elf, sections, TALVIR_DESCRIPTOR_SECTION);
        if (index < 0) return false;
        offset = sections[index].offset;
        length = sections[index].size;
        return true;
    }
    PeImage pe;
    if (readPeImage(data, size, pe)) {
        for (const PeSection& section : pe.sections) {
            if (section.name != TALVIR_DESCRIPTOR_SECTION) continue;
            offset = section.rawPointer;
            length = std::min(section.rawSize, section.virtualSize);
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<BlockPlace> blockPlaceInLauncher(const uint8_t* data, uint64_t size) {
    uint64_t offset = 0, length = 0;
    if (!findDescriptor(data, size, offset, length)) return std::nullopt;
    if (offset > size || length > size - offset || length < TALVIR_DESCRIPTOR_TEXTS_AT) return std::nullopt;
    const uint8_t* descriptor = data + offset;
    if (memcmp(descriptor, TALVIR_DESCRIPTOR_MAGIC, TALVIR_DESCRIPTOR_MAGIC_SIZE) != 0) return std::nullopt;
    if (get64(descriptor + TALVIR_DESCRIPTOR_BLOCK_DELTA_AT) == 0) return std::nullopt;
    BlockPlace place;
    place.offset = get64(descriptor + TALVIR_DESCRIPTOR_BLOCK_OFFSET_AT);
    place.length = get64(descriptor + TALVIR_DESCRIPTOR_BLOCK_LENGTH_AT);
    if (place.offset > size || place.length > size - place.offset) return std::nullopt;
    return place;
}

}  // namespace pack::image
