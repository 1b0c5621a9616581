// files.h - small owners of file descriptors and of output files that appear only when complete.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace pack {

// Owns one descriptor; closes it unless released.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; throws Error naming what when close reports a failure.
    void close(const std::string& what);

private:
    int fd_ = -1;
};

// Writes all bytes or throws Error naming what.
void writeAll(int fd, const void* data, size_t size, const std::string& what);

// Reads up to size bytes, retrying on EINTR and short reads; returns the
// count, smaller than size only at end of file. Throws Error naming what.
size_t readFull(int fd, void* data, size_t size, const std::string& what);

// Throws Error unless path may be written as an output: nothing or a
// regular file stands there (never a folder, link, device, FIFO or socket)
// and its folder exists. what names the option ("--output").
void checkOutputPath(const std::string& path, const std::string& what);

// Throws Error when output and other are the same existing file; otherName
// says what other is ("the main program").
void refuseOutputOver(const std::string& output, const std::string& other, const std::string& otherName);

// A file written under a temporary name in the directory of its final path
// and renamed there by commit(), so that the final name never shows a
// partial file. Removed again when destroyed without commit(), or when the
// process is interrupted.
class PendingFile {
public:
    // Checks finalPath with checkOutputPath first. mode is applied with the
    // process's umask, like open(O_CREAT).
    PendingFile(const std::string& finalPath, mode_t mode);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& temporaryPath() const { return temporaryPath_; }
    const std::string& finalPath() const { return finalPath_; }
    // Closes the file (checking for errors) and moves it to its final name,
    // after checking again that only a regular file stands there.
    void commit();

private:
    std::string finalPath_;
    std::string temporaryPath_;
    FileDescriptor fd_;
    int registration_ = 0;
    bool committed_ = false;
};

// The directory part of a path ("." when it has none).
std::string directoryOf(const std::string& path);

// The path made absolute against the current directory (not resolved).
std::string absolutePath(const std::string& path);

}  // namespace pack
