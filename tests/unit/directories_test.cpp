// directories_test.cpp - creating the directories above a target file, and the list of known directories.
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "payload/extract.h"
#include "platform/text.h"
#include "support.h"

namespace {

class DirectoriesTest : public ::testing::Test {
protected:
    void SetUp() override { resetLauncherState(); }
    void TearDown() override { resetLauncherState(); }

    talvir_test::ScratchDir scratch = talvir_test::ScratchDir::ofCurrentTest("unit");

    static bool isKnown(const PathString& path) {
        for (int32_t i = 0; i < knownDirectoryCount; ++i) {
            if (knownDirectories[i] == nullptr) {
                ADD_FAILURE() << "null entry " << i;
                continue;
            }
            if (path == knownDirectories[i]) return true;
        }
        return false;
    }
};

TEST_F(DirectoriesTest, MissingParentsAreMadeDownToTheFile) {
    PathString file = scratch.below("a/b/c/file.txt");
    ensureParentDirectories(file.c_str());
    EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "a" / "b" / "c"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(isKnown(scratch.below("a")));
    EXPECT_TRUE(isKnown(scratch.below("a/b")));
    EXPECT_TRUE(isKnown(scratch.below("a/b/c")));
    // A second file beside it needs no new directory.
    int32_t count = knownDirectoryCount;
    ensureParentDirectories(scratch.below("a/b/c/other.txt").c_str());
    EXPECT_EQ(knownDirectoryCount, count);
}

// The target directory exists before any entry is written: a climb stops
// there, and the profile folder is never asked for.
TEST_F(DirectoriesTest, TheListIsSeededWithTheTargetDirectoryFirst) {
    ASSERT_EQ(knownDirectoryCount, 0);
    PathString directory = scratch.below("x");
    EXPECT_TRUE(createDirectoryOnce(directory.c_str()));
    ASSERT_EQ(knownDirectoryCount, 2);
    EXPECT_EQ(PathString(knownDirectories[0]), PathString(targetDirectory));
    EXPECT_EQ(PathString(knownDirectories[1]), directory);
}

TEST_F(DirectoriesTest, ARememberedDirectoryIsNotAskedForAgain) {
    PathString directory = scratch.below("remembered");
    EXPECT_TRUE(createDirectoryOnce(directory.c_str()));
    std::filesystem::remove(directory);
    // Found in the list, so the system is not asked and nothing is made.
    EXPECT_TRUE(createDirectoryOnce(directory.c_str()));
    EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(DirectoriesTest, AFileWhereADirectoryIsNeededCountsAsExistingAndIsRemembered) {
    writeFile(scratch.path() / "plain", "a file");
    PathString path = scratch.below("plain");
    EXPECT_TRUE(createDirectoryOnce(path.c_str()));
    EXPECT_TRUE(isKnown(path));
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(DirectoriesTest, AFailedCreationIsFalseAndNotRemembered) {
    PathString path = scratch.below("no-parent/x");
    createDirectoryOnce(scratch.below("seed").c_str());  // seeds the list
    int32_t count = knownDirectoryCount;
    EXPECT_FALSE(createDirectoryOnce(path.c_str()));
    EXPECT_EQ(knownDirectoryCount, count);
}

TEST_F(DirectoriesTest, PathsThatDifferInCaseAreTwoEntries) {
    EXPECT_TRUE(createDirectoryOnce(scratch.below("Case").c_str()));
    int32_t count = knownDirectoryCount;
    EXPECT_TRUE(createDirectoryOnce(scratch.below("case").c_str()));
    EXPECT_EQ(knownDirectoryCount, count + 1);
    EXPECT_TRUE(isKnown(scratch.below("Case")));
    EXPECT_TRUE(isKnown(scratch.below("case")));
}

TEST_F(DirectoriesTest, PastTheCapDirectoriesAreStillMadeButNotRemembered) {
    for (int i = 0; knownDirectoryCount < kKnownDirectoryCapacity; ++i) {
        ASSERT_TRUE(createDirectoryOnce(scratch.below("d" + std::to_string(i)).c_str()));
        ASSERT_LE(knownDirectoryCount, kKnownDirectoryCapacity);
    }
    PathString extra = scratch.below("extra");
    EXPECT_TRUE(createDirectoryOnce(extra.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(extra));
    EXPECT_EQ(knownDirectoryCount, kKnownDirectoryCapacity);
    EXPECT_FALSE(isKnown(extra));
    // Not in the list, so it is asked for again: made anew, or found existing.
    std::filesystem::remove(extra);
    EXPECT_TRUE(createDirectoryOnce(extra.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(extra));
    EXPECT_TRUE(createDirectoryOnce(extra.c_str()));
    EXPECT_EQ(knownDirectoryCount, kKnownDirectoryCapacity);
}

// With the list full, every one of its directories is still found (none is
// asked for again) and one that is not in it is still asked for; after the
// list is forgotten every one is asked for anew.
TEST_F(DirectoriesTest, EachOfManyRememberedDirectoriesIsFoundAndOnlyThose) {
    std::vector<PathString> made;
    for (int i = 0; knownDirectoryCount < kKnownDirectoryCapacity; ++i) {
        made.push_back(scratch.below("d" + std::to_string(i)));
        ASSERT_TRUE(createDirectoryOnce(made.back().c_str()));
    }
    for (const PathString& directory : made) std::filesystem::remove(directory);
    for (const PathString& directory : made) {
        EXPECT_TRUE(createDirectoryOnce(directory.c_str()));
        EXPECT_FALSE(std::filesystem::exists(directory)) << directory;
    }
    // Names close to remembered ones, longer or shorter, are other folders.
    for (const char* other : {"d1x", "d", "D1", "e1"}) {
        PathString path = scratch.below(other);
        ASSERT_TRUE(std::find(made.begin(), made.end(), path) == made.end());
        EXPECT_TRUE(createDirectoryOnce(path.c_str()));
        EXPECT_TRUE(std::filesystem::is_directory(path)) << path;
    }
    forgetKnownDirectories();
    EXPECT_EQ(knownDirectoryCount, 0);
    EXPECT_TRUE(createDirectoryOnce(made[7].c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(made[7]));
}

TEST_F(DirectoriesTest, ABareDriveIsTakenAsExistingWithoutAsking) {
    if (!kPlatformIsWindows) GTEST_SKIP() << "drives exist on Windows only";
    // A drive letter that Wine and Windows test machines do not have.
    const PathChar drive[] = {'Q', ':', 0};
    EXPECT_TRUE(createDirectoryOnce(drive));
    EXPECT_FALSE(isKnown(drive));
}

}  // namespace
