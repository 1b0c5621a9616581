// interrupt.h - Ctrl+C, SIGTERM and SIGHUP: temporaries removed, progress line cleared, exit 128 + signal.
//
// The interrupt is taken on a thread of its own (os::watchInterrupts), so
// the clean-up runs as ordinary code, never inside a signal handler. Each
// temporary is registered under the same lock that the watcher takes, at the
// moment it is made: there is no window in which one exists unregistered.
#pragma once

#include <functional>
#include <string>

namespace pack {

// Starts watching for interrupts; call first, before any thread.
void installInterruptHandling();

// Runs create (which makes a file and returns its path) under the lock and
// registers what it made; returns the registration's id.
int registerTemporary(const std::function<std::string()>& create);
// Runs action (which removes or renames the temporary) under the lock and
// forgets the registration, so an interrupt sees it either before or after.
void unregisterTemporary(int id, const std::function<void()>& action = {});

// Whether a progress line is on the terminal, so an interrupt clears it.
void setProgressLineShown(bool shown);

}  // namespace pack
