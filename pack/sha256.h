// sha256.h - SHA-256 (FIPS 180-4), for the identity of a block that launchers build in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>

namespace pack {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t size);
    std::array<uint8_t, 32> finish();

private:
    void compress(const uint8_t* block);

    uint32_t state_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

// The digest of a whole file; throws Error when it cannot be read.
std::array<uint8_t, 32> sha256OfFile(const std::string& path);

}  // namespace pack
