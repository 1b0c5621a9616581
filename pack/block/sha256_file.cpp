// sha256_file.cpp - the SHA-256 of a whole file, read in large pieces.
#include <vector>

#include "pack/block/sha256.h"
#include "pack/support/files.h"
#include "pack/support/errors.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

std::array<uint8_t, 32> sha256OfFile(const std::string& path) {
    FileDescriptor fd(os::openForReading(path));
    if (!fd.valid()) throwSystemError("cannot read " + printable(path));
    Sha256 hash;
    std::vector<uint8_t> chunk(1 << 20);
    while (size_t got = readFull(fd.get(), chunk.data(), chunk.size(), printable(path))) {
        hash.update(chunk.data(), got);
    }
    return hash.finish();
}

}  // namespace pack
