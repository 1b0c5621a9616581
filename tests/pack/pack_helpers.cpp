// pack_helpers.cpp - fixtures and block builders for the talvir-pack tests.
#include "tests/pack/pack_helpers.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "format/block.h"

namespace fs = std::filesystem;

namespace pack_test {

const std::string kZeroCrcBytes("\x9d\x0a\xd9\x6d", 4);

const char* const kNoToolsPath = "/nonexistent/no-tools-on-path";

// The build hands this folder over as a macro holding a string, so the path is fixed when the
// tests are compiled.
const char* const kStageRoot = TALVIR_STAGE_ROOT;

bool haveLinuxStub() { return access((std::string(kStageRoot) + "/stub-linux-x86_64").c_str(), R_OK) == 0; }

talvir_test::ProcessResult runPack(const std::vector<std::string>& arguments,
                                   const std::vector<std::pair<std::string, std::string>>& environment) {
    talvir_test::ProcessOptions options;
    options.argv.push_back(TALVIR_PACK_EXE);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    // Building a launcher needs no compiler, linker or resource compiler:
    // talvir-pack runs with none of them reachable.
    options.setEnvironment = {{"PATH", kNoToolsPath}};
    // The caller's pairs follow the default PATH, so a PATH among them comes later in the list and
    // can take its place.
    options.setEnvironment.insert(options.setEnvironment.end(), environment.begin(), environment.end());
    return talvir_test::runProcess(options);
}

void makeFixtureTree(const talvir_test::ScratchDir& dir, const std::string& relative) {
    const std::string root = relative + "/";
    dir.write(root + "bin/tool", "#!/bin/sh\necho tool\n", 0755);
    // The explicit length 11 (4 + 6 + 1 bytes) keeps the leading zero byte; without it the string
    // would end there and be empty.
    dir.write(root + "lib/deep/er/data.bin", std::string("\0\1\2\3binary\xff", 11));
    dir.write(root + "lib/empty", "");
    dir.write(root + "lib/zero-crc", kZeroCrcBytes);
    // The literal is split before "e" because a hex escape swallows every hex digit that follows
    // it.
    dir.write(root + "share/gr\xc3\xbc\xc3\x9f" "e/\xe2\x82\xac.txt", "non-ASCII name\n");
    dir.write(root + "README", std::string(5000, 'r'));
    // The target is resolved from the link's own folder, lib, so it reaches the README written
    // above.
    dir.symlink("../README", root + "lib/readme-link");
}

std::vector<std::pair<std::string, std::string>> treeContents(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        // This test follows links: a link to a file counts under its own name, and a dangling one
        // is skipped.
        if (!fs::is_regular_file(it->path())) continue;
        files.emplace_back(it->path().lexically_relative(root).string(), talvir_test::readFile(it->path().string()));
    }
    // Directory iteration has no fixed order; sorting lets two trees be compared as whole vectors.
    std::sort(files.begin(), files.end());
    return files;
}

uint32_t crc32Of(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string minimalPeImage() {
    std::string image(0x40, '\0');
    image[0] = 'M', image[1] = 'Z';
    // The field at 0x3C holds the offset of the PE signature, 0x40, which is the length so far and
    // so where the next line appends it.
    image[0x3C] = 0x40;  // e_lfanew
    image += std::string("PE\0\0", 4) + std::string(20, '\0');
    return image;
}

namespace {
// Appends the lowest bytes of value, low byte first: 0x1234 with bytes 2 gives 34 12. Higher bytes
// are dropped.
void putLittleEndian(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}
}  // namespace

std::string entryStream(const std::vector<RawEntry>& entries, bool endMarker) {
    std::string stream;
    for (const RawEntry& entry : entries) {
        // Each entry is its UTF-16 name, a zero unit, 8 bytes of size, 4 of checksum and the data:
        // "main" holding "m" takes 8 + 2 + 8 + 4 + 1 = 23 bytes.
        for (char16_t unit : entry.name) putLittleEndian(stream, unit, 2);
        putLittleEndian(stream, 0, 2);
        putLittleEndian(stream, entry.size.value_or(entry.data.size()), 8);
        // A checksum set by the test is written as it stands; only a computed one goes through the
        // conversion from CRC to stored form.
        putLittleEndian(stream, entry.checksum.value_or(storedChecksumFromCrc(crc32Of(entry.data))), 4);
        stream += entry.data;
    }
    // The end marker is an empty name, a lone zero unit, so an entry without a name would read as
    // the end.
    if (endMarker) putLittleEndian(stream, 0, 2);
    return stream;
}

std::string compressFrame(const std::string& content, unsigned windowLog) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, static_cast<int>(windowLog));
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_inBuffer input = {content.data(), content.size(), 0};
    ZSTD_outBuffer output = {&frame[0], frame.size(), 0};
    // Streaming with e_continue first keeps the size unknown, so the header
    // carries a window descriptor exactly as asked.
    size_t result = ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    while (!ZSTD_isError(result)) {
        // A result of 0 means the frame is complete and flushed; a positive one means bytes are
        // still waiting, so the call is repeated.
        result = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
        if (result == 0) break;
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(result)) throw std::runtime_error(ZSTD_getErrorName(result));
    frame.resize(output.pos);
    return frame;
}

std::string wrapBlock(const std::string& frame) {
    std::string block = "QEV" + frame;
    block.append(attachedDataPadding(block.size()), '\0');
    // The size is taken before the eight bytes are appended, so the length covers tag, frame and
    // padding but not the field itself.
    putLittleEndian(block, block.size(), 8);
    return block;
}

BlockLayout parseLayout(const std::string& block) {
    BlockLayout layout;
    // The least size is the tag, the 4-byte zstd magic with two header bytes, and the length
    // field: 17 bytes, which keeps the reads at 7 and 8 in range.
    if (block.size() < 3 + 6 + 8 || block.compare(0, 7, "QEV\x28\xb5\x2f\xfd") != 0) {
        throw std::runtime_error("no block header");
    }
    size_t frameSize = ZSTD_findFrameCompressedSize(block.data() + 3, block.size() - 3);
    if (ZSTD_isError(frameSize)) throw std::runtime_error(ZSTD_getErrorName(frameSize));
    layout.frameHeaderDescriptor = static_cast<uint8_t>(block[7]);
    layout.windowDescriptor = static_cast<uint8_t>(block[8]);
    layout.frameSize = frameSize;
    layout.padding = block.size() - 8 - 3 - frameSize;
    // The field is returned as read and not compared with the block's size; that is left to the
    // caller.
    layout.lengthField = readLittleEndian64(reinterpret_cast<const uint8_t*>(block.data()) + block.size() - 8);
    return layout;
}

std::vector<RawEntry> decodeEntries(const std::string& block) {
    BlockLayout layout = parseLayout(block);
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::string stream;
    std::string buffer(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer input = {block.data() + 3, layout.frameSize, 0};
    size_t result = 1;
    while (input.pos < input.size || result != 0) {
        ZSTD_outBuffer output = {&buffer[0], buffer.size(), 0};
        result = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(result)) break;
        stream.append(buffer, 0, output.pos);
        // Input used up, room left in the output and still no end of frame: the frame is cut
        // short, and going on would loop forever.
        if (input.pos == input.size && output.pos < output.size && result != 0) break;
    }
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(result) || result != 0) throw std::runtime_error("frame does not decode");

    std::vector<RawEntry> entries;
    size_t at = 0;
    // Steps over count bytes and returns where they began, throwing when the stream is too short,
    // so a size field that is too large ends here.
    auto take = [&](size_t count) {
        if (at + count > stream.size()) throw std::runtime_error("entry stream cut short");
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stream.data()) + at;
        at += count;
        return bytes;
    };
    for (;;) {
        RawEntry entry;
        for (;;) {
            const uint8_t* unit = take(2);
            char16_t value = static_cast<char16_t>(unit[0] | unit[1] << 8);
            if (value == 0) break;
            entry.name += value;
        }
        if (entry.name.empty()) break;
        entry.size = readLittleEndian64(take(8));
        entry.checksum = readLittleEndian32(take(4));
        entry.data = std::string(reinterpret_cast<const char*>(take(*entry.size)), *entry.size);
        entries.push_back(entry);
    }
    if (at != stream.size()) throw std::runtime_error("bytes after the end marker");
    return entries;
}

}  // namespace pack_test
