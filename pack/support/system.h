// system.h - the operating-system calls of talvir-pack, one implementation per host (system_posix.cpp, system_windows.cpp).
//
// Paths are UTF-8 on every host ('/' or, on Windows, '\' between folders);
// files are C run-time descriptors. A call that fails returns false or -1
// and leaves errno set (on Windows, the nearest errno of the system's error),
// so callers report it with throwSystemError.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace pack::os {

// What separates folders in a path on this host.
extern const char* const kPathSeparators;

// A file's identity: equal for two paths that reach the same file.
struct FileId {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool operator==(const FileId& other) const { return volume == other.volume && file == other.file; }
};

enum class FileKind { Regular, Directory, SymbolicLink, Fifo, Socket, CharacterDevice, BlockDevice, Other };

struct FileInfo {
    FileKind kind = FileKind::Other;
    uint64_t size = 0;
    FileId id;
};

// The file at path, through symbolic links (and reparse points) when followLinks.
bool fileInfo(const std::string& path, bool followLinks, FileInfo& info);
bool descriptorInfo(int fd, FileInfo& info);
// Whether the last failure said that the file does not exist.
bool lastErrorWasMissing();

// Descriptors: opened for reading (binary, not inherited), read, written, closed.
int openForReading(const std::string& path);
long long readSome(int fd, void* data, size_t size);
long long writeSome(int fd, const void* data, size_t size);
bool writeAt(int fd, const void* data, size_t size, uint64_t offset);
// Moves the descriptor's position to offset from the start.
bool seekTo(int fd, uint64_t offset);
bool closeDescriptor(int fd);

// A whole regular file mapped read-only; size 0 maps nothing.
bool mapFile(const std::string& path, const uint8_t*& data, size_t& size);
void unmapFile(const uint8_t* data, size_t size);

// The names in a folder, without "." and "..".
bool listDirectory(const std::string& path, std::vector<std::string>& names);
// Where a symbolic link points, or "?".
std::string linkTarget(const std::string& path);
// The path with every link on the way resolved (realpath), or nullopt.
std::optional<std::string> resolvedPath(const std::string& path);
bool makeDirectory(const std::string& path);
bool removeFile(const std::string& path);
// Moves from over to, replacing a file there.
bool replaceFile(const std::string& from, const std::string& to);

// A new file directory/prefix<random> open for writing with mode (less the
// umask); its path in path.
int createUniqueFile(const std::string& directory, const std::string& prefix, mode_t mode, std::string& path);

// Creates the file components.back() anew below root, making the folders on
// the way and refusing any that is a symbolic link or another kind of link:
// a write never leaves root. Returns a descriptor open for writing; throws
// Error (shown names the entry in messages).
int createBelow(const std::string& root, const std::vector<std::string>& components, mode_t mode,
                const std::string& shown);

mode_t currentUmask();
bool isAbsolute(const std::string& path);
std::string currentDirectory();
std::string executablePath();
std::optional<std::string> environment(const char* name);
// The memory this process may use: its control group's limit (cgroup v2
// memory.max, the least along its path) where one is set, else the
// physical memory; 0 when neither can be read.
uint64_t availableMemory();
// The command line as UTF-8, the program's name first.
std::vector<std::string> arguments(int argc, char** argv);
// Whether standard error is a terminal that takes the progress line's escapes.
bool standardErrorIsTerminal();

// Calls handler(signal) on another thread, as ordinary code, when the user
// interrupts (Ctrl+C, SIGTERM, SIGHUP; on Windows the console's Ctrl+C,
// Ctrl+Break and close). handler never returns. Call first, before any thread.
void watchInterrupts(void (*handler)(int signal));
[[noreturn]] void exitNow(int status);

// The simple upper-case form of one UTF-16 unit of the Basic Multilingual
// Plane, as Unicode (and NTFS's upcase table) have it.
char16_t upperCase(char16_t unit);

// Whether a component glob (*, ?, [...]) matches one name, as fnmatch does.
bool globMatches(const std::string& pattern, const std::string& name);

}  // namespace pack::os
