// progress.h - one refreshed status line on a terminal for work that takes a while.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

namespace pack {

// Progress lines are shown only on a terminal and never with --quiet.
void setProgressAllowed(bool allowed);

// Shows "<label>: 42%, 270.3 of 644.0 MiB, 310.2 MiB/s, 1.2 s left" on
// standard error, refreshed a few times a second, once the work has run for
// half a second, so quick runs and redirected output stay silent.
class Progress {
public:
    // total: the bytes the work goes through; 0 when not known in advance.
    Progress(std::string label, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t done);
    // Clears the line; called by the destructor too.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    uint64_t total_;
    Clock::time_point start_;
    Clock::time_point lastShown_;
};

}  // namespace pack
