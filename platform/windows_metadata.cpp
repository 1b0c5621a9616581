// windows_metadata.cpp - file metadata on Windows (no file is trusted by it yet: the content is checked), and files read by position.
#include "platform/metadata.h"

#include <windows.h>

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

bool platformReadFileMetadataAt(FolderCursor*, const PathChar*, FileMetadata*) { return false; }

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
