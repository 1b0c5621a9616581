// read.cpp - field access for ELF and PE headers; every table is checked to lie inside the file.
#include "pack/image/read.h"

#include <string.h>

#include <vector>

#include "pack/support/files.h"
#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack::image {

// Decodes 64-bit ELF and PE32+ headers from a buffer into structs and writes such structs back in
// place. Numbers are put together byte by byte, so neither the host's byte order nor alignment
// matters. readElfHeader must succeed before the segment and section readers run, since they trust
// its table bounds and check nothing themselves. The bounds cover the tables only: what a
// section's own offset and size point at is left to whoever follows them.
uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
// The high half is widened to unsigned first; as a promoted int, 0x8000 << 16 would not fit.
uint32_t get32(const uint8_t* at) { return get16(at) | static_cast<uint32_t>(get16(at + 2)) << 16; }
uint64_t get64(const uint8_t* at) { return get32(at) | static_cast<uint64_t>(get32(at + 4)) << 32; }
void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
// Low half first: 0x12345678 is stored as 78 56 34 12.
void put32(uint8_t* at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value));
    put16(at + 2, static_cast<uint16_t>(value >> 16));
}
void put64(uint8_t* at, uint64_t value) {
    put32(at, static_cast<uint32_t>(value));
    put32(at + 4, static_cast<uint32_t>(value >> 32));
}

std::string readWholeFile(const std::string& path) {
    FileDescriptor in(os::openForReading(path));
    if (!in.valid()) throwSystemError("cannot read " + printable(path));
    // Read into one buffer of the file's size: growing it piece by piece
    // costs more in fresh pages than the reading itself.
    os::FileInfo info;
    // When the size cannot be had, the buffer starts empty and the loop below reads the whole
    // file.
    std::string content(os::descriptorInfo(in.get(), info) ? static_cast<size_t>(info.size) : 0, '\0');
    size_t filled = readFull(in.get(), &content[0], content.size(), printable(path));
    // Cuts the zero padding left when the file turned out shorter than its reported size.
    content.resize(filled);
    // Picks up what lies beyond the reported size, as when the file grew meanwhile; a read of
    // nothing ends it.
    char more[1u << 16];
    while (size_t got = readFull(in.get(), more, sizeof more, printable(path))) content.append(more, got);
    return content;
}

bool readElfHeader(const uint8_t* data, uint64_t size, ElfHeader& header) {
    // Byte 4 is the class (2 for 64-bit), byte 5 the byte order (1 for little-endian).
    if (size < kElfHeaderSize || memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2 || data[5] != 1) return false;
    header.type = get16(data + 16);
    header.machine = get16(data + 18);
    header.phoff = get64(data + 32);
    header.shoff = get64(data + 40);
    header.phnum = get16(data + 56);
    header.shnum = get16(data + 60);
    header.shstrndx = get16(data + 62);
    // The table readers step by these constants, so a file with other entry sizes is refused. The
    // section entry size counts only when there are sections.
    if (get16(data + 54) != kElfSegmentSize || (header.shnum != 0 && get16(data + 58) != kElfSectionSize)) return false;
    // The offset is compared first so that the subtraction cannot wrap; the 16-bit count times the
    // entry size stays small in 64 bits.
    if (header.phoff > size || header.phnum * uint64_t(kElfSegmentSize) > size - header.phoff) return false;
    if (header.shoff > size || header.shnum * uint64_t(kElfSectionSize) > size - header.shoff) return false;
    // findElfSection indexes the sections with shstrndx unchecked, which this test makes valid.
    return header.shnum == 0 || header.shstrndx < header.shnum;
}

// Sets only the fields ElfHeader holds. The magic, entry point and entry sizes stay as they are,
// so data must already contain a header.
void writeElfHeader(uint8_t* data, const ElfHeader& header) {
    put16(data + 16, header.type);
    put16(data + 18, header.machine);
    put64(data + 32, header.phoff);
    put64(data + 40, header.shoff);
    put16(data + 56, header.phnum);
    put16(data + 60, header.shnum);
    put16(data + 62, header.shstrndx);
}

// The size goes unused because readElfHeader has already placed the whole table inside data.
std::vector<ElfSegment> readElfSegments(const uint8_t* data, uint64_t, const ElfHeader& header) {
    std::vector<ElfSegment> segments(header.phnum);
    for (unsigned i = 0; i < header.phnum; ++i) {
        const uint8_t* at = data + header.phoff + i * kElfSegmentSize;
        ElfSegment& s = segments[i];
        s.type = get32(at);
        s.flags = get32(at + 4);
        s.offset = get64(at + 8);
        s.vaddr = get64(at + 16);
        s.paddr = get64(at + 24);
        s.filesz = get64(at + 32);
        s.memsz = get64(at + 40);
        s.align = get64(at + 48);
    }
    return segments;
}

// Fills 56 bytes at the offsets readElfSegments uses; the two must change together.
void writeElfSegment(uint8_t* at, const ElfSegment& s) {
    put32(at, s.type);
    put32(at + 4, s.flags);
    put64(at + 8, s.offset);
    put64(at + 16, s.vaddr);
    put64(at + 24, s.paddr);
    put64(at + 32, s.filesz);
    put64(at + 40, s.memsz);
    put64(at + 48, s.align);
}

std::vector<ElfSection> readElfSections(const uint8_t* data, uint64_t, const ElfHeader& header) {
    std::vector<ElfSection> sections(header.shnum);
    for (unsigned i = 0; i < header.shnum; ++i) {
        const uint8_t* at = data + header.shoff + i * kElfSectionSize;
        ElfSection& s = sections[i];
        s.name = get32(at);
        s.type = get32(at + 4);
        s.flags = get64(at + 8);
        s.addr = get64(at + 16);
        s.offset = get64(at + 24);
        s.size = get64(at + 32);
        s.link = get32(at + 40);
        s.info = get32(at + 44);
        s.addralign = get64(at + 48);
        s.entsize = get64(at + 56);
    }
    return sections;
}

void writeElfSection(uint8_t* at, const ElfSection& s) {
    put32(at, s.name);
    put32(at + 4, s.type);
    put64(at + 8, s.flags);
    put64(at + 16, s.addr);
    put64(at + 24, s.offset);
    put64(at + 32, s.size);
    put32(at + 40, s.link);
    put32(at + 44, s.info);
    put64(at + 48, s.addralign);
    put64(at + 56, s.entsize);
}

// Gives the index of the first section with exactly this name, or -1 when none has it or the name
// table lies outside the file.
int findElfSection(const uint8_t* data, uint64_t size, const ElfHeader& header,
                   const std::vector<ElfSection>& sections, const char* name) {
    if (sections.empty()) return -1;
    const ElfSection& names = sections[header.shstrndx];
    if (names.offset > size || names.size > size - names.offset) return -1;
    size_t length = strlen(name);
    for (size_t i = 0; i < sections.size(); ++i) {
        uint64_t at = sections[i].name;
        // The strict bound leaves room for the terminator, which the comparison includes so that
        // ".text" does not match ".text.hot". With at 10, length 5 and a table of 16 bytes, bytes
        // 10 to 15 are compared.
        if (at + length < names.size && memcmp(data + names.offset + at, name, length + 1) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// On false, image may be partly filled and must not be used.
bool readPeImage(const uint8_t* data, uint64_t size, PeImage& image) {
    if (size < 64 || data[0] != 'M' || data[1] != 'Z') return false;
    uint32_t pe = get32(data + 60);
    if (pe > size || size - pe < 24 || memcmp(data + pe, "PE\0\0", 4) != 0) return false;
    image.coffHeader = pe + 4;
    uint16_t count = get16(data + image.coffHeader + 2);
    image.optionalHeaderSize = get16(data + image.coffHeader + 16);
    image.optionalHeader = image.coffHeader + 20;
    image.sectionTable = image.optionalHeader + image.optionalHeaderSize;
    // Room for 16 data directories is required, so callers can reach the directory entries and the
    // fields before them without further checks. The magic is read last, once the header is known
    // to lie inside data; 0x20b marks PE32+, so 32-bit images are refused.
    if (image.optionalHeaderSize < kPeDataDirectories + 16 * 8 || image.sectionTable > size ||
        uint64_t(count) * kPeSectionSize > size - image.sectionTable || get16(data + image.optionalHeader) != 0x20b) {
        return false;
    }
    // Raw ranges are not held against size, since peSubsystemOfHead passes only a file's start and
    // section contents may lie past it.
    image.sections.resize(count);
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* at = data + image.sectionTable + i * kPeSectionSize;
        PeSection& s = image.sections[i];
        // A name of eight characters fills its field without a terminator, hence the bounded
        // length.
        s.name.assign(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), 8));
        s.virtualSize = get32(at + 8);
        s.virtualAddress = get32(at + 12);
        s.rawSize = get32(at + 16);
        s.rawPointer = get32(at + 20);
        s.characteristics = get32(at + 36);
    }
    return true;
}

void writePeSection(uint8_t* at, const PeSection& s) {
    // Clearing first pads a short name with zeros and empties the relocation and line-number
    // fields, which PeSection does not carry. A name over eight bytes is cut.
    memset(at, 0, kPeSectionSize);
    memcpy(at, s.name.data(), std::min<size_t>(s.name.size(), 8));
    put32(at + 8, s.virtualSize);
    put32(at + 12, s.virtualAddress);
    put32(at + 16, s.rawSize);
    put32(at + 20, s.rawPointer);
    put32(at + 36, s.characteristics);
}

}  // namespace pack::image
