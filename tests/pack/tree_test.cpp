// tree_test.cpp - what talvir-pack leaves out of a tree: --exclude patterns, __pycache__, dangling links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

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
                             "src/m.py", "build/o", "src/build/o", "src/keep.log"}) {
        dir.write(std::string("t/") + file, std::string("#!") + file);
    }
}

// --exclude reads its patterns as .gitignore does.
TEST(Exclude, PatternsAsGitignoreReadsThem) {
    struct Case {
        const char* label;
        std::vector<std::string> options;
        std::vector<std::string> names;
        const char* warning = "";
    };
    for (const Case& c : {
             Case{"nothing", {},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"a name at any depth", {"--exclude", "*.log"},
                  {"main", "build/o", "docs/tests", "keep.txt", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/m.py", "tests/t1"}},
             Case{"** the same", {"--exclude", "**/*.log"},
                  {"main", "build/o", "docs/tests", "keep.txt", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/m.py", "tests/t1"}},
             Case{"a leading / anchors", {"--exclude", "/*.log"},
                  {"main", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"/build only at the top", {"--exclude", "/build"},
                  {"main", "a.log", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"build at any depth", {"--exclude", "build"},
                  {"main", "a.log", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"a / in the middle anchors", {"--exclude", "deep/z.c"},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"},
                  "talvir-pack: warning: --exclude 'deep/z.c' matches nothing in the input\n"},
             Case{"anchored path", {"--exclude", "src/deep/z.c"},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"a folder with what is inside", {"--exclude", "logs"},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"folders only", {"-x", "tests/"},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py"}},
             Case{"a name, file or folder", {"-x", "tests"},
                  {"main", "a.log", "build/o", "keep.txt", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/deep/z.log", "src/keep.log", "src/m.py"}},
             Case{"several, with ? and []", {"-x", "src/deep/z.?", "-x", "[ak]*"},
                  {"main", "build/o", "docs/tests", "logs/x.log", "logs/y.txt", "src/build/o", "src/deep/z.log", "src/m.py", "tests/t1"}},
             Case{"! takes back", {"-x", "*.log", "-x", "!keep.log"},
                  {"main", "build/o", "docs/tests", "keep.txt", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/keep.log", "src/m.py", "tests/t1"}},
             Case{"the last match decides", {"-x", "!keep.log", "-x", "*.log"},
                  {"main", "build/o", "docs/tests", "keep.txt", "logs/y.txt", "src/build/o", "src/deep/z.c", "src/m.py", "tests/t1"}},
             Case{"inside a folder with ** and !", {"-x", "src/**", "-x", "!src/m.py"},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/m.py", "tests/t1"}},
             Case{"pycache kept", {"--keep-pycache", "--exclude", "src/deep/"},
                  {"main", "a.log", "build/o", "docs/tests", "keep.txt", "logs/x.log", "logs/y.txt", "src/__pycache__/m.cpython-311.pyc", "src/build/o", "src/keep.log", "src/m.py", "tests/t1"}},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        makeTree(dir);
        ProcessResult result;
        EXPECT_EQ(packedNames(dir, c.options, &result), c.names);
        EXPECT_EQ(result.standardError, c.warning) << result.describe();
    }
}

// A pattern that matches nothing is most likely a mistake; one that cannot be
// read is refused before anything is packed.
TEST(Exclude, APatternThatMatchesNothingIsSaidAndAMalformedOneRefused) {
    ScratchDir dir("pack");
    makeTree(dir);
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string message;
    };
    for (const Case& c : {
             Case{{"-x", "*.lgo"}, 0, "talvir-pack: warning: --exclude '*.lgo' matches nothing in the input\n"},
             Case{{"-x", "logs/", "-x", "!logs/x.log"}, 0,
                  "talvir-pack: warning: --exclude '!logs/x.log' matches nothing in the input\n"},
             Case{{"-x", "[a-"}, 2, "talvir-pack: error: --exclude '[a-' is malformed: the '[' at position 1 has no ']'"},
             Case{{"-x", "x/[!]"}, 2, "--exclude 'x/[!]' is malformed: the '[' at position 3 has no ']'"},
             Case{{"-x", "a\\"}, 2, "--exclude 'a\\' is malformed: it ends in a '\\' that escapes nothing"},
             Case{{"-x", "!"}, 2, "--exclude needs a pattern, not '!'"},
         }) {
        SCOPED_TRACE(c.options.back());
        unlink(dir.file("t.qev").c_str());
        ProcessResult result;
        packedNames(dir, c.options, &result);
        EXPECT_TRUE(result.exitedWith(c.exitCode)) << result.describe();
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.describe();
        EXPECT_EQ(access(dir.file("t.qev").c_str(), F_OK) == 0, c.exitCode == 0);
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
    // Left out by a pattern, it is the pattern's: neither the skip nor "matches nothing" is said.
    for (const char* pattern : {"dangling", "lib/dangl*"}) {
        SCOPED_TRACE(pattern);
        EXPECT_EQ(packedNames(dir, {"-x", pattern}, &result),
                  (std::vector<std::string>{"main", "lib/good-link", "lib/real"}));
        EXPECT_EQ(result.standardError.find("dangling symbolic link"), std::string::npos) << result.describe();
        EXPECT_EQ(result.standardError.find("matches nothing"), std::string::npos) << result.describe();
    }
}

struct LinkCase {
    const char* label;
    std::function<void(const ScratchDir&)> setup;  // beside t/main and t/pkg/cli.sh, t/lib/{a,b}
    std::vector<std::string> options;
    int exitCode;
    std::vector<std::string> names;     // packed, when exitCode is 0
    std::vector<std::string> messages;  // each on standard error
    const char* absent;                 // never on standard error
};

// Every link is packed as a copy of what it leads to, and said so: inside the
// input because the block carries files only, outside because it may not be
// meant (dist/config -> /etc/shadow).
TEST(Links, EachIsPackedAsACopyAndSaidSo) {
    const std::string bin = "talvir-pack: warning: packing the symbolic link node_modules/.bin/tool as a copy of "
                            "pkg/cli.sh: the block carries files only";
    for (const LinkCase& c : {
             LinkCase{"a link to a file inside",
                      [](const ScratchDir& d) { d.symlink("../../pkg/cli.sh", "t/node_modules/.bin/tool"); },
                      {}, 0, {"main", "lib/a", "lib/b", "node_modules/.bin/tool", "pkg/cli.sh"}, {bin}, "following"},
             LinkCase{"a link to a folder inside", [](const ScratchDir& d) { d.symlink("lib", "t/lib64"); }, {}, 0,
                      {"main", "lib64/a", "lib64/b", "lib/a", "lib/b", "pkg/cli.sh"},
                      {"talvir-pack: warning: packing the symbolic link lib64 as a copy of the folder lib: 2 files, "
                       "5 bytes more"}, "following"},
             LinkCase{"a cycle", [](const ScratchDir& d) { d.symlink("..", "t/lib/up"); }, {}, 1, {},
                      {"directory cycle: lib/up leads back"}, "warning"},
             LinkCase{"a link out of the input",
                      [](const ScratchDir& d) { d.write("outside/secret", "s"); d.symlink("../outside/secret", "t/config"); },
                      {}, 0, {"main", "config", "lib/a", "lib/b", "pkg/cli.sh"},
                      {"talvir-pack: warning: following the symbolic link config out of the input to ",
                       "/outside/secret: packing a copy of it (--follow-external-links"}, "(failed)"},
             LinkCase{"a folder out of the input, said once",
                      [](const ScratchDir& d) {
                          d.write("outside/x/1", "1");
                          d.write("outside/x/2", "2");
                          d.symlink("../outside/x", "t/ext");
                      },
                      {}, 0, {"main", "ext/1", "ext/2", "lib/a", "lib/b", "pkg/cli.sh"},
                      {"following the symbolic link ext out of the input"}, "ext/1"},
             LinkCase{"--follow-external-links",
                      [](const ScratchDir& d) { d.write("outside/secret", "s"); d.symlink("../outside/secret", "t/config"); },
                      {"--follow-external-links"}, 0, {"main", "config", "lib/a", "lib/b", "pkg/cli.sh"}, {}, "warning"},
             LinkCase{"--no-external-links",
                      [](const ScratchDir& d) { d.write("outside/secret", "s"); d.symlink("../outside/secret", "t/config"); },
                      {"--no-external-links"}, 1, {},
                      {"talvir-pack: error: the symbolic link config leads out of the input to ",
                       "/outside/secret (--no-external-links)"}, "warning"},
             LinkCase{"--no-external-links keeps links inside",
                      [](const ScratchDir& d) { d.symlink("lib", "t/lib64"); }, {"--no-external-links"}, 0,
                      {"main", "lib64/a", "lib64/b", "lib/a", "lib/b", "pkg/cli.sh"}, {"as a copy of the folder lib"},
                      "error"},
             LinkCase{"both", [](const ScratchDir&) {}, {"--no-external-links", "--follow-external-links"}, 2, {},
                      {"--follow-external-links and --no-external-links contradict each other"}, "warning"},
         }) {
        SCOPED_TRACE(c.label);
        ScratchDir dir("pack");
        dir.write("t/main", "#!/bin/sh\n");
        dir.write("t/pkg/cli.sh", "#!/bin/sh\n");
        dir.write("t/lib/a", "aa");
        dir.write("t/lib/b", "bbb");
        c.setup(dir);
        ProcessResult result;
        std::vector<std::string> names = packedNames(dir, c.options, &result);
        EXPECT_TRUE(result.exitedWith(c.exitCode)) << result.describe();
        if (c.exitCode == 0) EXPECT_EQ(names, c.names);
        for (const std::string& message : c.messages) {
            EXPECT_NE(result.standardError.find(message), std::string::npos) << message << "\n" << result.describe();
        }
        EXPECT_EQ(result.standardError.find(c.absent), std::string::npos) << result.describe();
    }
}

// The README's way for a tool that finds its files from its own path: a
// wrapper that calls the real path, instead of the link packed as a copy.
TEST(Links, AWrapperInPlaceOfALinkRunsTheTool) {
    if (!haveLinuxStub()) GTEST_SKIP() << "no stub staged in " << kStageRoot;
    ScratchDir dir("pack");
    dir.write("t/node_modules/tool/cli.sh", "#!/bin/sh\n. \"$(dirname \"$0\")/lib.sh\"\necho \"$greeting\"\n", 0755);
    dir.write("t/node_modules/tool/lib.sh", "greeting=hello\n");
    dir.symlink("../tool/cli.sh", "t/node_modules/.bin/tool");
    dir.write("t/run-link", "#!/bin/sh\nexec \"$(dirname \"$0\")/node_modules/.bin/tool\"\n", 0755);
    dir.write("wrapper", "#!/bin/sh\nexec \"$(dirname \"$0\")/../tool/cli.sh\" \"$@\"\n", 0755);
    struct Case {
        bool wrapped;
        const char* output;
    };
    for (const Case& c : {Case{false, ""}, Case{true, "hello\n"}}) {
        SCOPED_TRACE(c.wrapped ? "wrapper" : "link");
        if (c.wrapped) {
            ASSERT_EQ(unlink(dir.file("t/node_modules/.bin/tool").c_str()), 0);
            dir.write("t/node_modules/.bin/tool", readFile(dir.file("wrapper")), 0755);
        }
        std::string launcher = dir.file(c.wrapped ? "wrapped" : "linked");
        ProcessResult build = runPack({"build", "--input", dir.file("t"), "--main", "run-link", "--output", launcher,
                                       "--spec", dir.file("unpacked") + "/{IDENTITY}", "--library-dir", kStageRoot});
        ASSERT_TRUE(build.exitedWith(0)) << build.describe();
        EXPECT_EQ(build.standardError.find("warning") == std::string::npos, c.wrapped) << build.describe();
        talvir_test::ProcessOptions options;
        options.argv = {launcher};
        ProcessResult run = talvir_test::runProcess(options);
        EXPECT_EQ(run.standardOutput, c.output) << run.describe();
        EXPECT_EQ(run.exitedWith(0), c.wrapped) << run.describe();
    }
}

}  // namespace
