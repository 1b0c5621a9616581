// windows.cpp - the platform layer on Win32: environment, folders, files, children, console events.
//
// Each operation is the Win32 call the launcher is built around, with the
// arguments it relies on. A ProcessHandle is the child's process HANDLE
// itself, so nothing here keeps state about a child. The few decisions of
// this file's own are noted where they are made: how the process ends
// abnormally, what a cut-short module path gives, how a mapped file is handed
// out, and how a file that a running program holds is replaced.
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// Fills the run time's wide argument vector; the CRT of a narrow entry point
// never calls it by itself.
struct RuntimeStartupInfo {
    int newMode;
};
extern "C" int __cdecl __wgetmainargs(int* count, wchar_t*** arguments, wchar_t*** environment,
                                      int expandWildcards, RuntimeStartupInfo* startup);

namespace {

// The status that the run time's abort gives, without its message or dialog.
constexpr UINT kAbnormalExitStatus = 3;

// The largest piece handed to one call that counts in 32 bits: a WriteFile,
// and a visitor of a mapped file (crc32 takes a 32-bit length).
constexpr size_t kLargestPiece = (size_t)1 << 30;

// FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM
constexpr DWORD kSystemMessageFlags = 0x1300;
constexpr DWORD kEnglishUnitedStates = 1033;

ConsoleControlHandler consoleHandler;
bool consoleHandlerInstalled;

DWORD capacityAsDword(size_t capacity) {
    return capacity > MAXDWORD ? MAXDWORD : (DWORD)capacity;
}

HANDLE fileHandleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

HANDLE processHandleOf(ProcessHandle process) { return reinterpret_cast<HANDLE>(process); }

// SHGetFolderPathW writes MAX_PATH units at most, whatever room the caller has.
bool copyFolder(int folder, PathChar* buffer, size_t capacity) {
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return false;
    size_t length = wcslen(path);
    if (length + 1 > capacity) return false;
    memcpy(buffer, path, (length + 1) * sizeof(wchar_t));
    return true;
}

// Where moveHeldFileAside put the file it moved.
WidePath heldFileAside;

bool moveHeldFileAside(const PathChar* target) {
    DWORD attributes = GetFileAttributesW(target);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The plain name first; a pid-named one when an earlier aside file is still in use.
        int length = attempt == 0
                         ? swprintf(heldFileAside, kWidePathCapacity, L"%ls.talvir-old", target)
                         : swprintf(heldFileAside, kWidePathCapacity, L"%ls.talvir-old-%lu",
                                    target, GetCurrentProcessId());
        if (length < 0 || (size_t)length >= kWidePathCapacity) return false;
        DeleteFileW(heldFileAside);
        if (MoveFileExW(target, heldFileAside, 0)) return true;
    }
    return false;
}

BOOL WINAPI consoleControlTrampoline(DWORD controlType) {
    ConsoleControlHandler handler = consoleHandler;
    return handler != nullptr && handler(controlType) != 0 ? TRUE : FALSE;
}

}  // namespace

// ---- Start-up ---------------------------------------------------------------

void platformPrepareLibrarySearch() { SetDllDirectoryW(L""); }

unsigned long platformProcessId() { return GetCurrentProcessId(); }

const PathChar* platformProgramName() {
    if (__wargv == nullptr) {
        int count = 0;
        wchar_t** arguments = nullptr;
        wchar_t** environment = nullptr;
        RuntimeStartupInfo startup = {0};
        __wgetmainargs(&count, &arguments, &environment, 0, &startup);
    }
    return __wargv != nullptr && __wargv[0] != nullptr ? __wargv[0] : L"";
}

// The run time's abort may print a message or show a dialog (a GUI program's
// "Runtime Error!" box), and its SIGABRT handling can be changed from outside.
// Ending the process directly gives abort's status with neither; what was
// already written to standard error is flushed first, since the one report
// before an abnormal end is written there and would otherwise be lost when
// the stream is a file or a pipe.
void platformAbort() {
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), kAbnormalExitStatus);
    ExitProcess(kAbnormalExitStatus);
}

// ---- Environment ------------------------------------------------------------

size_t platformGetEnvironment(const PathChar* name, PathChar* buffer, size_t capacity) {
    return GetEnvironmentVariableW(name, buffer, capacityAsDword(capacity));
}

void platformSetEnvironment(const PathChar* name, const PathChar* value) {
    SetEnvironmentVariableW(name, value);
}

// ---- Folders and paths ------------------------------------------------------

// A path that does not fit comes back cut short, with the capacity as its
// length (and ERROR_INSUFFICIENT_BUFFER since Vista); it is a failure here,
// and the cut text is not left in the buffer.
size_t platformGetModuleFileName(PathChar* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    DWORD size = capacityAsDword(capacity);
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameW(nullptr, buffer, size);
    if (length == 0 || length >= size || GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

bool platformGetProfileFolder(PathChar* buffer, size_t capacity) {
    return copyFolder(CSIDL_PROFILE, buffer, capacity);
}

bool platformGetLocalAppDataFolder(PathChar* buffer, size_t capacity) {
    return copyFolder(CSIDL_LOCAL_APPDATA, buffer, capacity);
}

// Written straight into the caller's room. When the path does not fit, the
// call gives the size it needs; nothing is appended then.
size_t platformGetTempPath(PathChar* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    DWORD length = GetTempPathW(capacityAsDword(capacity), buffer);
    if (length == 0 || length >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    return length;
}

size_t platformGetFullPath(const PathChar* path, PathChar* buffer, size_t capacity) {
    return GetFullPathNameW(path, capacityAsDword(capacity), buffer, nullptr);
}

// ---- Time -------------------------------------------------------------------

int64_t platformSystemTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (int64_t)(((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime);
}

int64_t platformPerformanceCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

// ---- Errors -----------------------------------------------------------------

// The system's buffer is never released: the text is wanted only by a report
// after which the process ends.
const char* platformSystemErrorText(SystemErrorCode code) {
    char* text = nullptr;
    DWORD length = FormatMessageA(kSystemMessageFlags, nullptr, (DWORD)code, kEnglishUnitedStates,
                                  reinterpret_cast<char*>(&text), 0, nullptr);
    return length == 0 ? nullptr : text;
}

// ---- Memory -------------------------------------------------------------------

// Large pages need a privilege that users do not have: the heap serves,
// aligned as the decoder's copies like it.
bool platformHugePagesAllowed = false;  // the heap serves every block here

void* platformAllocate(size_t size) { return _aligned_malloc(size, 64); }

void platformFree(void* block) { _aligned_free(block); }

// The attached data lies in the image, which the system pages out by itself.
void platformForgetReadBytes(const void*, size_t) {}

// ---- Files and directories --------------------------------------------------

FileHandle platformOpenForWriting(const PathChar* path, bool) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
    return file == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(file);
}

// A write that reports success with fewer bytes than asked has lost data all
// the same; it fails with the code of a device that could not be written.
bool platformWriteFile(FileHandle file, const void* data, size_t size, SystemErrorCode* error) {
    const uint8_t* cursor = static_cast<const uint8_t*>(data);
    while (size > 0) {
        DWORD piece = size > kLargestPiece ? (DWORD)kLargestPiece : (DWORD)size;
        DWORD written = 0;
        if (!WriteFile(fileHandleOf(file), cursor, piece, &written, nullptr)) {
            *error = (SystemErrorCode)GetLastError();
            return false;
        }
        if (written != piece) {
            *error = ERROR_WRITE_FAULT;
            return false;
        }
        cursor += piece;
        size -= piece;
    }
    return true;
}

bool platformCloseWrittenFile(FileHandle file, SystemErrorCode* error) {
    if (CloseHandle(fileHandleOf(file))) return true;
    *error = (SystemErrorCode)GetLastError();
    return false;
}

DirectoryResult platformCreateDirectory(const PathChar* path) {
    if (CreateDirectoryW(path, nullptr)) return kDirectoryCreated;
    return GetLastError() == ERROR_ALREADY_EXISTS ? kDirectoryExists : kDirectoryFailed;
}

// Read from the directory entry, without opening the file, so that a file
// another process holds without sharing still has its size.
bool platformGetFileSize(const PathChar* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    *size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    return true;
}

// The whole file is one read-only view, whatever its size; the 64-bit size
// decides how much of it is handed out. The system refuses to map an empty
// file, which is no content either way.
bool platformScanFile(const PathChar* path, uint8_t*, size_t, FileContentVisitor visit,
                      void* context, bool* runnable) {
    if (runnable != nullptr) *runnable = true;
    HANDLE file = CreateFileW(path, GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0) {
        CloseHandle(file);
        return false;
    }
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        CloseHandle(file);
        return false;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        CloseHandle(mapping);
        CloseHandle(file);
        return false;
    }
    uint64_t remaining = (uint64_t)size.QuadPart;
    for (const uint8_t* cursor = static_cast<const uint8_t*>(view); remaining > 0;) {
        size_t piece = remaining > kLargestPiece ? kLargestPiece : (size_t)remaining;
        visit(context, cursor, piece);
        cursor += piece;
        remaining -= piece;
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    return true;
}

// A file can be renamed while a program runs from it, but not replaced or
// deleted. So when the system refuses the replacement of a file that another
// process holds, that file is first moved aside within its folder, where the
// holder keeps using it, and the new file takes its name. The aside file stays
// behind: it cannot be removed while it is in use.
bool platformReplaceFile(const PathChar* source, const PathChar* target, SystemErrorCode* error) {
    if (MoveFileExW(source, target, MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD code = GetLastError();
    bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (held && moveHeldFileAside(target)) {
        if (MoveFileExW(source, target, 0)) return true;
        code = GetLastError();
        MoveFileExW(heldFileAside, target, 0);
    }
    *error = (SystemErrorCode)code;
    return false;
}

// Unlocked before the close: a lock that is only closed away is released
// whenever the system gets to it, which can keep the next launcher waiting.
void platformReleaseLock(FileHandle lock) {
    if (lock < 0) return;
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    UnlockFileEx(fileHandleOf(lock), 0, 1, 0, &whole);
    CloseHandle(fileHandleOf(lock));
}


// ---- Processes --------------------------------------------------------------

PathChar** platformCommandLineArguments(int* count) {
    int found = 0;
    PathChar** arguments = CommandLineToArgvW(GetCommandLineW(), &found);
    if (arguments == nullptr) return nullptr;
    *count = found;
    return arguments;
}

bool platformStartProcess(const PathChar* application, PathChar* commandLine, PathChar* const*,
                          ProcessHandle* process, SystemErrorCode* error) {
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    memset(&started, 0, sizeof started);
    if (!CreateProcessW(application, commandLine, nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &started)) {
        *error = (SystemErrorCode)GetLastError();
        return false;
    }
    CloseHandle(started.hThread);
    *process = reinterpret_cast<ProcessHandle>(started.hProcess);
    return true;
}

WaitResult platformWaitProcess(ProcessHandle process, unsigned long milliseconds) {
    switch (WaitForSingleObject(processHandleOf(process), (DWORD)milliseconds)) {
        case WAIT_OBJECT_0: return kWaitEnded;
        case WAIT_TIMEOUT: return kWaitTimedOut;
        default: return kWaitFailed;
    }
}

bool platformGetExitCode(ProcessHandle process, int* exitCode) {
    DWORD code = 0;
    if (!GetExitCodeProcess(processHandleOf(process), &code)) return false;
    *exitCode = (int)code;
    return true;
}

void platformTerminateProcess(ProcessHandle process, unsigned exitCode) {
    TerminateProcess(processHandleOf(process), exitCode);
}

void platformCloseProcess(ProcessHandle process) { CloseHandle(processHandleOf(process)); }

// ---- Console control --------------------------------------------------------

// The system calls the trampoline on a thread of its own for each event. It is
// added once: a second registration would run the handler twice per event.
bool platformInstallConsoleHandler(ConsoleControlHandler handler) {
    consoleHandler = handler;
    if (consoleHandlerInstalled) return true;
    if (!SetConsoleCtrlHandler(consoleControlTrampoline, TRUE)) return false;
    consoleHandlerInstalled = true;
    return true;
}
