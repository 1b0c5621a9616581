// process.h - runs a tool (compiler, resource compiler) and keeps what it said.
#pragma once

#include <string>
#include <vector>

namespace pack {

struct ToolResult {
    bool started = false;  // false: the program could not be executed at all
    int startError = 0;    // errno of the failed start
    int exitCode = -1;     // -1 when it ended by a signal
    int signal = 0;
    std::string output;    // standard output and standard error together
};

// Runs argv[0] (searched in PATH) with the given arguments and waits for it.
ToolResult runTool(const std::vector<std::string>& argv);

// argv as a shell-like line, for messages.
std::string commandLineText(const std::vector<std::string>& argv);

}  // namespace pack
