// scratch.h - a private temporary directory per test, with small file helpers (both targets).
//
//     ScratchDir dir("pack");
//     dir.write("app/bin/tool", "#!/bin/sh\n", 0755);
//     std::string path = dir.file("app/bin/tool");
//
// The directory is removed with everything in it (permissions restored
// first, symbolic links not followed, paths however long) when the object is
// destroyed, unless the environment holds TALVIR_KEEP_SCRATCH=1, for looking
// at a failed test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace talvir_test {

class ScratchDir {
public:
    // A new directory of its own below the system's temporary directory,
    // talvir-<label>-<unique>, open to its owner only.
    explicit ScratchDir(const std::string& label = "test");
    // The current test's own directory, talvir-<label>-<run>/<suite>.<test>,
    // where <run> is the environment's TALVIR_UNIT_RUN_ID. Its name depends
    // only on the test and the run, so a death test's child (which runs the
    // test body again in a new process) takes over the directory its parent
    // made, and leaves it to the parent.
    static ScratchDir ofCurrentTest(const std::string& label);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() in the target's own form.
    std::filesystem::path::string_type text() const { return path_.native(); }
    // path()/relative, relative in UTF-8 with '/' between components (no check that it exists).
    std::string file(const std::string& relative) const;
    // The same in the target's own form, with its separators.
    std::filesystem::path::string_type below(const std::string& relative) const;

    // Each creates missing parent directories.
    void write(const std::string& relative, const std::string& content, mode_t mode = 0644) const;
    void makeDirectory(const std::string& relative) const;
    void symlink(const std::string& target, const std::string& relative) const;
    std::string read(const std::string& relative) const;

private:
    // A test's own directory at path below the run's (ofCurrentTest).
    ScratchDir(const std::filesystem::path& path, bool owned);

    std::filesystem::path path_;
    bool owned_ = true;  // false in a death test's child: the parent removes it
    bool inRunDirectory_ = false;  // the run's directory above goes once it is empty
};

// Whole-file helpers for any path; they throw std::runtime_error on failure.
// writeFile creates missing parent directories and gives the file mode.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);

// Removes a directory and all below it, however long its paths; errors are ignored.
void removeTree(const std::filesystem::path& path);

// An environment variable of the process as it stands now, also when set
// after the start (on Windows the run time's getenv sees only what was
// inherited); "" when unset.
std::string environmentValue(const char* name);

}  // namespace talvir_test
