// pe.cpp - a Windows launcher from its stub: the block in a read-only data section of its own, the resources after it.
//
// The stub (MinGW-w64, stripped, without resources) leaves room for two more
// section headers. The block section and the .rsrc section follow its last
// section in memory and in the file; the image size, the resource directory,
// the subsystem, the time stamp and the checksum are set to match, so the
// same input gives the same bytes and the image can be signed afterwards.

#include <algorithm>

#include "launcher/descriptor_layout.h"
#include "pack/support/errors.h"
#include "pack/input/files.h"
#include "pack/image/image.h"
#include "pack/image/output.h"
#include "pack/image/read.h"
#include "pack/support/system.h"

namespace pack::image {

namespace {

constexpr uint32_t kReadOnlyData = 0x40000040;  // initialized data, readable
constexpr uint64_t kImageLimit = 0xFFFFFFFFull;
// Room kept for the resources when the block's capacity is told up front.
constexpr uint64_t kResourceAllowance = 16u << 20;

PeImage parsePe(const std::string& stub) {
    PeImage pe;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(stub.data());
    if (!readPeImage(data, stub.size(), pe)) throw Error("the stub is not a PE32+ image");
    if (get32(data + pe.coffHeader + 8) != 0) throw Error("the stub carries a symbol table (build it stripped)");
    const uint8_t* directories = data + pe.optionalHeader + kPeDataDirectories;
    if (get32(directories + 8 * kPeResourceDirectory + 4) != 0 || get32(directories + 8 * kPeSecurityDirectory + 4) != 0) {
        throw Error("the stub already has resources or a signature");
    }
    return pe;
}

}  // namespace

uint64_t peBlockCapacity(uint64_t stubSize) { return kImageLimit - alignUp(stubSize, 1u << 16) - kResourceAllowance; }

uint64_t writePeLauncher(const std::string& stubPath, const DescriptorValues& values, const PeSettings& settings,
                         const BlockSource& block, int fd) {
    std::string stub = readWholeFile(stubPath);
    PeImage pe = parsePe(stub);
    uint8_t* data = reinterpret_cast<uint8_t*>(&stub[0]);
    uint8_t* optional = data + pe.optionalHeader;
    uint32_t sectionAlignment = get32(optional + kPeSectionAlignment);
    uint32_t fileAlignment = get32(optional + kPeFileAlignment);
    uint32_t headersSize = get32(optional + kPeSizeOfHeaders);

    uint64_t memoryEnd = 0, fileEnd = headersSize, firstRaw = UINT64_MAX;
    const PeSection* descriptor = nullptr;
    for (const PeSection& section : pe.sections) {
        memoryEnd = std::max<uint64_t>(memoryEnd, section.virtualAddress + alignUp(section.virtualSize, sectionAlignment));
        if (section.rawSize > 0) {
            fileEnd = std::max<uint64_t>(fileEnd, uint64_t(section.rawPointer) + section.rawSize);
            firstRaw = std::min<uint64_t>(firstRaw, section.rawPointer);
        }
        if (section.name == TALVIR_DESCRIPTOR_SECTION) descriptor = &section;
    }
    if (descriptor == nullptr) throw Error("the stub has no " TALVIR_DESCRIPTOR_SECTION " section");
    uint64_t tableEnd = pe.sectionTable + (pe.sections.size() + 2) * uint64_t(kPeSectionSize);
    if (tableEnd > headersSize || tableEnd > firstRaw) throw Error("the stub's headers have no room for two more sections");
    if (fileEnd > stub.size()) throw Error("the stub is cut short");

    PeSection blockSection{".tblock", static_cast<uint32_t>(block.length), static_cast<uint32_t>(alignUp(memoryEnd, sectionAlignment)),
                           static_cast<uint32_t>(alignUp(block.length, fileAlignment)),
                           static_cast<uint32_t>(alignUp(fileEnd, fileAlignment)), kReadOnlyData};
    uint64_t resourceAddress = alignUp(uint64_t(blockSection.virtualAddress) + block.length, sectionAlignment);
    uint64_t resourceRaw = uint64_t(blockSection.rawPointer) + alignUp(block.length, fileAlignment);
    if (block.length > kImageLimit || resourceAddress > kImageLimit || resourceRaw > kImageLimit) {
        throw Error("the block (" + std::to_string(block.length) + " bytes) is larger than a Windows launcher can hold");
    }
    std::string resources = resourceSection(values, settings, static_cast<uint32_t>(resourceAddress));
    PeSection resourceSection{".rsrc", static_cast<uint32_t>(resources.size()), static_cast<uint32_t>(resourceAddress),
                              static_cast<uint32_t>(alignUp(resources.size(), fileAlignment)),
                              static_cast<uint32_t>(resourceRaw), kReadOnlyData};
    uint64_t imageSize = alignUp(resourceAddress + resources.size(), sectionAlignment);
    uint64_t fileSize = resourceRaw + resourceSection.rawSize;
    if (imageSize > kImageLimit || fileSize > kImageLimit) {
        throw Error("the block (" + std::to_string(block.length) + " bytes) is larger than a Windows launcher can hold");
    }

    uint16_t count = static_cast<uint16_t>(pe.sections.size());
    writePeSection(data + pe.sectionTable + count * kPeSectionSize, blockSection);
    writePeSection(data + pe.sectionTable + (count + 1) * kPeSectionSize, resourceSection);
    put16(data + pe.coffHeader + 2, static_cast<uint16_t>(count + 2));
    put32(data + pe.coffHeader + 4, settings.timeStamp);
    put32(optional + kPeSizeOfInitializedData,
          get32(optional + kPeSizeOfInitializedData) + blockSection.rawSize + resourceSection.rawSize);
    put32(optional + kPeSizeOfImage, static_cast<uint32_t>(imageSize));
    put32(optional + kPeCheckSum, 0);
    put16(optional + kPeSubsystem, settings.subsystem);
    put32(optional + kPeDataDirectories + 8 * kPeResourceDirectory, resourceSection.virtualAddress);
    put32(optional + kPeDataDirectories + 8 * kPeResourceDirectory + 4, resourceSection.virtualSize);
    fillDescriptor(data + descriptor->rawPointer, std::min(descriptor->rawSize, descriptor->virtualSize), 2, values,
                   int64_t(blockSection.virtualAddress) - int64_t(descriptor->virtualAddress), blockSection.rawPointer,
                   block.length, fileSize);

    uint64_t checksumAt = pe.optionalHeader + kPeCheckSum;
    ImageOutput out(fd, true, checksumAt);
    out.write(stub.data(), fileEnd);
    out.zeros(blockSection.rawPointer - fileEnd);
    out.copyBlock(block);
    out.zeros(resourceRaw - out.written());
    out.write(resources);
    out.zeros(fileSize - out.written());
    uint8_t checksum[4];
    put32(checksum, out.checksum());
    if (!os::writeAt(fd, checksum, 4, checksumAt)) throwSystemError("cannot write the launcher");
    return out.written();
}

std::optional<uint16_t> peSubsystem(const std::string& path) {
    FileDescriptor in(os::openForReading(path));
    if (!in.valid()) return std::nullopt;
    std::string head(1u << 16, '\0');
    head.resize(readFull(in.get(), &head[0], head.size(), path));
    return peSubsystemOfHead(head);
}

std::optional<uint16_t> peSubsystemOfHead(const std::string& head) {
    PeImage pe;
    if (!readPeImage(reinterpret_cast<const uint8_t*>(head.data()), head.size(), pe)) return std::nullopt;
    return get16(reinterpret_cast<const uint8_t*>(head.data()) + pe.optionalHeader + kPeSubsystem);
}

}  // namespace pack::image
