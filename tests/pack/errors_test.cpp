// errors_test.cpp - what talvir-pack block refuses, and how it says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::ScratchDir;

namespace {

// Runs the tool with arguments or input trees it must refuse, and checks the exit code and the
// wording. errorCases supplies the rows, and BlockErrors turns each into a test of its own that
// builds a fresh tree, applies the row's setup, fills in the real paths and runs the block
// command. In these tables 2 is the exit code for a command line that is wrong in itself, 1 the
// one for paths or files that cannot be packed. The last test uses a second table for the
// top-level command line and the other commands, including the calls that succeed.
struct ErrorCase {
    const char* label;
    // Runs after t/main has been written and before the tool starts; rows that need nothing more
    // pass an empty function.
    std::function<void(const ScratchDir&)> setup;  // adds to the tree "t" (which has t/main)
    std::vector<std::string> arguments;            // "IN" and "OUT" stand for t and the output
    int exitCode;
    // Looked for as a substring of standard error, so a row may give just the telling part of the
    // message.
    const char* message;
};

// The rows outlive this function, as gtest keeps them until the tests run. The setup functions
// therefore capture nothing, and the lambda that refers to a local here is called only while the
// table is being built.
std::vector<ErrorCase> errorCases() {
    auto none = [](const ScratchDir&) {};
    const std::vector<std::string> plain = {"--input", "IN", "--main", "main", "--output", "OUT"};
    // Appends to a copy of the complete, valid arguments, so whatever is refused comes from the
    // extra ones or from the tree.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> arguments = plain;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    };
    return {
        {"missingMain", none, {"--input", "IN", "--output", "OUT"}, 2, "missing --main"},
        {"missingInput", none, {"--main", "main", "--output", "OUT"}, 2, "missing --input"},
        {"missingOutput", none, {"--input", "IN", "--main", "main"}, 2, "missing --output"},
        {"unknownOption", none, with({"--fast"}), 2, "unknown option --fast"},
        {"levelTooHigh", none, with({"--level", "23"}), 2, "--level must be a whole number from 1 to 22"},
        {"levelNotANumber", none, with({"--level", "3x"}), 2, "--level must be"},
        {"threadsTooMany", none, with({"--threads", "1025"}), 2, "--threads must be a whole number from 0 to 1024"},
        {"mainOutsideInput", none, {"--input", "IN", "--main", "../outside", "--output", "OUT"}, 1,
         "is not inside the input directory"},
        {"mainAbsolute", none, {"--input", "IN", "--main", "/etc/passwd", "--output", "OUT"}, 1,
         "must be relative"},
        {"mainMissing", none, {"--input", "IN", "--main", "nothing", "--output", "OUT"}, 1,
         "is not a file inside"},
        {"mainIsDirectory", [](const ScratchDir& d) { d.makeDirectory("t/dir"); },
         {"--input", "IN", "--main", "dir", "--output", "OUT"}, 1, "is not a regular file"},
        {"inputMissing", none, {"--input", "/nonexistent/input", "--main", "main", "--output", "OUT"}, 1,
         "cannot read input directory"},
        {"backslashInName", [](const ScratchDir& d) { d.write("t/a\\b", ""); }, plain, 1, "contains a backslash"},
        {"invalidUtf8", [](const ScratchDir& d) { d.write("t/bad\xff", ""); }, plain, 1,
         "not valid UTF-8: bad\\xFF"},
        {"nameTooLong",
         [](const ScratchDir& d) {
             // Five components of 220 letters and four separators make 5 * 220 + 4 = 1104
             // characters below t, over the limit of 1023, while each component stays short enough
             // for the file system to create.
             std::string path = "t";
             for (int i = 0; i < 5; ++i) path += "/" + std::string(220, 'd');
             d.write(path, "");
         },
         plain, 1, "longer than 1023"},
        {"reservedNameForWindows", [](const ScratchDir& d) { d.write("t/lib/con", ""); },
         with({"--target", "windows"}), 1, "or space): lib/con"},
        {"colonForWindows", [](const ScratchDir& d) { d.write("t/x/ab:c", ""); }, with({"--target", "windows"}),
         1, "not usable on Windows"},
        {"driveOnEveryTarget", [](const ScratchDir& d) { d.write("t/c:x", ""); }, plain, 1,
         "starts with a drive (\"X:\"): c:x"},
        {"trailingDotForWindows", [](const ScratchDir& d) { d.write("t/x./y", ""); },
         with({"--target", "windows"}), 1, "not usable on Windows"},
        {"directoryCycle", [](const ScratchDir& d) { d.symlink("..", "t/sub/up"); }, plain, 1,
         "directory cycle: sub/up"},
        {"fifo", [](const ScratchDir& d) { ASSERT_EQ(mkfifo(d.file("t/pipe").c_str(), 0644), 0); }, plain, 1,
         "pipe is a fifo"},
        // The kernel reports size 0 for this file, then delivers content.
        {"fileChangesWhileRead", [](const ScratchDir& d) { d.symlink("/proc/self/status", "t/status"); },
         {"--input", "IN", "--main", "main", "--output", "OUT", "--follow-external-links"},
         1, "status changed while it was being packed"},
        {"outputUnwritable", none, {"--input", "IN", "--main", "main", "--output", "/nonexistent/dir/b.qev"}, 1,
         "the folder /nonexistent/dir of output /nonexistent/dir/b.qev does not exist"},
    };
}

// gtest finds this overload by the argument's type and prints the label in place of the struct's
// raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.label; }

class BlockErrors : public ::testing::TestWithParam<ErrorCase> {};

// Checks the whole form of a refusal: the exit code, the prefix at the very start of standard
// error, the row's message, a single line and no output file.
TEST_P(BlockErrors, OneLineErrorAndNoOutput) {
    const ErrorCase& param = GetParam();
    ScratchDir dir("pack");
    dir.write("t/main", "#!main");
    param.setup(dir);
    std::vector<std::string> arguments = {"block"};
    for (const std::string& argument : param.arguments) {
        // Only an argument that is exactly IN or OUT is replaced. Real paths in a row, such as
        // /nonexistent/dir/b.qev, go through as written.
        arguments.push_back(argument == "IN" ? dir.file("t") : argument == "OUT" ? dir.file("out.qev") : argument);
    }
    ProcessResult result = runPack(arguments);
    EXPECT_TRUE(result.exitedWith(param.exitCode)) << result.describe();
    std::string expected = std::string("talvir-pack: error: ");
    // Comparing from position 0 means that no warning or progress line may come before the error.
    EXPECT_EQ(result.standardError.compare(0, expected.size(), expected), 0) << result.describe();
    EXPECT_NE(result.standardError.find(param.message), std::string::npos) << result.describe();
    // One newline means one line: neither a usage text nor a second error may follow.
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1) << result.describe();
    EXPECT_NE(access(dir.file("out.qev").c_str(), F_OK), 0) << "an output was written";
}

// The label becomes part of the test's name, so it has to be unique in the table and made of
// letters, digits or underscores, which is why the labels have no spaces.
INSTANTIATE_TEST_SUITE_P(Cases, BlockErrors, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BlockErrors, UnreadableFile) {
    // Mode 0 stops an ordinary user from opening the file, but permission bits do not hold root
    // back, so the refusal could not be provoked there.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ScratchDir dir("pack");
    dir.write("t/main", "#!main");
    dir.write("t/secret", "x", 0);
    ProcessResult result =
        runPack({"block", "--input", dir.file("t"), "--main", "main", "--output", dir.file("out.qev")});
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    // The message names the file relative to the input directory, "secret" and not "t/secret".
    EXPECT_NE(result.standardError.find("cannot open secret"), std::string::npos) << result.describe();
}

TEST(CommandLine, HelpVersionAndUnknownCommand) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        // An empty string in either of these two fields is found in any text, so it leaves that
        // stream unchecked. The success rows use this for standard error, the failing rows for
        // standard output.
        const char* inStdout;
        const char* inStderr;
    };
    // A message ending in \n also pins the end of the line: "missing FILE\n" fails if the tool
    // adds anything after FILE. The rows without it accept a longer message.
    for (const Case& c : {
             Case{{"--help"}, 0, "Usage: talvir-pack <command>", ""},
             Case{{"--version"}, 0, "talvir-pack ", ""},
             Case{{"block", "--help"}, 0, "Usage: talvir-pack block", ""},
             Case{{"build", "--help"}, 0, "Usage: talvir-pack build", ""},
             Case{{"list", "--help"}, 0, "Usage: talvir-pack list", ""},
             Case{{"verify", "--help"}, 0, "Usage: talvir-pack verify", ""},
             Case{{"extract", "--help"}, 0, "Usage: talvir-pack extract", ""},
             Case{{}, 2, "", "Usage: talvir-pack <command>"},
             Case{{"frobnicate"}, 2, "", "talvir-pack: error: unknown command 'frobnicate'"},
             Case{{"list"}, 2, "", "talvir-pack: error: missing FILE\n"},
             Case{{"-q"}, 2, "", "talvir-pack: error: -q belongs after the command"},
             Case{{"--quiet", "list"}, 2, "", "talvir-pack: error: --quiet belongs after the command"},
             Case{{"--versoin"}, 2, "", "talvir-pack: error: unknown option --versoin; did you mean --version?"},
             Case{{"--frob"}, 2, "", "talvir-pack: error: unknown option --frob (see talvir-pack --help)"},
             Case{{"block", "-j"}, 2, "", "talvir-pack: error: --threads needs a value\n"},
             Case{{"block", "-q=yes"}, 2, "", "talvir-pack: error: unexpected '=yes' after a short option: a flag "
                                              "takes no value"},
             Case{{"list", "--jsno", "x"}, 2, "", "talvir-pack: error: unknown option --jsno; did you mean --json?"},
             Case{{"list", "--progress", "loud", "x"}, 2, "", "--progress must be auto, plain or none, not 'loud'"},
             Case{{"list", "-q", "--progress", "plain", "x"}, 2, "", "--quiet and --progress contradict"},
             Case{{"extract", "x.qev"}, 2, "", "missing --output"},
         }) {
        ProcessResult result = runPack(c.arguments);
        SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
        EXPECT_TRUE(result.exitedWith(c.exitCode)) << result.describe();
        EXPECT_NE(result.standardOutput.find(c.inStdout), std::string::npos) << result.describe();
        EXPECT_NE(result.standardError.find(c.inStderr), std::string::npos) << result.describe();
    }
}

}  // namespace
