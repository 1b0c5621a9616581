// scratch.cpp - per-test temporary directories and whole-file helpers.
#include "tests/support/scratch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace talvir_test {

namespace {

void makeParents(const std::string& path) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

// Tests make unreadable or unwritable files on purpose; removal needs them open again.
void restorePermissions(const fs::path& root) {
    std::error_code ignored;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_symlink(ignored)) continue;
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& label) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/talvir-" + label + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("cannot create a scratch directory: " + std::string(strerror(errno)));
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    const char* keep = getenv("TALVIR_KEEP_SCRATCH");
    if (keep != nullptr && strcmp(keep, "1") == 0) return;
    restorePermissions(path_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string ScratchDir::file(const std::string& relative) const { return path_ + "/" + relative; }

void ScratchDir::write(const std::string& relative, const std::string& content, mode_t mode) const {
    writeFile(file(relative), content, mode);
}

void ScratchDir::makeDirectory(const std::string& relative) const { fs::create_directories(file(relative)); }

void ScratchDir::symlink(const std::string& target, const std::string& relative) const {
    makeParents(file(relative));
    fs::create_symlink(target, file(relative));
}

std::string ScratchDir::read(const std::string& relative) const { return readFile(file(relative)); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    makeParents(path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

}  // namespace talvir_test
