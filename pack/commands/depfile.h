// depfile.h - the inputs a build read, written as a Makefile rule that make, ninja and CMake read.
#pragma once

#include <string>
#include <vector>

namespace pack {

// A path as a word of a Makefile rule: space, '#' and ':' after a backslash,
// '$' doubled; in a rule's target also '%' (make would read a pattern).
// Throws Error for what neither make nor ninja can read back the same: a
// backslash (outside Windows, where it becomes '/') or a line break.
std::string makeWord(const std::string& path, bool asTarget);

// Writes "target: inputs..." and an empty rule per input (so that a deleted
// input makes the target out of date instead of stopping make) to depfile,
// replaced only when complete. The inputs are made absolute;
// the target is written as given.
void writeDepfile(const std::string& depfile, const std::string& target, const std::vector<std::string>& inputs);

}  // namespace pack
