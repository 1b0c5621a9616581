// system_posix.cpp - talvir-pack's operating-system calls on Linux and other POSIX systems.
#include "pack/support/system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "pack/support/errors.h"
#include "pack/support/text.h"

namespace pack::os {

// Wraps POSIX calls, leaving errno for the caller where a call returns false or -1 and throwing
// where the message has to name the entry or folder. fileInfo and descriptorInfo share fill, which
// turns a stat result into a FileInfo. createBelow walks down through openFolderBelow, holding one
// folder descriptor at a time, and makes its file relative to the last. watchInterrupts blocks the
// signals and hands them to a detached watcher thread, so it has to run before other threads
// start. upperCase depends on a locale that is made once and kept.
const char* const kPathSeparators = "/";

namespace {

// SymbolicLink can only come from lstat: stat and fstat report what a link leads to.
FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISDIR(mode)) return FileKind::Directory;
    if (S_ISLNK(mode)) return FileKind::SymbolicLink;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    if (S_ISCHR(mode)) return FileKind::CharacterDevice;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    return FileKind::Other;
}

// Device and inode together make the identity, since inode numbers repeat from one file system to
// the next.
void fill(const struct stat& status, FileInfo& info) {
    info.kind = kindOf(status.st_mode);
    info.size = static_cast<uint64_t>(status.st_size);
    info.id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

}  // namespace

bool fileInfo(const std::string& path, bool followLinks, FileInfo& info) {
    struct stat status;
    if ((followLinks ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) return false;
    fill(status, info);
    return true;
}

bool descriptorInfo(int fd, FileInfo& info) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    fill(status, info);
    return true;
}

bool lastErrorWasMissing() { return errno == ENOENT; }

int openForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); }

long long readSome(int fd, void* data, size_t size) { return read(fd, data, size); }

long long writeSome(int fd, const void* data, size_t size) { return write(fd, data, size); }

// pwrite leaves the descriptor's own position alone, so writeSome carries on where it was. A short
// write counts as failure and is not continued here.
bool writeAt(int fd, const void* data, size_t size, uint64_t offset) {
    return pwrite(fd, data, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

bool seekTo(int fd, uint64_t offset) {
    return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool closeDescriptor(int fd) { return close(fd) == 0; }

// The outputs are cleared first, so a failure or an empty file leaves null and 0. An empty file
// still returns true, because mmap refuses a length of 0; callers must go by the result, not by
// data. Anything but a regular file throws instead of returning false.
bool mapFile(const std::string& path, const uint8_t*& data, size_t& size) {
    data = nullptr;
    size = 0;
    int fd = openForReading(path);
    if (fd < 0) return false;
    struct stat status;
    // Asked of the open descriptor and not of the path, so the kind and size belong to the very
    // file that is mapped.
    bool ok = fstat(fd, &status) == 0;
    if (ok && !S_ISREG(status.st_mode)) {
        close(fd);
        throw Error(printable(path) + " is not a regular file");
    }
    if (ok && status.st_size > 0) {
        void* mapping = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = mapping != MAP_FAILED;
        if (ok) {
            data = static_cast<const uint8_t*>(mapping);
            size = static_cast<size_t>(status.st_size);
        }
    }
    // close may change errno, so the error of fstat or mmap is carried over it. The mapping itself
    // outlives the descriptor.
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

// The null check matches mapFile, which hands out null for an empty file; size must be the one it
// returned.
void unmapFile(const uint8_t* data, size_t size) {
    if (data != nullptr) munmap(const_cast<uint8_t*>(data), size);
}

// Names are appended, so whatever the vector already holds stays, and a failure midway leaves the
// names read so far.
bool listDirectory(const std::string& path, std::vector<std::string>& names) {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path.c_str()), closedir);
    if (!directory) return false;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry because building and storing the name may change it.
    errno = 0;
    while (struct dirent* entry = readdir(directory.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    return errno == 0;
}

std::string linkTarget(const std::string& path) {
    std::vector<char> buffer(4096);
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink writes no terminating null, so the string is built from the returned length.
    return length < 0 ? "?" : std::string(buffer.data(), static_cast<size_t>(length));
}

std::optional<std::string> resolvedPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0; }

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

// rename swaps the name in one step, so a reader finds the old file or the new one. Both paths
// must lie on the same file system.
bool replaceFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

int createUniqueFile(const std::string& directory, const std::string& prefix, mode_t mode, std::string& path) {
    std::string pattern = directory + "/" + prefix + "XXXXXX";
    // mkostemp writes the chosen letters over the six X's in place, so pattern holds the real path
    // afterwards.
    int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // Set before fchmod, so path is filled in even when the call then fails and the file has been
    // removed again. With mode 0666 and umask 022 the file ends up as 0644.
    path = pattern;
    // mkostemp makes the file private; give it the mode an ordinary create would.
    if (fchmod(fd, mode & ~currentUmask()) != 0) {
        int error = errno;
        close(fd);
        unlink(pattern.c_str());
        errno = error;
        return -1;
    }
    return fd;
}

namespace {

// Opens the folder components[0..count) below root one step at a time with
// O_NOFOLLOW, making what is missing.
int openFolderBelow(const std::string& root, const std::vector<std::string>& components, size_t count,
                    const std::string& shown) {
    // The root itself may be a symbolic link, since O_NOFOLLOW applies only to the folders below
    // it. With count 0 this descriptor is returned as it is.
    int current = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) throwSystemError("cannot open output directory " + printable(root));
    for (size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        // Opening relative to the held descriptor means that a folder renamed or swapped higher up
        // cannot redirect the steps still to come.
        int next = openat(current, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST is accepted because someone else may make the folder between the two calls.
            // The open that follows still checks that it is a real folder.
            if (mkdirat(current, name, 0777) != 0 && errno != EEXIST) {
                int error = errno;
                close(current);
                throwSystemError("cannot create the directory for " + shown, error);
            }
            next = openat(current, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // errno is saved before fstatat and close can change it. fstatat looks at the entry
            // itself to pick the message, and needs current still open.
            int error = errno;
            struct stat info;
            bool link = fstatat(current, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            close(current);
            if (link) {
                throw Error("refusing to follow the symbolic link " + printable(components[i]) +
                            " inside the output directory, on the way to " + shown);
            }
            throwSystemError("cannot open the directory for " + shown, error);
        }
        // The parent is let go only once the child is open, so one descriptor is held at a time
        // and the caller closes just the last.
        close(current);
        current = next;
    }
    return current;
}

}  // namespace

int createBelow(const std::string& root, const std::vector<std::string>& components, mode_t mode,
                const std::string& shown) {
    // components must not be empty: the last one is the file and the rest are folders. For {a, b,
    // c} the folders a and b are opened or made, and c is created in b.
    int parent = openFolderBelow(root, components, components.size() - 1, shown);
    const std::string& leaf = components.back();
    // Removed and made anew, so a link standing at the name is replaced, not written through.
    if (unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT) {
        int error = errno;
        close(parent);
        throwSystemError("cannot replace " + shown, error);
    }
    // O_EXCL makes the call fail if something took the name again after the unlink. The kernel
    // takes the umask off mode.
    int file = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    int error = errno;
    close(parent);
    if (file < 0) throwSystemError("cannot create " + shown, error);
    return file;
}

mode_t currentUmask() {
    // umask has no form that only reads: the first call swaps in 022 and returns the old mask, the
    // second puts it back.
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string currentDirectory() {
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (error) throw Error("cannot find the current directory: " + error.message());
    return current.string();
}

std::string executablePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) throwSystemError("cannot find where talvir-pack is installed (/proc/self/exe)");
        // readlink cuts a long path short without an error, so a full buffer may hold only part of
        // it. Only a length below the buffer's size is taken as whole; otherwise the buffer
        // doubles, 4096 to 8192 and so on.
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// The least memory.max from the process's cgroup v2 folder up to the root; 0 for none.
uint64_t cgroupMemoryLimit() {
    std::string membership;
    FILE* file = fopen("/proc/self/cgroup", "re");
    if (file == nullptr) return 0;
    char line[4096];
    while (fgets(line, sizeof line, file) != nullptr) {
        // The cgroup v2 entry is the line that starts with 0::, so "0::/a/b" gives "/a/b". Lines
        // of v1 controllers are passed over.
        if (strncmp(line, "0::", 3) == 0) membership = line + 3;
    }
    fclose(file);
    while (!membership.empty() && membership.back() == '\n') membership.pop_back();
    if (membership.empty() || membership[0] != '/') return 0;
    uint64_t least = 0;
    // Every ancestor's limit binds as well, so the walk goes up: "/a/b", "/a", then "" for the
    // mount's top folder, where it stops.
    for (std::string path = membership;; path = path.substr(0, path.find_last_of('/'))) {
        FILE* limit = fopen(("/sys/fs/cgroup" + path + "/memory.max").c_str(), "re");
        if (limit != nullptr) {
            unsigned long long value = 0;
            // A folder without a limit holds the word "max", which fscanf cannot read as a number,
            // so it leaves least unchanged.
            if (fscanf(limit, "%llu", &value) == 1 && value > 0 && (least == 0 || value < least)) least = value;
            fclose(limit);
        }
        if (path.empty() || path == "/") break;
    }
    return least;
}

}  // namespace

uint64_t availableMemory() {
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell, hence the tests. Both factors are widened first, so
    // the product does not overflow where long has 32 bits.
    uint64_t physical = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
    uint64_t limit = cgroupMemoryLimit();
    // With 16 GiB installed and a limit of 2 GiB the answer is 2 GiB; a limit above the physical
    // memory is ignored.
    if (limit != 0 && (physical == 0 || limit < physical)) return limit;
    return physical;
}

std::optional<std::string> environment(const char* name) {
    const char* value = getenv(name);
    // Unset gives nullopt, while a variable set to nothing gives an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

// The signals are blocked in every thread and taken by one watcher thread,
// so the clean-up runs as ordinary code, never inside a signal handler.
void watch(sigset_t signals, void (*handler)(int)) {
    for (;;) {
        int signal = 0;
        // sigwait takes the pending signal off the queue; when it fails, the loop simply waits
        // again.
        if (sigwait(&signals, &signal) == 0) handler(signal);
    }
}

}  // namespace

void watchInterrupts(void (*handler)(int signal)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before the watcher starts, because a new thread inherits its creator's mask. A
    // thread started earlier would leave the signals unblocked and could be given one, with the
    // default action ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The set is passed by value, as the local one is gone when this function returns.
    std::thread(watch, signals, handler).detach();
}

// Skips atexit handlers and static destructors and does not flush stdio buffers, so anything
// buffered must be written out before.
void exitNow(int status) { _exit(status); }

namespace {

// The C library's towupper in a UTF-8 locale knows the full Unicode simple upper-casing.
locale_t utf8Locale() {
    // Runs once, on first use, and the locale is kept for the life of the process. A failure is
    // kept too, so later calls throw again.
    static locale_t locale = [] {
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (made == static_cast<locale_t>(0)) made = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return made;
    }();
    if (locale == static_cast<locale_t>(0)) throw Error("the C.UTF-8 locale is missing: cannot compare names as Windows does");
    return locale;
}

}  // namespace

char16_t upperCase(char16_t unit) {
    wint_t upper = towupper_l(static_cast<wint_t>(unit), utf8Locale());
    // A result that does not fit one UTF-16 unit cannot be returned, so the unit stays as it was.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

bool globMatches(const std::string& pattern, const std::string& name) {
    // With no flags, '*' and '?' also match '/' and a leading dot, and a backslash quotes the next
    // character.
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace pack::os
