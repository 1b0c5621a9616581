// windows_metadata.cpp - file metadata on Windows: one listing per folder (FileIdBothDirectoryInfo), the same fields from an open file, and files read by position.
#include "platform/metadata.h"

#include <windows.h>
#include <winternl.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "platform/grow.h"

namespace {

constexpr int64_t kUnknownGranularityNs = 2000000000;
// 1601-01-01 to 1970-01-01 in 100-ns intervals.
constexpr int64_t kEpochDifference = 116444736000000000LL;
constexpr size_t kListingPiece = 64 * 1024;

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

int64_t nanosecondsOf(LARGE_INTEGER time) { return (time.QuadPart - kEpochDifference) * 100; }

// FILE_ATTRIBUTE_NORMAL stands for "none" in some answers and not in others.
uint32_t attributesOf(DWORD attributes) { return attributes & ~(DWORD)FILE_ATTRIBUTE_NORMAL; }

// path in its \\?\ form when it is a plain drive path; false when it does not fit.
bool toLongPath(const wchar_t* path, size_t length, wchar_t* longPath, size_t capacity) {
    size_t prefix = 0;
    if (length >= 2 && path[0] != L'\\' && path[1] == L':') prefix = 4;
    if (prefix + length + 1 > capacity) return false;
    if (prefix != 0) memcpy(longPath, L"\\\\?\\", 4 * sizeof(wchar_t));
    memcpy(longPath + prefix, path, length * sizeof(wchar_t));
    longPath[prefix + length] = 0;
    return true;
}

// Names compared as the file system compares them: without case. Units
// outside ASCII are hashed as they are, so two names that differ in their
// case there are simply not found (and checked by content).
uint32_t hashName(const wchar_t* name, size_t units) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < units; ++i) {
        wchar_t unit = name[i];
        if (unit >= L'a' && unit <= L'z') unit = (wchar_t)(unit - L'a' + L'A');
        hash = (hash ^ (uint32_t)unit) * 16777619u;
    }
    return hash;
}

struct FolderListingEntry {
    uint32_t hash;
    uint32_t nameStart;
    uint32_t nameUnits;
    FileMetadata metadata;
};

struct Listing {
    FolderListingEntry* files;
    size_t count;
    size_t capacity;
    wchar_t* names;
    size_t nameUnits;
    size_t nameCapacity;
};

// The device field stays 0 on Windows: asking for a volume's serial number
// costs a round trip to the mount manager, for every folder and file, and a
// folder of the tree cannot move to another volume keeping its files' ids
// and times.
bool addListed(Listing& listing, const FILE_ID_BOTH_DIR_INFO& entry) {
    size_t units = entry.FileNameLength / sizeof(wchar_t);
    if (!growArray(reinterpret_cast<void**>(&listing.files), &listing.capacity, listing.count + 1,
                   sizeof(FolderListingEntry)) ||
        !growArray(reinterpret_cast<void**>(&listing.names), &listing.nameCapacity, listing.nameUnits + units,
                   sizeof(wchar_t))) {
        return false;
    }
    memcpy(listing.names + listing.nameUnits, entry.FileName, units * sizeof(wchar_t));
    FolderListingEntry& file = listing.files[listing.count++];
    file.hash = hashName(entry.FileName, units);
    file.nameStart = (uint32_t)listing.nameUnits;
    file.nameUnits = (uint32_t)units;
    listing.nameUnits += units;
    file.metadata = FileMetadata{};
    file.metadata.inode = (uint64_t)entry.FileId.QuadPart;
    file.metadata.size = (uint64_t)entry.EndOfFile.QuadPart;
    file.metadata.modifyTimeNs = nanosecondsOf(entry.LastWriteTime);
    file.metadata.changeTimeNs = nanosecondsOf(entry.ChangeTime);
    file.metadata.mode = attributesOf(entry.FileAttributes);
    return true;
}

int byHash(const void* a, const void* b) {
    uint32_t x = static_cast<const FolderListingEntry*>(a)->hash, y = static_cast<const FolderListingEntry*>(b)->hash;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Lists the folder through one handle; false when it cannot be listed (the
// listing is then empty, and every file in it is checked by content).
bool listFolder(Listing& listing, const wchar_t* folder, size_t length) {
    listing.count = 0;
    listing.nameUnits = 0;
    wchar_t longPath[kWidePathCapacity + 8];
    if (!toLongPath(folder, length, longPath, sizeof longPath / sizeof longPath[0])) return false;
    HANDLE handle = CreateFileW(longPath, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool listed = true;
    static thread_local uint64_t piece[kListingPiece / sizeof(uint64_t)];
    for (bool first = true; listed; first = false) {
        if (!GetFileInformationByHandleEx(handle, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                          piece, sizeof piece)) {
            listed = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
        const uint8_t* at = reinterpret_cast<const uint8_t*>(piece);
        for (;;) {
            const FILE_ID_BOTH_DIR_INFO& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            if (!addListed(listing, entry)) listed = false;
            if (entry.NextEntryOffset == 0 || !listed) break;
            at += entry.NextEntryOffset;
        }
    }
    CloseHandle(handle);
    if (!listed) listing.count = 0;
    qsort(listing.files, listing.count, sizeof(FolderListingEntry), byHash);
    return listed;
}

const FolderListingEntry* findListed(const Listing& listing, const wchar_t* name, size_t units) {
    uint32_t hash = hashName(name, units);
    size_t low = 0, high = listing.count;
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (listing.files[middle].hash < hash) low = middle + 1; else high = middle;
    }
    for (size_t i = low; i < listing.count && listing.files[i].hash == hash; ++i) {
        const FolderListingEntry& file = listing.files[i];
        if (CompareStringOrdinal(listing.names + file.nameStart, (int)file.nameUnits, name, (int)units, TRUE) ==
            CSTR_EQUAL) {
            return &file;
        }
    }
    return nullptr;
}

typedef NTSTATUS(NTAPI* QueryInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

// The file id as a listing gives it: the file system's index number. Asked
// of ntdll directly, as the documented calls that give it also ask for the
// volume's serial number.
bool fileIdOf(HANDLE file, uint64_t* id) {
    static QueryInformationFile query = reinterpret_cast<QueryInformationFile>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    if (query == nullptr) return false;
    struct { LARGE_INTEGER IndexNumber; } internal;
    IO_STATUS_BLOCK status;
    if (query(file, &status, &internal, sizeof internal, FileInternalInformation) != 0) return false;
    *id = (uint64_t)internal.IndexNumber.QuadPart;
    return true;
}

// The fields a listing gives, from an open file.
bool metadataOfHandle(HANDLE file, FileMetadata* metadata) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    uint64_t id = 0;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) || !fileIdOf(file, &id)) {
        return false;
    }
    *metadata = FileMetadata{};
    metadata->inode = id;
    metadata->size = (uint64_t)standard.EndOfFile.QuadPart;
    metadata->modifyTimeNs = nanosecondsOf(basic.LastWriteTime);
    metadata->changeTimeNs = nanosecondsOf(basic.ChangeTime);
    metadata->mode = attributesOf(basic.FileAttributes);
    return true;
}

}  // namespace

// FAT and exFAT keep no change time (and no file id that lasts).
bool platformMetadataIsTrustworthy(const PathChar* directory, int64_t* granularityNs) {
    *granularityNs = kUnknownGranularityNs;
    wchar_t longPath[kWidePathCapacity + 8];
    wchar_t volume[kWidePathCapacity + 8];
    wchar_t fileSystem[MAX_PATH + 1];
    if (!toLongPath(directory, wcslen(directory), longPath, sizeof longPath / sizeof longPath[0]) ||
        !GetVolumePathNameW(longPath, volume, sizeof volume / sizeof volume[0]) ||
        !GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                               sizeof fileSystem / sizeof fileSystem[0])) {
        return false;
    }
    return _wcsnicmp(fileSystem, L"FAT", 3) != 0 && _wcsicmp(fileSystem, L"exFAT") != 0;
}

int64_t platformFileClockNow() { return (platformSystemTime() - kEpochDifference) * 100; }

bool platformReadFileMetadataAt(FolderCursor* cursor, const PathChar* path, FileMetadata* metadata) {
    const wchar_t* separator = wcsrchr(path, L'\\');
    if (separator == nullptr) return false;
    size_t folderLength = (size_t)(separator - path);
    if (cursor->listing == nullptr) cursor->listing = calloc(1, sizeof(Listing));
    Listing* listing = static_cast<Listing*>(cursor->listing);
    if (listing == nullptr || folderLength + 1 > kWidePathCapacity) return false;
    if (!cursor->isOpen || cursor->folderLength != folderLength ||
        memcmp(cursor->folderPath, path, folderLength * sizeof(wchar_t)) != 0) {
        memcpy(cursor->folderPath, path, folderLength * sizeof(wchar_t));
        cursor->folderPath[folderLength] = 0;
        cursor->folderLength = folderLength;
        cursor->isOpen = true;
        listFolder(*listing, path, folderLength);
    }
    const FolderListingEntry* file = findListed(*listing, separator + 1, wcslen(separator + 1));
    if (file == nullptr || (file->metadata.mode & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    *metadata = file->metadata;
    return true;
}

bool platformReadFileMetadata(const PathChar* path, FileMetadata* metadata) {
    wchar_t longPath[kWidePathCapacity + 8];
    if (!toLongPath(path, wcslen(path), longPath, sizeof longPath / sizeof longPath[0])) return false;
    HANDLE file = CreateFileW(longPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool regular = metadataOfHandle(file, metadata) &&
                   (metadata->mode & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    CloseHandle(file);
    return regular;
}

void platformCloseFolderCursor(FolderCursor* cursor) {
    Listing* listing = static_cast<Listing*>(cursor->listing);
    if (listing != nullptr) {
        free(listing->files);
        free(listing->names);
        free(listing);
    }
    cursor->listing = nullptr;
    cursor->isOpen = false;
}

// The content and the fields a listing gives of it, from one handle. A file
// that cannot be opened so (one held by another process) is read the way
// every file in place is, with its retries, and gives no metadata to record.
bool platformScanFileWithMetadata(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                                  FileContentVisitor visit, void* context, bool* runnable,
                                  FileMetadata* before, FileMetadata* after) {
    *runnable = true;
    *before = FileMetadata{};
    *after = FileMetadata{};
    after->inode = 1;  // differs from before: nothing is recorded
    wchar_t longPath[kWidePathCapacity + 8];
    HANDLE file = INVALID_HANDLE_VALUE;
    if (toLongPath(path, wcslen(path), longPath, sizeof longPath / sizeof longPath[0])) {
        file = CreateFileW(longPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return platformScanFile(path, scratch, scratchSize, visit, context, runnable);
    bool complete = metadataOfHandle(file, before) && scratchSize > 0;
    DWORD piece = scratchSize > (1u << 30) ? (1u << 30) : (DWORD)scratchSize;
    uint64_t total = 0;
    while (complete) {
        DWORD got = 0;
        if (!ReadFile(file, scratch, piece, &got, nullptr)) complete = false;
        if (!complete || got == 0) break;
        visit(context, scratch, got);
        total += got;
    }
    complete = complete && total > 0 && metadataOfHandle(file, after);
    CloseHandle(file);
    return complete;
}

FileHandle platformOpenOwnFileForReading(const PathChar* path, uint64_t* size) {
    wchar_t longPath[kWidePathCapacity + 8];
    if (!toLongPath(path, wcslen(path), longPath, sizeof longPath / sizeof longPath[0])) return kInvalidFile;
    HANDLE file = CreateFileW(longPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
    FileMetadata metadata;
    if (!metadataOfHandle(file, &metadata) ||
        (metadata.mode & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return kInvalidFile;
    }
    *size = metadata.size;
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
