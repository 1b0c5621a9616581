// background_hash.cpp - a bounded queue of byte chunks and the one thread that hashes them in order.
#include "pack/block/background_hash.h"

#include <optional>
#include <utility>

#include "pack/support/errors.h"

namespace pack {

namespace {
// Enough to ride out the compressor's bursts; the writer waits beyond it.
constexpr size_t kMaxQueuedBytes = 64u << 20;
}  // namespace

BackgroundHash::BackgroundHash(std::function<void(const void*, size_t)> alsoSee)
    : alsoSee_(std::move(alsoSee)), worker_([this] { run(); }) {}

BackgroundHash::~BackgroundHash() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void BackgroundHash::update(const void* data, size_t size) {
    if (size == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> chunk(bytes, bytes + size);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queuedBytes_ + size <= kMaxQueuedBytes || queue_.empty(); });
    queuedBytes_ += size;
    queue_.push_back(std::move(chunk));
    changed_.notify_all();
}

void BackgroundHash::run() {
    // Made here, not by the constructor: setting up the library's digest
    // takes a while and need not hold up the caller. A failure is kept for
    // finish() while the queue still drains, so the writer never waits on it.
    std::optional<Sha256> hash;
    try {
        hash.emplace();
    } catch (const Error& error) {
        failure_ = error.what();
    }
    for (;;) {
        std::vector<uint8_t> chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || ending_; });
            if (queue_.empty()) break;
            chunk = std::move(queue_.front());
            queue_.pop_front();
        }
        if (failure_.empty()) {
            try {
                hash->update(chunk.data(), chunk.size());
            } catch (const Error& error) {
                failure_ = error.what();
            }
        }
        if (alsoSee_) alsoSee_(chunk.data(), chunk.size());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queuedBytes_ -= chunk.size();
        }
        changed_.notify_all();
    }
    try {
        if (failure_.empty()) digest_ = hash->finish();
    } catch (const Error& error) {
        failure_ = error.what();
    }
}

std::array<uint8_t, 32> BackgroundHash::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (!failure_.empty()) throw Error(failure_);
    return digest_;
}

}  // namespace pack
