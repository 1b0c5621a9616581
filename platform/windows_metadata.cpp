// windows_metadata.cpp - file metadata on Windows (no file is trusted by it yet: the content is checked), and files read by position.
#include "platform/metadata.h"

#include <windows.h>
#include <wchar.h>

namespace {

constexpr int64_t kUnknownGranularityNs = 2000000000;

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

// A program may set a file's change time here, and a listing per folder is
// what reads the metadata of many files cheaply; until then every file is
// checked by its content.
bool platformMetadataIsTrustworthy(const PathChar*, int64_t* granularityNs) {
    *granularityNs = kUnknownGranularityNs;
    return false;
}

int64_t platformFileClockNow() {
    // 1601-01-01 to 1970-01-01 in 100-ns intervals.
    const int64_t kEpochDifference = 116444736000000000LL;
    return (platformSystemTime() - kEpochDifference) * 100;
}

// What GetFileAttributesExW tells of the file at path (no file id: device and
// inode stay 0), never through a link at path.
bool platformReadFileMetadataAt(FolderCursor*, const PathChar* path, FileMetadata* metadata) {
    wchar_t longPath[kWidePathCapacity + 8];
    longPath[0] = 0;
    if (path[0] != L'\\' && path[0] != 0 && path[1] == L':') wcscpy(longPath, L"\\\\?\\");
    if (wcslen(path) + wcslen(longPath) + 1 > sizeof longPath / sizeof longPath[0]) return false;
    wcscat(longPath, path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(longPath, GetFileExInfoStandard, &data)) return false;
    if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return false;
    *metadata = FileMetadata{};
    metadata->size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    uint64_t written = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    const int64_t kEpochDifference = 116444736000000000LL;
    metadata->modifyTimeNs = ((int64_t)written - kEpochDifference) * 100;
    metadata->mode = data.dwFileAttributes;
    return true;
}

void platformCloseFolderCursor(FolderCursor* cursor) { cursor->isOpen = false; }

bool platformScanFileWithMetadata(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                                  FileContentVisitor visit, void* context, bool* runnable,
                                  FileMetadata* before, FileMetadata* after) {
    *before = FileMetadata{};
    *after = FileMetadata{};
    return platformScanFile(path, scratch, scratchSize, visit, context, runnable);
}

FileHandle platformOpenOwnFileForReading(const PathChar* path, uint64_t* size) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return kInvalidFile;
    }
    *size = ((uint64_t)information.nFileSizeHigh << 32) | information.nFileSizeLow;
    return reinterpret_cast<FileHandle>(file);
}

bool platformReadFileAt(FileHandle file, void* data, size_t size, uint64_t offset, size_t* got) {
    *got = 0;
    while (*got < size) {
        OVERLAPPED at = {};
        uint64_t position = offset + *got;
        at.Offset = (DWORD)position;
        at.OffsetHigh = (DWORD)(position >> 32);
        size_t want = size - *got;
        DWORD piece = want > (1u << 30) ? (1u << 30) : (DWORD)want;
        DWORD read = 0;
        if (!ReadFile(handleOf(file), static_cast<uint8_t*>(data) + *got, piece, &read, &at)) {
            return GetLastError() == ERROR_HANDLE_EOF;
        }
        if (read == 0) break;
        *got += read;
    }
    return true;
}

void platformCloseReadFile(FileHandle file) { CloseHandle(handleOf(file)); }

// Files in place are opened with the retries that files other processes
// hold need (platformScanFile), so they are read in one piece here.
bool platformChecksByRanges() { return false; }

FileHandle platformOpenForChecking(const PathChar*, FileMetadata*, bool*) { return kInvalidFile; }

bool platformMetadataOfOpenFile(FileHandle, FileMetadata*) { return false; }
