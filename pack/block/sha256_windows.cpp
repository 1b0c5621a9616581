// sha256_windows.cpp - SHA-256 through Windows' CNG (bcrypt.dll), which every Windows has.
#include "pack/block/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include "pack/support/errors.h"

namespace pack {

namespace {

// Computes a SHA-256 digest piece by piece through CNG. A heap-held context pairs the provider
// handle with the hash handle created from it: construction opens both, update feeds the hash, and
// a single finish ends it.
struct Context {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Context* contextOf(void* context) { return static_cast<Context*>(context); }

void release(Context* context) {
    if (context == nullptr) return;
    // Null handles are skipped, so a context whose construction stopped halfway can be released
    // too.
    if (context->hash != nullptr) BCryptDestroyHash(context->hash);
    if (context->algorithm != nullptr) BCryptCloseAlgorithmProvider(context->algorithm, 0);
    delete context;
}

}  // namespace

Sha256::Sha256() : context_(new Context) {
    Context* context = contextOf(context_);
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&context->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptCreateHash(context->algorithm, &context->hash, nullptr, 0, nullptr, 0, 0))) {
        release(context);
        throw Error("cannot start a SHA-256 digest (bcrypt)");
    }
}

Sha256::~Sha256() { release(contextOf(context_)); }

void Sha256::update(const void* data, size_t size) {
    const UCHAR* bytes = static_cast<const UCHAR*>(data);
    while (size > 0) {
        // BCryptHashData takes a 32-bit length, so input goes in pieces of at most 2^30 bytes: 2.5
        // GiB becomes calls of 1, 1 and 0.5 GiB. A bare cast would turn 4 GiB into 0.
        ULONG now = static_cast<ULONG>(size < (1u << 30) ? size : (1u << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(contextOf(context_)->hash, const_cast<UCHAR*>(bytes), now, 0))) {
            throw Error("SHA-256 digest failed (bcrypt)");
        }
        bytes += now;
        size -= now;
    }
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> digest;
    if (!BCRYPT_SUCCESS(BCryptFinishHash(contextOf(context_)->hash, digest.data(), digest.size(), 0))) {
        throw Error("SHA-256 digest failed (bcrypt)");
    }
    return digest;
}

}  // namespace pack
