// main_sequence_test.cpp - whole runs of the main sequence over damaged blocks, in death-test children.
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "support.h"
#include "test_block.h"

namespace {

namespace fs = std::filesystem;

bool abnormalEnd(int status) {
    return !::testing::ExitedWithCode(0)(status) && !::testing::ExitedWithCode(2)(status);
}

class MainSequenceTest : public ::testing::Test {
protected:
    talvir_test::ScratchDir scratch = talvir_test::ScratchDir::ofCurrentTest("unit");

    // The spec of these runs is a plain directory of the scratch directory.
    std::string targetSpec(const std::string& name) const { return utf8Text(scratch.text()) + "/" + name; }

    // In a death test's child: the whole launcher over a fixture.
    [[noreturn]] void runLauncher(const char* fixture, const std::string& target) {
        setBuildSpec(targetSpec(target).c_str());
        installAttachedData(fixture);
        exit(launcherMain());
    }

    // Every file below the scratch directory that holds the bad entry's data.
    std::vector<std::string> filesOfBadEntries() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.path())) {
            if (entry.is_regular_file() && readFile(entry.path()) == "must never be written\n") {
                found.push_back(entry.path().u8string());
            }
        }
        return found;
    }
};

TEST_F(MainSequenceTest, BadNamesAndDamagedBlocksEndWithTheDecodeMessageBeforeTheirEntryIsWritten) {
    const char* const fixtures[] = {
        "name-with-dotdot.qev",  "name-leading-separator.qev", "name-with-drive.qev",
        "name-with-slash.qev",   "name-empty-component.qev",   "name-1024-units-no-terminator.qev",
        "truncated-in-name.qev", "truncated-in-data.qev",      "name-reserved-prefix.qev",
    };
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        EXPECT_EXIT(
            {
                keepOnlyStandardOutput();
                runLauncher(fixture, fixture);
            },
            ::testing::ExitedWithCode(2), kDecodeErrorPattern);
    }
    for (const char* fixture : fixtures) {
        // The good first entry was written before the bad one was met.
        EXPECT_EQ(readFile(scratch.path() / fixture / "a.txt"), "written before the damage\n") << fixture;
    }
    EXPECT_EQ(filesOfBadEntries(), std::vector<std::string>());
}

TEST_F(MainSequenceTest, RefusedFramesEndWithTheDecodeMessageBeforeAnythingIsWritten) {
    for (const char* fixture : {"window-2-27-plus-step.qev", "wrong-frame-magic.qev", "reserved-block-type.qev"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EXIT(
            {
                keepOnlyStandardOutput();
                runLauncher(fixture, "target");
            },
            ::testing::ExitedWithCode(2), kDecodeErrorPattern);
    }
    // The target folder is made (and locked) before decoding; it holds
    // nothing but the launcher's own state.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch.path() / "target")) {
        names.push_back(entry.path().filename().u8string());
    }
    EXPECT_EQ(names, std::vector<std::string>{".talvir-state"});
}

// Every entry's data must give its stored checksum: a damaged file is never
// put in place, and nothing of it is left behind.
TEST_F(MainSequenceTest, DataThatDoesNotGiveItsChecksumIsADamagedBlock) {
    for (const char* fixture : {"data-checksum-mismatch.qev", "stored-checksum-zero.qev"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EXIT(
            {
                keepOnlyStandardOutput();
                runLauncher(fixture, fixture);
            },
            ::testing::ExitedWithCode(2), kDecodeErrorPattern);
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(scratch.path() / fixture)) {
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), scratch.path() / fixture).generic_u8string());
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> expected = {".talvir-state/in-use", ".talvir-state/lock"};
        if (std::string(fixture) == "data-checksum-mismatch.qev") expected.push_back("first.txt");
        EXPECT_EQ(names, expected);
    }
}

TEST_F(MainSequenceTest, ABlockWithoutItsHeaderStopsBeforeDecoding) {
    EXPECT_EXIT(
        {
            keepOnlyStandardOutput();
            runLauncher("bad-header.qev", "target");
        },
        ::testing::ExitedWithCode(2), kHeaderErrorPattern);
    EXPECT_EXIT(
        {
            keepOnlyStandardOutput();
            setBuildSpec(targetSpec("target").c_str());
            installAttachedData("end-marker-only.qev");
            testAttachedDataLength = 2;
            exit(launcherMain());
        },
        ::testing::ExitedWithCode(2), kHeaderErrorPattern);
    EXPECT_FALSE(fs::exists(scratch.path() / "target"));
}

TEST_F(MainSequenceTest, ASpecThatFailsToExpandPrintsTheTemplateAndEndsAbnormally) {
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            setBuildSpec("{NOPE}/x");
            installAttachedData("end-marker-only.qev");
            launcherMain();
        },
        abnormalEnd, "^Error, couldn't runtime expand spec '\\{NOPE\\}.x'\\.\\s*$");
}

TEST_F(MainSequenceTest, ATargetDirectoryWhoseAbsoluteFormIsTooLongEndsAbnormally) {
    // 4094 units expand; made absolute against the current directory they
    // need more than 4095.
    std::string relative = "rel/" + std::string(kWidePathCapacity - 2 - 4, 'x');
    EXPECT_EXIT(
        {
            setBuildSpec(relative.c_str());
            installAttachedData("end-marker-only.qev");
            launcherMain();
        },
        abnormalEnd, "");
}

TEST_F(MainSequenceTest, RunScopedValuesAreTheRunsOwnAndAFailedStartIsReported) {
    // The spec names the target after {RANDOM} and {PID}; the inherited values
    // must not be taken over. The inherited random text has the length and the
    // alphabet of a real one, so a taken-over value would show in the name.
    // The first entry is no program, so the start fails.
    const std::string inheritedRandom = "inheritedAB";
    setVariable("TALVIR_ONEFILE_RANDOM", inheritedRandom.c_str());
    setVariable("TALVIR_ONEFILE_PARENT", "999999999");
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            setBuildSpec(targetSpec("{RANDOM}-{PID}").c_str());
            installAttachedData("duplicate-name.qev");
            exit(launcherMain());
        },
        ::testing::ExitedWithCode(2), "^Error, couldn't launch child \\(\\[Error .+\\] .+\\)\\s*$");
    setVariable("TALVIR_ONEFILE_RANDOM", nullptr);
    setVariable("TALVIR_ONEFILE_PARENT", nullptr);

    std::vector<std::string> targets;
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch.path())) {
        if (entry.is_directory()) targets.push_back(entry.path().filename().u8string());
    }
    ASSERT_EQ(targets.size(), 1u) << ::testing::PrintToString(targets);
    const std::string& name = targets[0];
    ASSERT_EQ(name.size() > 12 ? name[11] : ' ', '-') << name;
    const std::string random = name.substr(0, 11);
    EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << name;
    EXPECT_NE(random, inheritedRandom) << name;
    EXPECT_NE(name.substr(12), "999999999") << name;
    EXPECT_EQ(name.substr(12).find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(readFile(scratch.path() / name / "same.txt"), "second, longer content\n");
}

}  // namespace
