// windows_prune.cpp - old trees on Win32: whose they are, making sure nothing of one is in use, and removing only what the launcher wrote, on a thread while the launcher waits.
//
// Every listed file is first opened for deletion with no sharing at all: a
// file that any process holds open, with delete sharing or without, cannot
// be, and then nothing of the tree is touched. The handles stay open until
// the removal, so that nothing can open the files meanwhile.
#include "platform/platform.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "platform/prune_folders.h"
#include "platform/windows_hooks.h"

namespace {

wchar_t treePath[kLongPathCapacity];
size_t treeLength;
bool treeOpen;

// One handle a listed file, in the order the files are listed (an invalid
// one for a file that is not there or not reached).
HANDLE* heldFiles;
size_t heldCount, heldCapacity, nextHeld;

// The last folder prefix found to be a plain folder (no reparse point).
wchar_t plainPrefix[kLongPathCapacity];
size_t plainPrefixLength;
bool plainPrefixKnown;

bool composeBelowTree(const wchar_t* relative, size_t length, wchar_t* path) {
    if (treeLength + 1 + length + 1 > kLongPathCapacity) return false;
    memcpy(path, treePath, treeLength * sizeof(wchar_t));
    path[treeLength] = L'\\';
    memcpy(path + treeLength + 1, relative, length * sizeof(wchar_t));
    path[treeLength + 1 + length] = 0;
    return true;
}

bool isPlainFolder(const wchar_t* path) {
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Every folder on the way to relative is a plain folder: no junction or link
// leads the removal out of the tree.
bool foldersArePlain(const wchar_t* relative) {
    const wchar_t* last = wcsrchr(relative, L'\\');
    size_t length = last == nullptr ? 0 : (size_t)(last - relative);
    if (plainPrefixKnown && length == plainPrefixLength && wmemcmp(plainPrefix, relative, length) == 0) return true;
    wchar_t path[kLongPathCapacity];
    for (size_t end = 0; end <= length; ++end) {
        if (end != length && relative[end] != L'\\') continue;
        if (end == 0) continue;
        if (!composeBelowTree(relative, end, path) || !isPlainFolder(path)) return false;
    }
    wmemcpy(plainPrefix, relative, length);
    plainPrefixLength = length;
    plainPrefixKnown = true;
    return true;
}

bool holdFile(HANDLE file) {
    if (heldCount == heldCapacity) {
        size_t capacity = heldCapacity == 0 ? 1024 : heldCapacity * 2;
        HANDLE* larger = static_cast<HANDLE*>(realloc(heldFiles, capacity * sizeof(HANDLE)));
        if (larger == nullptr) return false;
        heldFiles = larger;
        heldCapacity = capacity;
    }
    heldFiles[heldCount++] = file;
    return true;
}

bool stillAsWritten(HANDLE file, const ListedFile& listed, DWORD* attributes) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return false;
    *attributes = information.dwFileAttributes;
    // A link put where the launcher wrote a file goes as a link.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    uint64_t size = (uint64_t)information.nFileSizeHigh << 32 | information.nFileSizeLow;
    if (size != listed.size) return false;
    if (!listed.hasIdentity) return true;
    uint64_t index = (uint64_t)information.nFileIndexHigh << 32 | information.nFileIndexLow;
    return listed.device == information.dwVolumeSerialNumber && listed.inode == index;
}

void clearReadOnly(HANDLE file, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return;
    // Zero times are left as they are; no other attribute bit gives NORMAL.
    FILE_BASIC_INFO basic;
    memset(&basic, 0, sizeof basic);
    DWORD kept = attributes & ~FILE_ATTRIBUTE_READONLY;
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
}

void removeListedFolder(const PathChar* relative) {
    wchar_t path[kLongPathCapacity];
    if (!composeBelowTree(relative, wcslen(relative), path) || !foldersArePlain(relative)) return;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    RemoveDirectoryW(path);
}

struct AfterStart {
    void (*run)(void*);
    void* context;
};
AfterStart afterStart;

DWORD WINAPI runAfterStart(void*) {
    // Lowest priority, for the processor and for the disk.
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
    afterStart.run(afterStart.context);
    return 0;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

void platformReadMachineIdentityAhead() {}

size_t platformMachineIdentity(PathChar* buffer, size_t capacity) {
    if (capacity < 2) return 0;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD bytes = (DWORD)((capacity - 1) * sizeof(wchar_t));
        LONG status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
        RegCloseKey(key);
        if (status == ERROR_SUCCESS && type == REG_SZ && bytes >= sizeof(wchar_t)) {
            size_t length = bytes / sizeof(wchar_t);
            buffer[length] = 0;
            length = wcslen(buffer);
            if (length != 0) return length;
        }
    }
    static const wchar_t kHostPrefix[] = L"host:";
    size_t prefix = sizeof kHostPrefix / sizeof(wchar_t) - 1;
    if (capacity <= prefix + 1) return 0;
    wmemcpy(buffer, kHostPrefix, prefix);
    DWORD room = (DWORD)(capacity - prefix);
    if (!GetComputerNameW(buffer + prefix, &room) || room == 0) return 0;
    return prefix + room;
}

bool platformPathExists(const PathChar* given) {
    LongPath room;
    if (GetFileAttributesW(windowsFileSystemPath(given, room)) != INVALID_FILE_ATTRIBUTES) return true;
    DWORD code = GetLastError();
    return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

void platformMarkStarted(FileHandle lock) {
    if (lock < 0) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SetFileTime(reinterpret_cast<HANDLE>(lock), nullptr, nullptr, &now);
}

bool platformSecondsSinceModified(const PathChar* given, int64_t* seconds) {
    LongPath room;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(windowsFileSystemPath(given, room), GetFileExInfoStandard, &data)) return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    int64_t modified = (int64_t)((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32 | data.ftLastWriteTime.dwLowDateTime);
    int64_t current = (int64_t)((uint64_t)now.dwHighDateTime << 32 | now.dwLowDateTime);
    *seconds = (current - modified) / 10000000;
    return true;
}

// Files in use are found by opening them (platformListedFileInUse).
bool platformAllProcessesReadable() { return true; }

// ---- Removal --------------------------------------------------------------------------

bool platformOpenOldTree(const PathChar* tree) {
    platformCloseOldTree();
    treeLength = windowsLongPath(tree, treePath, kLongPathCapacity);
    while (treeLength > 0 && treePath[treeLength - 1] == L'\\') treePath[--treeLength] = 0;
    treeOpen = treeLength != 0 && isPlainFolder(treePath);
    return treeOpen;
}

void platformCloseOldTree() {
    for (size_t i = 0; i < heldCount; ++i) {
        if (heldFiles[i] != INVALID_HANDLE_VALUE) CloseHandle(heldFiles[i]);
    }
    free(heldFiles);
    heldFiles = nullptr;
    heldCount = heldCapacity = nextHeld = 0;
    plainPrefixKnown = false;
    treeOpen = false;
    forgetPrunedFolders();
}

bool platformListedFileInUse(const ListedFile& listed) {
    if (!treeOpen) return true;
    wchar_t path[kLongPathCapacity];
    HANDLE file = INVALID_HANDLE_VALUE;
    if (composeBelowTree(listed.relative, wcslen(listed.relative), path) && foldersArePlain(listed.relative)) {
        file = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return true;
        }
    }
    if (holdFile(file)) return false;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return true;
}

void platformRemoveListedFile(const ListedFile& listed) {
    if (nextHeld >= heldCount) return;
    HANDLE file = heldFiles[nextHeld];
    heldFiles[nextHeld++] = INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) return;
    rememberPrunedFoldersOf(listed.relative);
    DWORD attributes = 0;
    if (stillAsWritten(file, listed, &attributes)) {
        clearReadOnly(file, attributes);
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(file);
}

void platformRemoveListedFolders() {
    plainPrefixKnown = false;
    removePrunedFoldersDeepestFirst(removeListedFolder);
}

// ---- After the start --------------------------------------------------------------------

void platformRunAfterProgramStarts(void (*run)(void* context), void* context) {
    afterStart.run = run;
    afterStart.context = context;
    // Never waited for: the launcher's exit ends it wherever it is, and a
    // later start finishes what it left.
    HANDLE thread = CreateThread(nullptr, 0, runAfterStart, nullptr, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
}
