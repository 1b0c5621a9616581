// progress.cpp - the terminal status line and the plain log lines of long runs.
#include "pack/support/progress.h"

#include <stdio.h>

#include <algorithm>

#include "pack/support/interrupt.h"
#include "pack/support/system.h"

namespace pack {

namespace {
// Reports the progress of long work either as one redrawn terminal line or as separate log lines.
// The global mode is read when a Progress is constructed, so setProgressMode and
// setProgressAllowed must come earlier to affect it. update() applies the quiet start and passes
// to the terminal or plain variant, each with its own rate limit, and both print what text()
// builds.
constexpr auto kQuietStart = std::chrono::milliseconds(500);
constexpr auto kRefreshInterval = std::chrono::milliseconds(200);
constexpr auto kPlainInterval = std::chrono::seconds(5);

ProgressMode progressMode = ProgressMode::Auto;

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
}  // namespace

void setProgressMode(ProgressMode mode) { progressMode = mode; }

void setProgressAllowed(bool allowed) {
    // Passing true changes nothing, so it does not bring back a mode that was set to None.
    if (!allowed) progressMode = ProgressMode::None;
}

Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)), enabled_(progressMode != ProgressMode::None), total_(total), start_(Clock::now()),
      lastShown_(start_) {
    if (enabled_ && progressMode == ProgressMode::Auto) {
        terminal_ = os::standardErrorIsTerminal();
    } else {
        // Plain mode reports from the start, and terminal_ stays false, so update() takes the log
        // branch.
        quietStart_ = false;
    }
}

Progress::~Progress() { finish(); }

std::string Progress::text(uint64_t done, Clock::time_point now) const {
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? mebibytes(done) / seconds : 0;
    char line[256];
    if (total_ == 0) {
        snprintf(line, sizeof line, "%s: %.1f MiB, %.1f MiB/s, %.0f s", label_.c_str(), mebibytes(done), rate,
                 seconds);
    } else {
        // Capped so that the unsigned subtraction below cannot wrap. With 100 of 400 MiB done in 2
        // s, the rate is 50 MiB/s and the line shows 25% and 6.0 s left.
        done = std::min(done, total_);
        double fraction = static_cast<double>(done) / static_cast<double>(total_);
        char left[32] = "";
        if (rate > 0) snprintf(left, sizeof left, ", %.1f s left", mebibytes(total_ - done) / rate);
        snprintf(line, sizeof line, "%s: %3.0f%%, %.1f of %.1f MiB, %.1f MiB/s%s", label_.c_str(),
                 100.0 * fraction, mebibytes(done), mebibytes(total_), rate, left);
    }
    return line;
}

void Progress::update(uint64_t done) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (quietStart_ && now - start_ < kQuietStart) return;
    if (terminal_) {
        updateTerminal(done, now);
    } else {
        updatePlain(done, now);
    }
}

void Progress::updateTerminal(uint64_t done, Clock::time_point now) {
    if (now - lastShown_ < kRefreshInterval) return;
    lastShown_ = now;
    shown_ = true;
    // Announced before drawing and withdrawn after erasing in finish(), so an interrupt in between
    // still clears the line.
    setProgressLineShown(true);
    fprintf(stderr, "\r\033[K%s", text(done, now).c_str());
    fflush(stderr);
}

// A log gets a line per tenth done, and one every 5 s while a tenth takes longer.
void Progress::updatePlain(uint64_t done, Clock::time_point now) {
    // Whole tenths, rounded down: 37 of 100 bytes gives 3. An unknown total stays at 0, which
    // leaves the time limit alone to trigger lines.
    int tenths = total_ == 0 ? 0 : static_cast<int>(std::min<uint64_t>(done, total_) * 10 / total_);
    if (tenths <= tenthsShown_ && now - lastShown_ < kPlainInterval) return;
    tenthsShown_ = std::max(tenths, tenthsShown_);
    lastShown_ = now;
    fprintf(stderr, "%s\n", text(done, now).c_str());
    fflush(stderr);
}

void Progress::finish() {
    // shown_ is set just by the terminal variant, so logs get no escape codes and a second call
    // does nothing.
    if (!shown_) return;
    shown_ = false;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    setProgressLineShown(false);
}

}  // namespace pack
