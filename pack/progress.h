// progress.h - one refreshed status line on a terminal for work that takes a while.
#pragma once

#include <stdint.h>

#include <chrono>

namespace pack {

// Shows files read and bytes compressed on standard error, but only when
// it is a terminal and only once the work has run for about a second, so
// quick runs and redirected output stay silent.
class Progress {
public:
    Progress(uint64_t totalFiles, uint64_t totalBytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t filesRead, uint64_t bytesCompressed);
    // Clears the line; called by the destructor too.
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    uint64_t totalFiles_;
    uint64_t totalBytes_;
    Clock::time_point start_;
    Clock::time_point lastShown_;
};

}  // namespace pack
