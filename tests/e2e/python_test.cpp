// python_test.cpp - a packed Python tree: once Python has written its own caches, later starts write nothing.
//
// Packed __pycache__ files would be stale once unpacked (file times are not
// carried), Python would rewrite them, and the next start would put the
// packed copies back: writes at every start. talvir-pack leaves them out by
// default, so Python writes them once, beside sources that stay untouched.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "tests/pack/pack_helpers.h"

using namespace pack_test;
using talvir_test::ProcessOptions;
using talvir_test::ProcessResult;
using talvir_test::runProcess;
using talvir_test::ScratchDir;

namespace fs = std::filesystem;

namespace {

const char* const kPython = "/usr/bin/python3.11";
const char* const kStandardLibrary = "/usr/lib/python3.11";

// What would show a write: the inode (a replaced file), the modification time and the size.
using FileState = std::tuple<ino_t, int64_t, int64_t>;

std::map<std::string, FileState> snapshot(const std::string& root) {
    std::map<std::string, FileState> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info;
        if (lstat(entry.path().c_str(), &info) != 0) continue;
        int64_t mtime = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
        files[entry.path().lexically_relative(root).string()] = {info.st_ino, mtime, info.st_size};
    }
    return files;
}

// The interpreter and the part of its library a start and the imports below need,
// with the __pycache__ folders Debian ships. The main program is a script, so
// that Python is started by its path in the tree and finds its library there.
void stagePython(const ScratchDir& dir) {
    dir.write("app/bin/app", "#!/bin/sh\nexec \"$(dirname \"$0\")/python3.11\" \"$@\"\n", 0755);
    fs::copy_file(kPython, dir.file("app/bin/python3.11"));
    std::string library = dir.file("app/lib/python3.11");
    fs::create_directories(library);
    for (const auto& entry : fs::directory_iterator(kStandardLibrary)) {
        std::string name = entry.path().filename();
        bool wanted = (entry.is_regular_file() && entry.path().extension() == ".py") || name == "__pycache__" ||
                      name == "encodings" || name == "collections" || name == "importlib" || name == "json" ||
                      name == "re" || name == "lib-dynload";
        if (wanted) fs::copy(entry.path(), library + "/" + name, fs::copy_options::recursive);
    }
}

TEST(PythonTree, SecondAndThirdStartsWriteNothing) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
    if (!haveLinuxStub()) GTEST_SKIP() << "no stub";
    ScratchDir dir("pack");
    stagePython(dir);
    ASSERT_TRUE(fs::exists(dir.file("app/lib/python3.11/__pycache__")));
    ProcessResult build = runPack({"build", "--input", dir.file("app"), "--main", "bin/app", "--output",
                                   dir.file("python"), "--spec", "{CACHE_DIR}/py/{VERSION}", "--library-dir",
                                   kStageRoot, "--level", "3"});
    ASSERT_TRUE(build.exitedWith(0)) << build.describe();
    ProcessResult list = runPack({"list", dir.file("python")});
    EXPECT_EQ(list.standardOutput.find("__pycache__"), std::string::npos) << "the caches were packed";

    ProcessOptions start;
    start.argv = {dir.file("python"), "-c", "import json, collections, re, sys; print(json.dumps([1]), sys.prefix)"};
    start.setEnvironment = {{"HOME", dir.file("home")}, {"XDG_CACHE_HOME", dir.file("cache")}};
    start.unsetEnvironment = {"PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX", "PYTHONHOME", "PYTHONPATH"};
    dir.makeDirectory("home");
    std::string tree = dir.file("cache/py/1.0.1");

    ProcessResult first = runProcess(start);
    ASSERT_TRUE(first.exitedWith(0)) << first.describe();
    EXPECT_EQ(first.standardOutput, "[1] " + tree + "\n");
    // Python wrote its caches of what it imported: the work the second start must not repeat.
    ASSERT_TRUE(fs::exists(tree + "/lib/python3.11/__pycache__")) << "Python wrote no cache";
    std::map<std::string, FileState> afterFirst = snapshot(tree);
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        ProcessResult again = runProcess(start);
        ASSERT_TRUE(again.exitedWith(0)) << again.describe();
        std::map<std::string, FileState> now = snapshot(tree);
        for (const auto& [path, state] : now) {
            // The index is renewed as the files' records become trustworthy;
            // nothing of the tree itself is written.
            if (path == ".talvir-state" || path == ".talvir-state/index") continue;
            auto before = afterFirst.find(path);
            // Each start renews the time of its last start there, and only that.
            if (path == ".talvir-state/in-use" && before != afterFirst.end()) {
                EXPECT_EQ(std::get<0>(before->second), std::get<0>(state)) << path << " was made anew";
                continue;
            }
            EXPECT_TRUE(before != afterFirst.end() && before->second == state) << path << " was written";
        }
        EXPECT_EQ(now.size(), afterFirst.size());
    }
}

}  // namespace
