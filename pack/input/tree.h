// tree.h - the files of an input directory, in the order they are packed.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "pack/support/system.h"
#include "pack/target.h"

namespace pack {

struct SourceFile {
    std::string path;     // what to open: the input directory joined with the relative path
    std::string display;  // the relative path with '/', printable, for messages
    std::u16string name;  // the entry name, '\' between components
    uint64_t size = 0;    // as found while walking; reading checks it again
};

// What becomes of a symbolic link whose target lies outside the input.
enum class ExternalLinks {
    Warn,    // followed, with a warning naming the link and its target
    Follow,  // followed silently (--follow-external-links)
    Refuse,  // an error (--no-external-links)
};

struct TreeOptions {
    // Names must pass the rules of this target, and its main program must be
    // of its format.
    Target target = Target::Linux;
    // Files to leave out, by identity: the output being written.
    std::vector<os::FileId> exclude;
    // --exclude patterns, relative to the input, as .gitignore reads them (excludes.h).
    std::vector<std::string> excludePatterns;
    // Python's __pycache__ folders are left out unless this is set: their
    // files would be stale once unpacked, and Python would rewrite them.
    bool keepPycache = false;
    ExternalLinks externalLinks = ExternalLinks::Warn;
    // Told every folder walked and every file taken (for --depfile).
    std::function<void(const std::string& path)> onInput;
};

// Walks root, following symbolic links (each one a copy of its target, with
// a warning: the block carries files only), and returns its regular files with
// mainRelative (a '/'-separated path) first and the others sorted by their
// entry names' UTF-16 units. Dangling links are skipped with a warning.
// Throws Error on a directory cycle, a special file, an unreadable
// directory, a name that cannot be carried to the target, or a main program
// that is not a regular file inside root or not of the target's format.
std::vector<SourceFile> collectTree(const std::string& root, const std::string& mainRelative,
                                    const TreeOptions& options);

// Throws UsageError for a pattern that is empty or malformed (excludes.h).
void checkPattern(const std::string& pattern);

// Bytes of the entry stream for these files, end marker included.
uint64_t entryStreamSize(const std::vector<SourceFile>& files);

// Throws Error when two names (of files or of the folders on their way) are
// equal under Windows' case folding: Windows would make them one file.
void refuseCaseDuplicates(const std::vector<std::u16string>& names);

}  // namespace pack
