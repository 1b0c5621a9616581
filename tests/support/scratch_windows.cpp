// scratch_windows.cpp - scratch directories on Windows: removal however long the paths, the environment.
#include <windows.h>

#include <string>

#include "tests/support/scratch.h"

namespace talvir_test {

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

std::string environmentValue(const char* name) {
    char value[32768];
    DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length == 0 || length >= sizeof value ? "" : std::string(value, length);
}

}  // namespace talvir_test
