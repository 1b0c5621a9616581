// posix_metadata.cpp - file metadata by fstatat relative to open folders, the volume's time stamps, and files read by position.
#include "platform/metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

namespace {

// Volumes whose files keep no change time of their own (and, for vfat,
// inode numbers made up anew at every mount).
constexpr long kFatMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
// Volumes known to stamp times from the kernel's clock tick by tick.
constexpr long kFineTimeMagics[] = {
    0xEF53,       // ext2/3/4
    0x58465342,   // xfs
    0x9123683E,   // btrfs
    0x01021994,   // tmpfs
    0x794C7630,   // overlay
};
constexpr int64_t kUnknownGranularityNs = 2000000000;
// Well above a kernel tick (at most 10 ms) and the lag of its coarse clock.
constexpr int64_t kFineGranularityNs = 100000000;

int64_t nanoseconds(const struct timespec& time) { return (int64_t)time.tv_sec * 1000000000 + time.tv_nsec; }

void fillMetadata(const struct stat& status, FileMetadata* metadata) {
    metadata->device = (uint64_t)status.st_dev;
    metadata->inode = (uint64_t)status.st_ino;
    metadata->size = (uint64_t)status.st_size;
    metadata->modifyTimeNs = nanoseconds(status.st_mtim);
    metadata->changeTimeNs = nanoseconds(status.st_ctim);
    metadata->mode = (uint32_t)status.st_mode;
    metadata->owner = (uint32_t)status.st_uid;
    metadata->group = (uint32_t)status.st_gid;
}

// Only a regular file of the user's own can be a file in place: one that
// another user owns was put there by someone else, whatever it holds.
// The user is asked once: the launcher never changes who it runs as, and a
// warm start compares every file of its tree with it.
uid_t ownUser() {
    static const uid_t user = geteuid();
    return user;
}

bool isOwnRegularFile(const struct stat& status) { return S_ISREG(status.st_mode) && status.st_uid == ownUser(); }

// Where the last separator of path is, or -1.
long lastSeparator(const char* path) {
    const char* found = strrchr(path, '/');
    return found == nullptr ? -1 : (long)(found - path);
}

bool useFolderOf(FolderCursor* cursor, const char* path, size_t folderLength) {
    if (cursor->isOpen && cursor->folderLength == folderLength && memcmp(cursor->folderPath, path, folderLength) == 0) {
        return true;
    }
    platformCloseFolderCursor(cursor);
    if (folderLength + 1 > kWidePathCapacity) return false;
    memcpy(cursor->folderPath, path, folderLength);
    cursor->folderPath[folderLength == 0 ? 1 : folderLength] = 0;
    if (folderLength == 0) cursor->folderPath[0] = '/';
    int folder = open(cursor->folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    cursor->folder = folder;
    cursor->folderLength = folderLength;
    cursor->isOpen = true;
    return true;
}

}  // namespace

bool platformMetadataIsTrustworthy(const PathChar* directory, int64_t* granularityNs) {
    struct statfs volume;
    *granularityNs = kUnknownGranularityNs;
    if (statfs(directory, &volume) != 0) return false;
    long type = (long)volume.f_type;
    if (type == kFatMagic || type == kExfatMagic) return false;
    for (long fine : kFineTimeMagics) {
        if (type == fine) *granularityNs = kFineGranularityNs;
    }
    return true;
}

int64_t platformFileClockNow() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool platformReadFileMetadataAt(FolderCursor* cursor, const PathChar* path, FileMetadata* metadata) {
    long separator = lastSeparator(path);
    if (separator < 0 || !useFolderOf(cursor, path, (size_t)separator)) return false;
    struct stat status;
    if (fstatat((int)cursor->folder, path + separator + 1, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!isOwnRegularFile(status)) return false;
    fillMetadata(status, metadata);
    return true;
}

bool platformReadFileMetadata(const PathChar* path, FileMetadata* metadata) {
    struct stat status;
    if (fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !isOwnRegularFile(status)) return false;
    fillMetadata(status, metadata);
    return true;
}

void platformCloseFolderCursor(FolderCursor* cursor) {
    if (cursor->isOpen) close((int)cursor->folder);
    cursor->isOpen = false;
}

bool platformScanFileWithMetadata(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                                  FileContentVisitor visit, void* context, bool* runnable,
                                  FileMetadata* before, FileMetadata* after) {
    FileHandle file = platformOpenForChecking(path, before, runnable);
    if (file == kInvalidFile) return false;
    int descriptor = (int)file;
    uint64_t remaining = before->size;
    off_t offset = 0;
    bool complete = true;
    while (remaining > 0) {
        size_t want = remaining < scratchSize ? (size_t)remaining : scratchSize;
        ssize_t got = pread(descriptor, scratch, want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            complete = false;
            break;
        }
        visit(context, scratch, (size_t)got);
        offset += got;
        remaining -= (uint64_t)got;
    }
    complete = complete && platformMetadataOfOpenFile(file, after);
    close(descriptor);
    return complete;
}

void platformReadAhead(const PathChar* path) {
    uint64_t size = 0;
    // Opened so, the file is asked for already.
    FileHandle file = platformOpenOwnFileForReading(path, &size);
    if (file != kInvalidFile) close((int)file);
}

FileHandle platformOpenOwnFileForReading(const PathChar* path, uint64_t* size) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return kInvalidFile;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !isOwnRegularFile(status)) {
        close(descriptor);
        return kInvalidFile;
    }
    *size = (uint64_t)status.st_size;
    // Read from the start to the end: the system may fetch it all at once.
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_WILLNEED);
    return descriptor;
}

bool platformReadFileAt(FileHandle file, void* data, size_t size, uint64_t offset, size_t* got) {
    *got = 0;
    while (*got < size) {
        ssize_t read = pread((int)file, static_cast<uint8_t*>(data) + *got, size - *got, (off_t)(offset + *got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return false;
        if (read == 0) break;
        *got += (size_t)read;
    }
    return true;
}

void platformCloseReadFile(FileHandle file) { close((int)file); }

bool platformChecksByRanges() { return true; }

FileHandle platformOpenForChecking(const PathChar* path, FileMetadata* metadata, bool* runnable) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0) return kInvalidFile;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !isOwnRegularFile(status) || status.st_size == 0) {
        close(descriptor);
        return kInvalidFile;
    }
    fillMetadata(status, metadata);
    *runnable = (status.st_mode & S_IXUSR) != 0;
    return descriptor;
}

bool platformMetadataOfOpenFile(FileHandle file, FileMetadata* metadata) {
    struct stat status;
    if (fstat((int)file, &status) != 0) return false;
    fillMetadata(status, metadata);
    return true;
}
