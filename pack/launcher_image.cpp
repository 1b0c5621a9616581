// launcher_image.cpp - reading ELF section headers and PE section tables, with every offset checked.
#include "pack/launcher_image.h"

#include <elf.h>
#include <string.h>

#include <string>

#include "pack/errors.h"

namespace pack {

namespace {

// Assembles little-endian bytes one by one, so data may have any alignment. The top byte is
// widened first because 0x80 or more shifted left by 24 does not fit an int.
uint32_t read32(const uint8_t* data) { return data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24; }
uint16_t read16(const uint8_t* data) { return static_cast<uint16_t>(data[0] | data[1] << 8); }

// Subtracts instead of adding offset and length, whose sum could wrap round in 64 bits. With size
// 100, offset 90 and length 10 pass, length 11 fails, and offset 101 stops before the subtraction.
bool fits(uint64_t offset, uint64_t length, size_t size) { return offset <= size && length <= size - offset; }

LauncherBlockPlace findElfSection(const uint8_t* data, size_t size) {
    LauncherBlockPlace place;
    place.isImage = true;
    Elf64_Ehdr header;
    // The size test comes first because the class byte may lie beyond the end of a short file. A
    // 32-bit ELF still counts as an image, but one without a block.
    if (size < sizeof header || data[EI_CLASS] != ELFCLASS64) return place;
    memcpy(&header, data, sizeof header);
    if (header.e_shoff == 0 || header.e_shnum == 0) return place;
    if (header.e_shentsize != sizeof(Elf64_Shdr) ||
        !fits(header.e_shoff, uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), size) ||
        header.e_shstrndx >= header.e_shnum) {
        throw Error("the ELF section headers lie outside the file");
    }
    auto section = [&](unsigned index) {
        Elf64_Shdr entry;
        memcpy(&entry, data + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof entry);
        return entry;
    };
    Elf64_Shdr names = section(header.e_shstrndx);
    if (!fits(names.sh_offset, names.sh_size, size)) throw Error("the ELF section names lie outside the file");
    std::string wanted(kBlockSectionName);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr entry = section(i);
        if (entry.sh_name >= names.sh_size) continue;
        const char* name = reinterpret_cast<const char*>(data + names.sh_offset + entry.sh_name);
        size_t room = names.sh_size - entry.sh_name;
        // strnlen equals room when no terminator is left inside the name table; testing that first
        // keeps the comparison from reading past it.
        if (strnlen(name, room) == room || wanted != name) continue;
        // A SHT_NOBITS section has no bytes in the file, so its offset and size would describe
        // other data.
        if (entry.sh_type == SHT_NOBITS || !fits(entry.sh_offset, entry.sh_size, size)) {
            throw Error("the launcher's block section lies outside the file");
        }
        place.found = true;
        place.offset = entry.sh_offset;
        place.size = entry.sh_size;
        return place;
    }
    return place;
}

// Relies on isPeImage having passed: the reads up to the end of the COFF header have no size test
// of their own.
LauncherBlockPlace findPeSection(const uint8_t* data, size_t size) {
    LauncherBlockPlace place;
    place.isImage = true;
    uint32_t pe = read32(data + 0x3C);
    const uint8_t* coff = data + pe + 4;
    unsigned sections = read16(coff + 2);
    unsigned optionalSize = read16(coff + 16);
    uint64_t table = uint64_t{pe} + 4 + 20 + optionalSize;
    if (!fits(table, uint64_t{sections} * 40, size)) throw Error("the PE section table lies outside the file");
    for (unsigned i = 0; i < sections; ++i) {
        const uint8_t* entry = data + table + 40 * i;
        // A PE name of eight characters has no terminator; the ninth byte supplies it.
        char name[9] = {0};
        memcpy(name, entry, 8);
        if (std::string(name) != kBlockSectionName) continue;
        uint32_t virtualSize = read32(entry + 8);
        uint32_t rawSize = read32(entry + 16);
        uint32_t rawOffset = read32(entry + 20);
        // The file holds the section rounded up to the file alignment; its
        // virtual size is the block's exact length.
        if (virtualSize > rawSize || !fits(rawOffset, virtualSize, size)) {
            throw Error("the launcher's block section lies outside the file");
        }
        place.found = true;
        place.offset = rawOffset;
        place.size = virtualSize;
        return place;
    }
    return place;
}

}  // namespace

bool isPeImage(const uint8_t* data, size_t size) {
    if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return false;
    uint32_t pe = read32(data + 0x3C);
    // 24 bytes are the 4-byte signature plus the 20-byte COFF header that findPeSection reads
    // next.
    return fits(pe, 24, size) && memcmp(data + pe, "PE\0\0", 4) == 0;
}

bool isElfImage(const uint8_t* data, size_t size) { return size >= SELFMAG && memcmp(data, ELFMAG, SELFMAG) == 0; }

LauncherBlockPlace findLauncherBlock(const uint8_t* data, size_t size) {
    if (isElfImage(data, size)) return findElfSection(data, size);
    if (isPeImage(data, size)) return findPeSection(data, size);
    // isImage stays false here, which tells a bare file from an image that lacks the section.
    return {};
}

}  // namespace pack
