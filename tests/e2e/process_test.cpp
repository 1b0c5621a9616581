// process_test.cpp - the launcher becomes its program: signals, exit statuses and the process it leaves (Linux).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::RunningProcess;

namespace {

const char* const kSpec = "{CACHE_DIR}/app";

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

// "State:" of a process, or "" when there is no such process.
std::string processState(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) return line.substr(6);
    }
    return "";
}

std::string statusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return "";
}

// Every process whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = readdir(proc)) {
        pid_t candidate = (pid_t)atol(entry->d_name);
        if (candidate <= 0) continue;
        std::string ppid = statusField(candidate, "PPid");
        if (!ppid.empty() && (pid_t)std::stol(ppid) == pid) children.push_back(candidate);
    }
    closedir(proc);
    return children;
}

// An application with a data file besides the program, built with an explicit spec.
class ProcessModel : public ::testing::Test {
protected:
    void SetUp() override {
        world_.stageApplication({{"data/greeting.txt", "hello\n"}});
        launcher_ = world_.build("launcher", {"--spec", kSpec});
        ASSERT_FALSE(launcher_.empty());
    }

    std::string target() const { return world_.cacheDir() + "/app"; }

    // Options for a start whose program writes its pid to a ready file and, in
    // the wait mode, ends once the release file exists.
    ProcessOptions readyOptions(const std::string& label, const std::string& mode,
                                const std::vector<std::string>& wrapper = {}) {
        ProcessOptions options = world_.options(launcher_, {}, mode);
        options.argv.insert(options.argv.begin(), wrapper.begin(), wrapper.end());
        options.setEnvironment.push_back({"E2E_READY", world_.scratch().file("ready-" + label)});
        options.setEnvironment.push_back({"E2E_RELEASE", world_.scratch().file("release-" + label)});
        options.timeout = std::chrono::seconds(30);
        return options;
    }
    std::string ready(const std::string& label) { return world_.scratch().file("ready-" + label); }
    void release(const std::string& label) {
        talvir_test::writeFile(world_.scratch().file("release-" + label), "");
    }

    LauncherWorld world_{"process"};
    std::string launcher_;
};

// A program started by the launcher gets each signal exactly as often as it
// was sent, from whoever sent it: the launcher is no longer there to receive
// or forward a second one.
TEST_F(ProcessModel, EachSignalReachesTheProgramExactlyOnce) {
    ASSERT_TRUE(world_.run(launcher_).exitedWith(0));  // warm starts below, so timeout's clock is ample
    enum How { kGroup, kDirect, kTimeout };
    struct Case {
        const char* name;
        How how;
        int number;
        const char* counts;
    } cases[] = {
        {"SIGINT to the process group", kGroup, SIGINT, "signals INT=1 TERM=0 HUP=0 QUIT=0"},
        {"SIGTERM to the process group", kGroup, SIGTERM, "signals INT=0 TERM=1 HUP=0 QUIT=0"},
        {"SIGHUP to the process group", kGroup, SIGHUP, "signals INT=0 TERM=0 HUP=1 QUIT=0"},
        {"kill -TERM of the launcher's pid", kDirect, SIGTERM, "signals INT=0 TERM=1 HUP=0 QUIT=0"},
        {"kill -QUIT of the launcher's pid", kDirect, SIGQUIT, "signals INT=0 TERM=0 HUP=0 QUIT=1"},
        {"timeout -s INT", kTimeout, SIGINT, "signals INT=1 TERM=0 HUP=0 QUIT=0"},
    };
    // The double delivery came in about half of the runs: several starts of each
    // case, side by side, so a forwarding launcher cannot pass by luck.
    const int kStarts = 8;
    std::vector<std::unique_ptr<RunningProcess>> running[std::size(cases)];
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        for (int i = 0; i < kStarts; ++i) {
            std::string label = std::to_string(k) + "-" + std::to_string(i);
            std::vector<std::string> wrapper;
            if (c.how == kTimeout) wrapper = {"timeout", "--preserve-status", "-s", "INT", "2"};
            running[k].push_back(std::make_unique<RunningProcess>(readyOptions(label, "count-signals", wrapper)));
            if (c.how == kTimeout) continue;
            ASSERT_TRUE(e2e::waitForFile(ready(label))) << c.name << ": the program did not start";
            if (c.how == kGroup) running[k].back()->signalGroup(c.number);
            if (c.how == kDirect) running[k].back()->signalProcess(c.number);
        }
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        for (auto& process : running[k]) {
            // Only the sender: the test, or timeout itself.
            std::string sender = std::to_string(c.how == kTimeout ? process->pid() : getpid());
            ProcessResult result = process->wait();
            EXPECT_TRUE(result.exitedWith(0)) << result.describe();
            std::string expected = "child-started\n" + std::string(c.counts) + " from " + sender + "\n";
            if (c.how == kTimeout && result.standardOutput != expected) {
                // timeout signals its command and then its whole process group:
                // a program that handles the first before the second is sent
                // sees both, started directly or not. Both come from timeout.
                expected.replace(expected.find("INT=1"), 5, "INT=2");
            }
            EXPECT_EQ(result.standardOutput, expected);
        }
    }
}

TEST_F(ProcessModel, HangupUnderNohupLeavesTheProgramRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> wrapper;
        bool survives;
    } cases[] = {
        {"nohup", {"nohup"}, true},
        {"no nohup", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string label = c.survives ? "nohup" : "plain";
        RunningProcess process(readyOptions(label, "wait", c.wrapper));
        ASSERT_TRUE(e2e::waitForFile(ready(label)));
        EXPECT_EQ(talvir_test::readFile(ready(label)), std::to_string(process.pid()) + "\n");
        process.signalProcess(SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (c.survives) {
            std::string state = processState(process.pid());
            EXPECT_TRUE(!state.empty() && state.find('Z') == std::string::npos) << "state: " << state;
        }
        release(label);
        ProcessResult result = process.wait();
        if (c.survives) {
            EXPECT_TRUE(result.exitedWith(7)) << result.describe();
        } else {
            EXPECT_TRUE(result.signaled && result.signal == SIGHUP) << result.describe();
        }
    }
}

// Ignored and blocked signals reach the program as the launcher inherited
// them, and an ignored SIGCHLD does not cost the exit status.
TEST_F(ProcessModel, InheritedSignalStateReachesTheProgramUnchanged) {
    for (const char* start : {"cold", "warm"}) {
        SCOPED_TRACE(start);
        ProcessOptions options = world_.options(launcher_, {}, "exit:42");
        options.argv.insert(options.argv.begin(), {"env", "--ignore-signal=CHLD"});
        ProcessResult result = talvir_test::runProcess(options);
        EXPECT_TRUE(result.exitedWith(42)) << result.describe();
    }
    const std::vector<std::vector<std::string>> wrappers = {
        {},
        {"--ignore-signal=HUP"},
        {"--ignore-signal=CHLD"},
        {"--ignore-signal=INT", "--ignore-signal=QUIT", "--ignore-signal=PIPE"},
        {"--block-signal=USR1", "--block-signal=TERM"},
        {"--ignore-signal=HUP", "--block-signal=INT", "--block-signal=CHLD"},
    };
    for (const auto& flags : wrappers) {
        std::vector<std::string> wrapper = {"env"};
        wrapper.insert(wrapper.end(), flags.begin(), flags.end());
        SCOPED_TRACE(::testing::PrintToString(wrapper));
        // The same program started directly under the same wrapper is the reference.
        ProcessOptions direct = world_.options(e2e::kChildProgram, {}, "sigstate");
        direct.argv.insert(direct.argv.begin(), wrapper.begin(), wrapper.end());
        ProcessResult expected = talvir_test::runProcess(direct);
        ASSERT_TRUE(expected.exitedWith(0)) << expected.describe();
        ProcessOptions launched = world_.options(launcher_, {}, "sigstate");
        launched.argv.insert(launched.argv.begin(), wrapper.begin(), wrapper.end());
        ProcessResult result = talvir_test::runProcess(launched);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(result.standardOutput, expected.standardOutput);
    }
}

TEST_F(ProcessModel, ProgramKilledByASignalEndsTheLaunchersProcessTheSameWay) {
    struct Case {
        const char* mode;
        int number;
    } cases[] = {{"segv", SIGSEGV}, {"signal:6", SIGABRT}, {"signal:15", SIGTERM}, {"signal:2", SIGINT}};
    for (const Case& c : cases) {
        ProcessResult result = world_.run(launcher_, {}, c.mode);
        EXPECT_TRUE(result.signaled && result.signal == c.number) << c.mode << ": " << result.describe();
        EXPECT_EQ(result.standardOutput, "child-started\n") << c.mode;
        EXPECT_EQ(result.standardError, "") << c.mode;
    }
}

TEST_F(ProcessModel, TheProgramRunsInTheLaunchersProcess) {
    for (const char* start : {"cold", "warm"}) {
        SCOPED_TRACE(start);
        RunningProcess process(world_.options(launcher_, {}, "env"));
        pid_t launcherPid = process.pid();
        ProcessResult result = process.wait();
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        const std::string& out = result.standardOutput;
        EXPECT_EQ(e2e::childVariable(out, "pid"), std::to_string(launcherPid));
        EXPECT_EQ(e2e::childVariable(out, "TALVIR_ONEFILE_PARENT"), std::to_string(launcherPid));
        EXPECT_EQ(e2e::childVariable(out, "ppid"), std::to_string(getpid())) << "no process in between";
    }
}

// While the program runs, the launcher's process is the program itself: its
// executable is the unpacked file, it has no child and one thread.
TEST_F(ProcessModel, NoLauncherProcessIsLeftWhileTheProgramRuns) {
    for (const char* start : {"cold", "warm"}) {
        SCOPED_TRACE(start);
        RunningProcess process(readyOptions(start, "wait"));
        ASSERT_TRUE(e2e::waitForFile(ready(start)));
        pid_t pid = process.pid();
        EXPECT_EQ(talvir_test::readFile(ready(start)), std::to_string(pid) + "\n");
        char executable[PATH_MAX] = {};
        ssize_t length = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), executable, sizeof executable - 1);
        EXPECT_GT(length, 0);
        EXPECT_EQ(std::string(executable), realPath(target() + "/bin/app"));
        EXPECT_EQ(childrenOf(pid), std::vector<pid_t>{});
        EXPECT_EQ(statusField(pid, "Threads"), "\t1");
        release(start);
        ProcessResult result = process.wait();
        EXPECT_TRUE(result.exitedWith(7)) << result.describe();
    }
}

// The program gets the descriptors the launcher was started with; anything
// more can only be the launcher's hold on its tree.
TEST_F(ProcessModel, TheProgramInheritsOnlyItsOwnDescriptors) {
    auto descriptors = [](const std::string& output) {
        std::map<int, std::string> fds;
        std::istringstream lines(output);
        std::string word, path;
        int fd;
        while (lines >> word) {
            if (word != "fd") continue;
            lines >> fd;
            std::getline(lines, path);
            fds[fd] = path.empty() ? path : path.substr(1);
        }
        return fds;
    };
    ProcessResult direct = talvir_test::runProcess(world_.options(e2e::kChildProgram, {}, "fds"));
    ASSERT_TRUE(direct.exitedWith(0)) << direct.describe();
    std::map<int, std::string> given = descriptors(direct.standardOutput);
    for (const char* start : {"cold", "warm"}) {
        SCOPED_TRACE(start);
        ProcessResult result = world_.run(launcher_, {}, "fds");
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        std::map<int, std::string> seen = descriptors(result.standardOutput);
        for (const auto& [fd, path] : given) EXPECT_TRUE(seen.count(fd)) << "descriptor " << fd << " lost";
        std::string state = realPath(target()) + "/" + e2e::kStateName + "/";
        for (const auto& [fd, path] : seen) {
            if (given.count(fd)) continue;
            EXPECT_EQ(path.rfind(state, 0), 0u) << "descriptor " << fd << " left open: " << path;
        }
    }
}

// A terminal's Ctrl+C or a kill while the first start unpacks ends the
// launcher by that signal, with no file of the tree half written.
TEST(ProcessUnpacking, ASignalWhileUnpackingEndsTheLauncherByThatSignal) {
    LauncherWorld world("unpack-signal");
    world.stageApplication(e2e::bulkyFiles(40, 256 * 1024, 9, 5));
    std::string launcher = world.build("launcher", {"--spec", kSpec, "--level", "1"});
    ASSERT_FALSE(launcher.empty());
    std::map<std::string, std::string> app = e2e::filesBelow(world.appDir());
    std::string target = world.cacheDir() + "/app";
    int interrupted = 0;
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        for (int delayMs : {1, 3, 6, 10}) {
            SCOPED_TRACE(std::to_string(number) + " after " + std::to_string(delayMs) + " ms");
            ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
            RunningProcess process(world.options(launcher, {}, "exit:0"));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            process.signalGroup(number);
            ProcessResult result = process.wait();
            // Either it was still unpacking, or the program had started and got the signal itself.
            EXPECT_TRUE((result.signaled && result.signal == number) || result.exitedWith(0)) << result.describe();
            if (result.signaled && result.standardOutput.empty()) ++interrupted;
            for (const auto& [path, content] : e2e::payloadBelow(target)) {
                // A temporary is not in place; the next start removes it.
                if (path.rfind(".talvir-", 0) == 0 || path.find("/.talvir-") != std::string::npos) continue;
                ASSERT_TRUE(app.count(path)) << "stray file " << path;
                EXPECT_TRUE(content == app.at(path)) << "half written: " << path;
            }
            e2e::expectCompleteListing(world.run(launcher, {}, "tree"), app);
            EXPECT_EQ(e2e::treeDifference(app, e2e::payloadBelow(target)), "");
            EXPECT_EQ(e2e::reservedNamesBelow(target), std::vector<std::string>{});
        }
    }
    RecordProperty("signals_during_unpacking", interrupted);
    EXPECT_GT(interrupted, 0) << "no signal landed while the launcher unpacked";
}

// With no second thread to be had, the launcher unpacks and checks on its own thread.
TEST(ProcessThreads, NoThreadToBeHadFallsBackToOneThread) {
    LauncherWorld world("one-thread");
    world.stageApplication(e2e::bulkyFiles(12, 128 * 1024, 5, 5));
    std::map<std::string, std::string> app = e2e::filesBelow(world.appDir());
    struct Case {
        const char* name;
        std::vector<std::string> buildOptions;
        bool nproc;
    } cases[] = {
        {"prlimit --nproc=1", {}, true},
        {"pthread_create fails", {"--stub", E2E_SEAM_STUBS "/no-threads"}, false},
    };
    // Root is not bound by RLIMIT_NPROC: the limited start runs as the second user.
    if (e2e::isRoot()) {
        ASSERT_EQ(system(("chown -R 65534:65534 '" + world.scratch().path().string() + "'").c_str()), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--spec", kSpec};
        options.insert(options.end(), c.buildOptions.begin(), c.buildOptions.end());
        std::string launcher = world.build(std::string("launcher-") + (c.nproc ? "nproc" : "seam"), options);
        ASSERT_FALSE(launcher.empty());
        ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);
        for (const char* start : {"cold", "warm"}) {
            SCOPED_TRACE(start);
            if (std::string(start) == "cold") {
                ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
            }
            ProcessOptions run = world.options(launcher, {}, "tree");
            if (c.nproc) run.argv.insert(run.argv.begin(), {"prlimit", "--nproc=1"});
            if (e2e::isRoot()) run.argv = e2e::asOtherUser(run.argv);
            ProcessResult result = talvir_test::runProcess(run);
            e2e::expectCompleteListing(result, app);
            EXPECT_EQ(result.standardError, "");
            EXPECT_EQ(e2e::treeDifference(app, e2e::payloadBelow(world.cacheDir() + "/app")), "");
        }
    }
}

}  // namespace
