// posix.cpp - the platform layer on Linux and other POSIX systems.
//
// The launcher becomes its program here (execve), so it installs no signal
// handler and changes no signal mask: every signal reaches the program as it
// would reach it started directly. The target directory is walked folder by
// folder with openat and O_NOFOLLOW, so nothing another user swaps in on the
// way is ever followed.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/metadata.h"
#include "platform/posix_accounts.h"
#include "platform/posix_entry.h"
#include "platform/posix_module.h"
#include "platform/posix_prune.h"
#include "platform/text.h"

extern char** environ;

namespace {

int argumentCount;
char** argumentVector;

mode_t creationMask;

bool isExecutableMagic(const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (size >= 2 && bytes[0] == '#' && bytes[1] == '!') return true;
    return size >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

bool copyIfFits(const char* text, char* buffer, size_t capacity) {
    size_t length = strlen(text);
    if (length + 1 > capacity) return false;
    memcpy(buffer, text, length + 1);
    return true;
}

bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The cause of a file that could not be created. (A folder above it that
// could not be made stops the entry before its open, with its own cause.)
void noteOpenFailure(const char* path, int error) {
    const char* end = strrchr(path, '/');
    int folder = end != nullptr ? (int)(end - path) : 0;
    if (error == ENOENT || error == ENOTDIR) {
        snprintf(platformFailureCause, sizeof platformFailureCause, "the folder '%.*s' is missing or not a folder",
                 folder, path);
    } else {
        snprintf(platformFailureCause, sizeof platformFailureCause, "no file can be made in '%.*s': %s", folder, path,
                 strerror(error));
    }
}

// Each written file remembers whether its first bytes are still to come.
struct WrittenFile {
    int descriptor;
    bool started;
};

// Every block starts after a header that tells how to give it back: a
// mapping of its own (large blocks) or the heap (mappingSize 0).
struct BlockHeader {
    void* base;
    size_t mappingSize;
};
constexpr size_t kBlockHeaderSize = 16;
static_assert(sizeof(BlockHeader) <= kBlockHeaderSize, "the header fits before the block");
// Blocks start on a cache line: copies into a block that starts off one
// (as malloc's large blocks do, 16 bytes into a page) run far slower.
constexpr size_t kBlockAlignment = 64;
constexpr size_t kHugePageSize = 2u << 20;

}  // namespace

bool platformHugePagesAllowed = true;

namespace {

// A mapping aligned to the huge page size and advised to use huge pages. The
// header lies in the slack before the aligned start.
void* allocateMapped(size_t size) {
    size_t rounded = (size + kHugePageSize - 1) & ~(kHugePageSize - 1);
    size_t mappingSize = rounded + kHugePageSize;
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    uintptr_t start = ((uintptr_t)mapping + kBlockHeaderSize + kHugePageSize - 1) & ~(uintptr_t)(kHugePageSize - 1);
    // Advice only: small pages still serve when refused.
    if (platformHugePagesAllowed) madvise((void*)start, rounded, MADV_HUGEPAGE);
    BlockHeader* header = reinterpret_cast<BlockHeader*>(start - kBlockHeaderSize);
    header->base = mapping;
    header->mappingSize = mappingSize;
    return (void*)start;
}

// Reads a number in base 16 or 10 at *cursor and moves past it.
unsigned long parseNumber(const char** cursor, unsigned base) {
    unsigned long value = 0;
    for (const char* c = *cursor;; ++c) {
        unsigned digit = *c >= '0' && *c <= '9' ? (unsigned)(*c - '0')
                         : base == 16 && *c >= 'a' && *c <= 'f' ? (unsigned)(*c - 'a' + 10) : base;
        if (digit >= base) {
            *cursor = c;
            return value;
        }
        value = value * base + digit;
    }
}

void skipField(const char** cursor) {
    while (**cursor != 0 && **cursor != ' ') ++*cursor;
    while (**cursor == ' ') ++*cursor;
}

// Dropped pages of a read-only file mapping come back from the file when
// read again; those of any other memory would come back zeroed. So the range
// must lie in one mapping of a file that is neither writable nor written.
// From /proc/self/maps ("low-high perms offset device inode path"); the last
// mapping found is remembered.
bool isReadOnlyFileMapping(uintptr_t first, uintptr_t end) {
    static uintptr_t knownStart, knownEnd;
    if (first >= knownStart && end <= knownEnd) return true;
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr) return false;
    bool found = false;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        const char* cursor = line;
        unsigned long low = parseNumber(&cursor, 16);
        if (*cursor++ != '-') continue;
        unsigned long high = parseNumber(&cursor, 16);
        if (first < low || end > high) continue;
        ++cursor;
        bool readOnlyPrivate = cursor[0] == 'r' && cursor[1] == '-' && cursor[3] == 'p';
        skipField(&cursor);  // permissions
        skipField(&cursor);  // offset
        skipField(&cursor);  // device
        found = readOnlyPrivate && parseNumber(&cursor, 10) != 0;
        if (found) {
            knownStart = low;
            knownEnd = high;
        }
        break;
    }
    fclose(maps);
    return found;
}

int64_t clockNanoseconds(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

}  // namespace

void platformKeepArguments(int count, char** arguments) {
    argumentCount = count;
    argumentVector = arguments;
    creationMask = umask(0);
    umask(creationMask);
}

void platformPrepareLibrarySearch() {}

unsigned long platformProcessId() { return (unsigned long)getpid(); }

const PathChar* platformProgramName() {
    return argumentCount > 0 && argumentVector[0] != nullptr ? argumentVector[0] : "";
}

void platformAbort() { abort(); }

size_t platformGetEnvironment(const PathChar* name, PathChar* buffer, size_t capacity) {
    const char* value = getenv(name);
    if (value == nullptr) return 0;
    size_t length = strlen(value);
    if (length + 1 > capacity) return length + 1;
    memcpy(buffer, value, length + 1);
    return length;
}

void platformSetEnvironment(const PathChar* name, const PathChar* value) {
    if (value == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, value, 1);
    }
}

size_t platformGetModuleFileName(PathChar* buffer, size_t capacity) {
    if (capacity < 2) return 0;
    ssize_t length = readlink("/proc/self/exe", buffer, capacity);
    if (length < 0 && (errno == ENOENT || errno == EACCES || errno == ENOTDIR)) {
        // No /proc (a chroot, a sandbox): the path the launcher was started by.
        return moduleFileFromStartPath(buffer, capacity);
    }
    if (length <= 0 || (size_t)length >= capacity) {
        buffer[0] = 0;
        snprintf(platformFailureCause, sizeof platformFailureCause, "%s",
                 length <= 0 ? "/proc/self/exe cannot be read" : "the launcher's path is too long");
        return 0;
    }
    buffer[length] = 0;
    // A file deleted since it started ("... (deleted)"), or one that never had
    // a name (a memfd), has no path to pass on: the text must name this very file.
    // The running file is taken from an open descriptor where it can be read:
    // a user-mode emulator (qemu-aarch64-static) answers opening the link
    // with the program itself, but a stat of the link with the emulator.
    struct stat running, named;
    int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    bool known = self >= 0 ? fstat(self, &running) == 0 : stat("/proc/self/exe", &running) == 0;
    if (self >= 0) close(self);
    if (!known || stat(buffer, &named) != 0 || running.st_dev != named.st_dev || running.st_ino != named.st_ino) {
        snprintf(platformFailureCause, sizeof platformFailureCause, "the launcher's file '%s' is gone or replaced",
                 buffer);
        buffer[0] = 0;
        return 0;
    }
    return (size_t)length;
}

bool platformGetProfileFolder(PathChar* buffer, size_t capacity) {
    const char* home = getenv("HOME");
    if (isAbsolute(home)) return copyIfFits(home, buffer, capacity);
    // Unset, empty or relative (env -i, a service without a user): the account's.
    if (accountHome(geteuid(), buffer, capacity)) return true;
    snprintf(platformFailureCause, sizeof platformFailureCause,
             "HOME is not set to a full path and the user (uid %lu) has no home in %s", (unsigned long)geteuid(),
             platformPasswdFile);
    return false;
}

bool platformGetLocalAppDataFolder(PathChar* buffer, size_t capacity) {
    const char* cache = getenv("XDG_CACHE_HOME");
    if (isAbsolute(cache)) return copyIfFits(cache, buffer, capacity);
    static char home[kWidePathCapacity];
    if (!platformGetProfileFolder(home, sizeof home)) return false;
    int length = snprintf(buffer, capacity, "%s/.cache", strcmp(home, "/") == 0 ? "" : home);
    return length > 0 && (size_t)length < capacity;
}

size_t platformGetTempPath(PathChar* buffer, size_t capacity) {
    const char* temp = getenv("TMPDIR");
    if (!isAbsolute(temp)) temp = "/tmp";
    size_t length = strlen(temp);
    bool addSeparator = temp[length - 1] != '/';
    size_t total = length + (addSeparator ? 1 : 0);
    if (total + 1 > capacity) return 0;
    memcpy(buffer, temp, length);
    if (addSeparator) buffer[length] = '/';
    buffer[total] = 0;
    return total;
}

size_t platformGetFullPath(const PathChar* path, PathChar* buffer, size_t capacity) {
    if (path[0] == 0) return 0;
    // Built in a scratch buffer of twice the room, so an overlong result can
    // report its size the way the system call does.
    static char scratch[2 * kWidePathCapacity + 2];
    size_t length = 0;
    if (path[0] != '/') {
        if (getcwd(scratch, sizeof scratch) == nullptr) return 0;
        length = strlen(scratch);
        if (length == 1) length = 0;  // the root: components add their own '/'
    }
    const char* cursor = path;
    while (*cursor != 0) {
        while (*cursor == '/') ++cursor;
        const char* start = cursor;
        while (*cursor != 0 && *cursor != '/') ++cursor;
        size_t size = (size_t)(cursor - start);
        if (size == 0 || (size == 1 && start[0] == '.')) continue;
        if (size == 2 && start[0] == '.' && start[1] == '.') {
            while (length > 0 && scratch[length - 1] != '/') --length;
            if (length > 0) --length;
            continue;
        }
        if (length + 1 + size + 1 > sizeof scratch) return length + 1 + size + 1;
        scratch[length++] = '/';
        memcpy(scratch + length, start, size);
        length += size;
    }
    if (length == 0) scratch[length++] = '/';
    scratch[length] = 0;
    if (length + 1 > capacity) return length + 1;
    memcpy(buffer, scratch, length + 1);
    return length;
}

int64_t platformSystemTime() {
    // 1601-01-01 to 1970-01-01 in 100-ns intervals.
    const int64_t kEpochDifference = 116444736000000000LL;
    return clockNanoseconds(CLOCK_REALTIME) / 100 + kEpochDifference;
}

int64_t platformPerformanceCounter() { return clockNanoseconds(CLOCK_MONOTONIC); }

int64_t platformPerformanceFrequency() { return 1000000000; }

const char* platformSystemErrorText(SystemErrorCode code) {
    // strerror's text for an unknown code names the number; that is still text.
    return strerror((int)code);
}

namespace {

// The handle of a file opened for writing at descriptor; kInvalidFile (and
// the descriptor closed) when there is no memory for it.
FileHandle writtenFileHandle(int descriptor) {
    WrittenFile* file = static_cast<WrittenFile*>(malloc(sizeof(WrittenFile)));
    if (file == nullptr) {
        close(descriptor);
        return kInvalidFile;
    }
    file->descriptor = descriptor;
    file->started = false;
    return (FileHandle)file;
}

}  // namespace

FileHandle platformOpenForWriting(const PathChar* path, bool firstEntry) {
    // Always a new file: whatever stood at path was removed by the caller, and
    // anything planted there since is refused rather than written through.
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, firstEntry ? 0755 : 0644);
    if (descriptor < 0) {
        noteOpenFailure(path, errno);
        return kInvalidFile;
    }
    return writtenFileHandle(descriptor);
}

FileHandle platformOpenUnnamedForWriting(const PathChar* path, bool firstEntry) {
    const char* separator = strrchr(path, '/');
    if (separator == nullptr || (size_t)(separator - path) + 1 > kWidePathCapacity) return kInvalidFile;
    char folder[kWidePathCapacity];
    size_t length = separator == path ? 1 : (size_t)(separator - path);
    memcpy(folder, path, length);
    folder[length] = 0;
    int descriptor = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, firstEntry ? 0755 : 0644);
    return descriptor < 0 ? kInvalidFile : writtenFileHandle(descriptor);
}

bool platformNameWrittenFile(FileHandle handle, const PathChar* path) {
    WrittenFile* file = reinterpret_cast<WrittenFile*>(handle);
    // The file's own descriptor names it where the system lets its opener do
    // so; elsewhere its entry in /proc does.
    if (linkat(file->descriptor, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", file->descriptor);
    return linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0;
}

bool platformWriteFile(FileHandle handle, const void* data, size_t size, SystemErrorCode* error) {
    WrittenFile* file = reinterpret_cast<WrittenFile*>(handle);
    if (!file->started) {
        file->started = true;
        // Scripts and programs among the supporting files stay runnable.
        if (isExecutableMagic(data, size)) fchmod(file->descriptor, 0755 & ~creationMask);
    }
    const char* cursor = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(file->descriptor, cursor, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        if (written == 0) {
            *error = ENOSPC;
            return false;
        }
        cursor += written;
        size -= (size_t)written;
    }
    return true;
}

bool platformCloseWrittenFile(FileHandle handle, SystemErrorCode* error) {
    WrittenFile* file = reinterpret_cast<WrittenFile*>(handle);
    int result = close(file->descriptor);
    if (result != 0) *error = errno;
    free(file);
    return result == 0;
}

// A link where a folder belongs is replaced by a folder, so that nothing is
// ever written through it; anything else that stands there counts as there
// (a file in the way then fails the open of the entry below it).
DirectoryResult platformCreateDirectory(const PathChar* path) {
    if (mkdir(path, 0700) == 0) return kDirectoryCreated;
    if (errno != EEXIST) {
        snprintf(platformFailureCause, sizeof platformFailureCause, "the folder '%s' could not be made: %s", path,
                 strerror(errno));
        return kDirectoryFailed;
    }
    struct stat status;
    if (lstat(path, &status) != 0) return kDirectoryFailed;
    // Someone put the link there (the launcher makes none): following it
    // could write anywhere, and removing it would delete what is not ours.
    if (S_ISLNK(status.st_mode)) {
        snprintf(platformFailureCause, sizeof platformFailureCause,
                 "'%s' is a link where the application has a folder; the launcher removes only what it made, so "
                 "move or remove the link",
                 path);
        return kDirectoryFailed;
    }
    return kDirectoryExists;
}

void* platformAllocate(size_t size) {
    if (size >= kHugePageSize) return size < SIZE_MAX / 2 ? allocateMapped(size) : nullptr;
    void* base = malloc(size + kBlockHeaderSize + kBlockAlignment);
    if (base == nullptr) return nullptr;
    uintptr_t start = ((uintptr_t)base + kBlockHeaderSize + kBlockAlignment - 1) & ~(uintptr_t)(kBlockAlignment - 1);
    BlockHeader* header = reinterpret_cast<BlockHeader*>(start - kBlockHeaderSize);
    header->base = base;
    header->mappingSize = 0;
    return (void*)start;
}

void platformFree(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = reinterpret_cast<BlockHeader*>(static_cast<uint8_t*>(block) - kBlockHeaderSize);
    if (header->mappingSize == 0) {
        free(header->base);
    } else {
        munmap(header->base, header->mappingSize);
    }
}

void platformForgetReadBytes(const void* start, size_t size) {
    static const uintptr_t pageSize = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t first = ((uintptr_t)start + pageSize - 1) & ~(pageSize - 1);
    uintptr_t end = ((uintptr_t)start + size) & ~(pageSize - 1);
    if (end <= first || !isReadOnlyFileMapping(first, end)) return;
    madvise((void*)first, end - first, MADV_DONTNEED);
}

void platformExpectMappedReading(const void* start, size_t size, MappedReading reading) {
    // A page the process has not read yet costs the system's read-around
    // (read_ahead_kb, up to megabytes) unless the mapping is marked random:
    // most of a large block that a warm start never reads.
    static const uintptr_t pageSize = (uintptr_t)sysconf(_SC_PAGESIZE);
    uintptr_t first = (uintptr_t)start & ~(pageSize - 1);
    uintptr_t end = (uintptr_t)start + size;
    if (end <= first) return;
    madvise((void*)first, end - first, reading == MappedReading::kFewPages ? MADV_RANDOM : MADV_NORMAL);
}

bool platformGetFileSize(const PathChar* path, uint64_t* size) {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    *size = (uint64_t)status.st_size;
    return true;
}

bool platformScanFile(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                      FileContentVisitor visit, void* context, bool* runnable) {
    // The same reading as a scan that also tells the file's metadata: a file
    // that is not the user's own is not in place there, whatever it holds.
    FileMetadata before;
    FileMetadata after;
    bool ignored = false;
    return platformScanFileWithMetadata(path, scratch, scratchSize, visit, context,
                                        runnable != nullptr ? runnable : &ignored, &before, &after);
}

bool platformReplaceFile(const PathChar* source, const PathChar* target, SystemErrorCode* error) {
    if (rename(source, target) == 0) return true;
    *error = errno;
    return false;
}

bool platformModeFits(bool firstEntry, const uint8_t* leadingBytes, size_t size, bool runnable) {
    return runnable || !(firstEntry || isExecutableMagic(leadingBytes, size));
}

bool platformRemoveFile(const PathChar* path) {
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno == ENOENT) return true;
        noteOpenFailure(path, errno);  // what stands in the way of a file to be written there
        return false;
    }
    if (S_ISDIR(status.st_mode)) return false;
    return unlink(path) == 0 || errno == ENOENT;
}

namespace {

// Why the state folder or a lock in it could not be had, for the cause line.
bool noteStateFailure(const char* reason) {
    snprintf(platformFailureCause, sizeof platformFailureCause, "%s", reason);
    return false;
}

}  // namespace

bool platformEnsureStateFolder(const PathChar* path) {
    // Room to remove what stands there, make the folder, and look once more.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat status;
        if (lstat(path, &status) != 0) {
            if (errno != ENOENT) return noteStateFailure(strerror(errno));
            if (mkdir(path, 0700) != 0 && errno != EEXIST) return noteStateFailure(strerror(errno));
            continue;
        }
        if (S_ISDIR(status.st_mode)) return status.st_uid == geteuid() || noteStateFailure("another user owns it");
        if (unlink(path) != 0) return noteStateFailure(strerror(errno));
    }
    return noteStateFailure("it keeps changing");
}

namespace {

// The lock file at path, opened as a regular file of the user's; anything
// else there is removed and the open tried once more.
int openLockFile(const char* path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
        const char* reason = descriptor < 0 ? strerror(errno) : "it is not a file of the user's own";
        // No folder to make it in (its tree went meanwhile): what another
        // start may have made there since is its lock, never removed.
        if (descriptor < 0 && errno == ENOENT) {
            noteStateFailure(reason);
            return -1;
        }
        if (descriptor >= 0) {
            struct stat status;
            if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
                return descriptor;
            }
            close(descriptor);
        }
        struct stat status;
        if (lstat(path, &status) != 0 || S_ISDIR(status.st_mode) || unlink(path) != 0) {
            noteStateFailure(reason);
            return -1;
        }
    }
    noteStateFailure("it keeps changing");
    return -1;
}

}  // namespace

FileHandle platformOpenLock(const PathChar* path, LockKind kind, bool wait) {
    int descriptor = openLockFile(path);
    if (descriptor < 0) return kInvalidFile;
    int operation = (kind == kLockExclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    while (flock(descriptor, operation) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        close(descriptor);
        return error == EWOULDBLOCK ? kLockBusy : kInvalidFile;
    }
    return (FileHandle)descriptor;
}

bool platformLockIsCurrent(FileHandle lock, const PathChar* path) {
    struct stat held, named;
    return fstat((int)lock, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

void platformReleaseLock(FileHandle lock) {
    // Closing the descriptor releases the lock.
    if (lock >= 0) close((int)lock);
}

void platformKeepLockForProgram(FileHandle lock) {
    if (lock < 0) return;
    // Programs expect their low descriptors to be the ones they were given.
    constexpr int kKeptDescriptorFloor = 100;
    int kept = fcntl((int)lock, F_DUPFD, kKeptDescriptorFloor);
    if (kept < 0) kept = fcntl((int)lock, F_DUPFD, 3);
    if (kept >= 0) close((int)lock);
}

bool platformListFolders(const PathChar* path, FolderVisitor visit, void* context) {
    int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    DIR* folder = fdopendir(descriptor);
    if (folder == nullptr) {
        close(descriptor);
        return false;
    }
    while (dirent* entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        struct stat status;
        if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
            continue;
        }
        visit(context, entry->d_name);
    }
    closedir(folder);
    return true;
}

namespace {

constexpr int kRemovalDepthLimit = 256;

// Empties the folder open as descriptor (taken over), never entering a link:
// unlinkat removes a link itself. The entry named last goes at the end.
bool emptyFolder(int descriptor, const char* last, int depth) {
    DIR* folder = fdopendir(descriptor);
    if (folder == nullptr) {
        close(descriptor);
        return false;
    }
    bool complete = depth < kRemovalDepthLimit;
    bool lastSeen = false;
    while (complete) {
        dirent* entry = readdir(folder);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (last != nullptr && strcmp(name, last) == 0) {
            lastSeen = true;
            continue;
        }
        if (unlinkat(dirfd(folder), name, 0) == 0) continue;
        int inner = openat(dirfd(folder), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        complete = inner >= 0 && emptyFolder(inner, nullptr, depth + 1) &&
                   unlinkat(dirfd(folder), name, AT_REMOVEDIR) == 0;
    }
    if (complete && lastSeen && unlinkat(dirfd(folder), last, 0) != 0) {
        int inner = openat(dirfd(folder), last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        complete = inner >= 0 && emptyFolder(inner, nullptr, depth + 1) &&
                   unlinkat(dirfd(folder), last, AT_REMOVEDIR) == 0;
    }
    closedir(folder);
    return complete;
}

}  // namespace

bool platformRemoveEmptyFolder(const PathChar* path) { return rmdir(path) == 0; }

bool platformRemoveTree(const PathChar* path, const PathChar* last) {
    int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return false;
    return emptyFolder(descriptor, last, 0) && rmdir(path) == 0;
}

namespace {

struct ThreadStart {
    void (*run)(void*);
    void* context;
};

void* runThread(void* start) {
    ThreadStart* thread = static_cast<ThreadStart*>(start);
    thread->run(thread->context);
    return nullptr;
}

}  // namespace

struct PlatformThread {
    pthread_t thread;
    ThreadStart start;
};

bool platformStartThread(void (*run)(void*), void* context, ThreadHandle* thread) {
    PlatformThread* made = static_cast<PlatformThread*>(malloc(sizeof(PlatformThread)));
    if (made == nullptr) return false;
    made->start.run = run;
    made->start.context = context;
    if (pthread_create(&made->thread, nullptr, runThread, &made->start) != 0) {
        free(made);
        return false;
    }
    *thread = made;
    return true;
}

void platformJoinThread(ThreadHandle thread) {
    if (thread == kNoThread) return;
    pthread_join(thread->thread, nullptr);
    free(thread);
}

PathChar** platformCommandLineArguments(int* count) {
    *count = argumentCount;
    return argumentVector;
}

bool platformBecomeProgram(const PathChar* application, PathChar* const* arguments, SystemErrorCode* error) {
    int helper = posixStartPendingHelper();
    execve(application, arguments, environ);
    *error = errno;
    posixCancelHelper(helper);
    return false;
}

// ---- Names ------------------------------------------------------------------

// POSIX file systems tell names apart by every byte.
void platformFoldNameCase(const uint16_t* name, size_t units, uint16_t* folded) {
    memcpy(folded, name, units * sizeof(uint16_t));
}

// A file in use is replaced in place here: nothing is ever moved aside.
void platformRemoveAsideFiles(const PathChar*) {}

// Arguments come as a vector here; there is no one text to pass on.
const PathChar* platformRawCommandLine() { return nullptr; }
