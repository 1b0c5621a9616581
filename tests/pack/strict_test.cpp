// strict_test.cpp - what talvir-pack refuses before it writes: outputs, templates, options, mains and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "format/template_keys.h"
#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {

// The fingerprint of what stands at a path, to show it was left alone.
std::string describePath(const std::string& path) {
    struct stat info;
    // lstat looks at a link itself, not at its target. A failure of any kind reads as "missing".
    if (lstat(path.c_str(), &info) != 0) return "missing";
    // Only a regular file is opened: reading a FIFO without a writer would block the test. Other
    // kinds are told apart by their type bits alone.
    std::string kind = S_ISREG(info.st_mode) ? "file:" + readFile(path) : std::to_string(info.st_mode & S_IFMT);
    // The inode number shows a replacement even when the new file has the same content as the old
    // one.
    return kind + "@" + std::to_string(info.st_ino);
}

// One thing that can stand at the output path, with the fragment of the error expected for it. The
// function runs against a new scratch folder for each command, after the fixture tree "app" has
// been made there.
struct OutputCase {
    const char* label;
    std::function<std::string(const ScratchDir&)> place;  // makes what stands there, returns --output
    const char* message;                                  // empty: the command succeeds
};

// The places that count on app or app/bin/tool work because the test makes the fixture tree before
// it calls them. The last case is the one with an empty message, so it alone goes down the success
// path of the test.
std::vector<OutputCase> outputCases() {
    return {
        {"fifo",
         [](const ScratchDir& d) {
             EXPECT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
             return d.file("fifo");
         },
         "is a FIFO; only a regular file is ever replaced"},
        {"folder",
         [](const ScratchDir& d) {
             d.makeDirectory("folder");
             return d.file("folder");
         },
         "is a folder; only a regular file is ever replaced"},
        {"trailingSlash", [](const ScratchDir& d) { return d.file("new") + "/"; }, "names a folder, not a file"},
        {"symlink",
         [](const ScratchDir& d) {
             // The link's target has content of its own, so the test can show that nothing was
             // written through the link.
             d.write("victim", "victim");
             d.symlink("victim", "link");
             return d.file("link");
         },
         "is a symbolic link; only a regular file is ever replaced"},
        {"device", [](const ScratchDir&) { return std::string("/dev/null"); }, "is a character device"},
        {"theInputFolder", [](const ScratchDir& d) { return d.file("app"); }, "is a folder"},
        {"theMainProgram", [](const ScratchDir& d) { return d.file("app/bin/tool"); },
         "over the main program"},
        {"aHardLinkToTheMain",
         [](const ScratchDir& d) {
             // A hard link is a second name for the same inode. Comparing the two paths as text
             // would not show that the output is the main program.
             EXPECT_EQ(link(d.file("app/bin/tool").c_str(), d.file("hard").c_str()), 0);
             return d.file("hard");
         },
         "over the main program"},
        {"missingFolder", [](const ScratchDir& d) { return d.file("nowhere/out"); }, "does not exist"},
        // Left out of the payload, so the next build does not pack the previous one.
        {"insideTheInput",
         [](const ScratchDir& d) {
             // A file already stands at the output path inside the input, as after an earlier run.
             // It must be replaced and also stay out of the payload.
             d.write("app/out", "previous output");
             return d.file("app/out");
         },
         ""},
    };
}

// GoogleTest finds this overload by argument type and prints the label in failures instead of the
// raw bytes of the struct.
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.label; }

class OutputSafety : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputSafety, OnlyARegularFileOrNothingIsReplacedAndNeverTheInput) {
    const OutputCase& param = GetParam();
    for (const char* command : {"block", "build"}) {
        SCOPED_TRACE(command);
        // Only a build that should succeed needs a stub. The refusals are expected with or without
        // one, so they run everywhere.
        if (std::string(command) == "build" && param.message[0] == 0 && !haveLinuxStub()) continue;
        // Each command gets a new folder; in a shared one the second mkfifo or link would fail
        // because its name already exists.
        ScratchDir dir("pack");
        makeFixtureTree(dir, "app");
        std::string output = param.place(dir);
        // Both fingerprints are taken after the place is set up and before the command runs. The
        // victim exists in the symlink case alone; elsewhere it reads "missing" before and after,
        // and the comparison holds trivially.
        std::string before = describePath(output), victimBefore = describePath(dir.file("victim"));
        std::vector<std::string> arguments = {command, "--input", dir.file("app"), "--main", "bin/tool",
                                              "--output", output};
        if (std::string(command) == "build") {
            arguments.insert(arguments.end(), {"--library-dir", kStageRoot});
        }
        ProcessResult result = runPack(arguments);
        if (param.message[0] != 0) {
            // Exit code 1 stands for a refusal of what was given; the option tests below expect 2
            // for a faulty command line.
            EXPECT_TRUE(result.exitedWith(1)) << result.describe();
            EXPECT_NE(result.standardError.find(param.message), std::string::npos) << result.describe();
            EXPECT_EQ(describePath(output), before) << "the output's place was changed";
            EXPECT_EQ(describePath(dir.file("victim")), victimBefore);
            // Checked in every refused case, since two of them aim the output at this very file,
            // once by its path and once by a hard link.
            EXPECT_EQ(dir.read("app/bin/tool"), "#!/bin/sh\necho tool\n");
            continue;
        }
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        // The second "out" is the file's name relative to the input folder.
        EXPECT_NE(result.standardError.find("leaving out out: it is the output file"), std::string::npos)
            << result.describe();
        // The output is a block in one round and a launcher in the other; list has to read the
        // entries of both.
        ProcessResult list = runPack({"list", output});
        ASSERT_TRUE(list.exitedWith(0)) << list.describe();
        // The two spaces and the line break pin the whole name, so a longer name that merely ends
        // in "out" would not match.
        EXPECT_EQ(list.standardOutput.find("  out\n"), std::string::npos) << list.standardOutput;
        // A temporary file made beside the output would lie inside the input here, so it must not
        // be packed either.
        EXPECT_EQ(list.standardOutput.find(".tmp-"), std::string::npos) << list.standardOutput;
    }
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores. That is why they are written without spaces, unlike the labels of the loops
// further down.
INSTANTIATE_TEST_SUITE_P(Outputs, OutputSafety, ::testing::ValuesIn(outputCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(OutputSafetyBuild, NeverOverTheReadyBlockOrTheIcon) {
    ScratchDir dir("pack");
    writeFile(dir.file("b.qev"), wrapBlock(compressFrame(entryStream({{u"main", "m"}}))));
    writeFile(dir.file("icon.exe"), "icon");
    // The first element spells out its type because the type of the list cannot be deduced from
    // bare braces; the later ones then convert to it. In the first command the output is the block
    // itself, in the second the icon.
    for (std::vector<std::string> arguments :
         {std::vector<std::string>{"build", "--attached-data", dir.file("b.qev"), "--output", dir.file("b.qev")},
          {"build", "--target", "windows", "--attached-data", dir.file("b.qev"), "--icon", dir.file("icon.exe"),
           "--output", dir.file("icon.exe")}}) {
        ProcessResult result = runPack(arguments);
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        EXPECT_NE(result.standardError.find("refusing to write the output"), std::string::npos) << result.describe();
    }
    // The icon must keep its content, not just cause an error message.
    EXPECT_EQ(readFile(dir.file("icon.exe")), "icon");
}

// A template, the target it is checked for and a fragment of the error it must give.
struct TemplateCase {
    const char* label;
    const char* spec;
    const char* target;
    const char* message;
};

TEST(Templates, FaultsAreOneLineNamingTheFaultAndTheTemplate) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    dir.write("app/main.exe", minimalPeImage());
    // Positions in the messages count from 1. In "{TEMP}/x{VERSION" the key takes 1 to 6, the
    // slash 7 and the x 8, so the open brace is at 9. In "{TEMP}/a{b{VERSION}" the second open
    // brace after the slash is at 11. The two cases with a later {NOPE} show that the check goes
    // on past keys it knows.
    for (const TemplateCase& c : {
             TemplateCase{"unknown key", "{NOPE}/x", "linux", "unknown key {NOPE}"},
             TemplateCase{"unknown key later", "{TEMP}/{VERSION}/{NOPE}", "linux", "unknown key {NOPE}"},
             TemplateCase{"empty key", "{}", "linux", "an empty key {}"},
             TemplateCase{"unknown key for windows", "{TEMP}\\{NOPE}", "windows", "unknown key {NOPE}"},
             TemplateCase{"unclosed", "{TEMP}/x{VERSION", "linux", "the '{' at position 9 has no '}'"},
             TemplateCase{"nested", "{TEMP}/a{b{VERSION}", "linux", "a '{' at position 11 inside the placeholder"},
             TemplateCase{"lone close", "{TEMP}/x}", "linux", "a '}' at position 9 without its '{'"},
             TemplateCase{"relative", "relative/dir", "linux", "it must start with {TEMP}, {HOME}"},
             TemplateCase{"not a folder key", "{PRODUCT}/x", "linux", "it must start with"},
             TemplateCase{"windows path for linux", "C:\\x", "linux", "it must start with"},
             TemplateCase{"linux path for windows", "/opt/x", "windows", "it must start with"},
             TemplateCase{"slash for windows", "{TEMP}/x", "windows", "a '/' in a Windows template"},
             TemplateCase{"empty", "", "linux", "--spec is empty"},
         }) {
        SCOPED_TRACE(c.label);
        bool windows = std::string(c.target) == "windows";
        // No stub folder is passed. The one line expected is the template's fault, so a complaint
        // about a stub must not come in its place or beside it.
        ProcessResult result = runPack({"build", "--input", dir.file("app"), "--main", windows ? "main.exe" : "main",
                                        "--target", c.target, "--spec", c.spec, "--output", dir.file("launcher")});
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        std::string expected = std::string("talvir-pack: error: template '") + c.spec + "': ";
        // Position 0 means the output begins with this text, so no warning or progress line may
        // come before it.
        EXPECT_EQ(result.standardError.find(expected), 0u) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
        EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);
        // Both names are checked, so a launcher written with .exe added for Windows would be
        // noticed too.
        EXPECT_NE(access(dir.file("launcher.exe").c_str(), F_OK), 0);
    }
}

// The launcher's key table is what the check accepts and the help lists.
TEST(Templates, EveryKeyOfTheLaunchersTableIsAcceptedAndListed) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    ProcessResult help = runPack({"build", "--help"});
    ASSERT_TRUE(help.exitedWith(0)) << help.describe();
    // The loop runs over the table itself, so a key added there is covered here with no change to
    // the test, and fails it until the help lists the key.
    for (const TemplateKeyInfo& key : kTemplateKeys) {
        SCOPED_TRACE(key.name);
        std::string placeholder = std::string("{") + key.name + "}";
        EXPECT_NE(help.standardOutput.find(placeholder), std::string::npos);
        // A key that can begin a path stands first, as in "{HOME}/x". Any other is put behind one
        // that can, as in "{TEMP}/x{VERSION}", because a template starting with it would be
        // refused for its start.
        std::string spec = key.startsPath ? placeholder + "/x" : "{TEMP}/x" + placeholder;
        // Every round writes to the same path, so from the second one on the build also replaces
        // its own earlier output.
        ProcessResult result = runPack({"build", "--input", dir.file("app"), "--main", "main", "--spec", spec,
                                        "--output", dir.file("launcher")});
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
    }
}

struct OptionCase {
    const char* label;
    std::vector<std::string> extra;  // after a complete build of app/main into OUT
    const char* message;
};

TEST(Options, RepeatedContradictoryAndMisspeltOptionsAreRefused) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    writeFile(dir.file("b.qev"), wrapBlock(compressFrame(entryStream({{u"main", "m"}}))));
    const std::string block = dir.file("b.qev");
    // The extra arguments follow a command that is already complete. That is why a single --input
    // counts as the second one, while --level has to be given twice. The short and long forms of
    // an option count as the same option. x.ico is not created: the option is refused for the
    // target, whatever the file holds.
    for (const OptionCase& c : {
             OptionCase{"level twice", {"--level", "3", "--level", "4"}, "--level is given more than once"},
             OptionCase{"short and long", {"-l", "3", "--level", "4"}, "--level is given more than once"},
             OptionCase{"input twice", {"--input", dir.file("app")}, "--input is given more than once"},
             OptionCase{"quiet twice", {"-q", "--quiet"}, "--quiet is given more than once"},
             OptionCase{"spec twice", {"--spec", "{TEMP}/a", "--spec", "{TEMP}/b"}, "--spec is given more than once"},
             OptionCase{"prune both ways", {"--prune", "--no-prune"}, "--prune and --no-prune contradict"},
             OptionCase{"no-check with input", {"--no-check"}, "--no-check applies to --attached-data only"},
             OptionCase{"icon for linux", {"--icon", "x.ico"}, "--icon is for --target windows only"},
             OptionCase{"misspelt", {"--levle", "3"}, "unknown option --levle; did you mean --level?"},
             OptionCase{"misspelt flag", {"--keep-pycach"}, "did you mean --keep-pycache?"},
             OptionCase{"stray argument", {"stray"}, "unexpected argument 'stray'"},
         }) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", "main", "--output",
                                              dir.file("launcher")};
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        ProcessResult result = runPack(arguments);
        // Exit code 2 marks a command line that is wrong in itself, as against 1 for input that
        // was looked at and refused.
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
    }
    // These options shape how a payload is packed, and a ready block is packed already. The value
    // "3" is there so that each option has its argument and the contradiction is what gets
    // reported.
    for (const char* option : {"--level", "--threads", "--exclude"}) {
        ProcessResult result =
            runPack({"build", "--attached-data", block, option, "3", "--output", dir.file("launcher")});
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_NE(result.standardError.find(std::string("--attached-data and ") + option + " contradict"),
                  std::string::npos)
            << result.describe();
    }
    // All the runs above share this output path, so one check at the end covers them all.
    EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);
}

TEST(Options, ShortOptionsWork) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    // Every option is given in its short form, with values for level and threads, so a letter
    // bound to the wrong option would make the run fail.
    ProcessResult result = runPack({"block", "-i", dir.file("app"), "-m", "main", "-o", dir.file("b.qev"), "-l", "1",
                                    "-j", "2", "-q"});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // -q must leave standard output empty; standard error is not looked at.
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(runPack({"verify", "-q", dir.file("b.qev")}).exitedWith(0));
}

// One main program and what becomes of it for a target. The content is a std::string because some
// cases hold zero bytes. The message is the text that follows the name "main.x" in the error.
struct MainCase {
    const char* label;
    std::string content;
    const char* target;
    const char* message;  // empty: accepted
    bool verifyRefuses;   // verify of a ready block with this main fails too
};

// The first bytes of a 64-bit little-endian ELF executable of this machine.
std::string elfHeader(uint16_t machine, uint16_t type = 2) {
    // After the magic come 2 for 64-bit, 1 for little-endian and 1 for the version. The literal is
    // split because the E of "ELF" is a hex digit and would join the escape before it.
    std::string header("\x7f" "ELF\x02\x01\x01", 7);
    header.resize(64, '\0');
    // The type sits at offset 16: 1 is an object file, 2 an executable, 3 a shared object. Its
    // high byte stays zero, so only values up to 255 come through whole.
    header[16] = static_cast<char>(type);
    // The machine is a 16-bit little-endian number at offset 18: 183 is written as B7 00
    // (aarch64), 62 as 3E 00 (x86_64).
    header[18] = static_cast<char>(machine & 0xFF);
    header[19] = static_cast<char>(machine >> 8);
    return header;
}

// A main the target's launcher cannot start would fail at every start: the
// build refuses it, naming what it is.
TEST(MainFormat, AMainTheTargetCannotStartIsRefusedNamingWhatItIs) {
    // The running test serves as a real ELF program, and its first 4096 bytes are enough for the
    // header. The case "ELF for linux" expects it to be accepted for the x86_64 target, so the
    // tests themselves must be built for x86_64.
    std::string elf = readFile("/proc/self/exe").substr(0, 4096);
    // The last field is false for some refused mains as well: a text file or a program for another
    // machine passes verify, yet block and build turn it down. Type 3 is accepted because
    // position-independent executables carry it. The 32-bit case differs from elfHeader in its
    // class byte, 1 instead of 2, and is filled up to 64 bytes (7 + 57).
    for (const MainCase& c : {
             MainCase{"PE for linux", minimalPeImage(), "linux", "is a Windows program (a PE image)", true},
             MainCase{"ELF for windows", elf, "windows", "is not a Windows program (a PE image): it is a Linux", true},
             MainCase{"batch file for windows", "@echo off\r\nstart.exe\r\n", "windows", "is not a Windows program", true},
             MainCase{"MZ alone for windows", "MZ and nothing more", "windows", "is not a Windows program", true},
             MainCase{"empty for windows", "", "windows", "is not a Windows program (a PE image): it is an empty file", true},
             MainCase{"text for linux", "echo hello\n", "linux", "is a text file without '#!' at its start", false},
             MainCase{"binary data for linux", std::string("\x00\x01\x02junk", 7), "linux",
                      "is neither a program nor a script", false},
             MainCase{"empty for linux", "", "linux", "is an empty file", true},
             MainCase{"aarch64 ELF for x86_64", elfHeader(183), "linux",
                      "is an ELF program for aarch64, not for x86_64 (build with --target linux-aarch64", false},
             MainCase{"x86_64 ELF for aarch64", elfHeader(62), "linux-aarch64",
                      "is an ELF program for x86_64, not for aarch64 (build with --target linux-x86_64", false},
             MainCase{"32-bit ELF", std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(57, '\0'), "linux",
                      "is an ELF file, but not a 64-bit little-endian one", false},
             MainCase{"ELF object file", elfHeader(62, 1), "linux", "is an ELF object file (.o), not a program", false},
             MainCase{"script for linux", "#!/bin/sh\n", "linux", "", false},
             MainCase{"script for aarch64", "#!/bin/sh\n", "linux-aarch64", "", false},
             MainCase{"ELF for linux", elf, "linux", "", false},
             MainCase{"aarch64 ELF for aarch64", elfHeader(183), "linux-aarch64", "", false},
             MainCase{"shared object ELF for linux", elfHeader(62, 3), "linux", "", false},
             MainCase{"PE for windows", minimalPeImage(), "windows", "", false},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        dir.write("app/main.x", c.content);
        ProcessResult block = runPack({"block", "--target", c.target, "--input", dir.file("app"), "--main", "main.x",
                                       "--output", dir.file("b.qev")});
        if (c.message[0] == 0) {
            EXPECT_TRUE(block.exitedWith(0)) << block.describe();
        } else {
            EXPECT_TRUE(block.exitedWith(1)) << block.describe();
            // Position 0 again: the error must open with the main program's name and go straight
            // on to what it is.
            EXPECT_EQ(block.standardError.find(std::string("talvir-pack: error: main program main.x ") + c.message), 0u)
                << block.describe();
        }
        // A ready block's main program is checked too, by verify and by build.
        writeFile(dir.file("ready.qev"), wrapBlock(compressFrame(entryStream({{u"main.x", c.content}}))));
        ProcessResult verify = runPack({"verify", "--target", c.target, dir.file("ready.qev")});
        // The exit code follows verifyRefuses, not the message: "text for linux" has a message,
        // but verify returns 0.
        EXPECT_TRUE(verify.exitedWith(c.verifyRefuses ? 1 : 0)) << verify.describe();
        // A launcher built around that block would fail at every start just the same.
        const std::string target = c.target;
        const std::string stub = target == "windows"         ? "stub-windows-x64.exe"
                                 : target == "linux-aarch64" ? "stub-linux-aarch64"
                                                             : "stub-linux-x86_64";
        // Only the build step needs the stub of this target. Without it the round ends here, after
        // the block and verify checks have run.
        if (access((std::string(kStageRoot) + "/" + stub).c_str(), R_OK) != 0) continue;
        ProcessResult build = runPack({"build", "--attached-data", dir.file("ready.qev"), "--target", c.target,
                                       "--output", dir.file("launcher"), "--library-dir", kStageRoot});
        if (c.message[0] == 0) {
            EXPECT_TRUE(build.exitedWith(0)) << build.describe();
            continue;
        }
        EXPECT_TRUE(build.exitedWith(1)) << build.describe();
        // The error opens with the attached data, not with the main program as it does for block,
        // since the block file is what the user named.
        EXPECT_EQ(build.standardError.find("talvir-pack: error: attached data "), 0u) << build.describe();
        // The exact wording is held to only where verify lets the block through. Where verify
        // refuses it as well, the start of the error and the exit code are enough.
        if (!c.verifyRefuses) {
            EXPECT_NE(build.standardError.find("its main program main.x " + std::string(c.message)), std::string::npos)
                << build.describe();
        }
    }
}

TEST(Names, CheckedByTheRulesOfTheTargetTheyArePackedFor) {
    struct Case {
        const char* label;
        std::vector<std::string> files;
        bool linuxOk;
        bool windowsOk;
        const char* windowsMessage;
    };
    // Each set of files is packed once per target. The accented pairs show that letter case is
    // compared beyond ASCII; the capital of U+00FF is U+0178, outside Latin-1. The sharp s has no
    // single-letter capital, so it does not clash with "STRASSE". Pairs such as README and readme
    // need a scratch folder on a case-sensitive file system, or the second write would land in the
    // first file.
    for (const Case& c : {
             Case{"colon", {"lib/a:b"}, true, false, "not usable on Windows"},
             Case{"device name", {"lib/nul.txt"}, true, false, "not usable on Windows"},
             Case{"trailing dot", {"lib/x."}, true, false, "not usable on Windows"},
             Case{"case", {"README", "readme"}, true, false, "names README and readme differ only in letter case"},
             Case{"case of a folder", {"Lib/x", "lib/y"}, true, false, "names Lib and lib differ only in letter case"},
             Case{"accented case", {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"}, true, false, "differ only in letter case"},
             Case{"y with diaeresis", {"\xc3\xbf", "\xc5\xb8"}, true, false, "differ only in letter case"},
             Case{"sharp s has no simple upper case", {"stra\xc3\x9f" "e", "STRASSE"}, true, true, ""},
             Case{"reserved prefix", {"lib/.talvir-state/x"}, false, false, ".talvir-"},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        // A PE main is what the Windows rounds need to succeed. On Linux it is refused, which
        // shapes the check for that target below.
        dir.write("app/main.exe", minimalPeImage());
        for (const std::string& file : c.files) dir.write("app/" + file, file);
        for (const char* target : {"linux", "windows"}) {
            bool windows = std::string(target) == "windows";
            ProcessResult result = runPack({"block", "--target", target, "--input", dir.file("app"), "--main",
                                            "main.exe", "--output", dir.file("b.qev")});
            // The exit code cannot tell here, because the run fails over its main in any case. The
            // test looks instead for the absence of a complaint about a file name.
            if (!windows && c.linuxOk) {
                // A PE main is refused for linux; the names themselves pass.
                EXPECT_EQ(result.standardError.find("file name"), std::string::npos) << result.describe();
                continue;
            }
            // What gets here is each Windows round and the Linux round of the reserved prefix,
            // which is refused for both targets.
            bool ok = windows ? c.windowsOk : c.linuxOk;
            EXPECT_TRUE(result.exitedWith(ok ? 0 : 1)) << target << ": " << result.describe();
            if (!ok && windows) {
                EXPECT_NE(result.standardError.find(c.windowsMessage), std::string::npos) << result.describe();
            }
        }
    }
}

TEST(Names, LinuxKeepsWhatWindowsRefuses) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    // A colon and a pair of names that differ only in case: the Windows rules object to both. No
    // --target is given, so the default one has to let them through.
    dir.write("app/lib/a:b", "colon");
    dir.write("app/README", "upper");
    dir.write("app/readme", "lower");
    ProcessResult result =
        runPack({"block", "--input", dir.file("app"), "--main", "main", "--output", dir.file("b.qev")});
    ASSERT_TRUE(result.exitedWith(0)) << result.describe();
    // Unpacking shows that the names survive unchanged and that README and readme stay two files.
    ProcessResult extract = runPack({"extract", dir.file("b.qev"), "--output", dir.file("out")});
    ASSERT_TRUE(extract.exitedWith(0)) << extract.describe();
    EXPECT_EQ(dir.read("out/lib/a:b"), "colon");
    EXPECT_EQ(dir.read("out/readme"), "lower");
    // The same block fails once Windows is named as the target: verify applies the rules of the
    // target it is given, not those the block was packed under.
    ProcessResult verify = runPack({"verify", "--target", "windows", dir.file("b.qev")});
    EXPECT_TRUE(verify.exitedWith(1)) << verify.describe();
}

TEST(Names, ReservedPrefixIsRefusedByEveryCommand) {
    ScratchDir dir("pack");
    // The name uses a backslash and capitals on purpose. The prefix must be found below a folder
    // whichever separator is used and whatever the letter case, and the messages show the path
    // with a forward slash.
    std::string block = wrapBlock(compressFrame(entryStream({{u"main", "m"}, {u"sub\\.TALVIR-state", "x"}})));
    writeFile(dir.file("b.qev"), block);
    // Four commands that read a ready block: each must refuse it by itself, since a user may run
    // any of them first.
    for (std::vector<std::string> command : {std::vector<std::string>{"list", dir.file("b.qev")},
                                             {"verify", dir.file("b.qev")},
                                             {"extract", dir.file("b.qev"), "--output", dir.file("out")},
                                             {"build", "--attached-data", dir.file("b.qev"), "--output",
                                              dir.file("launcher")}}) {
        SCOPED_TRACE(command[0]);
        ProcessResult result = runPack(command);
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        EXPECT_NE(result.standardError.find("sub/.TALVIR-state"), std::string::npos) << result.describe();
    }
    // extract must not leave even the folder of the refused entry behind, so the names have to be
    // checked before that folder is made.
    EXPECT_NE(access(dir.file("out/sub").c_str(), F_OK), 0);
    // The other way in is packing a tree. The main "m" is no valid program either, but the error
    // expected is the one about the name.
    dir.write("app/main", "m");
    dir.write("app/.talvir-old-1", "x");
    ProcessResult packed = runPack({"block", "--input", dir.file("app"), "--main", "main", "--output", dir.file("c.qev")});
    EXPECT_TRUE(packed.exitedWith(1)) << packed.describe();
    EXPECT_NE(packed.standardError.find(".talvir-, which the launcher keeps for its own files: .talvir-old-1"),
              std::string::npos)
        << packed.describe();
}

}  // namespace

struct StartCase {
    const char* spec;
    const char* target;
    bool accepted;
};

// A template is accepted when its start gives an absolute path on the target:
// a folder key, the launcher's own path ({PROGRAM}.d unpacks beside it) or an
// absolute path; a relative one is refused.
TEST(Templates, AStartThatGivesAnAbsolutePathIsAccepted) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    dir.write("app/main.exe", minimalPeImage());
    // "{program}" in small letters shows that key names ignore case. On Windows "\Apps\x" is
    // refused because it depends on the current drive, while "C:\Apps\x" and the share path
    // "\\server\share\x" are complete by themselves. "{VERSION}/x" is refused because that key
    // gives a text, not a folder.
    for (const StartCase& c : {
             StartCase{"{PROGRAM_BASE}.d", "linux", true},
             StartCase{"{PROGRAM}.d", "linux", true},
             StartCase{"{program}.d/{VERSION}", "linux", true},
             StartCase{"{PROGRAM_DIR}/x", "linux", true},
             StartCase{"/opt/app/{VERSION}", "linux", true},
             StartCase{"{HOME}/.app", "linux", true},
             StartCase{"app.d", "linux", false},
             StartCase{"./app", "linux", false},
             StartCase{"{VERSION}/x", "linux", false},
             StartCase{"{PROGRAM_BASE}.d", "windows", true},
             StartCase{"{PROGRAM}.d", "windows", true},
             StartCase{"{PROGRAM_DIR}\\x", "windows", true},
             StartCase{"C:\\Apps\\x", "windows", true},
             StartCase{"\\\\server\\share\\x", "windows", true},
             StartCase{"Apps\\x", "windows", false},
             StartCase{"\\Apps\\x", "windows", false},
         }) {
        SCOPED_TRACE(std::string(c.target) + " " + c.spec);
        bool windows = std::string(c.target) == "windows";
        ProcessResult result = runPack({"build", "--input", dir.file("app"), "--main", windows ? "main.exe" : "main",
                                        "--target", c.target, "--spec", c.spec, "--output", dir.file("launcher")});
        // The verdict is read from the message and not from the exit code, because a build can
        // also fail for lack of a stub, which says nothing about the template.
        bool refusedAsRelative = result.standardError.find("it must start with") != std::string::npos;
        EXPECT_EQ(refusedAsRelative, !c.accepted) << result.describe();
        // Where the stub was built the accepted ones make their launcher.
        bool stubMissing = result.standardError.find("stub ") != std::string::npos;
        if (c.accepted && !stubMissing) EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        // A refused start must give 1 whether or not a stub exists, so this check has no such
        // condition.
        if (!c.accepted) EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    }
}

// One text given through an option and what the check says of it. An empty text is a case of its
// own, so "nothing special" is marked by nullptr in the last two fields, not by an empty string.
struct FolderTextCase {
    const char* target;
    const char* option;
    std::string text;
    const char* spec;     // nullptr: the default template
    const char* message;  // nullptr: accepted
};

// A text the template puts into the path must be one folder name there, or
// the tree lands elsewhere (../escape, a:b's stream, "App." whose dot Windows
// drops) or cannot be made at all; refused naming the option.
TEST(Templates, TextsThePathHoldsMustEachBeOneFolderName) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n");
    dir.write("app/main.exe", minimalPeImage());
    // One more than the limit of 255. The case with 255 letters, accepted for Linux, marks the
    // other side of that edge.
    const std::string longName(256, 'n');
    // 128 times a two-byte letter is 256 bytes but only 128 UTF-16 units. Linux counts bytes and
    // refuses it; Windows counts units and accepts it.
    const std::string longAccents = [] { std::string s; for (int i = 0; i < 128; ++i) s += "\xC3\xA9"; return s; }();
    // Many texts appear for both targets because the verdict differs: "My App: Pro" and "a\b" are
    // fine as a Linux folder name and refused for Windows. The same text can also pass or fail by
    // template: "../escape" is accepted once the template uses {VERSION} and not {PRODUCT}.
    // Lower-case {product_version} counts as a use like any other.
    for (const FolderTextCase& c : {
             FolderTextCase{"linux", "--product", "Quorvane Vessik", nullptr, nullptr},
             FolderTextCase{"linux", "--product", "Caf\xC3\xA9", nullptr, nullptr},
             FolderTextCase{"linux", "--product", "\xE6\x97\xA5\xE6\x9C\xAC", nullptr, nullptr},
             FolderTextCase{"linux", "--product", "My App: Pro", nullptr, nullptr},
             FolderTextCase{"linux", "--product", "a\\b", nullptr, nullptr},
             FolderTextCase{"linux", "--product", std::string(255, 'n'), nullptr, nullptr},
             FolderTextCase{"linux", "--product", "../escape", nullptr, "holds a folder separator"},
             FolderTextCase{"linux", "--product", "..", nullptr, "which names a folder on the way"},
             FolderTextCase{"linux", "--product", ".", nullptr, "which names a folder on the way"},
             FolderTextCase{"linux", "--product", "a/b", nullptr, "holds a folder separator"},
             FolderTextCase{"linux", "--product", "line\nfeed", nullptr, "holds a control character"},
             FolderTextCase{"linux", "--product", longName, nullptr, "256 bytes long, more than 255"},
             FolderTextCase{"linux", "--product", longAccents, nullptr, "256 bytes long, more than 255"},
             FolderTextCase{"linux", "--app-version", "1/2", nullptr, "--app-version '1/2' cannot be one folder"},
             FolderTextCase{"linux", "--app-version", "", nullptr, "it is empty"},
             // Given empty on purpose (an unset variable in a script) is no wish for the default.
             FolderTextCase{"linux", "--product", "", nullptr, "it is empty"},
             FolderTextCase{"windows", "--product", "", nullptr, "it is empty"},
             FolderTextCase{"linux", "--product", "", "{TEMP}/x/{VERSION}", nullptr},
             FolderTextCase{"linux", "--file-version", "..", "{TEMP}/x/{FILE_VERSION}", "--file-version"},
             FolderTextCase{"linux", "--product-version", "a/b", "{TEMP}/x/{product_version}", "--product-version"},
             // Only where the template uses it: elsewhere the text is the version record's alone.
             FolderTextCase{"linux", "--product", "../escape", "{TEMP}/x/{VERSION}", nullptr},
             FolderTextCase{"linux", "--app-version", "1/2", "{TEMP}/x/{PRODUCT}", nullptr},
             FolderTextCase{"windows", "--product", "Quorvane Vessik", nullptr, nullptr},
             FolderTextCase{"windows", "--product", "Caf\xC3\xA9", nullptr, nullptr},
             FolderTextCase{"windows", "--product", "\xE6\x97\xA5\xE6\x9C\xAC", nullptr, nullptr},
             FolderTextCase{"windows", "--product", longAccents, nullptr, nullptr},
             FolderTextCase{"windows", "--product", "My App: Pro", nullptr, "one of < > : \" | ? *"},
             FolderTextCase{"windows", "--product", "x*y", nullptr, "one of < > : \" | ? *"},
             FolderTextCase{"windows", "--product", "q\"", nullptr, "one of < > : \" | ? *"},
             FolderTextCase{"windows", "--product", "App.", nullptr, "ends in a dot or a space"},
             FolderTextCase{"windows", "--product", "App ", nullptr, "ends in a dot or a space"},
             FolderTextCase{"windows", "--product", "CON", nullptr, "a device name"},
             FolderTextCase{"windows", "--product", "nul.txt", nullptr, "a device name"},
             FolderTextCase{"windows", "--product", "a\\b", nullptr, "holds a folder separator"},
             FolderTextCase{"windows", "--product", "..\\up", nullptr, "holds a folder separator"},
             FolderTextCase{"windows", "--product", "tab\there", nullptr, "holds a control character"},
             FolderTextCase{"windows", "--product", longName, nullptr, "256 UTF-16 units long"},
             FolderTextCase{"windows", "--app-version", "2.0.", nullptr, "--app-version '2.0.'"},
             FolderTextCase{"windows", "--product", "My App: Pro", "{CACHE_DIR}\\MyApp\\{VERSION}", nullptr},
         }) {
        SCOPED_TRACE(std::string(c.target) + " " + c.option + " '" + c.text + "'");
        bool windows = std::string(c.target) == "windows";
        std::vector<std::string> arguments = {"build", "--input", dir.file("app"), "--main", windows ? "main.exe" : "main",
                                              "--target", c.target, c.option, c.text, "--output", dir.file("launcher")};
        // Without --spec the default template applies, and the cases that leave it out rely on it
        // holding both the product and the version.
        if (c.spec != nullptr) arguments.insert(arguments.end(), {"--spec", c.spec});
        // An accepted case may have left a launcher here. Without this, the check at the end of a
        // later refused case would find that old file. The result is ignored because there is
        // often nothing to remove.
        unlink(dir.file("launcher").c_str());
        ProcessResult result = runPack(arguments);
        if (c.message == nullptr) {
            // This must hold even without a stub: the build may fail later for that reason, but
            // not over the text.
            EXPECT_EQ(result.standardError.find("cannot be one folder name"), std::string::npos) << result.describe();
            if (result.standardError.find("stub ") == std::string::npos) {
                EXPECT_TRUE(result.exitedWith(0)) << result.describe();
            }
            continue;
        }
        EXPECT_TRUE(result.exitedWith(1)) << result.describe();
        // The error opens with the option, not with the template, so the user sees which argument
        // to change.
        EXPECT_EQ(result.standardError.find(std::string("talvir-pack: error: ") + c.option + " '"), 0u)
            << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        // Each refusal must also offer the way out, which is to write the folder into the template
        // itself.
        EXPECT_NE(result.standardError.find("give the folder literally in --spec"), std::string::npos);
        EXPECT_NE(access(dir.file("launcher").c_str(), F_OK), 0);
    }
}
