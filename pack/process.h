// process.h - runs a tool (compiler, resource compiler) and keeps what it said.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pack {

struct ToolResult {
    bool started = false;  // false: the program could not be executed at all
    int startError = 0;    // errno of the failed start
    int exitCode = -1;     // -1 when it ended by a signal
    int signal = 0;
    std::string output;    // standard output and standard error together
};

struct ToolOptions {
    // Variables set for the tool on top of this process's environment.
    std::vector<std::pair<std::string, std::string>> environment;
    // Called about five times a second while the tool runs.
    std::function<void()> whileRunning;
};

// Runs argv[0] (searched in PATH) with the given arguments and waits for it.
// The tool runs in a process group of its own, which an interrupt of
// talvir-pack kills (see interrupt.h), and with the signals unblocked.
ToolResult runTool(const std::vector<std::string>& argv, const ToolOptions& options = {});

// argv as a shell-like line, for messages.
std::string commandLineText(const std::vector<std::string>& argv);

}  // namespace pack
