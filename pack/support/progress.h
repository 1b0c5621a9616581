// progress.h - the progress of work that takes a while: a refreshed status line on a terminal, plain lines in a log.
#pragma once

#include <stdint.h>

#include <chrono>
#include <string>

namespace pack {

// auto: a refreshed line on a terminal, plain lines when standard error is
// piped or redirected; plain: plain lines always; none: nothing.
enum class ProgressMode { Auto, Plain, None };

// --quiet is ProgressMode::None.
void setProgressMode(ProgressMode mode);
void setProgressAllowed(bool allowed);

// On a terminal, shows "<label>: 42%, 270.3 of 644.0 MiB, 310.2 MiB/s, 1.2 s
// left" on standard error, refreshed a few times a second, once the work has
// run for half a second, so quick runs stay silent. As plain lines (a CI log),
// the same text on a line of its own each time another tenth is done, or
// every 5 s; under auto only once the work has run for half a second, under
// plain from the start.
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
    std::string text(uint64_t done, Clock::time_point now) const;
    void updateTerminal(uint64_t done, Clock::time_point now);
    void updatePlain(uint64_t done, Clock::time_point now);

    std::string label_;
    bool enabled_;
    bool terminal_ = false;
    bool quietStart_ = true;
    bool shown_ = false;
    int tenthsShown_ = 0;
    uint64_t total_;
    Clock::time_point start_;
    Clock::time_point lastShown_;
};

}  // namespace pack
