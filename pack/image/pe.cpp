// pe.cpp - a Windows launcher from its stub: the block in a read-only data section of its own, the resources after it.
//
// The stub (MinGW-w64, stripped, without resources) leaves room for two more
// section headers. The block section and the .rsrc section follow its last
// section in memory and in the file; the image size, the resource directory,
// the subsystem, the time stamp and the checksum are set to match, so the
// same input gives the same bytes and the image can be signed afterwards.
// The block's place follows from the stub alone: the block is written there
// first, its words counted into the checksum as they go by, and the headers
// last, so no byte of the block is read back.

#include <algorithm>

#include "format/descriptor_layout.h"
#include "pack/support/errors.h"
#include "pack/support/files.h"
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

namespace {

class PeLauncherWriter : public LauncherWriter {
public:
    PeLauncherWriter(const std::string& stubPath, const PeSettings& settings);
    bool watchesBlock() const override { return true; }
    void seeBlock(const void* data, size_t size) override {
        checksum_.add(blockOffset_ + seen_, data, size);
        seen_ += size;
    }
    uint64_t finish(const DescriptorValues& values, uint64_t blockLength, int fd) override;

private:
    std::string stub_;
    PeSettings settings_;
    PeImage pe_;
    uint32_t sectionAlignment_ = 0, fileAlignment_ = 0;
    uint64_t memoryEnd_ = 0, fileEnd_ = 0;
    const PeSection* descriptor_ = nullptr;
    PeChecksum checksum_;
    uint64_t seen_ = 0;
};

// Checks the stub and places the block's section after its last one.
PeLauncherWriter::PeLauncherWriter(const std::string& stubPath, const PeSettings& settings)
    : stub_(readWholeFile(stubPath)), settings_(settings), pe_(parsePe(stub_)) {
    const uint8_t* optional = reinterpret_cast<const uint8_t*>(stub_.data()) + pe_.optionalHeader;
    sectionAlignment_ = get32(optional + kPeSectionAlignment);
    fileAlignment_ = get32(optional + kPeFileAlignment);
    uint32_t headersSize = get32(optional + kPeSizeOfHeaders);
    if (sectionAlignment_ == 0 || fileAlignment_ == 0) throw Error("the stub's section alignment is damaged");

    fileEnd_ = headersSize;
    uint64_t firstRaw = UINT64_MAX;
    for (const PeSection& section : pe_.sections) {
        memoryEnd_ = std::max<uint64_t>(memoryEnd_, section.virtualAddress + alignUp(section.virtualSize, sectionAlignment_));
        if (section.rawSize > 0) {
            fileEnd_ = std::max<uint64_t>(fileEnd_, uint64_t(section.rawPointer) + section.rawSize);
            firstRaw = std::min<uint64_t>(firstRaw, section.rawPointer);
        }
        if (section.name == TALVIR_DESCRIPTOR_SECTION) descriptor_ = &section;
    }
    if (descriptor_ == nullptr) throw Error("the stub has no " TALVIR_DESCRIPTOR_SECTION " section");
    uint64_t tableEnd = pe_.sectionTable + (pe_.sections.size() + 2) * uint64_t(kPeSectionSize);
    if (tableEnd > headersSize || tableEnd > firstRaw) throw Error("the stub's headers have no room for two more sections");
    if (fileEnd_ > stub_.size()) throw Error("the stub is cut short");
    blockOffset_ = alignUp(fileEnd_, fileAlignment_);
}

uint64_t PeLauncherWriter::finish(const DescriptorValues& values, uint64_t blockLength, int fd) {
    if (seen_ != blockLength) throw Error("the launcher's block was not seen whole while it was written");
    uint8_t* data = reinterpret_cast<uint8_t*>(&stub_[0]);
    uint8_t* optional = data + pe_.optionalHeader;
    uint64_t blockAddress = alignUp(memoryEnd_, sectionAlignment_);
    uint64_t resourceAddress = alignUp(blockAddress + blockLength, sectionAlignment_);
    uint64_t resourceRaw = blockOffset_ + alignUp(blockLength, fileAlignment_);
    if (blockLength > kImageLimit || resourceAddress > kImageLimit || resourceRaw > kImageLimit) {
        throw Error("the block (" + std::to_string(blockLength) + " bytes) is larger than a Windows launcher can hold");
    }
    PeSection blockSection{".tblock", static_cast<uint32_t>(blockLength), static_cast<uint32_t>(blockAddress),
                           static_cast<uint32_t>(alignUp(blockLength, fileAlignment_)),
                           static_cast<uint32_t>(blockOffset_), kReadOnlyData};
    std::string resources = resourceSection(values, settings_, static_cast<uint32_t>(resourceAddress));
    PeSection resourceSection{".rsrc", static_cast<uint32_t>(resources.size()), static_cast<uint32_t>(resourceAddress),
                              static_cast<uint32_t>(alignUp(resources.size(), fileAlignment_)),
                              static_cast<uint32_t>(resourceRaw), kReadOnlyData};
    uint64_t imageSize = alignUp(resourceAddress + resources.size(), sectionAlignment_);
    uint64_t fileSize = resourceRaw + resourceSection.rawSize;
    if (imageSize > kImageLimit || fileSize > kImageLimit) {
        throw Error("the block (" + std::to_string(blockLength) + " bytes) is larger than a Windows launcher can hold");
    }

    uint16_t count = static_cast<uint16_t>(pe_.sections.size());
    writePeSection(data + pe_.sectionTable + count * kPeSectionSize, blockSection);
    writePeSection(data + pe_.sectionTable + (count + 1) * kPeSectionSize, resourceSection);
    put16(data + pe_.coffHeader + 2, static_cast<uint16_t>(count + 2));
    put32(data + pe_.coffHeader + 4, settings_.timeStamp);
    put32(optional + kPeSizeOfInitializedData,
          get32(optional + kPeSizeOfInitializedData) + blockSection.rawSize + resourceSection.rawSize);
    put32(optional + kPeSizeOfImage, static_cast<uint32_t>(imageSize));
    put32(optional + kPeCheckSum, 0);
    put16(optional + kPeSubsystem, settings_.subsystem);
    put32(optional + kPeDataDirectories + 8 * kPeResourceDirectory, resourceSection.virtualAddress);
    put32(optional + kPeDataDirectories + 8 * kPeResourceDirectory + 4, resourceSection.virtualSize);
    fillDescriptor(data + descriptor_->rawPointer, std::min(descriptor_->rawSize, descriptor_->virtualSize), 2, values,
                   int64_t(blockSection.virtualAddress) - int64_t(descriptor_->virtualAddress), blockSection.rawPointer,
                   blockLength, fileSize);

    // Before the block: the stub's headers and sections; after it: the
    // resources. The block's words are in the checksum already.
    std::string head = stub_.substr(0, fileEnd_);
    head.resize(blockOffset_, '\0');
    std::string tail(resourceRaw - (blockOffset_ + blockLength), '\0');
    tail += resources;
    tail.resize(fileSize - (blockOffset_ + blockLength), '\0');
    checksum_.add(0, head.data(), head.size());
    checksum_.add(blockOffset_ + blockLength, tail.data(), tail.size());
    put32(reinterpret_cast<uint8_t*>(&head[0]) + pe_.optionalHeader + kPeCheckSum, checksum_.value(fileSize));
    writeAtOffset(fd, blockOffset_ + blockLength, tail);
    writeAtOffset(fd, 0, head);
    return fileSize;
}

}  // namespace

std::unique_ptr<LauncherWriter> peLauncherWriter(const std::string& stub, const PeSettings& settings) {
    return std::make_unique<PeLauncherWriter>(stub, settings);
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
