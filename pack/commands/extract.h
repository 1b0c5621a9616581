// extract.h - unpacks a block below a directory, as the launcher would on this system.
#pragma once

#include <stdint.h>

#include <string>

namespace pack {

struct ExtractSummary {
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

// Writes every entry of the block in the file at path below directory (made
// when missing). Nothing is ever written outside it: names are checked, and a
// symbolic link inside the directory is never followed. A name that occurs
// twice ends up with the later entry's content. The first entry, and files
// beginning with "#!" or the ELF magic, get mode 0755; others 0644 (both less
// the umask).
ExtractSummary extractBlockFile(const std::string& path, const std::string& directory);

}  // namespace pack
