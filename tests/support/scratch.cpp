// scratch.cpp - per-test temporary directories and whole-file helpers.
#include "tests/support/scratch.h"

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace talvir_test {

namespace {

// Gives a test its own temporary directory tree and reads and writes whole files in it. One
// constructor claims a fresh random name; the other, reached through ofCurrentTest, takes a name
// computed from the run and the test. The destructor hands the tree to removeTree unless the
// object does not own it or the environment asks to keep it. The write, read, makeDirectory and
// symlink members build a full path with file() and leave the work to throwing calls, so a failed
// step ends the test.
void makeParents(const fs::path& path) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

// The result has to be a single path component, since the destructor takes parent_path() for the
// run's directory. Parameterized tests have '/' in their names: "Sizes/PackTest.Large/0" becomes
// "Sizes_PackTest.Large_0".
std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info == nullptr ? "outside-test"
                                       : std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':') c = '_';
    }
    return name;
}

bool isDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

}  // namespace

ScratchDir::ScratchDir(const std::string& label) {
    // A directory that did not exist before: creating it is the claim. The
    // clock keeps processes apart where the random device is not random.
    static std::mt19937_64 random{std::random_device{}() ^
                                  (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count()};
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
        char unique[24];
        snprintf(unique, sizeof unique, "%012llx", (unsigned long long)(random() & 0xFFFFFFFFFFFFull));
        fs::path candidate = base / ("talvir-" + label + "-" + unique);
        std::error_code error;
        // Returns false without an error when the directory already exists, so a name already
        // taken leads to another draw instead of a shared directory.
        if (fs::create_directory(candidate, error)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
            path_ = candidate;
            return;
        }
        // Attempts count from 0, so 101 names are tried before giving up.
        if (attempt == 100) throw std::runtime_error("cannot create a scratch directory: " + error.message());
    }
}

ScratchDir::ScratchDir(const fs::path& path, bool owned) : path_(path), owned_(owned), inRunDirectory_(true) {
    // Clears what an earlier use of the same name left behind. A death test's child must skip
    // this, because its parent is still using the directory.
    if (owned_) removeTree(path_);
    fs::create_directories(path_);
}

ScratchDir ScratchDir::ofCurrentTest(const std::string& label) {
    fs::path path = fs::temp_directory_path() / ("talvir-" + label + "-" + environmentValue("TALVIR_UNIT_RUN_ID")) /
                    currentTestName();
    return ScratchDir(path, !isDeathTestChild());
}

ScratchDir::~ScratchDir() {
    if (!owned_ || environmentValue("TALVIR_KEEP_SCRATCH") == "1") return;
    removeTree(path_);
    if (inRunDirectory_) {
        std::error_code ignored;
        fs::remove(path_.parent_path(), ignored);  // the run's directory, only once it is empty
    }
}

std::string ScratchDir::file(const std::string& relative) const { return path_.u8string() + "/" + relative; }

fs::path::string_type ScratchDir::below(const std::string& relative) const {
    return (path_ / fs::u8path(relative)).make_preferred().native();
}

void ScratchDir::write(const std::string& relative, const std::string& content, mode_t mode) const {
    writeFile(fs::u8path(file(relative)), content, mode);
}

void ScratchDir::makeDirectory(const std::string& relative) const {
    fs::create_directories(fs::u8path(file(relative)));
}

void ScratchDir::symlink(const std::string& target, const std::string& relative) const {
    fs::path link = fs::u8path(file(relative));
    makeParents(link);
    fs::create_symlink(fs::u8path(target), link);
}

std::string ScratchDir::read(const std::string& relative) const { return readFile(fs::u8path(file(relative))); }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.u8string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    makeParents(path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path.u8string());
    }
    // Set explicitly because the umask narrows the mode of a new file and an existing file keeps
    // its old one.
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

}  // namespace talvir_test
