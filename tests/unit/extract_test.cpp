// extract_test.cpp - writing the entries of real blocks below a target directory, and skipping those in place.
#include <chrono>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "payload/entry_worker.h"
#include "payload/extract.h"
#include "support.h"
#include "test_block.h"

namespace {

namespace fs = std::filesystem;

std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = (char)(i % 251);
    return bytes;
}

class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override { resetLauncherState(); }
    void TearDown() override { resetLauncherState(); }

    talvir_test::ScratchDir scratch = talvir_test::ScratchDir::ofCurrentTest("unit");

    PathString target(const std::string& below = "target") const { return scratch.below(below); }
    fs::path file(const std::string& name) const { return fs::path(target() + kPathSeparator + nativePath(name)); }

    // One start of the launcher over the fixture, as far as extraction goes.
    void extract(const char* fixture, const std::string& below = "target") {
        resetLauncherState();
        PathString directory = target(below);
        for (size_t i = 0; i <= directory.size(); ++i) targetDirectory[i] = directory.c_str()[i];
        unpackFixture(fixture);
    }

    // Moves every modification time back by two days, so a rewrite shows.
    void ageFiles(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            fs::last_write_time(file(name), fs::last_write_time(file(name)) - std::chrono::hours(48));
        }
    }
};

const std::vector<std::string> kSeveralEntries = {"app.bin", "empty.txt", "data/pattern-70000.bin",
                                                  "data/sub/deep/leaf.txt", "tools/script.sh"};

TEST_F(ExtractTest, TheFirstStartWritesEveryEntry) {
    extract("several-entries.qev");
    EXPECT_EQ(readFile(file("app.bin")), std::string("\x7f" "ELF-not-really") + pattern(300));
    EXPECT_TRUE(fs::is_regular_file(file("empty.txt")));
    EXPECT_EQ(fs::file_size(file("empty.txt")), 0u);
    // 32768 + 32768 + 4464: a chunk out of place would show in the pattern.
    EXPECT_EQ(readFile(file("data/pattern-70000.bin")), pattern(70000));
    EXPECT_EQ(readFile(file("data/sub/deep/leaf.txt")), "leaf\n");
    EXPECT_EQ(readFile(file("tools/script.sh")), "#!/bin/sh\necho script\n");
    EXPECT_EQ(PathString(childExecutablePath), file("app.bin").native());
}

TEST_F(ExtractTest, ALaterStartSkipsFilesInPlaceAndStillReadsTheirData) {
    extract("several-entries.qev");
    ageFiles(kSeveralEntries);
    std::vector<fs::file_time_type> aged;
    for (const std::string& name : kSeveralEntries) aged.push_back(fs::last_write_time(file(name)));

    extract("several-entries.qev");
    // Nothing is written again; an empty entry is in place as an empty file.
    for (size_t i = 0; i < kSeveralEntries.size(); ++i) {
        EXPECT_EQ(fs::last_write_time(file(kSeveralEntries[i])), aged[i]) << kSeveralEntries[i];
    }
    // The first entry is the child's program also when it was skipped.
    EXPECT_EQ(PathString(childExecutablePath), file("app.bin").native());
}

TEST_F(ExtractTest, DamagedFilesAreWrittenAgain) {
    extract("several-entries.qev");
    std::string damaged = pattern(70000);
    damaged[40000] ^= 0x55;
    writeFile(file("data/pattern-70000.bin"), damaged);
    writeFile(file("data/sub/deep/leaf.txt"), "");
    fs::remove(file("tools/script.sh"));
    extract("several-entries.qev");
    EXPECT_EQ(readFile(file("data/pattern-70000.bin")), pattern(70000));
    EXPECT_EQ(readFile(file("data/sub/deep/leaf.txt")), "leaf\n");
    EXPECT_EQ(readFile(file("tools/script.sh")), "#!/bin/sh\necho script\n");
}

// A warm start whose first batch waits on the disk has more checkers join
// it while it is under way (here every batch: the wait allowed is none). A
// file changed in any folder, whichever checker meets it, is written again;
// the others stay in place.
TEST_F(ExtractTest, CheckersThatJoinABatchUnderWayCheckTheirShare) {
    // With an identity the tree's index is kept and read.
    struct Restore {
        int64_t joinAfter = checkersJoinAfterMicroseconds;
        ~Restore() {
            checkersJoinAfterMicroseconds = joinAfter;
            testBlockIdentity[0] = 0;
        }
    } restore;
    checkersJoinAfterMicroseconds = 0;
    testBlockIdentity[0] = 0x5a;
    auto name = [](int folder, int index) {
        char text[32];
        snprintf(text, sizeof text, "d%02d/f%02d.txt", folder, index);
        return std::string(text);
    };
    auto content = [](int folder, int index) { return "file " + std::to_string(folder) + " " + std::to_string(index) + "\n"; };
    // The first start writes the tree; each later one checks it on several
    // checkers, with more joining the first batch.
    extract("many-folders.qev");
    auto untouched = [&]() {
        std::vector<fs::file_time_type> times;
        for (int folder = 1; folder < 64; folder += 2) times.push_back(fs::last_write_time(file(name(folder, 9))));
        return times;
    };
    std::vector<fs::file_time_type> written = untouched();
    for (const auto& [folder, index] : std::vector<std::pair<int, int>>{{0, 0}, {32, 17}, {62, 31}}) {
        SCOPED_TRACE(name(folder, index));
        auto before = fs::last_write_time(file(name(folder, index)));
        std::string changed = content(folder, index);
        changed[0] = 'F';
        writeFile(file(name(folder, index)), changed);
        fs::last_write_time(file(name(folder, index)), before);
        extract("many-folders.qev");
        EXPECT_EQ(readFile(file(name(folder, index))), content(folder, index));
        EXPECT_EQ(untouched(), written) << "a file in place was written again";
    }
    extract("many-folders.qev");
    for (int folder = 0; folder < 64; folder += 9) EXPECT_EQ(readFile(file(name(folder, 5))), content(folder, 5));
    EXPECT_EQ(PathString(childExecutablePath), file("app.bin").native());
}

// A worker kept between unpackings takes each new one's entries afresh: a
// second tree is written whole, and a third start finds the first tree in
// place except for the file damaged since.
TEST_F(ExtractTest, AKeptWorkerServesOneUnpackingAfterAnother) {
    entryWorkerKept = true;
    auto expectTree = [&](const std::string& below) {
        fs::path root(target(below));
        EXPECT_EQ(readFile(root / "app.bin"), std::string("\x7f" "ELF-not-really") + pattern(300));
        EXPECT_EQ(readFile(root / "data" / "pattern-70000.bin"), pattern(70000));
        EXPECT_EQ(readFile(root / "tools" / "script.sh"), "#!/bin/sh\necho script\n");
    };
    for (const char* below : {"first", "second", "first"}) {
        SCOPED_TRACE(below);
        extract("several-entries.qev", below);
        expectTree(below);
        writeFile(fs::path(target("first")) / "data" / "pattern-70000.bin", "damaged");
    }
    // A last unpacking lets the kept thread end, so no later test inherits it.
    entryWorkerKept = false;
    extract("several-entries.qev", "first");
    expectTree("first");
}

TEST_F(ExtractTest, WhereANameOccursTwiceTheLaterEntryWins) {
    extract("duplicate-name.qev");
    EXPECT_EQ(readFile(file("same.txt")), "second, longer content\n");
}

TEST_F(ExtractTest, NonAsciiNamesBecomeTheTargetsOwnFileNames) {
    extract("non-ascii-names.qev");
    EXPECT_EQ(readFile(file("donn\xC3\xA9" "es/\xC3\xA9t\xC3\xA9.txt")), "accents\n");
    EXPECT_EQ(readFile(file("emoji-\xF0\x9F\x98\x80.txt")), "surrogate pair\n");
}

TEST_F(ExtractTest, TheLongestNameIsWrittenWhole) {
    extract("name-1023-units.qev");
    std::string name = std::string(203, 'a') + "/" + std::string(203, 'b') + "/" + std::string(203, 'c') + "/" +
                       std::string(203, 'd') + "/" + std::string(207, 'e');
    EXPECT_EQ(readFile(file(name)), "longest name\n");
}

TEST_F(ExtractTest, FieldsReadAcrossDecoderCallsAreWhole) {
    // The checksum of "b" is read partly from one decoder call, partly from the next.
    extract("span-boundary.qev");
    EXPECT_EQ(readFile(file("a")), std::string(131043, 'x'));
    EXPECT_EQ(readFile(file("b")), "tail");
    ageFiles({"a", "b"});
    fs::file_time_type aged = fs::last_write_time(file("b"));
    extract("span-boundary.qev");
    EXPECT_EQ(fs::last_write_time(file("b")), aged) << "the checksum read across the boundary did not match";
}

TEST_F(ExtractTest, BytesAfterTheEndMarkerAreNotAnError) {
    extract("content-after-end-marker.qev");
    EXPECT_EQ(readFile(file("kept.txt")), "kept\n");
    extract("end-marker-only.qev");
    EXPECT_EQ(childExecutablePath[0], 0);
}

TEST_F(ExtractTest, AStreamThatEndsEarlyIsADecodeErrorAndEarlierFilesStay) {
    const char* const fixtures[] = {"truncated-in-name.qev",     "truncated-in-size.qev",
                                    "truncated-in-checksum.qev", "truncated-in-data.qev",
                                    "truncated-in-data-no-trailer.qev", "entry-size-beyond-stream.qev"};
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        EXPECT_EXIT(
            {
                keepOnlyStandardOutput();
                extract(fixture, fixture);
            },
            ::testing::ExitedWithCode(2), kDecodeErrorPattern);
    }
    for (const char* fixture : fixtures) {
        EXPECT_EQ(readFile(fs::path(target(fixture) + kPathSeparator + PATH_TEXT("a.txt"))),
                  "written before the damage\n")
            << fixture;
    }
}

TEST_F(ExtractTest, RefusedFramesAreDecodeErrors) {
    for (const char* fixture : {"wrong-frame-magic.qev", "reserved-block-type.qev", "frame-cut-short.qev",
                                "window-2-27-plus-step.qev"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EXIT(
            {
                keepOnlyStandardOutput();
                extract(fixture);
            },
            ::testing::ExitedWithCode(2), kDecodeErrorPattern);
    }
}

TEST_F(ExtractTest, AFileWhereADirectoryIsNeededStopsWithTheOpenFailure) {
    fs::create_directories(fs::path(target()));
    writeFile(file("data"), "a file, not a directory");
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            extract("several-entries.qev");
        },
        ::testing::ExitedWithCode(2),
        // POSIX names the folder at fault on a line of its own.
        kPlatformIsWindows ? "^Error, failed to open '.*pattern-70000\\.bin' for writing\\.\\s*$"
                           : "^Error, failed to open '.*pattern-70000\\.bin' for writing\\.\n"
                             "Cause: the folder '[^']*/data' is missing or not a folder\\.\\s*$");
    EXPECT_TRUE(fs::is_regular_file(file("app.bin")));
}

TEST_F(ExtractTest, ADirectoryStandingAtTheTargetPathIsTheOpenFailure) {
    // The target cannot be written at that name: the open failure, naming the
    // path, whatever step of writing meets it.
    fs::create_directories(file("data/sub/deep/leaf.txt"));
    EXPECT_EXIT(
        {
            keepOnlyStandardError();
            extract("several-entries.qev");
        },
        ::testing::ExitedWithCode(2), "^Error, failed to open '.*leaf\\.txt' for writing\\.\\s*$");
}

TEST_F(ExtractTest, ATargetPathThatDoesNotFitEndsTheProcess) {
    // The directory and its separator take 4091 units; "app.bin" and the
    // terminator need 8 more.
    std::string deep(kWidePathCapacity - 1 - scratch.text().size() - 1 - 5, 'x');
    ASSERT_EQ(target(deep).size(), kWidePathCapacity - 1 - 5);
    EXPECT_DEATH(extract("several-entries.qev", deep), "");
}

}  // namespace
