// elf.cpp - a Linux launcher from its stub: the block as a read-only PT_LOAD segment of its own.
//
// A segment needs a program header, and the stub's table is followed at once
// by its first sections. So the stub's content moves one alignment unit down
// in the file while every address stays: the first segment, which maps the
// headers, starts that much lower in memory and grows by as much, which makes
// room for the new entry. The block follows the stub at an aligned offset,
// mapped above everything the stub maps; a section header names it, and the
// section table moves behind it.
#include <string.h>

#include <algorithm>
#include <vector>

#include "launcher/descriptor_layout.h"
#include "pack/support/errors.h"
#include "pack/image/image.h"
#include "pack/image/output.h"
#include "pack/image/read.h"

namespace pack::image {

namespace {

constexpr uint32_t kLoad = 1, kPhdr = 6, kGnuStack = 0x6474e551;
constexpr uint32_t kReadable = 4;
constexpr uint32_t kProgbits = 1;
constexpr uint64_t kAlloc = 2;
const char kBlockSectionName[] = ".talvir.block";

struct ElfImage {
    ElfHeader header;
    std::vector<ElfSegment> segments;
    std::vector<ElfSection> sections;
};

ElfImage parseElf(const std::string& stub, uint16_t machine) {
    ElfImage image;
    if (!readElfHeader(reinterpret_cast<const uint8_t*>(stub.data()), stub.size(), image.header)) {
        throw Error("the stub is not a 64-bit little-endian ELF executable");
    }
    const ElfHeader& h = image.header;
    if (h.type != 2) throw Error("the stub is not a position-dependent executable (ELF type " + std::to_string(h.type) + ")");
    if (h.machine != machine) throw Error("the stub is for another machine (ELF machine " + std::to_string(h.machine) + ")");
    image.segments = readElfSegments(reinterpret_cast<const uint8_t*>(stub.data()), stub.size(), h);
    image.sections = readElfSections(reinterpret_cast<const uint8_t*>(stub.data()), stub.size(), h);
    if (image.segments.empty() || image.sections.empty()) throw Error("the stub's ELF tables are damaged");
    return image;
}

// The offset of the first byte after the headers that something in the file uses.
uint64_t firstContentOffset(const ElfImage& image) {
    uint64_t first = UINT64_MAX;
    for (const ElfSection& section : image.sections) {
        if (section.type != 0 && section.type != 8 && section.size > 0) first = std::min(first, section.offset);
    }
    return first;
}

}  // namespace

uint64_t writeElfLauncher(const std::string& stubPath, uint16_t machine, const DescriptorValues& values,
                          const BlockSource& block, int fd) {
    std::string stub = readWholeFile(stubPath);
    ElfImage image = parseElf(stub, machine);
    ElfHeader& h = image.header;

    uint64_t alignment = 0x1000;
    size_t firstLoad = SIZE_MAX, lastLoad = 0;
    uint64_t memoryEnd = 0;
    for (size_t i = 0; i < image.segments.size(); ++i) {
        const ElfSegment& segment = image.segments[i];
        if (segment.type != kLoad) continue;
        alignment = std::max(alignment, segment.align);
        if (segment.offset == 0 && firstLoad == SIZE_MAX) firstLoad = i;
        lastLoad = i;
        memoryEnd = std::max(memoryEnd, segment.vaddr + segment.memsz);
    }
    if (firstLoad == SIZE_MAX || h.phoff >= image.segments[firstLoad].filesz) {
        throw Error("the stub's program headers are not mapped by its first segment");
    }
    int descriptorIndex = findElfSection(reinterpret_cast<const uint8_t*>(stub.data()), stub.size(), h,
                                         image.sections, TALVIR_DESCRIPTOR_SECTION);
    if (descriptorIndex < 0) throw Error("the stub has no " TALVIR_DESCRIPTOR_SECTION " section");

    uint64_t tableEnd = h.phoff + (h.phnum + 1) * uint64_t(kElfSegmentSize);
    uint64_t shift = tableEnd <= firstContentOffset(image) ? 0 : alignment;
    if (image.segments[firstLoad].vaddr < shift) throw Error("the stub's first segment lies too low to grow");

    // The stub's sections, with the old section table left out when it ends the file.
    uint64_t stubEnd = stub.size();
    if (h.shoff + uint64_t(h.shnum) * kElfSectionSize == stubEnd) stubEnd = h.shoff;
    std::string head(shift, '\0');
    head.append(stub, 0, stubEnd);
    // The old headers stay where the stub's code expects its own ELF header
    // (the linker's __ehdr_start, which the C library reads on some
    // machines): their addresses are all still right.
    if (shift > 0) memcpy(&head[0], stub.data(), kElfHeaderSize);

    for (size_t i = 0; i < image.segments.size(); ++i) {
        ElfSegment& segment = image.segments[i];
        if (i == firstLoad) {
            segment.vaddr -= shift;
            segment.paddr -= shift;
            segment.filesz += shift;
            segment.memsz += shift;
        } else if (segment.type == kPhdr) {
            segment.offset = h.phoff;
        } else if (segment.type != kGnuStack) {
            segment.offset += shift;
        }
    }
    for (ElfSegment& segment : image.segments) {
        if (segment.type == kPhdr) {
            segment.vaddr = segment.paddr = image.segments[firstLoad].vaddr + h.phoff;
            segment.filesz = segment.memsz = (h.phnum + 1) * uint64_t(kElfSegmentSize);
        }
    }
    for (ElfSection& section : image.sections) {
        if (section.type != 0) section.offset += shift;
    }

    ElfSegment blockSegment;
    blockSegment.type = kLoad;
    blockSegment.flags = kReadable;
    blockSegment.offset = alignUp(head.size(), alignment);
    blockSegment.vaddr = blockSegment.paddr = alignUp(memoryEnd, alignment) + blockSegment.offset % alignment;
    blockSegment.filesz = blockSegment.memsz = block.length;
    blockSegment.align = alignment;
    image.segments.insert(image.segments.begin() + lastLoad + 1, blockSegment);

    // A new section-name table: the old names and the block's.
    ElfSection& names = image.sections.at(h.shstrndx);
    std::string nameTable = stub.substr(names.offset - shift, names.size);
    ElfSection blockSection;
    blockSection.name = static_cast<uint32_t>(nameTable.size());
    nameTable.append(kBlockSectionName, sizeof kBlockSectionName);
    blockSection.type = kProgbits;
    blockSection.flags = kAlloc;
    blockSection.addr = blockSegment.vaddr;
    blockSection.offset = blockSegment.offset;
    blockSection.size = block.length;
    blockSection.addralign = 16;
    image.sections.push_back(blockSection);
    uint64_t namesOffset = blockSegment.offset + block.length;
    image.sections[h.shstrndx].offset = namesOffset;
    image.sections[h.shstrndx].size = nameTable.size();
    uint64_t tableOffset = alignUp(namesOffset + nameTable.size(), 8);
    uint64_t fileSize = tableOffset + image.sections.size() * uint64_t(kElfSectionSize);

    h.phnum = static_cast<uint16_t>(image.segments.size());
    h.shnum = static_cast<uint16_t>(image.sections.size());
    h.shoff = tableOffset;
    writeElfHeader(reinterpret_cast<uint8_t*>(&head[0]), h);
    for (size_t i = 0; i < image.segments.size(); ++i) {
        writeElfSegment(reinterpret_cast<uint8_t*>(&head[h.phoff + i * kElfSegmentSize]), image.segments[i]);
    }
    const ElfSection& descriptor = image.sections[descriptorIndex];
    fillDescriptor(reinterpret_cast<uint8_t*>(&head[descriptor.offset]), descriptor.size, 1, values,
                   static_cast<int64_t>(blockSegment.vaddr - descriptor.addr), blockSegment.offset, block.length,
                   fileSize);

    std::string table(image.sections.size() * kElfSectionSize, '\0');
    for (size_t i = 0; i < image.sections.size(); ++i) {
        writeElfSection(reinterpret_cast<uint8_t*>(&table[i * kElfSectionSize]), image.sections[i]);
    }
    ImageOutput out(fd, false);
    out.write(head);
    out.zeros(blockSegment.offset - head.size());
    out.copyBlock(block);
    out.write(nameTable);
    out.zeros(tableOffset - out.written());
    out.write(table);
    return out.written();
}

}  // namespace pack::image
