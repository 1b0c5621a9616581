// image.h - writing a launcher from a stub without a compiler: the descriptor, ELF and PE images, locating the block.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pack::image {

// What talvir-pack writes into a stub's descriptor (format/descriptor_layout.h).
struct DescriptorValues {
    std::string spec, product, version, fileVersion, productVersion;  // UTF-8
    std::array<uint8_t, 32> identity{};
    bool prune = false;
    bool ctrlCProgram = false, portable = false;
    std::vector<std::string> arguments;  // UTF-8, none empty
    bool argv0Program = false;  // the program's argv[0] is its own path in the tree
    bool checkContent = false;  // every start checks every file by its content
};

// Checks that every text fits its field; throws Error naming the option.
void checkDescriptorTexts(const DescriptorValues& values);

// Fills the descriptor at `at` (of the stub's section, `available` bytes):
// unitSize 1 (UTF-8) or 2 (UTF-16LE). Throws Error when the stub's record
// is not a descriptor of this layout.
void fillDescriptor(uint8_t* at, uint64_t available, unsigned unitSize, const DescriptorValues& values,
                    int64_t blockDelta, uint64_t blockOffset, uint64_t blockLength, uint64_t fileSize);

// A launcher written around its block where it lies: the stub's layout is
// known before the block, so the block goes straight to its offset in the
// launcher's file and is never copied. The headers, the descriptor and what
// follows the block are written once the block's length and identity are
// known.
class LauncherWriter {
public:
    virtual ~LauncherWriter() = default;
    // Where the block's first byte belongs in the launcher's file.
    uint64_t blockOffset() const { return blockOffset_; }
    // Whether seeBlock must be given the block's bytes.
    virtual bool watchesBlock() const { return false; }
    // Every byte of the block, in order, as it is written (from any one thread).
    virtual void seeBlock(const void* data, size_t size) {
        (void)data;
        (void)size;
    }
    // Writes all but the block, which fd holds from blockOffset() on, and
    // returns the launcher's size.
    virtual uint64_t finish(const DescriptorValues& values, uint64_t blockLength, int fd) = 0;

protected:
    uint64_t blockOffset_ = 0;
};

// ELF: e_machine of the stub must be `machine` (EM_X86_64, EM_AARCH64).
std::unique_ptr<LauncherWriter> elfLauncherWriter(const std::string& stub, uint16_t machine);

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

// PE: the block's section and the resources follow the stub's last
// section; the checksum counts the block's bytes as they pass seeBlock.
std::unique_ptr<LauncherWriter> peLauncherWriter(const std::string& stub, const PeSettings& settings);

// The Subsystem field of a PE image's optional header; nullopt for anything
// that is not a PE image.
std::optional<uint16_t> peSubsystem(const std::string& path);
// The same for the first bytes of an image (its headers).
std::optional<uint16_t> peSubsystemOfHead(const std::string& head);

// "1.0.1" -> {1, 0, 1, 0}, the file version of a version record; throws
// Error unless the text is one to four numbers of at most 65535 separated by
// dots.
struct FourPartVersion {
    unsigned parts[4];
};
FourPartVersion parseFileVersion(const std::string& text);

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
