// launcher_test.cpp - launchers built with talvir-pack, run as processes: unpacking, the child, messages.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessResult;

namespace {

const std::map<std::string, std::string> kApplicationFiles = {
    {"data/greeting.txt", "hello\n"},
    {"data/deep/a/b/c.txt", std::string(70000, 'x')},  // more than two chunks
    {"empty", ""},
    {"lib/zero-crc", pack_test::kZeroCrcBytes},
};

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size;
}

TEST(Launcher, FirstStartWritesTheTreeAndLaterStartsOnlyVerify) {
    LauncherWorld world("unpack");
    world.stageApplication(kApplicationFiles);
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());

    ProcessResult first = world.run(launcher, {}, "tree");
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    std::map<std::string, std::string> expected = e2e::filesBelow(world.appDir());
    EXPECT_EQ(e2e::filesBelow(world.targetDir()), expected) << "the tree holds exactly the payload";
    EXPECT_EQ(access((world.targetDir() + "/bin/app").c_str(), X_OK), 0);
    EXPECT_EQ(access((world.targetDir() + "/.talvir-state/lock").c_str(), F_OK), 0) << "the lock in the state folder";

    auto before = e2e::statsBelow(world.targetDir());
    ProcessResult second = world.run(launcher, {}, "exit:0");
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    auto after = e2e::statsBelow(world.targetDir());
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [path, status] : before) {
        // The time of the tree's last start is renewed on the in-use lock, and nothing else.
        if (path == ".talvir-state/in-use") {
            EXPECT_EQ(status.st_ino, after.at(path).st_ino);
            continue;
        }
        // The index is renewed once the files are past the racy window.
        if (path == ".talvir-state" || path == ".talvir-state/index") continue;
        EXPECT_TRUE(sameFile(status, after.at(path))) << path << " was touched by a start that only verifies";
    }

    // A damaged file and a missing one are written again; the rest stay as they are.
    talvir_test::writeFile(world.targetDir() + "/data/greeting.txt", "hellO\n");
    ASSERT_EQ(unlink((world.targetDir() + "/data/deep/a/b/c.txt").c_str()), 0);
    ProcessResult third = world.run(launcher, {}, "exit:0");
    ASSERT_TRUE(third.exitedWith(0)) << third.describe();
    EXPECT_EQ(e2e::filesBelow(world.targetDir()), expected);
    auto repaired = e2e::statsBelow(world.targetDir());
    EXPECT_TRUE(sameFile(before.at("lib/zero-crc"), repaired.at("lib/zero-crc")));
}

TEST(Launcher, ArgumentsReachTheChildUnchanged) {
    LauncherWorld world("arguments");
    world.stageApplication({});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    const std::vector<std::string> arguments = {
        "plain", "with space", "tab\there", "quote\"inside", "\"", "back\\slash", "trailing\\",
        "\\\"", "", "two  spaces ", "ünïcödé", "--flag=value", "",
    };
    ProcessResult result = world.run(launcher, arguments, "args");
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::vector<std::string> received = e2e::decodeArguments(result.standardOutput);
    ASSERT_EQ(received.size(), arguments.size() + 1) << result.describe();
    EXPECT_EQ(received[0], realPath(launcher)) << "the first argument is the launcher's own path";
    for (size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(received[i + 1], arguments[i]) << i;
}

// An interpreter as the main program, told its script by the build: the
// leading arguments come before the user's, {TREE} the unpacked tree.
TEST(Launcher, LeadingArgumentsTellAnInterpreterItsScript) {
    char python[PATH_MAX];
    if (realpath("/usr/bin/python3", python) == nullptr) GTEST_SKIP() << "no /usr/bin/python3";
    LauncherWorld world("leading");
    world.stageApplication({{"app.py", "import sys\nfor a in sys.argv: print('[' + a + ']')\n"}});
    world.scratch().write("app/bin/app", talvir_test::readFile(python), 0755);
    std::string launcher = world.build("launcher", {"--arg", "{TREE}/app.py", "--arg", "lead two",
                                                    "--arg=--from-the-build"});
    ASSERT_FALSE(launcher.empty());
    ProcessResult result = world.run(launcher, {"user 1", ""});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(result.standardOutput, "[" + world.targetDir() + "/app.py]\n[lead two]\n[--from-the-build]\n"
                                     "[user 1]\n[]\n");
}

TEST(Launcher, ExitStatusOfTheChildIsTheLaunchers) {
    LauncherWorld world("exit");
    world.stageApplication({});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    for (int code : {0, 3, 255}) {
        ProcessResult result = world.run(launcher, {}, "exit:" + std::to_string(code));
        EXPECT_TRUE(result.exitedWith(code)) << result.describe();
    }
    // A child killed by a signal makes the launcher end by the same signal.
    for (int number : {SIGUSR1, SIGKILL}) {
        ProcessResult result = world.run(launcher, {}, "signal:" + std::to_string(number));
        EXPECT_TRUE(result.signaled && result.signal == number) << result.describe();
    }
}

TEST(Launcher, PublishesItsVariablesAndDropsInheritedOnes) {
    LauncherWorld world("environment");
    world.stageApplication({});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    talvir_test::ProcessOptions options = world.options("./launcher", {}, "env");
    options.workingDirectory = world.scratch().path();
    options.setEnvironment.push_back({"TALVIR_ONEFILE_RANDOM", "inherited"});
    options.setEnvironment.push_back({"TALVIR_ONEFILE_START", "inherited"});
    options.setEnvironment.push_back({"TALVIR_ONEFILE_PARENT", "1"});
    ProcessResult result = talvir_test::runProcess(options);
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    const std::string& out = result.standardOutput;
    // The launcher became the program: its process id is the program's own.
    EXPECT_EQ(e2e::childVariable(out, "TALVIR_ONEFILE_PARENT"), e2e::childVariable(out, "pid"));
    EXPECT_EQ(e2e::childVariable(out, "TALVIR_ONEFILE_DIRECTORY"), realPath(world.scratch().path()));
    EXPECT_EQ(e2e::childVariable(out, "TALVIR_ORIGINAL_ARGV0"), "./launcher");
    EXPECT_EQ(e2e::childVariable(out, "TALVIR_ONEFILE_RANDOM"), "(unset)");
    EXPECT_EQ(e2e::childVariable(out, "TALVIR_ONEFILE_START"), "(unset)");
}

TEST(Launcher, RunScopedValuesOfTheSpecReachTheChild) {
    LauncherWorld world("run-scoped");
    world.stageApplication({});
    std::string launcher = world.build("launcher", {"--spec", "{CACHE_DIR}/{PRODUCT}/{RANDOM}-{PID}"});
    ASSERT_FALSE(launcher.empty());
    ProcessResult result = world.run(launcher, {}, "env");
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    std::string random = e2e::childVariable(result.standardOutput, "TALVIR_ONEFILE_RANDOM");
    ASSERT_EQ(random.size(), 11u) << result.describe();
    std::string pid = e2e::childVariable(result.standardOutput, "pid");
    EXPECT_EQ(access((world.cacheDir() + "/Quorvane Vessik/" + random + "-" + pid + "/bin/app").c_str(), F_OK), 0);
}

// Each message of the launcher, on its stream, with its end.
struct MessageCase {
    const char* name;
    const char* standardOutput;  // exact, or null for "any"
    const char* standardError;
    int exitCode;  // or -SIGNAL
};

void expectMessage(const ProcessResult& result, const MessageCase& expected) {
    if (expected.exitCode >= 0) {
        EXPECT_TRUE(result.exitedWith(expected.exitCode)) << expected.name << ": " << result.describe();
    } else {
        EXPECT_TRUE(result.signaled && result.signal == -expected.exitCode)
            << expected.name << ": " << result.describe();
    }
    if (expected.standardOutput) EXPECT_EQ(result.standardOutput, expected.standardOutput) << expected.name;
    if (expected.standardError) EXPECT_EQ(result.standardError, expected.standardError) << expected.name;
}

TEST(LauncherMessages, SpecThatDoesNotExpandAborts) {
    LauncherWorld world("message-spec");
    world.stageApplication({});
    std::string launcher = world.build("launcher", {"--spec", "{CACHE_DIR}/{NOPE}/x"});
    ASSERT_FALSE(launcher.empty());
    expectMessage(world.run(launcher),
                  {"spec", "", "Error, couldn't runtime expand spec '{CACHE_DIR}/{NOPE}/x'.\n", -SIGABRT});
}

// The profile folder is asked for only where the template needs it; the
// user has none without HOME only when no account names it either.
TEST(LauncherMessages, WithoutHomeOnlyATemplateThatNeedsItFails) {
    if (!e2e::isRoot()) GTEST_SKIP() << "a uid without an account needs root to switch to it";
    LauncherWorld world("message-home");
    world.stageApplication({});
    std::string cached = world.build("cached");
    std::string home = world.build("needs-home", {"--spec", "{HOME}/app"});
    ASSERT_FALSE(cached.empty());
    ASSERT_FALSE(home.empty());
    auto withoutHome = [&](const std::string& launcher) {
        talvir_test::ProcessOptions options = world.options(launcher);
        options.setEnvironment.erase(options.setEnvironment.begin());  // HOME
        options.unsetEnvironment.push_back("HOME");
        e2e::becomeUserWithoutAccount(world, options, {world.cacheDir()});
        return talvir_test::runProcess(options);
    };
    for (const char* start : {"cold", "warm"}) {
        ProcessResult result = withoutHome(cached);
        EXPECT_TRUE(result.exitedWith(0)) << start << ": " << result.describe();
    }
    expectMessage(withoutHome(home),
                  {"home", "",
                   "Cause: HOME is not set to a full path and the user (uid 4321) has no home in /etc/passwd.\n"
                   "Error, couldn't runtime expand spec '{HOME}/app'.\n",
                   -SIGABRT});
}

TEST(LauncherMessages, DamagedBlocksEndBeforeAnythingIsWritten) {
    LauncherWorld world("message-block");
    std::string stream = pack_test::entryStream({{u"bin\\app", "#!/bin/sh\nexit 0\n"}});
    std::string good = pack_test::wrapBlock(pack_test::compressFrame(stream));
    std::string wrongHeader = good;
    wrongHeader[2] = 'X';
    std::string truncated = pack_test::wrapBlock(pack_test::compressFrame(stream.substr(0, stream.size() - 5)));
    struct Case {
        const char* name;
        std::string block;
        const char* standardOutput;
    } cases[] = {
        {"wrong header", wrongHeader, "Error, couldn't find attached data header.\n"},
        {"empty block", "", "Error, couldn't find attached data header.\n"},
        {"stream ends early", truncated, "Error, couldn't decode attached data.\n"},
        {"not a frame", "QEV" + std::string(64, '\x11'), "Error, couldn't decode attached data.\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(system(("rm -rf '" + world.cacheDir() + "'/*").c_str()), 0);
        std::string launcher = world.buildAround(c.name, c.block);
        ASSERT_FALSE(launcher.empty()) << c.name;
        expectMessage(world.run(launcher), {c.name, c.standardOutput, "", 2});
        // Not even the temporary of an entry cut short is left.
        EXPECT_EQ(e2e::filesBelow(world.targetDir()), (std::map<std::string, std::string>{})) << c.name;
    }
}

TEST(LauncherMessages, FailuresTheSystemCannotBeAskedForComeFromSeams) {
    LauncherWorld world("message-seam");
    world.stageApplication({});
    struct Case {
        MessageCase message;
        const char* stub;  // built with the failure (tests/e2e/seams.c)
    } cases[] = {
        {{"allocation", "Error, couldn't allocate memory.\n", "", 2}, "no-allocation"},
        // No thread can be made: the entries are unpacked on the main thread.
        {{"no threads", "child-started\n", "", 0}, "no-threads"},
    };
    for (const Case& c : cases) {
        std::string launcher = world.build(c.message.name, {"--stub", std::string(E2E_SEAM_STUBS "/") + c.stub});
        ASSERT_FALSE(launcher.empty()) << c.message.name;
        expectMessage(world.run(launcher), c.message);
    }
    EXPECT_EQ(e2e::filesBelow(world.targetDir()), e2e::filesBelow(world.appDir()));
}

// talvir-pack records the launcher's size in its descriptor; a copy cut short says so.
TEST(LauncherMessages, LauncherFileCutShort) {
    LauncherWorld world("message-short");
    world.stageApplication({{"data/greeting.txt", "hello\n"}});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    struct stat info;
    ASSERT_EQ(stat(launcher.c_str(), &info), 0);
    ASSERT_EQ(truncate(launcher.c_str(), info.st_size - 1), 0);
    std::string message = "Error, launcher file is shorter than it was built: expected " + std::to_string(info.st_size) +
                          " bytes, found " + std::to_string(info.st_size - 1) + ".\n";
    expectMessage(world.run(launcher), {"short", message.c_str(), "", 2});
}

TEST(LauncherMessages, TargetFileThatCannotBeOpened) {
    LauncherWorld world("message-open");
    world.stageApplication({{"data/greeting.txt", "hello\n"}});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    // A file stands where the folder "data" is needed.
    world.scratch().write("cache/Holmbrand/QuorvaneVessik/1.0.1/data", "in the way");
    std::string message = "Error, failed to open '" + world.targetDir() + "/data/greeting.txt' for writing.\n" +
                          "Cause: the folder '" + world.targetDir() + "/data' is missing or not a folder.\n";
    expectMessage(world.run(launcher), {"open", "", message.c_str(), 2});
}

TEST(LauncherMessages, WriteThatFails) {
    LauncherWorld world("message-write");
    world.stageApplication({{"big", std::string(256 * 1024, 'b')}});
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    // A file size limit of 64 KiB, with SIGXFSZ ignored, makes the write fail with EFBIG.
    talvir_test::ProcessOptions options = world.options(launcher);
    options.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\"", launcher};
    ProcessResult result = talvir_test::runProcess(options);
    expectMessage(result, {"write", "", nullptr, 2});
    // The cause names the file that could not be written (the program itself, where it is larger).
    EXPECT_EQ(e2e::writeFailureDifference(result.standardError,
                                          "Error, couldn't unpack file to target path. ([Error 27] File too large)\n",
                                          world.targetDir()),
              "");
}

TEST(LauncherMessages, ChildThatCannotBeStarted) {
    LauncherWorld world("message-launch");
    // The producer refuses such a main; a block from elsewhere can still hold one.
    std::string stream = pack_test::entryStream({{u"main", "neither a script nor a program\n"}});
    std::string launcher = world.buildAround("not-runnable", pack_test::wrapBlock(pack_test::compressFrame(stream)));
    ASSERT_FALSE(launcher.empty());
    ProcessResult result = world.run(launcher);
    std::string first = "Error, couldn't launch child ([Error 8] Exec format error)\n";
    expectMessage(result, {"launch", "", nullptr, 2});
    EXPECT_EQ(result.standardError.rfind(first + "Cause: '", 0), 0u) << result.describe();
    EXPECT_NE(result.standardError.find("/main' is neither a program for this machine nor a script that starts "
                                        "with #!.\n"),
              std::string::npos)
        << result.describe();
}

TEST(LauncherMessages, InternalLimitsAbortWithoutAMessage) {
    LauncherWorld world("message-limit");
    world.stageApplication({});
    // The literal text fits, with room for five more units; the product name does not.
    size_t literal = 4095 - (world.cacheDir().size() + 1) - 5;
    std::string longSpec = "{CACHE_DIR}/" + std::string(literal, 'd') + "{PRODUCT}";
    std::string launcher = world.build("launcher", {"--spec", longSpec});
    ASSERT_FALSE(launcher.empty());
    expectMessage(world.run(launcher), {"spec too long", "", "", -SIGABRT});
}

// Signals sent to the launcher while its program runs: it is the program.
class ConsoleSignals : public ::testing::Test {
protected:
    void SetUp() override {
        world_.stageApplication({});
        launcher_ = world_.build("launcher");
        ASSERT_FALSE(launcher_.empty());
    }

    // Starts the launcher with the child in mode, sends SIGTERM once the child
    // is ready, and returns how the launcher ended and the seconds it took.
    ProcessResult terminateWhileRunning(const std::string& mode, double* seconds, pid_t* childPid) {
        std::string ready = world_.scratch().file("ready-" + mode);
        talvir_test::ProcessOptions options = world_.options(launcher_, {}, mode);
        options.setEnvironment.push_back({"E2E_READY", ready});
        talvir_test::RunningProcess process(options);
        for (int i = 0; i < 200 && access(ready.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        *childPid = (pid_t)std::stol(talvir_test::readFile(ready));
        auto start = std::chrono::steady_clock::now();
        process.signalProcess(SIGTERM);
        ProcessResult result = process.wait();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result;
    }

    LauncherWorld world_{"signals"};
    std::string launcher_;
};

TEST_F(ConsoleSignals, ChildThatEndsInTimeGivesItsExitCode) {
    double seconds = 0;
    pid_t child = 0;
    ProcessResult result = terminateWhileRunning("term-exit:42", &seconds, &child);
    EXPECT_TRUE(result.exitedWith(42)) << result.describe();
}

}  // namespace

namespace {

// The record of a verified tree beside it: later starts trust it only while it
// is whole, made for this very block, and every file still matches.
TEST(LauncherIndex, ADamagedOrForeignIndexFallsBackToUnpacking) {
    LauncherWorld world("index");
    world.stageApplication(kApplicationFiles);
    std::string launcher = world.build("launcher");
    world.scratch().write("app/data/greeting.txt", "another block\n");
    std::string other = world.build("other");
    ASSERT_FALSE(launcher.empty());
    ASSERT_FALSE(other.empty());
    std::string index = world.targetDir() + "/.talvir-state/index";
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    std::string good = talvir_test::readFile(index);
    ASSERT_FALSE(good.empty()) << "a start that verified every entry keeps an index";
    std::map<std::string, std::string> expected = e2e::filesBelow(world.targetDir());

    struct Case {
        const char* name;
        std::string index;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"garbage", std::string(good.size(), '\x5a')},
        {"one bit flipped", [&] { std::string s = good; s[s.size() / 2] ^= 4; return s; }()},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        talvir_test::writeFile(index, c.index);
        talvir_test::writeFile(world.targetDir() + "/data/greeting.txt", "damaged\n");
        ProcessResult result = world.run(launcher, {}, "exit:4");
        EXPECT_TRUE(result.exitedWith(4)) << c.name << ": " << result.describe();
        EXPECT_EQ(e2e::filesBelow(world.targetDir()), expected) << c.name;
        // Written anew: the same records (what was seen of each file may differ).
        std::string again = talvir_test::readFile(index);
        EXPECT_EQ(again.size(), good.size()) << c.name << ": the index is written anew";
        EXPECT_EQ(again.substr(0, 48), good.substr(0, 48)) << c.name << ": the index is written anew";
    }
    // Another block's launcher with the same target finds an index that is not its own.
    ProcessResult foreign = world.run(other, {}, "exit:0");
    ASSERT_TRUE(foreign.exitedWith(0)) << foreign.describe();
    EXPECT_EQ(talvir_test::readFile(world.targetDir() + "/data/greeting.txt"), "another block\n");
    EXPECT_NE(talvir_test::readFile(index), good);
}

}  // namespace

namespace {

// A link inside the tree where the application has a folder is the user's
// own doing (the launcher makes none): it is neither followed nor removed,
// at any depth, whether it leads to a folder, a file or nowhere. The start
// stops with the open failure and names the link.
TEST(LinksInTheTree, AreNeitherFollowedNorRemoved) {
    struct Case {
        const char* link;  // relative to the target
        const char* leadsTo;  // relative to the scratch folder
    } cases[] = {
        {"bin", "elsewhere"},
        {"lib", "elsewhere"},
        {"lib/deep", "elsewhere"},
        {"lib/deep", "elsewhere/file"},
        {"lib", "nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.leadsTo);
        LauncherWorld world("tree-link");
        world.stageApplication({{"lib/deep/data.txt", "data\n"}});
        std::string launcher = world.build("launcher");
        ASSERT_FALSE(launcher.empty());
        ASSERT_TRUE(world.run(launcher).exitedWith(0));
        world.scratch().write("elsewhere/file", "the user's own\n");
        auto before = e2e::filesBelow(world.scratch().file("elsewhere"));
        std::string link = world.targetDir() + "/" + c.link;
        std::filesystem::remove_all(link);
        ASSERT_EQ(symlink(world.scratch().file(c.leadsTo).c_str(), link.c_str()), 0);
        // A missing file below it, so the start has to write there.
        unlink((world.targetDir() + "/bin/app").c_str());
        ProcessResult result = world.run(launcher);
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_EQ(result.standardOutput, "") << "the program ran";
        EXPECT_NE(result.standardError.find("Cause: '" + link + "' is a link where the application has a folder;"),
                  std::string::npos)
            << result.describe();
        struct stat status;
        EXPECT_EQ(lstat(link.c_str(), &status), 0);
        EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link was removed";
        EXPECT_EQ(e2e::filesBelow(world.scratch().file("elsewhere")), before) << "written through the link";
    }
}

}  // namespace
