// sha256.h - SHA-256 (FIPS 180-4), for the identity of a block that launchers build in.
//
// The interface names no library type: each build of the producer brings the
// implementation of its system (libcrypto on Linux, CNG on Windows).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>

namespace pack {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    std::array<uint8_t, 32> finish();

private:
    void* context_;  // the implementation's own state
};

// The digest of a whole file; throws Error when it cannot be read.
std::array<uint8_t, 32> sha256OfFile(const std::string& path);

}  // namespace pack
