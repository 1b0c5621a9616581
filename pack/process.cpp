// process.cpp - posix_spawnp with the child's output collected through a pipe.
#include "pack/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pack/errors.h"
#include "pack/files.h"
#include "pack/interrupt.h"

// Runs one child program to its end and gathers what it prints in a single string. runTool
// prepares the pipe, the argument and environment arrays and the spawn attributes, starts the
// child, lets collectOutput drain the pipe, then reaps the child and sorts its status into
// exitCode or signal. A failed start comes back in startError, while a failed pipe or wait throws.
extern char** environ;

namespace pack {

namespace {

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string entry = *variable;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        // An inherited variable that changes also names is dropped, because the new entry is
        // appended below and two entries of one name would make lookups ambiguous.
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& change : changes) environment.push_back(change.first + "=" + change.second);
    return environment;
}

// The result points into texts, which must outlive it and stay unmodified; the closing null ends
// the array as exec requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Collects the tool's output until it closes the pipe, calling whileRunning meanwhile.
void collectOutput(int fd, ToolResult& result, const ToolOptions& options) {
    char buffer[4096];
    for (;;) {
        struct pollfd waiting = {fd, POLLIN, 0};
        int ready = poll(&waiting, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        // A wait of 200 ms without output is the one case that calls whileRunning. Once the pipe
        // is closed, poll returns at once and read gives 0, which ends the loop.
        if (ready == 0) {
            if (options.whileRunning) options.whileRunning();
            continue;
        }
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& argv, const ToolOptions& options) {
    ToolResult result;
    int pipeEnds[2];
    // Both ends close on exec; the child keeps the copies made by dup2, which do not inherit that
    // flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throwSystemError("cannot create a pipe");
    FileDescriptor readEnd(pipeEnds[0]);
    FileDescriptor writeEnd(pipeEnds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, interrupts;
    sigemptyset(&none);
    sigemptyset(&interrupts);
    // Ignored signals stay ignored across exec, so these are set back to their defaults for the
    // child.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&interrupts, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &interrupts);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argumentTexts = argv;
    std::vector<std::string> environmentTexts = environmentWith(options.environment);
    std::vector<char*> arguments = pointersTo(argumentTexts);
    std::vector<char*> environment = pointersTo(environmentTexts);
    pid_t pid;
    // argv must hold at least the program name. posix_spawnp returns its error code instead of
    // setting errno.
    int error = posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent's write end has to go before reading starts, or the pipe would never reach end of
    // file.
    writeEnd.close("a pipe");
    if (error != 0) {
        result.startError = error;
        return result;
    }
    result.started = true;
    setRunningTool(pid);
    // Draining comes before waitpid, since a child blocked on a full pipe would never exit.
    collectOutput(readEnd.get(), result, options);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwSystemError("cannot wait for " + argv[0]);
    }
    setRunningTool(0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

std::string commandLineText(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& argument : argv) {
        if (!text.empty()) text += ' ';
        bool plain = !argument.empty() && argument.find_first_of(" \t\n'\"\\$`") == std::string::npos;
        if (plain) {
            text += argument;
        } else {
            text += '\'';
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // one and reopens them: it's becomes 'it'\''s'.
            for (char c : argument) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
            text += '\'';
        }
    }
    return text;
}

}  // namespace pack
