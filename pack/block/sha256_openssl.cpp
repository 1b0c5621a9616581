// sha256_openssl.cpp - SHA-256 through libcrypto's EVP interface.
#include "pack/block/sha256.h"

#include <openssl/evp.h>

#include "pack/support/errors.h"

namespace pack {

namespace {
// Computes a SHA-256 digest piece by piece in a libcrypto context kept behind the header's void
// pointer: construction starts it, update calls feed it in order, and a single finish ends it.
EVP_MD_CTX* contextOf(void* context) { return static_cast<EVP_MD_CTX*>(context); }
}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(contextOf(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null, the case where the allocation itself failed.
        EVP_MD_CTX_free(contextOf(context_));
        throw Error("cannot start a SHA-256 digest (libcrypto)");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(contextOf(context_)); }

void Sha256::update(const void* data, size_t size) {
    if (EVP_DigestUpdate(contextOf(context_), data, size) != 1) throw Error("SHA-256 digest failed (libcrypto)");
}

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(contextOf(context_), digest.data(), &length) != 1 || length != digest.size()) {
        throw Error("SHA-256 digest failed (libcrypto)");
    }
    return digest;
}

}  // namespace pack
