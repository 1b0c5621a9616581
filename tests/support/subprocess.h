// subprocess.h - runs a program for a test and reports everything it did.
//
// Typical use:
//
//     ProcessOptions options;
//     options.argv = {"/path/to/program", "arg"};
//     options.setEnvironment = {{"TALVIR_X", "1"}};
//     ProcessResult result = runProcess(options);
//     EXPECT_TRUE(result.exitedWith(0)) << result.describe();
//
// Standard output and standard error go to unlinked temporary files, not
// pipes, so a child that writes a lot never blocks while the test waits or
// signals it. The child runs in a process group of its own (unless
// newProcessGroup is false): a timeout kills the whole group, and a test can
// send a terminal-like signal to it with signalGroup(). POSIX only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace talvir_test {

struct ProcessOptions {
    // argv[0] is the program: a path, or a bare name searched in PATH.
    std::vector<std::string> argv;
    // Changes to the test's own environment; the child sees the result.
    std::vector<std::pair<std::string, std::string>> setEnvironment;
    std::vector<std::string> unsetEnvironment;
    bool clearEnvironment = false;  // start from an empty environment instead
    std::string workingDirectory;   // empty: the test's current directory
    std::string standardInput;      // bytes the child reads on standard input
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    bool newProcessGroup = true;
};

struct ProcessResult {
    bool started = false;    // false: the program could not be executed
    int startError = 0;      // errno of the failed exec
    bool exited = false;     // ended through exit(); exitCode is valid
    int exitCode = -1;
    bool signaled = false;   // ended by a signal; signal is valid
    int signal = 0;
    bool timedOut = false;   // killed (SIGKILL) because the timeout passed
    std::string standardOutput;
    std::string standardError;

    bool exitedWith(int code) const { return started && exited && exitCode == code; }
    // "exit 0", "signal 9", "timed out", "not started: ..." plus both outputs, for test messages.
    std::string describe() const;
};

// A started child. Destroying it without wait() kills its process group.
class RunningProcess {
public:
    explicit RunningProcess(const ProcessOptions& options);
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Sends sig to the child alone, or to its whole process group.
    void signalProcess(int sig) const;
    void signalGroup(int sig) const;
    // Waits for the end (or the timeout, counted from the start) and collects the outputs.
    ProcessResult wait();

private:
    ProcessOptions options_;
    pid_t pid_ = -1;
    int startError_ = 0;
    int outputFd_ = -1;
    int errorFd_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    bool waited_ = false;
};

// Starts, waits and collects: the usual case.
ProcessResult runProcess(const ProcessOptions& options);

}  // namespace talvir_test
