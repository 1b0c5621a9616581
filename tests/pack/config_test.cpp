// config_test.cpp - talvir-pack build --config: every launcher of a release from one TOML file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::ScratchDir;

namespace {

// Tells whether a file of the stage can be read, which the tests use to skip when a stub they need
// is absent.
bool staged(const char* stub) { return access((std::string(kStageRoot) + "/" + stub).c_str(), R_OK) == 0; }

// A release: one tree per machine, the shared settings at the top, a table per target.
const char* const kRelease =
    "# every launcher of the release\n"
    "main = \"bin/app\"\n"
    "product = \"Quorvane Vessik\"\n"
    "app-version = \"2.0\"\n"
    "level = 3\n"
    "exclude = [\"*.log\", \"cache/\"]\n"
    "no-prune = true\n"
    "keep-pycache = false\n"
    "library-dir = \"../stage\"\n"
    "\n"
    "[linux]\n"
    "input = \"../dist\"\n"
    "output = \"out/linux/app\"\n"
    "\n"
    "[linux-aarch64]\n"
    "input = \"../dist\"\n"
    "output = \"out/arm/app\"\n"
    "\n"
    "[windows]\n"
    "input = \"../dist-windows\"\n"
    "main = \"app.exe\"\n"
    "output = \"out/windows/app\"\n"
    "company = \"Holm & Brand\"\n";

// Lays out two input trees, a copy of the stage, the release file and empty output folders. The
// file's builds write below release/out and the command line's below cli, so the results of both
// can be compared side by side.
class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("dist/bin/app", "#!/bin/sh\necho app\n", 0755);
        dir.write("dist/share/data", "data");
        // This log and cache/x below match the file's exclude patterns, so a build that lost those
        // patterns would pack more and differ.
        dir.write("dist/share/debug.log", "left out");
        dir.write("dist-windows/app.exe", minimalPeImage());
        dir.write("dist-windows/cache/x", "left out");
        for (const char* stub : {"stub-linux-x86_64", "stub-linux-aarch64", "stub-windows-x64.exe", "talvir.ico"}) {
            // A stub that is not staged is left out of the copy without failing, and each test
            // that needs one checks for it first.
            if (staged(stub)) dir.write(std::string("stage/") + stub, readFile(std::string(kStageRoot) + "/" + stub), 0755);
        }
        // The relative paths in the file are meant from its own folder: "../dist" in
        // release/talvir.toml is the dist tree made above, and "out/linux/app" ends up below
        // release.
        dir.write("release/talvir.toml", kRelease);
        for (const char* folder : {"release/out", "release/out/linux", "release/out/arm", "release/out/windows", "cli",
                                   "cli/linux", "cli/arm", "cli/windows"}) {
            dir.makeDirectory(folder);
        }
    }

    // The same build, written out on the command line.
    std::string commandLineBuild(const std::string& target, const std::vector<std::string>& extra = {}) {
        // The windows table sets its own main, which wins over the one at the top of the file, so
        // the equal command line needs app.exe here and bin/app for the others.
        bool windows = target == "windows";
        std::string folder = target == "linux-aarch64" ? "arm" : target;
        // The settings repeat kRelease one by one. "keep-pycache = false" has no counterpart
        // because leaving the flag out means the same, and the list under exclude becomes one
        // --exclude for each pattern.
        std::vector<std::string> arguments = {
            "build", "--target", target, "--input", dir.file(windows ? "dist-windows" : "dist"), "--main",
            windows ? "app.exe" : "bin/app", "--product", "Quorvane Vessik", "--app-version", "2.0", "--level", "3",
            "--exclude", "*.log", "--exclude", "cache/", "--no-prune", "--library-dir", dir.file("stage"),
            "--output", dir.file("cli/" + folder + "/app")};
        // The company stands in the windows table only, so giving it for another target would make
        // the launchers differ.
        if (windows) arguments.insert(arguments.end(), {"--company", "Holm & Brand"});
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ProcessResult result = runPack(arguments);
        // An ASSERT cannot be used in a function that returns a value, so a failed build is
        // recorded here and the file is still read.
        EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        // The windows build is given "app" as its output and writes "app.exe".
        return readFile(dir.file("cli/" + folder + "/app" + (windows ? ".exe" : "")));
    }

    ScratchDir dir{"pack"};
};

TEST_F(ConfigFile, OneFileBuildsEveryTargetByteForByteAsTheCommandLineDoes) {
    if (!staged("stub-linux-x86_64") || !staged("stub-linux-aarch64") || !staged("stub-windows-x64.exe")) {
        GTEST_SKIP() << "the stubs of all three targets are not staged in " << kStageRoot;
    }
    // Without --target every table of the file is built, which is why all three stubs are needed.
    ProcessResult all = runPack({"build", "--config", dir.file("release/talvir.toml")});
    ASSERT_TRUE(all.exitedWith(0)) << all.describe();
    EXPECT_NE(all.standardOutput.find("out/windows/app.exe: launcher"), std::string::npos) << all.describe();
    // Equal bytes also require that a launcher does not depend on where it is written, since the
    // two builds use different folders.
    EXPECT_EQ(readFile(dir.file("release/out/linux/app")), commandLineBuild("linux"));
    EXPECT_EQ(readFile(dir.file("release/out/arm/app")), commandLineBuild("linux-aarch64"));
    EXPECT_EQ(readFile(dir.file("release/out/windows/app.exe")), commandLineBuild("windows"));
}

TEST_F(ConfigFile, TheCommandLineWinsAndTargetPicksOneTable) {
    if (!staged("stub-linux-x86_64")) GTEST_SKIP() << "no stub staged in " << kStageRoot;
    // "-V 3.0" replaces the file's 2.0, and the single --exclude replaces both patterns of its
    // list, so share/ is left out while *.log and cache/ no longer apply.
    ProcessResult one = runPack({"build", "--config", dir.file("release/talvir.toml"), "-t", "linux", "-V", "3.0",
                                 "--exclude", "share/"});
    ASSERT_TRUE(one.exitedWith(0)) << one.describe();
    EXPECT_EQ(access(dir.file("release/out/arm/app").c_str(), F_OK), -1) << "only the table --target names";
    EXPECT_EQ(access(dir.file("release/out/windows/app.exe").c_str(), F_OK), -1);
    std::string launcher = readFile(dir.file("release/out/linux/app"));
    // An option given on the command line replaces the file's (a repeatable one all of its values); the rest stay.
    ProcessResult overridden = runPack({"build", "--target", "linux", "--input", dir.file("dist"), "--main", "bin/app",
                                        "--product", "Quorvane Vessik", "--app-version", "3.0", "--level", "3",
                                        "--exclude", "share/", "--no-prune", "--library-dir", dir.file("stage"),
                                        "--output", dir.file("cli/linux/app")});
    ASSERT_TRUE(overridden.exitedWith(0)) << overridden.describe();
    // This comparison has to come before the next line, whose build writes to the same
    // cli/linux/app.
    EXPECT_EQ(readFile(dir.file("cli/linux/app")), launcher);
    // The file's settings without the overrides must give another launcher; otherwise the equality
    // above would also hold if both builds ignored them.
    EXPECT_NE(commandLineBuild("linux"), launcher);
}

TEST_F(ConfigFile, FaultsOfTheFileAreOneLineNamingTheKey) {
    struct Case {
        const char* label;
        std::string content;
        const char* message;
    };
    // The target asked for below is linux-aarch64, yet the misspelt key in [linux] still has to be
    // reported: the tables that are not picked are checked too. The last case is well formed and
    // fails only because it lacks the table asked for.
    for (const Case& c : {
             Case{"misspelt key", "levle = 3\n", "talvir.toml: levle is not an option of talvir-pack build; did you "
                                                 "mean level?"},
             Case{"in a table", "[linux]\nprodcut = \"x\"\n", "talvir.toml: [linux] prodcut is not an option"},
             Case{"not a target", "[macos]\noutput = \"x\"\n", "talvir.toml: [macos] is not a target"},
             Case{"flag as text", "keep-pycache = \"yes\"\n", "keep-pycache must be true or false"},
             Case{"list for one value", "product = [\"a\", \"b\"]\n", "product takes one value, not a list"},
             Case{"a date", "app-version = 1979-05-27\n", "app-version must be a text or a whole number"},
             Case{"the file itself", "config = \"other.toml\"\n", "config is not an option"},
             Case{"malformed", "level = \n", "talvir.toml:1:"},
             Case{"no such table", "[windows]\noutput = \"x\"\n", "has no table for --target linux-aarch64"},
         }) {
        SCOPED_TRACE(c.label);
        dir.write("bad/talvir.toml", c.content);
        ProcessResult result = runPack({"build", "--config", dir.file("bad/talvir.toml"), "-t", "linux-aarch64"});
        EXPECT_TRUE(result.exitedWith(2)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        // The first newline is also the last character, so the message is exactly one line.
        EXPECT_EQ(result.standardError.find('\n'), result.standardError.size() - 1) << result.describe();
    }
    ProcessResult missing = runPack({"build", "--config", dir.file("none.toml")});
    EXPECT_TRUE(missing.exitedWith(2)) << missing.describe();
    EXPECT_NE(missing.standardError.find("is not a readable file"), std::string::npos) << missing.describe();
}

}  // namespace
