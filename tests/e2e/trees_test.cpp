// trees_test.cpp - one tree per payload, and old trees of a product removed once no program uses them (Linux).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/e2e/e2e_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessResult;

namespace {

namespace fs = std::filesystem;

// The program of these launchers: it says it is running, waits for the
// go-ahead when asked, then prints the version file of its own tree.
const char kProgram[] =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "[ -n \"$E2E_READY\" ] && echo ready > \"$E2E_READY\"\n"
    "if [ -n \"$E2E_GO\" ]; then while [ ! -e \"$E2E_GO\" ]; do sleep 0.02; done; fi\n"
    "cat \"$dir/../data/version.txt\"\n";

const char kSpec[] = "{CACHE_DIR}/{PRODUCT}/{VERSION}-{IDENTITY}";

class Trees : public ::testing::Test {
protected:
    // A launcher of this product at this version whose data says content.
    std::string build(const std::string& name, const std::string& version, const std::string& content,
                      std::vector<std::string> options = {}) {
        world_.scratch().write("app/bin/app", program_);
        chmod(world_.scratch().file("app/bin/app").c_str(), 0755);
        world_.scratch().write("app/data/version.txt", content);
        auto given = [&](const char* option) { return std::find(options.begin(), options.end(), option) != options.end(); };
        std::vector<std::string> all = {"--app-version", version};
        if (!given("--product")) all.insert(all.end(), {"--product", "Vessik Trees"});
        if (!given("--no-prune")) all.push_back("--prune");
        if (!given("--spec")) all.insert(all.end(), {"--spec", kSpec});
        all.insert(all.end(), options.begin(), options.end());
        return world_.build(name, all);
    }

    std::string productDir() const { return world_.cacheDir() + "/Vessik Trees"; }

    // The folders directly in dir.
    std::vector<std::string> folders(const std::string& dir) const {
        std::vector<std::string> names;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
            if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    ProcessResult run(const std::string& launcher) {
        ProcessResult result = world_.run(launcher);
        waitForCleanUp(launcher);
        return result;
    }

    // Old trees go in a helper once the program has started; the helper is
    // a process whose program is still the launcher file, with the
    // launcher's arguments (these can be read whoever runs it, its program
    // file only by its own user). Waits until none is left (60 s at most).
    static void waitForCleanUp(const std::string& launcher) {
        struct stat own;
        if (stat(launcher.c_str(), &own) != 0) return;
        for (int i = 0; i < 6000; ++i) {
            bool running = false;
            std::error_code error;
            for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
                std::string arguments = e2e::readIfPresent(entry.path().string() + "/cmdline");
                if (arguments.rfind(launcher + '\0', 0) != 0) continue;
                struct stat program;
                std::string exe = entry.path().string() + "/exe";
                bool known = stat(exe.c_str(), &program) == 0;
                if (!known || (program.st_dev == own.st_dev && program.st_ino == own.st_ino)) running = true;
            }
            if (!running) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the clean-up of " << launcher << " never ended";
    }

    // The built launcher replaces the one at path (an update), as a new download would.
    static void install(const std::string& built, const std::string& path) {
        ASSERT_EQ(rename(built.c_str(), path.c_str()), 0) << built;
    }

    // Makes every tree of the product look last started an hour ago, so
    // that no margin for processes that cannot be asked keeps it.
    void ageTrees(const std::string& dir) const {
        for (const std::string& name : folders(dir)) {
            std::string inUse = dir + "/" + name + "/.talvir-state/in-use";
            struct timespec times[2];
            clock_gettime(CLOCK_REALTIME, &times[0]);
            times[0].tv_sec -= 3600;
            times[1] = times[0];
            utimensat(AT_FDCWD, inUse.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    void ageTrees() const { ageTrees(productDir()); }

    // The folder of the product's tree of this version ("" when there is none).
    std::string treeOf(const std::string& version) const {
        for (const std::string& name : folders(productDir())) {
            if (name.rfind(version + "-", 0) == 0) return productDir() + "/" + name;
        }
        return "";
    }

    LauncherWorld world_{"trees"};
    std::string program_ = kProgram;  // what build packs as bin/app
};

TEST_F(Trees, EachPayloadHasATreeOfItsOwn) {
    std::string first = build("first", "1.0", "first payload\n", {"--no-prune"});
    std::string second = build("second", "1.0", "second payload\n", {"--no-prune"});
    std::string again = build("again", "1.0", "first payload\n", {"--no-prune"});
    ASSERT_FALSE(first.empty() || second.empty() || again.empty());
    ProcessResult a = run(first);
    ProcessResult b = run(second);
    ASSERT_TRUE(a.exitedWith(0) && b.exitedWith(0)) << a.describe() << b.describe();
    EXPECT_NE(a.standardOutput.find("first payload"), std::string::npos);
    EXPECT_NE(b.standardOutput.find("second payload"), std::string::npos);
    // Same product and version, another block: another tree.
    EXPECT_EQ(folders(productDir()).size(), 2u);
    // The same block built again: the same tree.
    ProcessResult c = run(again);
    ASSERT_TRUE(c.exitedWith(0)) << c.describe();
    EXPECT_EQ(folders(productDir()).size(), 2u);
}

TEST_F(Trees, ATreeInUseStaysUntilItsProgramEnds) {
    std::string one = build("one", "1", "version one\n");
    ASSERT_FALSE(one.empty());

    std::string ready = world_.scratch().file("ready");
    std::string go = world_.scratch().file("go");
    talvir_test::ProcessOptions options = world_.options(one);
    options.setEnvironment.push_back({"E2E_READY", ready});
    options.setEnvironment.push_back({"E2E_GO", go});
    talvir_test::RunningProcess running(options);
    ASSERT_TRUE(e2e::waitForFile(ready)) << "version one never started";
    // Version two replaces the launcher file of version one.
    install(build("two", "2", "version two\n"), one);
    ageTrees();
    ProcessResult second = run(one);
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    EXPECT_EQ(folders(productDir()).size(), 2u) << "the tree of the running program stays";

    // Version one goes on reading its own, whole tree.
    talvir_test::writeFile(go, "");
    ProcessResult first = running.wait();
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_NE(first.standardOutput.find("version one"), std::string::npos) << first.describe();

    // Once it has ended, the next start of version two removes its tree.
    ageTrees();
    ProcessResult again = run(one);
    ASSERT_TRUE(again.exitedWith(0)) << again.describe();
    std::vector<std::string> left = folders(productDir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("2-", 0), 0u) << left[0];
}

TEST_F(Trees, NothingButOldTreesOfTheProductIsEverRemoved) {
    const std::string spec = "{CACHE_DIR}/apps/{PRODUCT}-{VERSION}";
    std::string old = build("old", "1", "old\n", {"--spec", spec});
    std::string other = build("other", "1", "other\n", {"--spec", spec, "--product", "Another Product"});
    ASSERT_FALSE(old.empty() || other.empty());
    ASSERT_TRUE(run(old).exitedWith(0));
    ASSERT_TRUE(run(other).exitedWith(0));
    const std::string apps = world_.cacheDir() + "/apps";
    // A folder of the user's beside the trees, and a link inside the old
    // tree, where the launcher wrote a file, to a folder of the user's.
    world_.scratch().write("cache/apps/mine/notes.txt", "keep me\n");
    world_.scratch().write("precious/data.txt", "precious\n");
    ASSERT_EQ(unlink((apps + "/Vessik Trees-1/data/version.txt").c_str()), 0);
    ASSERT_EQ(symlink(world_.scratch().file("precious").c_str(), (apps + "/Vessik Trees-1/data/version.txt").c_str()),
              0);

    install(build("current", "2", "new\n", {"--spec", spec}), old);
    ageTrees(apps);
    ASSERT_TRUE(run(old).exitedWith(0));
    EXPECT_EQ(folders(apps), (std::vector<std::string>{"Another Product-1", "Vessik Trees-2", "mine"}));
    EXPECT_EQ(talvir_test::readFile(apps + "/mine/notes.txt"), "keep me\n");
    EXPECT_EQ(talvir_test::readFile(world_.scratch().file("precious/data.txt")), "precious\n");
}

TEST_F(Trees, ARunScopedTemplateLeavesOnlyTreesInUse) {
    std::string launcher = build("per-run", "1", "per run\n", {"--spec", "{CACHE_DIR}/{PRODUCT}/run-{PID}"});
    ASSERT_FALSE(launcher.empty());
    for (int i = 0; i < 20; ++i) {
        ageTrees();
        ProcessResult result = run(launcher);
        ASSERT_TRUE(result.exitedWith(0)) << i << ": " << result.describe();
    }
    // Each start removed the trees of the starts before it, which had ended.
    EXPECT_EQ(folders(productDir()).size(), 1u);
}

// (inode, modification time) of every file below root outside the launcher's state.
std::map<std::string, std::pair<ino_t, int64_t>> payloadStamps(const std::string& root) {
    std::map<std::string, std::pair<ino_t, int64_t>> stamps;
    for (const auto& [path, status] : e2e::statsBelow(root)) {
        if (path.rfind(e2e::kStateName, 0) == 0) continue;
        stamps[path] = {status.st_ino, int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
    }
    return stamps;
}

// Two applications whose mains are both bin/app, each launcher named "app"
// in a folder of its own, default settings: neither ever touches the other's tree.
TEST_F(Trees, ApplicationsWhoseMainsShareANameKeepTheirTrees) {
    std::vector<std::string> launchers;
    for (const std::string& which : {"alpha", "beta"}) {
        world_.scratch().write("app/bin/app", kProgram);
        chmod(world_.scratch().file("app/bin/app").c_str(), 0755);
        world_.scratch().write("app/data/version.txt", which + "\n");
        world_.scratch().makeDirectory(which);
        std::string output = world_.scratch().file(which + "/app");
        talvir_test::ProcessOptions pack;
        pack.argv = {TALVIR_PACK_EXE, "build", "--input", world_.appDir(), "--main", "bin/app", "--output", output};
        ProcessResult built = talvir_test::runProcess(pack);
        ASSERT_TRUE(built.exitedWith(0)) << built.describe();
        launchers.push_back(output);
    }
    const std::string product = world_.cacheDir() + "/app";
    std::map<std::string, std::pair<ino_t, int64_t>> stamps;
    for (int round = 1; round <= 5; ++round) {
        for (size_t i = 0; i < launchers.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", launcher " + std::to_string(i));
            ageTrees(product);
            ProcessResult result = run(launchers[i]);
            ASSERT_TRUE(result.exitedWith(0)) << result.describe();
            EXPECT_EQ(result.standardOutput, i == 0 ? "alpha\n" : "beta\n");
        }
        ASSERT_EQ(folders(product).size(), 2u);
        std::map<std::string, std::pair<ino_t, int64_t>> now;
        for (const std::string& name : folders(product)) {
            for (const auto& [path, stamp] : payloadStamps(product + "/" + name)) now[name + "/" + path] = stamp;
        }
        if (round > 2) EXPECT_EQ(now, stamps) << "a start wrote outside the state in round " << round;
        stamps = now;
    }
}

// What the program or the user added, a bind mount and read-only folders:
// only the files the launcher wrote go, and the folders they leave empty,
// however deep.
TEST_F(Trees, OnlyWhatTheLauncherWroteGoes) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a bind mount needs root";
    std::string deep;
    for (int i = 0; i < 500; ++i) deep += "d/";
    world_.scratch().write("app/" + deep + "leaf.txt", "deep\n");
    world_.scratch().write("app/ro/launchers.txt", "the launcher's\n");
    world_.scratch().write("app/mounted/listed.txt", "listed\n");
    std::string launcher = build("app-launcher", "1", "one\n");
    ASSERT_FALSE(launcher.empty());
    ASSERT_TRUE(run(launcher).exitedWith(0));
    std::string old = treeOf("1");
    ASSERT_FALSE(old.empty());
    // The user's notes beside the launcher's data; the program's own file in
    // a folder it made read-only.
    talvir_test::writeFile(old + "/data/notes.txt", "the user's\n");
    talvir_test::writeFile(old + "/ro/own.txt", "the program's\n");
    ASSERT_EQ(chmod((old + "/ro").c_str(), 0500), 0);
    // A folder of the user's mounted over one of the tree's, holding a file
    // of a listed name and size.
    world_.scratch().write("outside/listed.txt", "LISTED\n");
    world_.scratch().write("outside/mine.txt", "mine\n");

    install(build("app-2", "2", "two\n"), launcher);
    ageTrees();
    talvir_test::ProcessOptions options = world_.options(launcher);
    std::string script = "mount --bind '" + world_.scratch().file("outside") + "' '" + old + "/mounted' && exec '" +
                         launcher + "'";
    options.argv = {"unshare", "-m", "--propagation", "private", "sh", "-c", script};
    ProcessResult result = talvir_test::runProcess(options);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    waitForCleanUp(launcher);

    EXPECT_EQ(talvir_test::readFile(old + "/data/notes.txt"), "the user's\n");
    EXPECT_EQ(talvir_test::readFile(old + "/ro/own.txt"), "the program's\n");
    EXPECT_NE(access((old + "/ro/launchers.txt").c_str(), F_OK), 0) << "the launcher's file stayed";
    EXPECT_NE(access((old + "/data/version.txt").c_str(), F_OK), 0) << "the launcher's file stayed";
    EXPECT_NE(access((old + "/d").c_str(), F_OK), 0) << "the deep folders stayed";
    EXPECT_NE(access((old + "/.talvir-state").c_str(), F_OK), 0) << "the state stayed";
    EXPECT_EQ(talvir_test::readFile(world_.scratch().file("outside/listed.txt")), "LISTED\n");
    EXPECT_EQ(talvir_test::readFile(world_.scratch().file("outside/mine.txt")), "mine\n");
    // Outside the mount namespace the tree's own file was behind the mount.
    EXPECT_EQ(talvir_test::readFile(old + "/mounted/listed.txt"), "listed\n");
}

// Whose tree it is: the launcher file that made it, on which machine.
TEST_F(Trees, OrphansGoAndOtherMachinesTreesStay) {
    struct Case {
        const char* what;
        std::string origin;  // what the old tree's record is made to say ("" removes it)
        bool launcherGone;
        bool removed;
        bool damagedIndex = false;  // the list of its names cannot be trusted
    };
    std::string machine = talvir_test::readFile("/etc/machine-id");
    while (!machine.empty() && machine.back() == '\n') machine.pop_back();
    if (machine.empty()) GTEST_SKIP() << "no /etc/machine-id";
    const std::string gone = world_.scratch().file("gone/app");
    for (const Case& c : {Case{"its launcher file deleted", "", true, true},
                          Case{"no record (made before records)", "", false, true},
                          Case{"another machine's, launcher gone", "0123456789abcdef\n" + gone, true, false},
                          Case{"a launcher that still exists elsewhere", "-", false, false},
                          Case{"an orphan whose index is damaged", "", true, false, true}}) {
        SCOPED_TRACE(c.what);
        std::string first = build("first", "1", "one\n");
        std::string second = build("second", "2", "two\n");
        ASSERT_FALSE(first.empty() || second.empty());
        ASSERT_TRUE(run(first).exitedWith(0));
        std::string old = treeOf("1");
        if (c.origin.empty() && !c.launcherGone) ASSERT_EQ(unlink((old + "/.talvir-state/origin").c_str()), 0);
        if (c.origin.size() > 1) talvir_test::writeFile(old + "/.talvir-state/origin", c.origin);
        if (c.launcherGone) ASSERT_EQ(unlink(first.c_str()), 0);
        if (c.damagedIndex) {
            std::string index = talvir_test::readFile(old + "/.talvir-state/index");
            index[index.size() / 2] ^= 1;
            talvir_test::writeFile(old + "/.talvir-state/index", index);
        }
        ageTrees();
        ASSERT_TRUE(run(second).exitedWith(0));
        EXPECT_EQ(access(old.c_str(), F_OK) != 0, c.removed) << old;
        if (!c.removed) EXPECT_EQ(talvir_test::readFile(old + "/data/version.txt"), "one\n");
        fs::remove_all(productDir());
    }
}

// A program that closed every descriptor it inherited (Python's subprocess
// does by default) still keeps its tree while it runs.
TEST_F(Trees, ABackgroundProcessThatClosedItsDescriptorsKeepsItsTree) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    const std::string background =
        "import os, sys, time\n"
        "tree = sys.argv[1]\n"
        "os.chdir(tree)\n"
        "data = open(os.path.join(tree, 'data', 'version.txt'))\n"
        "open(sys.argv[2], 'w').close()\n"
        "while not os.path.exists(sys.argv[3]): time.sleep(0.02)\n"
        "with open(sys.argv[4], 'w') as out: out.write(data.read() + open('bin/app').read()[:9])\n";
    world_.scratch().write("app/bin/background.py", background);
    world_.scratch().write("app/bin/app",
                           "#!/bin/sh\n"
                           "tree=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
                           "exec /usr/bin/python3 -c 'import subprocess, sys; "
                           "subprocess.Popen([sys.executable] + sys.argv[1:], close_fds=True, start_new_session=True, "
                           "stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)' "
                           "\"$tree/bin/background.py\" \"$tree\" \"$E2E_READY\" \"$E2E_GO\" \"$E2E_OUT\"\n",
                           0755);
    world_.scratch().write("app/data/version.txt", "one\n");
    std::string launcher = world_.build("bg", {"--product", "Vessik Trees", "--prune", "--spec", kSpec, "--app-version", "1"});
    ASSERT_FALSE(launcher.empty());
    std::string ready = world_.scratch().file("ready"), go = world_.scratch().file("go");
    std::string out = world_.scratch().file("out");
    talvir_test::ProcessOptions options = world_.options(launcher);
    options.setEnvironment.insert(options.setEnvironment.end(), {{"E2E_READY", ready}, {"E2E_GO", go}, {"E2E_OUT", out}});
    ProcessResult first = talvir_test::runProcess(options);
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    ASSERT_TRUE(e2e::waitForFile(ready));
    std::string old = treeOf("1");

    install(build("two", "2", "two\n"), launcher);
    ageTrees();
    ASSERT_TRUE(run(launcher).exitedWith(0));
    EXPECT_EQ(access((old + "/data/version.txt").c_str(), F_OK), 0) << "the tree of the background process went";
    talvir_test::writeFile(go, "");
    ASSERT_TRUE(e2e::waitForFile(out));
    // Written at its end: wait until it is whole.
    for (int i = 0; i < 2000 && talvir_test::readFile(out).size() < 13; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(talvir_test::readFile(out), "one\n#!/bin/sh");
}

// The first process of a PID namespace (a container's entry point) gets no
// child from its launcher: the clean-up is left to a later start.
TEST_F(Trees, AsProcessOneTheProgramHasNoChild) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a PID namespace needs root";
    std::string launcher = build("pid1", "1", "one\n");
    ASSERT_FALSE(launcher.empty());
    ASSERT_TRUE(run(launcher).exitedWith(0));
    program_ = "#!/bin/sh\nsleep 0.5\nread c < /proc/1/task/1/children; echo \"[$c]\"\n";
    install(build("pid1-2", "2", "two\n"), launcher);
    ageTrees();
    talvir_test::ProcessOptions options = world_.options(launcher);
    options.argv = {"unshare", "-fp", "--mount-proc", launcher};
    ProcessResult result = talvir_test::runProcess(options);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.standardOutput, "[]\n");
    // Started as any other process, the same launcher removes the old tree.
    EXPECT_NE(treeOf("1"), "");
    ASSERT_TRUE(run(launcher).exitedWith(0));
    EXPECT_EQ(treeOf("1"), "");
}

// Root sees the kernel's threads as processes of its own; their entries are
// empty, as a process's that cannot be asked. Shown in a PID namespace of
// root's where every other process can be asked, with a directory mounted
// over one process's entry: a kernel thread there never holds back the
// removal of a tree started a moment ago; any other process whose entries
// are empty does.
TEST_F(Trees, KernelThreadsAreNoProcessesThatCannotBeAsked) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a PID namespace needs root";
    struct Case {
        const char* what;
        const char* flags;  // the ninth field of the entry's stat
        bool removed;
    };
    for (const Case& c : {Case{"a kernel thread", "2129984", true}, Case{"a process with empty entries", "4194560", false}}) {
        SCOPED_TRACE(c.what);
        std::string launcher = build("threads", "1", "one\n");
        ASSERT_FALSE(launcher.empty());
        ASSERT_TRUE(run(launcher).exitedWith(0));
        install(build("threads-2", "2", "two\n"), launcher);
        fs::remove_all(world_.scratch().file("entry"));
        world_.scratch().write("entry/stat", std::string("2 (kthreadd) S 0 0 0 0 -1 ") + c.flags +
                                                 " 0 0 0 0 0 0 0 0 20 0 1 0 8 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
        world_.scratch().write("entry/maps", "");
        world_.scratch().makeDirectory("entry/fd");
        // The launcher's helper ends before the namespace does (with its first process).
        std::string script = "sleep 60 & s=$!; mount --bind '" + world_.scratch().file("entry") +
                             "' /proc/$s || exit 9; '" + launcher + "' || exit 8; " +
                             "while pgrep -x -f '" + launcher + "' > /dev/null; do sleep 0.02; done; kill $s";
        talvir_test::ProcessOptions options = world_.options(launcher);
        options.argv = {"unshare", "-m", "-fp", "--mount-proc", "--propagation", "private", "sh", "-c", script};
        ProcessResult result = talvir_test::runProcess(options);
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        EXPECT_EQ(result.standardOutput, "two\n");
        EXPECT_EQ(treeOf("1").empty(), c.removed);
        fs::remove_all(productDir());
    }
}

// A start that waited while its tree was removed makes the tree again and
// runs: never a start without both locks.
TEST_F(Trees, AStartWhoseTreeWentWhileItWaitedGoesRoundAgain) {
    std::string launcher = build("held", "1", "one\n");
    ASSERT_FALSE(launcher.empty());
    ASSERT_TRUE(run(launcher).exitedWith(0));
    std::string tree = treeOf("1");
    // Held as a remover holds it.
    int lock = open((tree + "/.talvir-state/in-use").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    talvir_test::RunningProcess waiting(world_.options(launcher));
    // The start is waiting for the lock (it cannot pass it); the tree goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove_all(tree);
    close(lock);
    ProcessResult result = waiting.wait();
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.standardOutput, "one\n");
    EXPECT_EQ(talvir_test::readFile(tree + "/data/version.txt"), "one\n");
}

// The tests below run as a second user, whose processes the launcher can all
// ask about, unlike those of the user the suite runs as.
class OtherUsersTrees : public Trees {
protected:
    void SetUp() override {
        if (!e2e::isRoot()) GTEST_SKIP() << "needs root to become a second user";
    }

    // Hands the whole world to the second user.
    void handOver() {
        talvir_test::ProcessOptions owner;
        owner.argv = {"chown", "-R", std::to_string(e2e::kOtherUser) + ":" + std::to_string(e2e::kOtherUser),
                      world_.scratch().path()};
        ASSERT_TRUE(talvir_test::runProcess(owner).exitedWith(0));
    }

    talvir_test::ProcessOptions asOther(const std::string& launcher) const {
        talvir_test::ProcessOptions options = world_.options(launcher);
        options.argv = e2e::asOtherUser(options.argv);
        return options;
    }

    ProcessResult runAsOther(const std::string& launcher) {
        ProcessResult result = talvir_test::runProcess(asOther(launcher));
        waitForCleanUp(launcher);
        return result;
    }

    // Builds version at the launcher's path, as an update would.
    void update(const std::string& launcher, const std::string& version) {
        install(build("next", version, "version " + version + "\n"), launcher);
        handOver();
    }
};

// A process that cannot be asked (not dumpable, as ssh-agent) may use a tree
// started a moment ago: such a tree is kept, one started long ago goes.
TEST_F(OtherUsersTrees, AProcessThatCannotBeAskedKeepsOnlyRecentTrees) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
    std::string launcher = build("launcher", "1", "version 1\n");
    ASSERT_FALSE(launcher.empty());
    handOver();
    ASSERT_TRUE(runAsOther(launcher).exitedWith(0));
    // Every process asked: the tree of version 1, just started, goes. A
    // process of the same user that another test starts side by side cannot
    // be asked for a moment (between its change of user and its exec), and
    // such a moment keeps a recent tree: a start is tried again then.
    update(launcher, "2");
    ASSERT_TRUE(runAsOther(launcher).exitedWith(0));
    for (int again = 0; again < 3 && !treeOf("1").empty(); ++again) ASSERT_TRUE(runAsOther(launcher).exitedWith(0));
    EXPECT_EQ(treeOf("1"), "");

    std::string ready = world_.scratch().file("ready");
    talvir_test::ProcessOptions hidden;
    hidden.argv = e2e::asOtherUser({"/usr/bin/python3", "-c",
                                    "import ctypes, sys, time\n"
                                    "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"
                                    "open(sys.argv[1], 'w').close()\n"
                                    "time.sleep(300)\n",
                                    ready});
    talvir_test::RunningProcess agent(hidden);
    ASSERT_TRUE(e2e::waitForFile(ready));
    update(launcher, "3");
    ASSERT_TRUE(runAsOther(launcher).exitedWith(0));
    EXPECT_NE(treeOf("2"), "") << "a tree started a moment ago went while a process could not be asked";
    ageTrees();
    ASSERT_TRUE(runAsOther(launcher).exitedWith(0));
    EXPECT_EQ(treeOf("2"), "") << "a tree started long ago stayed";
    agent.signalGroup(SIGKILL);
    agent.wait();
}

// Starts of two versions at once, round after round, while the newer one
// removes the older one's tree: each round the launcher file is replaced by
// the other version, the older one still started through a link of its own
// file (deleted at the round's end, so its tree is an orphan by then).
TEST_F(OtherUsersTrees, StartsOfTwoVersionsAtOnceAllRun) {
    std::string launcher = world_.scratch().file("launcher");
    std::vector<std::string> versions;
    for (const std::string& version : {"1", "2"}) {
        std::string built = build("built-" + version, version, "version " + version + "\n");
        ASSERT_FALSE(built.empty());
        versions.push_back(built);
    }
    handOver();
    auto place = [&](int version) {
        std::string copy = launcher + ".new";
        fs::copy_file(versions[version], copy, fs::copy_options::overwrite_existing);
        ASSERT_EQ(chown(copy.c_str(), e2e::kOtherUser, e2e::kOtherUser), 0);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
        install(copy, launcher);
    };
    place(0);
    ASSERT_TRUE(runAsOther(launcher).exitedWith(0));
    for (int round = 1; round <= 40; ++round) {
        std::string older = world_.scratch().file("older-" + std::to_string(round));
        ASSERT_EQ(link(launcher.c_str(), older.c_str()), 0);
        place(round % 2);
        std::vector<std::unique_ptr<talvir_test::RunningProcess>> starts;
        for (int i = 0; i < 8; ++i) {
            starts.push_back(std::make_unique<talvir_test::RunningProcess>(asOther(i % 2 == 0 ? older : launcher)));
        }
        for (int i = 0; i < 8; ++i) {
            ProcessResult result = starts[i]->wait();
            std::string expected = "version " + std::to_string((i % 2 == 0 ? round + 1 : round) % 2 + 1) + "\n";
            ASSERT_TRUE(result.exitedWith(0)) << "round " << round << ": " << result.describe();
            EXPECT_EQ(result.standardOutput, expected) << "round " << round;
        }
        waitForCleanUp(older);
        waitForCleanUp(launcher);
        ASSERT_EQ(unlink(older.c_str()), 0);
    }
}

}  // namespace
