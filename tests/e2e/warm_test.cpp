// warm_test.cpp - later starts trust a file only while its metadata is what was recorded after its content was verified (Linux).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessResult;

namespace {

const std::map<std::string, std::string> kTreeFiles = {
    {"data/greeting.txt", "hello\n"},
    {"data/deep/a/b/c.txt", std::string(70000, 'x')},
    {"empty", ""},
    {"lib/zero-crc", pack_test::kZeroCrcBytes},
};

// Past the window in which a file's time stamps may still lag a change
// (2 s on a volume whose granularity is not known): files seen after it are
// recorded, files seen before it are checked by content again.
void waitPastRacyWindow() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// Writes bytes over the start of the file at path, then puts its access and
// modification times back: only its change time tells of the edit.
bool overwriteKeepingTimes(const std::string& path, const std::string& bytes) {
    struct stat before;
    if (stat(path.c_str(), &before) != 0) return false;
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!file.write(bytes.data(), (std::streamsize)bytes.size())) return false;
    }
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool haveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// A start under strace; returns the files of the tree (relative names) the
// launcher opened to read their content.
std::multiset<std::string> filesReadByStart(LauncherWorld& world, const std::string& launcher,
                                            ProcessResult* result) {
    std::string trace = world.scratch().file("trace");
    talvir_test::ProcessOptions options = world.options(launcher);
    options.argv.insert(options.argv.begin(), {"/usr/bin/strace", "-f", "-qq", "-e", "trace=openat", "-o", trace});
    *result = talvir_test::runProcess(options);
    std::multiset<std::string> files;
    std::ifstream lines(trace);
    std::string prefix = world.targetDir() + "/";
    for (std::string line; std::getline(lines, line);) {
        // The launcher reads what it checks without following a link; the
        // folders it stats in are opened as paths only.
        if (line.find("O_NOFOLLOW") == std::string::npos || line.find("O_PATH") != std::string::npos) continue;
        size_t at = line.find("\"" + prefix);
        if (at == std::string::npos) continue;
        size_t start = at + 1 + prefix.size();
        std::string name = line.substr(start, line.find('"', start) - start);
        if (name.rfind(".talvir-state", 0) == 0) continue;
        files.insert(name);
    }
    return files;
}

std::multiset<std::string> nonEmptyFiles() {
    std::multiset<std::string> names;
    for (const auto& [name, content] : kTreeFiles) {
        if (!content.empty()) names.insert(name);
    }
    names.insert("bin/app");
    return names;
}

class WarmStarts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveStrace()) GTEST_SKIP() << "no strace";
        world_.stageApplication(kTreeFiles);
    }
    std::string build(const std::vector<std::string>& options = {}) {
        std::string launcher = world_.build("launcher", options);
        EXPECT_FALSE(launcher.empty());
        return launcher;
    }
    std::multiset<std::string> start(const std::string& launcher) {
        ProcessResult result;
        std::multiset<std::string> read = filesReadByStart(world_, launcher, &result);
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        return read;
    }
    LauncherWorld world_{"warm"};
};

// Files just written are never recorded: the next start checks them by
// content, and records them once they are past the racy window. A file whose
// times lie within the window of the moment it was seen (here one stamped in
// the future) is checked by content at every start until they do not.
TEST_F(WarmStarts, ARacyRecordIsCheckedByContentOnceThenTrusted) {
    std::string launcher = build();
    start(launcher);
    EXPECT_EQ(start(launcher), nonEmptyFiles()) << "files just written are checked by content";
    waitPastRacyWindow();
    start(launcher);
    ASSERT_EQ(start(launcher), std::multiset<std::string>{}) << "recorded files are trusted by metadata";

    std::string path = world_.targetDir() + "/data/greeting.txt";
    auto setModified = [&](int secondsFromNow) {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec += secondsFromNow;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const std::multiset<std::string> greeting = {"data/greeting.txt"};
    setModified(3600);
    EXPECT_EQ(start(launcher), greeting) << "changed metadata: checked by content";
    EXPECT_EQ(start(launcher), greeting) << "a racy record: checked by content once more";
    setModified(-3600);
    waitPastRacyWindow();
    EXPECT_EQ(start(launcher), greeting) << "checked by content, and now recorded";
    EXPECT_EQ(start(launcher), std::multiset<std::string>{});
    EXPECT_EQ(talvir_test::readFile(path), "hello\n");
}

// A file edited in place with its size and modification time put back is
// still seen: its change time moved, and no user can set that.
TEST_F(WarmStarts, AFileEditedInPlaceWithItsTimesRestoredIsRepaired) {
    std::string launcher = build();
    start(launcher);
    waitPastRacyWindow();
    start(launcher);
    ASSERT_EQ(start(launcher), std::multiset<std::string>{});
    std::string path = world_.targetDir() + "/data/greeting.txt";
    ASSERT_TRUE(overwriteKeepingTimes(path, "HELLO\n"));
    EXPECT_EQ(start(launcher).count("data/greeting.txt"), 2u) << "checked by content and written anew";
    EXPECT_EQ(talvir_test::readFile(path), "hello\n") << "and it is repaired";
    // Its record is renewed once it is past the racy window, like any written file.
    waitPastRacyWindow();
    start(launcher);
    EXPECT_EQ(start(launcher), std::multiset<std::string>{});
}

// --check-content trusts no metadata: every start reads every file.
TEST_F(WarmStarts, CheckContentReadsEveryFileAtEveryStart) {
    std::string launcher = build({"--check-content"});
    start(launcher);
    waitPastRacyWindow();
    for (int run = 2; run <= 4; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        EXPECT_EQ(start(launcher), nonEmptyFiles());
    }
}

// count files of content below folders of perFolder each.
std::map<std::string, std::string> generatedFiles(int count, int perFolder, const std::string& content) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) files["d" + std::to_string(i / perFolder) + "/f" + std::to_string(i)] = content;
    return files;
}

// The inode of the tree's index, 0 when there is none: a renewed index is a new file.
ino_t indexInode(LauncherWorld& world) {
    struct stat status;
    return stat((world.targetDir() + "/.talvir-state/index").c_str(), &status) == 0 ? status.st_ino : 0;
}

// More entries than an index could once hold (65,536): the index is kept
// and a later start trusts it (decodes nothing, writes nothing).
TEST(WarmIndex, ATreeOfManyEntriesKeepsItsIndex) {
    LauncherWorld world("many");
    world.stageApplication(generatedFiles(66000, 1000, ""));
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    ASSERT_NE(indexInode(world), 0u) << "no index kept";
    // A file removed from the tree is put back from the block.
    std::string removed = world.targetDir() + "/d65/f65999";
    ASSERT_EQ(unlink(removed.c_str()), 0);
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    EXPECT_EQ(access(removed.c_str(), F_OK), 0);
    EXPECT_NE(indexInode(world), 0u);
    // Past the racy window every record is renewed with its file's
    // metadata once; the start after that trusts them all.
    waitPastRacyWindow();
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    ino_t recorded = indexInode(world);
    ASSERT_NE(recorded, 0u);
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    EXPECT_EQ(indexInode(world), recorded) << "the index was written anew";
}

// With every checker thread at work from the first record on, a warm start
// past the racy window trusts every record: it writes no new index, start
// after start. (Each checker once decided for itself whether metadata may be
// trusted, and one that asked while another was deciding checked its first
// file by content and renewed the index at every start.)
TEST(WarmIndex, AWarmStartOnEveryCheckerRenewsNothing) {
    LauncherWorld world("every-checker");
    world.stageApplication(generatedFiles(1200, 4, "x"));
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    waitPastRacyWindow();
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    ino_t recorded = indexInode(world);
    ASSERT_NE(recorded, 0u) << "no index kept";
    for (int run = 3; run <= 40; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        ASSERT_TRUE(world.run(launcher).exitedWith(0));
        EXPECT_EQ(indexInode(world), recorded) << "the index was written anew";
    }
}

// A checker's run of records goes on from one small folder into the next:
// a file edited in place with its times put back is repaired wherever its
// record lies, at a run's start, inside one or at its end. One file at a
// time, each of the tree's: one file seen changed is enough for a start to
// put every file in place.
TEST(WarmIndex, AFileEditedInAnyOfManySmallFoldersIsRepaired) {
    LauncherWorld world("small-folders");
    std::map<std::string, std::string> files;
    for (int i = 0; i < 240; ++i) {
        files["d" + std::to_string(i / 3) + "/f" + std::to_string(i % 3)] = "file " + std::to_string(i) + "\n";
    }
    world.stageApplication(files);
    std::string launcher = world.build("launcher");
    ASSERT_FALSE(launcher.empty());
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    waitPastRacyWindow();
    ASSERT_TRUE(world.run(launcher).exitedWith(0));
    for (const auto& [name, content] : files) {
        std::string path = world.targetDir() + "/" + name;
        ASSERT_TRUE(overwriteKeepingTimes(path, "F")) << name;
        ASSERT_TRUE(world.run(launcher).exitedWith(0));
        EXPECT_EQ(talvir_test::readFile(path), content) << name << " was not repaired";
    }
}

// A first start killed at any point leaves nothing a later start trusts
// that is not the entry's: the next start puts every file in place.
TEST(WarmIndex, AnInterruptedFirstStartLeavesNoRecordThatTrustsAHalfWrittenFile) {
    LauncherWorld world("interrupted");
    std::string big(24 << 20, '\0');
    uint32_t state = 12345;
    for (char& c : big) c = (char)((state = state * 1103515245u + 12345u) >> 24);
    std::map<std::string, std::string> files = kTreeFiles;
    files["data/big.bin"] = big;
    world.stageApplication(files);
    std::string launcher = world.build("launcher", {"--level", "1"});
    ASSERT_FALSE(launcher.empty());
    for (int delay : {2, 10, 40, 120}) {
        SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
        std::filesystem::remove_all(world.targetDir());
        {
            talvir_test::RunningProcess process(world.options(launcher));
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            process.signalProcess(SIGKILL);
            process.wait();
        }
        // An index is written only once every file is in place, and a file
        // appears under its name only whole.
        if (access((world.targetDir() + "/.talvir-state/index").c_str(), F_OK) == 0) {
            EXPECT_TRUE(e2e::payloadBelow(world.targetDir())["data/big.bin"] == big) << "an index beside a part";
        }
        for (const auto& [name, content] : e2e::payloadBelow(world.targetDir())) {
            if (name.find(".talvir-") != std::string::npos) continue;  // a temporary, never in place
            auto expected = files.find(name);
            if (expected != files.end()) EXPECT_TRUE(content == expected->second) << name << " is in place in part";
        }
        ProcessResult again = world.run(launcher, {}, "exit:0");
        ASSERT_TRUE(again.exitedWith(0)) << again.describe();
        std::map<std::string, std::string> tree = e2e::payloadBelow(world.targetDir());
        EXPECT_EQ(tree["data/big.bin"].size(), big.size());
        EXPECT_TRUE(tree["data/big.bin"] == big);
        EXPECT_EQ(tree["data/greeting.txt"], "hello\n");
        EXPECT_EQ(tree["data/deep/a/b/c.txt"], kTreeFiles.at("data/deep/a/b/c.txt"));
    }
}

}  // namespace
