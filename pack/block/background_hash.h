// background_hash.h - SHA-256 of a byte stream on a thread of its own, so hashing a block overlaps writing it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pack/block/sha256.h"

namespace pack {

class BackgroundHash {
public:
    // alsoSee, when given, is handed every chunk too, in order, on the same
    // thread (what else must read the bytes once: a PE checksum).
    explicit BackgroundHash(std::function<void(const void*, size_t)> alsoSee = nullptr);
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;

    // Hands over a copy of the bytes; waits while too much is queued.
    void update(const void* data, size_t size);
    // Waits for the queued bytes and returns the digest of everything given;
    // throws Error when the digest failed.
    std::array<uint8_t, 32> finish();

private:
    void run();

    std::array<uint8_t, 32> digest_{};
    std::string failure_;  // why the digest could not be made
    std::function<void(const void*, size_t)> alsoSee_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queue_;
    size_t queuedBytes_ = 0;
    bool ending_ = false;
    std::thread worker_;
};

}  // namespace pack
