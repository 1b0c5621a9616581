// elf.cpp - a Linux launcher from its stub: the block as a read-only PT_LOAD segment of its own.
//
// A segment needs a program header, and the stub's table is followed at once
// by its first sections. So the stub's content moves one alignment unit down
// in the file while every address stays: the first segment, which maps the
// headers, starts that much lower in memory and grows by as much, which makes
// room for the new entry. The block follows the stub at an aligned offset,
// mapped above everything the stub maps; a section header names it, and the
// section table moves behind it. The block's offset depends on the stub
// alone, so the block is written there first and the headers, which hold
// its length, last.
#include <string.h>

#include <algorithm>
#include <vector>

#include "format/descriptor_layout.h"
#include "pack/support/errors.h"
#include "pack/support/mapped_file.h"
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

ElfImage parseElf(const uint8_t* stub, size_t size, uint16_t machine) {
    ElfImage image;
    if (!readElfHeader(stub, size, image.header)) {
        throw Error("the stub is not a 64-bit little-endian ELF executable");
    }
    const ElfHeader& h = image.header;
    if (h.type != 2) throw Error("the stub is not a position-dependent executable (ELF type " + std::to_string(h.type) + ")");
    if (h.machine != machine) throw Error("the stub is for another machine (ELF machine " + std::to_string(h.machine) + ")");
    image.segments = readElfSegments(stub, size, h);
    image.sections = readElfSections(stub, size, h);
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

class ElfLauncherWriter : public LauncherWriter {
public:
    ElfLauncherWriter(const uint8_t* stub, size_t size, uint16_t machine);
    uint64_t finish(const DescriptorValues& values, uint64_t blockLength, int fd) override;

private:
    ElfImage image_;
    std::string nameTable_;  // the stub's section names
    uint64_t shift_ = 0, alignment_ = 0x1000, memoryEnd_ = 0;
    size_t firstLoad_ = SIZE_MAX, lastLoad_ = 0;
    int descriptorIndex_ = -1;
    std::string head_;  // everything before the block, its fields still to be filled
};

// Lays out all that lies before the block, which fixes the block's offset.
ElfLauncherWriter::ElfLauncherWriter(const uint8_t* stub, size_t size, uint16_t machine)
    : image_(parseElf(stub, size, machine)) {
    ElfHeader& h = image_.header;
    const ElfSection& names = image_.sections.at(h.shstrndx);
    if (names.offset > size || names.size > size - names.offset) throw Error("the stub's ELF tables are damaged");
    nameTable_.assign(reinterpret_cast<const char*>(stub) + names.offset, names.size);
    for (size_t i = 0; i < image_.segments.size(); ++i) {
        const ElfSegment& segment = image_.segments[i];
        if (segment.type != kLoad) continue;
        alignment_ = std::max(alignment_, segment.align);
        if (segment.offset == 0 && firstLoad_ == SIZE_MAX) firstLoad_ = i;
        lastLoad_ = i;
        memoryEnd_ = std::max(memoryEnd_, segment.vaddr + segment.memsz);
    }
    if (firstLoad_ == SIZE_MAX || h.phoff >= image_.segments[firstLoad_].filesz) {
        throw Error("the stub's program headers are not mapped by its first segment");
    }
    descriptorIndex_ = findElfSection(stub, size, h, image_.sections, TALVIR_DESCRIPTOR_SECTION);
    if (descriptorIndex_ < 0) throw Error("the stub has no " TALVIR_DESCRIPTOR_SECTION " section");

    uint64_t tableEnd = h.phoff + (h.phnum + 1) * uint64_t(kElfSegmentSize);
    shift_ = tableEnd <= firstContentOffset(image_) ? 0 : alignment_;
    if (image_.segments[firstLoad_].vaddr < shift_) throw Error("the stub's first segment lies too low to grow");

    // The stub's sections, with the old section table left out when it ends the file.
    uint64_t stubEnd = size;
    if (h.shoff + uint64_t(h.shnum) * kElfSectionSize == stubEnd) stubEnd = h.shoff;
    head_.reserve(alignUp(shift_ + stubEnd, alignment_));
    head_.assign(shift_, '\0');
    head_.append(reinterpret_cast<const char*>(stub), stubEnd);
    // The old headers stay where the stub's code expects its own ELF header
    // (the linker's __ehdr_start, which the C library reads on some
    // machines): their addresses are all still right.
    if (shift_ > 0) memcpy(&head_[0], stub, kElfHeaderSize);
    blockOffset_ = alignUp(head_.size(), alignment_);
    head_.resize(blockOffset_, '\0');

    for (size_t i = 0; i < image_.segments.size(); ++i) {
        ElfSegment& segment = image_.segments[i];
        if (i == firstLoad_) {
            segment.vaddr -= shift_;
            segment.paddr -= shift_;
            segment.filesz += shift_;
            segment.memsz += shift_;
        } else if (segment.type == kPhdr) {
            segment.offset = h.phoff;
        } else if (segment.type != kGnuStack) {
            segment.offset += shift_;
        }
    }
    for (ElfSegment& segment : image_.segments) {
        if (segment.type == kPhdr) {
            segment.vaddr = segment.paddr = image_.segments[firstLoad_].vaddr + h.phoff;
            segment.filesz = segment.memsz = (h.phnum + 1) * uint64_t(kElfSegmentSize);
        }
    }
    for (ElfSection& section : image_.sections) {
        if (section.type != 0) section.offset += shift_;
    }
}

uint64_t ElfLauncherWriter::finish(const DescriptorValues& values, uint64_t blockLength, int fd) {
    ElfHeader& h = image_.header;
    ElfSegment blockSegment;
    blockSegment.type = kLoad;
    blockSegment.flags = kReadable;
    blockSegment.offset = blockOffset_;
    blockSegment.vaddr = blockSegment.paddr = alignUp(memoryEnd_, alignment_) + blockSegment.offset % alignment_;
    blockSegment.filesz = blockSegment.memsz = blockLength;
    blockSegment.align = alignment_;
    image_.segments.insert(image_.segments.begin() + lastLoad_ + 1, blockSegment);

    // A new section-name table: the old names and the block's.
    std::string nameTable = nameTable_;
    ElfSection blockSection;
    blockSection.name = static_cast<uint32_t>(nameTable.size());
    nameTable.append(kBlockSectionName, sizeof kBlockSectionName);
    blockSection.type = kProgbits;
    blockSection.flags = kAlloc;
    blockSection.addr = blockSegment.vaddr;
    blockSection.offset = blockSegment.offset;
    blockSection.size = blockLength;
    blockSection.addralign = 16;
    image_.sections.push_back(blockSection);
    uint64_t namesOffset = blockSegment.offset + blockLength;
    image_.sections[h.shstrndx].offset = namesOffset;
    image_.sections[h.shstrndx].size = nameTable.size();
    uint64_t tableOffset = alignUp(namesOffset + nameTable.size(), 8);
    uint64_t fileSize = tableOffset + image_.sections.size() * uint64_t(kElfSectionSize);

    h.phnum = static_cast<uint16_t>(image_.segments.size());
    h.shnum = static_cast<uint16_t>(image_.sections.size());
    h.shoff = tableOffset;
    writeElfHeader(reinterpret_cast<uint8_t*>(&head_[0]), h);
    for (size_t i = 0; i < image_.segments.size(); ++i) {
        writeElfSegment(reinterpret_cast<uint8_t*>(&head_[h.phoff + i * kElfSegmentSize]), image_.segments[i]);
    }
    const ElfSection& descriptor = image_.sections[descriptorIndex_];
    fillDescriptor(reinterpret_cast<uint8_t*>(&head_[descriptor.offset]), descriptor.size, 1, values,
                   static_cast<int64_t>(blockSegment.vaddr - descriptor.addr), blockSegment.offset, blockLength,
                   fileSize);

    // After the block: the names, then the section table.
    std::string tail = nameTable;
    tail.resize(tableOffset - namesOffset, '\0');
    tail.resize(fileSize - namesOffset, '\0');
    for (size_t i = 0; i < image_.sections.size(); ++i) {
        writeElfSection(reinterpret_cast<uint8_t*>(&tail[tableOffset - namesOffset + i * kElfSectionSize]),
                        image_.sections[i]);
    }
    writeAtOffset(fd, namesOffset, tail);
    writeAtOffset(fd, 0, head_);
    return fileSize;
}

}  // namespace

std::unique_ptr<LauncherWriter> elfLauncherWriter(const std::string& stubPath, uint16_t machine) {
    // Mapped, not read: only what is copied into the launcher's head is touched twice.
    MappedFile stub(stubPath);
    return std::make_unique<ElfLauncherWriter>(stub.data(), stub.size(), machine);
}

}  // namespace pack::image
