// subprocess_posix.cpp - fork and exec with outputs in temporary files and a killing timeout.
#include "tests/support/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

// Runs a child program with fork and execve and collects its exit status or signal and its
// outputs. The constructor prepares environment, arguments and temporary files, forks, then blocks
// on a pipe until it knows whether exec succeeded; only on success does it set pid_, which the
// other methods take as the sign of a started child. wait() polls until the child ends or
// deadline_ passes, then reads both outputs back. Once it has reaped the child, waited_ stops
// later signals and a second wait(). The destructor kills and reaps a child that was not waited
// for.
extern char** environ;

namespace talvir_test {

namespace {

// The name is unlinked at once, so the file lives only as long as a descriptor to it is open and
// needs no cleanup. A TMPDIR that is not an absolute path is passed over for /tmp.
int anonymousFile() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/talvir-test-XXXXXX";
    int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a temporary file: " + std::string(strerror(errno)));
    unlink(pattern.c_str());
    return fd;
}

std::string readBack(int fd) {
    std::string content;
    // The child wrote through duplicates of this descriptor, which share its file offset, so
    // reading has to go back to the start first.
    if (lseek(fd, 0, SEEK_SET) != 0) return content;
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    return content;
}

std::vector<std::string> childEnvironment(const ProcessOptions& options) {
    std::vector<std::string> environment;
    if (!options.clearEnvironment) {
        for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    }
    // Comparing with the '=' included keeps PATH from matching "PATHEXT=...". The loop goes on
    // after a match, so duplicate entries disappear too.
    auto remove = [&](const std::string& name) {
        for (auto it = environment.begin(); it != environment.end();) {
            if (it->compare(0, name.size() + 1, name + "=") == 0) {
                it = environment.erase(it);
            } else {
                ++it;
            }
        }
    };
    for (const std::string& name : options.unsetEnvironment) remove(name);
    // Runs after the unset list, so a name in both lists ends up set; removing first means the
    // last value wins for a name given twice.
    for (const auto& [name, value] : options.setEnvironment) {
        remove(name);
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// The program to exec: argv[0] itself when it holds a '/', else the first
// executable match in the child's PATH.
std::string resolveProgram(const std::string& program, const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0) path = entry.substr(5);
    }
    size_t start = 0;
    // The <= lets an empty last component count: "/bin:" gives "/bin", then "" at start 5, which
    // stands for the current directory; start then becomes 6 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string directory = path.substr(start, end - start);
        std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

}  // namespace

// The timeout is tested before the signal, because a child killed at the deadline normally has
// signaled set as well.
std::string ProcessResult::describe() const {
    std::string what;
    if (!started) {
        what = "not started: " + std::string(strerror(startError));
    } else if (timedOut) {
        what = "timed out";
    } else if (exited) {
        what = "exit " + std::to_string(exitCode);
    } else if (signaled) {
        what = "signal " + std::to_string(signal);
    }
    return what + "\n--- stdout ---\n" + standardOutput + "\n--- stderr ---\n" + standardError;
}

RunningProcess::RunningProcess(const ProcessOptions& options) : options_(options) {
    if (options.argv.empty()) throw std::invalid_argument("ProcessOptions.argv is empty");
    deadline_ = std::chrono::steady_clock::now() + options.timeout;

    // Everything the child needs is made before fork: after it, the child
    // may only call async-signal-safe functions.
    std::vector<std::string> environment = childEnvironment(options);
    std::string program = resolveProgram(options.argv[0], environment);
    // Both vectors only point into the strings of options and environment, which must stay
    // unchanged until the fork.
    std::vector<char*> argv, envp;
    for (const std::string& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int inputFd = anonymousFile();
    ssize_t written = options.standardInput.empty()
                          ? 0
                          : write(inputFd, options.standardInput.data(), options.standardInput.size());
    (void)written;
    // The child's standard input shares this offset; without the rewind it would start at the end
    // and read nothing.
    lseek(inputFd, 0, SEEK_SET);
    outputFd_ = anonymousFile();
    errorFd_ = anonymousFile();

    // The child reports a failed exec through this close-on-exec pipe, so
    // "could not start" is never mistaken for an exit status.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const char* directory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    bool newGroup = options.newProcessGroup;

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed: " + std::string(strerror(errno)));
    if (pid == 0) {
        if (newGroup) setpgid(0, 0);
        // The test runner may block or ignore signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve resets caught signals to their default but leaves ignored ones ignored, so these
        // are reset by hand.
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) ::signal(sig, SIG_DFL);
        // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive the exec while the
        // originals are closed by it.
        dup2(inputFd, STDIN_FILENO);
        dup2(outputFd_, STDOUT_FILENO);
        dup2(errorFd_, STDERR_FILENO);
        int error = 0;
        if (directory != nullptr && chdir(directory) != 0) {
            error = errno;
        } else {
            execve(program.c_str(), argv.data(), envp.data());
            error = errno;
        }
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        // _exit skips the exit handlers and the flushing of stdio buffers that the child copied
        // from the test process.
        _exit(127);
    }
    // The parent's own write end must go, or the read below would never see end of file after a
    // successful exec.
    close(report[1]);
    close(inputFd);
    if (newGroup) setpgid(pid, pid);  // also from here, so the group exists before any signalGroup()
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means chdir or execve failed; a successful exec closes the pipe and read returns
    // 0. The failed child is reaped here and pid_ stays -1, so wait() returns just startError.
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status;
        waitpid(pid, &status, 0);
        startError_ = error;
        return;
    }
    pid_ = pid;
}

RunningProcess::~RunningProcess() {
    if (pid_ > 0 && !waited_) {
        if (options_.newProcessGroup) kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
    if (outputFd_ >= 0) close(outputFd_);
    if (errorFd_ >= 0) close(errorFd_);
}

void RunningProcess::signalProcess(int sig) const {
    // Once the child is reaped its pid may be given to another process, so nothing is sent after
    // wait().
    if (pid_ > 0 && !waited_) kill(pid_, sig);
}

void RunningProcess::signalGroup(int sig) const {
    if (pid_ > 0 && !waited_) kill(options_.newProcessGroup ? -pid_ : pid_, sig);
}

ProcessResult RunningProcess::wait() {
    ProcessResult result;
    if (pid_ <= 0) {
        result.startError = startError_;
        return result;
    }
    if (waited_) throw std::logic_error("RunningProcess::wait called twice");
    result.started = true;
    int status = 0;
    // The pause doubles from 200 microseconds up to 10 milliseconds (200, 400, ... 6400, 10000),
    // so short programs return quickly and long ones cost little polling.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) break;
        if (ended < 0 && errno != EINTR) throw std::runtime_error("waitpid failed: " + std::string(strerror(errno)));
        // Checked after waitpid, so a child that has already ended is reported by its own status
        // even when the deadline has passed too.
        if (std::chrono::steady_clock::now() >= deadline_) {
            result.timedOut = true;
            if (options_.newProcessGroup) kill(-pid_, SIGKILL);
            // Reaches the child itself when it has no group of its own or has moved to another
            // one.
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
    waited_ = true;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    result.standardOutput = readBack(outputFd_);
    result.standardError = readBack(errorFd_);
    return result;
}

// If wait() throws before the child is reaped, the destructor of process still kills it and closes
// the files.
ProcessResult runProcess(const ProcessOptions& options) {
    RunningProcess process(options);
    return process.wait();
}

}  // namespace talvir_test
