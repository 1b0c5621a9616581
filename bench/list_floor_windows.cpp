// list_floor_windows.cpp - the floor of a Windows warm start by metadata: lists every folder of a tree once, then runs the program.
//
//   talvir-list-floor TREE PROGRAM
// Walks TREE folder by folder, each listed through one handle with
// GetFileInformationByHandleEx(FileIdBothDirectoryInfo), the listing that
// carries every file's id and change time; then starts PROGRAM and waits.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace {

unsigned long long listed;

bool listFolder(const std::wstring& folder, std::vector<std::wstring>& below) {
    HANDLE handle = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    static unsigned long long piece[8192];
    for (bool first = true;; first = false) {
        if (!GetFileInformationByHandleEx(handle, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                          piece, sizeof piece)) {
            break;
        }
        const unsigned char* at = reinterpret_cast<const unsigned char*>(piece);
        for (;;) {
            const FILE_ID_BOTH_DIR_INFO& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            std::wstring name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
            if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if (name != L"." && name != L"..") below.push_back(folder + L"\\" + name);
            } else {
                ++listed;
            }
            if (entry.NextEntryOffset == 0) break;
            at += entry.NextEntryOffset;
        }
    }
    CloseHandle(handle);
    return true;
}

}  // namespace

int wmain(int count, wchar_t** arguments) {
    if (count != 3) {
        fprintf(stderr, "Usage: talvir-list-floor TREE PROGRAM\n");
        return 2;
    }
    std::vector<std::wstring> folders = {arguments[1]};
    while (!folders.empty()) {
        std::wstring folder = folders.back();
        folders.pop_back();
        if (!listFolder(folder, folders)) return 1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = std::wstring(L"\"") + arguments[2] + L"\"";
    if (!CreateProcessW(arguments[2], &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return (int)code;
}
