// depfile_test.cpp - talvir-pack --depfile and talvir_add_launcher in a project of its own, under make and ninja.
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::runProcess;
using talvir_test::ScratchDir;
using talvir_test::writeFile;

namespace {

// Serves both as the file to look for before a build and as the name expected among the inputs in
// a depfile.
const std::string kStub = std::string(kStageRoot) + "/stub-linux-x86_64";

// "command -v" is part of the shell, so it has to go through sh. The name is pasted in without
// quoting, which suits only plain program names.
bool haveProgram(const std::string& name) {
    ProcessOptions options;
    options.argv = {"sh", "-c", "command -v " + name};
    return runProcess(options).exitedWith(0);
}

ProcessResult runCmake(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.argv = {TALVIR_CMAKE_COMMAND};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    return runProcess(options);
}

TEST(Depfile, EveryFileAndFolderReadEscapedWithAnEmptyRuleEach) {
    ScratchDir dir("pack");
    dir.write("app/main", "#!/bin/sh\n", 0755);
    // The space, dollar, hash, colon and percent sign each mean something to make, so one path
    // exercises all the escapes.
    dir.write("app/sp ace/d$x#y:z%w", "odd");
    // An empty folder has no file to stand for it, so it has to be listed itself for a file added
    // to it later to be noticed.
    dir.makeDirectory("app/empty");
    dir.write("app/__pycache__/m.pyc", "left out, so not read");
    dir.write("app/logs/a.log", "excluded, so not read");
    dir.symlink("nowhere", "app/dangling");
    const std::string app = dir.file("app");
    ProcessResult block = runPack({"block", "--input", app, "--main", "main", "--output", dir.file("b.qev"), "-x",
                                   "logs/", "--depfile", dir.file("b.d")});
    ASSERT_TRUE(block.exitedWith(0)) << block.describe();
    // The order is the sorted one the depfile uses. Files and folders left out are missing here,
    // as is the dangling link. On disk the last name is d$x#y:z%w; it is written with the dollar
    // doubled and a backslash before the space, hash and colon.
    const std::string inputs[] = {app, app + "/empty", app + "/main", app + "/sp\\ ace",
                                  app + "/sp\\ ace/d$$x\\#y\\:z%w"};
    std::string expected = dir.file("b.qev") + ":";
    // Each input goes on a line of its own, joined by a backslash at the end of the line before.
    for (const std::string& input : inputs) expected += " \\\n  " + input;
    expected += "\n";
    for (std::string input : inputs) {
        // Only the last input ends in w, and the percent sign is its second to last character, so
        // the backslash goes in just before it: z%w becomes z\%w. The loop works on copies, which
        // leaves the list of inputs as it was.
        if (input.back() == 'w') input.insert(input.size() - 2, "\\");  // '%' escaped where it would be a pattern
        // The rule without commands keeps make going once a file is gone; otherwise it would stop
        // because it knows no way to make the missing prerequisite.
        expected += "\n" + input + ":\n";
    }
    EXPECT_EQ(readFile(dir.file("b.d")), expected);

    // Only build needs the stub, so the block checks above and the refusal at the end run without
    // one.
    if (access(kStub.c_str(), R_OK) == 0) {
        ProcessResult build = runPack({"build", "--input", app, "--main", "main", "--output", dir.file("launcher"),
                                       "--library-dir", kStageRoot, "--depfile", dir.file("l.d")});
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        std::string written = readFile(dir.file("l.d"));
        EXPECT_EQ(written.find(dir.file("launcher") + ": \\\n"), 0u) << written;
        EXPECT_NE(written.find("\n  " + app + " \\\n"), std::string::npos) << written;
        // The stub is an input of the launcher as well, so a new stub leads to a new launcher.
        EXPECT_NE(written.find("\n" + kStub + ":\n"), std::string::npos) << written;
        // This build is given no -x, so the log that block left out is read and has to be listed.
        EXPECT_NE(written.find("/logs/a.log"), std::string::npos) << "not excluded in a build: " << written;
        EXPECT_EQ(written.find("dangling"), std::string::npos) << written;
        EXPECT_EQ(written.find("__pycache__"), std::string::npos) << written;

        ProcessResult ready = runPack({"build", "--attached-data", dir.file("b.qev"), "--output", dir.file("r"),
                                       "--library-dir", kStageRoot, "--depfile", dir.file("r.d")});
        ASSERT_TRUE(ready.exitedWith(0)) << ready.describe();
        // Sorted, so the stage may sort before or after the scratch folder.
        const std::string first = std::min(dir.file("b.qev"), kStub), second = std::max(dir.file("b.qev"), kStub);
        // With a ready block the tree is not read, so the block and the stub are the only inputs,
        // each followed by its empty rule in the same order.
        EXPECT_EQ(readFile(dir.file("r.d")),
                  dir.file("r") + ": \\\n  " + first + " \\\n  " + second + "\n\n" + first + ":\n\n" + second + ":\n");
    }

    // make and ninja read a backslash differently: refused, and no depfile is left behind.
    dir.write("back\\slash/main", "#!/bin/sh\n");
    // The backslash is in the input folder's own name, so every path below it would carry one.
    ProcessResult refused = runPack({"block", "--input", dir.file("back\\slash"), "--main", "main", "--output",
                                     dir.file("c.qev"),
                                     "--depfile", dir.file("c.d")});
    EXPECT_TRUE(refused.exitedWith(1)) << refused.describe();
    EXPECT_NE(refused.standardError.find("--depfile cannot name"), std::string::npos) << refused.describe();
    EXPECT_NE(access(dir.file("c.d").c_str(), F_OK), 0);
}

// Every file and folder below root, and the root, dated back by seconds.
void dateBack(const std::string& root, int seconds) {
    // nftw takes a plain function and passes it no data of the caller's, so the lambda cannot
    // capture and the times have to be static. Two calls at once would share them.
    static struct timespec times[2];
    times[0] = times[1] = {time(nullptr) - seconds, 0};
    // FTW_PHYS reports links without following them, so the walk stays inside root; 16 is the most
    // folders it keeps open at a time.
    nftw(root.c_str(), [](const char* path, const struct stat*, int, struct FTW*) {
        // Dates a link itself and not its target, which also works for a link that leads nowhere.
        utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
        return 0;
    }, 16, FTW_PHYS);
}

// Tells whether a launcher was replaced: a new file put in its place has another inode, even if
// its content is the same. A missing file gives 0.
ino_t inodeOf(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The name CMake takes after -G and the program which that generator needs to be installed.
struct GeneratorCase {
    const char* generator;
    const char* program;
};

// A project of the user's own, with a tree whose names need quoting and a dangling link.
TEST(CMakeProject, RepacksExactlyWhenTheTreeChangesUnderEveryGenerator) {
    if (access(kStub.c_str(), R_OK) != 0) GTEST_SKIP() << "no stub staged in " << kStageRoot;
    for (const GeneratorCase& c : {GeneratorCase{"Unix Makefiles", "make"}, GeneratorCase{"Ninja", "ninja"}}) {
        SCOPED_TRACE(c.generator);
        if (!haveProgram(c.program)) {
            // A missing program is a failure and not a skip, so a machine without it cannot pass
            // unnoticed; the loop still goes on to the other generator.
            ADD_FAILURE() << "no " << c.program << " (tools/lib.sh installs it)";
            continue;
        }
        ScratchDir dir("pack");
        // A stage of its own, dated back with the tree, so that only the tree's changes count.
        writeFile(dir.file("stage/stub-linux-x86_64"), readFile(kStub), 0755);
        const std::string app = dir.file("my app$");
        dir.write("my app$/main", "#!/bin/sh\n", 0755);
        dir.write("my app$/with space$1", "one");
        dir.write("my app$/sub/gone", "two");
        dir.write("my app$/sub/kept", "three");
        dir.symlink("nowhere", "my app$/dangling");
        // The project enables no language, so configuring needs no compiler. The input path has a
        // space and a dollar sign in it, and both have to survive CMake, the generated rule and
        // the depfile.
        dir.write("project/CMakeLists.txt",
                  "cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
                  "list(APPEND CMAKE_MODULE_PATH \"" TALVIR_CMAKE_MODULES "\")\ninclude(TalvirLauncher)\n"
                  "talvir_add_launcher(NAME app_launcher INPUT \"" + app + "\" MAIN main OUTPUT app\n"
                  "  OUTPUT_VARIABLE written LIBRARY_DIR \"" + dir.file("stage") + "\" APP_VERSION 2.0\n"
                  "  EXCLUDE \"*.log\" KEEP_PYCACHE THREADS 0 NO_PRUNE)\n"
                  "message(STATUS \"launcher: ${written}\")\n");
        ProcessResult configured = runCmake({"-G", c.generator, "-S", dir.file("project"), "-B", dir.file("build"),
                                             "-DTALVIR_PACK_EXECUTABLE=" TALVIR_PACK_EXE});
        ASSERT_TRUE(configured.exitedWith(0)) << configured.describe();
        // OUTPUT was given as plain "app", and the variable comes back as the full path in the
        // build folder.
        EXPECT_NE(configured.standardOutput.find("launcher: " + dir.file("build/app") + "\n"), std::string::npos)
            << configured.describe();
        const std::string launcher = dir.file("build/app");
        // Used for every build after configuring. A failure is recorded without stopping, because
        // a lambda that returns a value cannot hold an ASSERT.
        auto build = [&]() {
            ProcessResult built = runCmake({"--build", dir.file("build")});
            EXPECT_TRUE(built.exitedWith(0)) << built.describe();
            return built;
        };
        auto listed = [&]() { return runPack({"list", launcher}).standardOutput; };
        // Inputs two minutes old, older than the launcher: a build repacks only for a change made now.
        auto settle = [&]() {
            // The launcher keeps its time while its inputs go back 120 seconds, so they are older
            // even where times are coarse. The inode returned is the one to compare after the next
            // build.
            dateBack(app, 120);
            dateBack(dir.file("stage"), 120);
            return inodeOf(launcher);
        };
        build();
        EXPECT_NE(listed().find("with space$1\n"), std::string::npos) << listed();
        EXPECT_EQ(listed().find("dangling"), std::string::npos) << listed();

        ino_t before = settle();
        build();
        // Shows that the depfile and the launcher agree after a build. If an input always looked
        // newer, the checks for a repack below would pass without any change.
        EXPECT_EQ(inodeOf(launcher), before) << "repacked with nothing changed";

        struct Change {
            const char* label;
            std::function<void()> make;
            const char* present;  // in the repacked launcher's list
            const char* absent;
        };
        // The changes run in this order on one tree and add up. Deleting, renaming and adding
        // touch the time of a folder, while new content touches only the file, so both files and
        // folders have to be in the depfile.
        for (const Change& change : {
                 // The depfile of the build before still names sub/gone, so this build also
                 // depends on the empty rule written for it.
                 Change{"a file deleted", [&] { unlink((app + "/sub/gone").c_str()); }, "sub/kept\n", "sub/gone\n"},
                 Change{"a file renamed",
                        [&] { rename((app + "/with space$1").c_str(), (app + "/renamed $2").c_str()); },
                        "renamed $2\n", "with space$1\n"},
                 Change{"a file added to a folder", [&] { writeFile(app + "/sub/new", "four"); }, "sub/new\n", ""},
                 Change{"a file's content", [&] { writeFile(app + "/sub/kept", "3"); }, "sub/kept\n", ""},
             }) {
            SCOPED_TRACE(change.label);
            // Dating back has to come before the change; the other way round, it would make the
            // changed file old too, and nothing would be repacked.
            before = settle();
            change.make();
            build();
            EXPECT_NE(inodeOf(launcher), before) << "not repacked";
            std::string entries = listed();
            EXPECT_NE(entries.find(change.present), std::string::npos) << entries;
            // An empty text means there is no name to look for. It must not reach the search,
            // because an empty string is found in any text and the check would fail.
            if (*change.absent != 0) {
                EXPECT_EQ(entries.find(change.absent), std::string::npos) << entries;
            }
        }
    }
}

TEST(CMakeProject, UnknownKeywordsAndMissingValuesStopTheConfigureStep) {
    struct Case {
        const char* call;
        const char* message;
    };
    for (const Case& c : {
             Case{"APP_VERSON 2.0", "unknown keyword or stray value 'APP_VERSON'"},
             Case{"LEVEL", "LEVEL needs a value"},
             Case{"PRUNE NO_PRUNE", "PRUNE and NO_PRUNE contradict each other"},
             Case{"FOLLOW_EXTERNAL_LINKS NO_EXTERNAL_LINKS", "FOLLOW_EXTERNAL_LINKS and NO_EXTERNAL_LINKS contradict"},
             Case{"MEMORY", "MEMORY needs a value"},
         }) {
        SCOPED_TRACE(c.call);
        ScratchDir dir("pack");
        dir.write("project/CMakeLists.txt",
                  std::string("cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
                              "list(APPEND CMAKE_MODULE_PATH \"" TALVIR_CMAKE_MODULES "\")\ninclude(TalvirLauncher)\n"
                              "talvir_add_launcher(NAME l INPUT in MAIN main OUTPUT out ") +
                      c.call + ")\n");
        ProcessResult configured = runCmake({"-S", dir.file("project"), "-B", dir.file("build"),
                                             "-DTALVIR_PACK_EXECUTABLE=" TALVIR_PACK_EXE});
        // The keywords are checked while configuring, so the error comes before any build is
        // started.
        EXPECT_FALSE(configured.exitedWith(0)) << configured.describe();
        EXPECT_NE(configured.standardError.find(c.message), std::string::npos) << configured.describe();
    }
}

// The options about links out of the tree and the memory budget reach the build.
TEST(CMakeProject, LinkAndMemoryKeywordsReachTheBuild) {
    if (access(kStub.c_str(), R_OK) != 0) GTEST_SKIP() << "no stub staged in " << kStageRoot;
    struct Case {
        const char* keywords;
        bool builds;
        const char* said;     // in the build's output
        const char* notSaid;
    };
    for (const Case& c : {
             // The three link cases cover the choices: follow with a warning when nothing is said,
             // follow in silence, or refuse. MEMORY 1 is too small a budget and fails, while 64M
             // is accepted.
             Case{"", true, "warning: following the symbolic link config out of the input to", nullptr},
             Case{"FOLLOW_EXTERNAL_LINKS", true, nullptr, "warning"},
             Case{"NO_EXTERNAL_LINKS", false, "leads out of the input to", nullptr},
             Case{"MEMORY 1", false, "--memory", nullptr},
             Case{"MEMORY 64M FOLLOW_EXTERNAL_LINKS", true, nullptr, "warning"},
         }) {
        SCOPED_TRACE(c.keywords);
        ScratchDir dir("pack");
        dir.write("app/main", "#!/bin/sh\n", 0755);
        dir.write("outside/config", "settings");
        // The link holds the full path of a file beside the input folder, so it leads out of the
        // tree but does not dangle.
        dir.symlink(dir.file("outside/config"), "app/config");
        dir.write("project/CMakeLists.txt",
                  std::string("cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
                              "list(APPEND CMAKE_MODULE_PATH \"" TALVIR_CMAKE_MODULES "\")\ninclude(TalvirLauncher)\n"
                              "talvir_add_launcher(NAME l INPUT \"") +
                      dir.file("app") + "\" MAIN main OUTPUT app LIBRARY_DIR \"" + kStageRoot + "\" " + c.keywords +
                      ")\n");
        ProcessResult configured = runCmake({"-S", dir.file("project"), "-B", dir.file("build"),
                                             "-DTALVIR_PACK_EXECUTABLE=" TALVIR_PACK_EXE});
        // Configuring has to succeed in every case, including those that cannot build, since the
        // refusal comes from talvir-pack when the build runs it.
        ASSERT_TRUE(configured.exitedWith(0)) << configured.describe();
        ProcessResult built = runCmake({"--build", dir.file("build")});
        EXPECT_EQ(built.exitedWith(0), c.builds) << built.describe();
        // The build tool may pass a command's messages on through either stream, so both are
        // searched.
        std::string output = built.standardOutput + built.standardError;
        if (c.said != nullptr) {
            EXPECT_NE(output.find(c.said), std::string::npos) << built.describe();
        }
        if (c.notSaid != nullptr) {
            EXPECT_EQ(output.find(c.notSaid), std::string::npos) << built.describe();
        }
        // The launcher exists exactly when the build is meant to succeed, so a refused build must
        // not leave one behind.
        EXPECT_EQ(access(dir.file("build/app").c_str(), F_OK) == 0, c.builds);
    }
}

TEST(CMakeProject, OutputVariableIsTheFileWrittenForEveryTarget) {
    struct Case {
        const char* target;
        const char* output;
        std::string written;  // relative to the build folder
    };
    // The windows target adds .exe to "sub/app" but leaves "App.EXE" alone, so an ending already
    // there counts whatever its case.
    for (const Case& c : {Case{"linux", "app", "app"}, Case{"windows", "sub/app", "sub/app.exe"},
                          Case{"windows", "App.EXE", "App.EXE"}}) {
        SCOPED_TRACE(std::string(c.target) + " " + c.output);
        ScratchDir dir("pack");
        // The project is configured and never built, so neither a stub nor the input folder has to
        // exist, and the windows target can be checked as well.
        dir.write("project/CMakeLists.txt",
                  std::string("cmake_minimum_required(VERSION 3.25)\nproject(user NONE)\n"
                              "list(APPEND CMAKE_MODULE_PATH \"" TALVIR_CMAKE_MODULES "\")\ninclude(TalvirLauncher)\n"
                              "talvir_add_launcher(NAME l INPUT in MAIN main TARGET ") +
                      c.target + " OUTPUT " + c.output + " OUTPUT_VARIABLE written)\n"
                      "get_target_property(property l TALVIR_LAUNCHER_OUTPUT)\n"
                      "message(STATUS \"written: ${written}, property: ${property}\")\n");
        ProcessResult configured = runCmake({"-S", dir.file("project"), "-B", dir.file("build"),
                                             "-DTALVIR_PACK_EXECUTABLE=" TALVIR_PACK_EXE});
        ASSERT_TRUE(configured.exitedWith(0)) << configured.describe();
        std::string written = dir.file("build/" + c.written);
        // The variable and the target's property have to give the same full path, so a project may
        // use either one.
        EXPECT_NE(configured.standardOutput.find("written: " + written + ", property: " + written + "\n"),
                  std::string::npos)
            << configured.describe();
    }
}

}  // namespace
