// metadata.h - what the file system says of a file without reading it, and files read by position.
#pragma once

#include <stdint.h>

#include "platform/platform.h"

// Linux: device, inode, mode, owner and group as stat gives them. Windows:
// the volume serial number as device, the file id as inode, the attributes
// as mode. Times in nanoseconds since 1970.
struct FileMetadata {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modifyTimeNs;
    int64_t changeTimeNs;
    uint32_t mode;
    uint32_t owner;
    uint32_t group;
};

// Whether a file on the volume that holds directory can be known unchanged
// by its metadata: the volume keeps a change time that moves with every
// write (not FAT or exFAT). granularityNs is the coarsest step of its time
// stamps (2 s where it is not known).
bool platformMetadataIsTrustworthy(const PathChar* directory, int64_t* granularityNs);

// The clock that file time stamps follow, in nanoseconds since 1970.
int64_t platformFileClockNow();

// The folder the last file's metadata was read relative to, kept by one
// thread between calls; zero-initialised before the first. Linux keeps the
// folder open; Windows lists it once and keeps the listing.
struct FolderCursor {
    FileHandle folder;
    bool isOpen;
    size_t folderLength;
    WidePath folderPath;
    void* listing;
};
// The metadata of the regular file at path (never through a link at path),
// read relative to the folder of the previous call where it is the same;
// false when there is no such file.
bool platformReadFileMetadataAt(FolderCursor* cursor, const PathChar* path, FileMetadata* metadata);
void platformCloseFolderCursor(FolderCursor* cursor);
// The same fields for one file alone, without listing its folder.
bool platformReadFileMetadata(const PathChar* path, FileMetadata* metadata);

// platformScanFile, and the file's metadata as the open file gave it before
// and after its content was read (before == after unless it changed meanwhile).
bool platformScanFileWithMetadata(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                                  FileContentVisitor visit, void* context, bool* runnable,
                                  FileMetadata* before, FileMetadata* after);

// Opens the user's own regular file at path for reading (never through a
// link); kInvalidFile otherwise. size is its length.
FileHandle platformOpenOwnFileForReading(const PathChar* path, uint64_t* size);
// Reads up to size bytes at offset; false on a failure (0 bytes at the end is success).
bool platformReadFileAt(FileHandle file, void* data, size_t size, uint64_t offset, size_t* got);
void platformCloseReadFile(FileHandle file);

inline bool sameFileMetadata(const FileMetadata& a, const FileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifyTimeNs == b.modifyTimeNs &&
           a.changeTimeNs == b.changeTimeNs && a.mode == b.mode && a.owner == b.owner && a.group == b.group;
}

// Whether platformOpenForChecking is offered (otherwise files are checked
// through platformScanFileWithMetadata, in one piece).
bool platformChecksByRanges();
// The regular, non-empty file at path opened for reads by position (never
// through a link at path), with its metadata and whether its owner may run
// it; kInvalidFile otherwise. Closed with platformCloseReadFile.
FileHandle platformOpenForChecking(const PathChar* path, FileMetadata* metadata, bool* runnable);
bool platformMetadataOfOpenFile(FileHandle file, FileMetadata* metadata);
