// target.h - the systems talvir-pack makes launchers for.
#pragma once

#include <optional>
#include <string>

#include "format/names.h"

namespace pack {

// Ties each target to its name, its accepted spellings and its entry name rules; both Linux
// targets share the POSIX rules. What targetName gives reads back through targetFromName as the
// same target, while "linux-x86_64" is accepted but never given.
enum class Target { Linux, LinuxAarch64, Windows };

inline const char* targetName(Target target) {
    switch (target) {
        case Target::Windows: return "windows";
        case Target::LinuxAarch64: return "linux-aarch64";
        // Linux leaves the switch for the return below, which also gives the function a result on
        // every path.
        case Target::Linux: break;
    }
    return "linux";
}

// "linux" (short for linux-x86_64), "linux-x86_64", "linux-aarch64", "windows"; nullopt otherwise.
inline std::optional<Target> targetFromName(const std::string& name) {
    if (name == "linux" || name == "linux-x86_64") return Target::Linux;
    if (name == "linux-aarch64") return Target::LinuxAarch64;
    if (name == "windows") return Target::Windows;
    return std::nullopt;
}

inline bool isWindows(Target target) { return target == Target::Windows; }

inline EntryNameRules nameRulesOf(Target target) {
    return target == Target::Windows ? kWindowsNameRules : kPosixNameRules;
}

}  // namespace pack
