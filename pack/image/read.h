// read.h - the parts of ELF and PE images that talvir-pack reads and rewrites, by field offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace pack::image {

uint16_t get16(const uint8_t* at);
uint32_t get32(const uint8_t* at);
uint64_t get64(const uint8_t* at);
void put16(uint8_t* at, uint16_t value);
void put32(uint8_t* at, uint32_t value);
void put64(uint8_t* at, uint64_t value);

std::string readWholeFile(const std::string& path);

// ELF64, little-endian.
constexpr unsigned kElfHeaderSize = 64, kElfSegmentSize = 56, kElfSectionSize = 64;
struct ElfHeader {
    uint16_t type = 0, machine = 0;
    uint64_t phoff = 0, shoff = 0;
    uint16_t phnum = 0, shnum = 0, shstrndx = 0;
};
struct ElfSegment {
    uint32_t type = 0, flags = 0;
    uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0;
};
struct ElfSection {
    uint32_t name = 0, type = 0;
    uint64_t flags = 0, addr = 0, offset = 0, size = 0;
    uint32_t link = 0, info = 0;
    uint64_t addralign = 0, entsize = 0;
};
// False unless data starts with a 64-bit little-endian ELF header whose
// tables lie inside the data.
bool readElfHeader(const uint8_t* data, uint64_t size, ElfHeader& header);
void writeElfHeader(uint8_t* data, const ElfHeader& header);  // the fields above only
std::vector<ElfSegment> readElfSegments(const uint8_t* data, uint64_t size, const ElfHeader& header);
void writeElfSegment(uint8_t* at, const ElfSegment& segment);
std::vector<ElfSection> readElfSections(const uint8_t* data, uint64_t size, const ElfHeader& header);
void writeElfSection(uint8_t* at, const ElfSection& section);
// The index of the section with this name, or -1.
int findElfSection(const uint8_t* data, uint64_t size, const ElfHeader& header,
                   const std::vector<ElfSection>& sections, const char* name);

// PE32+.
constexpr unsigned kPeSectionSize = 40;
struct PeSection {
    std::string name;  // up to 8 bytes
    uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawPointer = 0, characteristics = 0;
};
struct PeImage {
    uint32_t coffHeader = 0;      // offset of the COFF file header (after "PE\0\0")
    uint32_t optionalHeader = 0;  // offset of the optional header
    uint16_t optionalHeaderSize = 0;
    uint32_t sectionTable = 0;
    std::vector<PeSection> sections;
};
// False unless data is a PE32+ image whose section table lies inside it.
bool readPeImage(const uint8_t* data, uint64_t size, PeImage& image);
void writePeSection(uint8_t* at, const PeSection& section);

// Optional-header fields of PE32+ (offsets from the optional header).
constexpr unsigned kPeSectionAlignment = 32, kPeFileAlignment = 36, kPeSizeOfInitializedData = 8,
                   kPeSizeOfImage = 56, kPeSizeOfHeaders = 60, kPeCheckSum = 64, kPeSubsystem = 68,
                   kPeNumberOfRvaAndSizes = 108, kPeDataDirectories = 112;
constexpr unsigned kPeResourceDirectory = 2, kPeSecurityDirectory = 4;

}  // namespace pack::image
