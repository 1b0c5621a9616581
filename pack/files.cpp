// files.cpp - descriptor ownership, complete-or-nothing output files, temporary directories.
#include "pack/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pack/errors.h"
#include "pack/text.h"

namespace pack {

// Ties descriptors, output files and temporary directories to the lifetime of objects, and wraps
// read and write so that short transfers and interrupted calls are handled in one place. A
// PendingFile collects its output under a temporary name and takes the final name only in commit;
// destroyed before that, it removes the temporary file. Move assignment closes the descriptor held
// so far before it takes over the other's, and leaves self-assignment alone.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Unlike the destructor, reports a failing close, where a delayed write error may first show. The
// descriptor is released beforehand so that it is not closed a second time.
void FileDescriptor::close(const std::string& what) {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) throwSystemError("cannot finish writing " + what);
}

void writeAll(int fd, const void* data, size_t size, const std::string& what) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError("cannot write " + what);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

// Returns less than size only when the input ends early, so callers have to compare the result.
size_t readFull(int fd, void* data, size_t size, const std::string& what) {
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, bytes + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemError("cannot read " + what);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

mode_t currentUmask() {
    // The mask can be read only by setting it, so it is 022 for a moment and then put back.
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (error) throw Error("cannot find the current directory: " + error.message());
    return (current / path).string();
}

PendingFile::PendingFile(const std::string& finalPath, mode_t mode) : finalPath_(finalPath) {
    std::string directory = directoryOf(finalPath);
    // Without a slash npos + 1 wraps to 0 and the whole path is the name; a trailing slash leaves
    // it empty.
    std::string base = finalPath.substr(finalPath.find_last_of('/') + 1);
    if (base.empty()) throw Error("output " + printable(finalPath) + " names a directory");
    // Beside the final file, so that the rename in commit stays within one directory: "out/app"
    // becomes "out/.app.tmp-XXXXXX".
    std::string pattern = directory + "/." + base + ".tmp-XXXXXX";
    int fd = mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) throwSystemError("cannot create output " + printable(finalPath));
    fd_ = FileDescriptor(fd);
    temporaryPath_ = pattern;
    // mkostemp makes the file private; give it the mode an ordinary create would.
    if (fchmod(fd, mode & ~currentUmask()) != 0) throwSystemError("cannot create output " + printable(finalPath));
}

PendingFile::~PendingFile() {
    if (!committed_) unlink(temporaryPath_.c_str());
}

void PendingFile::commit() {
    // Closed before the rename, so a late write error leaves an existing output untouched.
    fd_.close(printable(finalPath_));
    if (rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
        throwSystemError("cannot move the output into place as " + printable(finalPath_));
    }
    committed_ = true;
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    // A relative TMPDIR is ignored, as path_ would then depend on the current directory.
    std::string root = base != nullptr && base[0] == '/' ? base : "/tmp";
    std::string pattern = root + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) throwSystemError("cannot create a temporary directory in " + root);
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    if (keep_) return;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pack
