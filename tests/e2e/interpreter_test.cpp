// interpreter_test.cpp - a packed interpreter that finds its home from argv[0]: the machine's own Python 3.11 with its standard library as the tree (Linux).
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/e2e/e2e_helpers.h"
#include "tests/pack/pack_helpers.h"

using e2e::LauncherWorld;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;

namespace fs = std::filesystem;

namespace {

// Packs a copy of the machine's Python 3.11 and checks which library and argv[0] the interpreter
// sees when a launcher starts it. stagePython() lays out the tree, the pack tool builds one
// launcher for each way of passing argv[0], and the packed Python runs kReport, whose output
// lines() splits for comparison. A second test covers the values that --argv0 accepts and only
// builds, without running the result.
const char* const kPython = "/usr/bin/python3.11";
const char* const kLibrary = "/usr/lib/python3.11";
// Prints one value a line, and the test reads them by position: the path of the os module, the
// argv[0] Python was started with, and the launcher's path from the environment.
const char* const kReport = "import os, sys; print(os.__file__); print(sys.orig_argv[0]); "
                            "print(os.environ.get('TALVIR_ONEFILE_LAUNCHER'))";

// bin/python3.11 and the standard library's modules (not its packages but
// the encodings Python starts with), and a wrapper script beside it.
void stagePython(const LauncherWorld& world) {
    fs::path app = world.appDir();
    fs::create_directories(app / "bin");
    fs::create_directories(app / "lib/python3.11");
    fs::copy_file(kPython, app / "bin/python3.11");
    for (const auto& entry : fs::directory_iterator(kLibrary)) {
        // Only .py files directly in the library folder are taken; packages are folders and fail
        // the first test.
        if (entry.is_regular_file() && entry.path().extension() == ".py") {
            fs::copy_file(entry.path(), app / "lib/python3.11" / entry.path().filename());
        }
    }
    // fs::copy() without options takes the files directly in the folder and does not descend into
    // subfolders.
    fs::copy(fs::path(kLibrary) / "encodings", app / "lib/python3.11/encodings");
    fs::remove_all(app / "lib/python3.11/encodings/__pycache__");
    talvir_test::writeFile((app / "bin/run").string(), "#!/bin/sh\nexec \"${0%/*}/python3.11\" \"$@\"\n", 0755);
}

// A final newline adds no empty line, while an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Python looks for its library starting from argv[0]. Given the launcher's path it falls back to
// the machine's library; given its path in the tree, by option or through the wrapper, it finds
// the packed one.
TEST(Interpreter, PythonFindsItsOwnLibraryWithArgv0ProgramOrAWrapper) {
    if (access(kPython, X_OK) != 0 || access((std::string(kLibrary) + "/os.py").c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no Python 3.11 with its standard library on this machine";
    }
    LauncherWorld world("python");
    stagePython(world);
    struct Case {
        const char* name;
        const char* main;
        std::vector<std::string> options;
        // Whether the build must warn, which it does where the main program is Python itself and
        // argv[0] stays the launcher's path.
        bool warned;
        bool ownLibrary;  // os.__file__ lies in the tree
        bool ownArgv0;    // Python's own argv[0] is its path in the tree
    } cases[] = {
        {"by default", "bin/python3.11", {}, true, false, false},
        {"--argv0 launcher", "bin/python3.11", {"--argv0", "launcher"}, true, false, false},
        {"--argv0 program", "bin/python3.11", {"--argv0", "program"}, false, true, true},
        {"a wrapper script", "bin/run", {}, false, true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string launcher = world.scratch().file("python-" + std::to_string(round));
        // The increment comes after the launcher's name is formed, so launcher and tree share a
        // number. A tree folder for each case keeps one case from running on files unpacked by
        // another.
        std::string spec = world.cacheDir() + "/python-" + std::to_string(round++);
        std::vector<std::string> arguments = {"build", "--input", world.appDir(), "--main", c.main, "--output", launcher,
                                              "--spec", spec, "--level", "1", "--quiet"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ProcessResult built = pack_test::runPack(arguments);
        ASSERT_TRUE(built.exitedWith(0)) << built.describe();
        // The warning has to name both remedies, and it is expected although the build runs with
        // --quiet.
        bool warned = built.standardError.find("--argv0 program") != std::string::npos &&
                      built.standardError.find("wrapper script") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << built.standardError;
        ProcessResult result = talvir_test::runProcess(world.options(launcher, {"-c", kReport}));
        ASSERT_TRUE(result.exitedWith(0)) << result.describe();
        std::vector<std::string> report = lines(result.standardOutput);
        ASSERT_EQ(report.size(), 3u) << result.describe();
        EXPECT_EQ(report[0], c.ownLibrary ? spec + "/lib/python3.11/os.py" : std::string(kLibrary) + "/os.py");
        if (c.ownArgv0) {
            EXPECT_EQ(report[1].rfind(spec + "/bin/", 0), 0u) << report[1];
        } else {
            EXPECT_EQ(report[1], launcher);
        }
        // The variable names the launcher in every case, so a program can still find it when
        // argv[0] is its own path.
        EXPECT_EQ(report[2], launcher) << "TALVIR_ONEFILE_LAUNCHER";
    }
}

// Checks the option at build time only. The value is case-sensitive and may not be empty, and
// program is refused together with a Windows target.
TEST(Interpreter, Argv0TakesLauncherOrProgramAndProgramOnLinuxOnly) {
    LauncherWorld world("argv0-options");
    world.stageApplication({});
    struct Case {
        std::vector<std::string> options;
        const char* error;  // part of the error; null: built
    } cases[] = {
        {{"--argv0", "program"}, nullptr},
        {{"--argv0", "launcher"}, nullptr},
        {{"--argv0", "Program"}, "--argv0 must be launcher or program, not 'Program'"},
        {{"--argv0", ""}, "--argv0 must be launcher or program"},
        {{"--argv0", "program", "--target", "windows"}, "--argv0 program is for Linux targets"},
    };
    int round = 0;
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"build", "--input", world.appDir(), "--main", "bin/app", "--output",
                                              world.scratch().file("out-" + std::to_string(round++))};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ProcessResult result = pack_test::runPack(arguments);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.exitedWith(0)) << result.describe();
        } else {
            // Any failing status will do; the text on standard error is what tells one refusal
            // from another.
            EXPECT_FALSE(result.exitedWith(0)) << result.describe();
            EXPECT_NE(result.standardError.find(c.error), std::string::npos) << result.describe();
        }
    }
}

}  // namespace
