// scratch_posix.cpp - scratch directories on POSIX: removal of what tests made unreadable, the environment.
#include <stdlib.h>

#include <filesystem>

#include "tests/support/scratch.h"

namespace fs = std::filesystem;

namespace talvir_test {

namespace {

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

void removeTree(const fs::path& path) {
    std::error_code ignored;
    if (!fs::exists(fs::symlink_status(path, ignored))) return;
    restorePermissions(path);
    fs::remove_all(path, ignored);
}

std::string environmentValue(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace talvir_test
