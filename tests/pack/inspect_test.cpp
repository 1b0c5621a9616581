// inspect_test.cpp - list, verify and extract on sound, damaged and hostile blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "format/block.h"
#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {

// Feeds list, verify and extract with blocks put together by hand, and checks which of them each
// command accepts, what it reports and where files land. blockOf makes a block from raw entries,
// whose size and checksum can be set to disagree with the data. One table runs the three commands
// over each malformed block, and the DamagedBlock fixture packs a real tree and spoils copies of
// the result. Further tests hide blocks inside larger files, vary the padding and try names that a
// target's launcher cannot unpack, partly by way of build as well.
std::string blockOf(const std::vector<RawEntry>& entries) { return wrapBlock(compressFrame(entryStream(entries))); }

std::u16string units(char16_t unit, size_t count) { return std::u16string(count, unit); }

// A name of exactly 1023 units in components short enough for any file system.
std::u16string longestName() {
    // Three components of 255 units with their separators take 3 * 256 = 768, which leaves 1023 -
    // 768 = 255 for the last one. Each letter is one byte in UTF-8, so no component exceeds 255
    // bytes.
    std::u16string name;
    for (int i = 0; i < 3; ++i) name += units(u'a' + i, 255) + u"\\";
    name += units(u'd', 1023 - name.size());
    return name;
}

std::string nonZeroPaddingBlock() {
    // Whether a frame needs padding depends on its size, so the content grows until it does. The
    // first padding byte sits right after the 3 header bytes and the frame; setting it to 1 leaves
    // the frame and the length field correct, so the padding is the only thing wrong.
    for (size_t length = 1;; ++length) {
        std::string frame = compressFrame(entryStream({{u"main", std::string(length, 'x')}}));
        uint64_t padding = attachedDataPadding(3 + frame.size());
        if (padding == 0) continue;
        std::string block = wrapBlock(frame);
        block[3 + frame.size()] = 1;
        return block;
    }
}

struct HostileCase {
    const char* label;
    // A function and not a finished string, so the block is built when its test runs and not while
    // the table is set up.
    std::function<std::string()> make;
    // The three flags are separate because the commands check different things. A wrong checksum
    // passes list and fails the other two; data after the end marker or non-zero padding fails
    // only verify.
    bool listOk;
    bool verifyOk;
    bool extractOk;
    // The same text is sought for each command that fails, so it must be a part their messages
    // share.
    const char* message;  // expected in standard error when something fails
};

// The third value of an entry overrides the size written to the stream and the fourth the
// checksum. Ten bytes declared as 1000 make the reader run out of data, and UINT64_MAX is a size
// to which no offset can be added without wrapping round.
std::vector<HostileCase> hostileCases() {
    return {
        {"onlyEndMarker", [] { return blockOf({}); }, true, true, true, ""},
        {"longestName", [] { return blockOf({{longestName(), "x"}}); }, true, true, true, ""},
        {"noEndMarker", [] { return wrapBlock(compressFrame(entryStream({{u"main", "data"}}, false))); }, false,
         false, false, "ends inside the name"},
        {"nameTooLong", [] { return blockOf({{units(u'a', 1024), "x"}}); }, false, false, false,
         "longer than 1023"},
        {"sizeBeyondStream", [] { return blockOf({{u"main", "ten bytes!", 1000}}); }, false, false, false,
         "ends inside the data"},
        {"hugeSize", [] { return blockOf({{u"main", "", UINT64_MAX}}); }, false, false, false, "ends inside"},
        {"unpairedSurrogate", [] { return blockOf({{u"main", ""}, {u"a\xD800", ""}}); }, false, false, false,
         "cannot be unpacked"},
        {"parentComponent", [] { return blockOf({{u"..\\x", "escape"}}); }, false, false, false,
         "cannot be unpacked"},
        {"leadingSeparator", [] { return blockOf({{u"\\abs", "escape"}}); }, false, false, false,
         "cannot be unpacked"},
        {"drive", [] { return blockOf({{u"C:x", "escape"}}); }, false, false, false, "cannot be unpacked"},
        {"forwardSlash", [] { return blockOf({{u"a/../../b", "escape"}}); }, false, false, false,
         "cannot be unpacked"},
        {"emptyComponent", [] { return blockOf({{u"a\\\\b", ""}}); }, false, false, false, "cannot be unpacked"},
        {"windowTooLarge", [] { return wrapBlock(compressFrame(entryStream({{u"main", "x"}}), 28)); }, false,
         false, false, "window"},
        {"wrongChecksum", [] { return blockOf({{u"main", "data", std::nullopt, 0x12345678}}); }, true, false,
         false, "checksum mismatch"},
        {"zeroChecksum", [] { return blockOf({{u"main", kZeroCrcBytes, std::nullopt, 0}}); }, true, false, false,
         "checksum mismatch"},
        {"dataAfterEndMarker",
         [] { return wrapBlock(compressFrame(entryStream({{u"main", "x"}}) + "trailing")); }, true, false, true,
         "after the end marker"},
        {"nonZeroPadding", nonZeroPaddingBlock, true, false, true, "padding"},
        {"notAFrame", [] { return std::string("QEV\x28\xb5\x2f\xfd garbage that is no frame at all"); }, false,
         false, false, "no valid attached data block"},
        {"noHeader", [] { return std::string("just some file"); }, false, false, false,
         "no attached data block"},
        {"empty", [] { return std::string(); }, false, false, false, "no attached data block"},
    };
}

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.label; }

class HostileBlock : public ::testing::TestWithParam<HostileCase> {};

// Runs the commands one after the other on the same file. Failing means exit code 1 with an error
// message; dying from a signal is never accepted.
TEST_P(HostileBlock, EachCommandFailsCleanlyOrSucceedsAsExpected) {
    const HostileCase& param = GetParam();
    ScratchDir dir("pack");
    writeFile(dir.file("b.qev"), param.make());
    struct Command {
        const char* name;
        std::vector<std::string> arguments;
        bool ok;
    };
    for (const Command& command :
         {Command{"list", {"list", dir.file("b.qev")}, param.listOk},
          Command{"verify", {"verify", dir.file("b.qev")}, param.verifyOk},
          Command{"extract", {"extract", dir.file("b.qev"), "--output", dir.file("out")}, param.extractOk}}) {
        SCOPED_TRACE(command.name);
        ProcessResult result = runPack(command.arguments);
        // A process that did not start or was killed has no meaningful exit code, so the test
        // stops before looking at it.
        ASSERT_TRUE(result.started && result.exited) << result.describe();
        if (command.ok) {
            EXPECT_EQ(result.exitCode, 0) << result.describe();
        } else {
            EXPECT_EQ(result.exitCode, 1) << result.describe();
            EXPECT_NE(result.standardError.find("talvir-pack: error: "), std::string::npos) << result.describe();
            EXPECT_NE(result.standardError.find(param.message), std::string::npos) << result.describe();
        }
    }
    // Whatever the block holds, nothing lands beside the output directory.
    for (const auto& file : treeContents(dir.path())) {
        // Since out lies in the scratch directory, an escape by one level would show up here:
        // "..\x" would become x, and "a/../../b" would become b, both next to b.qev.
        EXPECT_TRUE(file.first == "b.qev" || file.first.compare(0, 4, "out/") == 0) << file.first;
    }
}

// gtest builds the test names from the labels, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Blocks, HostileBlock, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Duplicates, ListShowsBothVerifyWarnsExtractKeepsTheLater) {
    ScratchDir dir("pack");
    writeFile(dir.file("b.qev"), blockOf({{u"main", "m"}, {u"d\\x", "first"}, {u"d\\x", "second"}}));
    ProcessResult list = runPack({"list", dir.file("b.qev")});
    ASSERT_TRUE(list.exitedWith(0)) << list.describe();
    // The first and the last occurrence differ only if the line is there at least twice. If it is
    // missing, both searches give npos and the check fails too.
    EXPECT_NE(list.standardOutput.find("  d/x\n"), list.standardOutput.rfind("  d/x\n")) << list.standardOutput;

    ProcessResult verify = runPack({"verify", dir.file("b.qev")});
    EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
    EXPECT_NE(verify.standardError.find("warning: d/x occurs more than once"), std::string::npos)
        << verify.describe();

    ProcessResult extract = runPack({"extract", dir.file("b.qev"), "--output", dir.file("out")});
    ASSERT_TRUE(extract.exitedWith(0)) << extract.describe();
    // Entries are written in stream order, so the second d\x replaces the first.
    EXPECT_EQ(dir.read("out/d/x"), "second");
}

TEST(Locate, FindsTheOneBlockInsideALargerFile) {
    ScratchDir dir("pack");
    std::string block = blockOf({{u"main", "inside"}});
    // The block starts at offset 1000 and 5000 bytes follow its length field, so it can be found
    // neither from the start nor from the end of the file.
    writeFile(dir.file("launcher"), std::string(1000, '\x90') + block + std::string(5000, '\xcc'));
    ProcessResult verify = runPack({"verify", dir.file("launcher")});
    EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
    ProcessResult extract = runPack({"extract", dir.file("launcher"), "--output", dir.file("out")});
    ASSERT_TRUE(extract.exitedWith(0)) << extract.describe();
    EXPECT_EQ(dir.read("out/main"), "inside");
}

// A launcher built around such a file would run the first block; checking the
// second instead would pass a launcher that fails at every start.
TEST(Locate, TwoCandidatesAndNothingToSayWhichAreAmbiguous) {
    ScratchDir dir("pack");
    // One first candidate is a whole block whose checksum is wrong, the other only begins like a
    // block. Both have to count: a reader that passed over them would settle on the second block,
    // which is sound, and exit with 0.
    std::string broken = blockOf({{u"main", "first", std::nullopt, 7}});
    std::string decoy = std::string("QEV\x28\xb5\x2f\xfd", 7) + "not a frame";
    for (const std::string& first : {broken, decoy}) {
        writeFile(dir.file("two"), std::string(100, 'x') + first + std::string(13, 'p') +
                                       blockOf({{u"main", "second"}}) + std::string(50, 'y'));
        // The first list spells out its type so that the loop's element type can be deduced; the
        // other two are converted to it.
        for (std::vector<std::string> command : {std::vector<std::string>{"list", dir.file("two")},
                                                 {"verify", dir.file("two")},
                                                 {"extract", dir.file("two"), "--output", dir.file("out")}}) {
            SCOPED_TRACE(command[0]);
            ProcessResult result = runPack(command);
            EXPECT_TRUE(result.exitedWith(1)) << result.describe();
            EXPECT_NE(result.standardError.find("is ambiguous: 2 places look like the start of a block"),
                      std::string::npos)
                << result.describe();
        }
    }
    // Holds after all rounds together, since no extract may have written anything, not even from
    // the sound block.
    EXPECT_NE(access(dir.file("out/main").c_str(), F_OK), 0);
}

// Each test gets its own directory and a freshly packed block. The good bytes stay in memory
// unchanged, and the tests damage copies of them.
class DamagedBlock : public ::testing::Test {
protected:
    void SetUp() override {
        makeFixtureTree(dir, "app");
        ProcessResult result = runPack({"block", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                        dir.file("good.qev")});
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an empty
        // block or layout.
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        good = readFile(dir.file("good.qev"));
        layout = parseLayout(good);
    }

    // Writes the bytes over the same bad.qev each time, so it can be called in a loop. It returns
    // the result unjudged, because callers expect different outcomes.
    ProcessResult verify(const std::string& block) {
        writeFile(dir.file("bad.qev"), block);
        return runPack({"verify", dir.file("bad.qev")});
    }

    ScratchDir dir{"pack"};
    std::string good;
    BlockLayout layout;
};

TEST_F(DamagedBlock, SoundBlockVerifies) {
    ProcessResult result = verify(good);
    EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    // The count follows from the tree makeFixtureTree builds; adding a file there changes this
    // number.
    EXPECT_NE(result.standardOutput.find(": OK, 7 entries, "), std::string::npos) << result.describe();
}

TEST_F(DamagedBlock, FlippedTruncatedOrMisLengthedBlocksFail) {
    struct Damage {
        const char* label;
        std::function<void(std::string&)> apply;
    };
    // The frame takes up the bytes from 3 up to, but not including, this offset, so its last byte
    // is at frameEnd - 1.
    uint64_t frameEnd = 3 + layout.frameSize;
    // The length field is the last 8 bytes with the lowest byte first, so b.size() - 8 addresses
    // that lowest byte. An XOR with a non-zero value changes the byte whatever it held, so each
    // flip is real damage.
    for (const Damage& damage : {
             Damage{"flipped data byte", [&](std::string& b) { b[3 + layout.frameSize / 2] ^= 0x5A; }},
             Damage{"flipped last frame byte", [&](std::string& b) { b[frameEnd - 1] ^= 0x01; }},
             Damage{"cut in the frame", [&](std::string& b) { b.resize(3 + layout.frameSize / 2); }},
             Damage{"length field missing", [&](std::string& b) { b.resize(b.size() - 8); }},
             Damage{"length field one more", [&](std::string& b) { b[b.size() - 8] += 1; }},
             Damage{"header changed", [&](std::string& b) { b[0] = 'q'; }},
         }) {
        SCOPED_TRACE(damage.label);
        std::string bad = good;
        damage.apply(bad);
        ProcessResult result = verify(bad);
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        EXPECT_NE(result.standardError.find("talvir-pack: error: "), std::string::npos) << result.describe();
    }
}

// Starts one process for each byte of the block, so the running time grows with the size of the
// fixture tree.
TEST_F(DamagedBlock, NoSingleByteFlipCrashesHangsOrPassesUnnoticed) {
    std::vector<RawEntry> original = decodeEntries(good);
    for (size_t position = 0; position < good.size(); ++position) {
        std::string bad = good;
        bad[position] ^= 0xFF;
        ProcessResult result = verify(bad);
        // Either verdict is accepted at this point; a crash or another exit code ends the test,
        // and a pass is examined further below.
        ASSERT_TRUE(result.started && result.exited && (result.exitCode == 0 || result.exitCode == 1))
            << "byte " << position << ": " << result.describe();
        // Some bits change nothing (a larger window, an unused table entry), and
        // names carry no checksum, so a damaged name that is still a valid name
        // cannot be noticed. Passing verify is right only when all data is unchanged.
        if (result.exitCode == 0) {
            std::vector<RawEntry> decoded = decodeEntries(bad);
            // Has to be fatal, as the loop below indexes the original entries by the decoded
            // count.
            ASSERT_EQ(decoded.size(), original.size()) << "byte " << position;
            for (size_t i = 0; i < decoded.size(); ++i) {
                EXPECT_EQ(decoded[i].data, original[i].data) << "byte " << position;
            }
        }
    }
}

}  // namespace

namespace {

// "QEV", the frame, padding zero bytes and the length field: the format
// allows any padding whose length field holds header + frame + padding.
std::string blockWithPadding(const std::string& frame, size_t padding) {
    std::string block = "QEV" + frame + std::string(padding, '\0');
    // Taken before the field is appended, so it is also the offset at which the field starts.
    uint64_t length = block.size();
    // Writes the lowest byte first: a length of 300, which is 0x12C, is stored as 2C 01 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) block += static_cast<char>(length >> (8 * i));
    return block;
}

}  // namespace

// Another producer may pad as it likes: every command reads its block, bare,
// inside another file, and as the block of a launcher built around it.
TEST(AnyPadding, EveryCommandReadsTheBlock) {
    const std::string main = "#!/bin/sh\necho padded\n";
    const std::string frame = compressFrame(entryStream({{u"main", main}, {u"lib\\x", "xx"}}));
    // These amounts are fixed without regard to the frame's size. A reader that worked out the
    // padding by itself could be right for one of them at most, and would look for the length
    // field in the wrong place for the others.
    for (size_t padding : {0, 3, 11}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        ScratchDir dir("pack");
        std::string block = blockWithPadding(frame, padding);
        writeFile(dir.file("b.qev"), block);
        writeFile(dir.file("inside.bin"), "some bytes before " + block + " and after");
        std::vector<std::string> files = {dir.file("b.qev"), dir.file("inside.bin")};
        // Without the Linux stub no launcher can be built, and the test goes on with the bare
        // block and the embedded one.
        if (haveLinuxStub()) {
            ProcessResult build = runPack({"build", "--attached-data", dir.file("b.qev"), "--output",
                                           dir.file("launcher"), "--library-dir", kStageRoot});
            ASSERT_TRUE(build.exitedWith(0)) << build.describe();
            files.push_back(dir.file("launcher"));
        }
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            ProcessResult list = runPack({"list", file});
            EXPECT_TRUE(list.exitedWith(0)) << list.describe();
            EXPECT_NE(list.standardOutput.find("  lib/x\n"), std::string::npos) << list.describe();
            // The reported size is that of the block alone, length field included, so it is the
            // same for all the files however much surrounds the block.
            EXPECT_NE(list.standardOutput.find(", block " + std::to_string(block.size()) + " bytes"),
                      std::string::npos) << list.describe();
            ProcessResult verify = runPack({"verify", file});
            EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
            // The file's base name keeps the directories apart, as the count is the same
            // throughout the loop: with a launcher they are out-3b.qev, out-3inside.bin and
            // out-3launcher.
            std::string out = dir.file("out-" + std::to_string(files.size()) + file.substr(file.rfind('/') + 1));
            ProcessResult extract = runPack({"extract", file, "--output", out});
            EXPECT_TRUE(extract.exitedWith(0)) << extract.describe();
            EXPECT_EQ(readFile(out + "/main"), main);
        }
    }
}

// A length field that holds anything but its own offset is no block's.
TEST(AnyPadding, ALengthFieldThatIsNotHeaderFramePaddingIsRefused) {
    ScratchDir dir("pack");
    std::string block = blockWithPadding(compressFrame(entryStream({{u"main", "#!x"}})), 11);
    // Flipping the lowest bit moves the stored length by exactly one, up or down, while the frame
    // and its padding stay sound.
    block[block.size() - 8] ^= 1;
    writeFile(dir.file("b.qev"), block);
    ProcessResult verify = runPack({"verify", dir.file("b.qev")});
    EXPECT_TRUE(verify.exitedWith(1)) << verify.describe();
    EXPECT_NE(verify.standardError.find("no valid attached data block"), std::string::npos) << verify.describe();
}

// One block with the --target arguments for verify and the complaint expected. The label is more
// than a description, because the test looks for the word "bare" in it.
struct UnpackableCase {
    const char* label;
    std::vector<RawEntry> entries;
    std::vector<std::string> target;  // verify's --target, if any
    const char* problem;              // nullptr: sound for that target
};

// verify tells what the target's launcher cannot unpack, by its own rules;
// build refuses such a block.
TEST(VerifyTargets, WhatTheLauncherCannotUnpackIsReported) {
    // One byte per letter makes this 256 bytes, one more than a component may have.
    const std::u16string longComponent(256, u'n');
    const std::u16string accents(128, u'\u00e9');  // 256 bytes in UTF-8, 128 units
    // Several rows come in pairs that differ only in the target. Without --target the Windows
    // rules apply as well, so lib\a:b is reported, while the same entries pass with --target
    // linux. The Windows row expected to be sound has a PE image as its main program.
    for (const UnpackableCase& c : {
             UnpackableCase{"the main's name used as a folder", {{u"app", "#!x"}, {u"app\\lib", "y"}}, {},
                            "the main program's name app is used as a folder by app/lib"},
             UnpackableCase{"a name that is a file and a folder", {{u"main", "#!x"}, {u"a", "1"}, {u"a\\b", "2"}},
                            {"--target", "windows"}, "a is both a file and a folder"},
             UnpackableCase{"a component over 255 bytes", {{u"main", "#!x"}, {u"dir\\" + longComponent, "y"}}, {},
                            "name cannot be unpacked safely"},
             UnpackableCase{"256 bytes of accents for linux", {{u"main", "#!x"}, {accents, "y"}},
                            {"--target", "linux"}, "name cannot be unpacked safely"},
             UnpackableCase{"128 units of accents for windows", {{u"main.exe", minimalPeImage()}, {accents, "y"}},
                            {"--target", "windows"}, nullptr},
             UnpackableCase{"an empty main", {{u"main", ""}, {u"x", "y"}}, {}, "the main program (the first entry) is empty"},
             UnpackableCase{"names equal but for case, bare", {{u"main", "#!x"}, {u"README", "1"}, {u"readme", "2"}},
                            {}, "the name readme differs only in letter case"},
             UnpackableCase{"folders equal but for case, windows",
                            {{u"main.exe", minimalPeImage()}, {u"Lib\\a", "1"}, {u"lib\\b", "2"}},
                            {"--target", "windows"}, "the name lib differs only in letter case"},
             UnpackableCase{"names equal but for case, linux", {{u"main", "#!x"}, {u"README", "1"}, {u"readme", "2"}},
                            {"--target", "linux"}, nullptr},
             UnpackableCase{"a name only Linux takes, bare", {{u"main", "#!x"}, {u"lib\\a:b", "1"}}, {},
                            "name is not usable on Windows"},
             UnpackableCase{"a name only Linux takes, linux", {{u"main", "#!x"}, {u"lib\\a:b", "1"}}, {"--target", "linux"},
                            nullptr},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        writeFile(dir.file("b.qev"), blockOf(c.entries));
        std::vector<std::string> arguments = {"verify", dir.file("b.qev")};
        arguments.insert(arguments.end(), c.target.begin(), c.target.end());
        ProcessResult verify = runPack(arguments);
        if (c.problem == nullptr) {
            EXPECT_TRUE(verify.exitedWith(0)) << verify.describe();
            // A sound block has nothing to refuse, so build is not tried on it.
            continue;
        }
        EXPECT_TRUE(verify.exitedWith(1)) << verify.describe();
        EXPECT_NE(verify.standardError.find(c.problem), std::string::npos) << verify.describe();
        // The build below uses the Linux stub, so rows for Windows end here. target[1] is the
        // value after --target, which means that a row's target must be either empty or have both
        // parts.
        if (!haveLinuxStub() || (!c.target.empty() && c.target[1] == "windows")) continue;
        ProcessResult build = runPack({"build", "--attached-data", dir.file("b.qev"), "--output", dir.file("launcher"),
                                       "--library-dir", kStageRoot});
        // The bare rows fail verify only because of Windows, so the result of a Linux build says
        // nothing about them. The word in the label decides this, and renaming such a row would
        // make the checks below apply to it.
        if (c.target.empty() && std::string(c.label).find("bare") != std::string::npos) continue;  // Linux takes it
        EXPECT_TRUE(build.exitedWith(1)) << build.describe();
        EXPECT_NE(build.standardError.find("is broken: "), std::string::npos) << build.describe();
        // The refusal must also leave no launcher behind.
        EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);
    }
}
