// tree.h - the files of an input directory, in the order they are packed.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "payload/format.h"

namespace pack {

struct SourceFile {
    std::string path;     // what to open: the input directory joined with the relative path
    std::string display;  // the relative path with '/', printable, for messages
    std::u16string name;  // the entry name, '\' between components
    uint64_t size = 0;    // as found while walking; reading checks it again
};

struct TreeOptions {
    // Names must pass these rules too (kPosixNameRules is always applied).
    bool windowsNames = false;
    // Files to leave out, by (st_dev, st_ino): the output being written.
    std::vector<std::pair<dev_t, ino_t>> exclude;
};

// Walks root, following symbolic links, and returns its regular files with
// mainRelative (a '/'-separated path) first and the others sorted by their
// entry names' UTF-16 units. Throws Error on a directory cycle, a special
// file, an unreadable directory, a name that cannot be carried, or a main
// program that is not a regular file inside root.
std::vector<SourceFile> collectTree(const std::string& root, const std::string& mainRelative,
                                    const TreeOptions& options);

// Bytes of the entry stream for these files, end marker included.
uint64_t entryStreamSize(const std::vector<SourceFile>& files);

}  // namespace pack
