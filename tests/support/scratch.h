// scratch.h - a private temporary directory per test, with small file helpers.
//
//     ScratchDir dir("pack");
//     dir.write("app/bin/tool", "#!/bin/sh\n", 0755);
//     std::string path = dir.file("app/bin/tool");
//
// The directory is removed with everything in it (permissions restored
// first, symbolic links not followed) when the object is destroyed, unless
// the environment holds TALVIR_KEEP_SCRATCH=1, for looking at a failed test.
#pragma once

#include <sys/types.h>

#include <string>

namespace talvir_test {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& label = "test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/relative (no check that it exists).
    std::string file(const std::string& relative) const;

    // Each creates missing parent directories.
    void write(const std::string& relative, const std::string& content, mode_t mode = 0644) const;
    void makeDirectory(const std::string& relative) const;
    void symlink(const std::string& target, const std::string& relative) const;
    std::string read(const std::string& relative) const;

private:
    std::string path_;
};

// Whole-file helpers for any path; they throw std::runtime_error on failure.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

}  // namespace talvir_test
