// bare_decode.cpp - the floor of a start: stream a block's frame through the decoder and discard it.
//
// A launcher cannot start faster than it decodes its attached data, so this
// program does only that, the way the launcher's reader does: one decoder
// with default parameters, one 128 KiB output block, the frame read straight
// from a read-only mapping (as the launcher reads it from its own read-only
// data).
//   --huge-pages  the decoder's memory from huge pages, as the launcher takes it
//   --window      print the frame's window size in bytes instead of decoding
//   --dump        write the decoded entry stream to standard output
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// The frame header and the custom allocator are part of zstd's static-library interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

constexpr size_t kHeaderSize = 3;
constexpr size_t kOutputBlockSize = 131072;
constexpr size_t kHugePageSize = 2u << 20;
unsigned char outputBlock[kOutputBlockSize];

int fail(const char* what) {
    fprintf(stderr, "talvir-bare-decode: %s\n", what);
    return 1;
}

// Blocks of 2 MiB and more on huge pages; never given back (the program ends).
void* allocateHuge(void*, size_t size) {
    if (size < kHugePageSize) return malloc(size);
    size_t rounded = (size + kHugePageSize - 1) & ~(kHugePageSize - 1);
    void* mapping = mmap(nullptr, rounded + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    uintptr_t start = ((uintptr_t)mapping + kHugePageSize - 1) & ~(uintptr_t)(kHugePageSize - 1);
    madvise((void*)start, rounded, MADV_HUGEPAGE);
    return (void*)start;
}

void freeHuge(void*, void*) {}

}  // namespace

int main(int argc, char** argv) {
    bool printWindow = false, dump = false, huge = false;
    int argument = 1;
    for (; argument < argc - 1; ++argument) {
        if (strcmp(argv[argument], "--window") == 0) {
            printWindow = true;
        } else if (strcmp(argv[argument], "--dump") == 0) {
            dump = true;
        } else if (strcmp(argv[argument], "--huge-pages") == 0) {
            huge = true;
        } else {
            break;
        }
    }
    if (argument != argc - 1) {
        fprintf(stderr, "Usage: talvir-bare-decode [--huge-pages] [--window] [--dump] BLOCK\n");
        return 2;
    }
    int descriptor = open(argv[argument], O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return fail("cannot open the block");
    struct stat status;
    if (fstat(descriptor, &status) != 0 || (size_t)status.st_size <= kHeaderSize) return fail("not a block");
    size_t size = (size_t)status.st_size;
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    close(descriptor);
    if (mapping == MAP_FAILED) return fail("cannot map the block");
    const unsigned char* frame = static_cast<const unsigned char*>(mapping) + kHeaderSize;

    if (printWindow) {
        ZSTD_frameHeader header;
        if (ZSTD_getFrameHeader(&header, frame, size - kHeaderSize) != 0) return fail("no frame header");
        printf("%llu\n", (unsigned long long)header.windowSize);
        return 0;
    }

    ZSTD_DCtx* decoder = huge ? ZSTD_createDCtx_advanced(ZSTD_customMem{allocateHuge, freeHuge, nullptr})
                              : ZSTD_createDCtx();
    if (decoder == nullptr) return fail("out of memory");
    ZSTD_inBuffer input = {frame, size - kHeaderSize, 0};
    unsigned long long produced = 0;
    for (;;) {
        ZSTD_outBuffer output = {outputBlock, kOutputBlockSize, 0};
        size_t result = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(result)) return fail(ZSTD_getErrorName(result));
        produced += output.pos;
        if (dump && fwrite(outputBlock, 1, output.pos, stdout) != output.pos) return fail("cannot write");
        // Done at the end of the frame; the padding after it is never decoded.
        if (result == 0) break;
        if (input.pos == input.size && output.pos < output.size) return fail("the frame is cut short");
    }
    if (produced == 0) return fail("empty frame");
    return 0;
}
