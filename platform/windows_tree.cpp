// windows_tree.cpp - the target directory, the launcher's state and its locks, and threads, on Win32.
//
// Every path reaches the file system in its long form (windowsFileSystemPath).
#include "platform/platform.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "platform/windows_hooks.h"

namespace {

HANDLE fileHandleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// path is in its long form here.
bool isFolder(const wchar_t* path, bool* reparsePoint) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    *reparsePoint = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool platformModeFits(bool, const uint8_t*, size_t, bool) { return true; }

bool platformRemoveFile(const PathChar* given) {
    LongPath room;
    const wchar_t* path = windowsFileSystemPath(given, room);
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        // A file that is already gone counts as removed, and so does one that vanishes between
        // this query and DeleteFileW below. Any other error means the file may still be there.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    return DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Walks the path's folders down from its root. Each existing one is asked by
// its own handle (windowsCheckFolder: the owner SID and the DACL; a reparse
// point or a file where a folder belongs is refused, as it could lead
// anywhere), the path itself by the target's rule, the others by the rule
// for folders above it; nothing is made below a folder that is refused. A
// missing one is made for the user alone and then asked like the others.
TargetCheck platformCheckPrivateDirectory(const PathChar* path, bool make) {
    // Cleared on entry, so that a refusal recorded by an earlier call can't be taken for this
    // one's.
    platformTargetRefusal.component[0] = 0;
    platformTargetRefusal.reason[0] = 0;
    platformTargetRefusal.belowSharedFolder = false;
    LongPath room;
    wchar_t* folder = room.text;
    size_t length = windowsLongPath(path, folder, kLongPathCapacity);
    if (length == 0) return kTargetMissing;
    size_t root = windowsLongPathRootLength(folder, length);
    // Without a root there is nothing to start the walk from, so the path is refused as shared,
    // not reported as missing.
    if (root == 0) return kTargetShared;
    while (length > root && folder[length - 1] == L'\\') folder[--length] = 0;
    // The root ("\\?\C:\") first, with its separator; then each folder below it.
    for (size_t end = root; end <= length; ++end) {
        // The walk stops at the root, at each separator and at the end. For "\\?\C:\a\b" with a
        // root length of 7 it stops at 7, 8 and 10, which gives "\\?\C:\", "\\?\C:\a" and the
        // whole path; only the last is the target.
        if (end != root && end != length && folder[end] != L'\\') continue;
        if (end == root && end != length && folder[end] == L'\\') continue;
        bool isTarget = end == length;
        // The path is cut in place by a terminator at end, and the character is put back before
        // the verdict is acted on. Without that the next round would not see the rest of the path.
        wchar_t kept = folder[end];
        folder[end] = 0;
        if (windowsFileSystemPathHook != nullptr) windowsFileSystemPathHook(folder);
        FolderVerdict verdict = windowsCheckFolder(folder, isTarget);
        if (verdict == kFolderMissing) {
            // ERROR_ALREADY_EXISTS means another process made the folder after the first check.
            // That is no failure, but the folder is not taken on faith either: the second
            // windowsCheckFolder judges it whoever made it.
            bool made = make && (windowsCreatePrivateFolder(folder) || GetLastError() == ERROR_ALREADY_EXISTS);
            verdict = made ? windowsCheckFolder(folder, isTarget) : kFolderMissing;
        }
        folder[end] = kept;
        if (verdict == kFolderShared) return kTargetShared;
        if (verdict == kFolderMissing) return kTargetMissing;
    }
    return kTargetPrivate;
}

bool platformEnsureStateFolder(const PathChar* given) {
    LongPath room;
    const wchar_t* path = windowsFileSystemPath(given, room);
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool reparsePoint = false;
        // A folder that is a reparse point is refused and left in place.
        if (isFolder(path, &reparsePoint)) return !reparsePoint;
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
            if (!DeleteFileW(path)) return false;
            continue;
        }
        if (!windowsCreatePrivateFolder(path) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

// The lock is a byte-range lock on the file's first byte; the file itself is
// shared in every way, so the lock alone decides.
FileHandle platformOpenLock(const PathChar* path, LockKind kind, bool wait) {
    LongPath room;
    HANDLE file = CreateFileW(windowsFileSystemPath(path, room), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
    OVERLAPPED whole;
    // Zeroed, the structure gives offset 0 and no event; with the length of 1 below, that is the
    // first byte. Windows allows a lock past the end of a file, so a newly created, empty file
    // works too.
    memset(&whole, 0, sizeof whole);
    DWORD flags = (kind == kLockExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(file, flags, 0, 1, 0, &whole)) {
        // Read before CloseHandle, which may overwrite it. Only a lock held by someone else
        // becomes kLockBusy; other failures give kInvalidFile.
        DWORD code = GetLastError();
        CloseHandle(file);
        return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? kLockBusy : kInvalidFile;
    }
    return reinterpret_cast<FileHandle>(file);
}

// The lock file is opened with delete sharing, so it can be deleted while a caller still waits for
// its lock. A caller that then gets the lock holds one on a vanishing file, and false tells it so.
// A failed query counts as current.
bool platformLockIsCurrent(FileHandle lock, const PathChar*) {
    FILE_STANDARD_INFO information;
    if (!GetFileInformationByHandleEx(fileHandleOf(lock), FileStandardInfo, &information, sizeof information)) {
        return true;
    }
    return !information.DeletePending;
}

// The launcher waits for its child with the lock held.
void platformKeepLockForProgram(FileHandle) {}

bool platformListFolders(const PathChar* given, FolderVisitor visit, void* context) {
    LongPath room;
    const wchar_t* path = windowsFileSystemPath(given, room);
    // Static, so calls on two threads must not overlap. A visitor may list another folder, since
    // the pattern is not read again once the search is open.
    static wchar_t pattern[kLongPathCapacity];
    size_t length = wcslen(path);
    // Three more characters may be needed: a separator, the star and the terminator.
    if (length + 3 > kLongPathCapacity) return false;
    memcpy(pattern, path, length * sizeof(wchar_t));
    if (length == 0 || pattern[length - 1] != L'\\') pattern[length++] = L'\\';
    pattern[length++] = L'*';
    pattern[length] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0) continue;
        // The name lies in found, which the next FindNextFileW overwrites; a visitor that needs it
        // later must copy it.
        visit(context, found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

namespace {

constexpr int kRemovalDepthLimit = 256;

// Reparse points (junctions, links) are removed themselves, never entered.
bool removeEntry(const wchar_t* path, DWORD attributes, int depth);

// Removes what is in path but not path itself, which is left to the caller. It recurses through
// removeEntry and stops at the first failure, leaving the rest. An entry named last goes after all
// the others, so it is still there if the removal breaks off earlier.
bool emptyFolder(const wchar_t* path, const wchar_t* last, int depth) {
    if (depth >= kRemovalDepthLimit) return false;
    size_t length = wcslen(path);
    // On the heap, as each level of the recursion needs its own path buffer.
    wchar_t* child = static_cast<wchar_t*>(malloc(kLongPathCapacity * sizeof(wchar_t)));
    if (child == nullptr || length + 3 > kLongPathCapacity) {
        free(child);
        return false;
    }
    memcpy(child, path, length * sizeof(wchar_t));
    // From here length covers the folder and its separator and stays fixed; each entry's name is
    // written over the star or the previous name.
    if (child[length - 1] != L'\\') child[length++] = L'\\';
    child[length] = L'*';
    child[length + 1] = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(child, &found);
    bool complete = search != INVALID_HANDLE_VALUE;
    DWORD lastAttributes = INVALID_FILE_ATTRIBUTES;
    while (complete) {
        const wchar_t* name = found.cFileName;
        if (wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0) {
            size_t nameLength = wcslen(name);
            if (length + nameLength + 1 > kLongPathCapacity) {
                complete = false;
                break;
            }
            // Only the attributes are kept for later. INVALID_FILE_ATTRIBUTES after the loop means
            // no such entry was seen.
            if (last != nullptr && _wcsicmp(name, last) == 0) {
                lastAttributes = found.dwFileAttributes;
            } else {
                memcpy(child + length, name, (nameLength + 1) * sizeof(wchar_t));
                complete = removeEntry(child, found.dwFileAttributes, depth + 1);
            }
        }
        if (!complete || !FindNextFileW(search, &found)) break;
    }
    // Closed before the caller removes the folder, since Windows can't finish removing a directory
    // while a handle to it is open.
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    if (complete && lastAttributes != INVALID_FILE_ATTRIBUTES) {
        // Needs no room check of its own: last equals a found name except for case, so it has the
        // same length, and that name passed the check in the loop.
        size_t nameLength = wcslen(last);
        memcpy(child + length, last, (nameLength + 1) * sizeof(wchar_t));
        complete = removeEntry(child, lastAttributes, depth + 1);
    }
    free(child);
    return complete;
}

bool removeEntry(const wchar_t* path, DWORD attributes, int depth) {
    // Windows refuses to delete a read-only file or folder, so the bit goes first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(path) != 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return RemoveDirectoryW(path) != 0;
    return emptyFolder(path, nullptr, depth) && RemoveDirectoryW(path) != 0;
}

}  // namespace

bool platformRemoveEmptyFolder(const PathChar* given) {
    LongPath room;
    const wchar_t* path = windowsFileSystemPath(given, room);
    bool reparsePoint = false;
    if (!isFolder(path, &reparsePoint) || reparsePoint) return false;
    // RemoveDirectoryW fails on a folder that holds anything, and that is the whole test for
    // emptiness.
    return RemoveDirectoryW(path) != 0;
}

bool platformRemoveTree(const PathChar* given, const PathChar* last) {
    LongPath room;
    const wchar_t* path = windowsFileSystemPath(given, room);
    bool reparsePoint = false;
    if (!isFolder(path, &reparsePoint) || reparsePoint) return false;
    // last applies to direct children of the tree only, because removeEntry passes null for the
    // folders below. It may be null here too.
    return emptyFolder(path, last, 0) && RemoveDirectoryW(path) != 0;
}

// Allocated by platformStartThread and freed by platformJoinThread. The new thread reads run and
// context from it, so both are set before CreateThread. The thread field is filled in when the
// thread may already be running, so runThread must not read it.
struct PlatformThread {
    HANDLE thread;
    void (*run)(void*);
    void* context;
};

namespace {

DWORD WINAPI runThread(void* start) {
    PlatformThread* thread = static_cast<PlatformThread*>(start);
    thread->run(thread->context);
    return 0;
}

}  // namespace

bool platformStartThread(void (*run)(void*), void* context, ThreadHandle* thread) {
    PlatformThread* made = static_cast<PlatformThread*>(malloc(sizeof(PlatformThread)));
    if (made == nullptr) return false;
    made->run = run;
    made->context = context;
    made->thread = CreateThread(nullptr, 0, runThread, made, 0, nullptr);
    if (made->thread == nullptr) {
        free(made);
        return false;
    }
    *thread = made;
    return true;
}

// Waits without a time limit, and frees the record only afterwards, as the thread reads from it.
// The handle is dead after this, so a thread may be joined only once.
void platformJoinThread(ThreadHandle thread) {
    if (thread == kNoThread) return;
    WaitForSingleObject(thread->thread, INFINITE);
    CloseHandle(thread->thread);
    free(thread);
}

