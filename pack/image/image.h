// image.h - writing a launcher from a stub without a compiler: the descriptor, ELF and PE images, locating the block.
#pragma once

#include <stdint.h>

#include <array>
#include <optional>
#include <string>

namespace pack::image {

// What talvir-pack writes into a stub's descriptor (launcher/descriptor_layout.h).
struct DescriptorValues {
    std::string spec, product, version, fileVersion, productVersion;  // UTF-8
    std::array<uint8_t, 32> identity{};
    bool prune = false;
};

// The block to add: a file of blockLength bytes.
struct BlockSource {
    std::string path;
    uint64_t length = 0;
};

// Checks that every text fits its field; throws Error naming the option.
void checkDescriptorTexts(const DescriptorValues& values);

// Fills the descriptor at `at` (of the stub's section, `available` bytes):
// unitSize 1 (UTF-8) or 2 (UTF-16LE). Throws Error when the stub's record
// is not a descriptor of this layout.
void fillDescriptor(uint8_t* at, uint64_t available, unsigned unitSize, const DescriptorValues& values,
                    int64_t blockDelta, uint64_t blockOffset, uint64_t blockLength, uint64_t fileSize);

// ELF: e_machine of the stub must be `machine` (EM_X86_64, EM_AARCH64).
// Writes the launcher to fd and returns its size.
uint64_t writeElfLauncher(const std::string& stub, uint16_t machine, const DescriptorValues& values,
                          const BlockSource& block, int fd);

// The PE subsystem values of the optional header.
constexpr uint16_t kSubsystemGui = 2;
constexpr uint16_t kSubsystemConsole = 3;

struct PeSettings {
    uint16_t subsystem = kSubsystemGui;
    std::string icon;  // the .ico file's bytes
    std::string companyName, fileDescription, internalName, legalCopyright, originalFilename;
    uint32_t timeStamp = 0;  // SOURCE_DATE_EPOCH or 0
};

// The most block bytes a Windows launcher can carry (the image's size and
// every file offset are 32-bit).
uint64_t peBlockCapacity(uint64_t stubSize);

uint64_t writePeLauncher(const std::string& stub, const DescriptorValues& values, const PeSettings& settings,
                         const BlockSource& block, int fd);

// The Subsystem field of a PE image's optional header; nullopt for anything
// that is not a PE image.
std::optional<uint16_t> peSubsystem(const std::string& path);
// The same for the first bytes of an image (its headers).
std::optional<uint16_t> peSubsystemOfHead(const std::string& head);

// The .rsrc section's content for the section's RVA: icon group, version
// record and manifest.
std::string resourceSection(const DescriptorValues& values, const PeSettings& settings, uint32_t sectionRva);
// The application manifest: well-formed XML whatever the product name.
std::string manifestXml(const std::string& product);

// Where a launcher file keeps its block: read from the descriptor of an ELF
// or PE launcher; nullopt when data is not such a launcher.
struct BlockPlace {
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::optional<BlockPlace> blockPlaceInLauncher(const uint8_t* data, uint64_t size);

}  // namespace pack::image
