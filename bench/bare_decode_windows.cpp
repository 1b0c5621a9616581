// bare_decode_windows.cpp - the floor of a Windows start: stream a block's frame through the decoder and discard it.
//
// The Windows build of bare_decode.cpp, for tools/bench --windows: one decoder
// with default parameters, one 128 KiB output block, the frame read straight
// from a read-only view of the block file (as the launcher reads it from its
// own image, which the system maps).
//   talvir-bare-decode BLOCK
#include <windows.h>

#include <stdio.h>

#include <zstd.h>

namespace {

constexpr size_t kHeaderSize = 3;
constexpr size_t kOutputBlockSize = 131072;
unsigned char outputBlock[kOutputBlockSize];

int fail(const char* what) {
    fprintf(stderr, "talvir-bare-decode: %s\n", what);
    return 1;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
    if (count != 2) {
        fprintf(stderr, "Usage: talvir-bare-decode BLOCK\n");
        return 2;
    }
    HANDLE file = CreateFileW(arguments[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail("cannot open the block");
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || (size_t)size.QuadPart <= kHeaderSize) return fail("not a block");
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (view == nullptr) return fail("cannot map the block");
    const unsigned char* frame = static_cast<const unsigned char*>(view) + kHeaderSize;

    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (decoder == nullptr) return fail("out of memory");
    ZSTD_inBuffer input = {frame, (size_t)size.QuadPart - kHeaderSize, 0};
    unsigned long long produced = 0;
    for (;;) {
        ZSTD_outBuffer output = {outputBlock, kOutputBlockSize, 0};
        size_t result = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(result)) return fail(ZSTD_getErrorName(result));
        produced += output.pos;
        // Done at the end of the frame; the padding after it is never decoded.
        if (result == 0) break;
        if (input.pos == input.size && output.pos < output.size) return fail("the frame is cut short");
    }
    if (produced == 0) return fail("empty frame");
    return 0;
}
