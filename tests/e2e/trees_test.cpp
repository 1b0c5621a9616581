// trees_test.cpp - one tree per payload, and old trees of a product removed once no program uses them (Linux).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
        world_.scratch().write("app/bin/app", kProgram);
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

    ProcessResult run(const std::string& launcher) { return world_.run(launcher); }

    // As settle, for a number of folders.
    size_t settleToCount(const std::string& dir, size_t count) {
        for (int i = 0; i < 2000 && folders(dir).size() != count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return folders(dir).size();
    }

    // The folder of the product's tree of this version ("" when there is none).
    std::string treeOf(const std::string& version) const {
        for (const std::string& name : folders(productDir())) {
            if (name.rfind(version + "-", 0) == 0) return name;
        }
        return "";
    }

    // Old trees go in a helper once the program has started: waits (20 s at
    // most) until dir holds exactly these folders, and gives what it holds.
    std::vector<std::string> settle(const std::string& dir, const std::vector<std::string>& expected) {
        std::vector<std::string> now = folders(dir);
        for (int i = 0; i < 2000 && now != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = folders(dir);
        }
        return now;
    }

    LauncherWorld world_{"trees"};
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
    std::string two = build("two", "2", "version two\n");
    ASSERT_FALSE(one.empty() || two.empty());

    std::string ready = world_.scratch().file("ready");
    std::string go = world_.scratch().file("go");
    talvir_test::ProcessOptions options = world_.options(one);
    options.setEnvironment.push_back({"E2E_READY", ready});
    options.setEnvironment.push_back({"E2E_GO", go});
    talvir_test::RunningProcess running(options);
    for (int i = 0; i < 500 && access(ready.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "version one never started";
    std::vector<std::string> both = folders(productDir());
    ProcessResult second = run(two);
    ASSERT_TRUE(second.exitedWith(0)) << second.describe();
    EXPECT_EQ(folders(productDir()).size(), 2u) << "the tree of the running program stays";

    // Version one goes on reading its own, whole tree.
    talvir_test::writeFile(go, "");
    ProcessResult first = running.wait();
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_NE(first.standardOutput.find("version one"), std::string::npos) << first.describe();

    // Once it has ended, the next start of version two removes its tree.
    ProcessResult again = run(two);
    ASSERT_TRUE(again.exitedWith(0)) << again.describe();
    std::vector<std::string> left = settle(productDir(), {treeOf("2")});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("2-", 0), 0u) << left[0];
}

TEST_F(Trees, NothingButOldTreesOfTheProductIsEverRemoved) {
    const std::string spec = "{CACHE_DIR}/apps/{PRODUCT}-{VERSION}";
    std::string old = build("old", "1", "old\n", {"--spec", spec});
    std::string other = build("other", "1", "other\n", {"--spec", spec, "--product", "Another Product"});
    std::string current = build("current", "2", "new\n", {"--spec", spec});
    ASSERT_FALSE(old.empty() || other.empty() || current.empty());
    ASSERT_TRUE(run(old).exitedWith(0));
    ASSERT_TRUE(run(other).exitedWith(0));
    const std::string apps = world_.cacheDir() + "/apps";
    // A folder of the user's beside the trees, and a link inside the old tree to another.
    world_.scratch().write("cache/apps/mine/notes.txt", "keep me\n");
    world_.scratch().write("precious/data.txt", "precious\n");
    // The link stands where the launcher wrote a file.
    ASSERT_EQ(unlink((apps + "/Vessik Trees-1/data/version.txt").c_str()), 0);
    ASSERT_EQ(symlink(world_.scratch().file("precious").c_str(), (apps + "/Vessik Trees-1/data/version.txt").c_str()),
              0);

    ASSERT_TRUE(run(current).exitedWith(0));
    EXPECT_EQ(settle(apps, {"Another Product-1", "Vessik Trees-2", "mine"}),
              (std::vector<std::string>{"Another Product-1", "Vessik Trees-2", "mine"}));
    EXPECT_EQ(talvir_test::readFile(apps + "/mine/notes.txt"), "keep me\n");
    EXPECT_EQ(talvir_test::readFile(world_.scratch().file("precious/data.txt")), "precious\n");
}

TEST_F(Trees, ARunScopedTemplateLeavesOnlyTreesInUse) {
    std::string launcher = build("per-run", "1", "per run\n", {"--spec", "{CACHE_DIR}/{PRODUCT}/run-{PID}"});
    ASSERT_FALSE(launcher.empty());
    for (int i = 0; i < 20; ++i) {
        ProcessResult result = run(launcher);
        ASSERT_TRUE(result.exitedWith(0)) << i << ": " << result.describe();
    }
    // Each start removed the trees of the starts before it, which had ended.
    EXPECT_EQ(settleToCount(productDir(), 1), 1u);
}

}  // namespace
