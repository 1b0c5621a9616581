// interrupt.cpp - what an interrupt does, and the registry of temporaries.
#include "pack/support/interrupt.h"

#include <atomic>
#include <map>
#include <mutex>

#include "pack/support/system.h"

namespace pack {

namespace {

std::mutex registryLock;
std::map<int, std::string> registry;
int nextId = 1;
std::atomic<bool> progressShown{false};

void cleanUpAndExit(int signal) {
    // Held until the process ends: nothing new can be registered meanwhile.
    registryLock.lock();
    for (const auto& [id, path] : registry) os::removeFile(path);
    if (progressShown.load()) {
        static const char kClear[] = "\r\033[K";
        os::writeSome(2, kClear, sizeof kClear - 1);
    }
    os::exitNow(128 + signal);
}

}  // namespace

void installInterruptHandling() {
    os::watchInterrupts(cleanUpAndExit);
}

int registerTemporary(const std::function<std::string()>& create) {
    std::lock_guard<std::mutex> hold(registryLock);
    std::string path = create();
    int id = nextId++;
    registry[id] = path;
    return id;
}

void unregisterTemporary(int id, const std::function<void()>& action) {
    std::lock_guard<std::mutex> hold(registryLock);
    if (action) action();
    registry.erase(id);
}

void setProgressLineShown(bool shown) { progressShown.store(shown); }

}  // namespace pack
