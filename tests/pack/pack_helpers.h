// pack_helpers.h - running talvir-pack, making fixture trees and hand-made blocks for its tests.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/subprocess.h"

namespace pack_test {

// A PATH that reaches no program at all.
extern const char* const kNoToolsPath;

// The folder of stubs the build staged, and whether the Linux x86_64 one is there.
extern const char* const kStageRoot;
bool haveLinuxStub();

// Runs the talvir-pack under test with these arguments, with kNoToolsPath as
// PATH unless environment sets another.
talvir_test::ProcessResult runPack(const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& environment = {});

// Four bytes whose CRC-32 is 0, so their entry must carry checksum 1.
extern const std::string kZeroCrcBytes;

// A small tree below dir/relative: nested directories, an empty file, a file
// whose CRC-32 is 0, a non-ASCII name and a symbolic link to a file.
// Its main program is "bin/tool".
void makeFixtureTree(const talvir_test::ScratchDir& dir, const std::string& relative);

// Every regular file below root (symbolic links followed) as relative path -> content.
std::vector<std::pair<std::string, std::string>> treeContents(const std::string& root);

uint32_t crc32Of(const std::string& data);

// The headers of a PE image and nothing more: what talvir-pack takes for a Windows program.
std::string minimalPeImage();

// One entry of a hand-made entry stream; unset fields get correct values.
struct RawEntry {
    std::u16string name;
    std::string data;
    std::optional<uint64_t> size = std::nullopt;
    std::optional<uint32_t> checksum = std::nullopt;
};

// Entry stream bytes; endMarker false leaves it unterminated.
std::string entryStream(const std::vector<RawEntry>& entries, bool endMarker = true);
// One frame (no content size, no checksum) with the given window.
std::string compressFrame(const std::string& content, unsigned windowLog = 20);
// "QEV", the frame, zero padding and the length field.
std::string wrapBlock(const std::string& frame);

// The parts of a block file as written, checked for the basic layout.
struct BlockLayout {
    uint8_t frameHeaderDescriptor = 0;
    uint8_t windowDescriptor = 0;
    uint64_t frameSize = 0;
    uint64_t padding = 0;
    uint64_t lengthField = 0;
};
BlockLayout parseLayout(const std::string& block);

// The decoded entry stream of a block written by talvir-pack, split into
// entries (stored sizes and checksums kept); throws on anything malformed.
std::vector<RawEntry> decodeEntries(const std::string& block);

}  // namespace pack_test
