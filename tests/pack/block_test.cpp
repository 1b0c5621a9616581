// block_test.cpp - the blocks talvir-pack writes: layout, entry order, window, determinism, round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "format/block.h"
#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::ScratchDir;

namespace {

// Runs talvir-pack's block command on trees made in scratch folders and judges the bytes it
// writes. packTree is the shared step: it packs one tree and returns the block, which the tests
// then take apart with parseLayout or decodeEntries or compare whole with another block. Other
// tests hand the written file back to the extract and list commands, or call runPack themselves
// where a failure or the summary text is what matters. Each test works in its own ScratchDir, so
// names such as app.qev can repeat between tests.
std::string packTree(const ScratchDir& dir, const std::string& input, const std::string& main,
                     const std::string& output, std::vector<std::string> extra = {}) {
    // Input and output become paths in the scratch folder, while main goes through as given,
    // because it names a file inside the input tree.
    std::vector<std::string> arguments = {"block", "--input", dir.file(input), "--main", main, "--output",
                                          dir.file(output)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ProcessResult result = runPack(arguments);
    // The function returns a value, so an ASSERT, which returns void on failure, would not compile
    // here. A failed pack is recorded and the caller goes on with whatever the output file holds.
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    return readFile(dir.file(output));
}

TEST(BlockLayout, HeaderFrameFlagsPaddingAndLengthField) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    std::string block = packTree(dir, "app", "bin/tool", "app.qev");
    BlockLayout layout = parseLayout(block);

    // No content size, no single segment, no checksum, no dictionary id.
    EXPECT_EQ(layout.frameHeaderDescriptor, 0x00);
    // The frame follows three leading bytes, so alignment is counted from the block's start. A
    // frame of 100 bytes ends at 103, one zero byte brings that to 104, and the length field takes
    // the last 8 bytes, 112 in all.
    EXPECT_EQ(layout.padding, attachedDataPadding(3 + layout.frameSize));
    EXPECT_EQ((3 + layout.frameSize + layout.padding) % 8, 0u);
    EXPECT_EQ(block.size(), 3 + layout.frameSize + layout.padding + 8) << "nothing may follow the length field";
    // The length field counts everything before it but not its own 8 bytes.
    EXPECT_EQ(layout.lengthField, 3 + layout.frameSize + layout.padding);
    for (uint64_t i = 0; i < layout.padding; ++i) EXPECT_EQ(block[3 + layout.frameSize + i], '\0');
}

TEST(BlockLayout, EntriesMainFirstThenSortedWithCorrectChecksums) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    std::vector<RawEntry> entries = decodeEntries(packTree(dir, "app", "bin/tool", "app.qev"));

    std::vector<std::u16string> names;
    for (const RawEntry& entry : entries) names.push_back(entry.name);
    std::vector<std::u16string> expected = {
        u"bin\\tool",          u"README",          u"lib\\deep\\er\\data.bin", u"lib\\empty",
        u"lib\\readme-link",   u"lib\\zero-crc",   u"share\\gr\u00fc\u00dfe\\\u20ac.txt",
    };
    // bin\tool leads because it is the main program; by plain order README would, as R (0x52)
    // sorts before b (0x62). The names use backslashes although the tree was packed from Linux
    // paths.
    EXPECT_EQ(names, expected);

    for (const RawEntry& entry : entries) {
        SCOPED_TRACE(std::string(entry.name.begin(), entry.name.end()));
        EXPECT_EQ(*entry.size, entry.data.size());
        EXPECT_EQ(*entry.checksum, storedChecksumFromCrc(crc32Of(entry.data)));
        // Zero does not occur as a stored checksum: a CRC that comes out as 0 is stored as 1, as
        // the two entries below show.
        EXPECT_NE(*entry.checksum, 0u);
    }
    auto find = [&](const std::u16string& name) {
        return *std::find_if(entries.begin(), entries.end(), [&](const RawEntry& e) { return e.name == name; });
    };
    EXPECT_EQ(find(u"lib\\zero-crc").data, kZeroCrcBytes);
    // Checks the fixture itself: if these bytes had another CRC, the next line would no longer
    // test the change from 0 to 1. The empty file reaches the same case by itself, since the CRC
    // of no bytes is 0.
    EXPECT_EQ(crc32Of(kZeroCrcBytes), 0u);
    EXPECT_EQ(*find(u"lib\\zero-crc").checksum, 1u);
    EXPECT_EQ(*find(u"lib\\empty").checksum, 1u);
    EXPECT_EQ(find(u"lib\\readme-link").data, std::string(5000, 'r')) << "symbolic links are followed";
}

TEST(BlockLayout, SortOrderIsByUtf16Units) {
    // By code point U+FF21 comes before U+1F600; by UTF-16 units (FF21 against D83D DE00) after it.
    ScratchDir dir("pack");
    dir.write("t/main", "#!m");
    dir.write("t/\xef\xbc\xa1", "fullwidth A, U+FF21");
    dir.write("t/\xf0\x9f\x98\x80", "emoji, U+1F600 = D83D DE00");
    dir.write("t/Z", "Z");
    dir.write("t/a", "a");
    std::vector<RawEntry> entries = decodeEntries(packTree(dir, "t", "main", "t.qev"));
    std::vector<std::u16string> names;
    for (const RawEntry& entry : entries) names.push_back(entry.name);
    // The first units decide: Z is 5A, a is 61, the emoji starts with D83D and the fullwidth
    // letter is FF21. Sorting the UTF-8 names byte by byte would swap the last two, since EF comes
    // before F0.
    std::vector<std::u16string> expected = {u"main", u"Z", u"a", u"\U0001F600", u"\uFF21"};
    EXPECT_EQ(names, expected);
}

// One file size and the base-2 logarithm of the window expected for it, so 10 stands for 1024
// bytes.
struct WindowCase {
    const char* label;
    uint64_t fileSize;
    unsigned windowLog;
};

// GoogleTest finds this overload by the argument's type and prints the label in failures, where it
// would otherwise dump the struct's raw bytes.
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.label; }

class WindowChoice : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowChoice, SmallestWindowThatHoldsTheStreamWithinLimits) {
    const WindowCase& param = GetParam();
    ScratchDir dir("pack");
    // This name and content are part of the 40 bytes of overhead worked out below; changing either
    // moves the cases that sit exactly on a window boundary.
    dir.write("t/m", "#!");
    // Sparse, so that even the largest case costs no disk.
    int fd = open(dir.file("t/big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(param.fileSize)), 0);
    close(fd);
    std::string block = packTree(dir, "t", "m", "t.qev", {"--level", "1"});
    // Window descriptor: exponent (log - 10) in the high five bits, mantissa 0.
    EXPECT_EQ(parseLayout(block).windowDescriptor, (param.windowLog - 10) << 3);
}

// The stream adds 2*(1+1) + 12 + 2 (entry "m", "#!") + 2*(3+1) + 12 (entry "big") + 2 = 40 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, WindowChoice,
                         ::testing::Values(WindowCase{"tiny", 0, 10}, WindowCase{"exactly1KiB", 1024 - 40, 10},
                                           WindowCase{"justOver1KiB", 1024 - 39, 11},
                                           WindowCase{"oneMiB", (1u << 20) - 40, 20},
                                           WindowCase{"over128MiB", (uint64_t{1} << 27) + 1, 27}),
                         [](const auto& info) { return std::string(info.param.label); });

// Enough data for several compression jobs, so that a single-threaded
// compressor (which gives other bytes) would show.
void makeLargerTree(const ScratchDir& dir, const std::string& root) {
    std::string text;
    // The fixed seed and the wrapping 32-bit arithmetic give the same text on every run, so the
    // blocks made from it can be compared.
    uint32_t state = 12345;
    while (text.size() < (3u << 20)) {
        state = state * 1103515245u + 12345u;
        text += "line " + std::to_string(state % 5000) + " of some moderately compressible text\n";
    }
    dir.write(root + "/main", "#!" + text.substr(0, 1 << 20));
    dir.write(root + "/data/big.txt", text);
    // The small files are overlapping slices of 3000 bytes. The last starts at 19 * 997 = 18943,
    // far inside the text of at least 3 MiB, so substr neither throws nor cuts one short.
    for (int i = 0; i < 20; ++i) dir.write(root + "/data/small" + std::to_string(i), text.substr(i * 997, 3000));
}

TEST(BlockDeterminism, SameBytesAcrossRunsAndThreadCounts) {
    ScratchDir dir("pack");
    makeLargerTree(dir, "t");
    // The reference is packed without --threads, so the loop below also compares the default
    // thread count with the fixed ones.
    std::string reference = packTree(dir, "t", "main", "ref.qev");
    EXPECT_EQ(packTree(dir, "t", "main", "again.qev"), reference) << "two runs differ";
    for (const char* threads : {"1", "2", "7"}) {
        EXPECT_EQ(packTree(dir, "t", "main", "threads.qev", {"--threads", threads}), reference)
            << "--threads " << threads << " changes the block";
    }
}

// zstd gives different bytes without workers than with them once the stream
// spans several jobs. A sparse file past 2^27 bytes at level 19 (whose jobs
// are smaller than the window) makes several jobs at little cost.
TEST(BlockDeterminism, SameBytesAcrossThreadCountsWhenTheStreamSpansSeveralJobs) {
    ScratchDir dir("pack");
    dir.write("t/main", "#!m");
    int fd = open(dir.file("t/zeros").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 140 << 20), 0);
    close(fd);
    std::string one = packTree(dir, "t", "main", "one.qev", {"--level", "19", "--threads", "1"});
    EXPECT_EQ(packTree(dir, "t", "main", "two.qev", {"--level", "19", "--threads", "2"}), one);
}

TEST(BlockRoundTrip, ExtractGivesTheSameTreeWithModes) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    dir.write("app/lib/script", "#!/bin/sh\n");
    // The literal is split because a hex escape takes every hex digit that follows: in one piece
    // the E would be read as part of \x7f.
    dir.write("app/lib/elf", std::string("\x7f" "ELF\2\1\1", 7));
    packTree(dir, "app", "bin/tool", "app.qev");
    ProcessResult result = runPack({"extract", dir.file("app.qev"), "--output", dir.file("out")});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    EXPECT_EQ(treeContents(dir.file("out")), treeContents(dir.file("app")));

    // umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    struct ModeCase {
        const char* path;
        mode_t mode;
    };
    for (ModeCase expected : {ModeCase{"bin/tool", 0755}, ModeCase{"lib/script", 0755}, ModeCase{"lib/elf", 0755},
                              ModeCase{"README", 0644}, ModeCase{"lib/empty", 0644}}) {
        struct stat info;
        // lstat does not follow links, so a symbolic link left in the file's place would fail the
        // check for a regular file.
        ASSERT_EQ(lstat(dir.file(std::string("out/") + expected.path).c_str(), &info), 0) << expected.path;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << expected.path;
        // The expected mode is what the umask leaves: with 077 a 0755 file becomes 0700. The
        // script and the ELF file were written without asking for a mode, yet both are expected to
        // come out executable.
        EXPECT_EQ(info.st_mode & 07777, expected.mode & ~mask) << expected.path;
    }
}

TEST(BlockList, OneLinePerEntryAndATotal) {
    ScratchDir dir("pack");
    dir.write("t/bin/main", "#!/bin/true\n");
    dir.write("t/z", kZeroCrcBytes);
    dir.write("t/a/\xc3\xa9t\xc3\xa9", "");
    packTree(dir, "t", "bin/main", "t.qev");
    ProcessResult result = runPack({"list", dir.file("t.qev")});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    char mainLine[64];
    // The script is 12 bytes long: 2 for the marker, 9 for the path and 1 for the newline. With 0
    // and 4 bytes for the other two files this makes the total of 16 checked below.
    snprintf(mainLine, sizeof mainLine, "%12u  %08x  bin/main\n", 12u, crc32Of("#!/bin/true\n"));
    std::string expected = std::string(mainLine) +
                           "           0  00000001  a/\xc3\xa9t\xc3\xa9\n"
                           "           4  00000001  z\n";
    ASSERT_GE(result.standardOutput.size(), expected.size());
    EXPECT_EQ(result.standardOutput.substr(0, expected.size()), expected);
    // The text stops before the block's size, so the test does not depend on how well the data
    // compresses.
    EXPECT_NE(result.standardOutput.find("total: 3 entries, 16 bytes, block "), std::string::npos)
        << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("window 1024 bytes"), std::string::npos) << result.standardOutput;
}

TEST(BlockOutput, ReplacesAnOldFileOnlyWhenCompleteAndLeavesNoTemporary) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    dir.write("out/app.qev", "old content");
    // The main program does not exist, so the command fails with status 1 and the file already at
    // the output path must keep its content.
    ProcessResult failed = runPack({"block", "--input", dir.file("app"), "--main", "missing", "--output",
                                    dir.file("out/app.qev")});
    EXPECT_TRUE(failed.exitedWith(1)) << failed.describe();
    EXPECT_EQ(dir.read("out/app.qev"), "old content");
    packTree(dir, "app", "bin/tool", "out/app.qev");
    std::vector<std::pair<std::string, std::string>> files = treeContents(dir.file("out"));
    ASSERT_EQ(files.size(), 1u) << "a temporary file was left behind";
    EXPECT_EQ(files[0].first, "app.qev");
}

TEST(BlockOutput, OutputInsideTheInputIsLeftOut) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    std::string first = packTree(dir, "app", "bin/tool", "app/self.qev");
    // The first run finds no self.qev in the tree, but this one does. Equal blocks show that the
    // output path is skipped while the input is collected.
    std::string second = packTree(dir, "app", "bin/tool", "app/self.qev");
    EXPECT_EQ(first, second) << "the previous output was packed into the next";
    for (const RawEntry& entry : decodeEntries(second)) EXPECT_NE(entry.name, u"self.qev");
}

}  // namespace

// The memory budget takes workers away, never bytes: the block is the same.
TEST(MemoryBudget, FewerThreadsTheSameBlockAndTheSummarySaysSo) {
    ScratchDir dir("pack");
    dir.write("t/main", "#!m");
    // Sparse: three jobs of the compressor at no disk cost.
    int fd = open(dir.file("t/big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{17} << 20), 0);
    close(fd);
    struct Case {
        const char* memory;
        const char* note;  // in the summary line, or "" for none
    };
    std::string reference;
    // The first case has room for all three threads and sets the reference block; the tighter
    // budgets that follow must reproduce it byte for byte.
    for (const Case& c : {Case{"8G", ""}, Case{"100M", ", 1 of 3 threads to stay within the memory budget of 100 MiB"},
                          Case{"110MiB", ", 2 of 3 threads"}}) {
        SCOPED_TRACE(c.memory);
        ProcessResult result = runPack({"block", "--input", dir.file("t"), "--main", "main", "--output",
                                        dir.file("t.qev"), "--level", "1", "--threads", "3", "--memory", c.memory});
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        if (c.note[0] == 0) {
            EXPECT_EQ(result.standardOutput.find("threads"), std::string::npos) << result.describe();
        } else {
            EXPECT_NE(result.standardOutput.find(c.note), std::string::npos) << result.describe();
        }
        std::string block = readFile(dir.file("t.qev"));
        if (reference.empty()) reference = block;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binary blocks.
        EXPECT_TRUE(block == reference) << "the budget changed the block";
    }
    // The first value is well formed but still refused; the others fail on a missing number, an
    // unknown unit, a fraction, a sign, and a number past 64 bits. All get the same message and
    // status 2.
    for (const char* bad : {"10M", "x", "12Q", "1.5G", "-1G", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        ProcessResult result = runPack({"block", "--input", dir.file("t"), "--main", "main", "--output",
                                        dir.file("u.qev"), "--memory", bad});
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_NE(result.standardError.find("--memory must be a size such as 512M or 2G"), std::string::npos)
            << result.describe();
    }
}
