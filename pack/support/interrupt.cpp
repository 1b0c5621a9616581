// interrupt.cpp - the signal watcher thread and the registry of temporaries.
#include "pack/support/interrupt.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace pack {

namespace {

struct Temporary {
    std::string path;
    bool directory;
};

std::mutex registryLock;
std::map<int, Temporary> registry;
int nextId = 1;
std::atomic<pid_t> runningTool{0};
std::atomic<bool> progressShown{false};

sigset_t interruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

void stopTool() {
    pid_t group = runningTool.load();
    if (group <= 0) return;
    kill(-group, SIGKILL);
    // The main thread may reap it first; either way it is gone once waitpid stops finding it.
    for (int i = 0; i < 200; ++i) {
        pid_t reaped = waitpid(group, nullptr, WNOHANG);
        if (reaped == group || (reaped < 0 && errno == ECHILD)) return;
        usleep(5000);
    }
}

[[noreturn]] void cleanUpAndExit(int signal) {
    // Held until the process ends: nothing new can be registered meanwhile.
    registryLock.lock();
    stopTool();
    for (const auto& [id, temporary] : registry) {
        std::error_code ignored;
        if (temporary.directory) {
            std::filesystem::remove_all(temporary.path, ignored);
        } else {
            unlink(temporary.path.c_str());
        }
    }
    if (progressShown.load()) {
        static const char kClear[] = "\r\033[K";
        ssize_t ignored = write(STDERR_FILENO, kClear, sizeof kClear - 1);
        (void)ignored;
    }
    _exit(128 + signal);
}

void watch(sigset_t signals) {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0) cleanUpAndExit(signal);
    }
}

}  // namespace

void installInterruptHandling() {
    sigset_t signals = interruptSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch, signals).detach();
}

int registerTemporary(const std::function<std::string()>& create, bool directory) {
    std::lock_guard<std::mutex> hold(registryLock);
    std::string path = create();
    int id = nextId++;
    registry[id] = {path, directory};
    return id;
}

void unregisterTemporary(int id, const std::function<void()>& action) {
    std::lock_guard<std::mutex> hold(registryLock);
    if (action) action();
    registry.erase(id);
}

void setRunningTool(pid_t processGroup) { runningTool.store(processGroup); }

void setProgressLineShown(bool shown) { progressShown.store(shown); }

}  // namespace pack
