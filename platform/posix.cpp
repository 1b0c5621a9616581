// posix.cpp - the platform layer on Linux and other POSIX systems.
//
// Console events are signals here: SIGINT, SIGQUIT, SIGHUP and SIGTERM are
// blocked in every thread and taken by one thread of their own with sigwait,
// so the handler runs as ordinary code, never inside a signal handler.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/text.h"

extern char** environ;

void platformKeepArguments(int count, char** arguments);

namespace {

int argumentCount;
char** argumentVector;

mode_t creationMask;

// The one child. Reaped only in platformGetExitCode, so its pid stays ours
// (a zombie at worst) for as long as anything may signal or wait on it.
struct ChildRecord {
    pid_t pid;
    bool started;
    bool reaped;
    bool terminatedByHandler;
};
ChildRecord child;
pthread_mutex_t childLock = PTHREAD_MUTEX_INITIALIZER;

ConsoleControlHandler consoleHandler;
sigset_t consoleSignals;

const int kConsoleSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

unsigned long controlTypeOf(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return kControlC;
        case SIGQUIT: return kControlBreak;
        case SIGHUP: return kControlClose;
        default: return kControlLogoff;
    }
}

[[noreturn]] void endBySignal(int signalNumber) {
    signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    // A signal whose default action does not end the process.
    _exit(128 + signalNumber);
}

void* consoleSignalThread(void*) {
    for (;;) {
        siginfo_t info;
        int signalNumber = sigwaitinfo(&consoleSignals, &info);
        if (signalNumber < 0) continue;
        // A terminal's Ctrl+C reaches the whole process group, the child too;
        // a signal sent with kill() to the launcher alone is passed on.
        if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
            pthread_mutex_lock(&childLock);
            if (child.started && !child.reaped) kill(child.pid, signalNumber);
            pthread_mutex_unlock(&childLock);
        }
        consoleHandler(controlTypeOf(signalNumber));
        pthread_mutex_lock(&childLock);
        bool childEndedByItself = child.started && !child.terminatedByHandler;
        pthread_mutex_unlock(&childLock);
        // A child that ended within its grace decides the launcher's exit, as
        // the main thread reports it; otherwise the signal ends the launcher.
        if (!childEndedByItself) endBySignal(signalNumber);
    }
    return nullptr;
}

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

// A mapping aligned to the huge page size and advised to use huge pages. The
// header lies in the slack before the aligned start.
void* allocateMapped(size_t size) {
    size_t rounded = (size + kHugePageSize - 1) & ~(kHugePageSize - 1);
    size_t mappingSize = rounded + kHugePageSize;
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    uintptr_t start = ((uintptr_t)mapping + kBlockHeaderSize + kHugePageSize - 1) & ~(uintptr_t)(kHugePageSize - 1);
    madvise((void*)start, rounded, MADV_HUGEPAGE);  // advice only: small pages still serve when refused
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
    if (length <= 0 || (size_t)length >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    buffer[length] = 0;
    return (size_t)length;
}

bool platformGetProfileFolder(PathChar* buffer, size_t capacity) {
    const char* home = getenv("HOME");
    if (!isAbsolute(home)) return false;
    return copyIfFits(home, buffer, capacity);
}

bool platformGetLocalAppDataFolder(PathChar* buffer, size_t capacity) {
    const char* cache = getenv("XDG_CACHE_HOME");
    if (isAbsolute(cache)) return copyIfFits(cache, buffer, capacity);
    const char* home = getenv("HOME");
    if (!isAbsolute(home)) return false;
    int length = snprintf(buffer, capacity, "%s/.cache", home);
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

const char* platformSystemErrorText(SystemErrorCode code) {
    // strerror's text for an unknown code names the number; that is still text.
    return strerror((int)code);
}

FileHandle platformOpenForWriting(const PathChar* path, bool firstEntry) {
    int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, firstEntry ? 0755 : 0644);
    if (descriptor < 0) return kInvalidFile;
    WrittenFile* file = static_cast<WrittenFile*>(malloc(sizeof(WrittenFile)));
    if (file == nullptr) {
        close(descriptor);
        return kInvalidFile;
    }
    file->descriptor = descriptor;
    file->started = false;
    return (FileHandle)file;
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

DirectoryResult platformCreateDirectory(const PathChar* path) {
    if (mkdir(path, 0700) == 0) return kDirectoryCreated;
    return errno == EEXIST ? kDirectoryExists : kDirectoryFailed;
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

bool platformGetFileSize(const PathChar* path, uint64_t* size) {
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    *size = (uint64_t)status.st_size;
    return true;
}

bool platformScanFile(const PathChar* path, uint8_t* scratch, size_t scratchSize,
                      FileContentVisitor visit, void* context) {
    int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
        close(descriptor);
        return false;
    }
    uint64_t remaining = (uint64_t)status.st_size;
    off_t offset = 0;
    bool complete = true;
    while (remaining > 0) {
        size_t want = remaining < scratchSize ? (size_t)remaining : scratchSize;
        ssize_t got = pread(descriptor, scratch, want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            complete = false;  // shrank or failed while read: not the file it claimed to be
            break;
        }
        visit(context, scratch, (size_t)got);
        offset += got;
        remaining -= (uint64_t)got;
    }
    close(descriptor);
    return complete;
}

bool platformReplaceFile(const PathChar* source, const PathChar* target, SystemErrorCode* error) {
    if (rename(source, target) == 0) return true;
    *error = errno;
    return false;
}

FileHandle platformAcquireLock(const PathChar* path) {
    int descriptor = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return kInvalidFile;
    while (flock(descriptor, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(descriptor);
            return kInvalidFile;
        }
    }
    return (FileHandle)descriptor;
}

void platformReleaseLock(FileHandle lock) {
    // Closing the descriptor releases the lock.
    if (lock != kInvalidFile) close((int)lock);
}

bool platformIsPrivateDirectory(const PathChar* path) {
    static char prefix[kWidePathCapacity];
    size_t length = strlen(path);
    if (length + 1 > sizeof prefix || path[0] != '/') return false;
    const uid_t user = geteuid();
    size_t end = 0;
    while (end < length) {
        // The next prefix: "/", then "/a", "/a/b", ... up to the whole path.
        size_t next = end == 0 ? 1 : end + 1;
        while (next < length && path[next] != '/') ++next;
        memcpy(prefix, path, next);
        prefix[next] = 0;
        end = next;
        bool last = end >= length;
        struct stat link;
        if (lstat(prefix, &link) != 0) return true;  // missing from here on: created privately
        if (link.st_uid != user && link.st_uid != 0) return false;
        struct stat status;
        if (stat(prefix, &status) != 0 || !S_ISDIR(status.st_mode)) return true;
        if (status.st_uid != user && status.st_uid != 0) return false;
        if (last) return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        // A shared folder is safe only when its sticky bit keeps others from
        // renaming what is ours; a group folder only when the group is our own.
        if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) return false;
        if ((status.st_mode & S_IWGRP) != 0 && (status.st_mode & S_ISVTX) == 0 &&
            status.st_gid != getegid()) {
            return false;
        }
    }
    return true;
}

PathChar** platformCommandLineArguments(int* count) {
    *count = argumentCount;
    return argumentVector;
}

bool platformStartProcess(const PathChar* application, PathChar*, PathChar* const* arguments,
                          ProcessHandle* process, SystemErrorCode* error) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signal blocked and the console signals at their defaults.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &consoleSignals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    pthread_mutex_lock(&childLock);
    int result = posix_spawn(&pid, application, nullptr, &attributes, arguments, environ);
    if (result == 0) {
        child.pid = pid;
        child.started = true;
        child.reaped = false;
        child.terminatedByHandler = false;
    }
    pthread_mutex_unlock(&childLock);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        *error = result;
        return false;
    }
    *process = reinterpret_cast<ProcessHandle>(&child);
    return true;
}

WaitResult platformWaitProcess(ProcessHandle, unsigned long milliseconds) {
    // WNOWAIT leaves the child unreaped, so a second waiter and the exit code still find it.
    siginfo_t info;
    if (milliseconds == kWaitForever) {
        for (;;) {
            int result = waitid(P_PID, (id_t)child.pid, &info, WEXITED | WNOWAIT);
            if (result == 0) return kWaitEnded;
            if (errno == ECHILD) return kWaitEnded;
            if (errno != EINTR) return kWaitFailed;
        }
    }
    const int64_t deadline = clockNanoseconds(CLOCK_MONOTONIC) + (int64_t)milliseconds * 1000000;
    for (;;) {
        info.si_pid = 0;
        int result = waitid(P_PID, (id_t)child.pid, &info, WEXITED | WNOWAIT | WNOHANG);
        if (result == 0 && info.si_pid != 0) return kWaitEnded;
        if (result != 0 && errno == ECHILD) return kWaitEnded;
        if (result != 0 && errno != EINTR) return kWaitFailed;
        if (clockNanoseconds(CLOCK_MONOTONIC) >= deadline) return kWaitTimedOut;
        struct timespec pause = {0, 5 * 1000000};
        nanosleep(&pause, nullptr);
    }
}

bool platformGetExitCode(ProcessHandle, int* exitCode) {
    pthread_mutex_lock(&childLock);
    bool terminated = child.terminatedByHandler;
    pthread_mutex_unlock(&childLock);
    // The console thread is ending the launcher by its signal: leave it to that.
    while (terminated) pause();
    int status = 0;
    pid_t result;
    do {
        result = waitpid(child.pid, &status, 0);
    } while (result < 0 && errno == EINTR);
    pthread_mutex_lock(&childLock);
    child.reaped = true;
    pthread_mutex_unlock(&childLock);
    if (result < 0) return false;
    if (WIFSIGNALED(status)) endBySignal(WTERMSIG(status));
    if (!WIFEXITED(status)) return false;
    *exitCode = WEXITSTATUS(status);
    return true;
}

void platformTerminateProcess(ProcessHandle, unsigned) {
    pthread_mutex_lock(&childLock);
    if (child.started && !child.reaped) {
        child.terminatedByHandler = true;
        kill(child.pid, SIGKILL);
    }
    pthread_mutex_unlock(&childLock);
}

void platformCloseProcess(ProcessHandle) {}

bool platformInstallConsoleHandler(ConsoleControlHandler handler) {
    consoleHandler = handler;
    sigemptyset(&consoleSignals);
    for (int signalNumber : kConsoleSignals) sigaddset(&consoleSignals, signalNumber);
    if (pthread_sigmask(SIG_BLOCK, &consoleSignals, nullptr) != 0) return false;
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    int result = pthread_create(&thread, &attributes, consoleSignalThread, nullptr);
    pthread_attr_destroy(&attributes);
    return result == 0;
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
