// progress.cpp - the terminal status line of long packing runs.
#include "pack/progress.h"

#include <stdio.h>
#include <unistd.h>

namespace pack {

namespace {
// Keeps one status line on standard error up to date by returning to its start, erasing it and
// printing again. The constructor decides once whether there is a terminal; update() is then cheap
// to call often, and finish() erases the line if one was drawn.
constexpr auto kQuietStart = std::chrono::milliseconds(1000);
constexpr auto kRefreshInterval = std::chrono::milliseconds(100);

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
}  // namespace

Progress::Progress(uint64_t totalFiles, uint64_t totalBytes)
    : enabled_(isatty(STDERR_FILENO) == 1),
      totalFiles_(totalFiles),
      totalBytes_(totalBytes),
      start_(Clock::now()),
      lastShown_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t filesRead, uint64_t bytesCompressed) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    // Both limits must have passed: a call at 900 ms prints nothing, and one 50 ms after a refresh
    // is dropped.
    if (now - start_ < kQuietStart || now - lastShown_ < kRefreshInterval) return;
    lastShown_ = now;
    shown_ = true;
    fprintf(stderr, "\r\033[Kpacking: %llu/%llu files read, %.1f/%.1f MiB compressed",
            static_cast<unsigned long long>(filesRead), static_cast<unsigned long long>(totalFiles_),
            mebibytes(bytesCompressed), mebibytes(totalBytes_));
    fflush(stderr);
}

void Progress::finish() {
    if (!shown_) return;
    shown_ = false;
    fputs("\r\033[K", stderr);
    fflush(stderr);
}

}  // namespace pack
