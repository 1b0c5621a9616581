// files.cpp - descriptor ownership, complete-or-nothing output files, temporary directories.
#include "pack/support/files.h"

#include <errno.h>

#include "pack/support/errors.h"
#include "pack/support/interrupt.h"
#include "pack/support/system.h"
#include "pack/support/text.h"

namespace pack {

// Guards descriptors and output files so that a finished file replaces its target in one step and
// an abandoned one is removed. PendingFile checks the final path, creates a registered temporary
// beside it and offers its descriptor for writing; commit() closes, checks again and renames,
// while destruction without commit() deletes. Move assignment closes the descriptor held so far
// before taking the other's, and leaves self-assignment alone.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) os::closeDescriptor(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) os::closeDescriptor(fd_);
}

void FileDescriptor::close(const std::string& what) {
    // Ownership is given up before closing, so the destructor does not close the same number again
    // when this throws.
    int fd = release();
    if (fd >= 0 && !os::closeDescriptor(fd)) throwSystemError("cannot finish writing " + what);
}

void writeAll(int fd, const void* data, size_t size, const std::string& what) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        long long written = os::writeSome(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError("cannot write " + what);
        }
        // A write may take fewer bytes than asked, so the next round continues after those already
        // written.
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

size_t readFull(int fd, void* data, size_t size, const std::string& what) {
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        long long got = os::readSome(fd, bytes + done, size - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemError("cannot read " + what);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

// Gives "out" for "out/app" and "." for "app"; for "/app" the cut would leave an empty string, so
// "/" is returned.
std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of(os::kPathSeparators);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
    if (os::isAbsolute(path)) return path;
    return os::currentDirectory() + "/" + path;
}

namespace {

const char* kindOf(os::FileKind kind) {
    switch (kind) {
        case os::FileKind::Directory: return "a folder";
        case os::FileKind::SymbolicLink: return "a symbolic link";
        case os::FileKind::Fifo: return "a FIFO";
        case os::FileKind::Socket: return "a socket";
        case os::FileKind::CharacterDevice: return "a character device";
        case os::FileKind::BlockDevice: return "a block device";
        default: return "not a regular file";
    }
}

}  // namespace

void checkOutputPath(const std::string& path, const std::string& what) {
    if (path.empty()) throw UsageError(what + " needs a file name");
    if (std::string(os::kPathSeparators).find(path.back()) != std::string::npos) throw Error(what + " " + printable(path) + " names a folder, not a file");
    os::FileInfo info;
    if (os::fileInfo(path, false, info)) {
        if (info.kind != os::FileKind::Regular) {
            throw Error(what + " " + printable(path) + " is " + kindOf(info.kind) +
                        "; only a regular file is ever replaced");
        }
        return;
    }
    // Nothing at the path is acceptable; any other reason for the failed query stops here.
    if (!os::lastErrorWasMissing()) throwSystemError("cannot check " + what + " " + printable(path));
    std::string folder = directoryOf(path);
    if (!os::fileInfo(folder, true, info) || info.kind != os::FileKind::Directory) {
        throw Error("the folder " + printable(folder) + " of " + what + " " + printable(path) + " does not exist");
    }
}

void refuseOutputOver(const std::string& output, const std::string& other, const std::string& otherName) {
    os::FileInfo outputInfo, otherInfo;
    // When either file cannot be queried there is no pair to compare, and the check passes.
    // Comparing ids instead of path texts lets two spellings of one file match.
    if (!os::fileInfo(output, true, outputInfo) || !os::fileInfo(other, true, otherInfo)) return;
    if (outputInfo.id == otherInfo.id) {
        throw Error("refusing to write the output " + printable(output) + " over " + otherName + " " +
                    printable(other));
    }
}

PendingFile::PendingFile(const std::string& finalPath, mode_t mode) : finalPath_(finalPath) {
    checkOutputPath(finalPath, "output");
    // Sharing the target's directory keeps the later move within one directory; out/app gets a
    // temporary in out with the prefix .app.tmp-.
    std::string directory = directoryOf(finalPath);
    size_t slash = finalPath.find_last_of(os::kPathSeparators);
    std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    int fd = -1;
    // If creation throws, nothing has been registered, which matters because the destructor does
    // not run for an object whose constructor failed.
    registration_ = registerTemporary(
        [&] {
            fd = os::createUniqueFile(directory, "." + base + ".tmp-", mode, temporaryPath_);
            if (fd < 0) throwSystemError("cannot create output " + printable(finalPath));
            return temporaryPath_;
        });
    fd_ = FileDescriptor(fd);
}

PendingFile::~PendingFile() {
    // A commit() that threw leaves the flag false, so its temporary is removed here as well.
    if (!committed_) unregisterTemporary(registration_, [&] { os::removeFile(temporaryPath_); });
}

void PendingFile::commit() {
    // Closing first brings out late write errors while the final name is still untouched.
    fd_.close(printable(finalPath_));
    // Something else may have been put at the final name while we worked.
    checkOutputPath(finalPath_, "output");
    // A throw from the action skips the erase in unregisterTemporary, so the temporary stays
    // registered until the destructor removes it.
    unregisterTemporary(registration_, [&] {
        if (!os::replaceFile(temporaryPath_, finalPath_)) {
            throwSystemError("cannot move the output into place as " + printable(finalPath_));
        }
    });
    committed_ = true;
}

}  // namespace pack
