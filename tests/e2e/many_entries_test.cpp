// many_entries_test.cpp - a tree of a million entries keeps its index, and a warm start of it stays small (Linux).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessResult;

namespace {

// 1,000 folders of 1,000 files: with the program and the folders, 1,001,001
// entries. Every 100th file holds one byte, the others none: both kinds of
// record, and few blocks to write and to free.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;
constexpr int kEveryFull = 100;

// What the case needs of the scratch file system, with room to spare: the
// unpacked tree takes an inode per entry (the input's links share two
// thousand), and its folders, its one-byte files, the index and the launcher
// some 200 MB.
constexpr unsigned long long kInodesNeeded = 1100000;
constexpr unsigned long long kBytesNeeded = 1ULL << 30;

// A first start of a million files writes for tens of seconds on a busy
// machine; far past what the other cases give one process.
constexpr std::chrono::seconds kProcessLimit{600};

// The launcher's peak with the program's own, both small: the index is
// read in bounded pieces, never held whole (it is some 80 MB here).
constexpr long kWarmPeakLimitKiB = 16 * 1024;

std::string folderName(int folder) { return "d" + std::to_string(folder); }
std::string fileName(int file) { return "f" + std::to_string(file); }

// Runs work(0) ... work(count - 1) on every core the case may use.
void forEachOnThreads(int count, const std::function<void(int)>& work) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    cpu_set_t cores;
    int coreCount = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 4;
    int threadCount = std::max(2, std::min(16, coreCount));
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (int item = next++; item < count; item = next++) work(item);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// Seconds since the last call, for the lines that say where the time went.
class Stopwatch {
public:
    void lap(const char* what) {
        auto now = std::chrono::steady_clock::now();
        printf("[ many entries ] %-34s %6.1f s\n", what, std::chrono::duration<double>(now - last_).count());
        fflush(stdout);
        last_ = now;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Every folder below app/ holds one file of each kind written and the
// others as hard links to them: the producer packs each name as an entry of
// its own, and a link costs a directory entry where a file costs an inode.
// (A file takes at most 65,000 links on ext4, so two files per folder.)
bool stageGeneratedFolders(const std::string& appDir) {
    std::atomic<bool> failed{false};
    forEachOnThreads(kFolders, [&](int folder) {
        std::string directory = appDir + "/" + folderName(folder);
        std::string full = directory + "/" + fileName(0), empty = directory + "/" + fileName(1);
        int fullFd = -1, emptyFd = -1;
        if (mkdir(directory.c_str(), 0755) != 0 || (fullFd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0 ||
            write(fullFd, "x", 1) != 1 || (emptyFd = open(empty.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0) {
            failed = true;
        }
        if (fullFd >= 0) close(fullFd);
        if (emptyFd >= 0) close(emptyFd);
        for (int file = 2; file < kFilesPerFolder && !failed; ++file) {
            const std::string& source = file % kEveryFull == 0 ? full : empty;
            if (link(source.c_str(), (directory + "/" + fileName(file)).c_str()) != 0) failed = true;
        }
    });
    return !failed;
}

// The regular files one folder lists, or -1 when it cannot be read.
int regularFilesIn(const std::string& directory) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(listing)) {
        struct stat status;
        bool regular = entry->d_type == DT_UNKNOWN
                           ? fstatat(dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISREG(status.st_mode)
                           : entry->d_type == DT_REG;
        if (regular) ++count;
    }
    closedir(listing);
    return count;
}

// Folders of the generated part of the tree that do not hold all their files.
std::vector<std::string> incompleteFolders(const std::string& root) {
    std::vector<int> counts(kFolders);
    forEachOnThreads(kFolders, [&](int folder) { counts[folder] = regularFilesIn(root + "/" + folderName(folder)); });
    std::vector<std::string> incomplete;
    for (int folder = 0; folder < kFolders; ++folder) {
        if (counts[folder] != kFilesPerFolder) {
            incomplete.push_back(folderName(folder) + " holds " + std::to_string(counts[folder]));
        }
    }
    return incomplete;
}

// What a start that writes nothing leaves as it was: the modification and
// change time of every folder of the unpacked tree but the launcher's state
// (a file put in place anew, through a temporary and a rename, moves its
// folder's) and of every file with content (one written over in place moves
// its own).
struct Stamps {
    bool seen;  // lstat answered
    struct timespec modified;
    struct timespec changed;
};

bool operator==(const Stamps& a, const Stamps& b) {
    return a.seen == b.seen && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

std::vector<std::pair<std::string, Stamps>> stampsBelow(const std::string& root) {
    std::vector<std::string> names = {"", "bin", "bin/app"};
    for (int folder = 0; folder < kFolders; ++folder) {
        names.push_back(folderName(folder));
        for (int file = 0; file < kFilesPerFolder; file += kEveryFull) {
            names.push_back(folderName(folder) + "/" + fileName(file));
        }
    }
    std::vector<std::pair<std::string, Stamps>> stamps(names.size());
    forEachOnThreads((int)names.size(), [&](int i) {
        struct stat status = {};
        bool seen = lstat((root + "/" + names[i]).c_str(), &status) == 0;
        stamps[i] = {names[i], {seen, status.st_mtim, status.st_ctim}};
    });
    return stamps;
}

// Stamps taken before a start, compared with the tree after it.
void expectNothingWrittenSince(const std::vector<std::pair<std::string, Stamps>>& before, const std::string& root) {
    std::vector<std::pair<std::string, Stamps>> after = stampsBelow(root);
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_TRUE(before[i].second == after[i].second) << "'" << before[i].first << "' was written";
    }
}

// The files with content that the first start wrote: the others are empty.
std::vector<std::string> filesWithWrongContent(const std::string& root) {
    std::vector<std::string> wrong;
    for (int folder = 0; folder < kFolders; ++folder) {
        for (int file = 0; file < kFilesPerFolder; file += kEveryFull) {
            std::string name = folderName(folder) + "/" + fileName(file);
            if (e2e::readIfPresent(root + "/" + name) != "x") wrong.push_back(name);
        }
    }
    return wrong;
}

// The inode of the tree's index, 0 when there is none: a renewed index is a new file.
ino_t indexInode(const std::string& root) {
    struct stat status;
    return stat((root + "/.talvir-state/index").c_str(), &status) == 0 ? status.st_ino : 0;
}

// One start with what the kernel accounted to it: wait4 reports the peak
// resident set of the process, across its execve into the program.
struct MeasuredStart {
    ProcessResult result;
    long peakKiB = -1;
    double cpuSeconds = 0;  // user and system, every thread
};

// This process's environment with the given variables set.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        bool replaced = false;
        for (const auto& set : variables) replaced |= variable.rfind(set.first + "=", 0) == 0;
        if (!replaced) environment.push_back(variable);
    }
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    return environment;
}

// Waits for the started child (killed with its group past the limit) and
// fills in how it ended and what it cost.
void waitMeasured(pid_t pid, MeasuredStart* start) {
    auto deadline = std::chrono::steady_clock::now() + kProcessLimit;
    int status = 0;
    struct rusage usage = {};
    for (;;) {
        pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid) break;
        if (ended < 0 && errno != EINTR) return;
        if (std::chrono::steady_clock::now() > deadline) {
            start->result.timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    start->result.exited = WIFEXITED(status) && !start->result.timedOut;
    start->result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    start->result.signaled = WIFSIGNALED(status);
    start->result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    start->peakKiB = usage.ru_maxrss;
    start->cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

MeasuredStart startMeasured(LauncherWorld& world, const std::string& launcher, const std::string& mode) {
    std::vector<std::string> environment = environmentWith(world.options(launcher, {}, mode).setEnvironment);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    std::string output = world.scratch().file("start.out"), errors = world.scratch().file("start.err");
    int outputFd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errorFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    MeasuredStart start;
    pid_t pid = outputFd < 0 || errorFd < 0 ? -1 : fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(outputFd, STDOUT_FILENO);
        dup2(errorFd, STDERR_FILENO);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    if (outputFd >= 0) close(outputFd);
    if (errorFd >= 0) close(errorFd);
    if (pid < 0) return start;
    start.result.started = true;
    waitMeasured(pid, &start);
    start.result.standardOutput = e2e::readIfPresent(output);
    start.result.standardError = e2e::readIfPresent(errors);
    return start;
}

// Removes what the generated folders below root hold, on every core, before
// the scratch folder goes its own (single-threaded) way.
void removeGeneratedFolders(const std::string& root) {
    forEachOnThreads(kFolders, [&](int folder) {
        std::string directory = root + "/" + folderName(folder);
        DIR* listing = opendir(directory.c_str());
        if (listing == nullptr) return;
        while (dirent* entry = readdir(listing)) {
            if (entry->d_type != DT_DIR) unlinkat(dirfd(listing), entry->d_name, 0);
        }
        closedir(listing);
        rmdir(directory.c_str());
    });
}

// The generated folders of the input and of the unpacked tree go when the
// case ends, however it ends.
struct GeneratedFolders {
    std::vector<std::string> roots;
    ~GeneratedFolders() {
        for (const std::string& root : roots) removeGeneratedFolders(root);
    }
};

// Every file of the generated folders is in place after the first start,
// those with content hold it; stamps then holds what the tree looks like.
void expectUnpackedWhole(const std::string& target, std::vector<std::pair<std::string, Stamps>>* stamps) {
    std::vector<std::string> incomplete = incompleteFolders(target);
    ASSERT_TRUE(incomplete.empty()) << incomplete.size() << " folders incomplete, first " << incomplete[0];
    std::vector<std::string> wrong = filesWithWrongContent(target);
    ASSERT_TRUE(wrong.empty()) << wrong.size() << " files hold what they should not, first " << wrong[0];
    *stamps = stampsBelow(target);
    for (const auto& [name, seen] : *stamps) ASSERT_TRUE(seen.seen) << "no '" << name << "' in the tree";
}

void printCost(const char* which, const MeasuredStart& start) {
    printf("[ many entries ] %-6s start: %7.1f s of processor time, peak resident set %ld KiB\n", which,
           start.cpuSeconds, start.peakKiB);
}

// The launcher of the staged application, unpacking to <cache>/many; "" when
// the build fails (the test failed then).
std::string packLauncher(LauncherWorld& world) {
    std::string launcher = world.scratch().file("launcher");
    talvir_test::ProcessOptions pack;
    pack.argv = {TALVIR_PACK_EXE, "build", "--quiet", "--input", world.appDir(), "--main", "bin/app",
                 "--spec", "{CACHE_DIR}/many", "--output", launcher};
    pack.timeout = kProcessLimit;
    ProcessResult packed = talvir_test::runProcess(pack);
    EXPECT_TRUE(packed.exitedWith(0)) << packed.describe();
    return packed.exitedWith(0) ? launcher : "";
}

// "" when the scratch file system can hold the case, else what it lacks.
std::string missingRoom(const std::string& folder) {
    struct statvfs room;
    if (statvfs(folder.c_str(), &room) != 0) return "cannot ask " + folder + " for its free space";
    unsigned long long inodes = room.f_favail, bytes = (unsigned long long)room.f_bavail * room.f_frsize;
    if (inodes < kInodesNeeded) {
        return std::to_string(inodes) + " free inodes at " + folder + ", the case needs " + std::to_string(kInodesNeeded);
    }
    if (bytes < kBytesNeeded) {
        return std::to_string(bytes >> 20) + " MiB free at " + folder + ", the case needs " +
               std::to_string(kBytesNeeded >> 20);
    }
    return "";
}

// The first start unpacks the million entries and writes an index; the
// second checks every file by content once (files just written are not yet
// trusted by their metadata), finds each whole and records them; the third
// finds every file in place by the index alone: it writes no index, no
// file, runs the program, and its peak memory stays small.
TEST(ManyEntries, AMillionEntryTreeKeepsItsIndexAndAWarmStartStaysSmall) {
    LauncherWorld world("million");
    std::string room = missingRoom(world.scratch().path());
    if (!room.empty()) GTEST_SKIP() << room;
    std::string target = world.cacheDir() + "/many";
    GeneratedFolders generated{{world.appDir(), target}};
    Stopwatch stopwatch;
    world.stageApplication({});
    ASSERT_TRUE(stageGeneratedFolders(world.appDir())) << "the input could not be made";
    stopwatch.lap("input made");

    std::string launcher = packLauncher(world);
    ASSERT_FALSE(launcher.empty());
    stopwatch.lap("packed");
    removeGeneratedFolders(world.appDir());
    stopwatch.lap("input removed");

    MeasuredStart first = startMeasured(world, launcher, "exit:0");
    ASSERT_TRUE(first.result.exitedWith(0)) << first.result.describe();
    stopwatch.lap("first start");
    EXPECT_NE(first.result.standardOutput.find("child-started"), std::string::npos) << first.result.describe();
    ASSERT_NE(indexInode(target), 0u) << "no index kept";
    std::vector<std::pair<std::string, Stamps>> unpacked;
    ASSERT_NO_FATAL_FAILURE(expectUnpackedWhole(target, &unpacked));
    stopwatch.lap("unpacked tree looked at");

    // Past the window in which the last files' time stamps may still lag
    // (2 s where the granularity is unknown), so that the second start
    // records every file. Each file it checks by content holds: it writes
    // none anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    MeasuredStart second = startMeasured(world, launcher, "exit:0");
    ASSERT_TRUE(second.result.exitedWith(0)) << second.result.describe();
    stopwatch.lap("second start (by content)");
    expectNothingWrittenSince(unpacked, target);
    ino_t recorded = indexInode(target);
    ASSERT_NE(recorded, 0u);

    std::vector<std::pair<std::string, Stamps>> settled = stampsBelow(target);
    MeasuredStart warm = startMeasured(world, launcher, "exit:42");
    stopwatch.lap("warm start (by metadata)");
    EXPECT_TRUE(warm.result.exitedWith(42)) << warm.result.describe();
    EXPECT_EQ(warm.result.standardOutput, "child-started\n") << warm.result.describe();
    EXPECT_EQ(indexInode(target), recorded) << "the index was written anew";
    expectNothingWrittenSince(settled, target);
    EXPECT_GT(warm.peakKiB, 0);
    EXPECT_LE(warm.peakKiB, kWarmPeakLimitKiB) << "the warm start's peak resident set, KiB";
    printCost("first", first);
    printCost("second", second);
    printCost("warm", warm);
    removeGeneratedFolders(target);
    stopwatch.lap("unpacked tree removed");
}

}  // namespace
