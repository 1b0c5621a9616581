// cli_test.cpp - talvir-pack as CI and people see it: interrupts, summaries, --quiet, --json, and launchers' own blocks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "format/template_keys.h"
#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::RunningProcess;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {

// A folder that cannot be read gives one made-up entry rather than an empty list, so a check that
// the folder is empty fails and prints the reason instead of passing by accident. The order is
// whatever readdir returns, so callers may test for emptiness or scan the names but not rely on
// their positions.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return {"(cannot read " + folder + ")"};
    while (struct dirent* entry = readdir(directory)) {
        // The name is copied because the next readdir call may overwrite the entry it points into.
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
    return names;
}

// Whether a file in folder has bytes in it yet.
bool someFileWritten(const std::string& folder) {
    for (const std::string& name : entriesOf(folder)) {
        struct stat status;
        // A file that is removed or renamed between the listing and this stat counts as not
        // written yet; the caller polls, so the next round looks again.
        if (stat((folder + "/" + name).c_str(), &status) == 0 && status.st_size > 0) return true;
    }
    return false;
}

// Data that does not compress, so that level 19 on one thread takes seconds.
std::string incompressible(size_t size) {
    std::string data(size, '\0');
    // The seed is fixed, so each run packs the same bytes. It must not be zero: shifts and
    // exclusive-ors of zero stay zero, and the data would compress to almost nothing.
    uint64_t state = 88172645463325252ull;
    for (size_t i = 0; i < size; i += 8) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        // The last step copies only what is left when size is not a multiple of 8: for size 10 the
        // second step, at i = 8, writes 2 bytes instead of running past the end.
        memcpy(&data[i], &state, std::min<size_t>(8, size - i));
    }
    return data;
}

// Polls up to 400 times with 50 ms between checks, so it gives up after about 20 seconds plus the
// time the checks themselves take. False means the condition was not seen, and callers have to
// test for it.
bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct InterruptCase {
    const char* label;
    bool build;          // build (the launcher) or block
    int signal;
    // 128 plus the signal's number, as a shell reports it: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143.
    int exitCode;
};

TEST(Interrupts, RemoveEveryTemporaryAndExitWith128PlusTheSignal) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    dir.write("app/data", incompressible(48u << 20));
    for (const InterruptCase& c : {
             InterruptCase{"block, SIGINT", false, SIGINT, 130},
             InterruptCase{"block, SIGTERM", false, SIGTERM, 143},
             InterruptCase{"build while packing, SIGINT", true, SIGINT, 130},
         }) {
        SCOPED_TRACE(c.label);
        // Only the build case needs a stub, so it alone is passed over when none is staged; the
        // block cases run anyway.
        if (c.build && !haveLinuxStub()) continue;
        dir.makeDirectory("tmp");
        dir.makeDirectory("out");
        // The cases share one scratch folder, so a file left by the case before would otherwise be
        // blamed on this one.
        ASSERT_TRUE(entriesOf(dir.file("tmp")).empty());
        ProcessOptions options;
        options.argv = {TALVIR_PACK_EXE, c.build ? "build" : "block", "--input", dir.file("app"), "--main", "main",
                        "--output", dir.file("out/result")};
        if (c.build) options.argv.insert(options.argv.end(), {"--library-dir", kStageRoot});
        options.argv.insert(options.argv.end(), {"--level", "19", "--threads", "1"});
        // TMPDIR points into the scratch folder so that whatever the process leaves there can be
        // listed afterwards, apart from the files of other programs.
        options.setEnvironment = {{"TMPDIR", dir.file("tmp")}};
        RunningProcess pack(options);
        ASSERT_TRUE(pack.started());
        // The block's first bytes are out: for build, at their place in the launcher's temporary.
        bool reached = waitFor([&] { return someFileWritten(dir.file("out")); });
        // Without this stop, a signal sent before any output exists would let the checks below
        // pass with no partial file ever having been there to remove.
        ASSERT_TRUE(reached) << "the work never reached the point to interrupt";
        pack.signalProcess(c.signal);
        // The folders are listed only after the process has ended, because its cleanup may still
        // be running until then.
        ProcessResult result = pack.wait();
        EXPECT_TRUE(result.exitedWith(c.exitCode)) << result.describe();
        EXPECT_EQ(entriesOf(dir.file("tmp")), std::vector<std::string>{}) << "something was left in TMPDIR";
        // On an interrupt neither a temporary nor out/result itself may remain, so the whole
        // folder has to be empty, not just free of the final name.
        EXPECT_EQ(entriesOf(dir.file("out")), std::vector<std::string>{}) << "a partial output was left behind";
    }
}

// The fixture's link to a file is packed as a copy, and said so on every pack.
const char* const kFixtureLinkWarning =
    "talvir-pack: warning: packing the symbolic link lib/readme-link as a copy of README: the block carries files "
    "only (a program that finds its files from its own path may not find them from the copy; see \"Links\" in the "
    "README)\n";

TEST(Output, PipedOnlyTheSummaryAndQuietNothing) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    ProcessResult piped =
        runPack({"block", "--input", dir.file("app"), "--main", "bin/tool", "--output", dir.file("b.qev")});
    ASSERT_TRUE(piped.exitedWith(0)) << piped.describe();
    // The block's size is read back from the file because it depends on the compression, while the
    // 7 entries and 10050 bytes are fixed by the fixture tree.
    std::string size = std::to_string(readFile(dir.file("b.qev")).size());
    EXPECT_EQ(piped.standardOutput,
              dir.file("b.qev") + ": 7 entries, 10050 bytes, block " + size + " bytes, window 16384 bytes\n");
    EXPECT_EQ(piped.standardError, kFixtureLinkWarning);
    // The same sizes in the same words wherever the block is shown.
    ProcessResult list = runPack({"list", dir.file("b.qev")});
    // A search and not an equality, because list prints its entries as well as this total line.
    EXPECT_NE(list.standardOutput.find("total: 7 entries, 10050 bytes, block " + size + " bytes, window 16384 bytes\n"),
              std::string::npos)
        << list.describe();
    ProcessResult verify = runPack({"verify", dir.file("b.qev")});
    EXPECT_EQ(verify.standardOutput,
              dir.file("b.qev") + ": OK, 7 entries, 10050 bytes, block " + size + " bytes, window 16384 bytes\n");

    // The first element spells out its type so that the braced lists after it are taken as the
    // same vector. The last three commands read b.qev, which the first part of the test wrote.
    for (std::vector<std::string> command :
         {std::vector<std::string>{"block", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                   dir.file("q.qev"), "--quiet"},
          {"list", "-q", dir.file("b.qev")},
          {"verify", "--quiet", dir.file("b.qev")},
          {"extract", "-q", dir.file("b.qev"), "--output", dir.file("out")}}) {
        SCOPED_TRACE(command[0]);
        ProcessResult quiet = runPack(command);
        EXPECT_TRUE(quiet.exitedWith(0)) << quiet.describe();
        // Joining the two streams checks both at once. --quiet silences the summary but not
        // warnings, and of these commands only block reads the fixture tree with its link, so only
        // block still has something to say.
        EXPECT_EQ(quiet.standardOutput + quiet.standardError, command[0] == "block" ? kFixtureLinkWarning : "");
    }
}

// The lines a log gets: plain text, a line each, the percentages rising.
std::vector<int> plainProgress(const std::string& log, const std::string& label) {
    // Collects the number from each line that starts with the label and a colon, in the order of
    // the log. Lines without that start, such as warnings, are ignored, and an empty result means
    // no progress was printed.
    std::vector<int> percents;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a newline still counts: end becomes the log's size, start then moves
        // one past it, and the loop stops.
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        start = end + 1;
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind(label + ": ", 0) != 0) continue;
        // A carriage return or an escape would mean a progress line redrawn in place, which is
        // unreadable in a log.
        EXPECT_EQ(line.find_first_of("\r\033"), std::string::npos) << line;
        EXPECT_NE(line.find(" MiB/s"), std::string::npos) << line;
        // Skips the label, the colon and the space, then reads digits up to the first character
        // that is not one. For "packing" that is 7 + 2, so reading starts at position 9.
        percents.push_back(atoi(line.c_str() + label.size() + 2));
    }
    return percents;
}

TEST(Output, PlainProgressIsALineForEachTenthAndNoneIsNothing) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    dir.write("app/data", incompressible(12u << 20));
    const std::vector<std::string> pack = {"block", "--input", dir.file("app"), "--main", "main", "-l", "1", "-j", "1"};
    // Works on a copy of the common arguments, so what one run adds does not leak into the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments = pack;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return runPack(arguments);
    };
    ProcessResult plain = with({"--progress", "plain", "--output", dir.file("plain.qev")});
    ASSERT_TRUE(plain.exitedWith(0)) << plain.describe();
    std::vector<int> percents = plainProgress(plain.standardError, "packing");
    ASSERT_FALSE(percents.empty()) << plain.describe();
    // A line per tenth done (one more only when a tenth takes over 5 s, which 12 MiB at level 1 never does).
    EXPECT_LE(percents.size(), 11u) << plain.describe();
    EXPECT_GE(percents.front(), 10) << plain.describe();
    // Equal neighbours are allowed, since a line may also be printed because of time passed and
    // not because of a new tenth.
    for (size_t i = 1; i < percents.size(); ++i) EXPECT_GE(percents[i], percents[i - 1]) << plain.describe();
    // Found at position 0, so the summary opens standard output and the progress lines did not get
    // in before it. The 2 entries are main and data.
    EXPECT_EQ(plain.standardOutput.find(dir.file("plain.qev") + ": 2 entries"), 0u) << plain.describe();
    for (const char* command : {"verify", "extract"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> arguments = {command, "--progress", "plain", dir.file("plain.qev")};
        if (std::string(command) == "extract") arguments.insert(arguments.end(), {"--output", dir.file("out")});
        ProcessResult inspected = runPack(arguments);
        ASSERT_TRUE(inspected.exitedWith(0)) << inspected.describe();
        // Each command has its own label, so the log is searched for "verifying" or "unpacking"
        // and not for "packing".
        EXPECT_FALSE(plainProgress(inspected.standardError, command == std::string("verify") ? "verifying" : "unpacking")
                         .empty())
            << inspected.describe();
    }

    ProcessResult none = with({"--progress", "none", "--output", dir.file("none.qev")});
    ASSERT_TRUE(none.exitedWith(0)) << none.describe();
    EXPECT_EQ(none.standardError, "");
    // How progress is shown must not change the packed bytes; both runs use the same input, level
    // and single thread.
    EXPECT_EQ(readFile(dir.file("none.qev")), readFile(dir.file("plain.qev")));
}

TEST(Output, ThreadsZeroIsEveryCoreAndTheSameBytes) {
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    // The list without options has to come first. Files are named by the number of arguments, so
    // it writes t0.qev, the reference for the others; the three later lists have two arguments
    // each and write t2.qev in turn, overwriting it.
    for (std::vector<std::string> threads : {std::vector<std::string>{}, {"-j", "0"}, {"--threads", "0"}, {"-j", "3"}}) {
        std::vector<std::string> arguments = {"block", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                              dir.file("t" + std::to_string(threads.size()) + ".qev")};
        arguments.insert(arguments.end(), threads.begin(), threads.end());
        ProcessResult result = runPack(arguments);
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        // arguments[6] is the value after --output, counting from "block" at 0. The thread options
        // are appended behind it, so the index holds for every list; the first round compares
        // t0.qev with itself.
        EXPECT_EQ(readFile(arguments[6]), readFile(dir.file("t0.qev")));
    }
    ProcessResult negative = runPack({"block", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                      dir.file("n.qev"), "-j", "-1"});
    // A bad option value ends with 2, unlike a block that fails its checks, which ends with 1. The
    // message names the long option although the short one was given.
    EXPECT_TRUE(negative.exitedWith(2)) << negative.describe();
    EXPECT_NE(negative.standardError.find("--threads must be a whole number from 0 to 1024"), std::string::npos);
}

TEST(Output, BuildSaysWhatItWrote) {
    if (!haveLinuxStub()) GTEST_SKIP() << "no stub staged in " << kStageRoot;
    ScratchDir dir("pack");
    makeFixtureTree(dir, "app");
    ProcessResult build = runPack({"build", "--input", dir.file("app"), "--main", "bin/tool", "--output",
                                   dir.file("launcher"), "--library-dir", kStageRoot});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    std::string size = std::to_string(readFile(dir.file("launcher")).size());
    // The text is compared up to the word "block" and must start the output; the compressed size
    // after it is left open.
    EXPECT_EQ(build.standardOutput.find(dir.file("launcher") + ": launcher " + size + " bytes, 7 entries, 10050 bytes, block "),
              0u)
        << build.describe();
    EXPECT_EQ(build.standardError, kFixtureLinkWarning);
}

TEST(Json, ListAndVerifyGiveOneDocument) {
    ScratchDir dir("pack");
    // The names go in as UTF-16, one with a backslash and one outside ASCII. The listing below has
    // to give them as bin/main and as the two UTF-8 bytes c3 a9.
    writeFile(dir.file("b.qev"), wrapBlock(compressFrame(entryStream({{u"bin\\main", "main program"}, {u"\u00e9", ""}}))));
    ProcessResult list = runPack({"list", "--json", dir.file("b.qev")});
    ASSERT_TRUE(list.exitedWith(0)) << list.describe();
    nlohmann::json listed = nlohmann::json::parse(list.standardOutput);
    EXPECT_EQ(listed["file"], dir.file("b.qev"));
    EXPECT_EQ(listed["totalEntries"], 2);
    EXPECT_EQ(listed["entry_count"], 2);
    EXPECT_TRUE(listed["entries"].is_array());
    // "main program" is 12 bytes and the second entry is empty, so the total equals the first
    // entry's size.
    EXPECT_EQ(listed["totalBytes"], 12);
    EXPECT_EQ(listed["block"]["offset"], 0);
    EXPECT_EQ(listed["block"]["size"], readFile(dir.file("b.qev")).size());
    std::string digest = listed["block"]["sha256"];
    EXPECT_EQ(digest.size(), 64u);
    // The identity is the start of the SHA-256 text, whose 64 hexadecimal digits stand for 32
    // bytes, and not a second hash.
    EXPECT_EQ(listed["block"]["identity"], digest.substr(0, kIdentityTextDigits));
    EXPECT_EQ(listed["entries"][0]["name"], "bin/main");
    EXPECT_EQ(listed["entries"][0]["size"], 12);
    char checksum[16];
    // Padded to eight digits, so a checksum with leading zeros keeps them. Eight digits and the
    // terminator take 9 of the 16 bytes.
    snprintf(checksum, sizeof checksum, "%08x", crc32Of("main program"));
    EXPECT_EQ(listed["entries"][0]["checksum"], checksum);
    EXPECT_EQ(listed["entries"][1]["name"], "\xc3\xa9");

    ProcessResult verify = runPack({"verify", "--json", dir.file("b.qev")});
    ASSERT_TRUE(verify.exitedWith(0)) << verify.describe();
    nlohmann::json verified = nlohmann::json::parse(verify.standardOutput);
    EXPECT_EQ(verified["ok"], true);
    EXPECT_EQ(verified["target"], "both");  // a bare block: checked for every target
    EXPECT_EQ(verified["entries"], 2);
    EXPECT_EQ(verified["entry_count"], 2);
    EXPECT_EQ(verified["bytes"], 12);
    EXPECT_TRUE(verified["problems"].empty());

    writeFile(dir.file("bad.qev"), wrapBlock(compressFrame(entryStream({{u"main", "x", std::nullopt, 7}, {u"main", ""}}))));
    ProcessResult bad = runPack({"verify", "--json", dir.file("bad.qev")});
    EXPECT_TRUE(bad.exitedWith(1)) << bad.describe();
    nlohmann::json failed = nlohmann::json::parse(bad.standardOutput);
    EXPECT_EQ(failed["ok"], false);
    // Stops here unless there is exactly one problem, so the next line has an element 0 to read.
    // The warning is counted in a list of its own and does not add to the problems.
    ASSERT_EQ(failed["problems"].size(), 1u);
    EXPECT_NE(failed["problems"][0].get<std::string>().find("checksum mismatch in main"), std::string::npos);
    ASSERT_EQ(failed["warnings"].size(), 1u);

    writeFile(dir.file("none"), "no block here");
    nlohmann::json missing = nlohmann::json::parse(runPack({"verify", "--json", dir.file("none")}).standardOutput);
    EXPECT_EQ(missing["ok"], false);
    EXPECT_TRUE(missing["block"].is_null());
}

class LauncherBlock : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests may
        // take image, block and at as filled in.
        if (!haveLinuxStub()) GTEST_SKIP() << "no stub staged in " << kStageRoot;
        makeFixtureTree(dir, "app");
        ProcessResult packed =
            runPack({"block", "--input", dir.file("app"), "--main", "bin/tool", "--output", dir.file("app.qev")});
        ASSERT_TRUE(packed.exitedWith(0)) << packed.describe();
        // The launcher is built from the finished app.qev rather than from the tree, so it holds
        // exactly those bytes and the search below can find them.
        ProcessResult build = runPack({"build", "--attached-data", dir.file("app.qev"), "--output",
                                       dir.file("launcher"), "--library-dir", kStageRoot});
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        image = readFile(dir.file("launcher"));
        block = readFile(dir.file("app.qev"));
        at = image.find(block);
        ASSERT_NE(at, std::string::npos);
    }
    ScratchDir dir{"pack"};
    // The whole launcher and the bare block inside it; at is the offset where the block starts in
    // image.
    std::string image, block;
    size_t at = 0;
};

TEST_F(LauncherBlock, ListVerifyAndExtractReadTheBlockTheLauncherRuns) {
    // A second, sound block after the launcher's own does not make it ambiguous.
    writeFile(dir.file("launcher"), image + block);
    ProcessResult list = runPack({"list", "--json", dir.file("launcher")});
    ASSERT_TRUE(list.exitedWith(0)) << list.describe();
    // The offset has to be the launcher's own block, not image.size(), where the appended copy
    // begins.
    EXPECT_EQ(nlohmann::json::parse(list.standardOutput)["block"]["offset"], at);

    // A damaged block in the launcher's place fails, whatever else the file holds.
    std::string damaged = image;
    // Exclusive-or with a value other than zero is sure to change the byte, and the middle of the
    // block keeps the damage away from both of its ends.
    damaged[at + block.size() / 2] ^= 0x55;
    // The sound copy behind the damaged block is the trap: a search that moved on to the next good
    // block would report success.
    writeFile(dir.file("damaged"), damaged + block);
    ProcessResult verify = runPack({"verify", dir.file("damaged")});
    EXPECT_TRUE(verify.exitedWith(1)) << verify.describe();
}

TEST_F(LauncherBlock, AttachedDataTakesABareBlockOnly) {
    struct Case {
        const char* label;
        std::string content;
        const char* message;
    };
    for (const Case& c : {
             Case{"a launcher", image, "is a launcher or another program, not a bare block; unpack its application "
                                       "with 'talvir-pack extract"},
             Case{"a block with bytes after it", block + "tail", "is not a bare block"},
             Case{"a block after other bytes", "head" + block, "is not a bare block"},
         }) {
        SCOPED_TRACE(c.label);
        writeFile(dir.file("given"), c.content);
        ProcessResult result = runPack({"build", "--attached-data", dir.file("given"), "--output",
                                        dir.file("again"), "--library-dir", kStageRoot});
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        // A refusal must leave no output. All cases use the same output name, so a file written by
        // one would also fail those after it.
        EXPECT_NE(access(dir.file("again").c_str(), F_OK), 0);
    }
}

}  // namespace
