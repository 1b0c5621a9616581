// posix_prune.cpp - old trees on POSIX: whose they are, whether any process uses them, removing only what the launcher wrote, and the helper that does it after the program has started.
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/posix_prune.h"
#include "platform/prune_folders.h"

namespace {

// ---- A set of (device, inode) pairs --------------------------------------------

struct FileKey {
    uint64_t device;
    uint64_t inode;
};

struct KeySet {
    FileKey* slots;  // inode 0 marks a free slot (no file has it)
    size_t capacity;
    size_t count;
};

size_t keyHash(const FileKey& key, size_t mask) {
    uint64_t mixed = key.inode * 0x9E3779B97F4A7C15ull ^ (key.device + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull;
    return (size_t)(mixed ^ (mixed >> 31)) & mask;
}

bool insertKey(KeySet& set, FileKey key);

bool growKeys(KeySet& set) {
    size_t capacity = set.capacity == 0 ? 4096 : set.capacity * 2;
    FileKey* slots = static_cast<FileKey*>(calloc(capacity, sizeof(FileKey)));
    if (slots == nullptr) return false;
    FileKey* old = set.slots;
    size_t oldCapacity = set.capacity;
    set.slots = slots;
    set.capacity = capacity;
    set.count = 0;
    for (size_t i = 0; i < oldCapacity; ++i) {
        if (old[i].inode != 0) insertKey(set, old[i]);
    }
    free(old);
    return true;
}

bool insertKey(KeySet& set, FileKey key) {
    if (key.inode == 0) return true;
    if (2 * (set.count + 1) > set.capacity && !growKeys(set)) return false;
    size_t mask = set.capacity - 1;
    size_t slot = keyHash(key, mask);
    while (set.slots[slot].inode != 0) {
        if (set.slots[slot].inode == key.inode && set.slots[slot].device == key.device) return true;
        slot = (slot + 1) & mask;
    }
    set.slots[slot] = key;
    ++set.count;
    return true;
}

bool containsKey(const KeySet& set, FileKey key) {
    if (set.capacity == 0) return false;
    size_t mask = set.capacity - 1;
    for (size_t slot = keyHash(key, mask); set.slots[slot].inode != 0; slot = (slot + 1) & mask) {
        if (set.slots[slot].inode == key.inode && set.slots[slot].device == key.device) return true;
    }
    return false;
}

FileKey keyOf(const struct stat& status) { return FileKey{(uint64_t)status.st_dev, (uint64_t)status.st_ino}; }

// ---- What the user's processes use -----------------------------------------------

KeySet filesInUse;
bool useGathered;
bool useComplete;  // every process of the user's could be read
bool useFailed;    // the set could not be held: everything counts as in use

void addStatusOf(int folder, const char* name) {
    struct stat status;
    if (fstatat(folder, name, &status, 0) == 0 && !insertKey(filesInUse, keyOf(status))) useFailed = true;
}

// False when the process's descriptors cannot be read (another's, or not dumpable).
bool addDescriptorsOf(int process) {
    int descriptors = openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0) return errno == ENOENT;
    DIR* folder = fdopendir(descriptors);
    if (folder == nullptr) {
        close(descriptors);
        return false;
    }
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') addStatusOf(dirfd(folder), entry->d_name);
    }
    closedir(folder);
    return true;
}

// The device and inode columns of each mapping: "start-end perms offset major:minor inode path".
bool addMappingsOf(int process) {
    int descriptor = openat(process, "maps", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT;
    FILE* maps = fdopen(descriptor, "r");
    if (maps == nullptr) {
        close(descriptor);
        return false;
    }
    char line[4096 + 256];
    bool read = false;
    while (fgets(line, sizeof line, maps) != nullptr) {
        read = true;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode != 0) {
            if (!insertKey(filesInUse, FileKey{(uint64_t)makedev(major, minor), inode})) useFailed = true;
        }
        // A line longer than the buffer: its rest is skipped.
        while (strchr(line, '\n') == nullptr && fgets(line, sizeof line, maps) != nullptr) {
        }
    }
    // A process that may not be read gives an empty file rather than an error.
    bool readable = !ferror(maps) && read;
    fclose(maps);
    return readable;
}

// A process that has ended but is not yet reaped uses no file, and tells
// nothing; nor does a kernel thread (root sees them as its own): it has no
// program, no mappings and no open files, only empty entries.
bool usesNoFile(int process) {
    int descriptor = openat(process, "stat", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return true;
    char text[1024];
    ssize_t got = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (got <= 0) return true;
    text[got] = 0;
    // "pid (name) state ppid pgrp session tty tpgid flags ...": the name may
    // hold anything, the last ')' ends it.
    const char* end = strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == 'Z' || end[2] == 'X') return true;
    const unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
    unsigned long flags = 0;
    if (sscanf(end + 2, "%*c %*d %*d %*d %*d %*d %lu", &flags) != 1) return false;
    return (flags & kKernelThread) != 0;
}

void gatherProcess(int processes, const char* name) {
    int process = openat(processes, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (process < 0) return;
    struct stat owner;
    if (fstat(process, &owner) == 0 && owner.st_uid == geteuid() && !usesNoFile(process)) {
        bool readable = true;
        addStatusOf(process, "exe");
        addStatusOf(process, "cwd");
        addStatusOf(process, "root");
        readable = addDescriptorsOf(process) && readable;
        readable = addMappingsOf(process) && readable;
        // A process that has just ended is no one to ask.
        struct stat still;
        if (!readable && fstatat(processes, name, &still, 0) == 0) useComplete = false;
    }
    close(process);
}

void gatherFilesInUse() {
    if (useGathered) return;
    useGathered = true;
    useComplete = true;
    int processes = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = processes < 0 ? nullptr : fdopendir(processes);
    if (folder == nullptr) {
        if (processes >= 0) close(processes);
        // No way to ask: only the lock and the margin speak for a tree.
        useComplete = false;
        return;
    }
    char own[32];
    snprintf(own, sizeof own, "%ld", (long)getpid());
    while (dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (name[0] < '0' || name[0] > '9' || strcmp(name, own) == 0) continue;
        gatherProcess(dirfd(folder), name);
    }
    closedir(folder);
}

// ---- The old tree being removed -------------------------------------------------

int treeFolder = -1;
dev_t treeDevice;

// The folder of the last name, kept open: the names of a folder come together.
char cachedFolderName[kWidePathCapacity];
int cachedFolder = -1;

void dropCachedFolder() {
    if (cachedFolder >= 0 && cachedFolder != treeFolder) close(cachedFolder);
    cachedFolder = -1;
    cachedFolderName[0] = 0;
}

bool isOwnFolder(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_dev == treeDevice && status.st_uid == geteuid();
}

// A bind mount of the same file system keeps its device: the system still
// tells a mount's root by its attribute.
bool isMountRoot(int folder) {
#if defined(STATX_ATTR_MOUNT_ROOT)
    struct statx status;
    if (statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0) return false;
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)folder;
    return false;
#endif
}

// Opens the folder part of relative (the first length bytes) component by
// component below the tree, never through a link, never onto another device
// (a mount point) and only through folders of the user's. With use, a folder
// a process works in makes *used true. -1 when it cannot be reached.
int openListedFolder(const char* relative, size_t length, bool use, bool* used) {
    if (length == 0) return treeFolder;
    int folder = treeFolder;
    size_t position = 0;
    while (position < length) {
        const char* slash = static_cast<const char*>(memchr(relative + position, '/', length - position));
        size_t end = slash == nullptr ? length : (size_t)(slash - relative);
        char component[kWidePathCapacity];
        memcpy(component, relative + position, end - position);
        component[end - position] = 0;
        int next = openat(folder, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder != treeFolder) close(folder);
        if (next < 0) return -1;
        struct stat status;
        if (fstat(next, &status) != 0 || !isOwnFolder(status) || isMountRoot(next)) {
            close(next);
            return -1;
        }
        if (use && containsKey(filesInUse, keyOf(status))) *used = true;
        folder = next;
        position = end + 1;
    }
    return folder;
}

// The folder a listed name stands in, opened (and kept) or -1; *last is its last component.
int folderOfName(const char* relative, const char** last, bool use, bool* used) {
    const char* slash = strrchr(relative, '/');
    size_t length = slash == nullptr ? 0 : (size_t)(slash - relative);
    *last = slash == nullptr ? relative : slash + 1;
    // The folders of a kept prefix were asked about when it was opened.
    if (cachedFolder >= 0 && strlen(cachedFolderName) == length && memcmp(cachedFolderName, relative, length) == 0) {
        return cachedFolder;
    }
    dropCachedFolder();
    int folder = openListedFolder(relative, length, use, used);
    if (folder < 0 || folder == treeFolder) return folder;
    memcpy(cachedFolderName, relative, length);
    cachedFolderName[length] = 0;
    cachedFolder = folder;
    return folder;
}

// Removes name in folder, giving a folder of the user's that was made
// read-only its write bit back first.
bool unlinkGivingWriteBack(int folder, const char* name, int flags) {
    if (unlinkat(folder, name, flags) == 0) return true;
    if (errno != EACCES && errno != EPERM) return false;
    struct stat status;
    if (fstat(folder, &status) != 0 || !isOwnFolder(status)) return false;
    if (fchmod(folder, (status.st_mode & 07777) | S_IRWXU) != 0) return false;
    return unlinkat(folder, name, flags) == 0;
}

// ---- The helper that removes after the program has started --------------------------

void (*pendingRun)(void*);
void* pendingContext;

// Keeps only descriptor (moved to 3) and puts the standard streams on /dev/null.
void keepOnly(int descriptor) {
    if (descriptor != 3) {
        if (dup2(descriptor, 3) < 0) _exit(0);
        close(descriptor);
    }
#if defined(SYS_close_range)
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
    {
        long limit = sysconf(_SC_OPEN_MAX);
        if (limit < 0 || limit > 1 << 20) limit = 1 << 20;
        for (int other = 4; other < limit; ++other) close(other);
    }
    int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(0);
    for (int stream = 0; stream < 3; ++stream) {
        if (null != stream) dup2(null, stream);
    }
    if (null > 3) close(null);
}

void lowestPriority() {
    setpriority(PRIO_PROCESS, 0, 19);
#if defined(SYS_ioprio_set)
    constexpr int kWhoProcess = 1;
    constexpr int kClassIdle = 3;
    constexpr int kClassShift = 13;
    syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
#endif
}

[[noreturn]] void runHelper(int startedPipe, int writeEnd) {
    close(writeEnd);
    keepOnly(startedPipe);
    lowestPriority();
    // The program's own signals are not the helper's: a terminal's Ctrl+C ends
    // only what runs in its foreground (the helper has its own session anyway).
    signal(SIGPIPE, SIG_IGN);
    // End of file: the program has started (the pipe closed with exec). A
    // byte: the launcher could not start it and is ending with its message.
    char byte;
    ssize_t got;
    do {
        got = read(3, &byte, 1);
    } while (got < 0 && errno == EINTR);
    close(3);
    if (got == 0) pendingRun(pendingContext);
    _exit(0);
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

namespace {

int openMachineIdentity() { return open("/etc/machine-id", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK); }

}  // namespace

void platformReadMachineIdentityAhead() {
    int descriptor = openMachineIdentity();
    if (descriptor < 0) return;
    posix_fadvise(descriptor, 0, 0, POSIX_FADV_WILLNEED);
    close(descriptor);
}

size_t platformMachineIdentity(PathChar* buffer, size_t capacity) {
    if (capacity < 2) return 0;
    size_t length = 0;
    int descriptor = openMachineIdentity();
    if (descriptor >= 0) {
        ssize_t got = read(descriptor, buffer, capacity - 1);
        close(descriptor);
        length = got > 0 ? (size_t)got : 0;
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == ' ')) --length;
        // Only an identity read whole counts.
        if ((size_t)got == capacity - 1) length = 0;
    }
    if (length == 0) {
        static const char kHostPrefix[] = "host:";
        if (capacity <= sizeof kHostPrefix) return 0;
        memcpy(buffer, kHostPrefix, sizeof kHostPrefix - 1);
        size_t room = capacity - sizeof kHostPrefix;
        if (gethostname(buffer + sizeof kHostPrefix - 1, room) != 0) return 0;
        buffer[capacity - 1] = 0;
        length = strlen(buffer);
        if (length == sizeof kHostPrefix - 1) return 0;
    }
    buffer[length] = 0;
    return length;
}

bool platformPathExists(const PathChar* path) {
    struct stat status;
    // Only a sure "nothing there" counts as absent.
    return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

void platformMarkStarted(FileHandle lock) {
    if (lock >= 0) futimens((int)lock, nullptr);
}

bool platformSecondsSinceModified(const PathChar* path, int64_t* seconds) {
    struct stat status;
    if (lstat(path, &status) != 0) return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = (int64_t)now.tv_sec - (int64_t)status.st_mtim.tv_sec;
    return true;
}

// ---- Use ----------------------------------------------------------------------------

bool platformAllProcessesReadable() {
    gatherFilesInUse();
    return useComplete && !useFailed;
}

// ---- Removal --------------------------------------------------------------------------

bool platformOpenOldTree(const PathChar* tree) {
    platformCloseOldTree();
    treeFolder = open(tree, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (treeFolder < 0) return false;
    struct stat status;
    if (fstat(treeFolder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        platformCloseOldTree();
        return false;
    }
    treeDevice = status.st_dev;
    gatherFilesInUse();
    return !useFailed && !containsKey(filesInUse, keyOf(status));
}

void platformCloseOldTree() {
    dropCachedFolder();
    if (treeFolder >= 0) close(treeFolder);
    treeFolder = -1;
    forgetPrunedFolders();
}

bool platformListedFileInUse(const ListedFile& file) {
    bool used = false;
    const char* last = nullptr;
    int folder = folderOfName(file.relative, &last, true, &used);
    if (folder < 0) return used;
    struct stat status;
    if (fstatat(folder, last, &status, AT_SYMLINK_NOFOLLOW) == 0 && containsKey(filesInUse, keyOf(status))) {
        used = true;
    }
    return used;
}

bool stillAsWritten(const struct stat& status, const ListedFile& file) {
    if (!S_ISREG(status.st_mode) || status.st_dev != treeDevice || status.st_uid != geteuid()) return false;
    if (!file.hasIdentity) return (uint64_t)status.st_size == file.size;
    int64_t changed = (int64_t)status.st_ctim.tv_sec * 1000000000 + status.st_ctim.tv_nsec;
    return (uint64_t)status.st_dev == file.device && (uint64_t)status.st_ino == file.inode &&
           changed == file.changeTimeNs && (uint64_t)status.st_size == file.size;
}

void platformRemoveListedFile(const ListedFile& file) {
    const char* last = nullptr;
    bool used = false;
    rememberPrunedFoldersOf(file.relative);
    int folder = folderOfName(file.relative, &last, false, &used);
    if (folder < 0) return;
    struct stat status;
    if (fstatat(folder, last, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A link put where the launcher wrote a file goes as a link: what it
    // points at is never reached.
    bool link = S_ISLNK(status.st_mode) && status.st_uid == geteuid();
    if (link || stillAsWritten(status, file)) unlinkGivingWriteBack(folder, last, 0);
}

namespace {

void removeListedFolder(const PathChar* relative) {
    const char* last = nullptr;
    bool used = false;
    int folder = folderOfName(relative, &last, false, &used);
    if (folder < 0) return;
    struct stat status;
    // A mount point is another device (or a mount's root); a link is no folder: both stay.
    if (fstatat(folder, last, &status, AT_SYMLINK_NOFOLLOW) == 0 && isOwnFolder(status)) {
        unlinkGivingWriteBack(folder, last, AT_REMOVEDIR);
    }
}

}  // namespace

void platformRemoveListedFolders() {
    dropCachedFolder();
    removePrunedFoldersDeepestFirst(removeListedFolder);
    dropCachedFolder();
}

// ---- The helper -------------------------------------------------------------------------

void platformRunAfterProgramStarts(void (*run)(void* context), void* context) {
    pendingRun = run;
    pendingContext = context;
}

int posixStartPendingHelper() {
    // A container's first process would get the helper as its program's child.
    if (pendingRun == nullptr || getpid() == 1) return -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (child == 0) {
        setsid();
        pid_t helper = fork();
        if (helper != 0) _exit(0);
        runHelper(ends[0], ends[1]);
    }
    close(ends[0]);
    // The program inherits no child of the launcher's.
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ends[1];
}

void posixCancelHelper(int started) {
    if (started < 0) return;
    char byte = 1;
    ssize_t ignored = write(started, &byte, 1);
    (void)ignored;
    close(started);
}
