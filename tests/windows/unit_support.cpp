// unit_support.cpp - the unit tests' support that differs by target, on Windows.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <string>

#include "tests/unit/support.h"

void keepOnlyStandardOutput() {
    fflush(stdout);
    fflush(stderr);
    int null = _open("NUL", _O_WRONLY);
    _dup2(_fileno(stderr), _fileno(stdout));
    _dup2(null, _fileno(stderr));
    _close(null);
}

void keepOnlyStandardError() {
    fflush(stdout);
    int null = _open("NUL", _O_WRONLY);
    _dup2(null, _fileno(stdout));
    _close(null);
}

namespace {

// path is in the \\?\ form, which the run time's own file calls do not
// take: the longest names the tests write go beyond MAX_PATH.
void removeLongTree(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = path + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                removeLongTree(child);
            } else {
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

void removeTree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    std::wstring native = absolute.make_preferred().native();
    if (native.empty()) return;
    removeLongTree(L"\\\\?\\" + native);
}

void prepareTestProcess() {}

bool runAsExpansionProbe(int*) { return false; }
