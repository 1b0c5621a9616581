// tree_test.cpp - what talvir-pack leaves out of a tree: --exclude patterns, __pycache__, dangling links.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessResult;
using talvir_test::readFile;
using talvir_test::ScratchDir;

namespace {

// Packs t (main "main") with extra options; returns the packed names with '/'.
std::vector<std::string> packedNames(const ScratchDir& dir, const std::vector<std::string>& extra,
                                     ProcessResult* result = nullptr) {
    std::vector<std::string> arguments = {"block", "--input", dir.file("t"), "--main", "main", "--output",
                                          dir.file("t.qev")};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    ProcessResult packed = runPack(arguments);
    if (result != nullptr) *result = packed;
    if (!packed.exitedWith(0)) return {"(failed) " + packed.standardError};
    std::vector<std::string> names;
    for (const RawEntry& entry : decodeEntries(readFile(dir.file("t.qev")))) {
        std::string name(entry.name.begin(), entry.name.end());
        std::replace(name.begin(), name.end(), '\\', '/');
        names.push_back(name);
    }
    return names;
}

void makeTree(const ScratchDir& dir) {
    for (const char* file : {"main", "a.log", "keep.txt", "logs/x.log", "logs/y.txt", "src/deep/z.log",
                             "src/deep/z.c", "tests/t1", "docs/tests", "src/__pycache__/m.cpython-311.pyc",
                             "src/m.py"}) {
        dir.write(std::string("t/") + file, std::string("#!") + file);
    }
}

TEST(Exclude, PatternsRelativeToTheInput) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::vector<std::string> names;
    };
    for (const Case& c : {
             Case{"nothing", {},
                  {"main", "a.log", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/deep/z.c",
                   "src/deep/z.log", "src/m.py", "tests/t1"}},
             Case{"top level only", {"--exclude", "*.log"},
                  {"main", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/deep/z.c", "src/deep/z.log",
                   "src/m.py", "tests/t1"}},
             Case{"any depth", {"--exclude", "**/*.log"},
                  {"main", "docs/tests", "keep.txt", "logs/y.txt", "src/deep/z.c", "src/m.py", "tests/t1"}},
             Case{"a folder with what is inside", {"--exclude", "logs"},
                  {"main", "a.log", "docs/tests", "keep.txt", "src/deep/z.c", "src/deep/z.log", "src/m.py",
                   "tests/t1"}},
             Case{"folders only", {"-x", "**/tests/"},
                  {"main", "a.log", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/deep/z.c",
                   "src/deep/z.log", "src/m.py"}},
             Case{"several, with ? and []", {"-x", "src/deep/z.?", "-x", "[ak]*"},
                  {"main", "docs/tests", "logs/x.log", "logs/y.txt", "src/deep/z.log", "src/m.py", "tests/t1"}},
             Case{"pycache kept", {"--keep-pycache", "--exclude", "src/deep/"},
                  {"main", "a.log", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt",
                   "src/__pycache__/m.cpython-311.pyc", "src/m.py", "tests/t1"}},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        makeTree(dir);
        EXPECT_EQ(packedNames(dir, c.options), c.names);
    }
}

TEST(Exclude, TheMainProgramCannotBeLeftOut) {
    ScratchDir dir("pack");
    makeTree(dir);
    dir.write("t/__pycache__/main", "m");
    for (const auto& [options, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--exclude", "ma*"}, "main program main is left out by --exclude ma*"},
             {{"--exclude", "**"}, "is left out by --exclude **"},
             {{"--exclude", ""}, "--exclude needs a pattern"},
         }) {
        ProcessResult result;
        packedNames(dir, options, &result);
        EXPECT_FALSE(result.exitedWith(0)) << result.describe();
        EXPECT_NE(result.standardError.find(message), std::string::npos) << result.describe();
    }
    ProcessResult result = runPack({"block", "--input", dir.file("t"), "--main", "__pycache__/main", "--output",
                                    dir.file("t.qev")});
    EXPECT_TRUE(result.exitedWith(1)) << result.describe();
    EXPECT_NE(result.standardError.find("lies in a __pycache__ folder"), std::string::npos) << result.describe();
}

TEST(DanglingLinks, AreSkippedWithAWarningNamingThem) {
    ScratchDir dir("pack");
    dir.write("t/main", "#!m");
    dir.write("t/lib/real", "r");
    dir.symlink("missing-target", "t/lib/dangling");
    dir.symlink("real", "t/lib/good-link");
    ProcessResult result;
    EXPECT_EQ(packedNames(dir, {}, &result), (std::vector<std::string>{"main", "lib/good-link", "lib/real"}));
    EXPECT_NE(result.standardError.find(
                  "talvir-pack: warning: skipping the dangling symbolic link lib/dangling (it points to missing-target)"),
              std::string::npos)
        << result.describe();
}

}  // namespace
