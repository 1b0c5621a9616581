// progress.cpp - the terminal status line of long runs.
#include "pack/support/progress.h"

#include <stdio.h>

#include <algorithm>

#include "pack/support/interrupt.h"
#include "pack/support/system.h"

namespace pack {

namespace {
constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRefreshInterval = std::chrono::milliseconds(200);

bool progressAllowed = true;

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
}  // namespace

void setProgressAllowed(bool allowed) { progressAllowed = allowed; }

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      enabled_(progressAllowed && os::standardErrorIsTerminal()),
      total_(total),
      start_(Clock::now()),
      lastShown_(start_) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < kQuietStart || now - lastShown_ < kRefreshInterval) return;
    lastShown_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = mebibytes(done) / seconds;
    char line[256];
    if (total_ == 0) {
        snprintf(line, sizeof line, "\r\033[K%s: %.1f MiB, %.1f MiB/s, %.0f s", label_.c_str(), mebibytes(done),
                 rate, seconds);
    } else {
        done = std::min(done, total_);
        double fraction = static_cast<double>(done) / static_cast<double>(total_);
        char left[32] = "";
        if (rate > 0) snprintf(left, sizeof left, ", %.1f s left", mebibytes(total_ - done) / rate);
        snprintf(line, sizeof line, "\r\033[K%s: %3.0f%%, %.1f of %.1f MiB, %.1f MiB/s%s", label_.c_str(),
                 100.0 * fraction, mebibytes(done), mebibytes(total_), rate, left);
    }
    shown_ = true;
    setProgressLineShown(true);
    fputs(line, stderr);
    fflush(stderr);
}

void Progress::finish() {
    if (!shown_) return;
    shown_ = false;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    setProgressLineShown(false);
}

}  // namespace pack
