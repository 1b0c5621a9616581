// files.cpp - descriptor ownership, complete-or-nothing output files, temporary directories.
#include "pack/input/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pack/support/errors.h"
#include "pack/support/interrupt.h"
#include "pack/support/text.h"

namespace pack {

// Wraps POSIX descriptors and builds output under temporary names. PendingFile creates a hidden
// file beside the final path, its owner writes to it, and commit closes it, checks the path again
// and renames it; without a commit the destructor unlinks it. TemporaryDirectory removes its tree
// in the destructor unless told to keep it. Both create and remove their paths inside callbacks
// given to registerTemporary and unregisterTemporary, so that the registration and the path on
// disk change together.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// An error from close is dropped here. Code that must know its data was written calls close(what)
// first.
FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::close(const std::string& what) {
    // The descriptor is given up before it is closed, so the destructor does not close the same
    // number again when this throws.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) throwSystemError("cannot finish writing " + what);
}

void writeAll(int fd, const void* data, size_t size, const std::string& what) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // write may take only part of the data, so the loop goes on with the rest; a call
        // interrupted by a signal is simply repeated.
        ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError("cannot write " + what);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

size_t readFull(int fd, void* data, size_t size, const std::string& what) {
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, bytes + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemError("cannot read " + what);
        }
        // End of file. A result below size therefore means the file ended, never a short read.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

mode_t currentUmask() {
    // umask can be read only by setting it, so 022 stands for the whole process until the next
    // line puts the old mask back.
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// "out" gives ".", "/out" gives "/" and "a/b" gives "a".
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

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

}  // namespace

void checkOutputPath(const std::string& path, const std::string& what) {
    if (path.empty()) throw UsageError(what + " needs a file name");
    if (path.back() == '/') throw Error(what + " " + printable(path) + " names a folder, not a file");
    struct stat info;
    // lstat sees a symbolic link itself, so a link at the output path is refused instead of being
    // followed. The folder below is tested with stat, so a folder reached through a link is
    // accepted.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            throw Error(what + " " + printable(path) + " is " + kindOf(info.st_mode) +
                        "; only a regular file is ever replaced");
        }
        return;
    }
    if (errno != ENOENT) throwSystemError("cannot check " + what + " " + printable(path));
    std::string folder = directoryOf(path);
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw Error("the folder " + printable(folder) + " of " + what + " " + printable(path) + " does not exist");
    }
}

void refuseOutputOver(const std::string& output, const std::string& other, const std::string& otherName) {
    struct stat outputInfo, otherInfo;
    // A path that cannot be looked up, such as an output that does not exist yet, ends the check.
    // Comparing device and inode also catches hard links and symbolic links to the same file.
    if (stat(output.c_str(), &outputInfo) != 0 || stat(other.c_str(), &otherInfo) != 0) return;
    if (outputInfo.st_dev == otherInfo.st_dev && outputInfo.st_ino == otherInfo.st_ino) {
        throw Error("refusing to write the output " + printable(output) + " over " + otherName + " " +
                    printable(other));
    }
}

PendingFile::PendingFile(const std::string& finalPath, mode_t mode) : finalPath_(finalPath) {
    checkOutputPath(finalPath, "output");
    std::string directory = directoryOf(finalPath);
    std::string base = finalPath.substr(finalPath.find_last_of('/') + 1);
    int fd = -1;
    registration_ = registerTemporary(
        [&] {
            // The temporary file lies in the folder of the final one, so that commit's rename
            // stays within one file system. "dir/app" is built as "dir/.app.tmp-" and six
            // characters, which mkostemp writes into pattern.
            std::string pattern = directory + "/." + base + ".tmp-XXXXXX";
            fd = mkostemp(&pattern[0], O_CLOEXEC);
            if (fd < 0) throwSystemError("cannot create output " + printable(finalPath));
            temporaryPath_ = pattern;
            return pattern;
        },
        false);
    fd_ = FileDescriptor(fd);
    // mkostemp makes the file private; give it the mode an ordinary create would.
    if (fchmod(fd, mode & ~currentUmask()) != 0) {
        // errno is saved because the unlink may change it. The cleanup has to be done here, since
        // the destructor does not run for an object whose constructor throws.
        int error = errno;
        unregisterTemporary(registration_, [&] { unlink(temporaryPath_.c_str()); });
        throwSystemError("cannot create output " + printable(finalPath), error);
    }
}

PendingFile::~PendingFile() {
    if (!committed_) unregisterTemporary(registration_, [&] { unlink(temporaryPath_.c_str()); });
}

void PendingFile::commit() {
    // Closing comes first, so that a late write error is reported while the old output is still in
    // place.
    fd_.close(printable(finalPath_));
    // Something else may have been put at the final name while we worked.
    checkOutputPath(finalPath_, "output");
    unregisterTemporary(registration_, [&] {
        if (rename(temporaryPath_.c_str(), finalPath_.c_str()) != 0) {
            throwSystemError("cannot move the output into place as " + printable(finalPath_));
        }
    });
    // Set only after the rename has succeeded; after an earlier throw the destructor still removes
    // the temporary file.
    committed_ = true;
}

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    // A relative or empty TMPDIR is ignored, so path_ stays valid if the current directory
    // changes.
    std::string root = base != nullptr && base[0] == '/' ? base : "/tmp";
    registration_ = registerTemporary(
        [&] {
            std::string pattern = root + "/" + prefix + "-XXXXXX";
            if (mkdtemp(&pattern[0]) == nullptr) throwSystemError("cannot create a temporary directory in " + root);
            path_ = pattern;
            return pattern;
        },
        true);
}

TemporaryDirectory::~TemporaryDirectory() {
    unregisterTemporary(registration_, [&] {
        if (keep_) return;
        std::error_code ignored;
        // The form with an error code is used so that a failed removal does not throw out of the
        // destructor.
        std::filesystem::remove_all(path_, ignored);
    });
}

}  // namespace pack
